// Operations that move, select, reduce or resample tensor data: node inputs, the axis, mask
// and shape constants counted for four dimensions, output formats and count failures.
#include "LoweringHarness.h"

namespace kreo {
namespace lowering {
namespace {

using Ids = std::vector<uint32_t>;
using Ints = std::vector<int32_t>;

class TensorLoweringTest : public LoweringTest {};

// Most tests below run once per entry, so the unsigned and the signed type must lower to the same
// operations and constants unless a test spells out a difference.
const OperandType kTypes[] = {Q8, Q8S};
const OperandType I32 = OperandType::TENSOR_INT32;

// One operation over a graph input `in`; `outs` become the graph outputs.
struct Graph {
  GraphBuilder b;
  uint32_t in;
  // The zero point changes sign with the type. For Q8, scale 0.5 and zero point 4 give a range of
  // 0.5 x (0 - 4) = -2.0 to 0.5 x (255 - 4) = 125.5, the numbers later range checks build on.
  Graph(OperandType type, std::vector<uint32_t> extents) {
    in = b.addOperand(type, extents, 0.5f, type == Q8S ? -4 : 4);
  }
  // Repeats the scale and zero point of `in`, so an output made here covers exactly the input's
  // range. Tests that need a differing range call `b.addOperand` themselves.
  uint32_t like(OperandType type, std::vector<uint32_t> extents) {
    return b.addOperand(type, extents, 0.5f, type == Q8S ? -4 : 4);
  }
  // Adds a constant tensor. The extents must multiply out to the number of values; an empty list
  // goes with an extent of 0.
  uint32_t ints(std::vector<uint32_t> extents, const Ints& values) {
    return b.addOperand(I32, extents).int32Data(values);
  }
  // Only `in` is declared as a graph input, so every other operand in `ins` has to carry data or
  // be deliberately omitted. The order of `outs` is both the operation's and the graph's output
  // order.
  Model make(OperationType op, const std::vector<uint32_t>& ins,
             const std::vector<uint32_t>& outs) {
    b.addOperation(op, ins, outs).inputs({in}).outputs(outs);
    return b.build();
  }
};

// Where the axis constant sits in the node's inputs, and what it holds.
struct AxisCase {
  const char* name;
  OperationType op;
  std::vector<uint32_t> extents;
  int32_t axis;
  Op dspOp;
  // Index into the lowered node's inputs, not into the model operation's operands; the two orders
  // differ between operations.
  size_t position;
  int32_t expected;
};

// Builds a one-operation model with the axis at the operand position each operation expects: last
// for concatenation, second for split and gather, third for channel shuffle.
Model axisModel(const AxisCase& c, OperandType type) {
  Graph g(type, c.extents);
  std::vector<uint32_t> reduced = c.extents;
  switch (c.op) {
    case OperationType::CONCATENATION: {
      const uint32_t other = g.like(type, c.extents);
      // Data turns the second tensor into a constant, which is what brings in the cast expected
      // for signed types. The 8 bytes match extents {2, 4}, so a concatenation case with another
      // element count needs another size here.
      g.b.operand(other).data = std::vector<uint8_t>(8, 9);
      return g.make(c.op, {g.in, other, g.b.scalarInt32(c.axis)}, {g.like(type, c.extents)});
    }
    case OperationType::SPLIT:
      // Splitting into 1 part leaves a single output with the input's own extents.
      return g.make(c.op, {g.in, g.b.scalarInt32(c.axis), g.b.scalarInt32(1)},
                    {g.like(type, c.extents)});
    case OperationType::GATHER: {
      // Indices 0 and 1 pick both entries of an axis of extent 2, so the output keeps the input's
      // extents.
      const uint32_t indices = g.ints({2}, {0, 1});
      return g.make(c.op, {g.in, g.b.scalarInt32(c.axis), indices}, {g.like(type, c.extents)});
    }
    case OperationType::CHANNEL_SHUFFLE:
      // The first scalar is the group count; 2 groups divide the shuffled axis of extent 4 evenly.
      return g.make(c.op, {g.in, g.b.scalarInt32(2), g.b.scalarInt32(c.axis)},
                    {g.like(type, c.extents)});
    default: {  // ARGMAX, ARGMIN
      reduced.pop_back();
      // The result holds positions rather than quantized values, so it is a plain int32 tensor
      // without scale or zero point.
      const uint32_t out = g.b.addOperand(I32, reduced);
      return g.make(c.op, {g.in, g.b.scalarInt32(c.axis)}, {out});
    }
  }
}

TEST_F(TensorLoweringTest, AxesAreCountedForTheRightAlignedTensor) {
  // Shapes are padded with leading ones to four dimensions, so an axis moves up by 4 - rank. For
  // {2, 4}, axis 1 becomes 1 + 2 = 3; for {2, 3, 4}, axis 0 becomes 0 + 1 = 1. Where a negative
  // axis is kept, -1 still names the last axis after padding, because the added dimensions are all
  // in front.
  const AxisCase cases[] = {
      {"concat shift", OperationType::CONCATENATION, {2, 4}, 1, OP_QuantizedConcat_8, 0, 3},
      // A negative axis counts from the end: -1 of a rank-2 tensor is its last axis.
      {"concat shift negative", OperationType::CONCATENATION, {2, 4}, -1, OP_QuantizedConcat_8,
       0, 3},
      {"split wrap negative", OperationType::SPLIT, {2, 4}, -1, OP_QuantizedSplit_8, 0, 3},
      {"split wrap", OperationType::SPLIT, {2, 4}, 1, OP_QuantizedSplit_8, 0, 3},
      {"gather wrap", OperationType::GATHER, {2, 3, 4}, 0, OP_QuantizedGather_8, 4, 1},
      {"argmax keeps negative", OperationType::ARGMAX, {1, 2, 3, 4}, -1, OP_QuantizedArgMax_8,
       1, -1},
      {"argmax", OperationType::ARGMAX, {1, 2, 3, 4}, 3, OP_QuantizedArgMax_8, 1, 3},
      {"argmin", OperationType::ARGMIN, {3, 4}, 0, OP_QuantizedArgMin_8, 1, 2},
      {"channel shuffle keeps negative", OperationType::CHANNEL_SHUFFLE, {2, 4}, -1,
       OP_QuantizedChannelShuffle_8, 1, -1},
      {"channel shuffle", OperationType::CHANNEL_SHUFFLE, {2, 4}, 1, OP_QuantizedChannelShuffle_8,
       1, 3},
  };
  for (OperandType type : kTypes) {
    for (const AxisCase& c : cases) {
      SCOPED_TRACE(c.name);
      const BuiltGraph g = build(axisModel(c, type));
      // A signed constant tensor reaches the node through a cast.
      const Ops expected = type == Q8S && c.op == OperationType::CONCATENATION
                               ? Ops{OP_CastSignedToUnsigned8, c.dspOp}
                               : Ops{c.dspOp};
      ASSERT_EQ(g.loweredOps(), expected);
      // The operation under test comes last, after the cast if there is one, so its index is the
      // length of the expected list minus one.
      const Node& node = g.op(expected.size() - 1);
      // Must be an ASSERT: the next line indexes the inputs with this position.
      ASSERT_GT(node.inputs.size(), c.position);
      EXPECT_EQ(g.int32sAt(node.inputs[c.position]), Ints{c.expected});
    }
  }
}

TEST_F(TensorLoweringTest, ConcatenationListsTensorsThenMinimumsThenMaximums) {
  Graph g(Q8, {2, 4});
  // Scale 0.25 and zero point 8 give a range of -2.0 to 61.75. The minimum equals that of `in`, so
  // only the maximums, 125.5 against 61.75, show that the ranges are listed in tensor order.
  const uint32_t other =
      g.b.addOperand(Q8, {2, 4}, 0.25f, 8).uint8Data(std::vector<uint8_t>(8, 9));
  const uint32_t out = g.like(Q8, {2, 8});
  const BuiltGraph built =
      build(g.make(OperationType::CONCATENATION, {g.in, other, g.b.scalarInt32(1)}, {out}));
  // Graph inputs and constants do not appear in this list, although both feed the node as the
  // producer checks below show.
  ASSERT_EQ(built.loweredOps(), Ops{OP_QuantizedConcat_8});
  const Node& node = built.op(0);
  // One axis, then a tensor, a minimum and a maximum for each of the 2 inputs, then 2 values for
  // the output range: 1 + 2 x 3 + 2 = 9.
  ASSERT_EQ(node.inputs.size(), 9u);
  EXPECT_EQ(built.producer(node.inputs[1]).op(), OP_INPUT);
  EXPECT_TRUE(built.producer(node.inputs[2]).isConst());  // the second tensor is a constant
  EXPECT_FLOAT_EQ(built.floatAt(node.inputs[3]), 0.5f * -4);
  EXPECT_FLOAT_EQ(built.floatAt(node.inputs[4]), 0.25f * -8);
  EXPECT_FLOAT_EQ(built.floatAt(node.inputs[5]), 0.5f * 251);
  EXPECT_FLOAT_EQ(built.floatAt(node.inputs[6]), 0.25f * 247);
  // Past the per-tensor ranges comes the output's own range, starting with its minimum.
  EXPECT_FLOAT_EQ(built.floatAt(node.inputs[7]), 0.5f * -4);
  // The node writes the output's range: no re-quantization at the graph output.
  EXPECT_EQ(built.outputNode().inputs[0].src_id, node.info.node_id);
}

TEST_F(TensorLoweringTest, ReductionsListTheirDistinctAxes) {
  struct Case {
    OperationType op;
    Op dspOp;
    Ints axes;
    Ints expected;
  };
  // Axes are normalized, shifted for padding and then stripped of duplicates. With rank 3, {0, -3,
  // 2} first becomes {0, 0, 2}, then {1, 1, 3}, and ends as {1, 3}. An empty list stays empty
  // instead of being expanded to all axes.
  const Case cases[] = {
      {OperationType::MEAN, OP_QuantizedMean_8, {0, -3, 2}, {1, 3}},
      {OperationType::MEAN, OP_QuantizedMean_8, {}, {}},
      {OperationType::REDUCE_MIN, OP_QuantizedReduceMin_8, {-1}, {3}},
      {OperationType::REDUCE_MAX, OP_QuantizedReduceMax_8, {1, 1}, {2}},
  };
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.dspOp));
      Graph g(type, {2, 3, 4});
      // The extent follows the list length, so the case without axes passes a constant tensor of
      // extent 0.
      const uint32_t axes = g.ints({static_cast<uint32_t>(c.axes.size())}, c.axes);
      const BuiltGraph built =
          build(g.make(c.op, {g.in, axes, g.b.scalarInt32(1)}, {g.like(type, {2, 3, 4})}));
      ASSERT_EQ(built.loweredOps(), Ops{c.dspOp});
      ASSERT_EQ(built.op(0).inputs.size(), 4u);
      // The axes follow the tensor and its range, which puts them in the last of the four inputs.
      EXPECT_EQ(built.int32sAt(built.op(0).inputs[3]), c.expected);
    }
  }
}

