// Convolutions and fully connected layers: host forms, padding, dilation, the per-channel
// re-quantization and the filter re-layouts.
#include "LoweringHarness.h"

namespace kreo {
namespace lowering {
namespace {

using Ids = std::vector<uint32_t>;

// Adds nothing to `LoweringTest`; it only gives these tests a suite name of their own.
class ConvLoweringTest : public LoweringTest {};

// A CONV_2D over an 8x8 input with a 3x3 filter, in whichever form the parameters give.
struct ConvGraph {
  // Open to the tests, which add the scalar parameters through it and may replace operands before
  // calling `make`.
  GraphBuilder b;
  uint32_t in, filter, bias, out;
  explicit ConvGraph(std::vector<uint32_t> inExtents = {1, 8, 8, 2},
                     std::vector<uint32_t> outExtents = {1, 8, 8, 3}) {
    in = b.addOperand(Q8, inExtents, 0.5f, 128);
    // The extents are [outputs, height, width, input depth], hence 3 * 3 * 3 = 27 bytes for each
    // unit of input depth. With zero point 120 and scale 0.25, each byte 121 stands for 0.25.
    filter = b.addOperand(Q8, {3, 3, 3, inExtents[3]}, 0.25f, 120)
                 .uint8Data(std::vector<uint8_t>(27 * inExtents[3], 121));
    // The bias scale is the input scale times the filter scale, 0.5 * 0.25 = 0.125, so the bias
    // values can be added to the accumulators without rescaling.
    bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0).int32Data({1, 2, 3});
    out = b.addOperand(Q8, outExtents, 1.0f, 100);
  }
  // Parameters follow input, filter and bias, so parameter i becomes operation input 3 + i. Since
  // the call adds the operation and builds the model, use it once per graph, after any operand has
  // been replaced.
  Model make(const std::vector<uint32_t>& parameters) {
    std::vector<uint32_t> ins{in, filter, bias};
    ins.insert(ins.end(), parameters.begin(), parameters.end());
    b.addOperation(OperationType::CONV_2D, ins, {out}).inputs({in}).outputs({out});
    return b.build();
  }
};

// Follows one scale per output channel through the chain. The convolution runs as if the largest
// scale held for the whole filter, the channel-scale node then corrects each channel, and the bias
// is re-expressed for the range that the bias node declares.
TEST_F(ConvLoweringTest, PerChannelConvolutionRequantizesItsBias) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(Q8, {1, 2, 2, 1}, 0.1f, 128);
  const uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {2, 1, 1, 1})
                              .noQuantization()
                              .channelScales({0.5f, 0.25f})
                              .int8Data({1, -1});
  // In real terms the biases are 10 * 0.1 * 0.5 = 0.5 and -40 * 0.1 * 0.25 = -1.0: each is scaled
  // by the input scale times its own channel's scale.
  const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {2}).int32Data({10, -40});
  const uint32_t out = b.addOperand(Q8, {1, 2, 2, 2}, 0.05f, 128);
  // Elements of a braced list are evaluated from left to right, so the scalars are added in the
  // order written: padding code 2, stride width and height 1, activation 0.
  b.addOperation(
       OperationType::CONV_2D,
       {in, filter, bias, b.scalarInt32(2), b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(0)},
       {out})
      .inputs({in})
      .outputs({out});
  const BuiltGraph g = build(b.build());
  // The filter is re-laid (a transpose) and cast to unsigned before the chain.
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_QuantizedTranspose_8, OP_CastSignedToUnsigned8, OP_QuantizedConv2d_8,
                 OP_QuantizedChannelScale_32, OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
  const Node& conv = g.op(2);
  ASSERT_EQ(conv.inputs.size(), 7u);
  EXPECT_EQ(conv.inputs[1].src_id, g.op(1).info.node_id);
  // The filter range comes from the largest channel scale, 0.5: -128 * 0.5 = -64 and 127 * 0.5 =
  // 63.5.
  EXPECT_FLOAT_EQ(g.floatAt(conv.inputs[4]), -64.0f);
  EXPECT_FLOAT_EQ(g.floatAt(conv.inputs[5]), 63.5f);
  EXPECT_EQ(conv.info.padding, 2u);

  const Node& scale = g.op(3);
  ASSERT_EQ(scale.inputs.size(), 4u);
  EXPECT_EQ(scale.inputs[0].src_id, conv.info.node_id);
  // Each channel scale divided by the largest one: 0.5 / 0.5 = 1 and 0.25 / 0.5 = 0.5.
  EXPECT_EQ(g.values<float>(scale.inputs[1]), (std::vector<float>{1.0f, 0.5f}));

  const Node& biasAdd = g.op(4);
  ASSERT_EQ(biasAdd.inputs.size(), 6u);
  EXPECT_EQ(biasAdd.inputs[0].src_id, scale.info.node_id);
  // The range is -8 to 8, eight times the largest real bias magnitude here, and the full 32-bit
  // span covers it, so one step is 8 / 2^31 = 2^-28. The bias 0.5 becomes 2^27 and -1.0 becomes
  // -2^28.
  EXPECT_EQ(g.int32sAt(biasAdd.inputs[1]), (std::vector<int32_t>{1 << 27, -(1 << 28)}));
  EXPECT_FLOAT_EQ(g.floatAt(biasAdd.inputs[4]), -8.0f);
  EXPECT_FLOAT_EQ(g.floatAt(biasAdd.inputs[5]), 8.0f);

  // The requantize node brings the accumulators into the output's declared range.
  const Node& requantize = g.op(5);
  ASSERT_EQ(requantize.inputs.size(), 5u);
  EXPECT_EQ(requantize.inputs[0].src_id, biasAdd.info.node_id);
  // The ends are the real values of bytes 0 and 255 under scale 0.05 and zero point 128: (0 - 128)
  // * 0.05 = -6.4 and (255 - 128) * 0.05 = 6.35.
  EXPECT_FLOAT_EQ(g.floatAt(requantize.inputs[3]), 0.05f * -128);
  EXPECT_FLOAT_EQ(g.floatAt(requantize.inputs[4]), 0.05f * 127);
  // Accumulators are four bytes per element up to the bias node; the requantize node is where they
  // shrink to one.
  EXPECT_EQ(requantize.outputs[0].elementsize, 1u);
  EXPECT_EQ(biasAdd.outputs[0].elementsize, 4u);
}

