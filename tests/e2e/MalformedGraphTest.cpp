// Host graphs bent out of shape at random (fixed seeds): operand indices past the table,
// operations without inputs, odd types and extents, missing data. The support query,
// compilation and one run must answer with a level or a code, never crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <climits>
#include <limits>
#include <random>
#include <vector>

#include "EndToEnd.h"

namespace kreo {
namespace e2e {
namespace {

constexpr int kGraphs = 400;

const OperationType kOperations[] = {OperationType::RELU,     OperationType::RELU1,
                                     OperationType::RELU6,    OperationType::LOGISTIC,
                                     OperationType::QUANTIZE, OperationType::DEQUANTIZE,
                                     OperationType::OEM_LSTM, OperationType::OEM_SPLIT};
const OperandType kTypes[] = {OperandType::TENSOR_QUANT8,      OperandType::TENSOR_QUANT8_SIGNED,
                              OperandType::TENSOR_FP32,        OperandType::TENSOR_INT32,
                              OperandType::TENSOR_CUSTOM_BYTE, static_cast<OperandType>(77)};

Model randomGraph(std::mt19937& random) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  GraphBuilder b;
  const uint32_t operands = 1 + pick(5);
  for (uint32_t i = 0; i < operands; ++i) {
    std::vector<uint32_t> dims(pick(6));
    for (uint32_t& d : dims) d = pick(4);
    b.addOperand(kTypes[pick(6)], dims, 0.5f, static_cast<int32_t>(pick(256)));
  }
  // Indices mostly inside the table, sometimes just past it, sometimes far away.
  auto index = [&]() -> uint32_t {
    const uint32_t roll = pick(10);
    if (roll < 7) return pick(operands);
    if (roll < 9) return operands + pick(3);
    return 0xfffffff0u + pick(16);
  };
  const uint32_t operations = pick(4);
  for (uint32_t i = 0; i < operations; ++i) {
    std::vector<uint32_t> ins(pick(4));
    for (uint32_t& in : ins) in = index();
    std::vector<uint32_t> outs(pick(3));
    for (uint32_t& out : outs) out = index();
    b.model().operations.push_back({kOperations[pick(8)], ins, outs});
  }
  b.model().inputs = {index()};
  b.model().outputs = {index()};
  return b.build();
}

TEST_F(EndToEndTest, RandomlyMalformedGraphsGetLevelsAndCodesNeverCrashes) {
  std::mt19937 random(20261222);
  int compiled = 0;
  for (int i = 0; i < kGraphs; ++i) {
    const Model model = randomGraph(random);
    const std::vector<uint32_t> levels = supportLevels(model);
    ASSERT_EQ(levels.size(), model.operations.size()) << "graph " << i;
    for (uint32_t level : levels) EXPECT_LE(level, 2u) << "graph " << i;

    // A plain host graph: its graph inputs and outputs carry no memory, which the run must
    // survive as well (a request would refuse indices outside the table up front).
    runtime::HostGraph graph(model);
    ExecutorContext context;
    vorn::tessel::CreateExecutorResult created =
        plugin_->accelerator()->createGraphExecutor(&graph, &context);
    const vorn::tessel::ResultCode code = created.code;
    ExecutorHandle executor(created.executor);
    if (executor == nullptr) {
      EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE) << "graph " << i;
      continue;
    }
    ++compiled;
    ExecuteParameters params;
    ExecuteResult result;
    const vorn::tessel::ResultCode run = executor->execute(&params, &result);
    EXPECT_TRUE(run == vorn::tessel::RESULT_SUCCESS || run == vorn::tessel::RESULT_FAILURE ||
                run == vorn::tessel::RESULT_DSP_NOT_AVAILABLE ||
                run == vorn::tessel::RESULT_OUTPUT_INSUFFICIENT)
        << "graph " << i << " code " << run;
  }
  // Some of them are well-formed enough to compile: the run path is exercised too.
  EXPECT_GT(compiled, 0);
}

// Axes a host gives may be any 32-bit value: the lowering shifts them without overflowing (the
// sanitizer build would stop on it) and the compile answers with a code.
TEST_F(EndToEndTest, AxesNearTheEndsOfTheIntRangeCompileToACode) {
  for (const int32_t axis : {INT32_MAX, INT32_MIN, INT32_MAX - 3}) {
    SCOPED_TRACE(axis);
    GraphBuilder b;
    const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
    const uint32_t axes = b.addOperand(OperandType::TENSOR_INT32, {1}).int32Data({axis});
    const uint32_t keep = b.scalarInt32(0);
    const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1}, 0.5f, 128);
    b.addOperation(OperationType::MEAN, {in, axes, keep}, {out}).inputs({in}).outputs({out});
    ExecutorContext context;
    vorn::tessel::ResultCode code = vorn::tessel::RESULT_SUCCESS;
    ExecutorHandle executor = compile(b.build(), &context, &code);
    if (executor == nullptr) {
      EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
    }
  }
}

// A tensor with an extent of 0 moved in blocks of millions: nothing to move, and the run ends
// at once instead of stepping through every empty block position.
TEST_F(EndToEndTest, AnEmptyTensorInHugeBlocksRunsAtOnce) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {4, 0}, 0.25f, 10);
  const uint32_t block = b.scalarInt32(16711431);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 0}, 0.1f, 2);
  b.addOperation(OperationType::DEPTH_TO_SPACE, {in, block, block}, {out}).inputs({in}).outputs({out});
  ExecutorContext context;
  ExecutorHandle executor = compile(b.build(), &context);
  if (executor == nullptr) return;  // refused at compile: nothing to run
  ExecuteParameters params;
  ExecuteResult result;
  const vorn::tessel::ResultCode code = executor->execute(&params, &result);
  EXPECT_NE(code, vorn::tessel::RESULT_DSP_NOT_AVAILABLE);
}

// Host values no conversion can take: a resize scale that is not a number, and float weights
// of no elements. The compile answers with a code (the sanitizer build stops on what it did).
TEST_F(EndToEndTest, ScalesThatAreNotNumbersAndEmptyFloatWeightsCompileToACode) {
  GraphBuilder resize;
  {
    const uint32_t in = resize.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 1}, 0.5f, 128);
    const uint32_t nan = resize.scalarFloat(std::numeric_limits<float>::quiet_NaN());
    const uint32_t layout = resize.scalarBool(false);
    const uint32_t out = resize.addOperand(OperandType::TENSOR_QUANT8, {1, 4, 4, 1}, 0.5f, 128);
    resize.addOperation(OperationType::RESIZE_BILINEAR, {in, nan, nan, layout}, {out})
        .inputs({in})
        .outputs({out});
  }
  GraphBuilder connected;
  {
    const uint32_t in = connected.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
    const uint32_t weights = connected.addOperand(OperandType::TENSOR_FP32, {0, 0, 0}).bytes({});
    const uint32_t bias = connected.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0).int32Data({1, 2, 3});
    const uint32_t out = connected.addOperand(OperandType::TENSOR_INT32, {3}, 1.0f, 0);
    connected.addOperation(OperationType::FULLY_CONNECTED, {in, weights, bias, weights}, {out})
        .inputs({in})
        .outputs({out});
  }
  for (const Model& model : {resize.build(), connected.build()}) {
    ExecutorContext context;
    vorn::tessel::ResultCode code = vorn::tessel::RESULT_SUCCESS;
    ExecutorHandle executor = compile(model, &context, &code);
    if (executor == nullptr) {
      EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
    }
  }
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
