// Rearrangements that move values between the spatial axes, the batch and the depth without
// changing them: space to batch (with zero padding) and back (with cropping), space to depth
// and back, and the channel shuffle. Every output position reads exactly one input position,
// so the range stays the input's and padding takes the code of real zero.
#include <cstring>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

// Splits each rearrangement into a shapeOf function, which checks the inputs and sets the output
// extents, and a run function, which moves the bytes and passes the range on. Nothing is kept
// between the two, so the run function reads the block, padding or group parameters from the input
// tensors again. The block kernels do not repeat the divisibility checks when run, so their shape
// function must have accepted the same inputs first. The two batch kernels each have their own
// copy loop, while the two depth kernels share one walk over pairs of offsets and differ only in
// which side they copy from.
enum : size_t { kData = 0, kBlock = 1, kPads = 2, kBlockMin = 3 };  // space/batch
// The block size sits at input 1 like the block shape, so the depth kernels reuse kBlock; having
// no padding list, their range starts one input earlier.
enum : size_t { kBlockSizeMin = 2 };                                 // space/depth
enum : size_t { kAxis = 1, kGroups = 2, kShuffleMin = 3 };           // channel shuffle

// Block height and width, and the four edges (top, bottom, left, right) to pad or crop.
struct BlockGeometry {
  // Unsigned extents of at least 1, so they can be used as divisors without further checks once
  // readBlockGeometry has succeeded.
  uint32_t blockHeight = 1, blockWidth = 1;
  // Signed 64-bit, so that subtracting an edge from a position can go below zero and be recognised
  // as padding or as cropped away.
  int64_t edges[4] = {0, 0, 0, 0};
};

// Shared by both directions: the same four values are paddings for space to batch and crops for
// batch to space. On failure g may be partly filled, so callers must drop it.
bool readBlockGeometry(const std::vector<const Tensor*>& in, BlockGeometry& g, std::string& why) {
  std::vector<int32_t> block, edges;
  if (!readInt32s(*in[kBlock], "the block shape", block, why) ||
      !readInt32s(*in[kPads], "the paddings or crops", edges, why)) {
    return false;
  }
  // The length is tested first because the two elements are indexed in the same condition.
  // Requiring at least 1 also makes the later conversion to unsigned exact.
  if (block.size() != 2 || block[0] < 1 || block[1] < 1) {
    return refuse(why, "the block shape must be two extents of at least 1");
  }
  if (edges.size() != 4) return refuse(why, "the paddings or crops must be four values");
  g.blockHeight = static_cast<uint32_t>(block[0]);
  g.blockWidth = static_cast<uint32_t>(block[1]);
  for (size_t i = 0; i < 4; ++i) {
    if (edges[i] < 0) return refuse(why, "paddings and crops must not be negative");
    g.edges[i] = edges[i];
  }
  return true;
}

// Padding is added before dividing by the block. Height 5 with paddings 1 and 2 gives 8, which a
// block height of 2 turns into 4 rows, and a 2x2 block multiplies the batch by 4.
bool spaceToBatchShape(const Shape4& in, const BlockGeometry& g, Shape4& out, std::string& why) {
  const int64_t height = in.dims[kHeight] + g.edges[0] + g.edges[1];
  const int64_t width = in.dims[kWidth] + g.edges[2] + g.edges[3];
  if (height % g.blockHeight != 0 || width % g.blockWidth != 0) {
    return refuse(why, "the padded extents " + std::to_string(height) + "x" + std::to_string(width) +
                           " are not multiples of the block");
  }
  const uint64_t batches = uint64_t{in.dims[kBatches]} * g.blockHeight * g.blockWidth;
  if (batches > UINT32_MAX || height > UINT32_MAX || width > UINT32_MAX) {
    return refuse(why, "the result is too large");
  }
  out = Shape4{{static_cast<uint32_t>(batches), static_cast<uint32_t>(height / g.blockHeight),
                static_cast<uint32_t>(width / g.blockWidth), in.dims[kDepth]}};
  return true;
}

// The inverse of spaceToBatchShape: the extents grow by the block first and the crops come off
// afterwards. Height 3 with block height 2 and crops 1 and 0 gives 3 x 2 - 1 = 5.
bool batchToSpaceShape(const Shape4& in, const BlockGeometry& g, Shape4& out, std::string& why) {
  const uint64_t blocks = uint64_t{g.blockHeight} * g.blockWidth;
  if (in.dims[kBatches] % blocks != 0) {
    return refuse(why, "the batch " + std::to_string(in.dims[kBatches]) +
                           " is not a multiple of the block");
  }
  const int64_t height = int64_t{in.dims[kHeight]} * g.blockHeight - g.edges[0] - g.edges[1];
  const int64_t width = int64_t{in.dims[kWidth]} * g.blockWidth - g.edges[2] - g.edges[3];
  // Crops that remove exactly the whole extent give 0 and are accepted as an empty result; only a
  // negative extent is refused here.
  if (height < 0 || width < 0 || height > UINT32_MAX || width > UINT32_MAX) {
    return refuse(why, "the crops are larger than the tensor");
  }
  out = Shape4{{static_cast<uint32_t>(in.dims[kBatches] / blocks), static_cast<uint32_t>(height),
                static_cast<uint32_t>(width), in.dims[kDepth]}};
  return true;
}