// With each bias at zero, the largest magnitude that the bias range follows is zero as well. The
// range then collapses to 0..0 and the values must still come out as plain zeros.
TEST_F(ConvLoweringTest, AllZeroPerChannelBiasGivesAZeroRange) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(Q8, {1, 2, 2, 1}, 0.1f, 128);
  const uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {2, 1, 1, 1})
                              .noQuantization()
                              .channelScales({0.25f, 0.5f})
                              .int8Data({1, -1});
  const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {2}).int32Data({0, 0});
  const uint32_t out = b.addOperand(Q8, {1, 2, 2, 2}, 0.05f, 128);
  b.addOperation(
       OperationType::CONV_2D,
       {in, filter, bias, b.scalarInt32(2), b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(0)},
       {out})
      .inputs({in})
      .outputs({out});
  const BuiltGraph g = build(b.build());
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_QuantizedTranspose_8, OP_CastSignedToUnsigned8, OP_QuantizedConv2d_8,
                 OP_QuantizedChannelScale_32, OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
  // The largest scale is the second one here.
  EXPECT_FLOAT_EQ(g.floatAt(g.op(2).inputs[5]), 63.5f);
  // The order of the scales is reversed from the test above, so the divisor has to be found by
  // value and not taken from channel 0: 0.25 / 0.5 = 0.5 and 0.5 / 0.5 = 1.
  EXPECT_EQ(g.values<float>(g.op(3).inputs[1]), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(g.int32sAt(g.op(4).inputs[1]), (std::vector<int32_t>{0, 0}));
  EXPECT_FLOAT_EQ(g.floatAt(g.op(4).inputs[4]), 0.0f);
  EXPECT_FLOAT_EQ(g.floatAt(g.op(4).inputs[5]), 0.0f);
}

// Four different roles but only three different extents: 8 outputs, a 3x3 window and 4 inputs. The
// outputs and inputs differ, so a permutation that confuses them gives other extents.
TEST_F(ConvLoweringTest, FilterIsTransposedToHeightWidthInputOutput) {
  // The extents passed here shape only the input and output. The struct's own filter has 3
  // outputs, so the filter and bias are replaced to match the output depth of 8.
  ConvGraph c({1, 8, 8, 4}, {1, 8, 8, 8});
  // An [8, 3, 3, 4] filter.
  c.filter = c.b.addOperand(Q8, {8, 3, 3, 4}, 0.25f, 120).uint8Data(std::vector<uint8_t>(288, 7));
  // One bias value for each of the 8 outputs.
  c.bias = c.b.addOperand(OperandType::TENSOR_INT32, {8}, 0.125f, 0)
               .int32Data(std::vector<int32_t>(8, 1));
  GraphBuilder& b = c.b;
  const BuiltGraph g =
      build(c.make({b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(0)}));
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedConv2d_8,
                                 OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
  const Node& transpose = g.op(0);
  ASSERT_EQ(transpose.inputs.size(), 4u);
  EXPECT_EQ(g.shapeAt(transpose.inputs[0]), (Ids{8, 3, 3, 4}));
  // Entry i names the source axis that becomes axis i, so {1, 2, 3, 0} turns [8, 3, 3, 4] into [3,
  // 3, 4, 8].
  EXPECT_EQ(g.int32sAt(transpose.inputs[1]), (std::vector<int32_t>{1, 2, 3, 0}));
  EXPECT_EQ(extentsOf(transpose.outputs[0]), (Ids{3, 3, 4, 8}));
  EXPECT_EQ(g.op(1).info.padding, 1u);  // SAME from the padding code
}

