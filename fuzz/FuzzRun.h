// What every target over the host's objects shares: one way to fail, quiet logs, the result
// codes a run may answer, and how a run's bytes become the values of a model's inputs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "android-base/logging.h"
#include "kreo/runtime/Model.h"
#include "vorn/tessel/Types.h"

namespace kreo {
namespace fuzz {

[[noreturn]] inline void fail(const char* target, const char* what, long value) {
  std::fprintf(stderr, "%s: %s (%ld)\n", target, what, value);
  std::abort();
}

// Every line is formatted (that code runs too) and then dropped, so runs stay fast.
inline void quietLogs() {
  android::base::SetMinimumLogSeverity(android::base::VERBOSE);
  android::base::SetLogger([](android::base::LogSeverity, const char*, const char*, unsigned int,
                              const char*) {});
}

inline bool isRunCode(vorn::tessel::ResultCode code) {
  return code == vorn::tessel::RESULT_SUCCESS || code == vorn::tessel::RESULT_FAILURE ||
         code == vorn::tessel::RESULT_DSP_NOT_AVAILABLE ||
         code == vorn::tessel::RESULT_OUTPUT_INSUFFICIENT ||
         code == vorn::tessel::RESULT_DEADLINE;
}

// The inputs a run is fed, in order, each taking what its size needs of `bytes` (zeros once
// they run out).
inline std::vector<std::vector<uint8_t>> inputValues(const runtime::Model& model,
                                                     const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> values;
  size_t offset = 0;
  for (uint32_t index : model.inputs) {
    const auto& operand = model.operands[index];
    std::vector<uint8_t> value(runtime::byteSize(operand.type, operand.dimensions), 0);
    const size_t take = std::min(value.size(), bytes.size() > offset ? bytes.size() - offset : 0);
    if (take > 0) std::memcpy(value.data(), bytes.data() + offset, take);
    offset += take;
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace fuzz
}  // namespace kreo
