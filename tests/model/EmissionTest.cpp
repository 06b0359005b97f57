// Node emission: node ids, input and output validation, signed-constant casts, registration,
// output formats, split outputs, padded extents and activation arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "DspGraphInspector.h"
#include "ModelFixture.h"
#include "OsprinOps.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace model_test {
namespace {

using namespace vorn::tessel::kreo;

using EmissionTest = ModelFixture;

// These tests emit nodes straight through the model's operation calls and check the result from
// two sides. One side is the reference the model keeps for each operand, a node id with an output
// index. The other is the node list read back from the graph. Most tests declare operands in a
// GraphBuilder, take an allocated model, emit, then use the registered src_id to find the node and
// check its inputs or outputs. Tests of refused calls also match the log line, with this constant
// as its source.
constexpr const char* kModelSource = "ml/tessel/kreo/src/OsprinModel";

// The order is tensor, minimum, maximum, so element i becomes input i of a node given this list
// unchanged. The cast test relies on that when it compares the relu's input 1 with in[1].
std::vector<osprin_nn_input> triple(OsprinModel& model, uint32_t index) {
  const osprin_nn_input tensor = model.getTensor(index);
  const osprin_nn_input minimum = model.getQuantizationMin(index);
  const osprin_nn_input maximum = model.getQuantizationMax(index);
  return {tensor, minimum, maximum};
}

TEST_F(EmissionTest, InvalidInputOrOutputFailsBeforeANodeIdIsUsed) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  const uint32_t out = b.addOperand(OperandType::TENSOR_INT32, {1, 2});
  OsprinModel& model = makeAllocatedModel(b);
  // Read before the constant is made, so the constant takes lastId + 1 and the first accepted
  // operation lastId + 2. A refused call that used up an id would push that last number to lastId
  // + 3 or beyond.
  const uint32_t lastId = model.getLastNodeId();
  const osprin_nn_input constant = model.createShape(1, 1, 1, 1);
  const std::vector<osprin_nn_output> outputs = model.getOsprinOutputs({out});

  // The valid constant comes first and the empty reference {0, 0} second, so a check of the first
  // input alone would miss it. The return value 0 means failure, which is why no node may have id
  // 0.
  EXPECT_EQ(model.addOperationInternal(OP_Identity, NN_PAD_NA, {constant, {0, 0}}, outputs), 0u);
  EXPECT_TRUE(logs.containsAt(kModelSource, "error adding operation: one or more inputs is invalid"));
  // Now the input is good and only the second output, a zeroed descriptor, is at fault, so the
  // message must be the one about outputs.
  EXPECT_EQ(model.addOperationInternal(OP_Identity, NN_PAD_NA, {constant},
                                       {outputs[0], osprin_nn_output{}}),
            0u);
  EXPECT_TRUE(logs.containsAt(kModelSource, "error adding operation: one or more outputs is invalid"));

  // The next node gets the id right after the constant's.
  EXPECT_EQ(model.addOperationInternal(OP_Identity, NN_PAD_NA, {constant}, outputs), lastId + 2);
}

