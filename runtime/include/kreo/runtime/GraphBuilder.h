// A fluent builder of Models for tests and tools:
//
//   GraphBuilder b;
//   uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, 0.5f, 128);
//   uint32_t w = b.addOperand(OperandType::TENSOR_QUANT8, {3, 1, 1, 2}, 0.25f, 128)
//                    .uint8Data({130, 126, 128, 129, 140, 120});
//   uint32_t stride = b.scalarInt32(1);
//   ...
//   b.addOperation(OperationType::CONV_2D, {in, w, bias, pad, stride, stride, act}, {out})
//    .inputs({in})
//    .outputs({out});
//   Model model = b.build();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class GraphBuilder;

// Handle on an operand being built: refines it and converts to its operand index. It stays
// valid while its builder lives (it holds the index, not a pointer into the operand list).
class OperandRef {
 public:
  OperandRef(GraphBuilder* builder, uint32_t index) : builder_(builder), index_(index) {}

  uint32_t index() const { return index_; }
  operator uint32_t() const { return index_; }  // NOLINT: an operand handle is its index

  // Constant data as typed values, stored as little-endian bytes.
  OperandRef& int32Data(const std::vector<int32_t>& values);
  OperandRef& uint32Data(const std::vector<uint32_t>& values);
  OperandRef& floatData(const std::vector<float>& values);
  OperandRef& uint8Data(const std::vector<uint8_t>& values);
  OperandRef& int8Data(const std::vector<int8_t>& values);
  OperandRef& int16Data(const std::vector<int16_t>& values);
  OperandRef& uint16Data(const std::vector<uint16_t>& values);
  OperandRef& boolData(const std::vector<bool>& values);  // one byte per value
  OperandRef& bytes(const std::vector<uint8_t>& raw);

  OperandRef& quantization(float scale, int32_t zeroPoint);
  OperandRef& noQuantization();
  OperandRef& channelScales(const std::vector<float>& scales);
  // Extents as first declared, when they differ from the current ones (same count).
  OperandRef& originalDimensions(const std::vector<uint32_t>& dimensions);
  OperandRef& omitted();
  OperandRef& name(const std::string& text);

  ModelOperand& operand();

 private:
  GraphBuilder* builder_;
  uint32_t index_;
};

class GraphBuilder {
 public:
  GraphBuilder() = default;
  // Continues building on an existing model.
  explicit GraphBuilder(Model model) : model_(std::move(model)) {}

  // An operand without quantization.
  OperandRef addOperand(OperandType type, const std::vector<uint32_t>& dimensions = {});
  // An operand with a scale and zero point.
  OperandRef addOperand(OperandType type, const std::vector<uint32_t>& dimensions, float scale,
                        int32_t zeroPoint);

  // Constant scalars in one call.
  OperandRef scalarInt32(int32_t value);
  OperandRef scalarUInt32(uint32_t value);
  OperandRef scalarFloat(float value);
  OperandRef scalarBool(bool value);
  // An optional operand the operation leaves out.
  OperandRef omittedOperand(OperandType type);

  GraphBuilder& addOperation(OperationType type, const std::vector<uint32_t>& inputs,
                             const std::vector<uint32_t>& outputs);
  GraphBuilder& inputs(const std::vector<uint32_t>& operands);
  GraphBuilder& outputs(const std::vector<uint32_t>& operands);

  const Model& model() const { return model_; }
  Model& model() { return model_; }
  Model build() const& { return model_; }
  Model build() && { return std::move(model_); }

  ModelOperand& operand(uint32_t index) { return model_.operands.at(index); }

 private:
  Model model_;
};

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
