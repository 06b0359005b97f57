// Checks of CONV_2D, DEPTHWISE_CONV_2D, GROUPED_CONV_2D, TRANSPOSE_CONV_2D, FULLY_CONNECTED.
#include <vector>

#include "CheckFixture.h"

namespace kreo {
namespace checks_test {
namespace {

using Ins = std::vector<uint32_t>;

// Input, filter and bias of a convolution; the bias matches the filter's output channels
// (dimension 0, or dimension 3 for a depthwise filter).
Ins weights(OpGraph& g, const Dims& input, const Dims& filter, bool depthwise = false) {
  // Indexing needs a filter with at least one dimension, or four if depthwise. A filter of {8, 3,
  // 3, 3} gives a bias of 8 values, a depthwise {1, 3, 3, 16} one of 16. Cases with an empty
  // filter therefore build their inputs by hand.
  const uint32_t channels = depthwise ? filter[3] : filter[0];
  // The order is the one the operations read: input 0, filter 1, bias 2. Whatever a caller appends
  // starts at input 3, which is how the input numbers further down are counted.
  return {g.input(input), g.constant(filter), g.constant({channels}, I32, 0.25f)};
}

// Takes the first list by value and extends that copy, so the caller's list stays as it was. The
// lists hold operand indices, so joining them only sets the order in which an operation reads its
// inputs.
Ins concat(Ins a, const Ins& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// CONV_2D, implicit form: scheme, strides, activation, then `extra` (layout, dilation).
void convImplicit(OpGraph& g, const Dims& input, const Dims& filter, int32_t scheme,
                  int32_t strideW, int32_t strideH, const Ins& extra = {}) {
  // The operands in `extra` were created by the caller before this body runs, so they have lower
  // indices than the input tensor. That is harmless, because an operation finds its inputs through
  // this list and not by creation order. The fixed part is 7 inputs long, so `extra` starts at
  // input 7.
  Ins ins = concat(weights(g, input, filter),
                   {g.i32(scheme), g.i32(strideW), g.i32(strideH), g.i32(0)});
  // The 1x1x1x1 output is a placeholder. A case that expects a real shape such as 1x4x4x8 passes
  // only if the check has written it over the placeholder.
  g.op(OperationType::CONV_2D, concat(ins, extra), {g.output({1, 1, 1, 1})});
}

// CONV_2D, explicit form: left, right, top, bottom, strides, activation, then `extra`.
void convExplicit(OpGraph& g, const Dims& input, const Dims& filter, const Values& pads,
                  int32_t stride, const Ins& extra = {}) {
  // Needs four values in `pads`, and uses one stride for both axes. The fixed part is 10 inputs
  // long: paddings at 3 to 6, strides at 7 and 8, activation at 9. `extra` then starts at input
  // 10.
  Ins ins = concat(weights(g, input, filter),
                   {g.i32(pads[0]), g.i32(pads[1]), g.i32(pads[2]), g.i32(pads[3]),
                    g.i32(stride), g.i32(stride), g.i32(0)});
  g.op(OperationType::CONV_2D, concat(ins, extra), {g.output({1, 1, 1, 1})});
}

// One 7x7 image with 3 channels in NHWC order. Its depth equals the last dimension of the filter
// below, which the shape rule demands.
const Dims kIn773{1, 7, 7, 3};
// Eight output channels, each from a 3x3 window over 3 input channels.
const Dims kFilter8x3x3{8, 3, 3, 3};

// Adds nothing to the fixture; the name just gathers these tests into one suite.
class ConvChecks : public CheckTableFixture {};

// Each case gives a name, a graph builder, whether the check accepts, the message expected and, if
// wanted, the output shape. On a side of 7 with filter 3 and stride 2, SAME gives 7 / 2 rounded up
// = 4, VALID gives (7 - 3) / 2 + 1 = 3, and pads of 1 give (7 + 2 - 3) / 2 + 1 = 4. The form
// follows from the input count, and for 10 inputs also from the type of input 7: a BOOL means
// implicit with dilation, an int explicit without layout.
TEST_F(ConvChecks, Conv2d) {
  expectCases({
      {"SAME over 1x7x7x3 with strides 2 pads 1/1/1/1",
       [](OpGraph& g) { convImplicit(g, kIn773, kFilter8x3x3, 1, 2, 2); }, true, nullptr,
       Dims{1, 4, 4, 8}},
      {"VALID scheme",
       [](OpGraph& g) { convImplicit(g, kIn773, kFilter8x3x3, 2, 2, 2); }, true, nullptr,
       Dims{1, 3, 3, 8}},
      {"explicit form",
       [](OpGraph& g) { convExplicit(g, kIn773, kFilter8x3x3, {1, 1, 1, 1}, 2); }, true,
       nullptr, Dims{1, 4, 4, 8}},
      {"9 inputs",
       [](OpGraph& g) { convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.flag(false), g.i32(1)}); },
       false, "Need 7,8,10,11 or 13 inputs for prepare::conv_2d"},
      {"8 inputs whose input 7 is an int",
       [](OpGraph& g) { convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.i32(0)}); }, false,
       "Unknown number of parameters in conv"},
      {"10 inputs with layout: implicit with dilation 2 and unit strides",
       [](OpGraph& g) {
         // Adds three inputs to the implicit seven, making ten. The flag at input 7 is what keeps
         // this from being read as the explicit form. With SAME and unit strides the 7x7 size
         // survives the dilation.
         convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.flag(false), g.i32(2), g.i32(2)});
       },
       true, nullptr, Dims{1, 7, 7, 8}},
      {"dilation 2 with stride width 2",
       [](OpGraph& g) {
         // Only the width stride is 2, the height stride stays 1, so one stride above 1 is enough
         // to clash with a dilation.
         convImplicit(g, kIn773, kFilter8x3x3, 1, 2, 1, {g.flag(false), g.i32(2), g.i32(2)});
       },
       false, "Dilation only support stride width and height equal to 1"},
      // Accepted with unit strides, these failed at the DSP's prepare: no dilation of 0 exists.
      {"dilation 0 with unit strides",
       [](OpGraph& g) {
         // The strides are 1 and the height factor is valid, which leaves the width factor of 0 as
         // the single reason to reject.
         convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.flag(false), g.i32(0), g.i32(1)});
       },
       false, "Dilation factors must be at least 1"},
      {"explicit form with a negative dilation",
       [](OpGraph& g) {
         // The width factor of 2 is fine with unit strides, so the message must come from the -1
         // at input 12, the height factor.
         convExplicit(g, kIn773, kFilter8x3x3, {0, 0, 0, 0}, 1,
                      {g.flag(false), g.i32(2), g.i32(-1)});
       },
       false, "Dilation factors must be at least 1"},
      {"dilation 1 with any strides",
       [](OpGraph& g) {
         // Strides 2 and 3 pass because a factor of 1 does not dilate, so the unit-stride rule
         // does not apply. No output shape is given for this case.
         convImplicit(g, kIn773, kFilter8x3x3, 1, 2, 3, {g.flag(false), g.i32(1), g.i32(1)});
       },
       true, nullptr},
      {"10 inputs whose input 7 is an int: explicit without layout",
       [](OpGraph& g) { convExplicit(g, kIn773, kFilter8x3x3, {0, 0, 0, 0}, 1); }, true,
       nullptr, Dims{1, 5, 5, 8}},
      {"explicit with dilation needing unit strides",
       [](OpGraph& g) {
         // The mirror of the stride case: here only the height is dilated, and that alone makes
         // the strides of 2 unacceptable.
         convExplicit(g, kIn773, kFilter8x3x3, {0, 0, 0, 0}, 2,
                      {g.flag(false), g.i32(1), g.i32(3)});
       },
       false, "Dilation only support stride width and height equal to 1"},
      {"filter is a graph input",
       [](OpGraph& g) {
         // Built by hand because weights() always makes the filter constant. The bias stays
         // constant, so the filter is the only input at fault.
         const uint32_t in = g.input(kIn773);
         const uint32_t filter = g.input(kFilter8x3x3);
         g.op(OperationType::CONV_2D,
              {in, filter, g.constant({8}, I32), g.i32(1), g.i32(1), g.i32(1), g.i32(0)},
              {g.output({1, 7, 7, 8})});
       },
       false, "CONV_2D requires filter to be constant data"},
      {"bias is a graph input",
       [](OpGraph& g) {
         // Here the filter is constant and the bias is not, so the check has to get past the
         // filter before it can give this message.
         const uint32_t in = g.input(kIn773);
         const uint32_t filter = g.constant(kFilter8x3x3);
         g.op(OperationType::CONV_2D,
              {in, filter, g.input({8}, I32), g.i32(1), g.i32(1), g.i32(1), g.i32(0)},
              {g.output({1, 7, 7, 8})});
       },
       false, "CONV_2D requires bias to be constant data"},
      {"explicit top padding at run time",
       [](OpGraph& g) {
         // The run-time operand is the third padding, input 5, as the order is left, right, top,
         // bottom.
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3),
                          {g.i32(0), g.i32(0), g.runtimeScalar(), g.i32(0), g.i32(1), g.i32(1),
                           g.i32(0)});
         g.op(OperationType::CONV_2D, ins, {g.output({1, 7, 7, 8})});
       },
       false, "Requires top padding to be constant data"},
      {"implicit stride height at run time",
       [](OpGraph& g) {
         // Seven inputs make this the implicit form, where input 5 is the stride height. In the
         // explicit case above the same position was the top padding, so the message also shows
         // which form was recognized.
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3),
                          {g.i32(1), g.i32(1), g.runtimeScalar(), g.i32(0)});
         g.op(OperationType::CONV_2D, ins, {g.output({1, 7, 7, 8})});
       },
       false, "Requires stride height to be constant data"},
      {"activation at run time",
       [](OpGraph& g) {
         // The run-time scalar is input 6, the last one of the implicit form.
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3),
                          {g.i32(1), g.i32(1), g.i32(1), g.runtimeScalar()});
         g.op(OperationType::CONV_2D, ins, {g.output({1, 7, 7, 8})});
       },
       false, "Requires activation to be constant data"},
      {"layout NCHW",
       [](OpGraph& g) { convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.flag(true)}); },
       false, "Data layout NCHW is not supported"},
      {"layout at run time",
       [](OpGraph& g) {
         // The operand has to be a BOOL although its value is unknown. With 8 inputs, an int at
         // input 7 is turned down as an unknown form before the layout matters.
         convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.runtimeScalar(OperandType::BOOL)});
       },
       false, "Requires data layout to be constant data"},
      {"dilation height at run time",
       [](OpGraph& g) {
         // The last of 13 inputs; the width factor before it is constant, so the height factor
         // gets its own message.
         convExplicit(g, kIn773, kFilter8x3x3, {0, 0, 0, 0}, 1,
                      {g.flag(false), g.i32(1), g.runtimeScalar()});
       },
       false, "Requires dilation height factor to be constant data"},
      {"filter depth differs from the input's",
       [](OpGraph& g) { convImplicit(g, kIn773, {8, 3, 3, 4}, 1, 1, 1); }, false,
       "Error getting shape"},
      {"input of rank 3",
       [](OpGraph& g) { convImplicit(g, {7, 7, 3}, kFilter8x3x3, 1, 1, 1); }, false,
       "Error getting shape"},
  });
}