TEST_F(EmissionTest, SignedConstantsAreCastOnTheWayInAndOnTheWayOut) {
  GraphBuilder b;
  const uint32_t constant =
      b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, 0).int8Data({-4, -1, 0, 3});
  const uint32_t produced = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, 0);
  const uint32_t again = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 4}, 0.5f, 0);
  OsprinModel& model = makeAllocatedModel(b);
  const uint32_t graph = model.getGraphId();

  const std::vector<osprin_nn_input> in = triple(model, constant);
  ASSERT_TRUE(model.addBasicOperation(OP_QuantizedRelu_8, NN_PAD_NA, in, {produced}));
  std::vector<DspNode> nodes = dspNodes(graph);
  // The host operand is registered to the relu itself, not to the cast. The cast is found one step
  // further back, through the relu's input 0.
  const DspNode* relu = dspNodeById(nodes, model.getOperandInfo(produced).osprin_input.src_id);
  ASSERT_NE(relu, nullptr);
  const DspNode* cast = dspNodeById(nodes, relu->inputs.at(0).src_id);
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->info.operation, static_cast<uint32_t>(OP_CastSignedToUnsigned8));
  // The cast takes the whole triple, range included, although the relu swaps only its data input
  // for the cast's result.
  EXPECT_EQ(cast->inputs, in);
  // Cast ids come after the id of the node that asked for them.
  EXPECT_GT(cast->info.node_id, relu->info.node_id);
  // Only the data input is converted; its range constants are plain floats.
  EXPECT_EQ(relu->inputs.at(1), in[1]);

  // A signed tensor that a node produced is not a constant: no cast.
  const int before = osprin_test_node_count(graph);
  // The count was taken before triple() runs, so a rise of exactly one also shows that asking for
  // the range of a produced tensor adds no constants. A cast here would make it two.
  ASSERT_TRUE(
      model.addBasicOperation(OP_QuantizedRelu_8, NN_PAD_NA, triple(model, produced), {again}));
  EXPECT_EQ(osprin_test_node_count(graph), before + 1);

  // Towards the output node the cast goes the other way.
  ASSERT_TRUE(model.addBasicOperation(OP_OUTPUT, NN_PAD_NA, {in[0]}, {}));
  // The earlier list is a copy from before the output node existed, so it has to be fetched again.
  // The lookups made in it, relu and cast, are not used past this point.
  nodes = dspNodes(graph);
  // The output node is expected last in the list, so the cast it reads from must be listed ahead
  // of it.
  const DspNode& output = nodes.back();
  ASSERT_EQ(output.info.operation, static_cast<uint32_t>(OP_OUTPUT));
  const DspNode* outCast = dspNodeById(nodes, output.inputs.at(0).src_id);
  ASSERT_NE(outCast, nullptr);
  EXPECT_EQ(outCast->info.operation, static_cast<uint32_t>(OP_CastUnsignedToSigned8));
}

TEST_F(EmissionTest, RegisteringAnOutputTwiceFailsAndNamesThePresentProducer) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  const uint32_t in =
      b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 1.0f, 0).uint8Data({1, 2, 3, 4});
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 1.0f, 0);
  OsprinModel& model = makeAllocatedModel(b);
  ASSERT_TRUE(model.addBasicOperation(OP_QuantizedRelu_8, NN_PAD_NA, triple(model, in), {out}));
  // Kept so that the refused second call can be shown to leave the first registration in place.
  const osprin_nn_input first = model.getOperandInfo(out).osprin_input;
  EXPECT_FALSE(model.addBasicOperation(OP_QuantizedRelu_8, NN_PAD_NA, triple(model, in), {out}));
  EXPECT_EQ(model.getOperandInfo(out).osprin_input, first);
  EXPECT_TRUE(
      logs.containsAt(kModelSource,
                      "failed operand.osprin_input == osprin_nn_input{} (osprin_nn_input{.src_id: " +
                    std::to_string(first.src_id) +
                    ", .output_idx: 0} == osprin_nn_input{.src_id: 0, .output_idx: 0}): "
                    "Error: operation output has already been registered"))
      << logs.dump();
}

// A quantized operand takes three consecutive node outputs: data, minimum, maximum. The int32
// operand takes one. With the quantized operand first, it holds outputs 0 to 2 and the
// accumulators land on 3, four in all.
TEST_F(EmissionTest, RangedOutputsGetThreeNodeOutputsAndOthersOne) {
  GraphBuilder b;
  const uint32_t in =
      b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 1.0f, 0).uint8Data({1, 2, 3, 4});
  const uint32_t quantized = b.addOperand(OperandType::TENSOR_QUANT8, {2, 3}, 1.0f, 0);
  const uint32_t accumulators = b.addOperand(OperandType::TENSOR_INT32, {1, 3});
  OsprinModel& model = makeAllocatedModel(b);
  ASSERT_TRUE(model.addBasicOperation(OP_Identity, NN_PAD_NA, triple(model, in),
                                      {quantized, accumulators}));
  const uint32_t node = model.getOperandInfo(quantized).osprin_input.src_id;
  EXPECT_EQ(model.getOperandInfo(quantized).osprin_input, (osprin_nn_input{node, 0}));
  EXPECT_EQ(model.getOperandInfo(quantized).minInput, (osprin_nn_input{node, 1}));
  EXPECT_EQ(model.getOperandInfo(quantized).maxInput, (osprin_nn_input{node, 2}));
  EXPECT_EQ(model.getOperandInfo(accumulators).osprin_input, (osprin_nn_input{node, 3}));
  // An operand without a range keeps the empty reference for its minimum.
  EXPECT_EQ(model.getOperandInfo(accumulators).minInput, (osprin_nn_input{0, 0}));

  const std::vector<DspNode> nodes = dspNodes(model.getGraphId());
  const DspNode* emitted = dspNodeById(nodes, node);
  ASSERT_NE(emitted, nullptr);
  ASSERT_EQ(emitted->outputs.size(), 4u);
  EXPECT_EQ(emitted->outputs[0].elementsize, 1u);
  // Shapes are aligned to the right in four dimensions and filled with 1 in front, so {2, 3}
  // becomes {1, 1, 2, 3}.
  EXPECT_EQ(std::vector<uint32_t>(emitted->outputs[0].max_sizes, emitted->outputs[0].max_sizes + 4),
            (std::vector<uint32_t>{1, 1, 2, 3}));
  EXPECT_EQ(emitted->outputs[1].elementsize, 4u);
  EXPECT_EQ(emitted->outputs[3].elementsize, 4u);
  EXPECT_EQ(emitted->outputs[3].max_sizes[3], 3u);
}

