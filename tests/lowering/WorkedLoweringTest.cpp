// The single-node lowerings (activations, quantize, dequantize) and the dispatch through the
// lowering table: which keys exist, what an absent key does, and the OEM keying.
#include "LoweringHarness.h"

namespace kreo {
namespace lowering {
namespace {

// Pairs a quantized type with its parameters and decodes its lowest and highest codes into the
// real range that the range constants must match. For kSigned that is 0.5 * (-128 + 3) = -62.5 up
// to 0.5 * (127 + 3) = 65.
struct Quant {
  OperandType type;
  float scale;
  int32_t zeroPoint;
  float min() const { return scale * ((type == Q8S ? -128 : 0) - zeroPoint); }
  float max() const { return scale * ((type == Q8S ? 127 : 255) - zeroPoint); }
};

// Both zero points are nonzero, so a range computed without the zero point would not match: the
// unsigned minimum would come out as 0 and not -5.
const Quant kUnsigned{Q8, 0.5f, 10};
const Quant kSigned{Q8S, 0.5f, -3};

// One row per operation that lowers to a single DSP node. The node reads the data, its minimum and
// its maximum, then the bounds.
struct Activation {
  const char* name;
  OperationType operation;
  Op dspOp;
  std::vector<float> bounds;  // constants after the triple
  // Chooses a float output operand, and with it a node with one output where the quantized results
  // have three.
  bool floatOutput;
};

// The bounds are listed in input order: RELU1 passes its lower bound and then its upper one, while
// RELU6 passes only the upper.
const Activation kActivations[] = {
    {"relu", OperationType::RELU, OP_QuantizedRelu_8, {}, false},
    {"relu1", OperationType::RELU1, OP_QuantizedClamp_8, {-1.0f, 1.0f}, false},
    {"relu6", OperationType::RELU6, OP_QuantizedReluMax_8, {6.0f}, false},
    {"logistic", OperationType::LOGISTIC, OP_QuantizedLogistic_8, {}, false},
    {"dequantize", OperationType::DEQUANTIZE, OP_Dequantize, {}, true},
};

class WorkedLoweringTest : public LoweringTest {};

TEST_F(WorkedLoweringTest, SingleNodeActivationsTakeTheTripleAndTheirBounds) {
  for (const Quant& q : {kUnsigned, kSigned}) {
    for (const Activation& a : kActivations) {
      SCOPED_TRACE(std::string(a.name) + (q.type == Q8S ? " signed" : " unsigned"));
      GraphBuilder b;
      const uint32_t in = b.addOperand(q.type, {1, 2, 2, 1}, q.scale, q.zeroPoint);
      const uint32_t out = a.floatOutput
                               ? b.addOperand(OperandType::TENSOR_FP32, {1, 2, 2, 1}).index()
                               : b.addOperand(q.type, {1, 2, 2, 1}, q.scale, q.zeroPoint).index();
      b.addOperation(a.operation, {in}, {out}).inputs({in}).outputs({out});
      const BuiltGraph g = build(b.build());
      // The signed graphs hold an input cast too, yet the expected list names only the activation:
      // loweredOps leaves the graph-edge nodes out.
      ASSERT_EQ(g.loweredOps(), Ops{a.dspOp});
      const Node& node = g.op(0);
      // This has to stop the test on a mismatch, because the lines below index the inputs up to 3
      // + bounds.size() - 1.
      ASSERT_EQ(node.inputs.size(), 3 + a.bounds.size());
      EXPECT_EQ(node.info.padding, 0u);
      // Signed inputs reach the node through the input cast, unsigned ones directly.
      EXPECT_EQ(g.producer(node.inputs[0]).op(),
                q.type == Q8S ? OP_CastSignedToUnsigned8 : OP_INPUT);
      // For DEQUANTIZE the range can only come from the input, as its output is float and carries
      // no scale or zero point.
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[1]), q.min());
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[2]), q.max());
      for (size_t i = 0; i < a.bounds.size(); ++i) {
        EXPECT_FLOAT_EQ(g.floatAt(node.inputs[3 + i]), a.bounds[i]);
        // The ids must rise with the position, so the bound constants are appended in the order in
        // which the node reads them. Only RELU1 has two bounds: its -1 at input 3 must have a
        // lower id than its 1 at input 4.
        if (i > 0) {
          EXPECT_LT(node.inputs[2 + i].src_id, node.inputs[3 + i].src_id);
        }
      }
      // A float result has no range outputs.
      EXPECT_EQ(node.outputs.size(), a.floatOutput ? 1u : 3u);
    }
  }
}