// Parameters the DSP's convolutions cannot take: accepted, these compiled and then failed when
// the DSP prepared the graph.
TEST_F(ConvChecks, ParametersTheDspCannotTake) {
  // The input has 4 channels and the filter has depth 2, so only 2 groups fit: 4 / 2 = 2. With 4
  // groups each would get a single channel, which does not match the depth of 2. Nine inputs make
  // this the implicit form, with `groups` at input 6.
  const auto grouped = [](OpGraph& g, int32_t groups) {
    Ins ins = concat(weights(g, {1, 8, 8, 4}, {4, 3, 3, 2}),
                     {g.i32(1), g.i32(1), g.i32(1), g.i32(groups), g.i32(0), g.flag(false)});
    g.op(OperationType::GROUPED_CONV_2D, ins, {g.output({1, 8, 8, 4})});
  };
  // Nine inputs, with the output shape at input 3 ahead of the scheme. `stride` is used for both
  // axes, and for 0 the width is the one reported.
  const auto transposed = [](OpGraph& g, int32_t scheme, int32_t stride) {
    Ins ins = concat(weights(g, {1, 4, 4, 2}, {3, 3, 3, 2}),
                     {g.ints({1, 8, 8, 3}), g.i32(scheme), g.i32(stride), g.i32(stride), g.i32(0),
                      g.flag(false)});
    g.op(OperationType::TRANSPOSE_CONV_2D, ins, {g.output({1, 8, 8, 3})});
  };
  // The multiplier times the 8 input channels must equal the filter's last dimension. A depth of
  // 16 therefore passes with 2 and fails with 1.
  const auto depthwise = [](OpGraph& g, const Dims& filter, int32_t multiplier) {
    Ins ins = concat(weights(g, {1, 5, 5, 8}, filter, true),
                     {g.i32(1), g.i32(1), g.i32(1), g.i32(multiplier), g.i32(0)});
    g.op(OperationType::DEPTHWISE_CONV_2D, ins, {g.output({1, 5, 5, filter[3]})});
  };
  // The builders hold references to the three lambdas above, so they may only run while this test
  // body is active. Each rejected case breaks one rule: a multiplier of 0 would also miss the
  // filter's depth, as 8 * 0 is not 8, but the range message is the one expected.
  expectCases({
      {"CONV_2D stride 0", [](OpGraph& g) { convImplicit(g, kIn773, kFilter8x3x3, 1, 0, 1); },
       false, "Stride width must be at least 1, not 0"},
      {"CONV_2D padding scheme 0", [](OpGraph& g) { convImplicit(g, kIn773, kFilter8x3x3, 0, 1, 1); },
       false, "Implicit padding scheme must be 1 (SAME) or 2 (VALID), not 0"},
      {"CONV_2D pad before the start",
       [](OpGraph& g) { convExplicit(g, kIn773, kFilter8x3x3, {1, 1, -1, 1}, 1); }, false,
       "Padding must be at least 0, not -1"},
      {"DEPTHWISE_CONV_2D multiplier that misses the filter's depth",
       [&](OpGraph& g) { depthwise(g, {1, 3, 3, 16}, 1); }, false,
       "Depth multiplier 1 does not make 8 channels the filter's 16"},
      {"DEPTHWISE_CONV_2D multiplier 0", [&](OpGraph& g) { depthwise(g, {1, 3, 3, 8}, 0); }, false,
       "Depth multiplier must be at least 1, not 0"},
      {"DEPTHWISE_CONV_2D multiplier 2", [&](OpGraph& g) { depthwise(g, {1, 3, 3, 16}, 2); }, true,
       nullptr},
      {"GROUPED_CONV_2D 0 groups", [&](OpGraph& g) { grouped(g, 0); }, false,
       "Number of groups must be at least 1, not 0"},
      {"GROUPED_CONV_2D groups that do not give the filter's depth", [&](OpGraph& g) { grouped(g, 4); },
       false, "4 groups do not split 4 input channels into filters of depth 2 and 4 output channels"},
      {"GROUPED_CONV_2D in 2 groups", [&](OpGraph& g) { grouped(g, 2); }, true, nullptr},
      {"TRANSPOSE_CONV_2D padding scheme 3", [&](OpGraph& g) { transposed(g, 3, 2); }, false,
       "Implicit padding scheme must be 1 (SAME) or 2 (VALID), not 3"},
      {"TRANSPOSE_CONV_2D stride 0", [&](OpGraph& g) { transposed(g, 1, 0); }, false,
       "Stride width must be at least 1, not 0"},
  });
}