TEST_F(EmissionTest, OutputFormatPlacesAndRegistersEachSlot) {
  GraphBuilder b;
  const uint32_t in =
      b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 1.0f, 0).uint8Data({1, 2, 3, 4});
  const uint32_t indices = b.addOperand(OperandType::TENSOR_INT32, {1, 2});
  const uint32_t values = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 1.0f, 0);
  OsprinModel& model = makeAllocatedModel(b);
  // The node gives the values first, then their minimum, then the indices; the host lists
  // the indices first. The values' maximum comes from no node output.
  const std::vector<int32_t> format = {2, 0, 1, -1};
  // The format has one entry per host slot, and each entry is a node output index. The indices use
  // slot 0 and the values slots 1 to 3 for data, minimum and maximum. So {2, 0, 1, -1} sends the
  // indices to output 2, the values to 0 and their minimum to 1.
  ASSERT_TRUE(model.addBasicOperationWithOutputFormat(OP_Identity, NN_PAD_NA, triple(model, in),
                                                      {indices, values}, format));
  const uint32_t node = model.getOperandInfo(indices).osprin_input.src_id;
  EXPECT_EQ(model.getOperandInfo(indices).osprin_input, (osprin_nn_input{node, 2}));
  EXPECT_EQ(model.getOperandInfo(values).osprin_input, (osprin_nn_input{node, 0}));
  EXPECT_EQ(model.getOperandInfo(values).minInput, (osprin_nn_input{node, 1}));
  // The slot marked -1 stays unregistered.
  EXPECT_EQ(model.getOperandInfo(values).maxInput, (osprin_nn_input{0, 0}));

  const std::vector<DspNode> nodes = dspNodes(model.getGraphId());
  const DspNode* emitted = dspNodeById(nodes, node);
  ASSERT_NE(emitted, nullptr);
  // Four slots give only three node outputs, because -1 declares none.
  ASSERT_EQ(emitted->outputs.size(), 3u);
  EXPECT_EQ(emitted->outputs[0].elementsize, 1u);  // the 8-bit values
  EXPECT_EQ(emitted->outputs[1].elementsize, 4u);  // their minimum
  EXPECT_EQ(emitted->outputs[2].elementsize, 4u);  // the int32 indices
  EXPECT_EQ(emitted->outputs[2].max_sizes[3], 2u);
}