TEST_F(TensorLoweringTest, ReductionWithoutConstantAxesIsRefused) {
  // Uses the builder directly because `Graph::make` declares only one graph input, and here the
  // axes must be one too.
  GraphBuilder b;
  const uint32_t in = b.addOperand(Q8, {2, 3}, 0.5f, 4);
  // No data is attached: the axis values are unknown while the graph is being built, so they
  // cannot be turned into a node constant.
  const uint32_t axes = b.addOperand(I32, {1});
  const uint32_t out = b.addOperand(Q8, {2}, 0.5f, 4);
  b.addOperation(OperationType::MEAN, {in, axes, b.scalarInt32(0)}, {out})
      .inputs({in, axes})
      .outputs({out});
  // Has to exist before `build` runs, or messages logged during lowering would be missed.
  testing::LogCapture logs(android::base::DEBUG);
  // Starts as true so that the false checked below can only have been written by `build`.
  bool compiled = true;
  const BuiltGraph g = build(b.build(), &compiled);
  EXPECT_FALSE(compiled);
  EXPECT_TRUE(g.loweredOps().empty());
  // The refusal is expected to be quiet: the compilation fails without a log line containing this
  // prefix.
  EXPECT_EQ(logs.count("ml/tessel/kreo/src/OsprinOperationsPrepare::"), 0u) << logs.dump();
}

