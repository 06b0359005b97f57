// Threads that ask for the check table at the same moment, before anyone built it, all get
// the one table; the shape rules may run on many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OperationsUtils.h"
#include "OsprinOperationsCheck.h"
#include "kreo/testing/LogCapture.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

TEST(CheckTableConcurrency, FirstUseFromManyThreadsBuildsOneTable) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<const OperationCheckTable*> seen(kThreads, nullptr);
  std::vector<size_t> sizes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together so that the first calls overlap.
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      const OperationCheckTable& table = getOperationCheckTable();
      seen[t] = &table;
      sizes[t] = table.size();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(sizes[t], 132u);
  }
}

TEST(CheckTableConcurrency, ShapeRulesRunOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  ::kreo::testing::LogCapture logs;
  std::vector<std::vector<uint32_t>> results(kThreads);
  // One int per thread: a packed vector<bool> would share words between threads.
  std::vector<int> refusals(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Shape input{OperandType::TENSOR_QUANT8, {1, 7, 7, static_cast<uint32_t>(t + 1)},
                        0.5f, 0};
      Shape output{OperandType::TENSOR_QUANT8, {}, 0.5f, 0};
      for (int i = 0; i < kRounds; ++i) {
        genericPoolingPrepare(input, 1, 1, 1, 1, 2, 2, 3, 3, &output);
        // A failing rule logs from every thread at once.
        Shape wrongRank{OperandType::TENSOR_QUANT8, {7, 7}, 0.5f, 0};
        if (!genericPoolingPrepare(wrongRank, 0, 0, 0, 0, 1, 1, 1, 1, &output)) ++refusals[t];
      }
      results[t] = output.dimensions;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(logs.countExact("NN_CHECK failed: getNumberOfDimensions(input) == 4'\n"),
            static_cast<size_t>(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(refusals[t], kRounds);
    EXPECT_EQ(results[t], (std::vector<uint32_t>{1, 4, 4, static_cast<uint32_t>(t + 1)}));
  }
}

}  // namespace
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
