// The lines the shape utilities write under their tag while a test runs.
#pragma once

#include <android-base/logging.h>

#include <string>
#include <vector>

#include "kreo/testing/LogCapture.h"

namespace kreo_shape_test {

class ErrorLines {
 public:
  // The messages written at ERROR under the utilities' tag, in order.
  std::vector<std::string> utilityErrors() const {
    std::vector<std::string> out;
    for (const kreo::testing::LogLine& line : logs_.lines()) {
      if (line.severity == android::base::ERROR && line.tag == "OperationsUtils") {
        out.push_back(line.message);
      }
    }
    return out;
  }

 private:
  kreo::testing::LogCapture logs_;
};

// The text a failed precondition writes for `condition`.
inline std::string nnCheck(const std::string& condition) {
  return "NN_CHECK failed: " + condition + "'\n";
}

}  // namespace kreo_shape_test
