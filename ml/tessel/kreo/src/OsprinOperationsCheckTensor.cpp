// Checks of the operations that move, cut, pad, reorder or reduce tensors. Most of them need
// their shape-defining parameters as constants because the lowering bakes them into the graph.
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "OsprinLog.h"
#include "OsprinOperationsCheckSupport.h"

// Decides for each tensor operation whether the DSP can take it: true accepts, false rejects. No
// check reads an operand before operandsUsable has passed the operand table; after that the
// parameters must be constant, and their values are then measured against the shape of input 0.
// Small helpers for axes, flags, paddings, blocks and resize options are chained with && and early
// returns, so a later step may rely on what an earlier one proved. Most checks leave the model
// alone, but reshape, squeeze, concatenation, resize_bilinear and topk write an output shape into
// it, which checks of later operations then read.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsCheck"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

// An input of unknown rank has no dimensions or an unknown (zero) batch.
bool hasKnownRank(const OsprinModel* model, uint32_t index) {
  const Shape shape = model->getShape(index);
  // The emptiness test must come first, as it guards the read of dimensions[0]. Only the first
  // dimension is looked at: {0,8,8,3} counts as unknown, while {1,0,0,3} counts as known.
  return !shape.dimensions.empty() && shape.dimensions[0] != 0;
}

bool requireKnownRank(const OsprinModel* model, uint32_t index) {
  if (hasKnownRank(model, index)) return true;
  KREO_LOG_AT(DEBUG) << "Input operand has unknown rank";
  return false;
}

// Accepts when the operand table is sound and every listed input is constant.
bool constantsOnly(const Indices& ins, const Indices& outs, OsprinModel* model,
                   size_t minInputs, const std::vector<ConstantRequirement>& requirements) {
  // The table is screened before requireConstant looks at any input. No outputs are demanded here,
  // so a caller that goes on to use outs[0] must make sure itself that there is one, as reduction
  // does.
  return operandsUsable(ins, outs, model, minInputs, 0) &&
         requireConstant(ins, model, requirements);
}

// A flag input that must be false, with the message naming the layout otherwise.
bool requireFlagClear(const OsprinModel* model, uint32_t index, const char* message) {
  bool set = false;
  // A flag that cannot be read also rejects, but without the message, which speaks only of a flag
  // that was read and found set.
  if (!readFlag(model, index, &set)) return false;
  if (set) {
    KREO_LOG_AT(DEBUG) << message;
    return false;
  }
  return true;
}

// The constant axis at input `position` names a dimension of input 0.
bool requireAxisInput(const Indices& ins, const OsprinModel* model, size_t position) {
  int32_t axis = 0;
  // The rank always comes from input 0, wherever the axis sits in the list. With rank 4, both 3
  // and -1 name the last dimension, and 4 is refused. The operand must already be known to be
  // constant.
  return readInt(model, ins[position], &axis) &&
         requireAxis(axis, getNumberOfDimensions(model->getShape(ins[0])));
}

// Parameters the DSP reads as one int32 value per dimension of input 0.
bool readPerDimension(const Indices& ins, const OsprinModel* model, size_t position,
                      std::vector<int32_t>* values) {
  const uint32_t rank = getNumberOfDimensions(model->getShape(ins[0]));
  // Compares the number of elements, not the shape of the parameter tensor. The exact test is
  // needed because readInts fails only on too few values and would let surplus ones through. After
  // success the vector has one entry per dimension, so callers can use the same index for it and
  // for the input's dimensions.
  if (getNumberOfElements(model->getShape(ins[position])) != rank ||
      !readInts(model, ins[position], rank, values)) {
    KREO_LOG_AT(DEBUG) << "Requires one value for each of the input's " << rank
                       << " dimensions";
    return false;
  }
  return true;
}

// Paddings as the DSP reads them: a before/after pair of non-negative values per dimension.
bool requirePaddings(const Indices& ins, const OsprinModel* model) {
  const uint32_t rank = getNumberOfDimensions(model->getShape(ins[0]));
  std::vector<int32_t> values;
  // For a rank-4 input this means exactly 8 values. The layout of the padding tensor is not
  // examined here; pad tests for the shape {rank,2} itself before it gets this far.
  if (getNumberOfElements(model->getShape(ins[1])) != 2 * rank ||
      !readInts(model, ins[1], 2 * static_cast<size_t>(rank), &values)) {
    KREO_LOG_AT(DEBUG) << "Requires a before and after padding for each of the input's " << rank
                       << " dimensions";
    return false;
  }
  return requireAllAtLeast(values, 0, "Padding");
}

}  // namespace

