// The operand table: dimension adjustment, range constants, constant nodes, bounded reads and
// the conversion to the DSP's run-time records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DspGraphInspector.h"
#include "ModelFixture.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace model_test {
namespace {

using vorn::tessel::kreo::OperandInfo;

using OperandTableTest = ModelFixture;

// The row stores TENSOR_CUSTOM_BYTE extents in bytes, and getOriginalDimensions divides the last
// one by elementSize on each call: 8 bytes at size 2 give 4 elements. A size of 0 yields an extent
// of 0 instead of a division by zero. The row is a reference into the table, so changing
// elementSize affects the next call directly.
TEST_F(OperandTableTest, CustomByteLastExtentCountsElementsOfTheRowsSize) {
  GraphBuilder b;
  const uint32_t bytes = b.addOperand(OperandType::TENSOR_CUSTOM_BYTE, {1, 4, 8});
  OsprinModel& model = makeModel(b);
  OperandInfo& row = model.getOperandInfo(bytes);
  EXPECT_EQ(model.getOriginalDimensions(row), (std::vector<uint32_t>{1, 4, 8}));
  row.elementSize = 2;
  EXPECT_EQ(model.getOriginalDimensions(row), (std::vector<uint32_t>{1, 4, 4}));
  row.elementSize = 0;
  EXPECT_EQ(model.getOriginalDimensions(row), (std::vector<uint32_t>{1, 4, 0}));
}

TEST_F(OperandTableTest, UnknownBatchBecomesTheConfiguredBatchInDimensionsAndConstants) {
  // The variable has to stay set until addBatchSeqConfig has run. It is cleared straight
  // afterwards because the environment belongs to the whole process and would otherwise reach
  // later tests. getBatchSize still answers 8 after that, so the model keeps the value itself.
  setenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", "8", 1);
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 4, 4, 3}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {0, 4, 4, 3}, 0.5f, 128);
  const uint32_t constant = b.addOperand(OperandType::TENSOR_INT32, {0, 2}).int32Data({7, 9});
  b.inputs({in}).outputs({out});
  OsprinModel& model = makeAllocatedModel(b);
  ASSERT_TRUE(model.addBatchSeqConfig());
  unsetenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE");
  EXPECT_EQ(model.getBatchSize(), 8u);
  EXPECT_EQ(model.getDimensions(model.getOperandInfo(in), false),
            (std::vector<uint32_t>{8, 4, 4, 3}));

  // The constant is declared {0, 2}. The unknown first extent becomes the batch, giving {8, 2},
  // and ones are put in front until there are four extents, so the node's shape is {1, 1, 8, 2}.
  const osprin_nn_input ref = model.getTensor(constant);
  ASSERT_NE(ref.src_id, 0u);
  const std::vector<DspNode> nodes = dspNodes(model.getGraphId());
  const DspNode* node = dspNodeById(nodes, ref.src_id);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(node->info.shape, node->info.shape + 4),
            (std::vector<uint32_t>{1, 1, 8, 2}));
}

// One row of the range table. minimum and maximum are real values, scale * (q - zeroPoint) at the
// lowest and highest stored integer q, except where a type has a rule of its own.
struct RangeCase {
  OperandType type;
  float scale;
  int32_t zeroPoint;
  float minimum;
  float maximum;
};

class RangeConstantTest : public ModelFixture, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeConstantTest, HoldsTheRealBoundsOfTheTypeOnceCreated) {
  const RangeCase& c = GetParam();
  GraphBuilder b;
  const uint32_t operand = b.addOperand(c.type, {1, 2}, c.scale, c.zeroPoint);
  OsprinModel& model = makeAllocatedModel(b);
  const uint32_t graph = model.getGraphId();

  // A src_id of 0 means that no node was made, so both references are checked before their values
  // are read back from the DSP graph. Each bound is a constant node that holds exactly one float.
  const osprin_nn_input minimum = model.getQuantizationMin(operand);
  const osprin_nn_input maximum = model.getQuantizationMax(operand);
  ASSERT_NE(minimum.src_id, 0u);
  ASSERT_NE(maximum.src_id, 0u);
  const std::vector<float> low = dspConstValues<float>(graph, minimum.src_id);
  const std::vector<float> high = dspConstValues<float>(graph, maximum.src_id);
  ASSERT_EQ(low.size(), 1u);
  ASSERT_EQ(high.size(), 1u);
  EXPECT_FLOAT_EQ(low[0], c.minimum);
  EXPECT_FLOAT_EQ(high[0], c.maximum);