// The input and output are signed too, but the expected chain has a single cast, the one for the
// filter. It comes after the transpose, and the convolution must read the cast's output and not
// the transpose's.
TEST_F(ConvLoweringTest, SignedFilterIsCastAfterItsTranspose) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(Q8S, {1, 4, 4, 1}, 0.5f, 0);
  // 2 * 3 * 3 * 1 = 18 filter values.
  const uint32_t filter =
      b.addOperand(Q8S, {2, 3, 3, 1}, 0.25f, 0).int8Data(std::vector<int8_t>(18, -3));
  const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {2}, 0.125f, 0).int32Data({1, 2});
  const uint32_t out = b.addOperand(Q8S, {1, 4, 4, 2}, 1.0f, 0);
  b.addOperation(
       OperationType::CONV_2D,
       {in, filter, bias, b.scalarInt32(2), b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(0)},
       {out})
      .inputs({in})
      .outputs({out});
  const BuiltGraph g = build(b.build());
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_QuantizedTranspose_8, OP_CastSignedToUnsigned8, OP_QuantizedConv2d_8,
                 OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
  EXPECT_EQ(g.op(1).inputs[0].src_id, g.op(0).info.node_id);
  EXPECT_EQ(g.op(2).inputs[1].src_id, g.op(1).info.node_id);
  // The transpose gives the re-laid filter (H, W, I, O); the cast that converts it is
  // described, as every cast of an operand, by the operand's own descriptor [O, H, W, I].
  EXPECT_EQ(extentsOf(g.op(0).outputs[0]), (std::vector<uint32_t>{3, 3, 1, 2}));
  EXPECT_EQ(extentsOf(g.op(1).outputs[0]), (Ids{2, 3, 3, 1}));
  EXPECT_EQ(g.op(1).outputs[0].elementsize, 1u);
}

// Both cases use the same ten-input form and differ only in the dilation values, so the choice of
// node depends on these alone.
TEST_F(ConvLoweringTest, DilationSelectsTheDilatedNode) {
  struct Case {
    const char* name;
    int32_t dilation;
    Ops ops;
  };
  // The dilated node takes over the bias and the output range, which is why its chain has no bias
  // or requantize node and ends in an identity.
  const Case cases[] = {
      {"dilated", 2, {OP_QuantizedTranspose_8, OP_QuantizedDilatedConv2d_8, OP_Identity}},
      {"not dilated", 1,
       {OP_QuantizedTranspose_8, OP_QuantizedConv2d_8, OP_QuantizedBiasAdd_32,
        OP_Requantize_32to8}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConvGraph c;
    GraphBuilder& b = c.b;
    // Implicit form with layout and dilation: 10 inputs, input 7 a BOOL.
    const BuiltGraph g =
        build(c.make({b.scalarInt32(1), b.scalarInt32(2), b.scalarInt32(3), b.scalarInt32(0),
                      b.scalarBool(false), b.scalarInt32(k.dilation), b.scalarInt32(k.dilation)}));
    ASSERT_EQ(g.loweredOps(), k.ops);
    const Node& node = g.op(1);
    if (k.dilation == 2) {
      // The dilated node has 13 inputs against 7 for the plain one: bias, dilation and output
      // range are among its own inputs.
      ASSERT_EQ(node.inputs.size(), 13u);
      EXPECT_EQ(g.shapeAt(node.inputs[9]), (Ids{1, 1, 1, 1}));  // unit shape, no stride
      EXPECT_EQ(g.int32sAt(node.inputs[10]), (std::vector<int32_t>{2, 2}));
      EXPECT_EQ(g.int32sAt(node.inputs[2]), (std::vector<int32_t>{1, 2, 3}));  // the bias
      // The output has scale 1 and zero point 100, so its bytes cover (0 - 100) * 1 = -100 to (255
      // - 100) * 1 = 155.
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[11]), 1.0f * -100);
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[12]), 1.0f * 155);
    } else {
      ASSERT_EQ(node.inputs.size(), 7u);
      // The host gives stride width before height (2, then 3), whereas the node's stride shape is
      // [1, height, width, 1].
      EXPECT_EQ(g.shapeAt(node.inputs[6]), (Ids{1, 3, 2, 1}));  // stride height 3, width 2
    }
  }
}

