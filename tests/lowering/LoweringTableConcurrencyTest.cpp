// The lowering table is built once even when many threads ask for it first at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OsprinOperationsPrepare.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

TEST(LoweringTableConcurrencyTest, FirstUsesFromManyThreadsSeeOneCompleteTable) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<const OperationPrepareTable*> seen(kThreads, nullptr);
  std::vector<size_t> sizes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const OperationPrepareTable& table = getOperationPrepareTable();
      seen[i] = &table;
      sizes[i] = table.size();
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(sizes[i], 132u);
  }
}

}  // namespace
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