bool expand_dims(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return constantsOnly(ins, outs, model, 2, {{1, "Requires the axis to be constant data"}});
}

// The order matters: constantsOnly proves that inputs 0 and 1 exist and that the axis is constant,
// and only then does requireAxisInput read it.
bool argmax(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return constantsOnly(ins, outs, model, 2, {{1, "Requires the axis to be constant data"}}) &&
         requireAxisInput(ins, model, 1);
}

bool argmin(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return constantsOnly(ins, outs, model, 2, {{1, "Requires the axis to be constant data"}}) &&
         requireAxisInput(ins, model, 1);
}

// Each axis's window starts inside the input and, of a size of at least 1 or -1 (to the
// end), ends inside it.
bool slice(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!constantsOnly(ins, outs, model, 3,
                     {{1, "requires start tensor to be constant data"},
                      {2, "requires size tensor to be constant data"}})) {
    return false;
  }
  std::vector<int32_t> begin, size;
  if (!readPerDimension(ins, model, 1, &begin) || !readPerDimension(ins, model, 2, &size)) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  for (size_t i = 0; i < begin.size(); ++i) {
    // Kept in 64 bits so that begin plus size, two int32 values, cannot overflow before it is
    // compared with the extent.
    const int64_t extent = input.dimensions[i];
    // With extent 10 and begin 4, size -1 ends at 10, size 6 also ends at 10 and passes, and size
    // 7 ends at 11 and is refused.
    const int64_t end = size[i] == -1 ? extent : static_cast<int64_t>(begin[i]) + size[i];
    // A begin equal to the extent is refused even with size -1, so an accepted slice keeps at
    // least one element on every axis. It follows that a dimension of extent 0 cannot be sliced at
    // all.
    if (begin[i] < 0 || begin[i] >= extent || (size[i] != -1 && size[i] < 1) || end > extent) {
      KREO_LOG_AT(DEBUG) << "Slice of dimension " << i << " from " << begin[i] << " of size "
                         << size[i] << " leaves its extent " << extent;
      return false;
    }
  }
  return true;
}

bool strided_slice(const Indices& ins, const Indices& outs, OsprinModel* model) {
  // All six parameters must be constant, but only the strides have their values examined below.
  // Begin, end and the masks are accepted whatever they hold.
  if (!constantsOnly(ins, outs, model, 7,
                     {{1, "requires begin to be constant data"},
                      {2, "requires end to be constant data"},
                      {3, "requires strides to be constant data"},
                      {4, "requires begin mask to be constant data"},
                      {5, "requires end mask to be constant data"},
                      {6, "requires shrink axis mark to be constant data"}})) {
    return false;
  }
  std::vector<int32_t> strides;
  if (!readPerDimension(ins, model, 3, &strides)) return false;
  for (int32_t stride : strides) {
    // A stride of 0 would never advance through the dimension. Negative strides pass.
    if (stride == 0) {
      KREO_LOG_AT(DEBUG) << "Strided slice strides must not be 0";
      return false;
    }
  }
  return true;
}

// The DSP plans a tile's output when the graph is prepared: the multiples must be known then.
bool tile(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 2, 0)) return false;
  if (!requireConstant(ins, model, {{1, "Requires multiples to be constant data"}})) return false;
  std::vector<int32_t> multiples;
  // Input {2,3} needs exactly two multiples: {1,4} passes, while {0,4} is refused because it would
  // leave an empty dimension.
  return readPerDimension(ins, model, 1, &multiples) &&
         requireAllAtLeast(multiples, 1, "Multiple");
}

bool gather(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 2, 0)) return false;
  // The axis is measured against the rank of input 0, so that rank has to be known first. A zero
  // batch is refused here as well.
  return requireKnownRank(model, ins[0]) &&
         requireConstant(ins, model, {{1, "Requires the axis to be constant data"}}) &&
         requireAxisInput(ins, model, 1);
}

