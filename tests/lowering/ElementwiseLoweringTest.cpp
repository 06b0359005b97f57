// Pooling, the activations with their own node, L2 normalization and the element-wise
// operations, over both 8-bit types.
#include <cmath>
#include <limits>
#include <optional>

#include "LoweringHarness.h"

namespace kreo {
namespace lowering {
namespace {

using Ids = std::vector<uint32_t>;

class ElementwiseLoweringTest : public LoweringTest {};

const OperandType kTypes[] = {Q8, Q8S};

// Both results lie 126 above the type's lowest code: 126 - 0 and -2 - (-128). The real range is
// therefore the same for Q8 and Q8S, for example -63 to 64.5 at scale 0.5. Changing only one of
// them would break that match.
int32_t zeroPointFor(OperandType type) { return type == Q8S ? -2 : 126; }

// ---- Pooling ------------------------------------------------------------------------------

struct PoolGraph {
  // Holds the operands that the constructor adds. make() appends its scalars and the operation to
  // this same builder, so each PoolGraph is meant for one make() call.
  GraphBuilder b;
  uint32_t in, out;
  explicit PoolGraph(OperandType type = Q8) {
    in = b.addOperand(type, {1, 8, 8, 2}, 0.5f, zeroPointFor(type));
    out = b.addOperand(type, {1, 8, 8, 2}, 0.5f, zeroPointFor(type));
  }
  // Puts the tensor first, then the integers, then the flags, in the order the host operation
  // lists them. The node count tests depend on this: the total is 1 + parameters + layout flags.
  Model make(OperationType op, const std::vector<int32_t>& parameters,
             const std::vector<bool>& layout = {}) {
    std::vector<uint32_t> ins{in};
    for (int32_t value : parameters) ins.push_back(b.scalarInt32(value));
    for (bool flag : layout) ins.push_back(b.scalarBool(flag));
    b.addOperation(op, ins, {out}).inputs({in}).outputs({out});
    return b.build();
  }
};

// The pads differ between the two sides of a dimension, so a separate pad node enlarges the input
// before the pooling reads it.
TEST_F(ElementwiseLoweringTest, MaxPoolWithUnevenExplicitPadsGetsAPadNodeOfMinusInfinity) {
  for (OperandType type : kTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    PoolGraph p(type);
    // left 1, right 0, top 1, bottom 0, stride 1x1, filter 3x3, no activation.
    const BuiltGraph g = build(p.make(OperationType::MAX_POOL_2D, {1, 0, 1, 0, 1, 1, 3, 3, 0}));
    ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedPad_8, OP_QuantizedMaxPool_8, OP_Identity}));
    const Node& pad = g.op(0);
    ASSERT_EQ(pad.inputs.size(), 5u);
    // A before and after pair for each of batch, height, width and depth: top 1 and bottom 0 come
    // first, then left 1 and right 0.
    EXPECT_EQ(g.int32sAt(pad.inputs[3]), (std::vector<int32_t>{0, 0, 1, 0, 1, 0, 0, 0}));
    // The fill must be lower than any real value, otherwise a padded cell could win the maximum at
    // the border.
    EXPECT_EQ(g.floatAt(pad.inputs[4]), -std::numeric_limits<float>::infinity());
    // Height and width grow from 8 to 8 + 1 + 0 = 9; batch and depth stay as they were.
    EXPECT_EQ(extentsOf(pad.outputs[0]), (Ids{1, 9, 9, 2}));
    const Node& pool = g.op(1);
    EXPECT_EQ(pool.info.padding, 2u);
    ASSERT_EQ(pool.inputs.size(), 5u);
    // The pool must take the values and both range bounds from the pad node's outputs 0 to 2.
    // Reading the original input here would lose the border.
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(pool.inputs[i], (osprin_nn_input{pad.info.node_id, i}));
    }
    // A square window and stride cannot show the order of height and width;
    // PoolWindowIsHeightByWidth covers that with uneven numbers.
    EXPECT_EQ(g.shapeAt(pool.inputs[3]), (Ids{1, 3, 3, 1}));
    EXPECT_EQ(g.shapeAt(pool.inputs[4]), (Ids{1, 1, 1, 1}));
    // The identity activation is the output's producer.
    EXPECT_EQ(g.op(2).inputs[0].src_id, pool.info.node_id);
  }
}

