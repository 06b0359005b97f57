// Graph construction: batch configuration, the input node and its casts, dispatch through
// the lowering table, the output node and its re-quantization, and the refusal of host
// graphs that name operands outside the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DspGraphInspector.h"
#include "ModelFixture.h"
#include "OsprinOps.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace model_test {
namespace {

using namespace vorn::tessel::kreo;
using vorn::tessel::EXECUTION_PERFORMANCE_FAST;

// Given to containsAt along with the expected text, so a check holds only for lines logged by the
// model's own source.
constexpr const char* kModelSource = "ml/tessel/kreo/src/OsprinModel";

// Sets the batch size property for the length of a scope; a null value removes it. The environment
// belongs to the whole process, so two of these should not overlap: the one that ends first clears
// the value for both.
class BatchProperty {
 public:
  explicit BatchProperty(const char* value) {
    if (value != nullptr)
      setenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", value, 1);
    else
      unsetenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE");
  }
  // The variable is removed, not put back, so a value set before the test run does not survive the
  // first use of this class.
  ~BatchProperty() { unsetenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE"); }
};

using ConstructionTest = ModelFixture;

// The whole text must be a number from the accepted range, or the result is 0, the same as with no
// property. 1024 is the largest accepted value, "8x" fails on its trailing letter, and the
// twenty-digit number, too large for 64 bits, must give 0 and not a wrapped value.
TEST(MaxBatchSizeTest, OnlyADecimalBelow1025Counts) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"8", 8},    {"1024", 1024}, {"1025", 0},
      {"2000", 0}, {"8x", 0},      {"-1", 0},
      {"", 0},     {"x", 0},       {"99999999999999999999", 0}};
  for (const auto& [text, expected] : cases) {
    BatchProperty property(text);
    EXPECT_EQ(OsprinModel::getMaxBatchSize(), expected) << "property \"" << text << "\"";
  }
  // Built after the loop, when the last property of the loop is already gone, so this checks a
  // variable that is really absent.
  BatchProperty unset(nullptr);
  EXPECT_EQ(OsprinModel::getMaxBatchSize(), 0);
}

// One quantized RELU from input 0 to the graph output, with the given extents.
GraphBuilder reluGraph(const std::vector<std::vector<uint32_t>>& inputs,
                       const std::vector<uint32_t>& outputDims) {
  GraphBuilder b;
  std::vector<uint32_t> in;
  for (const auto& dims : inputs)
    in.push_back(b.addOperand(OperandType::TENSOR_QUANT8, dims, 0.5f, 128));
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, outputDims, 0.5f, 128);
  // Only the first input is consumed, so inputs must not be empty. The others exist as graph
  // edges, which is all the batch configuration looks at.
  b.addOperation(OperationType::RELU, {in[0]}, {out});
  b.inputs(in).outputs({out});
  return b;
}

TEST_F(ConstructionTest, BatchConfigurationNamesTheBatchAxisOfEveryGraphEdge) {
  BatchProperty property("8");
  // A leading extent of 0 marks an unknown batch. The first two inputs have one; the third input
  // and the output are fully known.
  OsprinModel& model =
      makeAllocatedModel(reluGraph({{0, 224, 224, 3}, {0, 10}, {2, 3}}, {1, 224, 224, 3}));
  ASSERT_TRUE(model.addBatchSeqConfig());
  EXPECT_EQ(model.getBatchSize(), 8u);

  const uint32_t graph = model.getGraphId();
  const std::vector<DspNode> nodes = dspNodes(graph);
  ASSERT_FALSE(nodes.empty());
  // The configuration node is appended after the constants it reads, so it is the last node of the
  // graph.
  const DspNode& config = nodes.back();
  ASSERT_EQ(config.info.operation, static_cast<uint32_t>(OP_BatchSeqConfig));
  ASSERT_EQ(config.inputs.size(), 3u);
  // Nothing consumes this node: it only carries settings, so it has no outputs.
  EXPECT_EQ(config.info.num_outputs, 0u);
  EXPECT_EQ(dspConstValues<int32_t>(graph, config.inputs[0].src_id), (std::vector<int32_t>{8}));
  // One entry for each graph input, giving the batch axis after right-aligning into four
  // dimensions, or -1 where the batch is known. {0, 224, 224, 3} gives 0, {0, 10} gives 0 + (4 -
  // 2) = 2, and {2, 3} gives -1.
  EXPECT_EQ(dspConstValues<int32_t>(graph, config.inputs[1].src_id),
            (std::vector<int32_t>{0, 2, -1}));
  // The same list for the graph outputs. The only output has a known batch of 1, hence -1.
  EXPECT_EQ(dspConstValues<int32_t>(graph, config.inputs[2].src_id), (std::vector<int32_t>{-1}));
}

