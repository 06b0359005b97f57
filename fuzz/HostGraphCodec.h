// A compact byte form of a host graph, so that a fuzzer's mutations become graphs: operand
// types, extents, quantization and constants, operations naming operand indices (some past
// the table on purpose), graph inputs and outputs, then the bytes a run feeds the inputs.
//
// Every byte sequence decodes to some graph (missing bytes read as 0), and the encoder writes
// exactly what the decoder reads, so seeds can be written as readable graphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kreo/runtime/Model.h"

namespace kreo {
namespace fuzz {

using runtime::Model;
using runtime::ModelOperand;
using runtime::ModelOperation;
using runtime::OperandType;
using runtime::OperationType;

// Operand types a graph may use: every host type, and one the host does not know.
inline const OperandType kOperandTypes[] = {
    OperandType::TENSOR_QUANT8,        OperandType::TENSOR_QUANT8_SIGNED,
    OperandType::TENSOR_INT32,         OperandType::SCALAR_INT32,
    OperandType::SCALAR_FP32,          OperandType::TENSOR_FP32,
    OperandType::BOOL,                 OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL,
    OperandType::TENSOR_CUSTOM_BYTE,   OperandType::SCALAR_UNSIGNED_INT32,
    OperandType::TENSOR_QUANT16_SYMM,  OperandType::TENSOR_FLOAT16,
    OperandType::TENSOR_BOOL8,         OperandType::TENSOR_QUANT16_ASYMM,
    OperandType::TENSOR_QUANT8_SYMM,   static_cast<OperandType>(77)};
constexpr size_t kOperandTypeCount = sizeof(kOperandTypes) / sizeof(kOperandTypes[0]);

// Scales include the ones a check must refuse (zero, negative, tiny, huge).
inline const float kScales[] = {0.5f, 0.25f, 1.0f, 0.0078125f, 0.1f, 0.0f, -1.0f, 2.0f,
                                1e-9f, 255.0f, 0.02f, 0.00390625f, 0.125f};
constexpr size_t kScaleCount = sizeof(kScales) / sizeof(kScales[0]);

// Host operation codes 0..99 plus the two OEM operations.
constexpr uint32_t kOperationCodes = 102;
inline OperationType operationFromByte(uint8_t value) {
  const uint32_t code = value % kOperationCodes;
  if (code == 100) return OperationType::OEM_LSTM;
  if (code == 101) return OperationType::OEM_SPLIT;
  return static_cast<OperationType>(code);
}

// Index bytes: below 240 an index inside the table, above it just past the end, 255 the
// largest index a host can name.
constexpr uint8_t kIndexOutside = 240;
inline uint32_t indexFromByte(uint8_t value, uint32_t operandCount) {
  if (value == 255) return UINT32_MAX;
  if (value >= kIndexOutside) return operandCount + (value - kIndexOutside);
  return value % operandCount;
}

constexpr uint32_t kMaxOperands = 12;
constexpr uint32_t kMaxRank = 5;         // one more than the DSP takes
constexpr uint32_t kMaxExtent = 17;      // extents 0 (unknown) to 16
constexpr uint32_t kMaxOperations = 8;
constexpr uint32_t kMaxOperationInputs = 12;
constexpr uint32_t kMaxOperationOutputs = 4;
constexpr uint32_t kMaxGraphEnds = 4;    // graph inputs, graph outputs

// Operand flags.
constexpr uint8_t kConstant = 1;      // data follows
constexpr uint8_t kOmitted = 2;       // an optional operand left out
constexpr uint8_t kSizedData = 4;     // data length given explicitly (may disagree with extents)
constexpr uint8_t kNoQuantization = 8;

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
  // Up to `count` bytes; fewer (zero-filled) once the input runs out.
  std::vector<uint8_t> bytes(size_t count) {
    std::vector<uint8_t> out(count, 0);
    const size_t available = position_ < size_ ? size_ - position_ : 0;
    const size_t taken = count < available ? count : available;
    if (taken > 0) std::memcpy(out.data(), data_ + position_, taken);
    position_ += taken;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(size_ > position_ ? size_ - position_ : 0); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

struct DecodedGraph {
  Model model;
  std::vector<uint8_t> inputBytes;  // fed to the graph inputs of a run, in order
};

inline ModelOperand decodeOperand(ByteReader& in) {
  ModelOperand operand;
  operand.type = kOperandTypes[in.u8() % kOperandTypeCount];
  operand.dimensions.resize(in.u8() % (kMaxRank + 1));
  for (uint32_t& extent : operand.dimensions) extent = in.u8() % kMaxExtent;
  operand.originalDimensions = operand.dimensions;
  const float scale = kScales[in.u8() % kScaleCount];
  const uint8_t zeroByte = in.u8();
  const int32_t zeroPoint = operand.type == OperandType::TENSOR_QUANT8_SIGNED
                                ? static_cast<int8_t>(zeroByte)
                                : static_cast<int32_t>(zeroByte);
  const uint8_t flags = in.u8();
  if ((flags & kNoQuantization) == 0) operand.quantization = runtime::Quantization{scale, zeroPoint};
  if (operand.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL) {
    operand.channelScales.resize(in.u8() % 9);
    for (float& s : operand.channelScales) s = kScales[in.u8() % kScaleCount];
  }
  if (flags & kOmitted) {
    operand.omitted = true;
  } else if (flags & kConstant) {
    size_t length = runtime::byteSize(operand.type, operand.dimensions);
    if ((flags & kSizedData) != 0 || length == 0) length = in.u8();
    operand.data = in.bytes(length);
  }
  return operand;
}

inline std::vector<uint32_t> decodeIndices(ByteReader& in, uint32_t maxCount, uint32_t operands) {
  std::vector<uint32_t> indices(in.u8() % (maxCount + 1));
  for (uint32_t& index : indices) index = indexFromByte(in.u8(), operands);
  return indices;
}

inline DecodedGraph decodeGraph(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  DecodedGraph decoded;
  Model& model = decoded.model;
  const uint32_t operands = 1 + in.u8() % kMaxOperands;
  for (uint32_t i = 0; i < operands; ++i) model.operands.push_back(decodeOperand(in));
  const uint32_t operations = in.u8() % (kMaxOperations + 1);
  for (uint32_t i = 0; i < operations; ++i) {
    ModelOperation operation;
    operation.type = operationFromByte(in.u8());
    operation.inputs = decodeIndices(in, kMaxOperationInputs, operands);
    operation.outputs = decodeIndices(in, kMaxOperationOutputs, operands);
    model.operations.push_back(std::move(operation));
  }
  model.inputs = decodeIndices(in, kMaxGraphEnds, operands);
  model.outputs = decodeIndices(in, kMaxGraphEnds, operands);
  decoded.inputBytes = in.rest();
  return decoded;
}

// Writes graphs in the form decodeGraph reads; used to make the seed corpus.
class GraphEncoder {
 public:
  uint32_t operand(OperandType type, const std::vector<uint32_t>& dims, uint8_t scaleIndex,
                   uint8_t zeroPoint, const std::vector<uint8_t>* data = nullptr) {
    operands_.push_back(typeIndex(type));
    operands_.push_back(static_cast<uint8_t>(dims.size()));
    for (uint32_t d : dims) operands_.push_back(static_cast<uint8_t>(d));
    operands_.push_back(scaleIndex);
    operands_.push_back(zeroPoint);
    const bool sized = data != nullptr && data->size() != runtime::byteSize(type, dims);
    operands_.push_back(static_cast<uint8_t>((data ? kConstant : 0) | (sized ? kSizedData : 0)));
    if (data != nullptr) {
      if (sized) operands_.push_back(static_cast<uint8_t>(data->size()));
      operands_.insert(operands_.end(), data->begin(), data->end());
    }
    return operandCount_++;
  }
  uint32_t scalarInt(int32_t value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return operand(OperandType::SCALAR_INT32, {}, 0, 0, &bytes);
  }
  void operation(uint8_t code, const std::vector<uint32_t>& ins, const std::vector<uint32_t>& outs) {
    operations_.push_back(code);
    indices(operations_, ins);
    indices(operations_, outs);
    ++operationCount_;
  }
  std::vector<uint8_t> finish(const std::vector<uint32_t>& inputs,
                              const std::vector<uint32_t>& outputs,
                              const std::vector<uint8_t>& inputBytes) const {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(operandCount_ - 1));
    out.insert(out.end(), operands_.begin(), operands_.end());
    out.push_back(operationCount_);
    out.insert(out.end(), operations_.begin(), operations_.end());
    indices(out, inputs);
    indices(out, outputs);
    out.insert(out.end(), inputBytes.begin(), inputBytes.end());
    return out;
  }

 private:
  static uint8_t typeIndex(OperandType type) {
    for (size_t i = 0; i < kOperandTypeCount; ++i) {
      if (kOperandTypes[i] == type) return static_cast<uint8_t>(i);
    }
    return 0;
  }
  static void indices(std::vector<uint8_t>& out, const std::vector<uint32_t>& values) {
    out.push_back(static_cast<uint8_t>(values.size()));
    for (uint32_t v : values) out.push_back(static_cast<uint8_t>(v));
  }

  std::vector<uint8_t> operands_;
  std::vector<uint8_t> operations_;
  uint32_t operandCount_ = 0;
  uint8_t operationCount_ = 0;
};

}  // namespace fuzz
}  // namespace kreo