// Uses the same pads as the max pool case above, but no pad node may appear. The pool is the first
// lowered node and carries its own padding code.
TEST_F(ElementwiseLoweringTest, AveragePoolKeepsExplicitPadsAsNoPadding) {
  for (OperandType type : kTypes) {
    PoolGraph p(type);
    const BuiltGraph g = build(p.make(OperationType::AVERAGE_POOL_2D, {1, 0, 1, 0, 1, 1, 3, 3, 0}));
    ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedAvgPool_8, OP_Identity}));
    EXPECT_EQ(g.op(0).info.padding, 0u);
    // A signed tensor passes through a cast to unsigned before the pool, while an unsigned one
    // comes straight from the graph input. The cast does not show up in loweredOps(), which is why
    // the expected list is the same for both types.
    EXPECT_EQ(g.producer(g.op(0).inputs[0]).op(),
              type == Q8S ? OP_CastSignedToUnsigned8 : OP_INPUT);
  }
}

TEST_F(ElementwiseLoweringTest, PoolWindowIsHeightByWidth) {
  PoolGraph p;
  // Implicit form: SAME, stride width 1 height 2, filter width 2 height 3, RELU6.
  const BuiltGraph g = build(p.make(OperationType::MAX_POOL_2D, {1, 1, 2, 2, 3, 3}, {false}));
  // The last parameter, 3, selects RELU6, so a ReluMax node follows in the place of the identity.
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedMaxPool_8, OP_QuantizedReluMax_8}));
  const Node& pool = g.op(0);
  EXPECT_EQ(pool.info.padding, 1u);
  // The host lists width before height, 2 then 3, and the node's shape wants height first: {1, 3,
  // 2, 1}. The stride below turns round in the same way, from 1 and 2 to {1, 2, 1, 1}.
  EXPECT_EQ(g.shapeAt(pool.inputs[3]), (Ids{1, 3, 2, 1}));
  EXPECT_EQ(g.shapeAt(pool.inputs[4]), (Ids{1, 2, 1, 1}));
  // The activation's upper bound follows its value, minimum and maximum, at index 3.
  EXPECT_FLOAT_EQ(g.floatAt(g.op(1).inputs[3]), 6.0f);
}

