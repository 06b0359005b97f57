/*
 * Checks how a model in memory is shown through the host's graph interfaces, first as a HostGraph
 * for compilation and then as a Request for execution. Nearly all tests start from one
 * five-operand model and use its operand numbers directly. A Request gives the graph's inputs and
 * outputs memory and extents, while constants and omitted operands read the same in both. Its
 * setters take a position in the input or output list but getOperand takes an operand number, so
 * output 0 is operand 3 and output 1 is operand 4.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"

namespace {

using kreo::runtime::GraphBuilder;
using kreo::runtime::HostGraph;
using kreo::runtime::Model;
using kreo::runtime::OperandType;
using kreo::runtime::OperationType;
using kreo::runtime::Request;

// Reads through the interface instead of the model, so the tests see what a plug-in would see.
std::vector<uint32_t> extentsOf(vorn::tessel::IOperand* operand) {
  std::vector<uint32_t> extents;
  for (uint32_t i = 0; i < operand->getNumDimensions(); ++i) {
    extents.push_back(operand->getDimension(i));
  }
  return extents;
}

// Goes by the current number of dimensions, so after a change of rank it reads one original extent
// for each axis the operand has now.
std::vector<uint32_t> originalExtentsOf(vorn::tessel::IOperand* operand) {
  std::vector<uint32_t> extents;
  for (uint32_t i = 0; i < operand->getNumDimensions(); ++i) {
    extents.push_back(operand->getOriginalDimension(i));
  }
  return extents;
}

// Operands: 0 input int32 [2, 3], 1 constant int32 [3], 2 omitted, 3 output int32 [0, 3]
// (first extent unknown), 4 second output quant8 [4].
Model twoOutputs() {
  // Operands are numbered in the order they are added, the omitted one included; the expectations
  // below rely on this, so a new operand belongs at the end.
  GraphBuilder b;
  uint32_t in = b.addOperand(OperandType::TENSOR_INT32, {2, 3});
  uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.5f, 0).int32Data({1, 2, 3});
  uint32_t none = b.omittedOperand(OperandType::TENSOR_INT32);
  uint32_t out = b.addOperand(OperandType::TENSOR_INT32, {0, 3});
  uint32_t small = b.addOperand(OperandType::TENSOR_QUANT8, {4}, 0.25f, 10);
  // Operand 3 is written by ADD, read by QUANTIZE and also a graph output, so it is both an
  // intermediate and an end of the graph.
  b.addOperation(OperationType::ADD, {in, bias, none}, {out})
      .addOperation(OperationType::QUANTIZE, {out}, {small})
      .inputs({in})
      .outputs({out, small});
  return std::move(b).build();
}

TEST(HostGraph, PresentsTheModelThroughTheHostInterfaces) {
  HostGraph graph(twoOutputs());
  ASSERT_EQ(graph.getNumOperands(), 5u);
  ASSERT_EQ(graph.getNumOperations(), 2u);
  EXPECT_EQ(graph.getOperation(1)->getType(), OperationType::QUANTIZE);
  EXPECT_EQ(graph.getOperation(0)->getNumInputs(), 3u);
  // An omitted input keeps its place in the operation's list and has an operand number like the
  // others.
  EXPECT_EQ(graph.getOperation(0)->getInput(2), 2u);
  EXPECT_EQ(graph.getOperation(0)->getOutput(0), 3u);
  EXPECT_EQ(graph.getNumInputs(), 1u);
  EXPECT_EQ(graph.getInput(0), 0u);
  EXPECT_EQ(graph.getNumOutputs(), 2u);
  EXPECT_EQ(graph.getOutput(1), 4u);
  EXPECT_EQ(graph.getNumBuffers(), 0u);
  // The unknown extent is reported as 0 and the number of dimensions stays 2.
  EXPECT_EQ(extentsOf(graph.getOperand(3)), (std::vector<uint32_t>{0, 3}));
}

TEST(HostGraph, ConstantsCarryTheModelsDataAndNothingElseDoes) {
  HostGraph graph(twoOutputs());
  const vorn::tessel::OperandData bias = graph.getOperand(1)->getData();
  EXPECT_EQ(bias.status, 0u);
  // Three int32 values of 4 bytes each.
  ASSERT_EQ(bias.length, 12u);
  // The same address, not just equal bytes: the constant is handed out without a copy, so the
  // pointer is good only while the model's data lives.
  EXPECT_EQ(bias.data, graph.model().operands[1].data->data());
  // The omitted operand and the graph's input and outputs have no bytes at compile time. A nonzero
  // status says so, together with a null pointer and a length of 0.
  for (size_t index : {0u, 2u, 3u, 4u}) {
    const vorn::tessel::OperandData none = graph.getOperand(index)->getData();
    EXPECT_NE(none.status, 0u) << index;
    EXPECT_EQ(none.data, nullptr) << index;
    EXPECT_EQ(none.length, 0u) << index;
  }
}

TEST(HostGraph, QuantizationIsPresentOnlyWhenDeclared) {
  HostGraph graph(twoOutputs());
  // Operand 0 was added without a scale, so there is no quantization object to ask; a caller has
  // to look at the status before using the pointer.
  EXPECT_NE(graph.getOperand(0)->getQuantization().status, 0u);
  EXPECT_EQ(graph.getOperand(0)->getQuantization().quantization, nullptr);
  const vorn::tessel::OperandQuantization q = graph.getOperand(4)->getQuantization();
  ASSERT_EQ(q.status, 0u);
  EXPECT_EQ(q.quantization->getScale(), 0.25f);
  EXPECT_EQ(q.quantization->getZeroPoint(), 10);
}

// Each index is the first one past the end, such as 5 for five operands. An extent past the end
// gives 0, the same value as an unknown extent, so callers must go by getNumDimensions to tell
// them apart.
TEST(HostGraph, OutOfRangeAccessorsAnswerWithoutReadingPastTheModel) {
  HostGraph graph(twoOutputs());
  EXPECT_EQ(graph.getOperand(5), nullptr);
  EXPECT_EQ(graph.getOperation(2), nullptr);
  EXPECT_EQ(graph.getInput(1), kreo::runtime::kNoOperand);
  EXPECT_EQ(graph.getOutput(2), kreo::runtime::kNoOperand);
  EXPECT_EQ(graph.getOperation(0)->getInput(3), UINT32_MAX);
  EXPECT_EQ(graph.getOperation(0)->getOutput(1), UINT32_MAX);
  EXPECT_EQ(graph.getOperand(0)->getDimension(2), 0u);
  EXPECT_EQ(graph.getOperand(0)->getOriginalDimension(2), 0u);
}

TEST(HostGraph, OriginalExtentsStayWhenCurrentOnesChange) {
  GraphBuilder b;
  b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 1.0f, 0).originalDimensions({0, 4});
  HostGraph graph(b.build());
  // Taken before the extents change and used again afterwards: the interface object shows the
  // operand's present state, not a snapshot.
  vorn::tessel::IOperand* operand = graph.getOperand(0);
  EXPECT_EQ(extentsOf(operand), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(originalExtentsOf(operand), (std::vector<uint32_t>{0, 4}));
  // Goes from two axes to three. The originals of the first two stay 0 and 4, and the added third
  // axis takes 6.
  graph.operand(0).setDimensions({2, 4, 6});
  EXPECT_EQ(extentsOf(operand), (std::vector<uint32_t>{2, 4, 6}));
  // Same count as the current extents: a new extent is its own original.
  EXPECT_EQ(originalExtentsOf(operand), (std::vector<uint32_t>{0, 4, 6}));
}

TEST(Request, GraphEndsReportTheRequestsMemoryAndExtents) {
  Request request(twoOutputs());
  // Default memory follows the model's extents: 2 x 3 int32 in, unknown-size first output.
  vorn::tessel::OperandData in = request.getOperand(0)->getData();
  EXPECT_EQ(in.status, 0u);
  EXPECT_EQ(in.length, 24u);
  EXPECT_EQ(request.getOperand(3)->getData().status, 0u);
  // 0 x 3 elements make an empty buffer, yet the status is 0: an output of unknown size has
  // memory, just no bytes.
  EXPECT_EQ(request.getOperand(3)->getData().length, 0u);
  EXPECT_EQ(request.getOperand(4)->getData().length, 4u);

  request.setInputValues<int32_t>(0, {1, 2, 3, 4, 5, 6}).setInputDimensions(0, {2, 3});
  in = request.getOperand(0)->getData();
  ASSERT_EQ(in.length, 24u);
  std::vector<int32_t> seen(6);
  std::memcpy(seen.data(), in.data, in.length);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  // Only the current extents change. The original first extent still reads 0, so it can be seen
  // that the model left it open.
  request.setOutputDimensions(0, {2, 3});
  EXPECT_EQ(extentsOf(request.getOperand(3)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(originalExtentsOf(request.getOperand(3)), (std::vector<uint32_t>{0, 3}));
  // 2 x 3 int32 values are 24 bytes, up from 0 when the first extent was unknown.
  EXPECT_EQ(request.getOperand(3)->getData().length, 24u) << "owned output follows the extents";

  // Constants and omitted operands look as they do at compile time.
  EXPECT_EQ(request.getOperand(1)->getData().length, 12u);
  EXPECT_NE(request.getOperand(2)->getData().status, 0u);
}

TEST(Request, OutputsReadBackWhatWasWrittenIntoTheirMemory) {
  Request request(twoOutputs());
  // Gives the output room for two int32 values although its extents are still unknown.
  request.setOutputSize(0, 8);
  vorn::tessel::OperandData out = request.getOperand(3)->getData();
  ASSERT_EQ(out.length, 8u);
  const int32_t written[] = {-7, 9};
  // The interface hands out a pointer to const even for outputs, so whoever fills one has to cast
  // that away, as this test does in the executor's place.
  std::memcpy(const_cast<void*>(out.data), written, sizeof(written));
  EXPECT_EQ(request.outputValues<int32_t>(0), (std::vector<int32_t>{-7, 9}));
  // A size chosen by the caller stays when the extents change.
  request.setOutputDimensions(0, {5, 3});
  // Extents of 5 x 3 int32 would ask for 60 bytes, but the explicit size of 8 wins.
  EXPECT_EQ(request.getOperand(3)->getData().length, 8u);
}

TEST(Request, LentMemoryIsUsedAsItStands) {
  Request request(twoOutputs());
  std::vector<uint8_t> shared(4, 0xEE);
  std::vector<int32_t> input(6, 3);
  request.lendOutputMemory(1, shared.data(), shared.size())
      .lendInputMemory(0, input.data(), input.size() * sizeof(int32_t));
  EXPECT_EQ(request.getOperand(4)->getData().data, shared.data());
  EXPECT_EQ(request.getOperand(0)->getData().data, input.data());
  // Written through the caller's own buffer after lending it. Seeing the byte in outputBytes shows
  // that the request reads that memory and holds no copy.
  shared[2] = 0x11;
  EXPECT_EQ(request.outputBytes(1), (std::vector<uint8_t>{0xEE, 0xEE, 0x11, 0xEE}));
  request.setOutputDimensions(1, {8});
  // Eight quant8 elements would need 8 bytes, but the request cannot enlarge memory it does not
  // own.
  EXPECT_EQ(request.getOperand(4)->getData().length, 4u) << "lent memory keeps its length";
}

TEST(Request, SharesTheCompiledGraphsModel) {
  HostGraph graph(twoOutputs());
  Request request(graph);
  // Compared by address: the request uses the graph's model itself, so the constants below have
  // the same pointers in both.
  EXPECT_EQ(&request.model(), &graph.model());
  EXPECT_EQ(request.getOperand(1)->getData().data, graph.getOperand(1)->getData().data);
  // The compiled graph's ends stay without data.
  EXPECT_NE(graph.getOperand(0)->getData().status, 0u);
}

// The model has one input and two outputs, so positions 1 and 2 are the first ones past each list.
TEST(Request, RefusesPositionsAndModelsItCannotServe) {
  Request request(twoOutputs());
  EXPECT_THROW(request.setInputDimensions(1, {1}), std::out_of_range);
  EXPECT_THROW(request.setOutputSize(2, 4), std::out_of_range);
  EXPECT_THROW(request.outputBytes(2), std::out_of_range);
  Model broken = twoOutputs();
  // Operand 99 does not exist among the five.
  broken.outputs.push_back(99);
  // The braces matter: with parentheses the statement would declare a new variable named broken
  // instead of building a request from the model.
  EXPECT_THROW(Request{broken}, std::invalid_argument);
  // A compiled graph may still present a malformed model, to see how the plug-in copes.
  HostGraph graph(broken);
  EXPECT_EQ(graph.getOutput(2), 99u);
}

}  // namespace
