// Collects every log line while it lives, in place of the standard-error logger:
//
//   LogCapture logs(android::base::VERBOSE);   // optionally lowers the minimum severity
//   ...
//   EXPECT_TRUE(logs.contains("Failed to detect supported SOC.")) << logs.dump();
//   EXPECT_TRUE(logs.containsAt("ml/tessel/kreo/src/OsprinModel", "failed 0 != node (0 != 0): ..."));
//
// The previous logger and minimum severity come back on destruction. Lines may arrive from
// any thread (the plug-in's voting thread logs too).
#pragma once

#include <android-base/logging.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kreo {
namespace testing {

struct LogLine {
  android::base::LogSeverity severity;
  std::string tag;
  std::string message;
  std::string file;
  unsigned int line;
};

class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(android::base::LogSeverity minimum);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Messages alone, in order.
  std::vector<std::string> messages() const;
  // Lines whose message contains `text`.
  bool contains(const std::string& text) const { return count(text) > 0; }
  size_t count(const std::string& text) const;
  // The same, limited to one severity.
  bool contains(android::base::LogSeverity severity, const std::string& text) const {
    return count(severity, text) > 0;
  }
  size_t count(android::base::LogSeverity severity, const std::string& text) const;
  // Lines whose message is exactly `text`.
  size_t countExact(const std::string& text) const;
  size_t countExact(android::base::LogSeverity severity, const std::string& text) const;
  // Check-failure lines, compared whole but for the line number: messages that read exactly
  // "<source>::<decimal line> -- <text>" (source: "ml/tessel/kreo/src/OsprinModel", ...).
  size_t countAt(const std::string& source, const std::string& text) const;
  bool containsAt(const std::string& source, const std::string& text) const {
    return countAt(source, text) > 0;
  }

  void clear();
  // Every line, one per row ("<severity letter> <tag>: <message>"), for failure messages.
  std::string dump() const;

 private:
  struct Store;
  std::shared_ptr<Store> store_;
  android::base::LogFunction previousLogger_;
  std::optional<android::base::LogSeverity> previousMinimum_;
};

}  // namespace testing
}  // namespace kreo