bool channel_shuffle(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 3, 0)) return false;
  // requireAxisInput is what makes the indexing at the end of this function valid: it has bounded
  // the axis by the rank before the axis is read again and normalised.
  if (!requireKnownRank(model, ins[0]) ||
      !requireConstant(ins, model,
                       {{1, "Requires number of groups to be constant data"},
                        {2, "Requires axis to be constant data"}}) ||
      !requireAxisInput(ins, model, 2)) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  int32_t groups = 0, axis = 0;
  if (!readInt(model, ins[1], &groups) || !readInt(model, ins[2], &axis)) return false;
  const uint32_t rank = getNumberOfDimensions(input);
  // Turns a negative axis into its position from the front: with rank 4, -1 becomes 3. The result
  // is below the rank because the axis was range-checked above.
  const uint32_t a = static_cast<uint32_t>(axis < 0 ? axis + static_cast<int32_t>(rank) : axis);
  // 12 channels split into 3 groups, but not into 5. Zero or negative group counts are refused
  // here too, since the divisor must be at least 1.
  return requireDivides(groups, input.dimensions[a], "Number of groups");
}

bool pad_v2(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 3, 0)) return false;
  // The padding value only has to be constant and is not read. Unlike pad, this check does not
  // compare the output's shape with the padded input.
  return requireKnownRank(model, ins[0]) &&
         requireConstant(ins, model,
                         {{1, "Requires the padding dimension to be constant data"},
                          {2, "Requires the padding value to be constant data"}}) &&
         requirePaddings(ins, model);
}

bool split(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!constantsOnly(ins, outs, model, 3,
                     {{1, "requires axis to be constant data"},
                      {2, "requires number of splits to be constant data"}})) {
    return false;
  }
  int32_t splits = 0;
  if (!readInt(model, ins[2], &splits)) return false;
  // The cast turns a negative count into a huge one, which cannot equal the number of outputs, so
  // it is refused here without a sign test of its own.
  if (static_cast<size_t>(splits) != outs.size()) {
    KREO_LOG_FAILED(DEBUG, (size_t) model->getScalar<int32_t>(ins[2]), ==, outs.size())
        << "Number of outputs is incorrect";
    return false;
  }
  return requireSplitAxis(model, ins[0], ins[1], splits);
}

bool depth_to_space(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!constantsOnly(ins, outs, model, 2, {{1, "Requires block size to be constant data"}})) {
    return false;
  }
  // The layout input is optional. When it is absent nothing is tested for it; when present it must
  // be constant and false.
  if (ins.size() == 3 &&
      !(requireConstant(ins, model, {{2, "Requires data layout to be constant data"}}) &&
        requireFlagClear(model, ins[2], "NCHW not supported"))) {
    return false;
  }
  // The block's square of depth values becomes one block of positions.
  int32_t block = 0;
  // Requiring at least 1 first keeps a negative block from passing, as its sign would vanish in
  // the square below.
  if (!readInt(model, ins[1], &block) || !requireAtLeast(block, 1, "Block size")) return false;
  // Widening before the multiplication keeps the square from overflowing int32. Dimension 3 is the
  // depth: block 2 needs a multiple of 4, so depth 12 passes and depth 6 is refused.
  return requireDivides(static_cast<int64_t>(block) * block,
                        getSizeOfDimension(model->getShape(ins[0]), 3), "Square of the block size");
}

bool space_to_depth(const Indices& ins, const Indices& outs, OsprinModel* model) {
  // Without a block-size input the count rule is the one that fails.
  if (ins.size() >= 2 &&
      !constantsOnly(ins, outs, model, 2, {{1, "Requires block size to be constant data"}})) {
    return false;
  }
  // The count is exact, so a third input is refused too, even when the first two are sound.
  if (2 != ins.size()) {
    KREO_LOG_FAILED(DEBUG, 2, ==, ins.size()) << "Need 2 inputs for " << "SPACE_TO_DEPTH";
    return false;
  }
  // Blocks of positions become depth: the block divides the height and the width.
  const Shape input = model->getShape(ins[0]);
  int32_t block = 0;
  // Dimension 1 is the height and dimension 2 the width. Block 2 takes a 6x8 input but refuses 5x8
  // at the height. The depth does not matter in this direction.
  return readInt(model, ins[1], &block) && requireAtLeast(block, 1, "Block size") &&
         requireDivides(block, getSizeOfDimension(input, 1), "Block size") &&
         requireDivides(block, getSizeOfDimension(input, 2), "Block size");
}