// For a 3x3 window with stride 1, SAME would need one row or column on each side and VALID none.
// One on the left and top only fits neither, so the pads get a node of their own and the
// convolution runs as VALID on its output.
TEST_F(ConvLoweringTest, ExplicitPadsThatAreNeitherSameNorValidGetAPadNode) {
  ConvGraph c({1, 8, 8, 2}, {1, 7, 7, 3});
  GraphBuilder& b = c.b;
  // Explicit form: 10 inputs, input 7 a SCALAR_INT32. Pads left 1, right 0, top 1, bottom 0.
  const BuiltGraph g =
      build(c.make({b.scalarInt32(1), b.scalarInt32(0), b.scalarInt32(1), b.scalarInt32(0),
                    b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(0)}));
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedPad_8, OP_QuantizedConv2d_8,
                                 OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
  const Node& pad = g.op(1);
  ASSERT_EQ(pad.inputs.size(), 4u);
  EXPECT_EQ(g.producer(pad.inputs[0]).op(), OP_INPUT);
  // Pairs of before and after for batch, height, width and depth: top 1 and bottom 0, then left 1
  // and right 0. The host gives left and right first, so the two pairs change places.
  EXPECT_EQ(g.int32sAt(pad.inputs[3]), (std::vector<int32_t>{0, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(g.shapeAt(pad.inputs[3]), (Ids{1, 1, 4, 2}));
  // 8 + 1 + 0 = 9 in both directions. A VALID 3x3 window over 9 gives 9 - 3 + 1 = 7, the declared
  // output extent.
  EXPECT_EQ(extentsOf(pad.outputs[0]), (Ids{1, 9, 9, 2}));
  const Node& conv = g.op(2);
  EXPECT_EQ(conv.info.padding, 2u);
  EXPECT_EQ(conv.inputs[0].src_id, pad.info.node_id);
  // The range inputs also have to come from the pad node's outputs 1 and 2, so that data and range
  // are taken from the same producer.
  EXPECT_EQ(conv.inputs[2], (osprin_nn_input{pad.info.node_id, 1}));
  EXPECT_EQ(conv.inputs[3], (osprin_nn_input{pad.info.node_id, 2}));
}

// Each case must fail the build and leave no convolution node behind; what differs is the message.
// Input counts are three more than the parameters listed, so six parameters make the nine inputs
// that match no form.
TEST_F(ConvLoweringTest, RefusedFormsAndLayouts) {
  struct Case {
    const char* name;
    // A function and not a list of numbers, because operand numbers are valid only in the builder
    // that made them and each case has a fresh `ConvGraph`.
    std::function<std::vector<uint32_t>(GraphBuilder&)> parameters;
    const char* message;  // null: refused without a message of its own
  };
  const Case cases[] = {
      {"nine inputs",
       [](GraphBuilder& b) {
         return std::vector<uint32_t>{b.scalarInt32(1), b.scalarInt32(1),    b.scalarInt32(1),
                                      b.scalarInt32(0), b.scalarBool(false), b.scalarInt32(1)};
       },
       "Need 7,8,10,11 or 13 inputs for prepare::conv_2d"},
      {"implicit NCHW",
       [](GraphBuilder& b) {
         return std::vector<uint32_t>{b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                                      b.scalarInt32(0), b.scalarBool(true)};
       },
       "Data layout NCHW is not supported"},
      {"explicit NCHW",
       [](GraphBuilder& b) {
         return std::vector<uint32_t>{b.scalarInt32(1), b.scalarInt32(1),  b.scalarInt32(1),
                                      b.scalarInt32(1), b.scalarInt32(1),  b.scalarInt32(1),
                                      b.scalarInt32(0), b.scalarBool(true)};
       },
       "Data layout NCHW is not supported"},
      {"input 7 of neither form",
       [](GraphBuilder& b) {
         // With ten inputs, the type of input 7 decides the form: BOOL means implicit padding,
         // SCALAR_INT32 explicit pads. The fifth parameter is input 7, and a float there matches
         // neither.
         return std::vector<uint32_t>{b.scalarInt32(1), b.scalarInt32(1),    b.scalarInt32(1),
                                      b.scalarInt32(0), b.scalarFloat(1.0f), b.scalarInt32(1),
                                      b.scalarInt32(1)};
       },
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConvGraph c;
    const Model model = c.make(k.parameters(c.b));
    // Started after the model is made, so only lines written during the build are captured.
    testing::LogCapture logs(android::base::DEBUG);
    // Starts true so that the check below passes only if the build sets it to false.
    bool compiled = true;
    const BuiltGraph g = build(model, &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(logs.contains("error adding operation")) << logs.dump();
    if (k.message != nullptr) {
      EXPECT_TRUE(logs.contains(k.message)) << logs.dump();
    } else {
      // Without an expected text, the check is that no line names the prepare sources; the general
      // "error adding operation" line is still required.
      EXPECT_EQ(logs.count("ml/tessel/kreo/src/OsprinOperationsPrepare::"), 0u) << logs.dump();
    }
    // Nothing of the convolution was appended.
    for (Op op : g.loweredOps()) EXPECT_NE(op, OP_QuantizedConv2d_8);
  }
}

// A depthwise convolution over a 7x7 input, 3x3 filter, SAME padding.
struct DepthwiseGraph {
  // As in `ConvGraph`, the tests reach into the builder for scalars and may replace operands
  // before `make`.
  GraphBuilder b;
  uint32_t in, filter, bias, out;
  // The output depth is depth * multiplier, and so are the filter's last extent and the bias
  // length. The filter therefore holds 1 * 3 * 3 * depth * multiplier bytes.
  DepthwiseGraph(uint32_t depth = 2, uint32_t multiplier = 1) {
    in = b.addOperand(Q8, {1, 7, 7, depth}, 0.5f, 128);
    filter = b.addOperand(Q8, {1, 3, 3, depth * multiplier}, 0.25f, 120)
                 .uint8Data(std::vector<uint8_t>(9 * depth * multiplier, 121));
    bias = b.addOperand(OperandType::TENSOR_INT32, {depth * multiplier}, 0.125f, 0)
               .int32Data(std::vector<int32_t>(depth * multiplier, 5));
    out = b.addOperand(Q8, {1, 7, 7, depth * multiplier}, 1.0f, 100);
  }
  // The parameters start at operation input 3, as for the plain convolution, and the call is
  // likewise made once per graph.
  Model make(const std::vector<uint32_t>& parameters) {
    std::vector<uint32_t> ins{in, filter, bias};
    ins.insert(ins.end(), parameters.begin(), parameters.end());
    b.addOperation(OperationType::DEPTHWISE_CONV_2D, ins, {out}).inputs({in}).outputs({out});
    return b.build();
  }
};

// Dilation is expressed by rearranging the data: pixels that lie two apart are gathered into
// separate batches, an ordinary 3x3 depthwise convolution runs over these, and the last node
// weaves the batches together again.
TEST_F(ConvLoweringTest, DilatedDepthwiseRunsOnSpaceToBatchTransformedInput) {
  DepthwiseGraph d;
  GraphBuilder& b = d.b;
  const BuiltGraph g =
      build(d.make({b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                    b.scalarInt32(0), b.scalarBool(false), b.scalarInt32(2), b.scalarInt32(2)}));
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_SpaceToBatchND_8, OP_QuantizedDepthwiseConv2d_8, OP_QuantizedBiasAdd_32,
                 OP_Requantize_32to8, OP_BatchToSpaceND_8}));
  const Node& spread = g.op(0);
  ASSERT_EQ(spread.inputs.size(), 5u);
  EXPECT_EQ(g.int32sAt(spread.inputs[1]), (std::vector<int32_t>{2, 2}));        // block
  // Dilated by 2, the 3x3 window spans (3 - 1) * 2 + 1 = 5, so SAME needs 2 on each side: 7 + 4 =
  // 11. The block size 2 must divide the padded extent, so one more goes at the end, giving 2 and
  // 3 and an extent of 12.
  EXPECT_EQ(g.int32sAt(spread.inputs[2]), (std::vector<int32_t>{2, 3, 2, 3}));  // paddings
  EXPECT_EQ(g.shapeAt(spread.inputs[2]), (Ids{1, 1, 2, 2}));
  // The batch grows by the block area, 1 * 2 * 2 = 4, and the padded extent shrinks by the block
  // size, 12 / 2 = 6.
  EXPECT_EQ(extentsOf(spread.outputs[0]), (Ids{4, 6, 6, 2}));

  const Node& depthwise = g.op(1);
  // The padding is already in the space-to-batch node, so the convolution runs as VALID: 6 - 3 + 1
  // = 4.
  EXPECT_EQ(depthwise.info.padding, 2u);
  EXPECT_EQ(depthwise.inputs[0], (osprin_nn_input{spread.info.node_id, 0}));
  EXPECT_EQ(depthwise.inputs[2], (osprin_nn_input{spread.info.node_id, 1}));
  EXPECT_EQ(extentsOf(depthwise.outputs[0]), (Ids{4, 4, 4, 2}));
  EXPECT_EQ(depthwise.outputs[0].elementsize, 4u);
  EXPECT_EQ(g.shapeAt(depthwise.inputs[1]), (Ids{3, 3, 2, 1}));  // the filter, re-shaped

  const Node& requantize = g.op(3);
  EXPECT_EQ(extentsOf(requantize.outputs[0]), (Ids{4, 4, 4, 2}));
  EXPECT_EQ(requantize.outputs[0].elementsize, 1u);

  const Node& gather = g.op(4);
  ASSERT_EQ(gather.inputs.size(), 5u);
  EXPECT_EQ(gather.inputs[0].src_id, requantize.info.node_id);
  // Both nodes must use the same block, and they share one constant for it.
  EXPECT_EQ(gather.inputs[1], spread.inputs[1]);
  // Removes the extra row and column added to reach a multiple of the block: 4 * 2 = 8, less 1 at
  // the end, gives the declared 7.
  EXPECT_EQ(g.int32sAt(gather.inputs[2]), (std::vector<int32_t>{0, 1, 0, 1}));  // crops
  EXPECT_EQ(extentsOf(gather.outputs[0]), (Ids{1, 7, 7, 2}));
}

// Explicit pads that are neither SAME nor VALID go into the space-to-batch paddings, and the
// padded extents count for the intermediate shapes, so that they match what the nodes make.
TEST_F(ConvLoweringTest, DilatedDepthwiseWithUnevenPadsCountsThemInItsShapes) {
  DepthwiseGraph d;
  // The window spans 5 when dilated, so the padded extent 7 + 1 = 8 yields 8 - 5 + 1 = 4. The
  // struct's 7x7 output is replaced to match.
  d.out = d.b.addOperand(Q8, {1, 4, 4, 2}, 1.0f, 100);
  GraphBuilder& b = d.b;
  // left 1, right 0, top 1, bottom 0, stride 1x1, multiplier 1, no activation, NHWC,
  // dilation 2x2.
  const BuiltGraph g = build(d.make({b.scalarInt32(1), b.scalarInt32(0), b.scalarInt32(1),
                                     b.scalarInt32(0), b.scalarInt32(1), b.scalarInt32(1),
                                     b.scalarInt32(1), b.scalarInt32(0), b.scalarBool(false),
                                     b.scalarInt32(2), b.scalarInt32(2)}));
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_SpaceToBatchND_8, OP_QuantizedDepthwiseConv2d_8, OP_QuantizedBiasAdd_32,
                 OP_Requantize_32to8, OP_BatchToSpaceND_8}));
  // Height comes first, then width. The padded extent 8 is already a multiple of 2, so nothing is
  // added at the end and the crops below stay zero.
  EXPECT_EQ(g.int32sAt(g.op(0).inputs[2]), (std::vector<int32_t>{1, 0, 1, 0}));
  // 8 / 2 = 4 per side in four batches; the VALID 3x3 window then leaves 4 - 3 + 1 = 2, and two
  // blocks of 2 give back 4.
  EXPECT_EQ(extentsOf(g.op(0).outputs[0]), (Ids{4, 4, 4, 2}));
  EXPECT_EQ(extentsOf(g.op(1).outputs[0]), (Ids{4, 2, 2, 2}));
  EXPECT_EQ(g.int32sAt(g.op(4).inputs[2]), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(extentsOf(g.op(4).outputs[0]), (Ids{1, 4, 4, 2}));
}