TEST_F(ConstructionTest, KnownBatchesNeedNoConfiguration) {
  OsprinModel& model = makeAllocatedModel(reluGraph({{1, 4, 4, 3}}, {1, 4, 4, 3}));
  // Having nothing to configure counts as success: the step returns true, the batch size stays 0
  // and no node is appended.
  ASSERT_TRUE(model.addBatchSeqConfig());
  EXPECT_EQ(model.getBatchSize(), 0u);
  EXPECT_EQ(osprin_test_node_count(model.getGraphId()), 0);
}

TEST_F(ConstructionTest, WithoutThePropertyTheLastConfiguredBatchIsUsed) {
  {
    // This block must come first. It leaves 12 behind as the last configured batch, and the
    // property itself is gone when the block ends.
    BatchProperty property("12");
    OsprinModel& model = makeAllocatedModel(reluGraph({{0, 4}}, {0, 4}));
    ASSERT_TRUE(model.addBatchSeqConfig());
    EXPECT_EQ(model.getBatchSize(), 12u);
  }
  // A rejected value is treated like a missing one, so each new model falls back to the 12 that an
  // earlier model configured. That value therefore outlives the model that read it.
  for (const char* ignored : {"8x", "-1", "2000"}) {
    BatchProperty property(ignored);
    OsprinModel& model = makeAllocatedModel(reluGraph({{0, 4}}, {0, 4}));
    ASSERT_TRUE(model.addBatchSeqConfig());
    EXPECT_EQ(model.getBatchSize(), 12u) << "property \"" << ignored << "\"";
  }
}

TEST_F(ConstructionTest, SignedInputEntersThroughACastAndKeepsItsRangeConstants) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, 0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, 0);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  OsprinModel& model = makeAllocatedModel(b);
  ASSERT_TRUE(model.addInputs());
  const uint32_t graph = model.getGraphId();
  const std::vector<DspNode> nodes = dspNodes(graph);
  const OperandInfo& row = model.getOperandInfo(in);
  // The operand's registered source is the cast and not the input node, so operations that read
  // this operand receive unsigned data.
  const DspNode* cast = dspNodeById(nodes, row.osprin_input.src_id);
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->info.operation, static_cast<uint32_t>(OP_CastSignedToUnsigned8));
  EXPECT_EQ(row.osprin_input.output_idx, 0u);
  ASSERT_EQ(cast->inputs.size(), 3u);
  // The cast reads the very constants recorded in the operand's row, not copies with equal values.
  // The comparison is by node id and output index.
  EXPECT_EQ(cast->inputs[1], row.minInput);
  EXPECT_EQ(cast->inputs[2], row.maxInput);
  const DspNode* input = dspNodeById(nodes, cast->inputs[0].src_id);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->info.operation, static_cast<uint32_t>(OP_INPUT));
  // With scale 0.5 and zero point 0, the signed codes -128 and 127 decode to -64 and 63.5. The
  // cast changes the codes but not this real range.
  EXPECT_EQ(dspConstValues<float>(graph, row.minInput.src_id), (std::vector<float>{-64.0f}));
  EXPECT_EQ(dspConstValues<float>(graph, row.maxInput.src_id), (std::vector<float>{63.5f}));
}

// The input and output share the type and zero point given here. low and high are the real range
// of the output operand, whose scale is 0.5.
struct OutputCase {
  OperandType type;
  int32_t zeroPoint;
  std::vector<uint32_t> tail;  // operation ids after the RELU, ending with the output node
  float low;
  float high;
};

class OutputNodeTest : public ModelFixture, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputNodeTest, EightBitOutputsAreBroughtBackToTheirDeclaredRange) {
  const OutputCase& c = GetParam();
  GraphBuilder b;
  // The input scale is half that of the output, so the two ranges differ: -32 to 31.75 against -64
  // to 63.5. A quantize node that took the input's range would be caught.
  const uint32_t in = b.addOperand(c.type, {1, 4}, 0.25f, c.zeroPoint);
  const uint32_t out = b.addOperand(c.type, {1, 4}, 0.5f, c.zeroPoint);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  OsprinModel& model = makeAllocatedModel(b);
  // The order matters: addInputs registers the sources that the operations read, and addOperations
  // registers the result that addOutputs connects. Each step needs the one before it.
  ASSERT_TRUE(model.addInputs());
  ASSERT_TRUE(model.addOperations());
  ASSERT_TRUE(model.addOutputs());

