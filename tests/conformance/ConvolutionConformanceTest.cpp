// Convolution, depthwise convolution and fully connected against the reference: implicit
// SAME and VALID padding, explicit pads that are neither, strides, depth multipliers,
// dilation, fused activations and per-channel filters, in both 8-bit types.
#include <algorithm>
#include <cmath>

#include "ConformanceSupport.h"
#include "reference/Convolution.h"

namespace kreo {
namespace conformance {
namespace {

enum class Kind { kConv, kDepthwise };
enum class Pads { kSame, kValid, kExplicit };

// One table row, filled by position. The last two fields have defaults, so a row that sets
// zeroBias must also spell out dilation. For depthwise rows outChannels must be a multiple of the
// input channels, because the multiplier comes from an integer division.
struct ConvCase {
  const char* name;
  Kind kind;
  std::vector<uint32_t> input;  // NHWC
  uint32_t filterH, filterW, outChannels;  // depthwise: outChannels = input channels x multiplier
  uint32_t strideH, strideW;
  Pads pads;
  // Only the four pads are read from here; strides and dilation come from the fields of the case
  // itself.
  Window2d explicitPads;  // used with Pads::kExplicit
  // The same number goes to the reference's applyActivation() and to the graph, so both sides get
  // the same activation.
  int32_t activation;
  bool perChannel;
  uint32_t dilation = 1;  // both axes; passed with the layout flag when above 1
  bool zeroBias = false;  // every bias 0: per channel, a bias range of width 0
};

// Each name becomes part of a test name, so it must be unique and use only letters, digits and
// underscores.
const ConvCase kConvCases[] = {
    {"conv_same_3x3", Kind::kConv, {1, 5, 6, 3}, 3, 3, 4, 1, 1, Pads::kSame, {}, 0, false},
    {"conv_valid_stride2", Kind::kConv, {1, 7, 7, 2}, 3, 3, 5, 2, 2, Pads::kValid, {}, 0, false},
    {"conv_same_stride2_relu6", Kind::kConv, {1, 6, 5, 4}, 3, 2, 3, 2, 1, Pads::kSame, {}, 3, false},
    {"conv_explicit_pads_relu", Kind::kConv, {1, 5, 5, 2}, 3, 3, 2, 1, 1, Pads::kExplicit,
     {1, 1, 2, 0, 0, 1, 1, 1}, 1, false},
    {"conv_1x1_two_batches", Kind::kConv, {2, 3, 3, 8}, 1, 1, 6, 1, 1, Pads::kValid, {}, 0, false},
    {"conv_per_channel", Kind::kConv, {1, 4, 4, 3}, 3, 3, 4, 1, 1, Pads::kSame, {}, 0, true},
    {"conv_per_channel_zero_bias", Kind::kConv, {1, 4, 4, 3}, 3, 3, 4, 1, 1, Pads::kSame, {}, 1, true, 1, true},
    {"depthwise_same", Kind::kDepthwise, {1, 6, 6, 4}, 3, 3, 4, 1, 1, Pads::kSame, {}, 0, false},
    {"depthwise_multiplier2_stride2", Kind::kDepthwise, {1, 7, 6, 3}, 3, 3, 6, 2, 2, Pads::kSame, {}, 3, false},
    {"depthwise_valid", Kind::kDepthwise, {1, 5, 5, 2}, 2, 3, 2, 1, 1, Pads::kValid, {}, 0, false},
    {"depthwise_explicit_pads", Kind::kDepthwise, {1, 5, 5, 2}, 3, 3, 2, 1, 1, Pads::kExplicit,
     {1, 1, 0, 2, 1, 0, 1, 1}, 0, false},
    {"depthwise_per_channel", Kind::kDepthwise, {1, 5, 5, 3}, 3, 3, 3, 1, 1, Pads::kSame, {}, 1, true},
    {"depthwise_per_channel_zero_bias", Kind::kDepthwise, {1, 5, 5, 3}, 3, 3, 6, 1, 1, Pads::kSame, {}, 0, true, 1, true},
    {"depthwise_dilated_same", Kind::kDepthwise, {1, 7, 7, 2}, 3, 3, 2, 1, 1, Pads::kSame, {}, 0, false, 2},
    {"depthwise_dilated_valid", Kind::kDepthwise, {1, 8, 9, 3}, 3, 3, 3, 1, 1, Pads::kValid, {}, 0, false, 2},
};

// Output quantization covering most of the reference's range, so that the ends saturate.
Quant outputQuantFor(const RealTensor& reference) {
  // The reference must hold at least one value, since both iterators are dereferenced below.
  const auto [lo, hi] = std::minmax_element(reference.values.begin(), reference.values.end());
  // Including 0 in the range keeps the zero point within 0..255. For a reference from -2 to 8 the
  // range is -1.8..7.2, the scale 9/255 and the zero point 51; the value 8 would need code 278 and
  // saturates at 255.
  const double min = std::min(*lo, 0.0) * 0.9, max = std::max(*hi, 0.0) * 0.9;
  Quant q;
  // The floor keeps the scale positive when every reference value is 0, so the division below
  // stays defined.
  q.scale = std::max(max - min, 1e-3) / 255.0;
  q.zeroPoint = std::clamp(static_cast<int32_t>(std::lround(-min / q.scale)), 0, 255);
  return q;
}

std::vector<int32_t> biasCodes(uint32_t count) {
  std::vector<int32_t> bias(count);
  // Gives -2000, -1023, -46, 931, 1908, -1116 and so on, within -2000..2000. The remainder is
  // taken unsigned and cast before the subtraction, so that negative results come out right.
  for (uint32_t i = 0; i < count; ++i) bias[i] = static_cast<int32_t>((i * 977) % 4001) - 2000;
  return bias;
}

struct ConvParam {
  ConvCase c;
  OperandType type;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter in place of a
// byte dump.
void PrintTo(const ConvParam& p, std::ostream* os) { *os << p.c.name << " " << typeName(p.type); }

// WithParamInterface adds only GetParam(); the Test base already comes from ConformanceTest, and
// TestWithParam would bring in a second one.
class ConvolutionConformance : public ConformanceTest,
                               public ::testing::WithParamInterface<ConvParam> {};

// The same bytes feed two paths: dequantized into the reference, and raw into the graph. The
// reference has to run first, because its result supplies the output operand's dims and
// quantization.
TEST_P(ConvolutionConformance, MatchesTheReferenceWithinOneStep) {
  const ConvCase& c = GetParam().c;
  const OperandType type = GetParam().type;
  const bool depthwise = c.kind == Kind::kDepthwise;
  const uint32_t inC = c.input[3];
  // Depthwise keeps its output channels on the last axis, convolution on the first. The
  // per-channel indexing below relies on this.
  const std::vector<uint32_t> filterDims = depthwise
      ? std::vector<uint32_t>{1, c.filterH, c.filterW, c.outChannels}
      : std::vector<uint32_t>{c.outChannels, c.filterH, c.filterW, inC};
  // With these values the input spans -6.0 to 6.75 and a single-scale filter -2.8 to 2.3, so
  // products of both signs occur.
  const Quant inQ{0.05, 120};
  const Quant filterQ{0.02, 140};
  // count() is asked of a tensor without values, so the size follows from the dims alone. The
  // filter uses another seed to get a different sequence.
  const std::vector<uint8_t> input = spreadCodes(RealTensor{c.input, {}}.count(), 1);
  const std::vector<uint8_t> filterBytes = spreadCodes(RealTensor{filterDims, {}}.count(), 2);
  const std::vector<int32_t> bias =
      c.zeroBias ? std::vector<int32_t>(c.outChannels, 0) : biasCodes(c.outChannels);

  // Real filter values and their host operand: one scale, or per output channel.
  RealTensor filter;
  std::vector<float> channelScales;
  std::vector<int8_t> perChannelCodes;
  if (c.perChannel) {
    filter = RealTensor{filterDims, {}};
    const uint32_t channelAxis = depthwise ? 3 : 0;
    // Number of consecutive values that share a channel. A convolution filter of {4, 3, 3, 3} has
    // 27 per channel, so value 30 belongs to channel 1; in a depthwise filter the channel changes
    // with each value.
    const size_t inner = depthwise ? 1 : filter.count() / c.outChannels;
    // Scales cycle through 0.01, 0.02 and 0.03, so neighbouring channels differ and a mixed-up
    // channel index changes the result.
    for (uint32_t o = 0; o < c.outChannels; ++o) channelScales.push_back(0.01f * (1 + o % 3));
    for (size_t i = 0; i < filter.count(); ++i) {
      const int8_t code = static_cast<int8_t>(static_cast<int32_t>(filterBytes[i]) - 128);
      // Byte 0 maps to -128, which is raised to -127 so that the codes stay symmetric around 0.
      perChannelCodes.push_back(code == -128 ? -127 : code);
      const uint32_t o = channelAxis == 0 ? static_cast<uint32_t>(i / inner)
                                          : static_cast<uint32_t>(i % c.outChannels);
      filter.values.push_back(channelScales[o] * perChannelCodes.back());
    }
  } else {
    filter = dequantize(type, filterQ, filterDims, filterBytes);
  }
  std::vector<double> realBias;
  for (uint32_t o = 0; o < c.outChannels; ++o) {
    const double filterScale = c.perChannel ? channelScales[o] : filterQ.scale;
    // A bias step is input scale times filter scale: code -1023 with 0.05 and 0.02 is about
    // -1.023. The cast matches the float precision in which the graph receives the filter scale.
    realBias.push_back(bias[o] * inQ.scale * static_cast<float>(filterScale));
  }

  Window2d window;
  window.strideH = c.strideH;
  window.strideW = c.strideW;
  window.dilationH = window.dilationW = c.dilation;
  // With kValid neither branch runs and the pads keep their Window2d defaults.
  if (c.pads == Pads::kSame) {
    // In NHWC axis 1 is the height and axis 2 the width. Each is padded separately, since filter
    // size and stride may differ between them, as in the 3x2 filter with strides 2 and 1.
    samePadding(c.input[1], c.filterH, c.strideH, c.dilation, window.padTop, window.padBottom);
    samePadding(c.input[2], c.filterW, c.strideW, c.dilation, window.padLeft, window.padRight);
  } else if (c.pads == Pads::kExplicit) {
    window.padTop = c.explicitPads.padTop;
    window.padBottom = c.explicitPads.padBottom;
    window.padLeft = c.explicitPads.padLeft;
    window.padRight = c.explicitPads.padRight;
  }
  const RealTensor realInput = dequantize(type, inQ, c.input, input);
  RealTensor expected = depthwise
      ? depthwiseConv2d(realInput, filter, realBias, c.outChannels / inC, window)
      : conv2d(realInput, filter, realBias, window);
  // Activation comes before the output range is chosen, so the codes are spent on values that can
  // occur. If no value is negative, the zero point is 0, or -128 for the signed type.
  applyActivation(expected, c.activation);
  const Quant outQ = outputQuantFor(expected);

  GraphBuilder b;
  const uint32_t in = quantOperand(b, type, c.input, inQ);
  uint32_t filterOperand;
  if (c.perChannel) {
    // The operand's own scale is 0 because the scales are attached per channel. The filter has
    // this type for both host types, so only input and output change between them.
    filterOperand = b.addOperand(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, filterDims, 0.0f, 0)
                        .channelScales(channelScales)
                        .int8Data(perChannelCodes);
  } else {
    auto ref = quantOperand(b, type, filterDims, filterQ);
    ref.uint8Data(filterBytes);
    filterOperand = ref;
  }
  // Per channel there is no single bias scale, so the operand carries 0 and each channel's step is
  // the product used for realBias.
  const float biasScale = c.perChannel ? 0.0f : static_cast<float>(inQ.scale * filterQ.scale);
  const uint32_t biasOperand =
      b.addOperand(OperandType::TENSOR_INT32, {c.outChannels}, biasScale, 0).int32Data(bias);
  const uint32_t out = quantOperand(b, type, expected.dims, outQ);
  // The operation reads its inputs by position, so the order of the pushes below matters.
  std::vector<uint32_t> ins = {in, filterOperand, biasOperand};
  if (c.pads == Pads::kExplicit) {
    // Explicit pads take four scalars, left and right before top and bottom; implicit padding
    // takes one, 1 for SAME or 2 for VALID.
    for (uint32_t p : {window.padLeft, window.padRight, window.padTop, window.padBottom}) {
      ins.push_back(b.scalarInt32(static_cast<int32_t>(p)));
    }
  } else {
    ins.push_back(b.scalarInt32(c.pads == Pads::kSame ? 1 : 2));
  }
  // Width goes before height, the reverse of ConvCase. For conv_same_stride2_relu6 the scalars
  // after the bias are 1, 1, 2, 3: SAME, stride width 1, stride height 2, activation 3.
  ins.push_back(b.scalarInt32(static_cast<int32_t>(c.strideW)));
  ins.push_back(b.scalarInt32(static_cast<int32_t>(c.strideH)));
  if (depthwise) ins.push_back(b.scalarInt32(static_cast<int32_t>(c.outChannels / inC)));
  ins.push_back(b.scalarInt32(c.activation));
  // The flag must precede the dilations to keep their positions. Cases without dilation leave all
  // three out and so exercise the shorter input list.
  if (c.dilation > 1) {
    ins.push_back(b.scalarBool(false));
    ins.push_back(b.scalarInt32(static_cast<int32_t>(c.dilation)));
    ins.push_back(b.scalarInt32(static_cast<int32_t>(c.dilation)));
  }
  // Only the data tensor is a model input; filter and bias already hold their values as constants
  // in the graph.
  b.addOperation(depthwise ? OperationType::DEPTHWISE_CONV_2D : OperationType::CONV_2D, ins, {out})
      .inputs({in})
      .outputs({out});

  const auto outputs = run(b.build(), {input});
  // run() returns nothing when the graph is unsupported or fails to compile, so this must stop the
  // test before outputs[0] is read.
  ASSERT_EQ(outputs.size(), 1u);
  expectWithinOneStep(type, outputs[0], quantize(type, outQ, expected), c.name);
}

std::vector<ConvParam> convParams() {
  std::vector<ConvParam> params;
  for (const ConvCase& c : kConvCases) {
    for (OperandType t : {OperandType::TENSOR_QUANT8, OperandType::TENSOR_QUANT8_SIGNED}) {
      params.push_back({c, t});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvolutionConformance, ::testing::ValuesIn(convParams()),
                         [](const ::testing::TestParamInfo<ConvParam>& info) {
                           // The type suffix keeps the two tests of one row apart, as in
                           // conv_same_3x3_signed.
                           return std::string(info.param.c.name) + "_" + typeName(info.param.type);
                         });

// Fully connected: rows of a rank-2 input and of a rank-4 input flattened to rows.
struct DenseCase {
  const char* name;
  std::vector<uint32_t> input;
  uint32_t units;
  int32_t activation;
};

const DenseCase kDenseCases[] = {
    {"rank2_two_rows", {2, 12}, 5, 0},
    {"rank4_flattened_relu", {1, 1, 1, 16}, 7, 1},
};

struct DenseParam {
  DenseCase c;
  OperandType type;
};

void PrintTo(const DenseParam& p, std::ostream* os) { *os << p.c.name << " " << typeName(p.type); }

class FullyConnectedConformance : public ConformanceTest,
                                  public ::testing::WithParamInterface<DenseParam> {};

TEST_P(FullyConnectedConformance, MatchesTheReferenceWithinOneStep) {
  const DenseCase& c = GetParam().c;
  const OperandType type = GetParam().type;
  // The last dimension is the row length, and the remaining ones multiply into the number of rows:
  // {2, 12} is two rows of 12, {1, 1, 1, 16} one row of 16.
  const uint32_t size = c.input.back();
  const Quant inQ{0.04, 100}, wQ{0.015, 130};
  const std::vector<uint8_t> input = spreadCodes(RealTensor{c.input, {}}.count(), 3);
  const std::vector<uint8_t> weights = spreadCodes(size_t{c.units} * size, 4);
  const std::vector<int32_t> bias = biasCodes(c.units);
  std::vector<double> realBias;
  // Uses the same float product as the bias operand below, so reference and graph agree on the
  // step, about 0.0006; code -2000 is about -1.2.
  for (int32_t v : bias) realBias.push_back(v * static_cast<float>(inQ.scale * wQ.scale));
  RealTensor expected = fullyConnected(dequantize(type, inQ, c.input, input),
                                       dequantize(type, wQ, {c.units, size}, weights), realBias);
  applyActivation(expected, c.activation);
  // Taken after the activation, as for convolution, so the range fits the final values.
  const Quant outQ = outputQuantFor(expected);

  GraphBuilder b;
  const uint32_t in = quantOperand(b, type, c.input, inQ);
  auto w = quantOperand(b, type, {c.units, size}, wQ);
  w.uint8Data(weights);
  const uint32_t bi = b.addOperand(OperandType::TENSOR_INT32, {c.units},
                                   static_cast<float>(inQ.scale * wQ.scale), 0)
                          .int32Data(bias);
  const uint32_t out = quantOperand(b, type, expected.dims, outQ);
  // Input order is data, weights, bias, activation. No scalar tells the operation to flatten a
  // rank-4 input; the weights' second dimension gives the row length.
  b.addOperation(OperationType::FULLY_CONNECTED, {in, w, bi, b.scalarInt32(c.activation)}, {out})
      .inputs({in})
      .outputs({out});
  const auto outputs = run(b.build(), {input});
  ASSERT_EQ(outputs.size(), 1u);
  expectWithinOneStep(type, outputs[0], quantize(type, outQ, expected), c.name);
}

std::vector<DenseParam> denseParams() {
  std::vector<DenseParam> params;
  for (const DenseCase& c : kDenseCases) {
    for (OperandType t : {OperandType::TENSOR_QUANT8, OperandType::TENSOR_QUANT8_SIGNED}) {
      params.push_back({c, t});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, FullyConnectedConformance, ::testing::ValuesIn(denseParams()),
                         [](const ::testing::TestParamInfo<DenseParam>& info) {
                           // Both suites are called Cases, which works because the fixture name is
                           // part of the full test name.
                           return std::string(info.param.c.name) + "_" + typeName(info.param.type);
                         });

}  // namespace
}  // namespace conformance
}  // namespace kreo