// Covers two kinds of refusal for each pool: a number of inputs that fits neither form, and an
// accepted number with the layout flag set.
TEST_F(ElementwiseLoweringTest, PoolCountAndLayoutFailures) {
  struct Case {
    OperationType op;
    std::vector<int32_t> parameters;
    std::vector<bool> layout;
    const char* message;
  };
  // With the tensor counted, the first two cases have 1 + 8 = 9 and 1 + 11 = 12 inputs, both
  // outside 7, 8, 10 and 11. The last two have 1 + 6 + 1 = 8 and 1 + 9 + 1 = 11, which pass the
  // count and so reach the layout check.
  const Case cases[] = {
      {OperationType::MAX_POOL_2D,
       {1, 1, 1, 2, 2, 0, 0, 0},
       {},
       "Need 7,8,10 or 11 inputs for prepare::max_pool_2d"},
      {OperationType::AVERAGE_POOL_2D,
       {0, 0, 0, 0, 1, 1, 2, 2, 0, 0, 0},
       {},
       "Need 7,8,10 or 11 inputs for prepare::average_pool_2d"},
      {OperationType::MAX_POOL_2D,
       {1, 1, 1, 2, 2, 0},
       {true},
       "Currently does not support NCHW data layout"},
      {OperationType::AVERAGE_POOL_2D,
       {0, 0, 0, 0, 1, 1, 2, 2, 0},
       {true},
       "Currently does not support NCHW data layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PoolGraph p;
    // The model is finished before the log capture starts, so the captured messages come from the
    // build alone.
    const Model model = p.make(c.op, c.parameters, c.layout);
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(model, &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    EXPECT_TRUE(g.loweredOps().empty());
  }
}

// ---- Two-operand operations --------------------------------------------------------------

struct BinaryGraph {
  GraphBuilder b;
  uint32_t a, c;
  // The operands get different scales and zero points on purpose. Their minimums are 0.5 * (0 -
  // 126) = -63 and 0.25 * (0 - 127) = -31.75, so a node given the ranges in the wrong order fails.
  explicit BinaryGraph(OperandType type) {
    a = b.addOperand(type, {1, 2, 2, 3}, 0.5f, zeroPointFor(type));
    c = b.addOperand(type, {1, 2, 2, 3}, 0.25f, zeroPointFor(type) + 1);
  }
  // Places the extra scalars after the two tensors, where ADD, MUL and SUB expect the activation.
  // The scalars must come from this object's own builder, because they are passed as operand
  // indices.
  Model make(OperationType op, std::vector<uint32_t> extra, OperandType outType,
             float outScale = 1.0f) {
    // A boolean output has no scale or zero point. Other types get zero point 3, which neither
    // operand uses, so the output's range cannot be mistaken for an operand's.
    const uint32_t out = outType == OperandType::TENSOR_BOOL8
                             ? b.addOperand(outType, {1, 2, 2, 3}).index()
                             : b.addOperand(outType, {1, 2, 2, 3}, outScale, 3).index();
    std::vector<uint32_t> ins{a, c};
    ins.insert(ins.end(), extra.begin(), extra.end());
    b.addOperation(op, ins, {out}).inputs({a, c}).outputs({out});
    return b.build();
  }
};

// The arithmetic node gives 32-bit results, a requantize node narrows them to the output's range,
// and an activation node follows if one is asked for. Activation 0 adds nothing, in contrast to
// the pools, which end in an identity node.
TEST_F(ElementwiseLoweringTest, ArithmeticIsFusedWithRequantizeAndActivation) {
  struct Case {
    OperationType op;
    Op dspOp;
    int32_t activation;
    Ops ops;
  };
  const Case cases[] = {
      {OperationType::ADD, OP_QuantizedAdd_8, 0, {OP_QuantizedAdd_8, OP_Requantize_32to8}},
      {OperationType::ADD, OP_QuantizedAdd_8, 3,
       {OP_QuantizedAdd_8, OP_Requantize_32to8, OP_QuantizedReluMax_8}},
      {OperationType::MUL, OP_QuantizedMul_8, 1,
       {OP_QuantizedMul_8, OP_Requantize_32to8, OP_QuantizedRelu_8}},
      {OperationType::SUB, OP_QuantizedSub_8, 2,
       {OP_QuantizedSub_8, OP_Requantize_32to8, OP_QuantizedClamp_8}},
  };
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.dspOp) + "/" + std::to_string(c.activation));
      BinaryGraph bg(type);
      const BuiltGraph g = build(bg.make(c.op, {bg.b.scalarInt32(c.activation)}, type));
      ASSERT_EQ(g.loweredOps(), c.ops);
      const Node& node = g.op(0);
      // Two values, then a minimum and maximum for each: the first operand's range is at 2 and 3,
      // the second's at 4 and 5.
      ASSERT_EQ(node.inputs.size(), 6u);
      // For Q8S this is 0.5 * (-128 + 2) = -63, the same number as for Q8.
      const float lowA = 0.5f * ((type == Q8S ? -128 : 0) - zeroPointFor(type));
      const float lowC = 0.25f * ((type == Q8S ? -128 : 0) - zeroPointFor(type) - 1);
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[2]), lowA);
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[4]), lowC);
      // Four bytes per element: the result is still 32-bit at this point, so its consumer must be
      // the requantize node and not an 8-bit one.
      EXPECT_EQ(node.outputs[0].elementsize, 4u);
      const Node& requantize = g.op(1);
      // The target minimum comes from the host output, scale 1.0 and zero point 3: -3 for Q8 and
      // -131 for Q8S.
      EXPECT_FLOAT_EQ(g.floatAt(requantize.inputs[3]), 1.0f * ((type == Q8S ? -128 : 0) - 3));
      if (c.activation == 3) {
        EXPECT_FLOAT_EQ(g.floatAt(g.op(2).inputs[3]), 6.0f);
      }
      if (c.activation == 2) {
        // Activation 2 clamps to -1 and 1, and needs both bounds, whereas ReluMax is given only
        // the upper one.
        EXPECT_FLOAT_EQ(g.floatAt(g.op(2).inputs[3]), -1.0f);
        EXPECT_FLOAT_EQ(g.floatAt(g.op(2).inputs[4]), 1.0f);
      }
    }
  }
}

