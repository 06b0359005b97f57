// Executors compiled and run on several host threads at once, while another thread runs
// support queries: every model prepares its own graph (with the process-wide batch size
// shared between them) and every output matches a single-threaded run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "EndToEnd.h"

namespace kreo {
namespace e2e {
namespace {

constexpr int kThreads = 4;
constexpr int kRunsPerThread = 20;

Model unknownBatchRelu6() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 8}, 0.0625f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {0, 8}, 0.0625f, 128);
  b.addOperation(OperationType::RELU6, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

std::vector<uint8_t> expectedRelu6(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> out;
  // Real value (q - 128) / 16 clamped to [0, 6], back in the same quantization.
  for (uint8_t v : values)
    out.push_back(static_cast<uint8_t>(std::min(224, std::max(128, int{v}))));
  return out;
}

TEST_F(EndToEndTest, ExecutorsOnSeveralThreadsEachGetTheirOwnResults) {
  const Model model = unknownBatchRelu6();
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  std::thread queries([&] {
    while (!stop.load()) {
      if (supportLevels(model) != std::vector<uint32_t>{0}) failures.fetch_add(1);
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      Request request(model);
      ExecutorContext context;
      vorn::tessel::CreateExecutorResult created =
          plugin_->accelerator()->createGraphExecutor(&request, &context);
      if (created.executor == nullptr) {
        failures.fetch_add(1);
        return;
      }
      for (int run = 0; run < kRunsPerThread; ++run) {
        const uint32_t batch = 1 + static_cast<uint32_t>((t + run) % 3);
        std::vector<uint8_t> values(batch * 8);
        for (size_t i = 0; i < values.size(); ++i)
          values[i] = static_cast<uint8_t>(37 * t + 11 * run + 29 * i);
        request.setInputDimensions(0, {batch, 8});
        request.setInputBytes(0, values.data(), values.size());
        request.setOutputSize(0, 64 * 8);
        ExecuteParameters params;
        ExecuteResult result;
        if (created.executor->execute(&params, &result) != vorn::tessel::RESULT_SUCCESS) {
          failures.fetch_add(1);
          continue;
        }
        std::vector<uint8_t> got = request.outputBytes(0);
        got.resize(values.size());
        if (got != expectedRelu6(values)) mismatches.fetch_add(1);
      }
      created.executor->release();
    });
  }
  for (std::thread& worker : workers) worker.join();
  stop.store(true);
  queries.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
