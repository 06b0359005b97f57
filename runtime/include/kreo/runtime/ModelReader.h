// A model file of either form the runtime reads, told apart by its content: a TensorFlow Lite
// flatbuffer (its file identifier "TFL3" in bytes 4 to 7) or the "kreo-model" JSON form.
//
//   ModelFile file = readModelFile("net.tflite");   // FileError, TfliteModelError or
//                                                   // JsonModelError, each naming the problem
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/TfliteModel.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

// The bytes of a model file. `folder` is where a JSON model's file references resolve (empty
// refuses them); `skipped`, when given, collects the TensorFlow Lite operators left out (see
// TfliteSkipped). A TensorFlow Lite model comes without examples.
ModelFile parseModelFile(const std::vector<uint8_t>& bytes, const std::string& folder,
                         TfliteSkipped* skipped = nullptr);

// A regular file of at most kMaxModelFileBytes, read and parsed; JSON file references resolve
// against the file's own folder.
ModelFile readModelFile(const std::string& path, TfliteSkipped* skipped = nullptr);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
