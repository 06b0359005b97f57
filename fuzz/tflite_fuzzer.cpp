// Mutated TensorFlow Lite files through the reader: a damaged file is one TfliteModelError,
// and a file the reader accepts is a well-formed model (operators it left out aside).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kreo/runtime/TfliteModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kreo::runtime::TfliteSkipped skipped;
  try {
    const kreo::runtime::Model model = kreo::runtime::parseTfliteModel(data, size, &skipped);
    const std::string problem = model.validate(kreo::runtime::Completeness::kPartial);
    if (!problem.empty()) {
      std::fprintf(stderr, "tflite_fuzzer: accepted a file whose model is broken: %s\n",
                   problem.c_str());
      std::abort();
    }
  } catch (const kreo::runtime::TfliteModelError&) {
  }
  return 0;
}
