// Catches the log lines of the plug-in (and anything else in the process) while it lives:
//
//   LogTap tap(android::base::DEBUG);      // lines from debug up are formatted meanwhile
//   accelerator->isGraphSupported(...);
//   for (const LogTap::Line& line : tap.lines()) ...
//
// Lines logged on the thread that made the tap are kept and not written; lines of other
// threads (the plug-in's voting thread) go on to the logger that was in place, if they reach
// the minimum severity that was in place. On destruction the logger and minimum come back.
#pragma once

#include <android-base/logging.h>

#include <memory>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class LogTap {
 public:
  struct Line {
    android::base::LogSeverity severity;
    std::string tag;
    std::string message;
  };

  explicit LogTap(android::base::LogSeverity minimum);
  ~LogTap();
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  // Lines kept so far, in order.
  std::vector<Line> lines() const;
  // Takes the lines kept so far, leaving none.
  std::vector<Line> take();

 private:
  struct State;
  std::shared_ptr<State> state_;
  android::base::LogFunction previous_;
  android::base::LogSeverity previousMinimum_;
};

// The text after " -- " of a check-failure line ("<source>::<line> -- <text>"); empty when
// the message is not one.
std::string checkLineText(const std::string& message);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
