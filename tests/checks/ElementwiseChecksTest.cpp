// Checks of pooling, activations, normalization and element-wise operations.
#include <vector>

#include "CheckFixture.h"

namespace kreo {
namespace checks_test {
namespace {

using Ins = std::vector<uint32_t>;

// Checks which single-operation graphs are accepted and which are refused, and with what message,
// for pooling, activations, arithmetic, comparisons, casts, SELECT and PRELU. A row pairs a title
// with a lambda that builds the operation on an OpGraph, followed by the expected verdict, the
// expected message or nullptr and, in some rows, the dimensions expected for the output. Helpers
// fix the operand order, so a row varies just the value under test. That order is also the
// contract for the last test, which names inputs by position and expects a refusal when such an
// input is no longer constant.
class ElementwiseChecks : public CheckTableFixture {};

// A pool in the implicit form: scheme, strides, filter sizes, activation, then `extra`.
void poolImplicit(OpGraph& g, OperationType type, const Dims& input, int32_t scheme,
                  int32_t stride, int32_t filter, const Ins& extra = {}) {
  // Seven fixed inputs, at positions 0 to 6, with one stride and one filter size serving both
  // width and height. The braces evaluate left to right, so operands are added in input order,
  // except that those in `extra` already exist because the caller built them first. Only the
  // position in `ins` decides what an operand means.
  Ins ins = {g.input(input), g.i32(scheme), g.i32(stride), g.i32(stride),
             g.i32(filter), g.i32(filter), g.i32(0)};
  // The extras land from position 7 on: one extra makes 8 inputs, with the layout flag at 7, and
  // two make 9, a count the table expects to be refused.
  ins.insert(ins.end(), extra.begin(), extra.end());
  // The extents are placeholders and only the rank of 4 is meant. The accepted rows expect other
  // dimensions, such as 1x4x4x8, so the declared ones cannot be what is compared.
  g.op(type, ins, {g.output({1, 1, 1, 1})});
}

// A pool in the explicit form: left, right, top, bottom, strides, filter sizes, activation.
void poolExplicit(OpGraph& g, OperationType type, const Dims& input, const Values& pads,
                  int32_t stride, int32_t filter, const Ins& extra = {}) {
  // Ten fixed inputs, with the pads at 1 to 4, so `pads` must hold at least four values in the
  // order left, right, top, bottom. A single extra is then the layout flag at position 10, giving
  // 11 inputs.
  Ins ins = {g.input(input), g.i32(pads[0]), g.i32(pads[1]), g.i32(pads[2]), g.i32(pads[3]),
             g.i32(stride), g.i32(stride), g.i32(filter), g.i32(filter), g.i32(0)};
  ins.insert(ins.end(), extra.begin(), extra.end());
  g.op(type, ins, {g.output({1, 1, 1, 1})});
}

constexpr OperationType kMax = OperationType::MAX_POOL_2D;
constexpr OperationType kAverage = OperationType::AVERAGE_POOL_2D;
// Being at namespace scope, this can be used in the table lambdas without a capture. It is a
// vector built at run time, hence const and not constexpr like the two above.
const Dims kIn778{1, 7, 7, 8};

TEST_F(ElementwiseChecks, Pooling) {
  // Expected sizes for 7 with stride 2 and filter 3: SAME gives 7 / 2 rounded up, 4, and VALID
  // gives (7 - 3) / 2 + 1 = 3. For 8 with pads 1 and 1 it is (8 + 2 - 3) / 2 + 1 = 4, rounding the
  // division down. SAME on 8 needs (4 - 1) * 2 + 3 - 8 = 1 pad in total, placed at the end, so {0,
  // 1, 0, 1} matches a known mode and {1, 1, 1, 1} does not.
  expectCases({
      {"MAX_POOL_2D SAME over 1x7x7x8, stride 2, filter 3",
       [](OpGraph& g) { poolImplicit(g, kMax, kIn778, 1, 2, 3); }, true, nullptr,
       Dims{1, 4, 4, 8}},
      {"MAX_POOL_2D VALID", [](OpGraph& g) { poolImplicit(g, kMax, kIn778, 2, 2, 3); }, true,
       nullptr, Dims{1, 3, 3, 8}},
      {"AVERAGE_POOL_2D SAME",
       [](OpGraph& g) { poolImplicit(g, kAverage, kIn778, 1, 2, 3, {g.flag(false)}); }, true,
       nullptr, Dims{1, 4, 4, 8}},
      {"MAX_POOL_2D with 9 inputs names itself",
       [](OpGraph& g) { poolImplicit(g, kMax, kIn778, 1, 2, 3, {g.flag(false), g.i32(0)}); },
       false, "Need 7,8,10 or 11 inputs for prepare::MAX_POOL_2D"},
      {"AVERAGE_POOL_2D with 9 inputs names nothing",
       [](OpGraph& g) { poolImplicit(g, kAverage, kIn778, 1, 2, 3, {g.flag(false), g.i32(0)}); },
       false, "Need 7,8,10 or 11 inputs for prepare::"},
      {"layout NCHW", [](OpGraph& g) { poolImplicit(g, kMax, kIn778, 1, 2, 3, {g.flag(true)}); },
       false, "Currently does not support NCHW data layout"},
      {"explicit layout at run time",
       [](OpGraph& g) {
         // Position 10 is a graph input here, while stride 1, filter 1 and zero pads keep the rest
         // of the pool plain, so the layout is the one thing to refuse.
         poolExplicit(g, kMax, kIn778, {0, 0, 0, 0}, 1, 1, {g.runtimeScalar(OperandType::BOOL)});
       },
       false, "Requires data layout to be constant data"},
      {"AVERAGE_POOL_2D explicit pads matching no padding mode",
       [](OpGraph& g) { poolExplicit(g, kAverage, {1, 8, 8, 8}, {1, 1, 1, 1}, 2, 3); }, false,
       "failed getPadding(inShape.dimensions[2], inShape.dimensions[1], stride_width, "
       "stride_height, filter_width, filter_height, padding_left, padding_right, padding_top, "
       "padding_bottom) != NN_PAD_NA (0 != 0): Unknown padding"},
      {"MAX_POOL_2D takes the same pads",
       [](OpGraph& g) { poolExplicit(g, kMax, {1, 8, 8, 8}, {1, 1, 1, 1}, 2, 3); }, true,
       nullptr, Dims{1, 4, 4, 8}},
      {"AVERAGE_POOL_2D explicit SAME pads",
       [](OpGraph& g) { poolExplicit(g, kAverage, {1, 8, 8, 8}, {0, 1, 0, 1}, 2, 3); }, true,
       nullptr, Dims{1, 4, 4, 8}},
      {"stride at run time, before any shape",
       [](OpGraph& g) {
         // Two things are unusual: the input has rank 2 and the stride width, position 2, comes at
         // run time. The expected message is the one about the stride, which pins that parameters
         // are read before shapes are worked out.
         g.op(kMax,
              {g.input({7, 8}), g.i32(1), g.runtimeScalar(), g.i32(2), g.i32(3), g.i32(3),
               g.i32(0)},
              {g.output({1, 1})});
       },
       false, "Requires stride width to be constant data"},
      {"filter height at run time",
       [](OpGraph& g) {
         // Only position 5 is a run-time value; the filter width before it stays constant, so the
         // message must name the height.
         g.op(kMax,
              {g.input(kIn778), g.i32(1), g.i32(2), g.i32(2), g.i32(3), g.runtimeScalar(),
               g.i32(0)},
              {g.output({1, 1, 1, 1})});
       },
       false, "Requires filter height to be constant data"},
      {"input of rank 3", [](OpGraph& g) { poolImplicit(g, kMax, {7, 7, 8}, 1, 2, 3); }, false,
       "Error getting shape"},
      {"explicit activation without data",
       [](OpGraph& g) {
         // The activation counts as constant, since it is no graph input, but it holds no bytes
         // and an int32 cannot be read from it. The row therefore expects a refusal and names no
         // message, unlike a run-time activation.
         g.op(kMax,
              {g.input(kIn778), g.i32(0), g.i32(0), g.i32(0), g.i32(0), g.i32(1), g.i32(1),
               g.i32(1), g.i32(1), g.rawBytes(OperandType::SCALAR_INT32, {})},
              {g.output({1, 7, 7, 8})});
       },
       false, nullptr},
  });
}

// Windows the DSP cannot slide: accepted, these compiled and then failed when the DSP
// prepared the graph.
TEST_F(ElementwiseChecks, PoolingWindowsTheDspCannotTake) {
  // The helpers pass one value for both directions, so stride 0 and filter 0 break width and
  // height alike, and the width is the one expected in the message. The limits sit right at the
  // edge: 0 where the least is 1, -1 where the least is 0, and 3 where only 1 and 2 exist.
  expectCases({
      {"stride 0", [](OpGraph& g) { poolImplicit(g, kMax, kIn778, 1, 0, 3); }, false,
       "Stride width must be at least 1, not 0"},
      {"filter 0", [](OpGraph& g) { poolImplicit(g, kAverage, kIn778, 2, 1, 0); }, false,
       "Filter width must be at least 1, not 0"},
      {"padding scheme 3", [](OpGraph& g) { poolImplicit(g, kMax, kIn778, 3, 1, 2); }, false,
       "Implicit padding scheme must be 1 (SAME) or 2 (VALID), not 3"},
      {"a pad before the start", [](OpGraph& g) { poolExplicit(g, kMax, kIn778, {-1, 1, 0, 0}, 1, 2); },
       false, "Padding must be at least 0, not -1"},
  });
}

TEST_F(ElementwiseChecks, Activations) {
  // Output dimensions are a separate argument so that rows can declare placeholders, as RELU does
  // with 1x1x1x1, or a wrong rank, as SOFTMAX does with {10} for an input of {1, 10}. The rows
  // capture this lambda by reference, so they must run before the test body ends.
  auto unary = [](OpGraph& g, OperationType type, const Dims& input, const Dims& output,
                  const Ins& extra = {}) {
    Ins ins = {g.input(input)};
    ins.insert(ins.end(), extra.begin(), extra.end());
    g.op(type, ins, {g.output(output)});
  };
  expectCases({
      {"RELU takes the input's dimensions",
       [&](OpGraph& g) { unary(g, OperationType::RELU, {1, 4, 4, 8}, {1, 1, 1, 1}); }, true,
       nullptr, Dims{1, 4, 4, 8}},
      {"LOGISTIC", [&](OpGraph& g) { unary(g, OperationType::LOGISTIC, {2, 3}, {0, 0}); }, true,
       nullptr, Dims{2, 3}},
      {"SOFTMAX with a beta given at run time",
       [&](OpGraph& g) {
         // The beta is a graph input and the row is still accepted, in contrast to the pool
         // parameters, which must be constant.
         unary(g, OperationType::SOFTMAX, {1, 10}, {1, 10},
               {g.runtimeScalar(OperandType::SCALAR_FP32)});
       },
       true, nullptr, Dims{1, 10}},
      {"SOFTMAX with one input",
       [&](OpGraph& g) { unary(g, OperationType::SOFTMAX, {1, 10}, {1, 10}); }, false,
       "failed numInputs == ins.size() (2 == 1): Need 2 input for SOFTMAX"},
      {"HARD_SWISH with two inputs",
       [&](OpGraph& g) { unary(g, OperationType::HARD_SWISH, {4}, {4}, {g.i32(0)}); }, false,
       "failed numInputs == ins.size() (1 == 2): Need 1 input for UNKNOWN_OPERATION_TYPE"},
      {"SOFTMAX whose output rank differs",
       [&](OpGraph& g) { unary(g, OperationType::SOFTMAX, {1, 10}, {10}, {g.f32(1.0f)}); },
       false, "Error getting shape"},
      {"TANH of rank 5",
       [&](OpGraph& g) { unary(g, OperationType::TANH, {1, 1, 1, 2, 2}, {1, 1, 1, 2, 2}); },
       false, "Error getting shape"},
  });
}

TEST_F(ElementwiseChecks, Arithmetic) {
  auto binary = [](OpGraph& g, OperationType type, const Dims& a, const Dims& b,
                   uint32_t activation) {
    // The activation arrives as an operand index, not as a value, so a row can pass a constant or
    // a run-time scalar. The output's 1x1x1x1 is again a placeholder of rank 4.
    g.op(type, {g.input(a), g.input(b), activation}, {g.output({1, 1, 1, 1})});
  };
  // With 1x4x1x8 and 1x1x4x8 the second operand stretches along dimension 1 and the first along
  // dimension 2, so the broadcast side changes. ADD must refuse this pair, while MUL takes it and
  // yields 1x4x4x8. "The same shapes" in the MUL row means the same pair as in the ADD row, not
  // two equal shapes.
  expectCases({
      {"ADD broadcasting channels",
       [&](OpGraph& g) { binary(g, OperationType::ADD, {1, 4, 4, 8}, {1, 1, 1, 8}, g.i32(0)); },
       true, nullptr, Dims{1, 4, 4, 8}},
      {"ADD whose broadcast side changes",
       [&](OpGraph& g) { binary(g, OperationType::ADD, {1, 4, 1, 8}, {1, 1, 4, 8}, g.i32(0)); },
       false, "Error getting shape"},
      {"MUL of the same shapes",
       [&](OpGraph& g) { binary(g, OperationType::MUL, {1, 4, 1, 8}, {1, 1, 4, 8}, g.i32(0)); },
       true, nullptr, Dims{1, 4, 4, 8}},
      {"SUB with activation at run time",
       [&](OpGraph& g) {
         binary(g, OperationType::SUB, {1, 4}, {1, 4}, g.runtimeScalar());
       },
       false, "Requires activation to be constant data"},
      {"ADD without an activation input",
       [](OpGraph& g) {
         g.op(OperationType::ADD, {g.input({4}), g.input({4})}, {g.output({4})});
       },
       false, nullptr},
  });
}

TEST_F(ElementwiseChecks, ComparisonsAndSimpleOperations) {
  expectCases({
      {"EQUAL with 3 inputs",
       [](OpGraph& g) {
         g.op(OperationType::EQUAL, {g.input({4}), g.input({4}), g.i32(0)},
              {g.output({4}, OperandType::TENSOR_BOOL8)});
       },
       false, "failed 2 == ins.size() (2 == 3): Need exactly 2 inputs to compare"},
      {"LESS_EQUAL",
       [](OpGraph& g) {
         g.op(OperationType::LESS_EQUAL, {g.input({4}), g.input({1})},
              {g.output({4}, OperandType::TENSOR_BOOL8)});
       },
       true, nullptr},
      {"MAXIMUM of unrelated shapes",
       [](OpGraph& g) {
         // Neither the inputs, {4, 3} and {7}, nor the output {2} fit each other under
         // broadcasting. Acceptance is expected all the same, so this row pins that shapes do not
         // decide the answer for MAXIMUM.
         g.op(OperationType::MAXIMUM, {g.input({4, 3}), g.input({7})}, {g.output({2})});
       },
       true, nullptr},
      {"MINIMUM with no second input",
       [](OpGraph& g) { g.op(OperationType::MINIMUM, {g.input({4})}, {g.output({4})}); }, true,
       nullptr},
      {"QUANTIZE from float",
       [](OpGraph& g) {
         g.op(OperationType::QUANTIZE, {g.input({4}, F32)}, {g.output({4})});
       },
       true, nullptr},
      {"CAST to half precision",
       [](OpGraph& g) {
         g.op(OperationType::CAST, {g.input({4})},
              {g.output({4}, OperandType::TENSOR_FLOAT16)});
       },
       false, nullptr},
      // Pairs the lowering has no DSP node for are refused here, not at compilation.
      {"CAST from booleans to int",
       [](OpGraph& g) {
         // The message prints operand types as numbers, source first: 9 is the boolean tensor and
         // 4 the int32 one. The rows below add 14 for signed 8-bit and 3 for float. Renumbering
         // the enum would change these texts.
         g.op(OperationType::CAST, {g.input({4}, OperandType::TENSOR_BOOL8)}, {g.output({4}, I32)});
       },
       false, "CAST from operand type 9 to 4 is not supported"},
      {"CAST from signed 8-bit to float",
       [](OpGraph& g) {
         g.op(OperationType::CAST, {g.input({4}, OperandType::TENSOR_QUANT8_SIGNED)},
              {g.output({4}, OperandType::TENSOR_FP32)});
       },
       false, "CAST from operand type 14 to 3 is not supported"},
      {"CAST from 8-bit to float",
       [](OpGraph& g) {
         g.op(OperationType::CAST, {g.input({4}, OperandType::TENSOR_QUANT8)},
              {g.output({4}, OperandType::TENSOR_FP32)});
       },
       true, nullptr},
      {"DEQUANTIZE to half precision",
       [](OpGraph& g) {
         g.op(OperationType::DEQUANTIZE, {g.input({4, 3})},
              {g.output({2}, OperandType::TENSOR_FLOAT16)});
       },
       false, nullptr},
      {"DEQUANTIZE to float",
       [](OpGraph& g) {
         // Zero extents with the right rank are filled in from the input, giving 4x3. The next row
         // declares {12}, the same number of elements but rank 1, and is refused: the rank has to
         // match, not the element count.
         g.op(OperationType::DEQUANTIZE, {g.input({4, 3}, Q8S)}, {g.output({0, 0}, F32)});
       },
       true, nullptr, Dims{4, 3}},
      {"DEQUANTIZE whose ranks differ",
       [](OpGraph& g) {
         g.op(OperationType::DEQUANTIZE, {g.input({4, 3})}, {g.output({12}, F32)});
       },
       false, "Error getting shape"},
      {"L2_NORMALIZATION with one input",
       [](OpGraph& g) { g.op(OperationType::L2_NORMALIZATION, {g.input({1, 8})}, {g.output({1, 8})}); },
       true, nullptr},
      {"L2_NORMALIZATION with an axis at run time",
       [](OpGraph& g) {
         g.op(OperationType::L2_NORMALIZATION, {g.input({1, 8}), g.runtimeScalar()},
              {g.output({1, 8})});
       },
       false, "Requires the axis to be constant data"},
      {"L2_NORMALIZATION with a constant axis",
       [](OpGraph& g) {
         // A negative axis is accepted, and so is leaving the axis out, as in the row with one
         // input. Only an axis that is not constant is refused.
         g.op(OperationType::L2_NORMALIZATION, {g.input({1, 8}), g.i32(-1)}, {g.output({1, 8})});
       },
       true, nullptr},
  });
}

TEST_F(ElementwiseChecks, SelectAndPrelu) {
  auto select = [](OpGraph& g, const Dims& condition, OperandType a, OperandType b) {
    // The values and the output stay at {4}, so a row varies only the condition's shape and the
    // two value types. The output is 8-bit throughout, even in the int32 row.
    g.op(OperationType::SELECT,
         {g.input(condition, OperandType::TENSOR_BOOL8), g.input({4}, a), g.input({4}, b)},
         {g.output({4})});
  };
  auto prelu = [](OpGraph& g, const Dims& input, const Dims& alpha) {
    // The alpha is always constant here. Its accepted shapes have the input's depth, 8, last and
    // nothing but 1 before it: {1, 1, 8} and {8} pass, {4, 8} has a leading 4, {1, 4} ends in the
    // wrong depth, and {} has no last dimension at all.
    g.op(OperationType::PRELU, {g.input(input), g.constant(alpha)}, {g.output(input)});
  };
  expectCases({
      {"SELECT between 8-bit values", [&](OpGraph& g) { select(g, {4}, Q8, Q8S); }, true,
       nullptr},
      {"SELECT between int values", [&](OpGraph& g) { select(g, {4}, I32, I32); }, false,
       nullptr},
      {"SELECT with a rank-5 condition",
       [&](OpGraph& g) { select(g, {1, 1, 1, 1, 4}, Q8, Q8); }, false,
       "Input operand rank must be at most 4D"},
      {"PRELU with alpha 1x1x8", [&](OpGraph& g) { prelu(g, {1, 4, 4, 8}, {1, 1, 8}); }, true,
       nullptr},
      {"PRELU with alpha of rank 1", [&](OpGraph& g) { prelu(g, {1, 4, 4, 8}, {8}); }, true,
       nullptr},
      {"PRELU with alpha 4x8", [&](OpGraph& g) { prelu(g, {1, 4, 4, 8}, {4, 8}); }, false,
       "Only support prelu broadcasting of 1,1,1,d alpha tensor"},
      {"PRELU with alpha of another depth", [&](OpGraph& g) { prelu(g, {1, 4, 4, 8}, {1, 4}); },
       false, "Only support prelu broadcasting of 1,1,1,d alpha tensor"},
      {"PRELU with a scalar alpha", [&](OpGraph& g) { prelu(g, {1, 4, 4, 8}, {}); }, false,
       "Only support prelu broadcasting of 1,1,1,d alpha tensor"},
  });
}

TEST_F(ElementwiseChecks, EveryConstantParameter) {
  // Each pair holds an input position and the message expected once that input comes at run time.
  // The layout flag is passed explicitly because position 7 would not exist without it.
  expectRuntimeRejections([](OpGraph& g) { poolImplicit(g, kMax, kIn778, 1, 2, 3, {g.flag(false)}); },
                          {{1, "Requires implicit padding scheme to be constant data"},
                           {2, "Requires stride width to be constant data"},
                           {3, "Requires stride height to be constant data"},
                           {4, "Requires filter width to be constant data"},
                           {5, "Requires filter height to be constant data"},
                           {6, "Requires activation to be constant data"},
                           {7, "Requires data layout to be constant data"}});
  // Zero pads with a 1x1 window and stride 1 are what SAME and VALID both produce, so the
  // unmodified pool gives AVERAGE_POOL_2D no unknown padding to complain about. Positions run one
  // to ten, with the flag last.
  expectRuntimeRejections(
      [](OpGraph& g) { poolExplicit(g, kAverage, kIn778, {0, 0, 0, 0}, 1, 1, {g.flag(false)}); },
      {{1, "Requires left padding to be constant data"},
       {2, "Requires right padding to be constant data"},
       {3, "Requires top padding to be constant data"},
       {4, "Requires bottom padding to be constant data"},
       {5, "Requires stride width to be constant data"},
       {6, "Requires stride height to be constant data"},
       {7, "Requires filter width to be constant data"},
       {8, "Requires filter height to be constant data"},
       {9, "Requires activation to be constant data"},
       {10, "Requires data layout to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        g.op(OperationType::ADD, {g.input({4}), g.input({4}), g.i32(0)}, {g.output({4})});
      },
      {{2, "Requires activation to be constant data"}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        // The shapes agree: 2x12 inputs with 10x12 weights and 10 biases give 2x10. Only the
        // activation at position 3 is put to the test.
        g.op(OperationType::FULLY_CONNECTED,
             {g.input({2, 12}), g.constant({10, 12}), g.constant({10}, I32), g.i32(0)},
             {g.output({2, 10})});
      },
      {{3, "Requires activation to be constant data"}});
}

}  // namespace
}  // namespace checks_test
}  // namespace kreo