// With depth 8 and multiplier 2 the host's filter is [1, 3, 3, 16]. Splitting 16 into [8, 2] keeps
// the bytes in the same order, so new extents are enough and no transpose node may appear.
TEST_F(ConvLoweringTest, DepthwiseFilterIsOnlyReshapedByItsMultiplier) {
  DepthwiseGraph d(8, 2);
  GraphBuilder& b = d.b;
  const BuiltGraph g = build(d.make(
      {b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(2), b.scalarInt32(0)}));
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_QuantizedDepthwiseConv2d_8, OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
  EXPECT_EQ(g.shapeAt(g.op(0).inputs[1]), (Ids{3, 3, 8, 2}));
  // 3 * 3 * 16 = 144 bytes, the size of the host's data.
  EXPECT_EQ(g.producer(g.op(0).inputs[1]).data.size(), 144u);
}

// Dilation in a single direction is enough to forbid a stride of 2, while the same stride without
// dilation is lowered. Both cases use identical operands otherwise.
TEST_F(ConvLoweringTest, DepthwiseDilationNeedsUnitStrides) {
  struct Case {
    int32_t dilationWidth, dilationHeight, stride;
    bool lowered;
  };
  for (const Case& k : {Case{2, 1, 2, false}, Case{1, 1, 2, true}}) {
    SCOPED_TRACE(k.dilationWidth);
    DepthwiseGraph d;
    GraphBuilder& b = d.b;
    // Explicit form with layout and dilation: 14 inputs.
    const Model model = d.make({b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                                b.scalarInt32(1), b.scalarInt32(k.stride), b.scalarInt32(k.stride),
                                b.scalarInt32(1), b.scalarInt32(0), b.scalarBool(false),
                                b.scalarInt32(k.dilationWidth), b.scalarInt32(k.dilationHeight)});
    testing::LogCapture logs(android::base::DEBUG);
    const BuiltGraph g = build(model);
    // One comparison covers both directions: the message must be present when the case is refused
    // and absent when it is lowered.
    EXPECT_EQ(logs.containsAt("ml/tessel/kreo/src/OsprinOperationsPrepare",
                              "Dilation only support stride width and height equal to 1"),
              !k.lowered)
        << logs.dump();
    EXPECT_EQ(g.loweredOps(), k.lowered ? (Ops{OP_QuantizedDepthwiseConv2d_8,
                                               OP_QuantizedBiasAdd_32, OP_Requantize_32to8})
                                        : Ops{});
  }
}