// The three nodes take the same eight inputs, the output's range included. They differ in what
// follows: PRELU's result goes through a further quantize step, while MAXIMUM and MINIMUM feed the
// output as they are.
TEST_F(ElementwiseLoweringTest, MaximumAndMinimumSkipTheOutputRequantizationPreluDoesNot) {
  struct Case {
    OperationType op;
    Op dspOp;
    size_t inputs;
    bool requantizedAtOutput;
  };
  const Case cases[] = {{OperationType::MAXIMUM, OP_QuantizedMaximum_8, 8, false},
                        {OperationType::MINIMUM, OP_QuantizedMinimum_8, 8, false},
                        {OperationType::PRELU, OP_QuantizedPRelu_8, 8, true}};
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.dspOp));
      BinaryGraph bg(type);
      // Scale 2.0 with zero point 3 gives an output range of -6 to 504 for Q8 and -262 to 248 for
      // Q8S, far from either operand's.
      const BuiltGraph g = build(bg.make(c.op, {}, type, 2.0f));
      ASSERT_EQ(g.loweredOps(), Ops{c.dspOp});
      const Node& node = g.op(0);
      ASSERT_EQ(node.inputs.size(), c.inputs);
      // The output's own range comes last.
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[6]), 2.0f * ((type == Q8S ? -128 : 0) - 3));
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[7]), 2.0f * ((type == Q8S ? 127 : 255) - 3));
      // Without re-quantization the output node (or the signed cast before it) reads the
      // lowered node directly.
      const Node& fed = g.producer(g.outputNode().inputs[0]);
      // A signed output has a cast in front of it. Stepping over that cast lets one check serve
      // both types.
      const Node& source = fed.op() == OP_CastUnsignedToSigned8 ? g.producer(fed.inputs[0]) : fed;
      // Comparing two booleans tests both directions: the quantize node must be there for PRELU
      // and must be absent for the other two.
      EXPECT_EQ(source.op() == OP_Quantize, c.requantizedAtOutput);
      if (!c.requantizedAtOutput) {
        EXPECT_EQ(source.info.node_id, node.info.node_id);
      }
    }
  }
}

// Both operands bring their ranges because their scales differ, so equal codes do not mean equal
// values. The result is boolean and has no range, hence the single output.
TEST_F(ElementwiseLoweringTest, ComparisonsTakeBothTriplesAndGiveOneBooleanOutput) {
  struct Case {
    OperationType op;
    Op dspOp;
  };
  const Case cases[] = {{OperationType::EQUAL, OP_QuantizedEqual_8},
                        {OperationType::NOT_EQUAL, OP_QuantizedNotEqual_8},
                        {OperationType::LESS, OP_QuantizedLess_8},
                        {OperationType::LESS_EQUAL, OP_QuantizedLessEqual_8},
                        {OperationType::GREATER, OP_QuantizedGreater_8},
                        {OperationType::GREATER_EQUAL, OP_QuantizedGreaterEqual_8}};
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.dspOp));
      BinaryGraph bg(type);
      const BuiltGraph g = build(bg.make(c.op, {}, OperandType::TENSOR_BOOL8));
      ASSERT_EQ(g.loweredOps(), Ops{c.dspOp});
      const Node& node = g.op(0);
      ASSERT_EQ(node.inputs.size(), 6u);
      // The bounds are known when the graph is built and are therefore constant nodes.
      EXPECT_EQ(g.producer(node.inputs[2]).isConst(), true);
      // The maximums are the same for both types: 0.5 * (255 - 126) = 64.5 here, and 0.25 * (255 -
      // 127) = 32 for the second operand.
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[3]),
                      0.5f * ((type == Q8S ? 127 : 255) - zeroPointFor(type)));
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[5]),
                      0.25f * ((type == Q8S ? 127 : 255) - zeroPointFor(type) - 1));
      EXPECT_EQ(node.outputs.size(), 1u);
    }
  }
}