// These graphs contradict themselves: operands without enough bytes, indices that lead nowhere, a
// missing output. The check must answer false instead of reading past what is there. Where nullptr
// stands for the message, the case names no text.
TEST_F(ConvChecks, Conv2dOverGraphsThatLie) {
  expectCases({
      {"stride without data",
       [](OpGraph& g) {
         // Input 4, the stride width, claims to be a 32-bit integer but holds no bytes at all.
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3),
                          {g.i32(1), g.rawBytes(OperandType::SCALAR_INT32, {}), g.i32(1),
                           g.i32(0)});
         g.op(OperationType::CONV_2D, ins, {g.output({1, 7, 7, 8})});
       },
       false, nullptr},
      {"padding scheme of two bytes",
       [](OpGraph& g) {
         // A 32-bit integer needs four bytes and this one has two. Read as little-endian they
         // begin the valid scheme 1, so the length has to cause the rejection, not the value.
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3),
                          {g.rawBytes(OperandType::SCALAR_INT32, {1, 0}), g.i32(1), g.i32(1),
                           g.i32(0)});
         g.op(OperationType::CONV_2D, ins, {g.output({1, 7, 7, 8})});
       },
       false, nullptr},
      {"omitted layout flag",
       [](OpGraph& g) {
         // The flag is listed as input 7 but omitted. This differs from leaving the input out of
         // the list, which would give the valid form with 7 inputs.
         convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.omitted(OperandType::BOOL)});
       },
       false, nullptr},
      {"an input index past the operand table",
       [](OpGraph& g) {
         // The number 999 stands where the stride height belongs. The graph has only a handful of
         // operands, so the index has to be compared with the table size before it is used.
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3), {g.i32(1), g.i32(1), 999, g.i32(0)});
         g.op(OperationType::CONV_2D, ins, {g.output({1, 7, 7, 8})});
       },
       false, nullptr},
      {"an output index past the operand table",
       [](OpGraph& g) {
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3),
                          {g.i32(1), g.i32(1), g.i32(1), g.i32(0)});
         // The inputs are complete and valid; only the output index is wrong. It matters because
         // an accepted convolution has its computed shape written to that operand.
         g.op(OperationType::CONV_2D, ins, {4096});
       },
       false, nullptr},
      {"no output",
       [](OpGraph& g) {
         Ins ins = concat(weights(g, kIn773, kFilter8x3x3),
                          {g.i32(1), g.i32(1), g.i32(1), g.i32(0)});
         // The input list is valid, but there is no output 0 to take the shape.
         g.op(OperationType::CONV_2D, ins, {});
       },
       false, nullptr},
      {"filter without dimensions: SAME pads and the rule read missing extents as 0",
       [](OpGraph& g) {
         // weights() cannot be used here, since it would read filter[0] from an empty list. The
         // scheme is SAME, whose padding depends on the filter's extents, so the missing
         // dimensions must be noticed before any result is derived from them.
         Ins ins = {g.input(kIn773), g.constant({}), g.constant({8}, I32), g.i32(1), g.i32(1),
                    g.i32(1), g.i32(0)};
         g.op(OperationType::CONV_2D, ins, {g.output({1, 7, 7, 8})});
       },
       false, "Error getting shape"},
  });
}