bool reshape(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 2, 1)) return false;
  if (!requireConstant(ins, model, {{1, "Requires output shape to be constant data"}})) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  const uint32_t count = getNumberOfElements(model->getShape(ins[1]));
  // The number of sizes comes from the operand's shape, so it says nothing about whether data is
  // attached; this is tested separately before reading.
  if (model->getPointer(ins[1]) == nullptr) {
    KREO_LOG_AT(DEBUG) << "pointer value is currently nullptr";
    return false;
  }
  std::vector<int32_t> sizes;
  // The bound comes before the read because the count is passed on as an int32 below.
  if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      !readInts(model, ins[1], count, &sizes)) {
    return false;
  }
  // Starts from the output's present shape, so whatever the rule does not set is carried over into
  // the shape that gets stored.
  Shape output = model->getShape(outs[0]);
  const bool ok =
      reshapePrepare(input, sizes.data(), static_cast<int32_t>(sizes.size()), &output);
  // The rule's verdict is handed on rather than tested here: storeInferredShape stores the shape
  // on success and logs the refusal on failure.
  return storeInferredShape(model, outs[0], ok, output);
}

bool squeeze(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 1, 1)) return false;
  const Shape input = model->getShape(ins[0]);
  const uint32_t rank = getNumberOfDimensions(input);
  std::set<uint32_t> squeezable;
  for (uint32_t d = 0; d < rank; ++d) {
    // Only dimensions of extent 1 may go, as removing them does not change the number of elements.
    if (input.dimensions[d] == 1) squeezable.insert(d);
  }
  std::set<uint32_t> squeezed;
  // Without an axis input every dimension of extent 1 is dropped: {1,8,1,3} becomes {8,3}.
  if (ins.size() < 2) {
    squeezed = squeezable;
  } else {
    if (!requireConstant(ins, model, {{1, "Requires axis to be constant data"}})) return false;
    const Shape axisShape = model->getShape(ins[1]);
    if (getNumberOfDimensions(axisShape) != 1) {
      KREO_LOG_AT(DEBUG) << "Invalid squeeze index tensor rank. Expected rank 1 but got "
                         << getNumberOfDimensions(axisShape);
      return false;
    }
    const uint32_t count = getSizeOfDimension(axisShape, 0);
    if (count > rank) {
      KREO_LOG_AT(DEBUG) << "Invalid squeeze tensor input. Size larger than input size";
      return false;
    }
    // An axis input that is present but empty or without data squeezes nothing, so the output
    // keeps all dimensions. This differs from leaving the axis input out, which squeezes
    // everything it can.
    if (model->getPointer(ins[1]) != nullptr && count > 0) {
      std::vector<int32_t> axes;
      if (!readInts(model, ins[1], count, &axes)) return false;
      // Axis values are taken as they are: a negative one names no dimension.
      for (int32_t axis : axes) {
        if (axis < 0 || squeezable.count(static_cast<uint32_t>(axis)) == 0) {
          KREO_LOG_AT(ERROR) << "Attempt to squeeze non squeezable dimension: " << axis;
          return false;
        }
        // A repeated axis is harmless, because the set keeps it once: {0,0} means the same as {0}.
        squeezed.insert(static_cast<uint32_t>(axis));
      }
    }
  }
  Shape output = model->getShape(outs[0]);
  // Squeezing leaves the values as they are, so the output must describe them with the input's
  // type, scale and offset.
  output.type = input.type;
  output.scale = input.scale;
  output.offset = input.offset;
  output.dimensions.clear();
  for (uint32_t d = 0; d < rank; ++d) {
    // The dimensions that stay keep their order: {1,8,1,3} with axis 2 becomes {1,8,3}.
    if (squeezed.count(d) == 0) output.dimensions.push_back(input.dimensions[d]);
  }
  model->setShape(outs[0], output);
  return true;
}

