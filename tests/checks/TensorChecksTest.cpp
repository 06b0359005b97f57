// Checks of the tensor-shape operations.
#include <vector>

#include "CheckFixture.h"

namespace kreo {
namespace checks_test {
namespace {

using Ins = std::vector<uint32_t>;

// Builds one-operation graphs and states, for each, whether its shape and parameter check accepts
// it, which message a refusal leaves and, in some cases, which output extents remain afterwards.
// Most tests are tables handed to expectCases: a case has a name, a lambda that fills an OpGraph,
// the expected verdict, a message or nullptr, and optionally the extents. Output extents are often
// declared wrong on purpose, so that the expected ones can come only from the check. Another table
// form, expectRuntimeRejections, pairs input positions with messages.
// SqueezeStoresTheInputsQuantization runs the check itself and then reads the stored shape from
// model_.
class TensorChecks : public CheckTableFixture {};

// Operands made by i32, ints, intsShaped and flag carry their values in the graph, while input and
// runtimeScalar give values known only at execution. A refused case usually differs from an
// accepted one in a single operand, so the message can be traced to that operand. A refusal listed
// with nullptr pins the verdict without naming a message.
TEST_F(TensorChecks, ParametersThatMustBeConstant) {
  expectCases({
      {"EXPAND_DIMS", [](OpGraph& g) {
         g.op(OperationType::EXPAND_DIMS, {g.input({4}), g.i32(0)}, {g.output({1, 4})});
       }, true, nullptr},
      {"EXPAND_DIMS axis at run time", [](OpGraph& g) {
         g.op(OperationType::EXPAND_DIMS, {g.input({4}), g.runtimeScalar()}, {g.output({1, 4})});
       }, false, "Requires the axis to be constant data"},
      {"ARGMAX", [](OpGraph& g) {
         g.op(OperationType::ARGMAX, {g.input({4, 2}), g.i32(1)}, {g.output({4}, I32)});
       }, true, nullptr},
      {"SLICE", [](OpGraph& g) {
         g.op(OperationType::SLICE, {g.input({4}), g.ints({0}), g.ints({2})}, {g.output({2})});
       }, true, nullptr},
      {"GATHER", [](OpGraph& g) {
         // The indices are a run-time tensor here and the operation is still accepted; of GATHER's
         // parameters it is the axis that has to be constant, as the run-time axis case further
         // down shows.
         g.op(OperationType::GATHER, {g.input({2, 4}), g.i32(0), g.input({1}, I32)},
              {g.output({1, 4})});
       }, true, nullptr},
      {"CHANNEL_SHUFFLE", [](OpGraph& g) {
         // Axis -1 counts from the end and names dimension 1, whose 4 elements divide evenly into
         // 2 groups.
         g.op(OperationType::CHANNEL_SHUFFLE, {g.input({1, 4}), g.i32(2), g.i32(-1)},
              {g.output({1, 4})});
       }, true, nullptr},
      {"PAD_V2", [](OpGraph& g) {
         // The paddings are pairs of before and after, one pair per dimension: {0, 0} leaves the 1
         // alone and {1, 1} turns 2 into 1 + 2 + 1 = 4.
         g.op(OperationType::PAD_V2,
              {g.input({1, 2}), g.intsShaped({2, 2}, {0, 0, 1, 1}), g.i32(0)},
              {g.output({1, 4})});
       }, true, nullptr},
      {"ARGMIN axis at run time", [](OpGraph& g) {
         g.op(OperationType::ARGMIN, {g.input({4, 2}), g.runtimeScalar()}, {g.output({4}, I32)});
       }, false, "Requires the axis to be constant data"},
      {"SLICE size at run time", [](OpGraph& g) {
         g.op(OperationType::SLICE, {g.input({4}), g.ints({0}), g.input({1}, I32)},
              {g.output({2})});
       }, false, "requires size tensor to be constant data"},
      {"STRIDED_SLICE shrink mask at run time", [](OpGraph& g) {
         // The shrink mask is the last of seven inputs. Everything before it is constant, so the
         // refusal can only be about the mask.
         g.op(OperationType::STRIDED_SLICE,
              {g.input({4}), g.ints({0}), g.ints({4}), g.ints({1}), g.i32(0), g.i32(0),
               g.runtimeScalar()},
              {g.output({4})});
       }, false, "requires shrink axis mark to be constant data"},
      {"STRIDED_SLICE", [](OpGraph& g) {
         g.op(OperationType::STRIDED_SLICE,
              {g.input({4}), g.ints({0}), g.ints({4}), g.ints({1}), g.i32(0), g.i32(0), g.i32(0)},
              {g.output({4})});
       }, true, nullptr},
      // The accepted graph compiled and then failed at the DSP's prepare: its output is planned
      // from the multiples.
      {"TILE with multiples at run time", [](OpGraph& g) {
         g.op(OperationType::TILE, {g.input({4}), g.input({1}, I32)}, {g.output({8})});
       }, false, "Requires multiples to be constant data"},
      {"TILE", [](OpGraph& g) {
         g.op(OperationType::TILE, {g.input({4}), g.ints({2})}, {g.output({8})});
       }, true, nullptr},
      {"GATHER of an input with unknown batch", [](OpGraph& g) {
         // An extent of 0 stands for a dimension not yet known. The operand does have two
         // dimensions, but the check answers with the same unknown-rank message that a scalar gets
         // from CHANNEL_SHUFFLE below.
         g.op(OperationType::GATHER, {g.input({0, 4}), g.i32(0), g.ints({1})}, {g.output({1, 4})});
       }, false, "Input operand has unknown rank"},
      {"GATHER axis at run time", [](OpGraph& g) {
         g.op(OperationType::GATHER, {g.input({2, 4}), g.runtimeScalar(), g.ints({1})},
              {g.output({1, 4})});
       }, false, "Requires the axis to be constant data"},
      {"CHANNEL_SHUFFLE axis at run time", [](OpGraph& g) {
         g.op(OperationType::CHANNEL_SHUFFLE, {g.input({1, 4}), g.i32(2), g.runtimeScalar()},
              {g.output({1, 4})});
       }, false, "Requires axis to be constant data"},
      {"CHANNEL_SHUFFLE of a scalar", [](OpGraph& g) {
         // Empty extents declare a scalar. It has no dimension for axis 0 to name, so the case
         // expects the rank message rather than one about the axis.
         g.op(OperationType::CHANNEL_SHUFFLE, {g.input({}), g.i32(2), g.i32(0)}, {g.output({})});
       }, false, "Input operand has unknown rank"},
      {"PAD_V2 value at run time", [](OpGraph& g) {
         g.op(OperationType::PAD_V2,
              {g.input({1, 2}), g.intsShaped({2, 2}, {0, 0, 1, 1}), g.runtimeScalar()},
              {g.output({1, 4})});
       }, false, "Requires the padding value to be constant data"},
      {"SPLIT into as many outputs as splits", [](OpGraph& g) {
         g.op(OperationType::SPLIT, {g.input({6}), g.i32(0), g.i32(3)},
              {g.output({2}), g.output({2}), g.output({2})});
       }, true, nullptr},
      {"SPLIT with 3 splits and 2 outputs", [](OpGraph& g) {
         // The 6 elements could be shared between two outputs of 3, but the count operand says 3.
         // The expected text carries both sides of the comparison, 3 == 2, so it changes if either
         // the count or the number of outputs in this case is edited.
         g.op(OperationType::SPLIT, {g.input({6}), g.i32(0), g.i32(3)},
              {g.output({3}), g.output({3})});
       }, false,
       "failed (size_t) model->getScalar<int32_t>(ins[2]) == outs.size() (3 == 2): Number of "
       "outputs is incorrect"},
      {"SPLIT count at run time", [](OpGraph& g) {
         g.op(OperationType::SPLIT, {g.input({6}), g.i32(0), g.runtimeScalar()}, {g.output({6})});
       }, false, "requires number of splits to be constant data"},
      {"SPLIT count of one byte", [](OpGraph& g) {
         // The count is constant, yet its data is one byte long where an int32 takes four. Being
         // constant is not enough: the operand must also hold a whole value before it can be read.
         g.op(OperationType::SPLIT,
              {g.input({6}), g.i32(0), g.rawBytes(OperandType::SCALAR_INT32, {1})},
              {g.output({6})});
       }, false, nullptr},
      {"DEPTH_TO_SPACE NCHW", [](OpGraph& g) {
         g.op(OperationType::DEPTH_TO_SPACE, {g.input({1, 2, 2, 8}), g.i32(2), g.flag(true)},
              {g.output({1, 4, 4, 2})});
       }, false, "NCHW not supported"},
      {"DEPTH_TO_SPACE without layout", [](OpGraph& g) {
         // The layout is an optional third input of DEPTH_TO_SPACE, and leaving it out is
         // accepted. Depth 8 divided by the squared block, 2 * 2 = 4, leaves 2, while height and
         // width double from 2 to 4.
         g.op(OperationType::DEPTH_TO_SPACE, {g.input({1, 2, 2, 8}), g.i32(2)},
              {g.output({1, 4, 4, 2})});
       }, true, nullptr},
      {"DEPTH_TO_SPACE block at run time", [](OpGraph& g) {
         g.op(OperationType::DEPTH_TO_SPACE, {g.input({1, 2, 2, 8}), g.runtimeScalar()},
              {g.output({1, 4, 4, 2})});
       }, false, "Requires block size to be constant data"},
      {"SPACE_TO_DEPTH with a layout input", [](OpGraph& g) {
         // The flag is false, the value that DEPTH_TO_SPACE accepts as its layout, but this
         // operation takes exactly two inputs. The refusal concerns the input count and not the
         // layout.
         g.op(OperationType::SPACE_TO_DEPTH, {g.input({1, 4, 4, 2}), g.i32(2), g.flag(false)},
              {g.output({1, 2, 2, 8})});
       }, false, "failed 2 == ins.size() (2 == 3): Need 2 inputs for SPACE_TO_DEPTH"},
      {"SPACE_TO_DEPTH", [](OpGraph& g) {
         g.op(OperationType::SPACE_TO_DEPTH, {g.input({1, 4, 4, 2}), g.i32(2)},
              {g.output({1, 2, 2, 8})});
       }, true, nullptr},
  });
}

TEST_F(TensorChecks, Reshape) {
  // In the first case -1 asks for the extent to be worked out: 2 * 3 * 4 = 24 elements over 6
  // gives 4, so {4, 6} replaces the declared {1, 1}. In the case with {5, 5} the product is 25
  // against 24 and no shape can be derived. The case shaped {1000} has data for two values only,
  // so the extents alone must not decide how much is read.
  expectCases({
      {"to {-1, 6} over 2x3x4", [](OpGraph& g) {
         g.op(OperationType::RESHAPE, {g.input({2, 3, 4}), g.ints({-1, 6})}, {g.output({1, 1})});
       }, true, nullptr, Dims{4, 6}},
      {"shape at run time", [](OpGraph& g) {
         g.op(OperationType::RESHAPE, {g.input({2, 3, 4}), g.input({2}, I32)}, {g.output({4, 6})});
       }, false, "Requires output shape to be constant data"},
      {"omitted shape", [](OpGraph& g) {
         g.op(OperationType::RESHAPE, {g.input({2, 3, 4}), g.omitted(I32)}, {g.output({4, 6})});
       }, false, "pointer value is currently nullptr"},
      {"element counts differ", [](OpGraph& g) {
         g.op(OperationType::RESHAPE, {g.input({2, 3, 4}), g.ints({5, 5})}, {g.output({5, 5})});
       }, false, "Error getting shape"},
      {"shape declaring more values than its data holds", [](OpGraph& g) {
         g.op(OperationType::RESHAPE, {g.input({2, 3, 4}), g.intsShaped({1000}, {4, 6})},
              {g.output({4, 6})});
       }, false, nullptr},
  });
}

TEST_F(TensorChecks, Squeeze) {
  // The axis list is an optional second input, so it arrives as a vector holding zero or one
  // operand index. An empty vector builds the one-input form of SQUEEZE.
  auto squeeze = [](OpGraph& g, const Ins& axis) {
    Ins ins = {g.input({1, 1, 5, 1}, Q8, 0.25f, 7)};
    ins.insert(ins.end(), axis.begin(), axis.end());
    // Neither the extent 9 nor the scale and zero point fit the input. Extents expected by an
    // accepted case therefore have to come from the check and cannot be left over from this
    // declaration.
    g.op(OperationType::SQUEEZE, ins, {g.output({9}, Q8, 1.0f, 0)});
  };
  // Without an axis list the input 1x1x5x1 loses every 1 and becomes {5}. Axis 1 removes one
  // dimension and leaves {1, 5, 1}; naming it twice gives the same result. A list with extents {1}
  // but no data is accepted and removes nothing, whereas an omitted list without extents has rank
  // 0 and fails the rank rule. Five axes are refused by count, since the input has four
  // dimensions, even though each value in the list names a dimension of size 1.
  expectCases({
      {"every dimension of size 1", [&](OpGraph& g) { squeeze(g, {}); }, true, nullptr, Dims{5}},
      {"axis 1", [&](OpGraph& g) { squeeze(g, {g.ints({1})}); }, true, nullptr, Dims{1, 5, 1}},
      {"axis 1 twice", [&](OpGraph& g) { squeeze(g, {g.ints({1, 1})}); }, true, nullptr,
       Dims{1, 5, 1}},
      {"axis list declared without data squeezes nothing",
       [&](OpGraph& g) { squeeze(g, {g.omittedShaped(I32, {1})}); }, true, nullptr,
       Dims{1, 1, 5, 1}},
      {"omitted axis list without extents", [&](OpGraph& g) { squeeze(g, {g.omitted(I32)}); },
       false, "Invalid squeeze index tensor rank. Expected rank 1 but got 0"},
      {"axis 2 is not of size 1", [&](OpGraph& g) { squeeze(g, {g.ints({2})}); }, false,
       "Attempt to squeeze non squeezable dimension: 2"},
      {"negative axes are not wrapped", [&](OpGraph& g) { squeeze(g, {g.ints({-1})}); }, false,
       "Attempt to squeeze non squeezable dimension: -1"},
      {"axis at run time", [&](OpGraph& g) { squeeze(g, {g.input({1}, I32)}); }, false,
       "Requires axis to be constant data"},
      {"axis list of rank 2", [&](OpGraph& g) { squeeze(g, {g.intsShaped({1, 1}, {1})}); },
       false, "Invalid squeeze index tensor rank. Expected rank 1 but got 2"},
      {"more axes than dimensions",
       [&](OpGraph& g) { squeeze(g, {g.ints({0, 1, 3, 0, 1})}); }, false,
       "Invalid squeeze tensor input. Size larger than input size"},
      {"axis list declaring more values than its data holds",
       [&](OpGraph& g) { squeeze(g, {g.intsShaped({3}, {1})}); }, false, nullptr},
  });
}

// A squeeze only drops dimensions of size 1 and leaves the element values alone, so the output has
// to be described with the type, scale and zero point of the input for those values to keep their
// meaning.
TEST_F(TensorChecks, SqueezeStoresTheInputsQuantization) {
  OpGraph g;
  const uint32_t in = g.input({1, 1, 5, 1}, Q8S, 0.25f, 7);
  // Type, scale and zero point all differ from the input's, so each of the three expectations
  // below would fail if the declaration were left as it is.
  const uint32_t out = g.output({5}, Q8, 1.0f, 0);
  g.op(OperationType::SQUEEZE, {in}, {out});
  // The check has to run before model_ is read, because the stored shape is its result.
  // ASSERT_TRUE ends the test on a refusal, so the comparisons below are not made on an output
  // that was never accepted.
  ASSERT_TRUE(runCheck(g).accepted);
  const vorn::tessel::kreo::Shape stored = model_->getShape(out);
  EXPECT_EQ(stored.type, Q8S);
  EXPECT_EQ(stored.scale, 0.25f);
  EXPECT_EQ(stored.offset, 7);
}

TEST_F(TensorChecks, Pad) {
  // The input is fixed at 1x2x2x1, so the paddings need shape (4,2), a before and after pair for
  // each of the four dimensions. The output extents are a parameter because PAD compares them with
  // the result it calculates, unlike operations that overwrite the declaration.
  auto pad = [](OpGraph& g, uint32_t paddings, const Dims& output) {
    g.op(OperationType::PAD, {g.input({1, 2, 2, 1}), paddings}, {g.output(output)});
  };
  // Pairs of {1, 1} on the middle dimensions give 1 + 2 + 1 = 4, so 1x4x4x1 passes and 1x3x4x1
  // fails at dimension 1 with 4 expected and 3 found. Paddings that have the right extents but no
  // data skip the comparison, which is why even 1x9x9x1 is accepted. Without extents they fail the
  // shape rule instead. Eight values are promised by extents {4, 2}, and a list that holds three
  // is refused.
  expectCases({
      {"output 1x4x4x1",
       [&](OpGraph& g) { pad(g, g.intsShaped({4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}), {1, 4, 4, 1}); },
       true, nullptr, Dims{1, 4, 4, 1}},
      {"output 1x3x4x1",
       [&](OpGraph& g) { pad(g, g.intsShaped({4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}), {1, 3, 4, 1}); },
       false, "PAD Output shape at dimension (1) miss match! Expected4, actual3"},
      {"paddings at run time", [&](OpGraph& g) { pad(g, g.input({4, 2}, I32), {1, 4, 4, 1}); },
       false, "Requires the padding for each spatial dimension to be constant data"},
      {"paddings for three dimensions",
       [&](OpGraph& g) { pad(g, g.intsShaped({3, 2}, {0, 0, 1, 1, 1, 1}), {1, 4, 4, 1}); },
       false, "PAD operation requires padding input of shape (4,2)"},
      {"output of another rank",
       [&](OpGraph& g) { pad(g, g.intsShaped({4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}), {4, 4, 1}); },
       false, "PAD Input and output ranks miss match."},
      {"paddings without data are not compared with the output",
       [&](OpGraph& g) { pad(g, g.omittedShaped(I32, {4, 2}), {1, 9, 9, 1}); }, true, nullptr},
      {"omitted paddings without extents",
       [&](OpGraph& g) { pad(g, g.omitted(I32), {1, 4, 4, 1}); }, false,
       "PAD operation requires padding input of shape (4,2)"},
      {"paddings shorter than their shape says",
       [&](OpGraph& g) { pad(g, g.intsShaped({4, 2}, {0, 0, 1}), {1, 4, 4, 1}); }, false,
       nullptr},
  });
}

TEST_F(TensorChecks, Transpose) {
  // Output dimension i takes its extent from input dimension perm[i]. Over the input 1x2x3x4, {0,
  // 3, 1, 2} picks 1, 4, 2, 3. The four input extents are all different, so two swapped dimensions
  // cannot go unnoticed.
  auto transpose = [](OpGraph& g, uint32_t perm, const Dims& output) {
    g.op(OperationType::TRANSPOSE, {g.input({1, 2, 3, 4}), perm}, {g.output(output)});
  };
  // An omitted permutation means reversal, so only {4, 3, 2, 1} fits the input. In the mismatch
  // case {1, 4, 3, 2} the first two extents agree, and position 2 holds 3 where input dimension
  // perm[2] = 1 has 2. The entries 5 and -1 lie outside 0..3 and are refused; negative entries are
  // not counted from the end here. A permutation also needs rank 1, one entry per input dimension,
  // and data as long as its extents say.
  expectCases({
      {"permutation", [&](OpGraph& g) { transpose(g, g.ints({0, 3, 1, 2}), {1, 4, 2, 3}); },
       true, nullptr, Dims{1, 4, 2, 3}},
      {"omitted permutation reverses",
       [&](OpGraph& g) { transpose(g, g.omitted(I32), {4, 3, 2, 1}); }, true, nullptr},
      {"omitted permutation and an unreversed output",
       [&](OpGraph& g) { transpose(g, g.omitted(I32), {1, 2, 3, 4}); }, false,
       "Output dimension at index 3does not match input dimension 0"},
      {"permutation index out of range",
       [&](OpGraph& g) { transpose(g, g.ints({0, 5, 1, 2}), {1, 4, 2, 3}); }, false, nullptr},
      {"negative permutation index",
       [&](OpGraph& g) { transpose(g, g.ints({0, -1, 1, 2}), {1, 4, 2, 3}); }, false, nullptr},
      {"output dimension mismatch",
       [&](OpGraph& g) { transpose(g, g.ints({0, 3, 1, 2}), {1, 4, 3, 2}); }, false,
       "Output dimension at index 1does not match input dimension 2"},
      {"permutation at run time",
       [&](OpGraph& g) { transpose(g, g.input({4}, I32), {1, 4, 2, 3}); }, false,
       "Transpose requires transpose indexes to be constant"},
      {"ranks differ", [&](OpGraph& g) { transpose(g, g.ints({0, 3, 1, 2}), {4, 2, 3}); },
       false, "Input and output tensors rank must match."},
      {"permutation of rank 2",
       [&](OpGraph& g) { transpose(g, g.intsShaped({2, 2}, {0, 3, 1, 2}), {1, 4, 2, 3}); },
       false, "Transpose tensor must be 1D!"},
      {"permutation too short", [&](OpGraph& g) { transpose(g, g.ints({0, 1, 2}), {1, 2, 3, 4}); },
       false, "Transpose tensor must define index for every input dimension."},
      {"permutation whose data is shorter than its shape",
       [&](OpGraph& g) { transpose(g, g.intsShaped({4}, {0, 1}), {1, 2, 3, 4}); }, false,
       nullptr},
  });
}

TEST_F(TensorChecks, SpaceAndBatchMoves) {
  expectCases({
      {"SPACE_TO_BATCH_ND", [](OpGraph& g) {
         // Each 2x2 block of positions is spread over the batch: the batch grows to 1 * 2 * 2 = 4,
         // and height and width shrink from 4 to 2. The following refusals each disturb one part
         // of this form.
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({1, 4, 4, 1}), g.ints({2, 2}), g.intsShaped({2, 2}, {0, 0, 0, 0})},
              {g.output({4, 2, 2, 1})});
       }, true, nullptr},
      {"SPACE_TO_BATCH_ND block sizes of 4 entries", [](OpGraph& g) {
         // Only height and width take a block size, so the list must have exactly two entries.
         // Adding 1 for the other dimensions is refused, although it would not change the result.
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({1, 4, 4, 1}), g.ints({2, 2, 1, 1}), g.intsShaped({2, 2}, {0, 0, 0, 0})},
              {g.output({4, 2, 2, 1})});
       }, false, "SPACE_TO_BATCH_ND operation requires blocksize input of shape (2)"},
      {"SPACE_TO_BATCH_ND paddings 3x2", [](OpGraph& g) {
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({1, 4, 4, 1}), g.ints({2, 2}), g.intsShaped({3, 2}, {0, 0, 0, 0, 0, 0})},
              {g.output({4, 2, 2, 1})});
       }, false, "SPACE_TO_BATCH_ND operation requires padding input of shape (2,2)"},
      {"SPACE_TO_BATCH_ND of rank 3", [](OpGraph& g) {
         // The input has rank 3, and its block sizes and paddings are cut down to one spatial
         // dimension. The expected message is about the rank, not about the shapes of those two
         // lists.
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({4, 4, 1}), g.ints({2}), g.intsShaped({1, 2}, {0, 0})},
              {g.output({2, 2, 1})});
       }, false, "SPACE_TO_BATCH_ND operation requires input of rank = 4."},
      {"SPACE_TO_BATCH_ND with 4 inputs", [](OpGraph& g) {
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({1, 4, 4, 1}), g.ints({2, 2}), g.intsShaped({2, 2}, {0, 0, 0, 0}),
               g.flag(false)},
              {g.output({4, 2, 2, 1})});
       }, false, "SPACE_TO_BATCH_ND operation requires 3 input operand(s)!"},
      {"SPACE_TO_BATCH_ND paddings at run time", [](OpGraph& g) {
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({1, 4, 4, 1}), g.ints({2, 2}), g.input({2, 2}, I32)},
              {g.output({4, 2, 2, 1})});
       }, false, "Requires padding input to be constant data"},
      {"BATCH_TO_SPACE_ND", [](OpGraph& g) {
         // This is the inverse of the first case: batch 4 divided by 2 * 2 leaves 1, and height
         // and width go from 2 back to 4. Swapping the input and output of one case gives the
         // other.
         g.op(OperationType::BATCH_TO_SPACE_ND, {g.input({4, 2, 2, 1}), g.ints({2, 2})},
              {g.output({1, 4, 4, 1})});
       }, true, nullptr},
      {"BATCH_TO_SPACE_ND with a layout input", [](OpGraph& g) {
         g.op(OperationType::BATCH_TO_SPACE_ND,
              {g.input({4, 2, 2, 1}), g.ints({2, 2}), g.flag(false)}, {g.output({1, 4, 4, 1})});
       }, false, "BATCH_TO_SPACE_ND operation requires 2 input operand(s)!"},
      {"BATCH_TO_SPACE_ND block sizes at run time", [](OpGraph& g) {
         g.op(OperationType::BATCH_TO_SPACE_ND, {g.input({4, 2, 2, 1}), g.input({2}, I32)},
              {g.output({1, 4, 4, 1})});
       }, false, "Requires block sizes to be constant data"},
  });
}