// The pieces take outputs 0 to 2, and the shared minimum and maximum follow at 3 and 4. That makes
// five outputs, where a range for each piece would make nine.
TEST_F(EmissionTest, SplitSharesOneRangePairAfterAllPieces) {
  GraphBuilder b;
  const uint32_t in =
      b.addOperand(OperandType::TENSOR_QUANT8, {1, 6}, 1.0f, 0).uint8Data({1, 2, 3, 4, 5, 6});
  std::vector<uint32_t> pieces;
  for (int i = 0; i < 3; ++i)
    pieces.push_back(b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 1.0f, 0));
  OsprinModel& model = makeAllocatedModel(b);
  const osprin_nn_input axis = model.createShape(1, 1, 1, 1);
  std::vector<osprin_nn_input> inputs = {axis};
  for (const osprin_nn_input& ref : triple(model, in)) inputs.push_back(ref);
  ASSERT_TRUE(model.addSplitOperation(inputs, pieces));
  const uint32_t node = model.getOperandInfo(pieces[0]).osprin_input.src_id;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(model.getOperandInfo(pieces[i]).osprin_input, (osprin_nn_input{node, i}));
    EXPECT_EQ(model.getOperandInfo(pieces[i]).minInput, (osprin_nn_input{node, 3}));
    EXPECT_EQ(model.getOperandInfo(pieces[i]).maxInput, (osprin_nn_input{node, 4}));
  }
  const std::vector<DspNode> nodes = dspNodes(model.getGraphId());
  const DspNode* split = dspNodeById(nodes, node);
  ASSERT_NE(split, nullptr);
  // The caller names no operation; the model picks the 8-bit split for these quantized operands.
  EXPECT_EQ(split->info.operation, static_cast<uint32_t>(OP_QuantizedSplit_8));
  EXPECT_EQ(split->outputs.size(), 5u);
}

TEST_F(EmissionTest, ActivationArgumentsAreTheBoundsOfTheClamp) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  b.addOperand(OperandType::TENSOR_QUANT8, {1}, 1.0f, 0);
  OsprinModel& model = makeAllocatedModel(b);
  const uint32_t graph = model.getGraphId();
  auto valuesOf = [&](const std::vector<osprin_nn_input>& refs) {
    std::vector<float> values;
    for (const osprin_nn_input& ref : refs) {
      const std::vector<float> held = dspConstValues<float>(graph, ref.src_id);
      // A constant that does not hold exactly one float becomes NAN. NAN compares unequal to
      // everything, so the expectation fails cleanly instead of reading from an empty vector.
      values.push_back(held.size() == 1 ? held[0] : NAN);
    }
    return values;
  };
  // The arguments are constant nodes read back by id. The max form gets only its upper bound,
  // while the clamp gets the lower bound first, then the upper.
  EXPECT_EQ(valuesOf(model.setupActivationArgs(OP_QuantizedReluMax_8)), (std::vector<float>{6.0f}));
  EXPECT_EQ(valuesOf(model.setupActivationArgs(OP_QuantizedClamp_8)),
            (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_TRUE(model.setupActivationArgs(OP_QuantizedRelu_8).empty());
  EXPECT_TRUE(model.setupActivationArgs(OP_Identity).empty());

  // An unknown activation must return no arguments and also leave no stray constant in the graph.
  const int before = osprin_test_node_count(graph);
  EXPECT_TRUE(model.setupActivationArgs(static_cast<op_type_enum>(7)).empty());
  EXPECT_EQ(osprin_test_node_count(graph), before);
  EXPECT_TRUE(logs.contains("Unknown activation symbol 7")) << logs.dump();
}

// Pads come as before and after pairs, one pair per dimension, and the last argument counts
// dimensions, not pads. Dimension 1 grows from 8 to 8 + 1 + 2 = 11 and dimension 2 to 8 + 3 + 0 =
// 11. With a count of 2, dimension 2 keeps its 8. In the wrapping case 8 + 2 * 2147483647 is
// 4294967302, which leaves 6 in 32 bits.
TEST_F(EmissionTest, PaddedExtentsAddBothSidesOfEachPaddedDimension) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8, 8, 3}, 1.0f, 0);
  OsprinModel& model = makeModel(b);
  const std::vector<int32_t> pads = {0, 0, 1, 2, 3, 0, 0, 0};
  EXPECT_EQ(model.getPaddedOutputDimension(in, pads, 4), (std::vector<uint32_t>{1, 11, 11, 3}));
  EXPECT_EQ(model.getPaddedOutputDimension(in, pads, 2), (std::vector<uint32_t>{1, 11, 8, 3}));
  // A pad list shorter than the count pads only what it covers.
  EXPECT_EQ(model.getPaddedOutputDimension(in, {0, 0, 1, 1}, 4),
            (std::vector<uint32_t>{1, 10, 8, 3}));
  // A host's pads may be any 32-bit values: their sum wraps as the extents do, without
  // overflowing on the way.
  EXPECT_EQ(model.getPaddedOutputDimension(in, {0, 0, INT32_MAX, INT32_MAX}, 2),
            (std::vector<uint32_t>{1, 8u + 2u * INT32_MAX, 8, 3}));
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
