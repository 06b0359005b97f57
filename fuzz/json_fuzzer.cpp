// Mutated JSON model files through the reader: a bad file is one JsonModelError; a file the
// reader accepts writes back to text that reads as the same model and examples.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kreo/runtime/JsonModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kreo::runtime::ModelFile file;
  try {
    // No folder: file references are refused rather than read from the fuzzing machine.
    file = kreo::runtime::parseJsonModel(text);
  } catch (const kreo::runtime::JsonModelError&) {
    return 0;
  }
  const std::string written = kreo::runtime::writeJsonModel(file.model, file.examples);
  kreo::runtime::ModelFile again;
  try {
    again = kreo::runtime::parseJsonModel(written);
  } catch (const kreo::runtime::JsonModelError& error) {
    std::fprintf(stderr, "json_fuzzer: written text does not read back: %s\n", error.what());
    std::abort();
  }
  if (again.model != file.model || again.examples != file.examples) {
    std::fprintf(stderr, "json_fuzzer: written text reads back as another model\n");
    std::abort();
  }
  return 0;
}