TEST_F(TensorChecks, Concatenation) {
  expectCases({
      {"two 4-D tensors on axis 1", [](OpGraph& g) {
         // The declared 2 + 2 = 4 on axis 1 is correct arithmetic, so the refusal is about the
         // axis alone: 4-D tensors are joined only along the last dimension. The 2-D case on axis
         // 0 below shows that this limit does not apply to rank 2.
         g.op(OperationType::CONCATENATION, {g.input({1, 2, 2, 3}), g.input({1, 2, 2, 3}), g.i32(1)},
              {g.output({1, 4, 2, 3})});
       }, false, "Concatenation only for depth"},
      {"two 4-D tensors on depth", [](OpGraph& g) {
         // The depths 3 and 5 add up to 8, and the inferred {1, 2, 2, 8} takes the place of the
         // declared ones.
         g.op(OperationType::CONCATENATION, {g.input({1, 2, 2, 3}), g.input({1, 2, 2, 5}), g.i32(3)},
              {g.output({1, 1, 1, 1})});
       }, true, nullptr, Dims{1, 2, 2, 8}},
      {"two 2-D tensors on axis 0", [](OpGraph& g) {
         // The declared extents are 0, meaning unknown. The check fills them in: 2 + 4 = 6 on the
         // joined axis, and 3 taken from both inputs.
         g.op(OperationType::CONCATENATION, {g.input({2, 3}), g.input({4, 3}), g.i32(0)},
              {g.output({0, 0})});
       }, true, nullptr, Dims{6, 3}},
      {"one tensor and the axis", [](OpGraph& g) {
         g.op(OperationType::CONCATENATION, {g.input({2, 3}), g.i32(0)}, {g.output({2, 3})});
       }, false, "failed 3 <= ins.size() (3 <= 2): Need at least 3 inputs for CONCATENATION"},
      {"axis at run time", [](OpGraph& g) {
         g.op(OperationType::CONCATENATION, {g.input({2, 3}), g.input({4, 3}), g.runtimeScalar()},
              {g.output({6, 3})});
       }, false, "Requires concatenation axis to be constant data"},
      {"mismatched extents", [](OpGraph& g) {
         // Dimension 1 is not the joined one, so it has to match in both inputs. It is 3 in one
         // and 2 in the other, and no output shape exists.
         g.op(OperationType::CONCATENATION, {g.input({2, 3}), g.input({4, 2}), g.i32(0)},
              {g.output({6, 3})});
       }, false, "Error getting shape"},
  });
}