bool pad(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 2, 1)) return false;
  if (!requireConstant(
          ins, model,
          {{1, "Requires the padding for each spatial dimension to be constant data"}})) {
    return false;
  }
  const std::string name = "PAD";
  const Shape input = model->getShape(ins[0]);
  const Shape paddings = model->getShape(ins[1]);
  const uint32_t rank = getNumberOfDimensions(input);
  if (getNumberOfDimensions(paddings) != 2 || getSizeOfDimension(paddings, 0) != rank ||
      getSizeOfDimension(paddings, 1) != 2) {
    KREO_LOG_AT(DEBUG) << name << " operation requires padding input of shape (" << rank
                       << ",2)";
    return false;
  }
  const Shape output = model->getShape(outs[0]);
  // This must hold before the loop below, which indexes the output's dimensions by the input's
  // rank.
  if (getNumberOfDimensions(output) != rank) {
    KREO_LOG_AT(DEBUG) << name << " Input and output ranks miss match.";
    return false;
  }
  // Without padding data or dimensions there is nothing to compare, so the operation is accepted
  // on the shapes alone.
  if (model->getPointer(ins[1]) == nullptr || rank == 0) return true;
  std::vector<int32_t> values;
  if (!readInts(model, ins[1], static_cast<size_t>(rank) * 2, &values)) return false;
  for (uint32_t i = 0; i < rank; ++i) {
    // The pairs lie one after another, so dimension i owns values 2i and 2i+1. An extent of 8 with
    // pads 1 and 2 must give 11. The sum is done in 64 bits to avoid overflow.
    const int64_t expected = static_cast<int64_t>(values[2 * i]) + input.dimensions[i] +
                             values[2 * i + 1];
    if (expected != static_cast<int64_t>(output.dimensions[i])) {
      KREO_LOG_AT(DEBUG) << name << " Output shape at dimension (" << i
                         << ") miss match! Expected" << expected << ", actual"
                         << output.dimensions[i];
      return false;
    }
  }
  // Negative paddings are refused only here. Pads -1 and 1 on an extent of 8 give 8 and pass the
  // loop above when the output agrees.
  return requirePaddings(ins, model);
}

bool transposeCheck(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 2, 1)) return false;
  if (!requireConstant(ins, model, {{1, "Transpose requires transpose indexes to be constant"}})) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  const Shape output = model->getShape(outs[0]);
  const uint32_t rank = getNumberOfDimensions(input);
  if (getNumberOfDimensions(output) != rank) {
    KREO_LOG_AT(DEBUG) << "Input and output tensors rank must match.";
    return false;
  }
  std::vector<int32_t> perm;
  if (model->getPointer(ins[1]) == nullptr) {
    // An omitted permutation reverses the dimensions.
    for (uint32_t i = 0; i < rank; ++i) perm.push_back(static_cast<int32_t>(rank - 1 - i));
  } else {
    const Shape permShape = model->getShape(ins[1]);
    if (getNumberOfDimensions(permShape) != 1) {
      KREO_LOG_AT(DEBUG) << "Transpose tensor must be 1D!";
      return false;
    }
    // Guarantees one entry per dimension, so perm[i] in the loop below stays within the vector.
    if (getSizeOfDimension(permShape, 0) != rank) {
      KREO_LOG_AT(DEBUG) << "Transpose tensor must define index for every input dimension.";
      return false;
    }
    if (!readInts(model, ins[1], rank, &perm)) return false;
  }
  for (uint32_t i = 0; i < rank; ++i) {
    // Must come before the next test, which uses the entry as an index. Negative entries do not
    // count from the end here, and the refusal is not logged.
    if (perm[i] < 0 || static_cast<uint32_t>(perm[i]) >= rank) return false;
    // Output dimension i takes its extent from input dimension perm[i]: {1,8,6,3} with permutation
    // {0,3,1,2} gives {1,3,8,6}.
    if (output.dimensions[i] != input.dimensions[static_cast<size_t>(perm[i])]) {
      KREO_LOG_AT(DEBUG) << "Output dimension at index " << perm[i]
                         << "does not match input dimension " << i;
      return false;
    }
  }
  // Matching extents do not prove a permutation: input {2,2} with {0,0} and output {2,2} passes
  // the loop. The set shrinks to one entry against two, which exposes the repeat.
  if (std::set<int32_t>(perm.begin(), perm.end()).size() != perm.size()) {
    KREO_LOG_AT(DEBUG) << "Transpose permutation must name every dimension once";
    return false;
  }
  return true;
}

namespace {

// Rank and block-size rules shared by SPACE_TO_BATCH_ND and BATCH_TO_SPACE_ND.
bool requireSpatialBlocks(const OsprinModel* model, const Indices& ins, const std::string& name,
                          uint32_t* spatialRank) {
  const Shape input = model->getShape(ins[0]);
  const uint32_t rank = getNumberOfDimensions(input);
  // Fixing the rank at 4 makes the spatial rank 2 whenever this succeeds. The callers depend on it
  // when they read exactly two block sizes and four paddings.
  if (rank != 4) {
    KREO_LOG_AT(DEBUG) << name << " operation requires input of rank = 4.";
    return false;
  }
  *spatialRank = rank - 2;
  const Shape blockSizes = model->getShape(ins[1]);
  if (getNumberOfDimensions(blockSizes) != 1 || getSizeOfDimension(blockSizes, 0) != rank - 2) {
    KREO_LOG_AT(DEBUG) << name << " operation requires blocksize input of shape " << "("
                       << rank - 2 << ")";
    return false;
  }
  return true;
}

// The two block extents, each at least 1.
bool readBlocks(const OsprinModel* model, uint32_t index, std::vector<int32_t>* blocks) {
  // Reads a fixed two values, so requireSpatialBlocks should have accepted the shape of the
  // operand first; readInts refuses only when there are fewer.
  return readInts(model, index, 2, blocks) && requireAllAtLeast(*blocks, 1, "Block size");
}

}  // namespace