TEST_F(TensorLoweringTest, ReduceSumRequantizesItsThirtyTwoBitSum) {
  Graph g(Q8, {2, 3});
  const uint32_t axes = g.ints({1}, {1});
  // The output has its own scale and zero point, so its range differs from the input's and the
  // test can tell which one the requantization uses.
  const uint32_t out = g.b.addOperand(Q8, {2}, 2.0f, 3);
  const BuiltGraph built =
      build(g.make(OperationType::REDUCE_SUM, {g.in, axes, g.b.scalarInt32(0)}, {out}));
  ASSERT_EQ(built.loweredOps(), (Ops{OP_QuantizedReduceSum_8, OP_Requantize_32to8}));
  const Node& sum = built.op(0);
  // Axis 1 of a rank-2 tensor becomes 1 + 2 = 3.
  EXPECT_EQ(built.int32sAt(sum.inputs[3]), Ints{3});
  ASSERT_EQ(sum.outputs.size(), 3u);
  // Four bytes per element: the sum is still 32 bits wide here and is narrowed only by the second
  // node.
  EXPECT_EQ(sum.outputs[0].elementsize, 4u);
  const Node& requantize = built.op(1);
  ASSERT_EQ(requantize.inputs.size(), 5u);
  // The sum and its two further outputs feed the requantization in the same order, output i to
  // input i.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requantize.inputs[i], (osprin_nn_input{sum.info.node_id, i}));
  }
  // Into the output's range (2.0 x (0 - 3) to 2.0 x (255 - 3)), not the input's: the sum of
  // three inputs of up to 125.5 each would not fit the input's range.
  EXPECT_FLOAT_EQ(built.floatAt(requantize.inputs[3]), -6.0f);
  EXPECT_FLOAT_EQ(built.floatAt(requantize.inputs[4]), 504.0f);
  // Compares node references, not values: the minimum must come from a different source than the
  // one the sum reads for its input.
  EXPECT_NE(requantize.inputs[3], sum.inputs[1]);
  EXPECT_EQ(requantize.outputs[0].elementsize, 1u);
}