TEST_F(TensorChecks, Reductions) {
  // Reducing 1x4x4x8 over axes 1 and 2 gives {1, 8}, so the declared {1, 9} fits no result used
  // here. When an accepted MEAN still shows {1, 9} afterwards, its check has left the output as
  // declared.
  auto reduce = [](OpGraph& g, OperationType type, uint32_t axes, uint32_t keep) {
    g.op(type, {g.input({1, 4, 4, 8}), axes, keep}, {g.output({1, 9})});
  };
  // An input of rank 4 takes axes -4 to 3, and -1 names the last. Axis 4 is refused either way,
  // but by different rules: without kept dimensions the shape cannot be derived, and with them a
  // separate axis test has to answer. The last case declares 64 axes with data for one, so the
  // data length must be tested before the list is walked.
  expectCases({
      {"MEAN over axes 1 and 2 without keeping: the output is not stored",
       [&](OpGraph& g) { reduce(g, OperationType::MEAN, g.ints({1, 2}), g.i32(0)); }, true,
       nullptr, Dims{1, 9}},
      {"MEAN axis out of range",
       [&](OpGraph& g) { reduce(g, OperationType::MEAN, g.ints({4}), g.i32(0)); }, false,
       "Error getting shape"},
      // The shape rule lets an axis past the rank through when dimensions are kept; the DSP
      // has no such axis.
      {"MEAN keeping dimensions with an axis past the rank",
       [&](OpGraph& g) { reduce(g, OperationType::MEAN, g.ints({4}), g.i32(1)); }, false,
       "Axis 4 names no dimension of an input of rank 4"},
      {"MEAN keeping dimensions with an axis counted from the end",
       [&](OpGraph& g) { reduce(g, OperationType::MEAN, g.ints({-1}), g.i32(1)); }, true, nullptr},
      {"MEAN axis at run time",
       [&](OpGraph& g) { reduce(g, OperationType::MEAN, g.input({2}, I32), g.i32(0)); }, false,
       "requires axis to be constant data"},
      {"MEAN keep flag at run time",
       [&](OpGraph& g) { reduce(g, OperationType::MEAN, g.ints({1}), g.runtimeScalar()); },
       false, "requires keepdims to be constant data"},
      {"REDUCE_MAX keep flag at run time",
       [&](OpGraph& g) {
         // The REDUCE_ operations take their keep flag as BOOL, whereas MEAN takes an int32. Their
         // messages also start with a capital where MEAN's do not, so expected texts cannot be
         // copied between the two groups.
         reduce(g, OperationType::REDUCE_MAX, g.ints({1}), g.runtimeScalar(OperandType::BOOL));
       },
       false, "Requires keepdims to be constant data"},
      {"REDUCE_SUM axis at run time",
       [&](OpGraph& g) { reduce(g, OperationType::REDUCE_SUM, g.input({1}, I32), g.flag(true)); },
       false, "Requires axis to be constant data"},
      {"REDUCE_MIN keeping",
       [&](OpGraph& g) { reduce(g, OperationType::REDUCE_MIN, g.ints({-1}), g.flag(true)); },
       true, nullptr},
      {"REDUCE_MIN over omitted axes",
       [&](OpGraph& g) { reduce(g, OperationType::REDUCE_MIN, g.omitted(I32), g.flag(true)); },
       false, nullptr},
      {"MEAN over axes shorter than their shape",
       [&](OpGraph& g) { reduce(g, OperationType::MEAN, g.intsShaped({64}, {1}), g.i32(0)); },
       false, nullptr},
  });
}

