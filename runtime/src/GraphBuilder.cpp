/*
 * Assembles a Model step by step through chained calls. GraphBuilder appends operands and
 * operations to the model it holds, and addOperand hands back an OperandRef, whose setters then
 * fill in that operand's data, quantization, extents or name. Typed data setters end in bytes(),
 * which stores the raw form. Operations and the graph's input and output lists name operands by
 * index, the position in which they were added.
 */
#include "kreo/runtime/GraphBuilder.h"

#include <cstring>

namespace kreo {
namespace runtime {
namespace {

// Values as little-endian bytes (the machines we run on are little-endian, as is the DSP).
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> raw(values.size() * sizeof(T));
  // An empty vector may have a null data(), which memcpy must not be given even for a length of 0.
  if (!raw.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return raw;
}

}  // namespace

// Looks the operand up by index on each use. A stored pointer would dangle once a later addOperand
// made the operand vector reallocate.
ModelOperand& OperandRef::operand() { return builder_->operand(index_); }

// Data and omission exclude each other: this clears the omitted mark, and omitted() drops the
// data, so the later call wins.
OperandRef& OperandRef::bytes(const std::vector<uint8_t>& raw) {
  operand().data = raw;
  operand().omitted = false;
  return *this;
}

OperandRef& OperandRef::int32Data(const std::vector<int32_t>& values) { return bytes(bytesOf(values)); }
OperandRef& OperandRef::uint32Data(const std::vector<uint32_t>& values) { return bytes(bytesOf(values)); }
OperandRef& OperandRef::floatData(const std::vector<float>& values) { return bytes(bytesOf(values)); }
OperandRef& OperandRef::uint8Data(const std::vector<uint8_t>& values) { return bytes(values); }
OperandRef& OperandRef::int8Data(const std::vector<int8_t>& values) { return bytes(bytesOf(values)); }
OperandRef& OperandRef::int16Data(const std::vector<int16_t>& values) { return bytes(bytesOf(values)); }
OperandRef& OperandRef::uint16Data(const std::vector<uint16_t>& values) { return bytes(bytesOf(values)); }

// std::vector<bool> packs its values and has no data() to copy from, so each becomes one byte
// here: {true, false} gives 01 00.
OperandRef& OperandRef::boolData(const std::vector<bool>& values) {
  std::vector<uint8_t> raw;
  raw.reserve(values.size());
  for (bool value : values) raw.push_back(value ? 1 : 0);
  return bytes(raw);
}

OperandRef& OperandRef::quantization(float scale, int32_t zeroPoint) {
  operand().quantization = Quantization{scale, zeroPoint};
  return *this;
}

OperandRef& OperandRef::noQuantization() {
  operand().quantization.reset();
  return *this;
}

// Leaves a scale and zero point that were set earlier as they are.
OperandRef& OperandRef::channelScales(const std::vector<float>& scales) {
  ModelOperand& target = operand();
  target.channelScales = scales;
  // Per-channel operands answer the quantization query too (scale and zero point 0).
  if (!target.quantization) target.quantization = Quantization{};
  return *this;
}

OperandRef& OperandRef::originalDimensions(const std::vector<uint32_t>& dimensions) {
  operand().originalDimensions = dimensions;
  return *this;
}

OperandRef& OperandRef::omitted() {
  operand().omitted = true;
  operand().data.reset();
  return *this;
}

OperandRef& OperandRef::name(const std::string& text) {
  operand().name = text;
  return *this;
}

// The original extents start equal to the current ones; originalDimensions() on the returned
// reference makes them differ. The index is the new last position, so the third operand added gets
// 2.
OperandRef GraphBuilder::addOperand(OperandType type, const std::vector<uint32_t>& dimensions) {
  ModelOperand operand;
  operand.type = type;
  operand.dimensions = dimensions;
  operand.originalDimensions = dimensions;
  model_.operands.push_back(std::move(operand));
  return OperandRef(this, static_cast<uint32_t>(model_.operands.size() - 1));
}

OperandRef GraphBuilder::addOperand(OperandType type, const std::vector<uint32_t>& dimensions,
                                    float scale, int32_t zeroPoint) {
  return addOperand(type, dimensions).quantization(scale, zeroPoint);
}

OperandRef GraphBuilder::scalarInt32(int32_t value) {
  return addOperand(OperandType::SCALAR_INT32).int32Data({value});
}

OperandRef GraphBuilder::scalarUInt32(uint32_t value) {
  return addOperand(OperandType::SCALAR_UNSIGNED_INT32).uint32Data({value});
}

OperandRef GraphBuilder::scalarFloat(float value) {
  return addOperand(OperandType::SCALAR_FP32).floatData({value});
}

OperandRef GraphBuilder::scalarBool(bool value) {
  return addOperand(OperandType::BOOL).boolData({value});
}

OperandRef GraphBuilder::omittedOperand(OperandType type) { return addOperand(type).omitted(); }

// The index lists are stored as given, with no check that the operands exist.
GraphBuilder& GraphBuilder::addOperation(OperationType type, const std::vector<uint32_t>& inputs,
                                         const std::vector<uint32_t>& outputs) {
  model_.operations.push_back(ModelOperation{type, inputs, outputs});
  return *this;
}

// Replaces the whole list rather than adding to it, as outputs() does too.
GraphBuilder& GraphBuilder::inputs(const std::vector<uint32_t>& operands) {
  model_.inputs = operands;
  return *this;
}

GraphBuilder& GraphBuilder::outputs(const std::vector<uint32_t>& operands) {
  model_.outputs = operands;
  return *this;
}

}  // namespace runtime
}  // namespace kreo