// Output batch (block row × block width + block column) × batches + b holds, at (y, x), the
// padded input's (y × block height + block row, x × block width + block column) of batch b.
void spaceToBatch(const Tensor& in, const BlockGeometry& g, const Tensor& out, uint8_t zero) {
  // Walks the output in memory order, so dst just advances by one depth per position, whether that
  // position is copied or padded.
  const uint32_t* d = in.shape.dims;
  const uint32_t* o = out.shape.dims;
  const uint64_t depth = d[3];
  uint8_t* dst = out.data;
  for (uint32_t ob = 0; ob < o[0]; ++ob) {
    // With 3 input batches and a 2x2 block, output batch 7 gives b = 7 % 3 = 1 and offset = 7 / 3
    // = 2, hence block row 1 and column 0. An empty input batch makes o[0] zero as well, so the
    // loop body never divides by zero.
    const uint32_t b = ob % d[0];
    const uint32_t offset = ob / d[0];
    const int64_t row = offset / g.blockWidth, col = offset % g.blockWidth;
    for (uint32_t y = 0; y < o[1]; ++y) {
      // The position in the unpadded input: with block height 2, block row 1 and top padding 1, y
      // = 0 reads row 0 and y = 1 reads row 2. Results below 0 or past the extent lie in the
      // padding.
      const int64_t iy = y * int64_t{g.blockHeight} + row - g.edges[0];
      for (uint32_t x = 0; x < o[2]; ++x, dst += depth) {
        const int64_t ix = x * int64_t{g.blockWidth} + col - g.edges[2];
        if (iy < 0 || iy >= d[1] || ix < 0 || ix >= d[2]) {
          // With zero depth the output has no bytes and dst may be null, which memset does not
          // accept even for a length of 0.
          if (depth != 0) std::memset(dst, zero, depth);
        } else {
          copyBytes(dst, in.data + ((uint64_t{b} * d[1] + iy) * d[2] + ix) * depth, depth);
        }
      }
    }
  }
}

// Walks the input and scatters it, splitting the larger batch index as spaceToBatch does, but with
// the output's batch count as divisor. Every uncropped output position is reached from exactly one
// pair of block offset and input position, so the output needs no filling beforehand.
void batchToSpace(const Tensor& in, const BlockGeometry& g, const Tensor& out) {
  const uint32_t* d = in.shape.dims;
  const uint32_t* o = out.shape.dims;
  const uint64_t depth = d[3];
  for (uint32_t ib = 0; ib < d[0]; ++ib) {
    const uint32_t b = ib % o[0];
    const uint32_t offset = ib / o[0];
    const int64_t row = offset / g.blockWidth, col = offset % g.blockWidth;
    for (uint32_t y = 0; y < d[1]; ++y) {
      const int64_t oy = y * int64_t{g.blockHeight} + row - g.edges[0];
      // A cropped row is skipped before the inner loop, since none of its columns has a place in
      // the output.
      if (oy < 0 || oy >= o[1]) continue;
      for (uint32_t x = 0; x < d[2]; ++x) {
        const int64_t ox = x * int64_t{g.blockWidth} + col - g.edges[2];
        if (ox < 0 || ox >= o[2]) continue;
        copyBytes(out.data + ((uint64_t{b} * o[1] + oy) * o[2] + ox) * depth,
                    in.data + ((uint64_t{ib} * d[1] + y) * d[2] + x) * depth, depth);
      }
    }
  }
}

// The lower bound keeps zero out of the divisions and remainders that the shape functions and
// forEachBlockPosition do with the block.
bool readBlockSize(const Tensor& tensor, uint32_t& block, std::string& why) {
  int32_t value = 0;
  if (!readInt32Scalar(tensor, "the block size", value, why)) return false;
  if (value < 1) return refuse(why, "the block size must be at least 1");
  block = static_cast<uint32_t>(value);
  return true;
}