TEST_F(TensorChecks, Resize) {
  // The scale is 0.5 on both sides and the zero point is the parameter: 3 matches the input and 4
  // does not. The refusal for 4 speaks of the scale, although the zero point is what differs.
  auto bilinear = [](OpGraph& g, int32_t outputZeroPoint, const Ins& extra) {
    // Width comes before height in the inputs, but the stored shape puts height first, so 8 and 6
    // give {1, 6, 8, 3}. Two different sizes are needed here to notice a swap.
    Ins ins = {g.input({1, 4, 4, 3}, Q8, 0.5f, 3), g.i32(8), g.i32(6)};
    ins.insert(ins.end(), extra.begin(), extra.end());
    g.op(OperationType::RESIZE_BILINEAR, ins, {g.output({1, 1, 1, 1}, Q8, 0.5f, outputZeroPoint)});
  };
  auto nearest = [](OpGraph& g, const Dims& input, const Ins& extra) {
    // Both sizes are given at run time in every case built with this lambda. A case that expects a
    // message about rank, layout or align corners therefore also requires that message to appear
    // although the sizes are unacceptable too.
    Ins ins = {g.input(input), g.runtimeScalar(), g.runtimeScalar()};
    ins.insert(ins.end(), extra.begin(), extra.end());
    g.op(OperationType::RESIZE_NEAREST_NEIGHBOR, ins, {g.output({1, 8, 8, 3})});
  };
  // The NCHW case is the one refusal in this table that also expects extents: the inferred {1, 6,
  // 8, 3} is written to the output before the layout is turned down. A refusal therefore does not
  // mean that the operand is still as declared.
  expectCases({
      {"RESIZE_BILINEAR to width 8, height 6", [&](OpGraph& g) { bilinear(g, 3, {}); }, true,
       nullptr, Dims{1, 6, 8, 3}},
      {"RESIZE_BILINEAR with another output zero point", [&](OpGraph& g) { bilinear(g, 4, {}); },
       false, "Requires output scale to be same as input scale"},
      {"RESIZE_BILINEAR NCHW stores its shape all the same",
       [&](OpGraph& g) { bilinear(g, 3, {g.flag(true)}); }, false, "NCHW not supported",
       Dims{1, 6, 8, 3}},
      {"RESIZE_BILINEAR half pixel centers at run time",
       [&](OpGraph& g) {
         // The optional inputs follow the sizes in a fixed order: layout, align corners, half
         // pixel centers. The first two have to be present and constant for the third to be
         // reached.
         bilinear(g, 3, {g.flag(false), g.flag(false), g.runtimeScalar(OperandType::BOOL)});
       },
       false, "Requires half pixel centers to be constant data"},
      {"RESIZE_BILINEAR height at run time",
       [](OpGraph& g) {
         g.op(OperationType::RESIZE_BILINEAR, {g.input({1, 4, 4, 3}), g.i32(8), g.runtimeScalar()},
              {g.output({1, 6, 8, 3})});
       },
       false, "Requires height to be constant data"},
      // The new size becomes a constant of the DSP graph: given at run time, it cannot be.
      {"RESIZE_NEAREST_NEIGHBOR with sizes at run time",
       [&](OpGraph& g) { nearest(g, {1, 4, 4, 3}, {g.flag(false)}); }, false,
       "Requires width to be constant data"},
      {"RESIZE_NEAREST_NEIGHBOR of a scalar",
       [&](OpGraph& g) { nearest(g, {}, {g.flag(false)}); }, false,
       "Input operand has unknown rank"},
      {"RESIZE_NEAREST_NEIGHBOR NCHW", [&](OpGraph& g) { nearest(g, {1, 4, 4, 3}, {g.flag(true)}); },
       false, "NCHW not supported"},
      {"RESIZE_NEAREST_NEIGHBOR align corners at run time",
       [&](OpGraph& g) {
         nearest(g, {1, 4, 4, 3}, {g.flag(false), g.runtimeScalar(OperandType::BOOL)});
       },
       false, "Requires align corners to be constant data"},
      // Every form of nearest-neighbor resizing has the layout (4 to 6 inputs).
      {"RESIZE_NEAREST_NEIGHBOR without a layout input",
       [&](OpGraph& g) { nearest(g, {1, 4, 4, 3}, {}); }, false,
       "Requires data layout to be constant data"},
  });
}

