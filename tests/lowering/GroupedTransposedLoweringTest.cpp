// Grouped and transposed convolutions: their pads, the filter handling of the transposed
// convolution by filter type, and the count failures.
#include "LoweringHarness.h"

namespace kreo {
namespace lowering {
namespace {

using Ids = std::vector<uint32_t>;
using Ints = std::vector<int32_t>;

const OperandType I32 = OperandType::TENSOR_INT32;

class GroupedTransposedLoweringTest : public LoweringTest {};

// A TRANSPOSE_CONV_2D from 4x4 to 8x8 with a 3x3 filter of two output channels.
struct TransposeGraph {
  GraphBuilder b;
  uint32_t in, filter, bias, out;
  explicit TransposeGraph(OperandType filterType = Q8, OperandType inputType = Q8) {
    in = b.addOperand(inputType, {1, 4, 4, 1}, 0.5f, inputType == Q8S ? 0 : 128);
    if (filterType == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL) {
      filter = b.addOperand(filterType, {2, 3, 3, 1})
                   .noQuantization()
                   .channelScales({0.5f, 0.25f})
                   .int8Data({1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8, 9, -9});
    } else if (filterType == Q8S) {
      filter =
          b.addOperand(filterType, {2, 3, 3, 1}, 0.25f, 0).int8Data(std::vector<int8_t>(18, -5));
    } else {
      filter = b.addOperand(filterType, {2, 3, 3, 1}, 0.25f, 120)
                   .uint8Data(std::vector<uint8_t>(18, 125));
    }
    bias = b.addOperand(I32, {2}, 0.125f, 0).int32Data({10, -40});
    out = b.addOperand(Q8, {1, 8, 8, 2}, 1.0f, 100);
  }
  Model make(const std::vector<int32_t>& parameters) {
    std::vector<uint32_t> ins{in, filter, bias};
    for (int32_t value : parameters) ins.push_back(b.scalarInt32(value));
    ins.push_back(b.scalarBool(false));
    b.addOperation(OperationType::TRANSPOSE_CONV_2D, ins, {out}).inputs({in}).outputs({out});
    return b.build();
  }
  // Implicit form: output shape, padding code, strides 2x2, no activation.
  Model implicit(int32_t code) {
    const uint32_t shape = b.addOperand(I32, {4}).int32Data({1, 8, 8, 2});
    std::vector<uint32_t> ins{in,
                              filter,
                              bias,
                              shape,
                              b.scalarInt32(code),
                              b.scalarInt32(2),
                              b.scalarInt32(2),
                              b.scalarInt32(0),
                              b.scalarBool(false)};
    b.addOperation(OperationType::TRANSPOSE_CONV_2D, ins, {out}).inputs({in}).outputs({out});
    return b.build();
  }
};

TEST_F(GroupedTransposedLoweringTest, TransposeConvSamePadsFollowTheOutputSize) {
  TransposeGraph t;
  const BuiltGraph g = build(t.implicit(1));
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTransposeConv2d_8, OP_Identity}));
  const Node& node = g.op(0);
  ASSERT_EQ(node.inputs.size(), 13u);
  EXPECT_EQ(node.info.padding, 1u);
  EXPECT_EQ(g.int32sAt(node.inputs[6]), (Ints{0, 1, 0, 1}));
  EXPECT_EQ(g.shapeAt(node.inputs[6]), (Ids{1, 1, 1, 4}));
  EXPECT_EQ(g.shapeAt(node.inputs[7]), (Ids{1, 2, 2, 1}));
  // The unsigned filter is passed in the host layout, unchanged.
  EXPECT_EQ(g.shapeAt(node.inputs[1]), (Ids{2, 3, 3, 1}));
  EXPECT_EQ(g.int32sAt(node.inputs[8]), (Ints{10, -40}));
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[11]), -100.0f);
}