// Bit i of a mask stands for dimension i. Padding {4, 6} to four dimensions puts two in front, so
// each mask shifts left by 2: 1 becomes 4, 2 becomes 8 and 3 becomes 12. Three different masks
// also show that their order is kept.
TEST_F(TensorLoweringTest, StridedSliceMasksMoveWithTheDimensions) {
  for (OperandType type : kTypes) {
    Graph g(type, {4, 6});
    const uint32_t begin = g.ints({2}, {0, 0});
    const uint32_t end = g.ints({2}, {2, 3});
    const uint32_t strides = g.ints({2}, {1, 1});
    const BuiltGraph built = build(g.make(
        OperationType::STRIDED_SLICE,
        {g.in, begin, end, strides, g.b.scalarInt32(1), g.b.scalarInt32(2), g.b.scalarInt32(3)},
        {g.like(type, {2, 3})}));
    ASSERT_EQ(built.loweredOps(), Ops{OP_QuantizedStridedSlice_8});
    const Node& node = built.op(0);
    ASSERT_EQ(node.inputs.size(), 9u);
    // Unlike the masks, the begin list is passed on as given, with two entries rather than four.
    EXPECT_EQ(built.int32sAt(node.inputs[1]), (Ints{0, 0}));
    EXPECT_EQ(built.int32sAt(node.inputs[4]), Ints{4});
    EXPECT_EQ(built.int32sAt(node.inputs[5]), Ints{8});
    EXPECT_EQ(built.int32sAt(node.inputs[6]), Ints{12});
  }
}