  // The references are cached: asking again appends nothing.
  const int count = osprin_test_node_count(graph);
  // Both the reference and the node count are compared: an equal count alone would not show that
  // the same node came back, and an equal reference alone would not show that nothing else was
  // appended.
  EXPECT_EQ(model.getQuantizationMin(operand), minimum);
  EXPECT_EQ(model.getQuantizationMax(operand), maximum);
  EXPECT_EQ(osprin_test_node_count(graph), count);
}

// TENSOR_QUANT8 gives (0 - 128) * 0.5 = -64 and (255 - 128) * 0.5 = 63.5. TENSOR_QUANT16_ASYMM
// ends at (65535 - 32768) * 0.125 = 4095.875. TENSOR_INT32 spans 2^31 * 0.5 = 1073741824 on both
// sides, despite its zero point of 5. TENSOR_FP32 has a scale of 0, and both its bounds are 0.
INSTANTIATE_TEST_SUITE_P(
    Types, RangeConstantTest,
    ::testing::Values(RangeCase{OperandType::TENSOR_QUANT8, 0.5f, 128, -64.0f, 63.5f},
                      RangeCase{OperandType::TENSOR_QUANT8_SIGNED, 0.5f, -1, -63.5f, 64.0f},
                      RangeCase{OperandType::TENSOR_QUANT8_SYMM, 0.25f, 0, -32.0f, 31.75f},
                      // The accumulator range ignores the zero point.
                      RangeCase{OperandType::TENSOR_INT32, 0.5f, 5, -1073741824.0f, 1073741824.0f},
                      RangeCase{OperandType::TENSOR_QUANT16_SYMM, 1.0f, 0, -32768.0f, 32767.0f},
                      RangeCase{OperandType::TENSOR_QUANT16_ASYMM, 0.125f, 32768, -4096.0f,
                                4095.875f},
                      RangeCase{OperandType::TENSOR_FP32, 0.0f, 0, 0.0f, 0.0f}));

// The rank decides, not the amount of data: {1, 1, 1, 2, 2} holds only four bytes and three of its
// extents are 1, yet it is refused. The logged sizes, 0 != 0, show that the check fires on an
// extent list that is already empty.
TEST_F(OperandTableTest, FiveDimensionalConstantCannotBecomeANode) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  const uint32_t constant =
      b.addOperand(OperandType::TENSOR_QUANT8, {1, 1, 1, 2, 2}, 1.0f, 0).uint8Data({1, 2, 3, 4});
  OsprinModel& model = makeAllocatedModel(b);
  // Counting before the call shows that a refused constant leaves nothing behind in the graph.
  const int before = osprin_test_node_count(model.getGraphId());
  EXPECT_EQ(model.getTensor(constant), (osprin_nn_input{0, 0}));
  EXPECT_EQ(osprin_test_node_count(model.getGraphId()), before);
  EXPECT_TRUE(logs.containsAt("ml/tessel/kreo/src/OsprinModel",
                              "failed 0ul != dimensions.size() (0 != 0): Rank must be at most 4"))
      << logs.dump();
}

TEST_F(OperandTableTest, ConstantTooLargeForThe32BitLengthIsRefusedWithoutUsingAnId) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  b.addOperand(OperandType::TENSOR_QUANT8, {1}, 1.0f, 0);
  OsprinModel& model = makeAllocatedModel(b);
  const uint8_t byte = 0;
  // The length passed below is 2^32 + 1, which would shrink to 1 if cut to 32 bits and then look
  // like a perfect match for the 1x1x1x1 shape. Comparing the last node id before and after shows
  // that the refusal comes before an id is handed out.
  const uint32_t lastId = model.getLastNodeId();
  // The data is never read: the length alone is refused.
  EXPECT_EQ(model.createTensorInternal(1, 1, 1, 1, &byte, (uint64_t{1} << 32) + 1),
            (osprin_nn_input{0, 0}));
  EXPECT_EQ(model.getLastNodeId(), lastId);
  EXPECT_TRUE(logs.contains("too large for the DSP")) << logs.dump();
}