  const uint32_t graph = model.getGraphId();
  std::vector<uint32_t> operations = dspOperations(graph);
  const auto relu =
      std::find(operations.begin(), operations.end(), static_cast<uint32_t>(OP_QuantizedRelu_8));
  // Must stop the test when the node is absent, because relu + 1 would then step past the end.
  ASSERT_NE(relu, operations.end());
  // Comparing everything after the RELU leaves out the nodes on the input side, which differ
  // between the two types. Constants are not in this list, so those appended in between do not
  // disturb it.
  EXPECT_EQ(std::vector<uint32_t>(relu + 1, operations.end()), c.tail);

  // The quantize node takes the declared range of the output as its bounds.
  const std::vector<DspNode> nodes = dspNodes(graph);
  // Points into nodes, which must stay alive and unchanged while it is used.
  const DspNode* quantize = nullptr;
  for (const DspNode& node : nodes)
    if (node.info.operation == OP_Quantize) quantize = &node;
  ASSERT_NE(quantize, nullptr);
  ASSERT_EQ(quantize->inputs.size(), 3u);
  EXPECT_EQ(dspConstValues<float>(graph, quantize->inputs[1].src_id), (std::vector<float>{c.low}));
  EXPECT_EQ(dspConstValues<float>(graph, quantize->inputs[2].src_id), (std::vector<float>{c.high}));
}

// Both rows decode to the same range: 0.5 * (0 - 128) and 0.5 * (-128 - 0) are both -64. They
// differ in the tail, where the signed output needs a cast after the quantize node, since that
// node works on unsigned codes.
INSTANTIATE_TEST_SUITE_P(Types, OutputNodeTest,
                         ::testing::Values(OutputCase{OperandType::TENSOR_QUANT8,
                                                      128,
                                                      {OP_Dequantize, OP_Quantize, OP_OUTPUT},
                                                      -64.0f,
                                                      63.5f},
                                           OutputCase{OperandType::TENSOR_QUANT8_SIGNED,
                                                      0,
                                                      {OP_Dequantize, OP_Quantize,
                                                       OP_CastUnsignedToSigned8, OP_OUTPUT},
                                                      -64.0f,
                                                      63.5f}));

TEST_F(ConstructionTest, SignedOutputWithoutRequantizationIsOnlyCastBack) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, 0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, 0);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  OsprinModel& model = makeAllocatedModel(b);
  ASSERT_TRUE(model.addInputs());
  ASSERT_TRUE(model.addOperations());
  // Cleared after the operations are added and before addOutputs, the step that acts on it. The
  // dequantize and quantize pair then disappears, while the cast stays because the type still
  // requires it.
  model.getOperandInfo(out).requantizeOutput = false;
  ASSERT_TRUE(model.addOutputs());
  const std::vector<uint32_t> operations = dspOperations(model.getGraphId());
  // Guards the end() - 3 below, which needs at least three operations.
  ASSERT_GE(operations.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(operations.end() - 3, operations.end()),
            (std::vector<uint32_t>{OP_QuantizedRelu_8, OP_CastUnsignedToSigned8, OP_OUTPUT}));
}

TEST_F(ConstructionTest, UnregisteredOutputFailsTheOutputNode) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  OsprinModel& model = makeAllocatedModel(reluGraph({{1, 4}}, {1, 4}));
  ASSERT_TRUE(model.addInputs());
  // addOperations is left out on purpose, so no node has produced the output. Its source still has
  // the zero value {0, 0}, which the model takes to mean unregistered, and both sides of the
  // logged comparison print alike.
  EXPECT_FALSE(model.addOutputs());
  EXPECT_TRUE(logs.containsAt(kModelSource,
                              "failed operand.osprin_input != osprin_nn_input{} (osprin_nn_input{"
                              ".src_id: 0, .output_idx: 0} != osprin_nn_input{.src_id: 0, "
                              ".output_idx: 0}): output operand has not been registered"))
      << logs.dump();
}

// Host graphs that name operands the table does not have, or give an operation no inputs.
struct MalformedCase {
  const char* name;
  std::vector<uint32_t> operationInputs;
  std::vector<uint32_t> operationOutputs;
  std::vector<uint32_t> graphInputs;
  std::vector<uint32_t> graphOutputs;
  const char* line;
};