TEST_F(TensorChecks, TopK) {
  expectCases({
      {"k constant", [](OpGraph& g) {
         // Each row of five keeps its top two elements, so the last extent changes from 5 to k.
         // There are two outputs of the same shape, the values and their int32 positions.
         g.op(OperationType::TOPK_V2, {g.input({2, 5}), g.i32(2)},
              {g.output({2, 2}), g.output({2, 2}, I32)});
       }, true, nullptr, Dims{2, 2}},
      {"k at run time", [](OpGraph& g) {
         g.op(OperationType::TOPK_V2, {g.input({2, 5}), g.runtimeScalar()},
              {g.output({2, 2}), g.output({2, 2}, I32)});
       }, false, "Requires the number of top elements to be constant data"},
      {"negative k", [](OpGraph& g) {
         // A negative k already fails when the shape is inferred. A k of 0 or one above the extent
         // gets past that and is caught by a range rule, as the TOPK_V2 cases in
         // ParameterValuesTheDspCannotTake show.
         g.op(OperationType::TOPK_V2, {g.input({2, 5}), g.i32(-1)},
              {g.output({2, 2}), g.output({2, 2}, I32)});
       }, false, "Error getting shape"},
      {"one output", [](OpGraph& g) {
         g.op(OperationType::TOPK_V2, {g.input({2, 5}), g.i32(2)}, {g.output({2, 2})});
       }, false, nullptr},
  });
}

