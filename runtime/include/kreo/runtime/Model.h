// The in-memory model: one host graph as plain values. The graph builder, the model readers
// and the tool all produce this; the host objects (HostGraph, Request) present it to the
// plug-in through the host interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/tessel/Types.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

struct Quantization {
  float scale = 0.0f;
  int32_t zeroPoint = 0;

  bool operator==(const Quantization& other) const {
    return scale == other.scale && zeroPoint == other.zeroPoint;
  }
};

struct ModelOperand {
  OperandType type = OperandType::TENSOR_FP32;
  std::vector<uint32_t> dimensions;          // current extents; 0 is an unknown extent
  std::vector<uint32_t> originalDimensions;  // extents as first declared; same count
  std::optional<Quantization> quantization;  // none: the operand reports no quantization
  std::vector<float> channelScales;          // per-channel types only
  std::optional<std::vector<uint8_t>> data;  // constant value, little-endian bytes
  bool omitted = false;                      // optional operand left out: no data
  std::string name;

  bool operator==(const ModelOperand& other) const;
  bool operator!=(const ModelOperand& other) const { return !(*this == other); }
};

struct ModelOperation {
  OperationType type = OperationType::ADD;
  std::vector<uint32_t> inputs;   // operand indices, in the host's order
  std::vector<uint32_t> outputs;

  bool operator==(const ModelOperation& other) const {
    return type == other.type && inputs == other.inputs && outputs == other.outputs;
  }
  bool operator!=(const ModelOperation& other) const { return !(*this == other); }
};

struct Model {
  std::vector<ModelOperand> operands;
  std::vector<ModelOperation> operations;  // in execution order
  std::vector<uint32_t> inputs;            // operand indices of the graph inputs
  std::vector<uint32_t> outputs;           // operand indices of the graph outputs

  // Empty when every index refers to an existing operand and every operand's two extent
  // lists have the same length; otherwise a one-line description of the first problem.
  // Data lengths are not checked: a deliberately wrong constant is a legitimate test input.
  std::string validate() const;

  bool operator==(const Model& other) const;
  bool operator!=(const Model& other) const { return !(*this == other); }
};

// Number of elements of a tensor with these extents (1 for no extents, i.e. a scalar);
// 0 when any extent is 0 (unknown).
size_t elementCount(const std::vector<uint32_t>& dimensions);

// Bytes an operand of this type and these extents occupies (0 for an unknown extent or an
// unknown type).
size_t byteSize(OperandType type, const std::vector<uint32_t>& dimensions);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