// Space to depth: each block x block square of positions becomes one position whose depth
// holds the square's positions row by row, each with the whole input depth.
bool spaceToDepthShape(const Shape4& in, uint32_t block, Shape4& out, std::string& why) {
  if (in.dims[kHeight] % block != 0 || in.dims[kWidth] % block != 0) {
    return refuse(why, "height and width must be multiples of the block size");
  }
  const uint64_t depth = uint64_t{in.dims[kDepth]} * block * block;
  if (depth > UINT32_MAX) return refuse(why, "the result is too deep");
  out = Shape4{{in.dims[kBatches], in.dims[kHeight] / block, in.dims[kWidth] / block,
                static_cast<uint32_t>(depth)}};
  return true;
}

bool depthToSpaceShape(const Shape4& in, uint32_t block, Shape4& out, std::string& why) {
  // A block below 2^31 squares to less than 2^62, so this product fits in 64 bits.
  const uint64_t square = uint64_t{block} * block;
  if (in.dims[kDepth] % square != 0) return refuse(why, "the depth must be a multiple of block^2");
  const uint64_t height = uint64_t{in.dims[kHeight]} * block, width = uint64_t{in.dims[kWidth]} * block;
  if (height > UINT32_MAX || width > UINT32_MAX) return refuse(why, "the result is too large");
  out = Shape4{{in.dims[kBatches], static_cast<uint32_t>(height), static_cast<uint32_t>(width),
                static_cast<uint32_t>(in.dims[kDepth] / square)}};
  return true;
}

// Visits every (batch, small y, small x, block row, block column) pair of positions: the
// position in the tensor with more depth and the one with more space, in element offsets.
template <typename Move>
void forEachBlockPosition(const Shape4& deep, uint32_t block, Move move) {
  const uint32_t* s = deep.dims;
  // Exact only if the deep tensor's depth is a multiple of block^2, which the shape functions
  // establish. Depth 12 with block 2 gives runs of 3 elements.
  const uint64_t small = s[3] / (uint64_t{block} * block);  // depth of the spacious tensor
  if (small == 0) return;  // nothing to move: a huge block must not cost block^2 empty steps
  const uint64_t wide = uint64_t{s[2]} * block;
  for (uint64_t b = 0; b < s[0]; ++b) {
    for (uint64_t y = 0; y < s[1]; ++y) {
      for (uint64_t x = 0; x < s[2]; ++x) {
        const uint64_t deepBase = ((b * s[1] + y) * s[2] + x) * s[3];
        for (uint64_t r = 0; r < block; ++r) {
          for (uint64_t c = 0; c < block; ++c) {
            // For a deep tensor of 1x2x2x12 and block 2, y = 1, x = 0, r = 1, c = 0 is spacious
            // row 3, column 0: (3 x 4 + 0) x 3 = 36. The deep side is 24 + 2 x 3 = 30.
            const uint64_t spaceBase = ((b * s[1] * block + y * block + r) * wide + x * block + c) * small;
            move(deepBase + (r * block + c) * small, spaceBase, small);
          }
        }
      }
    }
  }
}

// The tensor seen as outer x (groups x perGroup) x inner, so a shuffle of any axis becomes the
// same three loops. The products start at 1 so that an axis at either end leaves a neutral factor.
struct ShuffleGeometry {
  uint64_t outer = 1, inner = 1;
  uint32_t groups = 1, perGroup = 1;
};

// Expects a freshly constructed g, because outer and inner are multiplied onto their initial
// values. Shape 1x4x5x6 on axis 3 with 2 groups gives outer 20, inner 1 and perGroup 3.
bool readShuffle(const std::vector<const Tensor*>& in, ShuffleGeometry& g, std::string& why) {
  int32_t axisValue = 0, groups = 0;
  uint32_t axis = 0;
  if (!readInt32Scalar(*in[kAxis], "the axis", axisValue, why) ||
      !resolveAxis(axisValue, axis, why) ||
      !readInt32Scalar(*in[kGroups], "the number of groups", groups, why)) {
    return false;
  }
  const uint32_t extent = in[kData]->shape.dims[axis];
  // Testing for less than 1 first keeps a zero out of the remainder. An axis of extent 0 passes
  // with perGroup 0, and the shuffle then copies nothing.
  if (groups < 1 || extent % static_cast<uint32_t>(groups) != 0) {
    return refuse(why, std::to_string(groups) + " groups do not divide the axis of " +
                           std::to_string(extent));
  }
  g.groups = static_cast<uint32_t>(groups);
  g.perGroup = extent / g.groups;
  for (uint32_t a = 0; a < axis; ++a) g.outer *= in[kData]->shape.dims[a];
  for (uint32_t a = axis + 1; a < 4; ++a) g.inner *= in[kData]->shape.dims[a];
  return true;
}

}  // namespace

