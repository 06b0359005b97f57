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

inline void fillInputs(runtime::Request& request, const std::vector<uint8_t>& bytes) {
  const std::vector<std::vector<uint8_t>> values = inputValues(request.model(), bytes);
  for (size_t i = 0; i < values.size(); ++i) {
    request.setInputBytes(i, values[i].data(), values[i].size());
  }
}

}  // namespace fuzz
}  // namespace kreo
