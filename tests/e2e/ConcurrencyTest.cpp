// Executors compiled and run on several host threads at once, while another thread runs
// support queries: every model prepares its own graph (with the process-wide batch size
// shared between them) and every output matches a single-threaded run. Executors loaded from
// one blob on several threads at once, each checking it beside the library's load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace e2e {
namespace {

constexpr int kThreads = 4;
constexpr int kRunsPerThread = 20;

// Dimension 0 stands for a batch size left open in the model, so each request has to set it before
// a run.
Model unknownBatchRelu6() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 8}, 0.0625f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {0, 8}, 0.0625f, 128);
  b.addOperation(OperationType::RELU6, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

// The bounds are 0 * 16 + 128 = 128 and 6 * 16 + 128 = 224, so 100 becomes 128 and 250 becomes
// 224.
std::vector<uint8_t> expectedRelu6(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> out;
  // Real value (q - 128) / 16 clamped to [0, 6], back in the same quantization.
  for (uint8_t v : values)
    out.push_back(static_cast<uint8_t>(std::min(224, std::max(128, int{v}))));
  return out;
}

TEST_F(EndToEndTest, ExecutorsOnSeveralThreadsEachGetTheirOwnResults) {
  const Model model = unknownBatchRelu6();
  // Threads only count what goes wrong; the counts are checked on the main thread once all have
  // joined.
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  // Each query builds its own host graph and recorder, so this thread shares just the model and
  // the plug-in with the workers.
  std::thread queries([&] {
    while (!stop.load()) {
      if (supportLevels(model) != std::vector<uint32_t>{0}) failures.fetch_add(1);
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Request and context are local to the thread. The fixture's compile() would append to
      // requests_, a vector with no lock, from several threads.
      Request request(model);
      ExecutorContext context;
      vorn::tessel::CreateExecutorResult created =
          plugin_->accelerator()->createGraphExecutor(&request, &context);
      if (created.executor == nullptr) {
        failures.fetch_add(1);
        return;
      }
      for (int run = 0; run < kRunsPerThread; ++run) {
        // The batch cycles through 1, 2 and 3, so it changes on every run of an executor, and
        // threads 0, 1 and 2 differ at the same run index: thread 2 at run 3 gets 1 + 5 % 3 = 3.
        const uint32_t batch = 1 + static_cast<uint32_t>((t + run) % 3);
        std::vector<uint8_t> values(batch * 8);
        // Values wrap modulo 256 and depend on thread and run, so another thread's or an earlier
        // run's output would be unlikely to match. Thread 3, run 19, element 23 gives 987, stored
        // as 219.
        for (size_t i = 0; i < values.size(); ++i)
          values[i] = static_cast<uint8_t>(37 * t + 11 * run + 29 * i);
        request.setInputDimensions(0, {batch, 8});
        request.setInputBytes(0, values.data(), values.size());
        // Room for 64 rows, far above the 3 a run can have, so the output is cut to the input's
        // size before it is compared.
        request.setOutputSize(0, 64 * 8);
        ExecuteParameters params;
        ExecuteResult result;
        if (created.executor->execute(&params, &result) != vorn::tessel::RESULT_SUCCESS) {
          failures.fetch_add(1);
          // A failed run has no output to compare; the loop goes on so that the executor is still
          // released below.
          continue;
        }
        std::vector<uint8_t> got = request.outputBytes(0);
        got.resize(values.size());
        if (got != expectedRelu6(values)) mismatches.fetch_add(1);
      }
      created.executor->release();
    });
  }
  // Workers are joined before the flag is set, so queries keep running beside them to the end. The
  // flag must be set before the query thread is joined, or that join would never return.
  for (std::thread& worker : workers) worker.join();
  stop.store(true);
  queries.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

// Width is all that differs between two of these models, so a blob of one is refused for the other
// on shape alone.
Model fixedRelu(uint32_t width) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, width}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, width}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

TEST_F(EndToEndTest, OneBlobLoadsOnSeveralThreadsAndIsRefusedWhereItHoldsAnotherGraph) {
  const Model cachedFrom = fixedRelu(8);
  const Model other = fixedRelu(4);
  // Filled before the threads start and joined on before it goes out of scope, so they can all use
  // its memory without a lock.
  std::vector<uint8_t> blob;
  {
    Request request(cachedFrom);
    ExecutorContext context;
    vorn::tessel::CreateExecutorResult built =
        plugin_->accelerator()->createGraphExecutor(&request, &context);
    ASSERT_NE(built.executor, nullptr);
    auto* serializer = static_cast<IGraphSerializer*>(
        built.executor->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
    // The size is asked for first because serialize writes into a buffer the caller has already
    // allocated.
    uint32_t size = 0;
    ASSERT_NE(serializer, nullptr);
    ASSERT_TRUE(serializer->serialize_size(&size));
    blob.resize(size);
    ASSERT_TRUE(serializer->serialize(blob.data(), static_cast<int>(blob.size())));
    built.executor->release();
  }
  // Taken once the executor that made the blob is released, so a graph left behind by a load,
  // accepted or refused, shows as a difference at the end.
  const int graphsBefore = osprin_test_graph_ids(nullptr, 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Threads 0 and 2 load the matching model and threads 1 and 3 the other, so accepted and
      // refused loads overlap.
      const bool same = t % 2 == 0;
      for (int round = 0; round < 5; ++round) {
        Request request(same ? cachedFrom : other);
        ExecutorContext context;
        context.setCachedGraph(blob.data(), blob.size());
        vorn::tessel::CreateExecutorResult loaded =
            plugin_->accelerator()->createGraphExecutor(&request, &context);
        // Counts both a refused match and an accepted mismatch; a null executor is the right
        // result for the other model.
        if ((loaded.executor != nullptr) != same) wrong.fetch_add(1);
        if (loaded.executor == nullptr) continue;
        // Codes below the zero point 128 are negative and become 128, while 129, 200 and 255 pass
        // unchanged, as RELU has no upper bound.
        const std::vector<uint8_t> values = {0, 64, 127, 128, 129, 200, 255, 3};
        request.setInputBytes(0, values.data(), values.size());
        ExecuteParameters params;
        ExecuteResult result;
        if (loaded.executor->execute(&params, &result) != vorn::tessel::RESULT_SUCCESS ||
            request.outputBytes(0) !=
                std::vector<uint8_t>{128, 128, 128, 128, 129, 200, 255, 128}) {
          wrong.fetch_add(1);
        }
        loaded.executor->release();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore);
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
