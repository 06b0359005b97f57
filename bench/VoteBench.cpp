// Power voting: what asyncVote costs the thread that casts it, and how long the DSP takes to
// reach full performance after an up-vote (read from the DSP library's power-save history).
// Its own process, linking the plug-in's internals: no other model votes here.
#include <benchmark/benchmark.h>
#include <utils/SystemClock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "OsprinController.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace bench {
namespace {

using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;
using vorn::tessel::kreo::VotingThread;

std::shared_ptr<NnLib> nnLibOrSkip(benchmark::State& state) {
  setDefaultEnvironment();
  std::shared_ptr<NnLib> nnLib = Controller::getInstance().getNnLib();
  requireOrSkip(state, nnLib != nullptr, "the DSP library cannot be loaded");
  return nnLib;
}

// The time of the first power-save change at `level` recorded after position `from`, waiting
// at most a second; -1 when none came.
int64_t waitForLevel(uint32_t from, uint32_t level) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < limit) {
    const uint32_t count = osprin_test_powersave_count();
    for (uint32_t i = from; i < count; ++i) {
      uint32_t recorded = 0;
      int64_t time = 0;
      if (osprin_test_powersave_event(i, &recorded, &time) == 0 && recorded == level) return time;
    }
    std::this_thread::yield();
  }
  return -1;
}

// From an up-vote on an idle DSP to the library's record of full performance. Each
// iteration then votes down (1 ms) and waits for the lowering, outside the measured time.
// Registered before BM_AsyncVote, whose 5 s down-votes keep the DSP raised for a while.
void BM_PowerUpLatency(benchmark::State& state) {
  std::shared_ptr<NnLib> nnLib = nnLibOrSkip(state);
  if (nnLib == nullptr) return;
  const uint64_t token = nnLib->generateVotingToken();
  std::vector<double> latencies;
  for (auto _ : state) {
    const uint32_t from = osprin_test_powersave_count();
    const int64_t voted = android::elapsedRealtimeNano();
    nnLib->asyncVote(token, VotingThread::UP);
    const int64_t raised = waitForLevel(from, OSPRIN_NN_POWERSAVE_FULL);
    if (!requireOrSkip(state, raised >= 0, "no raise recorded within a second")) break;
    state.SetIterationTime(static_cast<double>(raised - voted) * 1e-9);
    latencies.push_back(static_cast<double>(raised - voted) * 1e-9);

    const uint32_t lowFrom = osprin_test_powersave_count();
    nnLib->asyncVote(token, VotingThread::DOWN_AFTER_EXECUTE);
    if (!requireOrSkip(state, waitForLevel(lowFrom, OSPRIN_NN_POWERSAVE_LOWEST) >= 0,
                       "no lowering recorded within a second")) {
      break;
    }
  }
  nnLib->releaseVotingToken(token);
  state.counters["median_us"] = median(latencies) * 1e6;
}
BENCHMARK(BM_PowerUpLatency)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline for the latency: waking a thread that waits on a condition variable and reading
// the same clock there, the least any hand-over to a worker thread can cost.
void BM_ThreadWakeBaseline(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable condition;
  bool signalled = false, stop = false;
  std::atomic<int64_t> wokeAt{0};
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      condition.wait(lock, [&] { return signalled || stop; });
      if (signalled) {
        wokeAt.store(android::elapsedRealtimeNano());
        signalled = false;
      }
    }
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    wokeAt.store(0);
    const int64_t start = android::elapsedRealtimeNano();
    {
      std::lock_guard<std::mutex> lock(mutex);
      signalled = true;
    }
    condition.notify_one();
    while (wokeAt.load() == 0) std::this_thread::yield();
    state.SetIterationTime(static_cast<double>(wokeAt.load() - start) * 1e-9);
    latencies.push_back(static_cast<double>(wokeAt.load() - start) * 1e-9);
    // Idle time like the voting thread's between votes, so the worker is really asleep.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  condition.notify_one();
  worker.join();
  state.counters["median_us"] = median(latencies) * 1e6;
}
BENCHMARK(BM_ThreadWakeBaseline)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Each iteration casts an up-vote and a down-vote on one token, as a request does; the
// figure is the time of one call on this thread. state.range(0) is the down-vote type: its
// delay decides how many down-votes wait in the voting thread's queue meanwhile.
void BM_AsyncVote(benchmark::State& state) {
  std::shared_ptr<NnLib> nnLib = nnLibOrSkip(state);
  if (nnLib == nullptr) return;
  const auto down = static_cast<VotingThread::VoteType>(state.range(0));
  const uint64_t token = nnLib->generateVotingToken();
  std::vector<double> perVote;
  perVote.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    nnLib->asyncVote(token, VotingThread::UP);
    nnLib->asyncVote(token, down);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    if (perVote.size() < perVote.capacity()) perVote.push_back(seconds / 2);
  }
  state.counters["median_ns_per_vote"] = median(perVote) * 1e9;
  nnLib->releaseVotingToken(token);
}
BENCHMARK(BM_AsyncVote)
    ->ArgName("down_type")
    ->Arg(VotingThread::DOWN_AFTER_EXECUTE)
    ->Arg(VotingThread::DOWN)
    ->UseManualTime()
    ->MinTime(0.5);

}  // namespace
}  // namespace bench
}  // namespace kreo

BENCHMARK_MAIN();
