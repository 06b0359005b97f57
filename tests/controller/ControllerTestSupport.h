// Helpers of the controller tests: a voting clock the test moves by hand, and polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "OsprinController.h"

namespace kreo {
namespace testing {

// Time stands still until the test advances it. The worker reports each time it goes to
// wait with nothing due, which lets a test wait until every message due by now is handled.
class ManualVotingClock final : public vorn::tessel::kreo::VotingClock {
 public:
  explicit ManualVotingClock(int64_t startUs = 1000000) : now_(startUs) {}

  int64_t nowUs() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
  }

  void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 int64_t deadlineUs) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (now_ >= deadlineUs) return;
      ++idleReports_;
      idleAt_ = now_;
    }
    idle_.notify_all();
    // A short real wait, so an advance is noticed without the test signalling the worker.
    condition.wait_for(lock, std::chrono::milliseconds(1));
  }

  void advance(int64_t us) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += us;
  }

  // Waits until the worker has looked at its queue after everything the caller did so far
  // and found nothing due at the current time. False after twenty real seconds (a loaded
  // machine is slow, not stuck).
  bool settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t before = idleReports_;
    return idle_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return idleReports_ > before && idleAt_ == now_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int64_t now_;
  uint64_t idleReports_ = 0;
  int64_t idleAt_ = -1;
};

// Polls `done` for up to `timeout` of real time.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace testing
}  // namespace kreo