bool space_to_batch_nd(const Indices& ins, const Indices& outs, OsprinModel* model) {
  const std::string name = "SPACE_TO_BATCH_ND";
  // The count is exact, so a form with an additional input is refused rather than having that
  // input ignored.
  if (ins.size() != 3) {
    KREO_LOG_AT(DEBUG) << name << " operation requires 3 input operand(s)!";
    return false;
  }
  if (!constantsOnly(ins, outs, model, 3,
                     {{1, "Requires block sizes to be constant data"},
                      {2, "Requires padding input to be constant data"}})) {
    return false;
  }
  uint32_t spatialRank = 0;
  if (!requireSpatialBlocks(model, ins, name, &spatialRank)) return false;
  const Shape paddings = model->getShape(ins[2]);
  if (getNumberOfDimensions(paddings) != 2 || getSizeOfDimension(paddings, 0) != spatialRank ||
      getSizeOfDimension(paddings, 1) != 2) {
    KREO_LOG_AT(DEBUG) << name << " operation requires padding input of shape " << "("
                       << spatialRank << ",2)";
    return false;
  }
  // Each padded spatial extent falls into whole blocks.
  std::vector<int32_t> blocks, pads;
  // The first pair of pads belongs to the height and the second to the width. Negative pads are
  // refused before they can shrink an extent in the sums below.
  if (!readBlocks(model, ins[1], &blocks) || !readInts(model, ins[2], 4, &pads) ||
      !requireAllAtLeast(pads, 0, "Padding")) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  // Height 5 with pads 1 and 2 becomes 8, which block 4 divides; pads 1 and 1 give 7 and are
  // refused. The int64_t operand makes the whole sum 64-bit.
  return requireDivides(blocks[0], getSizeOfDimension(input, 1) + int64_t{pads[0]} + pads[1],
                        "Block height") &&
         requireDivides(blocks[1], getSizeOfDimension(input, 2) + int64_t{pads[2]} + pads[3],
                        "Block width");
}

bool batch_to_space_nd(const Indices& ins, const Indices& outs, OsprinModel* model) {
  const std::string name = "BATCH_TO_SPACE_ND";
  if (ins.size() != 2) {
    KREO_LOG_AT(DEBUG) << name << " operation requires 2 input operand(s)!";
    return false;
  }
  if (!constantsOnly(ins, outs, model, 2, {{1, "Requires block sizes to be constant data"}})) {
    return false;
  }
  uint32_t spatialRank = 0;
  std::vector<int32_t> blocks;
  // The order of the chain matters: blocks is filled by readBlocks before the last step indexes
  // it. One output batch entry consumes height times width input entries, so blocks 2 and 3 need a
  // batch that is a multiple of 6: 12 passes, 8 is refused.
  return requireSpatialBlocks(model, ins, name, &spatialRank) &&
         readBlocks(model, ins[1], &blocks) &&
         requireDivides(int64_t{blocks[0]} * blocks[1], getSizeOfDimension(model->getShape(ins[0]), 0),
                        "Block count");
}