// DEPTHWISE_CONV_2D, implicit form: scheme, strides, multiplier, activation, then `extra`.
void depthwiseImplicit(OpGraph& g, const Dims& input, const Dims& filter, int32_t stride,
                       const Ins& extra = {}) {
  // Scheme SAME and multiplier 1 are fixed, so the filter's last dimension has to equal the
  // input's channels. The fixed part has 8 inputs, one more than CONV_2D because of the multiplier
  // at input 6, and `extra` starts at input 8.
  Ins ins = concat(weights(g, input, filter, true),
                   {g.i32(1), g.i32(stride), g.i32(stride), g.i32(1), g.i32(0)});
  g.op(OperationType::DEPTHWISE_CONV_2D, concat(ins, extra), {g.output({1, 1, 1, 1})});
}

// Beyond the rules shared with CONV_2D, filter sizes and strides are limited: a height of 1 passes
// only as a 1x1 filter with unit strides, and a stride width of 3 is refused. Of the two readings
// for 11 inputs, a BOOL at input 8 selects the implicit form with dilation and an int the explicit
// one.
TEST_F(ConvChecks, DepthwiseConv2d) {
  // Eight channels, matching the filters of depth 8 below at multiplier 1. With SAME and stride 1
  // the 5x5 size is kept.
  const Dims in{1, 5, 5, 8};
  expectCases({
      {"3x3 SAME", [in](OpGraph& g) { depthwiseImplicit(g, in, {1, 3, 3, 8}, 1); }, true,
       nullptr, Dims{1, 5, 5, 8}},
      {"1x1 filter with unit strides", [in](OpGraph& g) { depthwiseImplicit(g, in, {1, 1, 1, 8}, 1); },
       true, nullptr, Dims{1, 5, 5, 8}},
      {"1x1 filter with stride 2", [in](OpGraph& g) { depthwiseImplicit(g, in, {1, 1, 1, 8}, 2); },
       false,
       "Filter height of 1 not optimized; except for the case of filter 1 x 1 and stride 1 x 1"},
      {"filter 3 high and 4 wide", [in](OpGraph& g) { depthwiseImplicit(g, in, {1, 3, 4, 8}, 1); },
       false,
       "Only filter widths of 3,5 or 7 are optimized; except for the case of filter 1 x 1 and "
       "stride 1 x 1"},
      {"stride width 3", [in](OpGraph& g) { depthwiseImplicit(g, in, {1, 3, 3, 8}, 3); }, false,
       "Only stride widths of 1 or 2 are optimized"},
      {"10 inputs", [in](OpGraph& g) { depthwiseImplicit(g, in, {1, 3, 3, 8}, 1, {g.flag(false), g.i32(1)}); },
       false, "Need 8, 9, 11, 12 or 14 inputs for prepare::depthwise_conv_2d"},
      {"implicit multiplier at run time",
       [in](OpGraph& g) {
         // Input 6 of the implicit form, between the strides and the activation.
         Ins ins = concat(weights(g, in, {1, 3, 3, 8}, true),
                          {g.i32(1), g.i32(1), g.i32(1), g.runtimeScalar(), g.i32(0)});
         g.op(OperationType::DEPTHWISE_CONV_2D, ins, {g.output({1, 5, 5, 8})});
       },
       false, "Requires depthwise multiplier to be constant data"},
      {"explicit multiplier at run time",
       [in](OpGraph& g) {
         // Eleven inputs with an int at input 8, the stride height, so this is the explicit form.
         // Its multiplier is at input 9, after four paddings and two strides.
         Ins ins = concat(weights(g, in, {1, 3, 3, 8}, true),
                          {g.i32(1), g.i32(1), g.i32(1), g.i32(1), g.i32(1), g.i32(1),
                           g.runtimeScalar(), g.i32(0)});
         g.op(OperationType::DEPTHWISE_CONV_2D, ins, {g.output({1, 5, 5, 8})});
       },
       false, "Requires depthwsie multiplier to be constant data"},
      {"explicit form with layout",
       [in](OpGraph& g) {
         // Twelve inputs: the explicit eleven and the layout flag. Each side comes to (5 + 2 - 3)
         // / 2 + 1 = 3, which replaces the 1x1 placeholder.
         Ins ins = concat(weights(g, in, {1, 3, 3, 8}, true),
                          {g.i32(1), g.i32(1), g.i32(1), g.i32(1), g.i32(2), g.i32(2), g.i32(1),
                           g.i32(0), g.flag(false)});
         g.op(OperationType::DEPTHWISE_CONV_2D, ins, {g.output({1, 1, 1, 1})});
       },
       true, nullptr, Dims{1, 3, 3, 8}},
      {"filter is a graph input",
       [in](OpGraph& g) {
         // The filter's shape is valid and the bias is constant, so only the source of the
         // filter's data can cause the rejection.
         Ins ins = {g.input(in), g.input({1, 3, 3, 8}), g.constant({8}, I32), g.i32(1), g.i32(1),
                    g.i32(1), g.i32(1), g.i32(0)};
         g.op(OperationType::DEPTHWISE_CONV_2D, ins, {g.output({1, 5, 5, 8})});
       },
       false, "DEPTHWISE_CONV_2D requires filter to be constant data"},
      {"9 inputs whose input 8 is an int",
       [in](OpGraph& g) { depthwiseImplicit(g, in, {1, 3, 3, 8}, 1, {g.i32(0)}); }, false,
       "Unknown number of parameters in conv"},
  });
}

