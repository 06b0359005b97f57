// The plug-in linked into a fuzzer (its static library, with the DSP library it opens beside
// it): its accelerator, and a request's inputs filled from a run's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "FuzzRun.h"
#include "OsprinAccelerator.h"
#include "kreo/runtime/HostGraph.h"

namespace kreo {
namespace fuzz {

inline vorn::tessel::IAccelerator* accelerator() {
  static vorn::tessel::IAccelerator* instance = CreateAccelerator_kreo_v2(nullptr);
  return instance;
}

// The fuzzer's start: quiet logs, and an accelerator, which needs KREO_SYSFS_ROOT to present
// a supported chip.
inline void startWithAccelerator(const char* target) {
  quietLogs();
  if (accelerator() == nullptr) fail(target, "no accelerator: KREO_SYSFS_ROOT must present a chip", 0);
}

inline void fillInputs(runtime::Request& request, const std::vector<uint8_t>& bytes) {
  const std::vector<std::vector<uint8_t>> values = inputValues(request.model(), bytes);
  for (size_t i = 0; i < values.size(); ++i) {
    request.setInputBytes(i, values[i].data(), values[i].size());
  }
}

}  // namespace fuzz
}  // namespace kreo