bool concatenation(const Indices& ins, const Indices& outs, OsprinModel* model) {
  // Two tensors and the axis make three. Testing this before operandsUsable gives a short list its
  // own message.
  if (!(3 <= ins.size())) {
    KREO_LOG_FAILED(DEBUG, 3, <=, ins.size()) << "Need at least 3 inputs for "
                                              << "CONCATENATION";
    return false;
  }
  if (!operandsUsable(ins, outs, model, 3, 1)) return false;
  // The axis is always the last input, so its position moves with the number of tensors joined.
  const size_t axisInput = ins.size() - 1;
  if (!requireConstant(ins, model,
                       {{axisInput, "Requires concatenation axis to be constant data"}})) {
    return false;
  }
  int32_t axis = 0;
  if (!readInt(model, ins[axisInput], &axis)) return false;
  // The DSP joins 4-D tensors along depth only.
  if (getNumberOfDimensions(model->getShape(ins[0])) == 4 && axis != 3) {
    KREO_LOG_AT(DEBUG) << "Concatenation only for depth";
    return false;
  }
  std::vector<Shape> inputs;
  // Stops before the axis operand, which is not one of the tensors to join.
  for (size_t i = 0; i < axisInput; ++i) inputs.push_back(model->getShape(ins[i]));
  Shape output = model->getShape(outs[0]);
  const bool ok = concatenationPrepare(inputs, axis, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

namespace {

// MEAN and the reductions differ in the case of their messages and in how keep-dims is held.
struct ReductionForm {
  const char* axisMessage;
  const char* keepMessage;
  bool keepIsInt32;  // MEAN: an int32 that keeps when positive; the others: a boolean byte
};

bool reduction(const Indices& ins, const Indices& outs, OsprinModel* model,
               const ReductionForm& form) {
  // constantsOnly asks for no outputs, so the second test is what makes outs[0] below valid.
  if (!constantsOnly(ins, outs, model, 3, {{1, form.axisMessage}, {2, form.keepMessage}}) ||
      outs.empty()) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  const Shape axisShape = model->getShape(ins[1]);
  bool keepDims = false;
  if (form.keepIsInt32) {
    int32_t keep = 0;
    if (!readInt(model, ins[2], &keep)) return false;
    // Zero and negative values both mean that the reduced dimensions are dropped.
    keepDims = keep > 0;
  } else if (!readFlag(model, ins[2], &keepDims)) {
    return false;
  }
  if (model->getPointer(ins[1]) == nullptr) return false;
  // The rule reads as many axes as a rank-1 axis shape says; other shapes it refuses itself.
  const size_t axisCount =
      getNumberOfDimensions(axisShape) == 1 ? getSizeOfDimension(axisShape, 0) : 0;
  std::vector<int32_t> axes;
  // When the axis shape is not of rank 1 the count is 0, so nothing is read and meanPrepare gets
  // an empty list along with that shape.
  if (!readInts(model, ins[1], axisCount, &axes)) return false;
  // A local copy: the inferred shape only decides whether the operation is accepted and is not
  // written back to the model.
  Shape output = model->getShape(outs[0]);
  if (!meanPrepare(input, axes.data(), axisShape, keepDims, &output)) {
    KREO_LOG_AT(DEBUG) << "Error getting shape";
    return false;
  }
  // Runs after the shape rule, so an axis out of range is refused even when the rule has accepted
  // it. An empty list of axes passes.
  for (int32_t axis : axes) {
    if (!requireAxis(axis, getNumberOfDimensions(input))) return false;
  }
  return true;
}

}  // namespace

bool mean(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return reduction(ins, outs, model,
                   {"requires axis to be constant data", "requires keepdims to be constant data",
                    true});
}

bool reduce_ops(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return reduction(ins, outs, model,
                   {"Requires axis to be constant data", "Requires keepdims to be constant data",
                    false});
}

namespace {

// The optional trailing inputs of both resizes: layout, align corners, half pixel centers.
bool requireResizeOptions(const Indices& ins, const OsprinModel* model) {
  // Fewer than four inputs means no layout was given, and that is accepted.
  if (ins.size() >= 4 &&
      !(requireConstant(ins, model, {{3, "Requires data layout to be constant data"}}) &&
        requireFlagClear(model, ins[3], "NCHW not supported"))) {
    return false;
  }
  return true;
}

// The new height and width as the DSP gets them: the sizes, or the scales times the input's
// extents (rounded down); both at least 1.
bool requireResizedExtents(const Indices& ins, const OsprinModel* model) {
  int64_t width = 0, height = 0;
  // The type of the first size operand selects the form for both: floats are scales, anything else
  // is read as int32 sizes. The width comes first in the inputs, although the height is the
  // earlier dimension of the tensor.
  if (model->getOperandInfo(ins[1]).type == OperandType::SCALAR_FP32) {
    float scaleWidth = 0.0f, scaleHeight = 0.0f;
    if (!readFloat(model, ins[1], &scaleWidth) || !readFloat(model, ins[2], &scaleHeight)) {
      return false;
    }
    const Shape input = model->getShape(ins[0]);
    // An extent of 7 scaled by 0.5 gives 3.5 and becomes 3. Scaled by 0.1 it gives 0.7 and becomes
    // 0, which the minimum of 1 below refuses.
    width = static_cast<int64_t>(std::floor(scaleWidth * static_cast<float>(getSizeOfDimension(input, 2))));
    height = static_cast<int64_t>(std::floor(scaleHeight * static_cast<float>(getSizeOfDimension(input, 1))));
  } else {
    int32_t w = 0, h = 0;
    if (!readInt(model, ins[1], &w) || !readInt(model, ins[2], &h)) return false;
    width = w;
    height = h;
  }
  return requireAtLeast(width, 1, "Output width") && requireAtLeast(height, 1, "Output height");
}

bool requireResizeCornerOptions(const Indices& ins, const OsprinModel* model) {
  // Both corner options are optional and only have to be constant; their values are not read here.
  // With four inputs or fewer nothing is tested.
  if (ins.size() >= 5 &&
      !requireConstant(ins, model, {{4, "Requires align corners to be constant data"}})) {
    return false;
  }
  if (ins.size() == 6 &&
      !requireConstant(ins, model, {{5, "Requires half pixel centers to be constant data"}})) {
    return false;
  }
  return true;
}

}  // namespace

bool resize_bilinear(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 3, 1)) return false;
  if (!requireConstant(ins, model,
                       {{1, "Requires width to be constant data"},
                        {2, "Requires height to be constant data"}})) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  Shape output = model->getShape(outs[0]);
  // Both the scale and the offset must match, though the message mentions only the scale.
  if (output.scale != input.scale || output.offset != input.offset) {
    KREO_LOG_AT(DEBUG) << "Requires output scale to be same as input scale";
    return false;
  }
  int32_t width = 0;
  int32_t height = 0;
  if (!readInt(model, ins[1], &width) || !readInt(model, ins[2], &height)) return false;
  // The shape is stored before the options are examined: operations after this one see it
  // even when an option rejects this one.
  if (!storeInferredShape(model, outs[0], resizeBilinearPrepare(input, width, height, &output),
                          output)) {
    return false;
  }
  // A refusal from here on no longer undoes the stored shape. The options are tested before the
  // extents, so an option that fails hides a bad size.
  return requireResizeOptions(ins, model) && requireResizeCornerOptions(ins, model) &&
         requireResizedExtents(ins, model);
}