// The output extents depend on the values in the block and padding tensors, so these must already
// be readable when shapes are worked out. Outputs are set only after every check has passed.
bool shapeOfSpaceToBatch(ShapeArgs& args) {
  BlockGeometry g;
  Shape4 shape;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kBlockMin) ||
      !readBlockGeometry(args.in, g, args.why) ||
      !spaceToBatchShape(args.in[kData]->shape, g, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runSpaceToBatch(KernelArgs& args) {
  BlockGeometry g;
  QuantRange range;
  // The range is decoded here, unlike in the other run functions, because padding needs its zero
  // point.
  if (!read8BitRange(args, kBlockMin, range) || !readBlockGeometry(args.in, g, args.why)) {
    return false;
  }
  spaceToBatch(*args.in[kData], g, *args.out[0], static_cast<uint8_t>(range.zeroPoint));
  passRange(args, kBlockMin);
  return true;
}

bool shapeOfBatchToSpace(ShapeArgs& args) {
  BlockGeometry g;
  Shape4 shape;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kBlockMin) ||
      !readBlockGeometry(args.in, g, args.why) ||
      !batchToSpaceShape(args.in[kData]->shape, g, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runBatchToSpace(KernelArgs& args) {
  BlockGeometry g;
  if (!readBlockGeometry(args.in, g, args.why)) return false;
  // Cropping creates no new positions, so no fill code is needed and the range is passed on
  // undecoded.
  batchToSpace(*args.in[kData], g, *args.out[0]);
  passRange(args, kBlockMin);
  return true;
}

bool shapeOfSpaceToDepth(ShapeArgs& args) {
  uint32_t block = 0;
  Shape4 shape;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kBlockSizeMin) ||
      !readBlockSize(*args.in[kBlock], block, args.why) ||
      !spaceToDepthShape(args.in[kData]->shape, block, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runSpaceToDepth(KernelArgs& args) {
  uint32_t block = 0;
  if (!readBlockSize(*args.in[kBlock], block, args.why)) return false;
  const uint8_t* src = args.in[kData]->data;
  uint8_t* dst = args.out[0]->data;
  // The output is the deep tensor here, so its shape drives the walk and the copy goes from the
  // space offset to the deep one.
  forEachBlockPosition(args.out[0]->shape, block, [&](uint64_t deep, uint64_t space, uint64_t n) {
    copyBytes(dst + deep, src + space, n);
  });
  passRange(args, kBlockSizeMin);
  return true;
}

bool shapeOfDepthToSpace(ShapeArgs& args) {
  uint32_t block = 0;
  Shape4 shape;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kBlockSizeMin) ||
      !readBlockSize(*args.in[kBlock], block, args.why) ||
      !depthToSpaceShape(args.in[kData]->shape, block, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runDepthToSpace(KernelArgs& args) {
  uint32_t block = 0;
  if (!readBlockSize(*args.in[kBlock], block, args.why)) return false;
  const uint8_t* src = args.in[kData]->data;
  uint8_t* dst = args.out[0]->data;
  // The same walk with the roles exchanged: the input is the deep tensor, and the copy goes from
  // the deep offset to the space one.
  forEachBlockPosition(args.in[kData]->shape, block, [&](uint64_t deep, uint64_t space, uint64_t n) {
    copyBytes(dst + space, src + deep, n);
  });
  passRange(args, kBlockSizeMin);
  return true;
}

// The geometry is read only to refuse a bad axis or group count; a shuffle leaves the extents as
// they are.
bool shapeOfChannelShuffle(ShapeArgs& args) {
  ShuffleGeometry g;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kShuffleMin) ||
      !readShuffle(args.in, g, args.why)) {
    return false;
  }
  set8BitOutputs(args, args.in[kData]->shape);
  return true;
}

// The axis read as groups x perGroup is written as perGroup x groups: output position
// k x groups + g takes input position g x perGroup + k.
bool runChannelShuffle(KernelArgs& args) {
  ShuffleGeometry g;
  if (!readShuffle(args.in, g, args.why)) return false;
  // Equal to the axis extent, since readShuffle has refused any group count that leaves a
  // remainder.
  const uint64_t extent = uint64_t{g.groups} * g.perGroup;
  const uint8_t* src = args.in[kData]->data;
  uint8_t* dst = args.out[0]->data;
  for (uint64_t o = 0; o < g.outer; ++o) {
    const uint64_t base = o * extent * g.inner;
    for (uint64_t k = 0; k < g.perGroup; ++k) {
      for (uint64_t group = 0; group < g.groups; ++group) {
        // Moves all elements behind the axis as one run. With 2 groups of 3, the output positions
        // 0 to 5 take the input positions 0, 3, 1, 4, 2, 5.
        copyBytes(dst + base + (k * g.groups + group) * g.inner,
                    src + base + (group * g.perGroup + k) * g.inner, g.inner);
      }
    }
  }
  passRange(args, kShuffleMin);
  return true;
}

}  // namespace osprin