TEST_F(TensorLoweringTest, TransposeWithoutPermutationReversesTheDimensions) {
  for (OperandType type : kTypes) {
    for (bool given : {false, true}) {
      Graph g(type, {2, 3, 4});
      // An omitted operand still takes its place in the operand list but has no value, which
      // selects the default order.
      const uint32_t permutation = given ? g.ints({3}, {0, 2, 1}) : g.b.omittedOperand(I32).index();
      const BuiltGraph built = build(g.make(
          OperationType::TRANSPOSE, {g.in, permutation},
          {g.like(type, given ? std::vector<uint32_t>{2, 4, 3} : std::vector<uint32_t>{4, 3, 2})}));
      ASSERT_EQ(built.loweredOps(), Ops{OP_QuantizedTranspose_8});
      // The permutation stays in the tensor's own rank, without the shift that axes get elsewhere.
      // The default for rank 3 is {2, 1, 0}, which turns {2, 3, 4} into {4, 3, 2}.
      EXPECT_EQ(built.int32sAt(built.op(0).inputs[1]), given ? (Ints{0, 2, 1}) : (Ints{2, 1, 0}));
    }
  }
}

TEST_F(TensorLoweringTest, PadV2PadByteFollowsTheSignedCarry) {
  struct Case {
    OperandType type;
    int32_t value;
    uint8_t byte;
  };
  // Signed data is carried as unsigned bytes by adding 128, and the pad value has to move with it:
  // -128 becomes 0x00 and 5 becomes 133, or 0x85. For the unsigned type 5 stays 0x05.
  for (const Case& c : {Case{Q8S, -128, 0x00}, Case{Q8, 5, 0x05}, Case{Q8S, 5, 0x85}}) {
    SCOPED_TRACE(c.value);
    Graph g(c.type, {1, 2, 2, 1});
    // One before and after pair per dimension. Height and width each gain 1 + 1, so 2 x 2 grows to
    // 4 x 4.
    const uint32_t paddings = g.ints({4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
    const BuiltGraph built =
        build(g.make(OperationType::PAD_V2, {g.in, paddings, g.b.scalarInt32(c.value)},
                     {g.like(c.type, {1, 4, 4, 1})}));
    ASSERT_EQ(built.loweredOps(), Ops{OP_QuantizedPadV2_8});
    const Node& node = built.op(0);
    ASSERT_EQ(node.inputs.size(), 5u);
    // The pad value follows the paddings as a single byte, not as the 32-bit scalar the model
    // supplied.
    EXPECT_EQ(built.values<uint8_t>(node.inputs[4]), std::vector<uint8_t>{c.byte});
  }
}

// The align-corners and half-pixel options reach the node as the first bytes of their
// operands, whatever those hold.
TEST_F(TensorLoweringTest, ResizeSizesFromScalesOrExtents) {
  for (OperandType type : kTypes) {
    struct Case {
      OperationType op;
      Op dspOp;
      // Chooses whether the model gives two float scales or an explicit width and height.
      bool scales;
      std::vector<uint8_t> flags;  // layout, align corners, half pixel centers: first bytes
      // Height first, then width, the order in which the node takes them.
      Ints size;
      Ints alignAndHalf;
    };
    // With scales, 5 x 1.5 = 7.5 is cut down to 7, and leaving out the flags yields 0 for both
    // options. The 5 and 2 in the last case show that a flag byte is not reduced to 0 or 1.
    const Case cases[] = {
        {OperationType::RESIZE_BILINEAR, OP_QuantizedResizeBilinear_8, true, {}, {7, 7}, {0, 0}},
        {OperationType::RESIZE_BILINEAR,
         OP_QuantizedResizeBilinear_8,
         false,
         {0, 1, 0},
         {9, 8},
         {1, 0}},
        {OperationType::RESIZE_NEAREST_NEIGHBOR,
         OP_QuantizedResizeNearestNeighbor_8,
         false,
         {0, 0, 1},
         {9, 8},
         {0, 1}},
        {OperationType::RESIZE_NEAREST_NEIGHBOR,
         OP_QuantizedResizeNearestNeighbor_8,
         false,
         {0, 5, 2},
         {9, 8},
         {5, 2}},
    };
    for (const Case& c : cases) {
      Graph g(type, {1, 5, 5, 2});
      std::vector<uint32_t> ins{g.in};
      if (c.scales) {
        ins.push_back(g.b.scalarFloat(1.5f));
        ins.push_back(g.b.scalarFloat(1.5f));
      } else {
        // The model lists width before height while the node wants the reverse, so different
        // values are used: 8 and 9 here must come out as {9, 8}.
        ins.push_back(g.b.scalarInt32(8));  // width
        ins.push_back(g.b.scalarInt32(9));  // height
      }
      // Appended in operand order, so the layout byte must come first even though only the other
      // two are checked. An empty list adds no operands.
      for (uint8_t flag : c.flags) ins.push_back(g.b.addOperand(OperandType::BOOL).bytes({flag}));
      const std::vector<uint32_t> outExtents{1, static_cast<uint32_t>(c.size[0]),
                                             static_cast<uint32_t>(c.size[1]), 2};
      const BuiltGraph built = build(g.make(c.op, ins, {g.like(type, outExtents)}));
      ASSERT_EQ(built.loweredOps(), Ops{c.dspOp});
      const Node& node = built.op(0);
      ASSERT_EQ(node.inputs.size(), 6u);
      EXPECT_EQ(built.int32sAt(node.inputs[1]), c.size);
      EXPECT_EQ(built.int32sAt(node.inputs[4]), Ints{c.alignAndHalf[0]});
      EXPECT_EQ(built.int32sAt(node.inputs[5]), Ints{c.alignAndHalf[1]});
    }
  }
}

TEST_F(TensorLoweringTest, ReshapesCarryTheirTargetShape) {
  struct Case {
    OperationType op;
    std::vector<uint32_t> in, out;
    Ints shape;
  };
  // The expected shape is not always the output's extents: squeeze and reshape pass on two
  // entries, while expand dims pads {8, 1, 3} to {1, 8, 1, 3}.
  const Case cases[] = {
      {OperationType::SQUEEZE, {1, 8, 1, 3}, {8, 3}, {8, 3}},
      {OperationType::EXPAND_DIMS, {8, 3}, {8, 1, 3}, {1, 8, 1, 3}},
      {OperationType::RESHAPE, {2, 6}, {3, 4}, {3, 4}},
  };
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      Graph g(type, c.in);
      std::vector<uint32_t> ins{g.in};
      // The target shape doubles as the model's operand here, so a reshape case must have exactly
      // two entries or the extent {2} no longer fits.
      if (c.op == OperationType::RESHAPE) ins.push_back(g.ints({2}, c.shape));
      if (c.op == OperationType::EXPAND_DIMS) ins.push_back(g.b.scalarInt32(1));
      // Removing dimensions 0 and 2, both of extent 1, turns {1, 8, 1, 3} into {8, 3}.
      if (c.op == OperationType::SQUEEZE) ins.push_back(g.ints({2}, {0, 2}));
      const BuiltGraph built = build(g.make(c.op, ins, {g.like(type, c.out)}));
      ASSERT_EQ(built.loweredOps(), Ops{OP_QuantizedReshape});
      const Node& node = built.op(0);
      ASSERT_EQ(node.inputs.size(), 4u);
      EXPECT_EQ(built.int32sAt(node.inputs[1]), c.shape);
    }
  }
}