bool resize_nearest_neighbor(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 1, 0)) return false;
  // The layout comes with every form of this operation (4 to 6 inputs): without it there is
  // no constant NHWC flag either.
  if (!requireConstant(ins, model, {{3, "Requires data layout to be constant data"}}) ||
      !requireFlagClear(model, ins[3], "NCHW not supported")) {
    return false;
  }
  // Only an empty shape counts as unknown here. A zero batch passes, unlike in requireKnownRank.
  if (model->getShape(ins[0]).dimensions.empty()) {
    KREO_LOG_AT(DEBUG) << "Input operand has unknown rank";
    return false;
  }
  // The new size becomes a constant of the DSP graph, as it does for bilinear resizing.
  return requireResizeCornerOptions(ins, model) &&
         requireConstant(ins, model,
                         {{1, "Requires width to be constant data"},
                          {2, "Requires height to be constant data"}}) &&
         requireResizedExtents(ins, model);
}

bool topk(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 2, 2)) return false;
  if (!requireConstant(ins, model,
                       {{1, "Requires the number of top elements to be constant data"}})) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  int32_t k = 0;
  if (!readInt(model, ins[1], &k)) return false;
  Shape values = model->getShape(outs[0]);
  Shape indices = model->getShape(outs[1]);
  // The rule works on local copies of both output shapes, so nothing in the model has changed if
  // it or the range test below refuses.
  if (!topkPrepare(input, k, &values, &indices)) {
    KREO_LOG_AT(DEBUG) << "Error getting shape";
    return false;
  }
  // The DSP selects at least one and at most every element of the last axis.
  const uint32_t rank = getNumberOfDimensions(input);
  // The case of rank 0 is needed because rank - 1 would wrap around. It yields 0, so every k is
  // then refused.
  const int64_t last = rank == 0 ? 0 : getSizeOfDimension(input, rank - 1);
  // With a last axis of 5, k may be 1 to 5; 0 and 6 are refused.
  if (k < 1 || k > last) {
    KREO_LOG_AT(DEBUG) << "Number of top elements " << k << " is outside 1.." << last;
    return false;
  }
  // Both shapes are stored together and only after the last test, so a rejected operation leaves
  // neither output updated.
  model->setShape(outs[0], values);
  model->setShape(outs[1], indices);
  return true;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
