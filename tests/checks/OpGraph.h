// A host graph under construction for the check tests: tensors, constants and parameters
// with the graph's inputs and outputs kept aside.
#pragma once

#include <cstdint>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/Model.h"

namespace kreo {
namespace checks_test {

using Dims = std::vector<uint32_t>;
using Values = std::vector<int32_t>;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;
constexpr OperandType I32 = OperandType::TENSOR_INT32;
constexpr OperandType F32 = OperandType::TENSOR_FP32;

// A graph under construction. Tensors made by input() and output() are the graph's inputs and
// outputs (not constant); everything else counts as constant data.
class OpGraph {
 public:
  uint32_t input(const Dims& dims, OperandType type = Q8, float scale = 0.5f,
                 int32_t zeroPoint = 0) {
    const uint32_t index = builder_.addOperand(type, dims, scale, zeroPoint);
    inputs_.push_back(index);
    return index;
  }
  uint32_t output(const Dims& dims, OperandType type = Q8, float scale = 0.5f,
                  int32_t zeroPoint = 0) {
    const uint32_t index = builder_.addOperand(type, dims, scale, zeroPoint);
    outputs_.push_back(index);
    return index;
  }
  // A tensor between two operations: neither a graph input nor a graph output.
  uint32_t inner(const Dims& dims, OperandType type = Q8, float scale = 0.5f,
                 int32_t zeroPoint = 0) {
    return builder_.addOperand(type, dims, scale, zeroPoint);
  }
  // A constant tensor of zero bytes.
  uint32_t constant(const Dims& dims, OperandType type = Q8, float scale = 0.5f) {
    const size_t bytes = runtime::byteSize(type, dims);
    return builder_.addOperand(type, dims, scale, 0).bytes(std::vector<uint8_t>(bytes, 0));
  }
  uint32_t ints(const Values& values) {
    return builder_.addOperand(I32, {static_cast<uint32_t>(values.size())}).int32Data(values);
  }
  // An int32 list whose declared extents say something else than its data holds.
  uint32_t intsShaped(const Dims& dims, const Values& values) {
    return builder_.addOperand(I32, dims).int32Data(values);
  }
  uint32_t i32(int32_t value) { return builder_.scalarInt32(value); }
  uint32_t f32(float value) { return builder_.scalarFloat(value); }
  uint32_t flag(bool value) { return builder_.scalarBool(value); }
  uint32_t omitted(OperandType type) { return builder_.omittedOperand(type); }
  // An omitted operand that still declares extents.
  uint32_t omittedShaped(OperandType type, const Dims& dims) {
    return builder_.addOperand(type, dims).omitted();
  }
  // A parameter the host hands over at run time: a graph input, not constant.
  uint32_t runtimeScalar(OperandType type = OperandType::SCALAR_INT32) {
    const uint32_t index = builder_.addOperand(type);
    inputs_.push_back(index);
    return index;
  }
  // A constant scalar operand without data of the size its type needs.
  uint32_t rawBytes(OperandType type, const std::vector<uint8_t>& bytes,
                    const Dims& dims = {}) {
    return builder_.addOperand(type, dims).bytes(bytes);
  }

  // Makes input `position` of operation `operation` a graph input: the host then hands it
  // over at run time, and it is no longer constant.
  void makeRuntime(size_t operation, size_t position) {
    inputs_.push_back(builder_.model().operations.at(operation).inputs.at(position));
  }

  OpGraph& op(OperationType type, const std::vector<uint32_t>& ins,
              const std::vector<uint32_t>& outs) {
    builder_.addOperation(type, ins, outs);
    return *this;
  }

  runtime::Model build() const {
    runtime::GraphBuilder copy = builder_;
    copy.inputs(inputs_).outputs(outputs_);
    return copy.build();
  }
  runtime::GraphBuilder& builder() { return builder_; }

 private:
  runtime::GraphBuilder builder_;
  std::vector<uint32_t> inputs_;
  std::vector<uint32_t> outputs_;
};

}  // namespace checks_test
}  // namespace kreo