// The condition is one input and each choice is three, a value with its range: 1 + 2 * 3 = 7.
TEST_F(ElementwiseLoweringTest, SelectTakesTheConditionWithoutARange) {
  for (OperandType type : kTypes) {
    GraphBuilder b;
    const uint32_t condition = b.addOperand(OperandType::TENSOR_BOOL8, {1, 4});
    const uint32_t x = b.addOperand(type, {1, 4}, 0.5f, 1);
    const uint32_t y = b.addOperand(type, {1, 4}, 0.5f, 1);
    const uint32_t out = b.addOperand(type, {1, 4}, 0.5f, 1);
    b.addOperation(OperationType::SELECT, {condition, x, y}, {out})
        .inputs({condition, x, y})
        .outputs({out});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedSelect_8});
    ASSERT_EQ(g.op(0).inputs.size(), 7u);
    EXPECT_EQ(g.op(0).inputs[0], (osprin_nn_input{g.producer(g.op(0).inputs[0]).info.node_id, 0}));
    // The three tensors are model inputs, not constants. A constant at position 2 therefore has to
    // be a range bound, which means x's range comes before y.
    EXPECT_TRUE(g.producer(g.op(0).inputs[2]).isConst());
  }
}

// The fused chains produce one host output; a second one is refused before any node.
TEST_F(ElementwiseLoweringTest, FusedArithmeticWithTwoOutputsIsRefused) {
  GraphBuilder b;
  const uint32_t a = b.addOperand(Q8, {1, 4}, 0.5f, 1);
  const uint32_t c = b.addOperand(Q8, {1, 4}, 0.5f, 1);
  // Both outputs are valid operands with the same type and shape, so their number is the only
  // thing wrong with this operation.
  const uint32_t out0 = b.addOperand(Q8, {1, 4}, 1.0f, 1);
  const uint32_t out1 = b.addOperand(Q8, {1, 4}, 1.0f, 1);
  b.addOperation(OperationType::ADD, {a, c, b.scalarInt32(0)}, {out0, out1})
      .inputs({a, c})
      .outputs({out0, out1});
  testing::LogCapture logs(android::base::DEBUG);
  bool compiled = true;
  const BuiltGraph g = build(b.build(), &compiled);
  EXPECT_FALSE(compiled);
  // The message shows the expected count before the actual one, 1 == 2, and the check ties it to
  // the source it is logged from.
  EXPECT_TRUE(logs.containsAt(
      "ml/tessel/kreo/src/OsprinModel",
      "failed 1 == outputs.size() (1 == 2): addFusedQuant8Operation requires 1 output"))
      << logs.dump();
  EXPECT_TRUE(g.loweredOps().empty());
}

// ---- Single-input activations -----------------------------------------------------------

TEST_F(ElementwiseLoweringTest, SoftmaxTakesBetaAsAConstantAndKeepsItsRange) {
  for (OperandType type : kTypes) {
    GraphBuilder b;
    const uint32_t in = b.addOperand(type, {1, 8}, 0.5f, 1);
    const uint32_t beta = b.scalarFloat(0.75f);
    // For either type this covers 0 to 255/256: the zero point equals the lowest code, and the
    // step is 1/256.
    const uint32_t out = b.addOperand(type, {1, 8}, 1.0f / 256, type == Q8S ? -128 : 0);
    b.addOperation(OperationType::SOFTMAX, {in, beta}, {out}).inputs({in}).outputs({out});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedSoftmax_8});
    // The value and its range take inputs 0 to 2, which leaves beta at 3.
    ASSERT_EQ(g.op(0).inputs.size(), 4u);
    EXPECT_FLOAT_EQ(g.floatAt(g.op(0).inputs[3]), 0.75f);
  }
}

