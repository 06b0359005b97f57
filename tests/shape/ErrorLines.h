// Collects the lines the shape utilities write under their tag while a test runs.
#pragma once

#include <android-base/logging.h>

#include <string>
#include <vector>

namespace kreo_shape_test {

class ErrorLines {
 public:
  ErrorLines() {
    previous_ = android::base::SetLogger([this](android::base::LogSeverity severity,
                                                const char* tag, const char*, unsigned int,
                                                const char* message) {
      lines_.push_back({severity, tag, message});
    });
  }
  ~ErrorLines() { android::base::SetLogger(previous_); }
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;

  struct Line {
    android::base::LogSeverity severity;
    std::string tag;
    std::string message;
  };
  const std::vector<Line>& lines() const { return lines_; }

  // The messages written at ERROR under the utilities' tag, in order.
  std::vector<std::string> utilityErrors() const {
    std::vector<std::string> out;
    for (const Line& line : lines_) {
      if (line.severity == android::base::ERROR && line.tag == "OperationsUtils") {
        out.push_back(line.message);
      }
    }
    return out;
  }

 private:
  std::vector<Line> lines_;
  android::base::LogFunction previous_;
};

// The text a failed precondition writes for `condition`.
inline std::string nnCheck(const std::string& condition) {
  return "NN_CHECK failed: " + condition + "'\n";
}

}  // namespace kreo_shape_test