TEST_F(WorkedLoweringTest, QuantizeTakesTheOutputRange) {
  for (const Quant& q : {kUnsigned, kSigned}) {
    SCOPED_TRACE(q.type == Q8S ? "signed" : "unsigned");
    GraphBuilder b;
    // The float input is declared without a scale or zero point, so the range constants can only
    // be taken from the output operand.
    const uint32_t in = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
    const uint32_t out = b.addOperand(q.type, {1, 4}, q.scale, q.zeroPoint);
    b.addOperation(OperationType::QUANTIZE, {in}, {out}).inputs({in}).outputs({out});
    const BuiltGraph g = build(b.build());
    // A signed output still gives OP_Quantize alone in this list, with the range of the signed
    // type as its bounds.
    ASSERT_EQ(g.loweredOps(), Ops{OP_Quantize});
    const Node& node = g.op(0);
    ASSERT_EQ(node.inputs.size(), 3u);
    EXPECT_EQ(g.producer(node.inputs[0]).op(), OP_INPUT);
    EXPECT_FLOAT_EQ(g.floatAt(node.inputs[1]), q.min());  // -5.0 for the unsigned output
    EXPECT_FLOAT_EQ(g.floatAt(node.inputs[2]), q.max());  // 122.5
  }
}

TEST_F(WorkedLoweringTest, KeysWithoutALoweringFailTheCompile) {
  struct Case {
    const char* name;
    // A function rather than a finished model, so each graph is built inside the loop, under its
    // own log capture.
    std::function<Model()> make;
  };
  const Case cases[] = {
      {"half-float cast",
       [] {
         GraphBuilder b;
         const uint32_t in = b.addOperand(OperandType::TENSOR_FLOAT16, {1, 4});
         const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
         b.addOperation(OperationType::CAST, {in}, {out}).inputs({in}).outputs({out});
         return b.build();
       }},
      {"unsigned quantized lstm",
       [] {
         // One input is far too few for an LSTM, but the lookup by key fails first, so the operand
         // count does not come into play.
         GraphBuilder b;
         const uint32_t in = b.addOperand(Q8, {1, 4}, 0.5f, 0);
         const uint32_t out = b.addOperand(Q8, {1, 4}, 0.5f, 0);
         b.addOperation(OperationType::QUANTIZED_LSTM, {in}, {out}).inputs({in}).outputs({out});
         return b.build();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(android::base::DEBUG);
    // Starts as true so that the check below passes only when build itself reports the failure.
    bool compiled = true;
    const BuiltGraph g = build(c.make(), &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(logs.contains("Operation not found")) << logs.dump();
    // A failed compile must not leave part of a lowering behind.
    EXPECT_TRUE(g.loweredOps().empty());
  }
}

// OEM operations are keyed by their second input: a first input of another type does not
// matter. The axis is counted for the tensor right-aligned into four dimensions; a negative
// one counts from the end (-1 of a rank-2 tensor is its last axis, 3 of four, not 1).
TEST_F(WorkedLoweringTest, OemSplitIsKeyedByItsSecondInputAndShiftsItsAxis) {
  struct Case {
    int32_t axis;
    int32_t dspAxis;
  };
  // Both spellings name the last axis of a rank-2 tensor: -1 becomes 2 - 1 = 1, and right-aligning
  // into four dimensions adds 4 - 2, which gives 3.
  for (const Case& c : {Case{-1, 3}, Case{1, 3}}) {
    SCOPED_TRACE(c.axis);
    GraphBuilder b;
    // A float scalar stands ahead of the tensor. Were the key taken from this input, the quantized
    // split would not be chosen.
    const uint32_t first = b.scalarFloat(0.0f);
    const uint32_t in = b.addOperand(Q8, {4, 6}, 0.5f, 3);
    const uint32_t splits = b.scalarInt32(2);
    const uint32_t axis = b.scalarInt32(c.axis);
    // Splitting the 6 columns in two gives 3 for each output, and both keep the quantization of
    // the input.
    const uint32_t out0 = b.addOperand(Q8, {4, 3}, 0.5f, 3);
    const uint32_t out1 = b.addOperand(Q8, {4, 3}, 0.5f, 3);
    b.addOperation(OperationType::OEM_SPLIT, {first, in, splits, axis}, {out0, out1})
        .inputs({in})
        .outputs({out0, out1});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedSplit_8});
    const Node& node = g.op(0);
    ASSERT_EQ(node.inputs.size(), 4u);
    // The DSP node takes the axis first and the data second, unlike the host operation, where the
    // tensor comes before the axis.
    EXPECT_EQ(g.int32sAt(node.inputs[0]), std::vector<int32_t>{c.dspAxis});
    EXPECT_EQ(g.producer(node.inputs[1]).op(), OP_INPUT);
    // Two data outputs and one shared range.
    EXPECT_EQ(node.outputs.size(), 4u);
  }
}

TEST_F(WorkedLoweringTest, SplitCountFailuresNameTheirCondition) {
  struct Case {
    const char* name;
    OperationType operation;
    bool oem;
    int32_t splits;
    size_t extraInputs;  // beyond the form's count
    const char* message;
  };
  // Each case breaks one condition and keeps the other: 3 splits come with the right number of
  // inputs, and an extra input comes with 2 splits for 2 outputs. The message therefore tells
  // which check fired.
  const Case cases[] = {
      {"oem split, 3 splits into 2 outputs", OperationType::OEM_SPLIT, true, 3, 0,
       "failed (size_t) model->getScalar<int32_t>(ins[2]) == outs.size() (3 == 2): Number of "
       "outputs is incorrect"},
      {"oem split with 5 inputs", OperationType::OEM_SPLIT, true, 2, 1,
       "failed 4 == ins.size() (4 == 5): Need 4 inputs for OEM Split"},
      {"split, 3 splits into 2 outputs", OperationType::SPLIT, false, 3, 0,
       "failed (size_t) model->getScalar<int32_t>(ins[2]) == outs.size() (3 == 2): Number of "
       "outputs is incorrect"},
      {"split with 4 inputs", OperationType::SPLIT, false, 2, 1,
       "failed 3 == ins.size() (3 == 4): Need 3 inputs for OEM Split"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const uint32_t in = b.addOperand(Q8, {4, 6}, 0.5f, 3);
    std::vector<uint32_t> ins;
    if (c.oem) ins.push_back(b.scalarInt32(0));
    ins.push_back(in);
    // The two forms order their scalars differently: OEM_SPLIT has the split count before the
    // axis, SPLIT has it after. With the leading OEM input counted, the split count is ins[2] in
    // both, as the messages say.
    if (c.oem) {
      ins.push_back(b.scalarInt32(c.splits));
      ins.push_back(b.scalarInt32(1));
    } else {
      ins.push_back(b.scalarInt32(1));
      ins.push_back(b.scalarInt32(c.splits));
    }
    // Extra inputs go at the end, so the positions of the tensor, the axis and the split count do
    // not move.
    for (size_t i = 0; i < c.extraInputs; ++i) ins.push_back(b.scalarInt32(0));
    const uint32_t out0 = b.addOperand(Q8, {4, 3}, 0.5f, 3);
    const uint32_t out1 = b.addOperand(Q8, {4, 3}, 0.5f, 3);
    b.addOperation(c.operation, ins, {out0, out1}).inputs({in}).outputs({out0, out1});
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(b.build(), &compiled);
    EXPECT_FALSE(compiled);
    // The text is matched together with the source that logged it, so the same words from
    // elsewhere would not pass.
    EXPECT_TRUE(logs.containsAt("ml/tessel/kreo/src/OsprinOperationsPrepare", c.message))
        << logs.dump();
    EXPECT_TRUE(g.loweredOps().empty());
  }
}

}  // namespace
}  // namespace lowering
}  // namespace kreo