// The operations check different things. TANH counts both inputs and outputs, while HARD_SWISH
// with a second output is still lowered, so that case expects success.
TEST_F(ElementwiseLoweringTest, ActivationCountFailures) {
  struct Case {
    OperationType op;
    size_t inputs, outputs;
    const char* message;  // null: lowered
  };
  const Case cases[] = {
      {OperationType::SOFTMAX, 3, 1,
       "failed 2 == ins.size() (2 == 3): Need 2 inputs for prepare::softmax"},
      {OperationType::TANH, 2, 1, "failed 1 == ins.size() (1 == 2): Need 1 input for tanh"},
      {OperationType::TANH, 1, 2, "failed 1 == outs.size() (1 == 2): Need 1 output for tanh"},
      {OperationType::HARD_SWISH, 2, 1,
       "failed 1 == ins.size() (1 == 2): Need 1 input for HARD SWISH"},
      {OperationType::HARD_SWISH, 1, 2, nullptr},
      {OperationType::TANH, 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "lowered");
    GraphBuilder b;
    const uint32_t in = b.addOperand(Q8, {1, 8}, 0.5f, 1);
    std::vector<uint32_t> ins{in};
    // The surplus inputs are plain float scalars. They exist only to raise the count, and for
    // SOFTMAX the first of them also stands in beta's place.
    for (size_t i = 1; i < c.inputs; ++i) ins.push_back(b.scalarFloat(1.0f));
    std::vector<uint32_t> outs;
    for (size_t i = 0; i < c.outputs; ++i) outs.push_back(b.addOperand(Q8, {1, 8}, 0.5f, 1));
    b.addOperation(c.op, ins, outs).inputs({in}).outputs(outs);
    testing::LogCapture logs(android::base::DEBUG);
    // No compiled flag is passed here; a refusal is recognized by its message and by the empty
    // list of lowered nodes.
    const BuiltGraph g = build(b.build());
    if (c.message != nullptr) {
      EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
      EXPECT_TRUE(g.loweredOps().empty());
    } else {
      ASSERT_EQ(g.loweredOps().size(), 1u);
      // An output is a value with its minimum and maximum, so HARD_SWISH with two outputs gives 6
      // and TANH with one gives 3.
      EXPECT_EQ(g.op(0).outputs.size(), 3 * c.outputs);
    }
  }
}

TEST_F(ElementwiseLoweringTest, TanhLogisticAndHardSwishOverBothTypes) {
  struct Case {
    OperationType op;
    Op dspOp;
    size_t inputs;
  };
  // TANH needs only its input's value, minimum and maximum. HARD_SWISH takes two inputs more.
  const Case cases[] = {{OperationType::TANH, OP_QuantizedTanh_8, 3},
                        {OperationType::HARD_SWISH, OP_QuantizedHardSwish_8, 5}};
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      GraphBuilder b;
      const uint32_t in = b.addOperand(type, {1, 8}, 0.5f, 1);
      const uint32_t out = b.addOperand(type, {1, 8}, 0.25f, 1);
      b.addOperation(c.op, {in}, {out}).inputs({in}).outputs({out});
      const BuiltGraph g = build(b.build());
      ASSERT_EQ(g.loweredOps(), Ops{c.dspOp});
      EXPECT_EQ(g.op(0).inputs.size(), c.inputs);
    }
  }
}

// The node counts axes as if the tensor had four dimensions, so a non-negative axis moves up by 4
// minus the rank.
TEST_F(ElementwiseLoweringTest, L2NormalizationAxisIsCountedForFourDimensions) {
  struct Case {
    std::vector<uint32_t> extents;
    bool withAxis;
    int32_t axis;
    bool recounted;
    int32_t dspAxis;
  };
  // Axis 1 of a 2-dimensional tensor becomes 1 + (4 - 2) = 3. An axis of -1 already counts from
  // the end and stays -1, and with four dimensions 3 stays 3. In the last case no axis is passed,
  // so its two axis numbers are not used.
  const Case cases[] = {
      {{2, 8}, true, 1, true, 3},
      {{2, 8}, true, -1, false, -1},
      {{1, 2, 2, 8}, true, 3, false, 3},
      {{1, 2, 2, 8}, false, 0, false, 0},
  };
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.axis);
      GraphBuilder b;
      const uint32_t in = b.addOperand(type, c.extents, 0.5f, 1);
      const uint32_t out = b.addOperand(type, c.extents, 1.0f / 128, 0);
      std::vector<uint32_t> ins{in};
      uint32_t axis = 0;
      if (c.withAxis) ins.push_back(axis = b.scalarInt32(c.axis));
      b.addOperation(OperationType::L2_NORMALIZATION, ins, {out}).inputs({in}).outputs({out});
      const BuiltGraph g = build(b.build());
      ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedL2Normalize_8});
      const Node& node = g.op(0);
      // The axis is an optional fourth input after the value and its range. If the host leaves it
      // out, the node gets no default in its place.
      ASSERT_EQ(node.inputs.size(), c.withAxis ? 4u : 3u);
      if (c.withAxis) {
        EXPECT_EQ(g.int32sAt(node.inputs[3]), std::vector<int32_t>{c.dspAxis});
      }
    }
  }
}

