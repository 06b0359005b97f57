/*
 * Captures log lines written by the thread that builds the tap and hands other threads' lines to
 * the logger installed before it. The constructor swaps in a logger and a minimum severity, both
 * process-wide, and the destructor puts the earlier ones back. Captured lines gather in the shared
 * state under its mutex; lines() copies them, while take() also empties the list.
 */
#include "kreo/runtime/LogTap.h"

#include <mutex>
#include <thread>

namespace kreo {
namespace runtime {

// Shared with the installed logger rather than pointed to: the platform may still call a copy
// of the logger from another thread after the tap has gone.
struct LogTap::State {
  std::mutex mutex;
  std::thread::id owner;
  std::vector<Line> lines;
  android::base::LogFunction forward;
  android::base::LogSeverity forwardMinimum;
};

LogTap::LogTap(android::base::LogSeverity minimum) : state_(std::make_shared<State>()) {
  state_->owner = std::this_thread::get_id();
  previousMinimum_ = android::base::SetMinimumLogSeverity(minimum);
  state_->forwardMinimum = previousMinimum_;
  std::shared_ptr<State> state = state_;
  previous_ = android::base::SetLogger([state](android::base::LogSeverity severity,
                                               const char* tag, const char* file,
                                               unsigned int line, const char* message) {
    android::base::LogFunction forward;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (std::this_thread::get_id() == state->owner) {
        state->lines.push_back({severity, tag ? tag : "", message ? message : ""});
        return;
      }
      // The tap's minimum holds for the whole process, so other threads' lines are filtered here
      // by the earlier one.
      if (severity < state->forwardMinimum) return;
      forward = state->forward;
    }
    // Runs with the mutex released, so a logger that logs again does not deadlock on it.
    if (forward) forward(severity, tag, file, line, message);
  });
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->forward = previous_;
}

LogTap::~LogTap() {
  android::base::SetLogger(std::move(previous_));
  android::base::SetMinimumLogSeverity(previousMinimum_);
}

std::vector<LogTap::Line> LogTap::lines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

std::vector<LogTap::Line> LogTap::take() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Line> taken;
  taken.swap(state_->lines);
  return taken;
}

std::string checkLineText(const std::string& message) {
  static const std::string kSeparator = " -- ";
  const size_t at = message.find(kSeparator);
  // The separator counts only after a "::", so "a::b -- too big" gives "too big" and "a -- b"
  // gives nothing.
  if (at == std::string::npos || message.find("::") > at) return {};
  return message.substr(at + kSeparator.size());
}

}  // namespace runtime
}  // namespace kreo
