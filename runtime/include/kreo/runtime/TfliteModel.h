// TensorFlow Lite flatbuffer files turned into host graphs.
//
//   Model model = readTfliteModel("mobilenet.tflite");   // throws TfliteModelError
//
// Each operator of the file's first subgraph becomes the host operation that computes the
// same thing, with every scalar parameter as a new constant operand. Tensors become operands
// when an operator or the graph uses them (graph inputs first, then in operator order).
// A damaged file, an operator without a host equivalent or a tensor type the host has no
// form for is one TfliteModelError naming what and where; nothing is read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class TfliteModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// When given, operators without a host equivalent do not end the reading: each is described
// here (the same text the error would carry) and left out of the model, so a support report
// can still list the rest. Any other problem is still an error.
struct TfliteSkipped {
  std::vector<std::string> operators;
};

Model readTfliteModel(const std::string& path, TfliteSkipped* skipped = nullptr);
Model parseTfliteModel(const uint8_t* data, size_t size, TfliteSkipped* skipped = nullptr);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