TEST_F(OperandTableTest, TensorValuesAreBoundedByTheDataLength) {
  GraphBuilder b;
  const uint32_t none = b.addOperand(OperandType::TENSOR_INT32, {2});
  // Ten bytes hold two whole 32-bit values; the two bytes left over are not read.
  const uint32_t partial =
      b.addOperand(OperandType::TENSOR_INT32, {3}).bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0});
  const uint32_t bytes =
      b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {3}, 1.0f, 0).int8Data({-1, 0, 5});
  OsprinModel& model = makeModel(b);
  // An operand without data gives an empty list, and so does index 99, which lies past the three
  // operands of this table. Callers therefore can't tell the two apart from the result.
  EXPECT_TRUE(model.getTensorValues<int>(none).empty());
  EXPECT_EQ(model.getTensorValues<int>(partial), (std::vector<int>{1, 2}));
  EXPECT_EQ(model.getTensorValues<signed char>(bytes), (std::vector<signed char>{-1, 0, 5}));
  EXPECT_TRUE(model.getTensorValues<int>(99).empty());
}

TEST_F(OperandTableTest, ActivationAndPaddingCodesMapThroughTheirTables) {
  GraphBuilder b;
  const uint32_t missing = b.addOperand(OperandType::SCALAR_INT32);
  // These are operand indices, not the codes themselves: each scalarInt32 call adds an operand
  // holding the code and returns its index. The three tables below line up with this list by
  // position.
  const std::vector<uint32_t> codes = {b.scalarInt32(0), b.scalarInt32(1), b.scalarInt32(2),
                                       b.scalarInt32(3), b.scalarInt32(9)};
  OsprinModel& model = makeModel(b);
  using namespace vorn::tessel::kreo;
  const std::vector<op_type_enum> quantized = {OP_Identity, OP_QuantizedRelu_8, OP_QuantizedClamp_8,
                                               OP_QuantizedReluMax_8, OP_Identity};
  const std::vector<op_type_enum> floating = {OP_Identity, OP_Relu_f, OP_Clamp_f, OP_ReluMax_f,
                                              OP_Identity};
  const std::vector<osprin_nn_padding_type> padding = {NN_PAD_NA, NN_PAD_SAME, NN_PAD_VALID,
                                                       NN_PAD_NA, NN_PAD_NA};
  // The same operand is read in three ways, so a code's meaning depends on the getter: 2 is a
  // clamp as an activation but VALID as a padding. Code 9 is in neither table and falls back to
  // OP_Identity and NN_PAD_NA, as code 0 does.
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(model.getQuantizedActivation(codes[i]), quantized[i]) << "code index " << i;
    EXPECT_EQ(model.getFloatActivation(codes[i]), floating[i]) << "code index " << i;
    EXPECT_EQ(model.getPadding(codes[i]), padding[i]) << "code index " << i;
  }
  // An operand without data reads as no activation and no padding.
  EXPECT_EQ(model.getQuantizedActivation(missing), OP_Identity);
  EXPECT_EQ(model.getPadding(missing), NN_PAD_NA);
}

// An operand counts as constant when it is in neither the input nor the output list. That holds
// for the omitted operand too, although its pointer is null, so isConstant alone does not promise
// that there is data to read.
TEST_F(OperandTableTest, ConstantnessFollowsTheGraphInputAndOutputLists) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1}, 1.0f, 0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1}, 1.0f, 0);
  const uint32_t omitted = b.omittedOperand(OperandType::TENSOR_INT32);
  b.inputs({in}).outputs({out});
  OsprinModel& model = makeModel(b);
  EXPECT_TRUE(model.isInput(in));
  EXPECT_FALSE(model.isConstant(in));
  EXPECT_FALSE(model.isInput(out));
  EXPECT_FALSE(model.isConstant(out));
  EXPECT_TRUE(model.isConstant(omitted));
  EXPECT_EQ(model.getPointer(omitted), nullptr);
}