TEST_F(GroupedTransposedLoweringTest, TransposeConvValidHasZeroPadsOtherCodesAreRefused) {
  TransposeGraph valid;
  const BuiltGraph g = build(valid.implicit(2));
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTransposeConv2d_8, OP_Identity}));
  EXPECT_EQ(g.int32sAt(g.op(0).inputs[6]), (Ints{0, 0, 0, 0}));

  TransposeGraph other;
  testing::LogCapture logs(android::base::DEBUG);
  bool compiled = true;
  const BuiltGraph refused = build(other.implicit(0), &compiled);
  EXPECT_FALSE(compiled);
  EXPECT_TRUE(refused.loweredOps().empty());
  EXPECT_EQ(logs.count("ml/tessel/kreo/src/OsprinOperationsPrepare::"), 0u) << logs.dump();
}

TEST_F(GroupedTransposedLoweringTest, TransposeConvExplicitPadsGoTopBottomLeftRight) {
  TransposeGraph t;
  // left 1, right 2, top 3, bottom 4, strides 2x2, no activation.
  const BuiltGraph g = build(t.make({1, 2, 3, 4, 2, 2, 0}));
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTransposeConv2d_8, OP_Identity}));
  EXPECT_EQ(g.int32sAt(g.op(0).inputs[6]), (Ints{3, 4, 1, 2}));
  EXPECT_EQ(g.op(0).info.padding, 0u);  // neither SAME nor VALID
}

TEST_F(GroupedTransposedLoweringTest, SignedTransposeConvFilterIsCastFromANewConstant) {
  TransposeGraph t(Q8S);
  const BuiltGraph g = build(t.implicit(1));
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_CastSignedToUnsigned8, OP_QuantizedTransposeConv2d_8, OP_Identity}));
  const Node& cast = g.op(0);
  EXPECT_EQ(g.shapeAt(cast.inputs[0]), (Ids{2, 3, 3, 1}));
  EXPECT_EQ(g.values<int8_t>(cast.inputs[0]), std::vector<int8_t>(18, -5));
  const Node& node = g.op(1);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(node.inputs[i == 0 ? 1 : 3 + i], (osprin_nn_input{cast.info.node_id, i}));
  }
}

TEST_F(GroupedTransposedLoweringTest, PerChannelTransposeConvFlipsTheFilterBytes) {
  TransposeGraph t(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL);
  const BuiltGraph g = build(t.implicit(1));
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTransposeConv2d_8, OP_Identity}));
  const Node& node = g.op(0);
  ASSERT_EQ(node.inputs.size(), 14u);
  const std::vector<uint8_t> flipped = g.values<uint8_t>(node.inputs[1]);
  ASSERT_EQ(flipped.size(), 18u);
  EXPECT_EQ(flipped[0], 129u);
  EXPECT_EQ(flipped[1], 127u);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[4]), -64.0f);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[5]), 63.5f);
  // Input scale 0.5: real biases 2.5 and -5.0, R = 40.
  EXPECT_EQ(g.int32sAt(node.inputs[8]), (Ints{134217728, -268435456}));
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[9]), -40.0f);
  EXPECT_EQ(g.values<float>(node.inputs[13]), (std::vector<float>{1.0f, 0.5f}));
}

struct GroupedGraph {
  GraphBuilder b;
  uint32_t in, filter, bias, out;
  explicit GroupedGraph(OperandType type = Q8) {
    in = b.addOperand(type, {1, 8, 8, 4}, 0.5f, type == Q8S ? 0 : 128);
    filter = b.addOperand(type, {4, 3, 3, 2}, 0.25f, type == Q8S ? 0 : 120)
                 .uint8Data(std::vector<uint8_t>(72, 125));
    bias = b.addOperand(I32, {4}, 0.125f, 0).int32Data({1, 2, 3, 4});
    out = b.addOperand(Q8, {1, 8, 8, 4}, 1.0f, 100);
  }
  Model make(const std::vector<int32_t>& parameters, bool nchw) {
    std::vector<uint32_t> ins{in, filter, bias};
    for (int32_t value : parameters) ins.push_back(b.scalarInt32(value));
    ins.push_back(b.scalarBool(nchw));
    b.addOperation(OperationType::GROUPED_CONV_2D, ins, {out}).inputs({in}).outputs({out});
    return b.build();
  }
};

