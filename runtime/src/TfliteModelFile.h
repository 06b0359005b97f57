// The parts of a TensorFlow Lite file that the conversion uses, read into plain records with
// every index and length checked, so the conversion never meets a dangling reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TfliteModelFlat.h"

namespace kreo {
namespace runtime {
namespace tflite {

enum class TensorType : int8_t {
  FLOAT32 = 0,
  FLOAT16 = 1,
  INT32 = 2,
  UINT8 = 3,
  INT64 = 4,
  BOOL = 6,
  INT16 = 7,
  INT8 = 9,
};

std::string tensorTypeName(TensorType type);

struct TensorQuantization {
  std::vector<float> scales;        // empty: not quantized; more than one: per channel
  std::vector<int64_t> zeroPoints;
  int32_t quantizedDimension = 0;
};

struct Tensor {
  std::vector<uint32_t> shape;
  TensorType type = TensorType::FLOAT32;
  std::string name;
  TensorQuantization quantization;
  const uint8_t* data = nullptr;  // constant bytes inside the file; null when not constant
  size_t size = 0;

  bool isConstant() const { return data != nullptr; }
};

struct Operator {
  int32_t code = 0;
  std::string custom;           // custom operators' own name
  std::vector<int32_t> inputs;  // tensor indices; -1 for an omitted optional input
  std::vector<int32_t> outputs;
  std::optional<FlatTable> options;
};

// The first subgraph. The file's bytes must outlive it (tensor data and options point in).
struct File {
  std::vector<Tensor> tensors;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<Operator> operators;
  std::unique_ptr<FlatReader> reader;  // keeps the options tables readable
};

// Reads and checks the file: throws TfliteModelError for anything damaged.
File readFile(const uint8_t* data, size_t size);

// The values of an integer tensor's constant data (INT32, INT64, UINT8, INT8, INT16); false
// for other types.
bool integerValues(const Tensor& tensor, std::vector<int64_t>* values);

}  // namespace tflite
}  // namespace runtime
}  // namespace kreo