// Constant parameters of values the DSP has no node for: accepted, these compiled and then
// failed when the DSP prepared the graph.
TEST_F(TensorChecks, ParameterValuesTheDspCannotTake) {
  // The outputs are declared as 2x2, which fits a split along axis 1. Along axis 0 each half would
  // be 1x4, and that case is accepted all the same, so the verdict rests on the axis and the count
  // and not on the declared extents.
  const auto split = [](OpGraph& g, int32_t axis) {
    g.op(OperationType::SPLIT, {g.input({2, 4}), g.i32(axis), g.i32(2)}, {g.output({2, 2}), g.output({2, 2})});
  };
  expectCases({
      {"ARGMAX axis past the rank", [](OpGraph& g) {
         // A rank of 2 allows axes -2 to 1, so 2 is the first value past the upper end. The GATHER
         // case with -3 tests just past the lower end, and ARGMIN with -1 shows that negative axes
         // within the range are accepted.
         g.op(OperationType::ARGMAX, {g.input({2, 4}), g.i32(2)}, {g.output({2}, I32)});
       }, false, "Axis 2 names no dimension of an input of rank 2"},
      {"ARGMIN axis counted from the end", [](OpGraph& g) {
         g.op(OperationType::ARGMIN, {g.input({2, 4}), g.i32(-1)}, {g.output({2}, I32)});
       }, true, nullptr},
      {"GATHER axis before the first", [](OpGraph& g) {
         g.op(OperationType::GATHER, {g.input({2, 4}), g.i32(-3), g.ints({1})}, {g.output({1, 4})});
       }, false, "Axis -3 names no dimension of an input of rank 2"},
      {"SPLIT axis past the rank", [&](OpGraph& g) { split(g, 2); }, false,
       "Axis 2 names no dimension of an input of rank 2"},
      {"SPLIT along the first axis", [&](OpGraph& g) { split(g, 0); }, true, nullptr},
      {"SPLIT of 3 into 2", [](OpGraph& g) {
         g.op(OperationType::SPLIT, {g.input({3, 4}), g.i32(0), g.i32(2)}, {g.output({1, 4}), g.output({1, 4})});
       }, false, "Number of splits 2 does not divide 3"},
      {"CHANNEL_SHUFFLE groups that do not divide the axis", [](OpGraph& g) {
         g.op(OperationType::CHANNEL_SHUFFLE, {g.input({1, 6}), g.i32(4), g.i32(1)}, {g.output({1, 6})});
       }, false, "Number of groups 4 does not divide 6"},
      {"TILE multiple of 0", [](OpGraph& g) {
         g.op(OperationType::TILE, {g.input({2, 3}), g.ints({2, 0})}, {g.output({4, 3})});
       }, false, "Multiple must be at least 1, not 0"},
      {"TILE with a multiple short", [](OpGraph& g) {
         // One multiple is given for two dimensions. TILE does not fill in a missing multiple with
         // 1.
         g.op(OperationType::TILE, {g.input({2, 3}), g.ints({2})}, {g.output({4, 3})});
       }, false, "Requires one value for each of the input's 2 dimensions"},
      {"SLICE beginning past the end", [](OpGraph& g) {
         // Beginning at 3 in an extent of 3 leaves nothing to take: 3 + 1 = 4 is past the end.
         // Dimension 0 is in order, so the message has to name dimension 1.
         g.op(OperationType::SLICE, {g.input({2, 3}), g.ints({0, 3}), g.ints({1, 1})}, {g.output({1, 1})});
       }, false, "Slice of dimension 1 from 3 of size 1 leaves its extent 3"},
      {"SLICE of size 0", [](OpGraph& g) {
         g.op(OperationType::SLICE, {g.input({2, 3}), g.ints({0, 0}), g.ints({0, -1})}, {g.output({1, 3})});
       }, false, "Slice of dimension 0 from 0 of size 0 leaves its extent 2"},
      {"SLICE to the end", [](OpGraph& g) {
         // Size -1 means everything from the beginning on: 2 - 1 = 1 row. In the other dimension 1
         // + 2 = 3 reaches the end exactly, which is still allowed.
         g.op(OperationType::SLICE, {g.input({2, 3}), g.ints({1, 1}), g.ints({-1, 2})}, {g.output({1, 2})});
       }, true, nullptr},
      {"STRIDED_SLICE stride 0", [](OpGraph& g) {
         g.op(OperationType::STRIDED_SLICE,
              {g.input({4}), g.ints({0}), g.ints({4}), g.ints({0}), g.i32(0), g.i32(0), g.i32(0)},
              {g.output({4})});
       }, false, "Strided slice strides must not be 0"},
      {"PAD_V2 before the start", [](OpGraph& g) {
         g.op(OperationType::PAD_V2, {g.input({2, 3}), g.intsShaped({2, 2}, {0, 0, -1, 1}), g.i32(0)},
              {g.output({2, 3})});
       }, false, "Padding must be at least 0, not -1"},
      {"PAD before the start, its output agreeing", [](OpGraph& g) {
         // With -1 before and 1 after, the extent stays 3 - 1 + 1 = 3 and equals the declared
         // output. Comparing extents would let this through, so negative paddings need a rule of
         // their own.
         g.op(OperationType::PAD, {g.input({2, 3}), g.intsShaped({2, 2}, {0, 0, -1, 1})}, {g.output({2, 3})});
       }, false, "Padding must be at least 0, not -1"},
      {"TRANSPOSE naming a dimension twice", [](OpGraph& g) {
         // Both dimensions have extent 3, so {0, 0} passes every comparison of extents, and each
         // entry is within range. Only a test for repeated entries can refuse it.
         g.op(OperationType::TRANSPOSE, {g.input({3, 3}), g.ints({0, 0})}, {g.output({3, 3})});
       }, false, "Transpose permutation must name every dimension once"},
      {"DEPTH_TO_SPACE block 0", [](OpGraph& g) {
         g.op(OperationType::DEPTH_TO_SPACE, {g.input({1, 2, 2, 4}), g.i32(0)}, {g.output({1, 2, 2, 4})});
       }, false, "Block size must be at least 1, not 0"},
      {"DEPTH_TO_SPACE of a depth the block does not fill", [](OpGraph& g) {
         // The depth has to supply a whole block of 2 * 2 = 4 values for each output position, and
         // 6 is not a multiple of 4.
         g.op(OperationType::DEPTH_TO_SPACE, {g.input({1, 2, 2, 6}), g.i32(2)}, {g.output({1, 4, 4, 1})});
       }, false, "Square of the block size 4 does not divide 6"},
      {"SPACE_TO_DEPTH of a width the block does not fill", [](OpGraph& g) {
         // Height 4 divides by the block size and width 3 does not, so both spatial dimensions
         // have to be tested separately.
         g.op(OperationType::SPACE_TO_DEPTH, {g.input({1, 4, 3, 1}), g.i32(2)}, {g.output({1, 2, 1, 4})});
       }, false, "Block size 2 does not divide 3"},
      {"SPACE_TO_BATCH_ND block 0", [](OpGraph& g) {
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({1, 4, 4, 1}), g.ints({0, 2}), g.intsShaped({2, 2}, {0, 0, 0, 0})},
              {g.output({2, 4, 2, 1})});
       }, false, "Block size must be at least 1, not 0"},
      {"SPACE_TO_BATCH_ND of a padded height the block does not fill", [](OpGraph& g) {
         // The block must divide the height after padding, not before it: 4 would do, but 1 + 4 +
         // 0 = 5 does not divide by 2.
         g.op(OperationType::SPACE_TO_BATCH_ND,
              {g.input({1, 4, 4, 1}), g.ints({2, 2}), g.intsShaped({2, 2}, {1, 0, 0, 0})},
              {g.output({4, 2, 2, 1})});
       }, false, "Block height 2 does not divide 5"},
      {"BATCH_TO_SPACE_ND of a batch the blocks do not fill", [](OpGraph& g) {
         // The batch has to divide by the product of the block sizes, here 2 * 1 = 2, and 3 does
         // not.
         g.op(OperationType::BATCH_TO_SPACE_ND, {g.input({3, 2, 2, 1}), g.ints({2, 1})}, {g.output({1, 4, 2, 1})});
       }, false, "Block count 2 does not divide 3"},
      {"RESIZE_BILINEAR to a width of 0", [](OpGraph& g) {
         g.op(OperationType::RESIZE_BILINEAR, {g.input({1, 4, 4, 3}), g.i32(0), g.i32(4)},
              {g.output({1, 4, 1, 3})});
       }, false, "Output width must be at least 1, not 0"},
      {"RESIZE_NEAREST_NEIGHBOR by a scale that leaves no row", [](OpGraph& g) {
         // Sizes given as floats are scales. Width keeps 4 * 1.0 = 4, but height becomes 4 * 0.2 =
         // 0.8, which holds no whole row and counts as 0.
         g.op(OperationType::RESIZE_NEAREST_NEIGHBOR,
              {g.input({1, 4, 4, 3}), g.f32(1.0f), g.f32(0.2f), g.flag(false)}, {g.output({1, 1, 4, 3})});
       }, false, "Output height must be at least 1, not 0"},
      {"TOPK_V2 of 0", [](OpGraph& g) {
         g.op(OperationType::TOPK_V2, {g.input({2, 5}), g.i32(0)}, {g.output({2, 1}), g.output({2, 1}, I32)});
       }, false, "Number of top elements 0 is outside 1..5"},
      {"TOPK_V2 of more than there are", [](OpGraph& g) {
         // The upper limit in the message is the extent of the last dimension, 5 here, so 6 is the
         // smallest k above it.
         g.op(OperationType::TOPK_V2, {g.input({2, 5}), g.i32(6)}, {g.output({2, 6}), g.output({2, 6}, I32)});
       }, false, "Number of top elements 6 is outside 1..5"},
  });
}