TEST_F(GroupedTransposedLoweringTest, GroupedConvKeepsUnevenPadsAsNoPaddingAndIgnoresLayout) {
  GroupedGraph gr;
  // Explicit: left 1, right 0, top 1, bottom 0, strides 1x1, 2 groups, RELU; layout NCHW.
  const BuiltGraph g = build(gr.make({1, 0, 1, 0, 1, 1, 2, 1}, true));
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_QuantizedTranspose_8, OP_QuantizedGroupedConv2d_8, OP_QuantizedRelu_8}));
  const Node& node = g.op(1);
  EXPECT_EQ(node.info.padding, 0u);
  ASSERT_EQ(node.inputs.size(), 13u);
  EXPECT_EQ(node.inputs[1].src_id, g.op(0).info.node_id);
  EXPECT_EQ(g.int32sAt(node.inputs[2]), (Ints{1, 2, 3, 4}));
  EXPECT_EQ(g.shapeAt(node.inputs[9]), (Ids{1, 1, 1, 1}));
  EXPECT_EQ(g.int32sAt(node.inputs[10]), Ints{2});
}

TEST_F(GroupedTransposedLoweringTest, GroupedConvImplicitForm) {
  GroupedGraph gr;
  const BuiltGraph g = build(gr.make({1, 1, 2, 2, 0}, false));
  ASSERT_EQ(g.loweredOps(),
            (Ops{OP_QuantizedTranspose_8, OP_QuantizedGroupedConv2d_8, OP_Identity}));
  EXPECT_EQ(g.op(1).info.padding, 1u);
  EXPECT_EQ(g.shapeAt(g.op(1).inputs[9]), (Ids{1, 2, 1, 1}));
}

TEST_F(GroupedTransposedLoweringTest, CountFailures) {
  struct Case {
    OperationType op;
    size_t parameters;
    const char* message;
  };
  const Case cases[] = {
      {OperationType::GROUPED_CONV_2D, 7, "Need 9 or 12 inputs for prepare::grouped_conv_2d"},
      {OperationType::TRANSPOSE_CONV_2D, 7, "Need 9 or 11 inputs for prepare::transpose_conv_2d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    GroupedGraph gr;
    std::vector<uint32_t> ins{gr.in, gr.filter, gr.bias};
    for (size_t i = 0; i < c.parameters; ++i) ins.push_back(gr.b.scalarInt32(1));
    gr.b.addOperation(c.op, ins, {gr.out}).inputs({gr.in}).outputs({gr.out});
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(gr.b.build(), &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    EXPECT_TRUE(g.loweredOps().empty());
  }
}

TEST_F(GroupedTransposedLoweringTest, SignedInputsLowerThroughTheSameNodes) {
  {
    TransposeGraph t(Q8S, Q8S);
    const BuiltGraph g = build(t.implicit(2));
    ASSERT_EQ(g.loweredOps(),
              (Ops{OP_CastSignedToUnsigned8, OP_QuantizedTransposeConv2d_8, OP_Identity}));
    // The input's own cast.
    EXPECT_EQ(g.producer(g.op(1).inputs[0]).op(), OP_CastSignedToUnsigned8);
  }
  {
    GroupedGraph gr(Q8S);
    const BuiltGraph g = build(gr.make({1, 1, 2, 2, 0}, false));
    ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_CastSignedToUnsigned8,
                                   OP_QuantizedGroupedConv2d_8, OP_Identity}));
    EXPECT_EQ(g.op(2).inputs[1].src_id, g.op(1).info.node_id);
  }
}

}  // namespace
}  // namespace lowering
}  // namespace kreo