// The parameters add to three fixed inputs: seven make the unsupported count of ten, six make the
// nine-input implicit form, and nine make the twelve-input explicit form. The two forms report an
// NCHW layout with different texts.
TEST_F(ConvLoweringTest, DepthwiseCountAndLayoutFailures) {
  struct Case {
    const char* name;
    std::function<std::vector<uint32_t>(GraphBuilder&)> parameters;
    const char* message;
  };
  const Case cases[] = {
      {"ten inputs",
       [](GraphBuilder& b) {
         return std::vector<uint32_t>{b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                                      b.scalarInt32(1), b.scalarInt32(0), b.scalarBool(false),
                                      b.scalarInt32(1)};
       },
       "Need 8, 9, 11, 12 or 14 inputs for prepare::depthwise_conv_2d"},
      {"implicit NCHW",
       [](GraphBuilder& b) {
         return std::vector<uint32_t>{b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                                      b.scalarInt32(1), b.scalarInt32(0), b.scalarBool(true)};
       },
       "Data layout cannot be different, cannot support NCHW layout"},
      {"explicit NCHW",
       [](GraphBuilder& b) {
         return std::vector<uint32_t>{b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                                      b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                                      b.scalarInt32(1), b.scalarInt32(0), b.scalarBool(true)};
       },
       "Data layout NCHW is not supported"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DepthwiseGraph d;
    const Model model = d.make(k.parameters(d.b));
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(model, &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(logs.contains(k.message)) << logs.dump();
    // Stricter than the check for plain convolutions: the refused operation leaves no lowered node
    // at all.
    EXPECT_TRUE(g.loweredOps().empty());
  }
}

// One set of weights and one bias that several layers can share. The weights are [units, input
// size] = [3, 4], hence the 12 bytes.
struct FullyConnectedGraph {
  GraphBuilder b;
  uint32_t in, weights, bias;
  explicit FullyConnectedGraph(bool weightsAreInput) {
    in = b.addOperand(Q8, {1, 4}, 0.5f, 128);
    weights = b.addOperand(Q8, {3, 4}, 0.25f, 120);
    // Without data the weights are no constant; the test must then list them as a graph input.
    if (!weightsAreInput) b.operand(weights).data = std::vector<uint8_t>(12, 125);
    bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0).int32Data({1, 2, 3});
  }
  // Adds a layer with an output of its own and returns that output's number. It may be called
  // repeatedly; declaring the graph's inputs and outputs is left to the caller.
  uint32_t layer(uint32_t input, int32_t activation) {
    const uint32_t out = b.addOperand(Q8, {1, 3}, 1.0f, 100);
    b.addOperation(OperationType::FULLY_CONNECTED,
                   {input, weights, bias, b.scalarInt32(activation)}, {out});
    return out;
  }
};

// Activation code 1 adds a separate relu node after the requantize node, so the activation works
// on the final 8-bit values.
TEST_F(ConvLoweringTest, FullyConnectedChainsBiasRequantizeAndActivation) {
  FullyConnectedGraph f(false);
  const uint32_t out = f.layer(f.in, 1);
  f.b.inputs({f.in}).outputs({out});
  const BuiltGraph g = build(f.b.build());
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedFullyConnected_8,
                                 OP_QuantizedBiasAdd_32, OP_Requantize_32to8, OP_QuantizedRelu_8}));
  const Node& transpose = g.op(0);
  // The permutation has two entries although the shape is written with four extents: it swaps the
  // last two, turning [1, 1, 3, 4] into [1, 1, 4, 3].
  EXPECT_EQ(g.int32sAt(transpose.inputs[1]), (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(g.shapeAt(transpose.inputs[0]), (Ids{1, 1, 3, 4}));
  EXPECT_EQ(extentsOf(transpose.outputs[0]), (Ids{1, 1, 4, 3}));
  const Node& fc = g.op(1);
  ASSERT_EQ(fc.inputs.size(), 6u);
  EXPECT_EQ(fc.inputs[1].src_id, transpose.info.node_id);
  const Node& biasAdd = g.op(2);
  // The bias scale 0.125 equals 0.5 * 0.25, input scale times weight scale, so the values pass
  // through unchanged.
  EXPECT_EQ(g.int32sAt(biasAdd.inputs[1]), (std::vector<int32_t>{1, 2, 3}));
}

// Two layers over the same weights operand produce one transpose, which comes before the first
// layer. Both layers must read the very same output, node and index alike.
TEST_F(ConvLoweringTest, FullyConnectedWeightsAreReLaidOncePerOperand) {
  FullyConnectedGraph f(false);
  const uint32_t first = f.layer(f.in, 0);
  const uint32_t second = f.layer(f.in, 0);
  f.b.inputs({f.in}).outputs({first, second});
  const BuiltGraph g = build(f.b.build());
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_QuantizedTranspose_8, OP_QuantizedFullyConnected_8, OP_QuantizedBiasAdd_32,
                 OP_Requantize_32to8, OP_QuantizedFullyConnected_8, OP_QuantizedBiasAdd_32,
                 OP_Requantize_32to8}));
  EXPECT_EQ(g.op(1).inputs[1], g.op(4).inputs[1]);
}

