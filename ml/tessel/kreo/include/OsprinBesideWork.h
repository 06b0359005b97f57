// Work done on a thread of its own beside the caller's, with the outcome the caller would see
// had it done the work itself, in turn, at the moment it asks for it:
//
//   BesideWork check([&] { holds = checkSomething(); });   // starts at once
//   ...                                                     // the caller's own work
//   if (!ownWorkSucceeded) { check.abandon(); return false; }
//   check.finish();                                         // waits; lines and exception here
//
// The work's log lines are kept and written from the caller's thread in finish() (a host that
// collects the lines of its own thread sees them there), and what the work throws is thrown
// by finish(). Abandoned work leaves no line. Where no thread can be started, the work waits
// and runs on the caller's thread in finish(); abandoned, it never runs.
#pragma once

#include <android-base/logging.h>

#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace vorn {
namespace tessel {
namespace kreo {

class BesideWork {
 public:
  using Work = std::function<void()>;
  // Starts a thread running the function; throws std::system_error when none can be started.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  static std::thread startThread(std::function<void()> body);

  explicit BesideWork(Work work, const ThreadStarter& start = startThread);
  ~BesideWork();  // abandons work not finished
  BesideWork(const BesideWork&) = delete;
  BesideWork& operator=(const BesideWork&) = delete;

  // Waits for the work (doing it now when it had no thread), writes its lines and rethrows
  // its exception. Once only.
  void finish();
  // Waits for work already running and drops its lines and any exception.
  void abandon();
  // Whether the work got a thread of its own.
  bool besideTheCaller() const { return onThread_; }

 private:
  void runKeepingLines();

  Work work_;
  std::thread thread_;
  bool onThread_ = false;
  bool settled_ = false;
  std::vector<android::base::LogLine> lines_;
  std::exception_ptr error_;
};

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
