// Work on a thread of its own whose lines and exception come back to the caller's thread.
#include "OsprinBesideWork.h"

#include <new>
#include <system_error>
#include <utility>

namespace vorn {
namespace tessel {
namespace kreo {

std::thread BesideWork::startThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

BesideWork::BesideWork(Work work, const ThreadStarter& start) : work_(std::move(work)) {
  try {
    thread_ = start([this] { runKeepingLines(); });
    onThread_ = thread_.joinable();
  } catch (const std::system_error&) {
    onThread_ = false;  // done in turn when asked for
  }
}

BesideWork::~BesideWork() { abandon(); }

void BesideWork::runKeepingLines() {
  android::base::LogFunction previous = android::base::SetThreadLogger(
      [this](android::base::LogSeverity severity, const char* tag, const char* file,
             unsigned int line, const char* message) {
        try {
          lines_.push_back({severity, tag ? tag : "", file ? file : "", line,
                            message ? message : ""});
        } catch (const std::bad_alloc&) {
          // A line that cannot be kept is lost; the work goes on.
        }
      });
  try {
    work_();
  } catch (...) {
    error_ = std::current_exception();
  }
  android::base::SetThreadLogger(std::move(previous));
}

void BesideWork::finish() {
  if (settled_) return;
  settled_ = true;
  if (!onThread_) {
    work_();
    return;
  }
  thread_.join();
  for (const android::base::LogLine& kept : lines_) {
    android::base::LogMessage(kept.file.c_str(), kept.line, kept.severity, kept.tag.c_str())
            .stream()
        << kept.message;
  }
  lines_.clear();
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void BesideWork::abandon() {
  settled_ = true;
  if (thread_.joinable()) thread_.join();
  lines_.clear();
  error_ = nullptr;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
