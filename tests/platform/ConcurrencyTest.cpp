// Puts the rpcmem allocator and the logging layer under load from several threads at once. Workers
// record what they see in atomics, in a vector slot of their own or in the log capture, and the
// main thread joins them before it checks the totals. The logger and minimum severity belong to
// the whole process, so the last test saves the logger it found and puts it back once its writers
// have stopped.
#define LOG_TAG "ConcurrencyTest"

#include <android-base/logging.h>
#include <gtest/gtest.h>
#include <rpcmem.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "kreo/testing/LogCapture.h"

namespace {

constexpr int kThreads = 8;

// The tag byte t + 1 runs from 1 to 8, so a block handed to two threads shows the wrong value in
// one of them.
TEST(RpcmemConcurrency, ThreadsAllocatingAtOnceGetDistinctIntactBlocks) {
  constexpr int kBlocksPerThread = 64;
  std::vector<std::vector<void*>> kept(kThreads);
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &kept, &corrupted] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        // Sizes stay within 1 to 20000 and differ between threads: thread 7 at block 63 gets 1 +
        // 62468 % 20000 = 2469 bytes.
        const int size = 1 + (i * 977 + t * 131) % 20000;
        auto* block = static_cast<unsigned char*>(rpcmem_alloc(25, 1, size));
        if (block == nullptr) {
          ++corrupted;
          continue;
        }
        std::memset(block, t + 1, static_cast<size_t>(size));
        // Keep every other block so that frees and allocations interleave across threads.
        if (i % 2 == 0) {
          // No lock is needed: each thread appends only to its own slot, and the outer vector is
          // never resized while they run.
          kept[t].push_back(block);
          block[0] = static_cast<unsigned char>(t + 1);
        } else {
          // Each mismatching byte adds one, so the total counts bad bytes as well as failed
          // allocations.
          for (int b = 0; b < size; ++b) corrupted += block[b] != t + 1;
          rpcmem_free(block);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(corrupted.load(), 0);
  std::set<void*> distinct;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int t = 0; t < kThreads; ++t) {
    for (void* block : kept[t]) {
      EXPECT_EQ(static_cast<unsigned char*>(block)[0], t + 1);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % page, 0u);
      distinct.insert(block);
    }
  }
  // Each thread keeps the 32 even-numbered blocks of its 64, so 256 addresses are expected; one
  // handed out twice would collapse in the set.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kBlocksPerThread / 2));
  for (void* block : distinct) rpcmem_free(block);
}

TEST(LoggingConcurrency, EveryLineFromEveryThreadArrivesWhole) {
  constexpr int kLinesPerThread = 300;
  // The capture has to let DEBUG through, the severity the threads log at.
  kreo::testing::LogCapture logs(android::base::DEBUG);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) LOG(DEBUG) << "thread " << t << " line " << i;
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(logs.lines().size(), static_cast<size_t>(kThreads * kLinesPerThread));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(logs.countExact("thread " + std::to_string(t) + " line 0"), 1u);
    EXPECT_EQ(logs.countExact("thread " + std::to_string(t) + " line " +
                              std::to_string(kLinesPerThread - 1)),
              1u);
  }
}

TEST(LoggingConcurrency, LoggerAndMinimumMayChangeWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  auto countInto = [](std::atomic<int>& counter) {
    return [&counter](android::base::LogSeverity, const char*, const char*, unsigned int,
                      const char*) { ++counter; };
  };
  android::base::LogFunction original = android::base::SetLogger(countInto(first));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop] {
      while (!stop.load()) LOG(WARNING) << "busy";
    });
  }
  // Swap loggers and the minimum until both loggers have received lines, so the swaps
  // really raced with the writers.
  for (int round = 0; round < 100000 && (first.load() == 0 || second.load() == 0); ++round) {
    // Even rounds install the second counter and odd rounds the first, which was also installed
    // before the writers started.
    android::base::SetLogger(countInto(round % 2 == 0 ? second : first));
    const android::base::LogSeverity minimum =
        android::base::SetMinimumLogSeverity(android::base::VERBOSE);
    android::base::SetMinimumLogSeverity(minimum);
    std::this_thread::yield();
  }
  stop = true;
  // Joining comes before the restore, so no "busy" line reaches the original logger.
  for (std::thread& writer : writers) writer.join();
  android::base::SetLogger(std::move(original));
  EXPECT_GT(first.load(), 0);
  EXPECT_GT(second.load(), 0);
}

}  // namespace