// GROUPED_CONV_2D, explicit: paddings, strides 2, groups, activation, layout.
void groupedExplicit(OpGraph& g, const Values& pads, bool nchw) {
  // Twelve inputs, with the groups at input 9. Strides and groups are both fixed at 2. The
  // dimensions stay in NHWC order even when `nchw` is true, since the flag alone should lead to
  // the rejection.
  Ins ins = concat(weights(g, {1, 8, 8, 4}, {4, 3, 3, 2}),
                   {g.i32(pads[0]), g.i32(pads[1]), g.i32(pads[2]), g.i32(pads[3]), g.i32(2),
                    g.i32(2), g.i32(2), g.i32(0), g.flag(nchw)});
  g.op(OperationType::GROUPED_CONV_2D, ins, {g.output({1, 1, 1, 1})});
}

// Explicit pads pass only if they equal what a padding mode would give. For a side of 8, filter 3
// and stride 2, SAME yields 4 outputs and needs (4 - 1) * 2 + 3 - 8 = 1 pad, placed at the end:
// hence 0, 1, 0, 1. All zeros match VALID, while ones all round match neither. The accepted SAME
// case expects the placeholder shape unchanged, as this check stores none.
TEST_F(ConvChecks, GroupedConv2d) {
  expectCases({
      {"explicit pads that no padding mode matches",
       [](OpGraph& g) { groupedExplicit(g, {1, 1, 1, 1}, false); }, false,
       "failed paddingParameters.implicit_padding != NN_PAD_NA (0 != 0): Unknown padding"},
      {"SAME-equivalent pads, NHWC: accepted, no shape stored",
       [](OpGraph& g) { groupedExplicit(g, {0, 1, 0, 1}, false); }, true, nullptr,
       Dims{1, 1, 1, 1}},
      {"no pads", [](OpGraph& g) { groupedExplicit(g, {0, 0, 0, 0}, false); }, true, nullptr},
      {"NCHW", [](OpGraph& g) { groupedExplicit(g, {0, 0, 0, 0}, true); }, false,
       "NCHW not supported"},
      {"implicit with groups at run time",
       [](OpGraph& g) {
         // The groups are input 6 of the implicit form, right after the scheme and the strides.
         Ins ins = concat(weights(g, {1, 8, 8, 4}, {4, 3, 3, 2}),
                          {g.i32(1), g.i32(1), g.i32(1), g.runtimeScalar(), g.i32(0),
                           g.flag(false)});
         g.op(OperationType::GROUPED_CONV_2D, ins, {g.output({1, 8, 8, 4})});
       },
       false, "Requires number of groups to be constant data"},
      {"implicit NCHW",
       [](OpGraph& g) {
         // The same inputs as the accepted implicit form with 2 groups, apart from the flag at
         // input 8.
         Ins ins = concat(weights(g, {1, 8, 8, 4}, {4, 3, 3, 2}),
                          {g.i32(1), g.i32(1), g.i32(1), g.i32(2), g.i32(0), g.flag(true)});
         g.op(OperationType::GROUPED_CONV_2D, ins, {g.output({1, 8, 8, 4})});
       },
       false, "NCHW not supported"},
      {"filter at run time",
       [](OpGraph& g) {
         // All nine inputs are present and the bias is constant, so neither the count nor the bias
         // can be what rejects this graph.
         Ins ins = {g.input({1, 8, 8, 4}), g.input({4, 3, 3, 2}), g.constant({4}, I32),
                    g.i32(1), g.i32(1), g.i32(1), g.i32(2), g.i32(0), g.flag(false)};
         g.op(OperationType::GROUPED_CONV_2D, ins, {g.output({1, 8, 8, 4})});
       },
       false, "requires filter to be constant data"},
      {"fewer inputs than the implicit form names",
       [](OpGraph& g) {
         // Four inputs in all. Filter and bias come from weights() and are constant, so the count
         // is the only thing wrong.
         g.op(OperationType::GROUPED_CONV_2D, concat(weights(g, {1, 8, 8, 4}, {4, 3, 3, 2}), {g.i32(1)}),
              {g.output({1, 8, 8, 4})});
       },
       false, "Need 9 or 12 inputs for grouped_conv_2d"},
  });
}