// Weights that arrive at run time cannot be a constant of the graph, so another fully connected
// node is chosen. The transpose stays, but it now reads an input node.
TEST_F(ConvLoweringTest, FullyConnectedOverGraphInputWeightsIsDynamic) {
  FullyConnectedGraph f(true);
  const uint32_t out = f.layer(f.in, 0);
  f.b.inputs({f.in, f.weights}).outputs({out});
  const BuiltGraph g = build(f.b.build());
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedFullyConnectedDynamic_8,
                                 OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
  // The weights come from the input node, re-laid in the graph.
  EXPECT_EQ(g.producer(g.op(0).inputs[0]).op(), OP_INPUT);
}

// Signed graphs take the same chains; signed filters and weights reach them through a cast.
TEST_F(ConvLoweringTest, SignedDepthwiseAndFullyConnectedCastTheirWeights) {
  {
    // Depthwise filters need no transpose, so the cast comes first and reads the constant
    // directly. The constant has the re-shaped extents [3, 3, 2, 1] while the cast's output keeps
    // the operand's own.
    GraphBuilder b;
    const uint32_t in = b.addOperand(Q8S, {1, 4, 4, 2}, 0.5f, 0);
    const uint32_t filter =
        b.addOperand(Q8S, {1, 3, 3, 2}, 0.25f, 0).int8Data(std::vector<int8_t>(18, -3));
    const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {2}, 0.125f, 0).int32Data({1, 2});
    const uint32_t out = b.addOperand(Q8S, {1, 4, 4, 2}, 1.0f, 0);
    b.addOperation(OperationType::DEPTHWISE_CONV_2D,
                   {in, filter, bias, b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                    b.scalarInt32(1), b.scalarInt32(0)},
                   {out})
        .inputs({in})
        .outputs({out});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(), (Ops{OP_CastSignedToUnsigned8, OP_QuantizedDepthwiseConv2d_8,
                                   OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
    EXPECT_EQ(g.shapeAt(g.op(0).inputs[0]), (Ids{3, 3, 2, 1}));
    EXPECT_EQ(extentsOf(g.op(0).outputs[0]), (Ids{1, 3, 3, 2}));  // the host's filter
    EXPECT_EQ(g.op(1).inputs[1].src_id, g.op(0).info.node_id);
  }
  {
    // Fully connected weights are transposed first and cast afterwards, as for a signed CONV_2D
    // filter. The layer must take its weights from the cast.
    GraphBuilder b;
    const uint32_t in = b.addOperand(Q8S, {1, 4}, 0.5f, 0);
    const uint32_t weights =
        b.addOperand(Q8S, {3, 4}, 0.25f, 0).int8Data(std::vector<int8_t>(12, 5));
    const uint32_t bias =
        b.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0).int32Data({1, 2, 3});
    const uint32_t out = b.addOperand(Q8S, {1, 3}, 1.0f, 0);
    b.addOperation(OperationType::FULLY_CONNECTED, {in, weights, bias, b.scalarInt32(0)}, {out})
        .inputs({in})
        .outputs({out});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(),
              (Ops{OP_QuantizedTranspose_8, OP_CastSignedToUnsigned8, OP_QuantizedFullyConnected_8,
                   OP_QuantizedBiasAdd_32, OP_Requantize_32to8}));
    EXPECT_EQ(extentsOf(g.op(0).outputs[0]), (Ids{1, 1, 4, 3}));
    EXPECT_EQ(extentsOf(g.op(1).outputs[0]), (Ids{1, 1, 3, 4}));  // the host's [units, size]
    EXPECT_EQ(g.op(2).inputs[1].src_id, g.op(1).info.node_id);
  }
}

