#include "Workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryState.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace osprin {

namespace {

inline void relax() {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A wait that has spun a while gives the processor up on each further turn: on a busy machine
// the thread it waits for (a worker holding the job's last task, or the caller) may be queued
// on this very processor, where a spinning thread would hold it off for a whole time slice.
constexpr uint32_t kSpinsBeforeYield = 256;

inline void pause(uint32_t spins) {
  if (spins < kSpinsBeforeYield) relax();
  else std::this_thread::yield();
}

// A worker spins this long for the next job before it sleeps: nodes of a run follow one
// another within microseconds, and waking a sleeping thread costs more than that; between
// runs it sleeps, leaving the processor to others.
constexpr auto kSpinTime = std::chrono::microseconds(200);

class Pool {
 public:
  explicit Pool(uint32_t threads) { resize(threads); }
  ~Pool() { stop(); }

  uint32_t count() const { return count_.load(std::memory_order_relaxed); }

  void resize(uint32_t threads) {
    std::lock_guard<std::mutex> use(use_);
    stop();
    stopping_.store(false);
    count_.store(threads, std::memory_order_relaxed);
    for (uint32_t w = 1; w < threads; ++w) threads_.emplace_back([this, w] { work(w); });
  }

  // Gets sleeping workers spinning again: a run is about to post its nodes' jobs, and a worker
  // woken now is ready by the first one instead of waking for it.
  void prod() {
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(wake_);
      prods_ += 1;
    }
    wakeUp_.notify_all();
  }

  void run(uint32_t tasks, uint32_t workers, FunctionRef<void(uint32_t, uint32_t)> task) {
    // A task that splits its own work (a node prepared on the workers packing its filter) runs
    // those tasks itself, as the same worker: the pool is busy with the job that task is of.
    const int32_t nested = workerOfThisThread();
    if (nested >= 0) {
      for (uint32_t i = 0; i < tasks; ++i) task(i, static_cast<uint32_t>(nested));
      return;
    }
    if (threads_.empty() || tasks <= 1 || workers <= 1) {
      for (uint32_t i = 0; i < tasks; ++i) task(i, 0);
      return;
    }
    std::unique_lock<std::mutex> use(use_, std::try_to_lock);
    if (!use.owns_lock()) {
      for (uint32_t i = 0; i < tasks; ++i) task(i, 0);
      return;
    }
    const uint64_t job = generation_.load(std::memory_order_relaxed) + 1;
    task_.store(&task, std::memory_order_relaxed);
    tasks_.store(tasks, std::memory_order_relaxed);
    workers_.store(workers, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    next_.store(job << 32, std::memory_order_release);
    caller_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(wake_);
      generation_.store(job, std::memory_order_release);
    }
    wakeUp_.notify_all();
    take(job, 0);
    for (uint32_t spins = 0; done_.load(std::memory_order_acquire) != tasks; ++spins) pause(spins);
    caller_.store(std::thread::id(), std::memory_order_relaxed);
  }

 private:
  // Claims and runs tasks of job `job` until none are left. A claim names its job, so a worker
  // that comes late to a finished job claims nothing of the next one.
  void take(uint64_t job, uint32_t worker) {
    const FunctionRef<void(uint32_t, uint32_t)>* task = task_.load(std::memory_order_acquire);
    const uint32_t tasks = tasks_.load(std::memory_order_acquire);
    // A job for fewer workers than the pool has (its caller's scratch is for that many) leaves
    // the others out; a late look at another job's count only makes a claim fail below.
    if (worker >= workers_.load(std::memory_order_acquire)) return;
    uint64_t claim = next_.load(std::memory_order_acquire);
    for (;;) {
      if ((claim >> 32) != job) return;
      const uint32_t index = static_cast<uint32_t>(claim);
      if (index >= tasks) return;
      if (!next_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) continue;
      (*task)(index, worker);
      done_.fetch_add(1, std::memory_order_release);
      claim = next_.load(std::memory_order_acquire);
    }
  }

  // The worker this thread is in the job it is running tasks of (0: the job's caller), or -1.
  // Thread ids, not a thread-local: the library may be unloaded while threads of the host
  // live on.
  int32_t workerOfThisThread() const {
    const std::thread::id self = std::this_thread::get_id();
    if (caller_.load(std::memory_order_relaxed) == self) return 0;
    const uint32_t threads = count();
    for (uint32_t w = 1; w < threads; ++w) {
      if (ids_[w].load(std::memory_order_relaxed) == self) return static_cast<int32_t>(w);
    }
    return -1;
  }

  void work(uint32_t worker) {
    ids_[worker].store(std::this_thread::get_id(), std::memory_order_relaxed);
    uint64_t seen = generation_.load(std::memory_order_acquire);
    uint64_t prodded = 0;
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (uint32_t spins = 0;; ++spins) {
        if (generation_.load(std::memory_order_acquire) != seen || stopping_.load()) break;
        if (spins % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
        pause(spins);
      }
      if (generation_.load(std::memory_order_acquire) == seen && !stopping_.load()) {
        std::unique_lock<std::mutex> lock(wake_);
        wakeUp_.wait(lock, [&] { return generation_.load() != seen || stopping_.load() || prods_ != prodded; });
        prodded = prods_;
      }
      if (stopping_.load()) return;
      if (generation_.load(std::memory_order_acquire) == seen) continue;  // prodded: spin for the job
      seen = generation_.load(std::memory_order_acquire);
      take(seen, worker);
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(wake_);
      stopping_.store(true);
    }
    wakeUp_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (std::atomic<std::thread::id>& id : ids_) id.store(std::thread::id(), std::memory_order_relaxed);
  }

  std::mutex use_;  // one job at a time
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> count_{1};
  std::mutex wake_;
  std::condition_variable wakeUp_;
  std::atomic<uint64_t> generation_{0};
  uint64_t prods_ = 0;  // under wake_
  std::atomic<bool> stopping_{false};
  std::atomic<const FunctionRef<void(uint32_t, uint32_t)>*> task_{nullptr};
  std::atomic<uint32_t> tasks_{0};
  std::atomic<uint32_t> workers_{0};
  std::atomic<uint64_t> next_{0};  // job << 32 | next task index
  std::atomic<uint32_t> done_{0};
  // Who runs tasks: the thread of the job in progress, and each worker's own (1 and up).
  std::atomic<std::thread::id> caller_{};
  std::atomic<std::thread::id> ids_[kMaxWorkers] = {};
};

uint32_t defaultCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max<uint32_t>(1, std::min<uint32_t>(cores == 0 ? 1 : cores, kDefaultWorkers));
}

}  // namespace

uint32_t requestedWorkerCount() {
  const char* value = std::getenv("OSPRIN_NN_THREADS");
  if (value == nullptr || *value == 0) return defaultCount();
  char* end = nullptr;
  const long count = std::strtol(value, &end, 10);
  if (*end != 0 || count < 1 || count > static_cast<long>(kMaxWorkers)) {
    libraryLog(std::string("OSPRIN_NN_THREADS=") + value + " is not a count from 1 to " +
               std::to_string(kMaxWorkers) + "; using " + std::to_string(defaultCount()));
    return defaultCount();
  }
  return static_cast<uint32_t>(count);
}

namespace {

Pool& pool() {
  static Pool instance(requestedWorkerCount());
  return instance;
}

}  // namespace

void prepareWorkers() { pool().prod(); }

void runTasks(uint32_t tasks, uint32_t workers, FunctionRef<void(uint32_t, uint32_t)> task) {
  pool().run(tasks, workers, task);
}

uint32_t workerCount() { return pool().count(); }

void setWorkerCount(uint32_t count) {
  pool().resize(count == 0 ? requestedWorkerCount() : std::min(count, kMaxWorkers));
}

}  // namespace osprin
