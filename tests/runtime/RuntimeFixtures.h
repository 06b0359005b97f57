// Small host graphs the runtime tests compile through the real plug-in.
#pragma once

#include <cstdint>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"

namespace kreo {
namespace runtime {

// real input -> QUANTIZE -> RELU6 -> DEQUANTIZE -> real output, on `extents`.
inline Model clampNetwork(std::vector<uint32_t> extents = {1, 2, 2, 2}, float scale = 0.125f) {
  using vorn::tessel::OperandType;
  using vorn::tessel::OperationType;
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_FP32, extents);
  const uint32_t q = b.addOperand(OperandType::TENSOR_QUANT8, extents, scale, 128);
  const uint32_t r = b.addOperand(OperandType::TENSOR_QUANT8, extents, scale, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, extents);
  b.addOperation(OperationType::QUANTIZE, {in}, {q})
      .addOperation(OperationType::RELU6, {q}, {r})
      .addOperation(OperationType::DEQUANTIZE, {r}, {out})
      .inputs({in})
      .outputs({out});
  return b.build();
}

}  // namespace runtime
}  // namespace kreo