// A weight constant whose bytes do not cover its extents is refused before any node reads
// past its data.
TEST_F(ConvLoweringTest, WeightsShorterThanTheirExtentsAreRefused) {
  // In each case the extents call for 18 one-byte elements (2 * 3 * 3 * 1, 1 * 3 * 3 * 2 or 2 *
  // 9), but only 10 bytes are given.
  struct Case {
    const char* name;
    OperationType op;
    std::vector<uint32_t> filterExtents;
    OperandType filterType;
    size_t bytes;
  };
  const Case cases[] = {
      {"convolution", OperationType::CONV_2D, {2, 3, 3, 1}, Q8, 10},
      {"depthwise", OperationType::DEPTHWISE_CONV_2D, {1, 3, 3, 2}, Q8, 10},
      {"fully connected", OperationType::FULLY_CONNECTED, {2, 9}, Q8, 10},
      {"transposed, signed", OperationType::TRANSPOSE_CONV_2D, {2, 3, 3, 1}, Q8S, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const uint32_t in =
        b.addOperand(Q8,
                     c.op == OperationType::FULLY_CONNECTED ? std::vector<uint32_t>{1, 9}
                                                            : std::vector<uint32_t>{1, 4, 4, 1},
                     0.5f, 128);
    const uint32_t filter = b.addOperand(c.filterType, c.filterExtents, 0.25f, 0)
                                .bytes(std::vector<uint8_t>(c.bytes, 3));
    const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {2}, 0.125f, 0).int32Data({1, 2});
    std::vector<uint32_t> ins{in, filter, bias};
    // Appends scalar operands to the inputs in the order listed, so each branch below spells out
    // the parameters that follow input, filter and bias.
    const auto add = [&](std::initializer_list<int32_t> values) {
      for (int32_t v : values) ins.push_back(b.scalarInt32(v));
    };
    // The parameters are otherwise a supported form for each operation, so that the short data is
    // what gets the operation refused and not a wrong input count.
    switch (c.op) {
      case OperationType::CONV_2D:
        add({1, 1, 1, 0});
        break;
      case OperationType::DEPTHWISE_CONV_2D:
        add({1, 1, 1, 1, 0});
        break;
      case OperationType::FULLY_CONNECTED:
        add({0});
        break;
      default:
        // Reached only by the transposed convolution, which takes the output shape as a tensor
        // before the padding code, strides and activation, and the layout flag last.
        ins.push_back(b.addOperand(OperandType::TENSOR_INT32, {4}).int32Data({1, 8, 8, 2}));
        add({1, 2, 2, 0});
        ins.push_back(b.scalarBool(false));
    }
    const uint32_t out =
        b.addOperand(Q8,
                     c.op == OperationType::FULLY_CONNECTED ? std::vector<uint32_t>{1, 2}
                                                            : std::vector<uint32_t>{1, 4, 4, 2},
                     1.0f, 100);
    b.addOperation(c.op, ins, {out}).inputs({in}).outputs({out});
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(b.build(), &compiled);
    EXPECT_FALSE(compiled);
    // The same text is expected for each operation, whichever way its weights would have been
    // re-laid.
    EXPECT_TRUE(logs.contains("fewer bytes than its extents need")) << logs.dump();
    // These two nodes would be the first to read the weights, so neither may have been added by
    // the time the build fails.
    for (const Node* node : g.lowered()) {
      EXPECT_NE(node->op(), OP_QuantizedTranspose_8);
      EXPECT_NE(node->op(), OP_CastSignedToUnsigned8);
    }
  }
}

}  // namespace
}  // namespace lowering
}  // namespace kreo