// The two forms differ in their count: 9 inputs with an output shape and a scheme, or 11 with four
// paddings. Both end in a layout flag, so unlike CONV_2D the type of an input is not needed to
// tell them apart.
TEST_F(ConvChecks, TransposeConv2d) {
  // Takes the output shape as an operand index, so a case can pass either constant data or a
  // run-time tensor. The shape fits the rest: SAME with stride 2 turns 4x4 into 8x8, and the
  // filter has 3 output channels.
  auto implicitForm = [](OpGraph& g, uint32_t outputShape, bool nchw) {
    Ins ins = concat(weights(g, {1, 4, 4, 2}, {3, 3, 3, 2}),
                     {outputShape, g.i32(1), g.i32(2), g.i32(2), g.i32(0), g.flag(nchw)});
    g.op(OperationType::TRANSPOSE_CONV_2D, ins, {g.output({1, 8, 8, 3})});
  };
  expectCases({
      {"implicit", [&](OpGraph& g) { implicitForm(g, g.ints({1, 8, 8, 3}), false); }, true,
       nullptr},
      {"output shape at run time",
       [&](OpGraph& g) { implicitForm(g, g.input({4}, I32), false); }, false,
       "Requires output tensor shape to be constant data"},
      {"implicit NCHW", [&](OpGraph& g) { implicitForm(g, g.ints({1, 8, 8, 3}), true); }, false,
       "NCHW not supported"},
      {"explicit NCHW",
       [](OpGraph& g) {
         // Eleven inputs select the explicit form, showing that the layout is refused there as
         // well as in the implicit form.
         Ins ins = concat(weights(g, {1, 4, 4, 2}, {3, 3, 3, 2}),
                          {g.i32(0), g.i32(0), g.i32(0), g.i32(0), g.i32(2), g.i32(2), g.i32(0),
                           g.flag(true)});
         g.op(OperationType::TRANSPOSE_CONV_2D, ins, {g.output({1, 8, 8, 3})});
       },
       false, "NCHW not supported"},
      {"explicit bottom padding at run time",
       [](OpGraph& g) {
         // Input 6, the last of the four paddings; the three before it are constant.
         Ins ins = concat(weights(g, {1, 4, 4, 2}, {3, 3, 3, 2}),
                          {g.i32(0), g.i32(0), g.i32(0), g.runtimeScalar(), g.i32(2), g.i32(2),
                           g.i32(0), g.flag(false)});
         g.op(OperationType::TRANSPOSE_CONV_2D, ins, {g.output({1, 8, 8, 3})});
       },
       false, "Requires bottom padding to be constant data"},
      {"10 inputs",
       [](OpGraph& g) {
         // The explicit form without its layout flag. The flag is not optional here, so ten inputs
         // fit neither form.
         Ins ins = concat(weights(g, {1, 4, 4, 2}, {3, 3, 3, 2}),
                          {g.i32(0), g.i32(0), g.i32(0), g.i32(0), g.i32(2), g.i32(2),
                           g.i32(0)});
         g.op(OperationType::TRANSPOSE_CONV_2D, ins, {g.output({1, 8, 8, 3})});
       },
       false, "Need 9 or 11 inputs for transpose_conv_2d"},
      {"bias at run time before the count",
       [](OpGraph& g) {
         // Three inputs are also a wrong count, yet the message about the bias is expected. This
         // pins the order: the bias is tested before the inputs are counted.
         g.op(OperationType::TRANSPOSE_CONV_2D,
              {g.input({1, 4, 4, 2}), g.constant({3, 3, 3, 2}), g.input({3}, I32)},
              {g.output({1, 8, 8, 3})});
       },
       false, "requires bias to be constant data"},
  });
}