// ---- CAST --------------------------------------------------------------------------------

TEST_F(ElementwiseLoweringTest, CastPicksItsNodeByTheTypePair) {
  struct Case {
    OperandType from, to;
    std::optional<Op> dspOp;  // none: no row, refused
    size_t inputs;
    size_t outputs;
  };
  const OperandType F32 = OperandType::TENSOR_FP32;
  const OperandType I32 = OperandType::TENSOR_INT32;
  // The input count also tells which checks apply below. 3 marks a cast between quantized types
  // that carries a range, and 2 marks a numeric cast to the signed type with its extra constant.
  const Case cases[] = {
      {F32, F32, OP_Identity, 1, 1},
      {F32, I32, OP_CastFloatToInt32, 1, 1},
      {F32, Q8, OP_CastFloatToQuant8, 1, 1},
      {F32, Q8S, OP_CastFloatToQuant8, 2, 1},  // with the signed zero code
      {I32, F32, OP_CastInt32ToFloat, 1, 1},
      {I32, I32, OP_Identity, 1, 1},
      {I32, Q8S, OP_CastInt32ToQuant8, 2, 1},
      {Q8, F32, OP_CastQuant8ToFloat, 1, 1},
      {Q8, I32, OP_CastQuant8ToInt32, 1, 1},
      {Q8, Q8S, OP_Identity, 3, 3},
      {Q8S, Q8S, OP_Identity, 3, 3},
      {OperandType::TENSOR_QUANT16_SYMM, OperandType::TENSOR_QUANT16_SYMM, OP_Identity, 3, 3},
      {OperandType::TENSOR_QUANT16_ASYMM, OperandType::TENSOR_QUANT16_ASYMM, OP_Identity, 3, 3},
      {OperandType::TENSOR_QUANT8_SYMM, OperandType::TENSOR_QUANT8_SYMM, OP_Identity, 3, 3},
      {OperandType::TENSOR_BOOL8, OperandType::TENSOR_BOOL8, OP_Identity, 1, 1},
      {Q8S, F32, std::nullopt, 0, 0},
      {F32, OperandType::TENSOR_BOOL8, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.from)) + " -> " +
                 std::to_string(static_cast<int>(c.to)));
    GraphBuilder b;
    const uint32_t in = b.addOperand(c.from, {1, 4}, 0.5f, 0);
    // Scale and zero point differ from the input's 0.5 and 0, so passing on the input's range by
    // mistake would give another minimum.
    const uint32_t out = b.addOperand(c.to, {1, 4}, 0.25f, 2);
    b.addOperation(OperationType::CAST, {in}, {out}).inputs({in}).outputs({out});
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(b.build(), &compiled);
    if (!c.dspOp) {
      EXPECT_FALSE(compiled);
      EXPECT_TRUE(g.loweredOps().empty());
      EXPECT_TRUE(logs.contains("error adding operation")) << logs.dump();
      // A refused pair has no node, so the checks on its inputs and outputs must be skipped.
      continue;
    }
    ASSERT_EQ(g.loweredOps(), Ops{*c.dspOp});
    const Node& node = g.op(0);
    ASSERT_EQ(node.inputs.size(), c.inputs);
    EXPECT_EQ(node.outputs.size(), c.outputs);
    if (c.inputs == 3) {
      // Between quantized types the values take the output's range.
      const float low = c.to == Q8S ? -128.0f : 0.0f;
      // The expected minimum is 0.25 * (0 - 2) = -0.5 for Q8 and 0.25 * (-128 - 2) = -32.5 for
      // Q8S. The 16-bit and symmetric types are left out because the low computed above is only
      // meant for these two.
      if (c.to == Q8 || c.to == Q8S) {
        EXPECT_FLOAT_EQ(g.floatAt(node.inputs[1]), 0.25f * (low - 2));
      }
    }
    if (c.inputs == 2) {
      // A numeric cast to the signed type names the code of the value 0: signed tensors
      // travel 128 above their values.
      EXPECT_EQ(g.int32sAt(node.inputs[1]), std::vector<int32_t>{128});
    }
  }
}

}  // namespace
}  // namespace lowering
}  // namespace kreo