TEST_F(TensorChecks, EveryConstantParameter) {
  // Each pair names an input by its position and gives the message expected when that input is not
  // constant. Position 0 is the data tensor, which is a run-time input to begin with and so has no
  // pair. The lambda should build an operation that is otherwise acceptable, or a refusal could
  // come from something else.
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::STRIDED_SLICE,
             {g.input({4}), g.ints({0}), g.ints({4}), g.ints({1}), g.i32(0), g.i32(0), g.i32(0)},
             {g.output({4})});
      },
      {{1, "requires begin to be constant data"},
       {2, "requires end to be constant data"},
       {3, "requires strides to be constant data"},
       {4, "requires begin mask to be constant data"},
       {5, "requires end mask to be constant data"},
       {6, "requires shrink axis mark to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::SLICE, {g.input({4}), g.ints({0}), g.ints({2})}, {g.output({2})});
      },
      {{1, "requires start tensor to be constant data"},
       {2, "requires size tensor to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::PAD_V2, {g.input({1, 2}), g.intsShaped({2, 2}, {0, 0, 1, 1}), g.i32(0)},
             {g.output({1, 4})});
      },
      {{1, "Requires the padding dimension to be constant data"},
       {2, "Requires the padding value to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::CHANNEL_SHUFFLE, {g.input({1, 4}), g.i32(2), g.i32(-1)},
             {g.output({1, 4})});
      },
      {{1, "Requires number of groups to be constant data"},
       {2, "Requires axis to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::SPLIT, {g.input({6}), g.i32(0), g.i32(2)},
             {g.output({3}), g.output({3})});
      },
      {{1, "requires axis to be constant data"},
       {2, "requires number of splits to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::SPACE_TO_BATCH_ND,
             {g.input({1, 4, 4, 1}), g.ints({2, 2}), g.intsShaped({2, 2}, {0, 0, 0, 0})},
             {g.output({4, 2, 2, 1})});
      },
      {{1, "Requires block sizes to be constant data"},
       {2, "Requires padding input to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::DEPTH_TO_SPACE, {g.input({1, 2, 2, 8}), g.i32(2), g.flag(false)},
             {g.output({1, 4, 4, 2})});
      },
      {{1, "Requires block size to be constant data"},
       {2, "Requires data layout to be constant data"}});
  // The axis follows the tensors, so its position depends on how many are joined: with two of them
  // it is 2.
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::CONCATENATION, {g.input({2, 3}), g.input({4, 3}), g.i32(0)},
             {g.output({6, 3})});
      },
      {{2, "Requires concatenation axis to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::MEAN, {g.input({1, 4, 4, 8}), g.ints({1, 2}), g.i32(0)},
             {g.output({1, 8})});
      },
      {{1, "requires axis to be constant data"}, {2, "requires keepdims to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::REDUCE_MAX, {g.input({1, 4, 4, 8}), g.ints({1, 2}), g.flag(false)},
             {g.output({1, 8})});
      },
      {{1, "Requires axis to be constant data"}, {2, "Requires keepdims to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::RESIZE_BILINEAR,
             {g.input({1, 4, 4, 3}), g.i32(8), g.i32(6), g.flag(false), g.flag(false),
              g.flag(false)},
             {g.output({1, 6, 8, 3})});
      },
      {{1, "Requires width to be constant data"},
       {2, "Requires height to be constant data"},
       {3, "Requires data layout to be constant data"},
       {4, "Requires align corners to be constant data"},
       {5, "Requires half pixel centers to be constant data"}});
  // Positions 1 and 2, the sizes, are not listed here; the Resize test covers a run-time width for
  // this operation. Unlike the lambda there, this one gives both sizes as constants, so the three
  // optional inputs are the only thing that varies.
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::RESIZE_NEAREST_NEIGHBOR,
             {g.input({1, 4, 4, 3}), g.i32(8), g.i32(8), g.flag(false), g.flag(false),
              g.flag(false)},
             {g.output({1, 8, 8, 3})});
      },
      {{3, "Requires data layout to be constant data"},
       {4, "Requires align corners to be constant data"},
       {5, "Requires half pixel centers to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::BATCH_TO_SPACE_ND, {g.input({4, 2, 2, 1}), g.ints({2, 2})},
             {g.output({1, 4, 4, 1})});
      },
      {{1, "Requires block sizes to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::SPACE_TO_DEPTH, {g.input({1, 4, 4, 2}), g.i32(2)},
             {g.output({1, 2, 2, 8})});
      },
      {{1, "Requires block size to be constant data"}});
}

}  // namespace
}  // namespace checks_test
}  // namespace kreo