// Weights of 10x12 mean 10 outputs from 12 values each. The input is flattened to rows of 12, so
// 2x3x4 = 24 values make 2 rows and the output is 2x10. Weights of 10x5 fail because 24 is not a
// multiple of 5. Unlike the convolutions, this check accepts weights supplied at run time.
TEST_F(ConvChecks, FullyConnected) {
  // Weights and activation come in as operand indices, so each case decides whether they are
  // constant. The 1x1 output is again a placeholder for the computed shape.
  auto fc = [](OpGraph& g, const Dims& input, uint32_t weightsOperand, uint32_t activation) {
    g.op(OperationType::FULLY_CONNECTED,
         {g.input(input), weightsOperand, g.constant({10}, I32), activation},
         {g.output({1, 1})});
  };
  expectCases({
      {"2x3x4 over 10x12 weights",
       [&](OpGraph& g) { fc(g, {2, 3, 4}, g.constant({10, 12}), g.i32(0)); }, true, nullptr,
       Dims{2, 10}},
      {"weights given at run time still pass",
       [&](OpGraph& g) { fc(g, {2, 12}, g.input({10, 12}), g.i32(0)); }, true, nullptr,
       Dims{2, 10}},
      {"signed weights under an unsigned input",
       [&](OpGraph& g) { fc(g, {2, 12}, g.constant({10, 12}, Q8S), g.i32(0)); }, true, nullptr,
       Dims{2, 10}},
      {"activation at run time",
       [&](OpGraph& g) { fc(g, {2, 3, 4}, g.constant({10, 12}), g.runtimeScalar()); }, false,
       "Requires activation to be constant data"},
      {"weights that do not divide the input",
       [&](OpGraph& g) { fc(g, {2, 3, 4}, g.constant({10, 5}), g.i32(0)); }, false,
       "Error getting shape"},
      {"no activation input",
       [](OpGraph& g) {
         // The list ends after the bias, so there is no input 3 to read the activation from. The
         // check has to reject this rather than index past the list.
         g.op(OperationType::FULLY_CONNECTED,
              {g.input({2, 12}), g.constant({10, 12}), g.constant({10}, I32)},
              {g.output({2, 10})});
       },
       false, nullptr},
  });
}

