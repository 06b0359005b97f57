// Small models and files the tool tests hand to the built tool.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"

namespace kreo {
namespace tooltest {

// in -> RELU -> out on [1, n] 8-bit values (scale 0.5, zero point 128): every operation on the
// DSP.
inline runtime::Model reluModel(uint32_t n = 4) {
  using vorn::tessel::OperandType;
  runtime::GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, n}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, n}, 0.5f, 128);
  b.addOperation(vorn::tessel::OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

// An image network whose output is its input's pixels: [1, size, size, 3] codes dequantized
// with scale 1.
inline runtime::Model imageModel(uint32_t size = 2) {
  using vorn::tessel::OperandType;
  runtime::GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, size, size, 3}, 1.0f, 0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, size, size, 3});
  b.addOperation(vorn::tessel::OperationType::DEQUANTIZE, {in}, {out})
      .inputs({in})
      .outputs({out});
  return b.build();
}

// A 24-bit uncompressed BMP of width x height pixels, rows bottom-up and each padded to four
// bytes. `rgb` gives the pixels row by row from the top (empty: every byte 128); `declared`
// puts other extents in the header than the pixels the file holds.
inline std::string bmpFile(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb = {},
                           std::optional<std::pair<uint32_t, uint32_t>> declared = {}) {
  const uint32_t rowBytes = (width * 3 + 3) & ~3u;
  const uint32_t dataBytes = rowBytes * height;
  std::string file(54 + dataBytes, '\0');
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&file[at], &v, 2); };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<uint32_t>(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, declared ? declared->first : width);
  put32(22, declared ? declared->second : height);
  put16(26, 1);
  put16(28, 24);
  put32(34, dataBytes);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      char* q = &file[54 + (height - 1 - y) * rowBytes + x * 3];
      for (int c = 0; c < 3; ++c) {
        // BMP stores blue, green, red.
        q[c] = static_cast<char>(rgb.empty() ? 128 : rgb[(y * width + x) * 3 + (2 - c)]);
      }
    }
  }
  return file;
}

}  // namespace tooltest
}  // namespace kreo