TEST_F(TensorLoweringTest, TopKRoutesValuesAndIndices) {
  for (OperandType type : kTypes) {
    Graph g(type, {2, 6});
    const uint32_t values = g.like(type, {2, 3});
    const uint32_t indices = g.b.addOperand(I32, {2, 3});
    const BuiltGraph built =
        build(g.make(OperationType::TOPK_V2, {g.in, g.b.scalarInt32(3)}, {values, indices}));
    ASSERT_EQ(built.loweredOps(), Ops{OP_QuantizedTopK_8});
    const Node& node = built.op(0);
    ASSERT_EQ(node.inputs.size(), 4u);
    EXPECT_EQ(built.int32sAt(node.inputs[1]), Ints{3});
    ASSERT_EQ(node.outputs.size(), 4u);
    EXPECT_EQ(node.outputs[0].elementsize, 1u);
    EXPECT_EQ(node.outputs[1].elementsize, 4u);  // the indices
    // The indices are padded like any other tensor: {2, 3} becomes {1, 1, 2, 3}.
    EXPECT_EQ(extentsOf(node.outputs[1]), (Ids{1, 1, 2, 3}));
    EXPECT_EQ(node.outputs[2].elementsize, 4u);  // the values' range
    // The indices reach the graph output straight from node output 1.
    EXPECT_EQ(built.outputNode().inputs[1], (osprin_nn_input{node.info.node_id, 1}));
  }
}

