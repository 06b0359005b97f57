#include "ImageInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Commands.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_WRITE
#include <stb/stb_image.h>

namespace kreo {
namespace tool {
namespace {

constexpr uint32_t kRgbChannels = 3;

struct Sample {
  uint32_t low;
  uint32_t high;
  double weight;  // of `high`
};

// Where output coordinate `i` samples the input, with pixel centres aligned.
Sample sampleAt(uint32_t i, uint32_t inSize, uint32_t outSize) {
  const double position =
      std::max(0.0, (i + 0.5) * static_cast<double>(inSize) / outSize - 0.5);
  const uint32_t low = std::min(static_cast<uint32_t>(position), inSize - 1);
  const uint32_t high = std::min(low + 1, inSize - 1);
  return {low, high, position - low};
}

}  // namespace

bool isImageInput(const kreo::runtime::ModelOperand& operand) {
  using vorn::tessel::OperandType;
  const bool imageType = operand.type == OperandType::TENSOR_QUANT8 ||
                         operand.type == OperandType::TENSOR_QUANT8_SIGNED ||
                         operand.type == OperandType::TENSOR_FP32;
  const std::vector<uint32_t>& d = operand.dimensions;
  return imageType && d.size() == 4 && d[0] == 1 && d[1] > 0 && d[2] > 0 && d[3] == kRgbChannels;
}

std::vector<uint8_t> resizeBilinear(const std::vector<uint8_t>& pixels, uint32_t width,
                                    uint32_t height, uint32_t channels, uint32_t newWidth,
                                    uint32_t newHeight) {
  std::vector<uint8_t> out(static_cast<size_t>(newWidth) * newHeight * channels);
  auto at = [&](uint32_t x, uint32_t y, uint32_t c) {
    return static_cast<double>(pixels[(static_cast<size_t>(y) * width + x) * channels + c]);
  };
  for (uint32_t y = 0; y < newHeight; ++y) {
    const Sample sy = sampleAt(y, height, newHeight);
    for (uint32_t x = 0; x < newWidth; ++x) {
      const Sample sx = sampleAt(x, width, newWidth);
      for (uint32_t c = 0; c < channels; ++c) {
        const double top = at(sx.low, sy.low, c) * (1 - sx.weight) + at(sx.high, sy.low, c) * sx.weight;
        const double bottom =
            at(sx.low, sy.high, c) * (1 - sx.weight) + at(sx.high, sy.high, c) * sx.weight;
        const double value = top * (1 - sy.weight) + bottom * sy.weight;
        out[(static_cast<size_t>(y) * newWidth + x) * channels + c] =
            static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    }
  }
  return out;
}

std::vector<uint8_t> imageInputBytes(const std::string& path,
                                     const kreo::runtime::ModelOperand& operand) {
  int width = 0;
  int height = 0;
  int channelsInFile = 0;
  unsigned char* decoded =
      stbi_load(path.c_str(), &width, &height, &channelsInFile, static_cast<int>(kRgbChannels));
  if (decoded == nullptr || width <= 0 || height <= 0) {
    const char* reason = stbi_failure_reason();
    if (decoded != nullptr) stbi_image_free(decoded);
    throw ToolError("cannot decode the image " + path + ": " + (reason ? reason : "unknown"));
  }
  const std::vector<uint8_t> rgb(decoded, decoded + static_cast<size_t>(width) * height * kRgbChannels);
  stbi_image_free(decoded);
  const std::vector<uint8_t> resized =
      resizeBilinear(rgb, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                     kRgbChannels, operand.dimensions[2], operand.dimensions[1]);
  using vorn::tessel::OperandType;
  if (operand.type == OperandType::TENSOR_QUANT8) return resized;
  if (operand.type == OperandType::TENSOR_QUANT8_SIGNED) {
    std::vector<uint8_t> shifted(resized.size());
    for (size_t i = 0; i < resized.size(); ++i) shifted[i] = static_cast<uint8_t>(resized[i] ^ 0x80);
    return shifted;
  }
  std::vector<uint8_t> floats(resized.size() * sizeof(float));
  for (size_t i = 0; i < resized.size(); ++i) {
    const float value = static_cast<float>((resized[i] - 127.5) / 127.5);
    std::memcpy(floats.data() + i * sizeof(float), &value, sizeof(float));
  }
  return floats;
}

}  // namespace tool
}  // namespace kreo