TEST_F(OperandTableTest, ReferencesLeadBackToTheLowestOperandAndKnowTheirConstants) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 1.0f, 0);
  const uint32_t constant = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 1.0f, 0).uint8Data(
      {3, 4});
  const uint32_t alias = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 1.0f, 0);
  b.inputs({in}).outputs({alias});
  OsprinModel& model = makeAllocatedModel(b);
  // The input's row gets its osprin_input here, so this has to run before the reference is looked
  // up below.
  ASSERT_TRUE(model.addInputs());
  const osprin_nn_input made = model.getTensor(constant);
  ASSERT_NE(made.src_id, 0u);
  model.getOperandInfo(alias).osprin_input = made;  // two rows carried by one node output

  EXPECT_EQ(model.getOperand(made), constant);
  EXPECT_EQ(model.getOperand(model.getOperandInfo(in).osprin_input), in);
  // An unknown reference yields the number of operands, one past the last valid index, so a caller
  // must compare against getNumOperands before using the result as an index.
  EXPECT_EQ(model.getOperand(osprin_nn_input{9999, 0}), model.getNumOperands());
  EXPECT_TRUE(model.fromConstNode(constant));
  EXPECT_FALSE(model.fromConstNode(in));  // produced by the input node
  EXPECT_FALSE(model.fromConstNode(99));
}

TEST_F(OperandTableTest, TensordefTakesTheCurrentExtentsAndRefusesRankAboveFour) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {3, 5}, 1.0f, 0);
  const uint32_t big = b.addOperand(OperandType::TENSOR_QUANT8, {1, 1, 1, 1, 2}, 1.0f, 0);
  OsprinModel& model = makeModel(b);
  // This is a copy, so the extents and memory set on it below do not reach the table. Rank 2 is
  // filled up with ones in front: {3, 5} becomes 1x1x3x5, which matches the 15 bytes of memory.
  OperandInfo row = model.getOperandInfo(in);
  uint8_t memory[15] = {};
  row.dimensions = {3, 5};
  row.buffer = memory;
  row.length = sizeof(memory);
  const osprin_nn_tensordef record = model.convertToTensordef(row);
  EXPECT_EQ(record.batches, 1u);
  EXPECT_EQ(record.height, 1u);
  EXPECT_EQ(record.width, 3u);
  EXPECT_EQ(record.depth, 5u);
  EXPECT_EQ(record.data, memory);
  EXPECT_EQ(record.dataLen, 15);
  EXPECT_EQ(record.data_valid_len, 15u);

  // The refusal is visible only in the record: the extents are 0 and data is null. The operand has
  // two elements, so again the rank of five is what counts.
  const osprin_nn_tensordef refused = model.convertToTensordef(model.getOperandInfo(big));
  EXPECT_EQ(refused.batches + refused.height + refused.width + refused.depth, 0u);
  EXPECT_EQ(refused.data, nullptr);
}

TEST_F(OperandTableTest, UpdatedOperandTakesTheRequestsExtentsAndMemory) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 2}, 1.0f, 0);
  b.inputs({in}).outputs({in});
  OsprinModel& model = makeModel(b);
  // The request is built on the model held by graph_, which makeModel fills, so makeModel has to
  // come first.
  runtime::Request request(graph_->sharedModel());
  request.setInputDimensions(0, {4, 2});
  request.setInputValues<uint8_t>(0, {1, 2, 3, 4, 5, 6, 7, 8});
  // The result is a separate row: extents, buffer and length come from the request, while
  // originalDimensions keeps the declared {0, 2}. With {4, 2} the length is 8 bytes, and reading
  // buffer[7] below reaches the last of them.
  const OperandInfo updated =
      model.getUpdatedOperand(request.getOperand(in), model.getOperandInfo(in));
  EXPECT_EQ(updated.dimensions, (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(updated.originalDimensions, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(updated.length, 8u);
  ASSERT_NE(updated.buffer, nullptr);
  EXPECT_EQ(updated.buffer[7], 8);
  // The table itself keeps what the model declared.
  EXPECT_EQ(model.getOperandInfo(in).dimensions, (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