TEST_F(TensorLoweringTest, SpaceAndDepthMovesTakeTheirParameters) {
  struct Case {
    const char* name;
    OperationType op;
    Op dspOp;
    // Adds the operands that follow the input and returns their indices. It takes the graph
    // because an index is only meaningful in the builder that created it.
    std::function<std::vector<uint32_t>(Graph&)> parameters;
    size_t inputs;
    // Node input holding the checked constant. It varies: the block size sits at 1, the slice
    // sizes at 2, and the paddings of a pad at 3.
    size_t parameterPosition;
    Ints parameter;
  };
  const Case cases[] = {
      {"space to batch",
       OperationType::SPACE_TO_BATCH_ND,
       OP_SpaceToBatchND_8,
       [](Graph& g) {
         return std::vector<uint32_t>{g.ints({2}, {2, 2}), g.ints({2, 2}, {0, 0, 0, 0})};
       },
       5,
       1,
       {2, 2}},
      {"batch to space",
       OperationType::BATCH_TO_SPACE_ND,
       OP_BatchToSpaceND_8,
       [](Graph& g) {
         // Only block sizes are given, yet the node has a further input: the four zeros expected
         // at position 2 are filled in by the lowering.
         return std::vector<uint32_t>{g.ints({2}, {1, 1})};
       },
       5,
       2,
       {0, 0, 0, 0}},
      {"space to depth",
       OperationType::SPACE_TO_DEPTH,
       OP_SpaceToDepth_8,
       [](Graph& g) { return std::vector<uint32_t>{g.b.scalarInt32(2)}; },
       4,
       1,
       {2}},
      {"depth to space with layout",
       OperationType::DEPTH_TO_SPACE,
       OP_DepthToSpace_8,
       [](Graph& g) {
         // The layout flag is consumed by the lowering: the node has 4 inputs, as many as for
         // space to depth, which is given no layout.
         return std::vector<uint32_t>{g.b.scalarInt32(1), g.b.scalarBool(false)};
       },
       4,
       1,
       {1}},
      {"tile",
       OperationType::TILE,
       OP_QuantizedTile_8,
       [](Graph& g) {
         return std::vector<uint32_t>{g.ints({4}, {1, 1, 1, 1})};
       },
       4,
       1,
       {1, 1, 1, 1}},
      {"slice",
       OperationType::SLICE,
       OP_QuantizedSlice_8,
       [](Graph& g) {
         return std::vector<uint32_t>{g.ints({4}, {0, 0, 0, 0}), g.ints({4}, {1, 4, 4, 4})};
       },
       5,
       2,
       {1, 4, 4, 4}},
      {"pad",
       OperationType::PAD,
       OP_QuantizedPad_8,
       [](Graph& g) {
         return std::vector<uint32_t>{g.ints({4, 2}, {0, 0, 0, 0, 0, 0, 0, 0})};
       },
       4,
       3,
       {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (OperandType type : kTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Graph g(type, {1, 4, 4, 4});
      std::vector<uint32_t> ins{g.in};
      // The graph must exist before this call, which adds operands to it.
      const std::vector<uint32_t> extra = c.parameters(g);
      ins.insert(ins.end(), extra.begin(), extra.end());
      const BuiltGraph built = build(g.make(c.op, ins, {g.like(type, {1, 4, 4, 4})}));
      ASSERT_EQ(built.loweredOps(), Ops{c.dspOp});
      const Node& node = built.op(0);
      ASSERT_EQ(node.inputs.size(), c.inputs);
      EXPECT_EQ(built.int32sAt(node.inputs[c.parameterPosition]), c.parameter);
    }
  }
}

TEST_F(TensorLoweringTest, CountFailuresNameTheirCondition) {
  struct Case {
    OperationType op;
    // Does not count `in`, so the total in each message is one higher: 3 extra inputs are reported
    // as 3 == 4.
    size_t extraInputs;
    size_t outputs;
    const char* message;
  };
  // The cases with two outputs use a valid input count, so that the output check is the one that
  // fails.
  const Case cases[] = {
      {OperationType::SPACE_TO_BATCH_ND, 3, 1,
       "failed 3 == ins.size() (3 == 4): Need 3 inputs for prepare::space_to_batch_nd"},
      {OperationType::BATCH_TO_SPACE_ND, 2, 1,
       "failed 2 == ins.size() (2 == 3): Need 2 inputs for prepare::batch_to_space_nd"},
      {OperationType::SPACE_TO_DEPTH, 2, 1,
       "failed 2 == ins.size() (2 == 3): Need 2 inputs for prepare::space_to_depth"},
      {OperationType::SPACE_TO_DEPTH, 1, 2,
       "failed 1 == outs.size() (1 == 2): Need 1 output for prepare::space_to_depth"},
      {OperationType::DEPTH_TO_SPACE, 3, 1, "Need 2 or 3 inputs for prepare::depth_to_space"},
      {OperationType::DEPTH_TO_SPACE, 1, 2,
       "failed 1 == outs.size() (1 == 2): Need 1 output for prepare::depth_to_space"},
      {OperationType::CONCATENATION, 1, 1,
       "failed 3 <= ins.size() (3 <= 2): Need at least 3 inputs for prepare::concatenation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Graph g(Q8, {1, 4, 4, 4});
    std::vector<uint32_t> ins{g.in};
    // Every extra operand is the same int32 scalar, whatever the operation would expect there, so
    // the count failure has to be reported without relying on operand types.
    for (size_t i = 0; i < c.extraInputs; ++i) ins.push_back(g.b.scalarInt32(1));
    std::vector<uint32_t> outs;
    for (size_t i = 0; i < c.outputs; ++i) outs.push_back(g.like(Q8, {1, 4, 4, 4}));
    // Built before the log capture starts, so the captured text comes from `build` alone.
    const Model model = g.make(c.op, ins, outs);
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph built = build(model, &compiled);
    EXPECT_FALSE(compiled);
    // Matches a part of the log, so text around the condition may change without breaking the
    // test.
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    EXPECT_TRUE(built.loweredOps().empty());
  }
}

}  // namespace
}  // namespace lowering
}  // namespace kreo