class MalformedGraphTest : public ModelFixture,
                           public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedGraphTest, PrepareRefusesItWithALogLineAndDiscardsTheGraph) {
  const MalformedCase& c = GetParam();
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);  // 0
  b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);  // 1
  // The operation and the graph edges are written straight into the host model, so the bad indices
  // reach prepare unchanged.
  b.model().operations.push_back({OperationType::RELU, c.operationInputs, c.operationOutputs});
  b.model().inputs = c.graphInputs;
  b.model().outputs = c.graphOutputs;
  OsprinModel& model = makeModel(b);
  // The model is not allocated beforehand here: prepare does the whole build, including the
  // cleanup after a failure.
  EXPECT_FALSE(model.prepare(EXECUTION_PERFORMANCE_FAST, 0));
  EXPECT_TRUE(logs.containsAt(kModelSource, c.line)) << logs.dump();
  // Exactly one such line: the first failure ends the build, and the cleanup is reported once.
  EXPECT_EQ(logs.countExact(android::base::ERROR,
                            "Something went wrong. Clearing the model and aborting."),
            1u);
  // The failed build was torn down.
  EXPECT_EQ(osprin_test_node_count(model.getGraphId()), -1);
}

// The table holds operands 0 and 1 only. Each row breaks one list and leaves the rest valid, so
// the logged line can come only from the check for that list.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedGraphTest,
    ::testing::Values(
        MalformedCase{"InputOutOfRange", {7}, {1}, {0}, {1},
                      "failed index < operands.size() (7 < 2): Error: operation input 0 is not an "
                      "operand"},
        MalformedCase{"OutputOutOfRange", {0}, {9}, {0}, {1},
                      "failed index < operands.size() (9 < 2): Error: operation output 0 is not an "
                      "operand"},
        MalformedCase{"NoInputs", {}, {1}, {0}, {1},
                      "failed numInputs > 0 (0 > 0): Error: operation has no inputs"},
        MalformedCase{"GraphInputOutOfRange", {0}, {1}, {5}, {1},
                      "failed index < operands.size() (5 < 2): graph input is not an operand"},
        MalformedCase{"GraphOutputOutOfRange", {0}, {1}, {0}, {6},
                      "failed index < operands.size() (6 < 2): graph output is not an operand"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(ConstructionTest, OemOperationNeedsASecondInputForItsKey) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(OperationType::OEM_SPLIT, {in}, {out}).inputs({in}).outputs({out});
  OsprinModel& model = makeAllocatedModel(b);
  // OEM operations take their key from the second input, so the count has to be checked before
  // that input is read. It fails ahead of any use of the input's node, which is why addInputs is
  // not needed here.
  EXPECT_FALSE(model.addOperations());
  EXPECT_TRUE(logs.containsAt(
      kModelSource, "failed operation->getNumInputs() >= 2 (1 >= 2): Need at least 2 inputs for OEM op"))
      << logs.dump();
}

TEST_F(ConstructionTest, OperationWithoutALoweringIsNotFound) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
  // RELU has a lowering for quantized tensors, so it is the float type that leaves this key
  // without an entry.
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  OsprinModel& model = makeAllocatedModel(b);
  EXPECT_FALSE(model.addOperations());
  EXPECT_TRUE(logs.contains("Operation not found")) << logs.dump();
}

TEST_F(ConstructionTest, OemLstmWithFiveInputsFailsBeforeAnyNodeAfterTheGraphIsAllocated) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  // Keeps the graph readable after the failed prepare has discarded it. Without this the node
  // count below would be -1, and an empty graph could not be told from a missing one.
  osprin_test_retain_graphs(1);
  GraphBuilder b;
  std::vector<uint32_t> ins;
  // One input fewer than the six the operation requires.
  for (int i = 0; i < 5; ++i)
    ins.push_back(b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 1.0f, 0));
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 1.0f, 0);
  b.addOperation(OperationType::OEM_LSTM, ins, {out}).inputs({ins[0]}).outputs({out});
  OsprinModel& model = makeModel(b);
  EXPECT_FALSE(model.prepare(EXECUTION_PERFORMANCE_FAST, 0));
  // A nonzero id together with a count of 0 shows that the graph was created before the operation
  // was refused, and that no node had been appended by then.
  EXPECT_NE(model.getGraphId(), 0u);
  EXPECT_EQ(osprin_test_node_count(model.getGraphId()), 0);
  // The setting belongs to the library, not to this model, so it must be reset for the tests that
  // expect a discarded graph to be gone. The checks above do not end the test on failure, so this
  // line is still reached.
  osprin_test_retain_graphs(0);
  EXPECT_TRUE(logs.containsAt(
      kModelSource, "failed 6 == operation->getNumInputs() (6 == 5): OEM LSTM op requires 6 inputs"))
      << logs.dump();
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
