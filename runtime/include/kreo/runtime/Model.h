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

// How much of a graph a model holds: the whole of it, or what is left after a reader left
// out operations it has no host operation for (TfliteSkipped), where an operand those wrote
// has no writer in the model.
enum class Completeness { kWhole, kPartial };

struct Model {
  std::vector<ModelOperand> operands;
  std::vector<ModelOperation> operations;  // in execution order
  std::vector<uint32_t> inputs;            // operand indices of the graph inputs
  std::vector<uint32_t> outputs;           // operand indices of the graph outputs

  // Empty when the model is a graph a host can hand over; otherwise a one-line description of
  // the first problem. It checks that every index refers to an existing operand, every
  // operand's two extent lists have the same length and its size fits the limit (kMaxTensorBytes,
  // and kMaxRequestBytes for the graph inputs and outputs together), the graph has an output,
  // no operand is listed twice as a graph input or output, every operand is written at most
  // once (an operation output that is a graph input or a constant counts as a write), every
  // operation reads only what is there before it runs (a graph input, a constant, an omitted
  // operand, or an earlier operation's output; a later one's is named, as a cycle when the
  // later operation depends on this one), and every graph output is written or is an input.
  // With kPartial, reading an operand no operation writes, and a graph output no operation
  // writes, pass. Data lengths and quantization are not checked: a deliberately wrong constant
  // is a legitimate input for the plug-in's own checks (the readers check quantization, and a
  // session compiles only constants that fill their extents).
  std::string validate(Completeness completeness = Completeness::kWhole) const;

  bool operator==(const Model& other) const;
  bool operator!=(const Model& other) const { return !(*this == other); }
};

// The most bytes one tensor may take (2 GiB), and all of one request's graph inputs and
// outputs together (4 GiB): the runtime allocates these, so they are refused beyond that
// before anything is allocated.
constexpr uint64_t kMaxTensorBytes = uint64_t{1} << 31;
constexpr uint64_t kMaxRequestBytes = uint64_t{1} << 32;

// Number of elements of a tensor with these extents (1 for no extents, i.e. a scalar);
// 0 when any extent is 0 (unknown); SIZE_MAX when the product does not fit.
size_t elementCount(const std::vector<uint32_t>& dimensions);

// The host's name of a type; its number for a type without one ("operation 150",
// "operand type 77").
std::string operationTypeText(OperationType type);
std::string operandTypeText(OperandType type);

// Bytes an operand of this type and these extents occupies (0 for an unknown extent or an
// unknown type); SIZE_MAX when the product does not fit.
size_t byteSize(OperandType type, const std::vector<uint32_t>& dimensions);

// Why an operand's size is beyond kMaxTensorBytes (the product of its extents overflowing
// included), or empty.
std::string sizeProblem(const ModelOperand& operand);

// Why an operand's data does not fill its extents (when they are all known), or empty: the
// DSP would refuse such a constant at prepare, saying much less.
std::string dataProblem(const ModelOperand& operand);

// Why an operand's quantization cannot describe its values, or empty: for the quantized
// types, a scale (per-channel: every channel scale) that is not a positive finite number, or
// a zero point outside the type's values; for TENSOR_INT32 a scale that is negative or not
// finite. Operands of other types have nothing to check.
std::string quantizationProblem(const ModelOperand& operand);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