// Every parameter these checks need as constant data, given at run time instead.
TEST_F(ConvChecks, EveryConstantParameter) {
  // Each pair holds an input number and the message due when that input is not constant. The
  // numbers are positions in the operation's input list, so moving a parameter in a builder shifts
  // the numbers here. This is the longest explicit form, 13 inputs; input 0 is not listed because
  // it is a graph input anyway.
  expectRuntimeRejections(
      [](OpGraph& g) {
        convExplicit(g, kIn773, kFilter8x3x3, {1, 1, 1, 1}, 1, {g.flag(false), g.i32(1), g.i32(1)});
      },
      {{1, "CONV_2D requires filter to be constant data"},
       {2, "CONV_2D requires bias to be constant data"},
       {3, "Requires left padding to be constant data"},
       {4, "Requires right padding to be constant data"},
       {5, "Requires top padding to be constant data"},
       {6, "Requires bottom padding to be constant data"},
       {7, "Requires stride width to be constant data"},
       {8, "Requires stride height to be constant data"},
       {9, "Requires activation to be constant data"},
       {10, "Requires data layout to be constant data"},
       {11, "Requires dilation width factor to be constant data"},
       {12, "Requires dilation height factor to be constant data"}});
  // Ten inputs, kept in the implicit form by the flag at input 7. Filter and bias hold the same
  // places in both forms and were covered above, so the list starts at the scheme.
  expectRuntimeRejections(
      [](OpGraph& g) {
        convImplicit(g, kIn773, kFilter8x3x3, 1, 1, 1, {g.flag(false), g.i32(1), g.i32(1)});
      },
      {{3, "Requires implicit padding scheme to be constant data"},
       {4, "Requires stride width to be constant data"},
       {5, "Requires stride height to be constant data"},
       {6, "Requires activation to be constant data"},
       {7, "Requires data layout to be constant data"},
       {8, "Requires dilation width factor to be constant data"},
       {9, "Requires dilation height factor to be constant data"}});
  // The longest explicit form has 14 inputs. The multiplier at input 9 moves the activation,
  // layout and dilation factors one place further than in CONV_2D.
  expectRuntimeRejections(
      [](OpGraph& g) {
        Ins ins = concat(weights(g, {1, 5, 5, 8}, {1, 3, 3, 8}, true),
                         {g.i32(1), g.i32(1), g.i32(1), g.i32(1), g.i32(1), g.i32(1), g.i32(1),
                          g.i32(0), g.flag(false), g.i32(1), g.i32(1)});
        g.op(OperationType::DEPTHWISE_CONV_2D, ins, {g.output({1, 5, 5, 8})});
      },
      {{1, "DEPTHWISE_CONV_2D requires filter to be constant data"},
       {2, "DEPTHWISE_CONV_2D requires bias to be constant data"},
       {3, "Requires left padding to be constant data"},
       {8, "Requires stride height to be constant data"},
       {9, "Requires depthwsie multiplier to be constant data"},
       {10, "Requires activation to be constant data"},
       {11, "Requires data layout to be constant data"},
       {12, "Requires dilation width factor to be constant data"},
       {13, "Requires dilation height factor to be constant data"}});
  // Eleven inputs could also be the explicit form without layout; the flag at input 8 makes this
  // the implicit one, whose multiplier is input 6 and not 9.
  expectRuntimeRejections(
      [](OpGraph& g) {
        depthwiseImplicit(g, {1, 5, 5, 8}, {1, 3, 3, 8}, 1, {g.flag(false), g.i32(1), g.i32(1)});
      },
      {{3, "Requires implicit padding scheme to be constant data"},
       {6, "Requires depthwise multiplier to be constant data"},
       {7, "Requires activation to be constant data"},
       {8, "Requires data layout to be constant data"},
       {9, "Requires dilation width factor to be constant data"},
       {10, "Requires dilation height factor to be constant data"}});
  // Uses the pads 0, 1, 0, 1 because they match SAME. With ones all round the graph would be
  // rejected even with every parameter constant.
  expectRuntimeRejections([](OpGraph& g) { groupedExplicit(g, {0, 1, 0, 1}, false); },
                          {{1, "requires filter to be constant data"},
                           {2, "requires bias to be constant data"},
                           {3, "Requires left padding to be constant data"},
                           {4, "Requires right padding to be constant data"},
                           {5, "Requires top padding to be constant data"},
                           {6, "Requires bottom padding to be constant data"},
                           {7, "Requires stride width to be constant data"},
                           {8, "Requires stride height to be constant data"},
                           {9, "Requires number of groups to be constant data"},
                           {10, "Requires activation to be constant data"},
                           {11, "Requires data layout to be constant data"}});
  // The implicit form of nine inputs, with 2 groups so that the channels divide properly. Compared
  // with the explicit form, one scheme replaces four paddings, which moves the later inputs down
  // by three.
  expectRuntimeRejections(
      [](OpGraph& g) {
        Ins ins = concat(weights(g, {1, 8, 8, 4}, {4, 3, 3, 2}),
                         {g.i32(1), g.i32(1), g.i32(1), g.i32(2), g.i32(0), g.flag(false)});
        g.op(OperationType::GROUPED_CONV_2D, ins, {g.output({1, 8, 8, 4})});
      },
      {{3, "Requires implicit padding scheme to be constant data"},
       {4, "Requires stride width to be constant data"},
       {5, "Requires stride height to be constant data"},
       {6, "Requires number of groups to be constant data"},
       {7, "Requires activation to be constant data"},
       {8, "Requires data layout to be constant data"}});
  // The explicit form of eleven inputs. It has neither multiplier nor groups, so the activation
  // follows the strides directly at input 9.
  expectRuntimeRejections(
      [](OpGraph& g) {
        Ins ins = concat(weights(g, {1, 4, 4, 2}, {3, 3, 3, 2}),
                         {g.i32(0), g.i32(0), g.i32(0), g.i32(0), g.i32(2), g.i32(2), g.i32(0),
                          g.flag(false)});
        g.op(OperationType::TRANSPOSE_CONV_2D, ins, {g.output({1, 8, 8, 3})});
      },
      {{3, "Requires left padding to be constant data"},
       {4, "Requires right padding to be constant data"},
       {5, "Requires top padding to be constant data"},
       {6, "Requires bottom padding to be constant data"},
       {7, "Requires stride width to be constant data"},
       {8, "Requires stride height to be constant data"},
       {9, "Requires activation to be constant data"},
       {10, "Requires data layout to be constant data"}});
  // The implicit form starts with the output shape at input 3, so the scheme is input 4 here,
  // while in the other convolutions it is input 3.
  expectRuntimeRejections(
      [](OpGraph& g) {
        Ins ins = concat(weights(g, {1, 4, 4, 2}, {3, 3, 3, 2}),
                         {g.ints({1, 8, 8, 3}), g.i32(1), g.i32(2), g.i32(2), g.i32(0),
                          g.flag(false)});
        g.op(OperationType::TRANSPOSE_CONV_2D, ins, {g.output({1, 8, 8, 3})});
      },
      {{3, "Requires output tensor shape to be constant data"},
       {4, "Requires implicit padding scheme to be constant data"},
       {5, "Requires stride width to be constant data"},
       {6, "Requires stride height to be constant data"},
       {7, "Requires activation to be constant data"},
       {8, "Requires data layout to be constant data"}});
}

}  // namespace
}  // namespace checks_test
}  // namespace kreo
