// Logging in the style of the Android base library: severities, a minimum severity, a
// replaceable logger, and stream-style messages that are never formatted when their
// severity is below the minimum.
//
//   #define LOG_TAG "OsprinModel"      // before including this header; "kreo" otherwise
//   LOG(DEBUG) << "value " << x;       // x is not evaluated unless DEBUG is enabled
#pragma once

#include <functional>
#include <sstream>
#include <string>

#ifndef LOG_TAG
#define LOG_TAG "kreo"
#endif

namespace android {
namespace base {

enum LogSeverity {
  VERBOSE = 0,
  DEBUG = 1,
  INFO = 2,
  WARNING = 3,
  ERROR = 4,
  FATAL = 5,
};

// Receives every line at or above the minimum severity. `file` is the source file the line
// was issued from (as the compiler names it), `message` the formatted text without newline.
using LogFunction = std::function<void(LogSeverity severity, const char* tag, const char* file,
                                       unsigned int line, const char* message)>;

// A line as a logger received it, kept to be written later.
struct LogLine {
  LogSeverity severity;
  std::string tag;
  std::string file;
  unsigned int line;
  std::string message;
};

// The default logger: one line on standard error, "<severity letter> <tag>: <message>".
void StderrLogger(LogSeverity severity, const char* tag, const char* file, unsigned int line,
                  const char* message);

// Replaces the logger; returns the one in place before. An empty function restores stderr.
LogFunction SetLogger(LogFunction logger);

// Replaces the logger for the lines of the calling thread alone, ahead of the process's one:
// work done on a helper thread can keep its lines and hand them to the thread it works for.
// An empty function gives the thread the process's logger again. Returns the one in place
// before on this thread.
LogFunction SetThreadLogger(LogFunction logger);

// Minimum severity; lines below it are dropped before anything is formatted. The initial
// value comes from ANDROID_LOG_TAGS ("*:d", "OsprinModel:v *:w", ...) and is INFO otherwise.
LogSeverity GetMinimumLogSeverity();
LogSeverity SetMinimumLogSeverity(LogSeverity severity);  // returns the previous value

// True when a line of this severity and tag would be written.
bool ShouldLog(LogSeverity severity, const char* tag);

// One message under construction; written to the logger when destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return buffer_; }

 private:
  const char* file_;
  unsigned int line_;
  LogSeverity severity_;
  const char* tag_;
  std::ostringstream buffer_;
};

}  // namespace base
}  // namespace android

// LOG_WITH_TAG lets a file issue lines under a tag other than its own LOG_TAG.
#define LOG_WITH_TAG(severity, tag)                                            \
  if (!::android::base::ShouldLog(::android::base::severity, (tag)))           \
    ;                                                                          \
  else                                                                         \
    ::android::base::LogMessage(__FILE__, __LINE__, ::android::base::severity, \
                                (tag))                                         \
        .stream()

#define LOG(severity) LOG_WITH_TAG(severity, LOG_TAG)
