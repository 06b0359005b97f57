#include "ImageInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Commands.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace kreo {
namespace tool {
namespace {

constexpr uint32_t kRgbChannels = 3;

// The source pixels one output pixel along an axis takes, with their weights. The filter is a
// triangle (bilinear) whose reach widens with the reduction factor, so a downscaled picture
// averages every source pixel it covers instead of sampling four and aliasing; for enlarging
// it is plain bilinear interpolation with pixel centres aligned.
struct Tap {
  uint32_t source;
  double weight;
};

std::vector<std::vector<Tap>> axisTaps(uint32_t outSize, uint32_t inSize) {
  const double scale = static_cast<double>(inSize) / outSize;
  const double reach = std::max(scale, 1.0);
  std::vector<std::vector<Tap>> taps(outSize);
  for (uint32_t i = 0; i < outSize; ++i) {
    const double centre = (i + 0.5) * scale;
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::floor(centre - reach)));
    const int64_t last = std::min<int64_t>(inSize, static_cast<int64_t>(std::ceil(centre + reach)));
    double total = 0.0;
    for (int64_t j = first; j < last; ++j) {
      const double weight = 1.0 - std::fabs((j + 0.5 - centre) / reach);
      if (weight <= 0.0) continue;
      taps[i].push_back({static_cast<uint32_t>(j), weight});
      total += weight;
    }
    for (Tap& tap : taps[i]) tap.weight /= total;  // edges: the taps inside the picture
  }
  return taps;
}


// The bytes of a picture file as the decoder reads them, noting whether it asked for more
// than the file holds: a decoder handed a cut file fills what is missing with zeros and calls
// it a success.
struct PictureBytes {
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  bool wantedMore = false;

  static int read(void* user, char* data, int size) {
    auto* self = static_cast<PictureBytes*>(user);
    const size_t left = self->bytes.size() - self->at;
    const size_t take = std::min(left, static_cast<size_t>(std::max(size, 0)));
    if (size > 0 && take == 0) self->wantedMore = true;
    std::memcpy(data, self->bytes.data() + self->at, take);
    self->at += take;
    return static_cast<int>(take);
  }
  static void skip(void* user, int n) {
    auto* self = static_cast<PictureBytes*>(user);
    if (n < 0) {
      self->at -= std::min(self->at, static_cast<size_t>(-static_cast<int64_t>(n)));
      return;
    }
    const size_t left = self->bytes.size() - self->at;
    if (static_cast<size_t>(n) > left) self->wantedMore = true;
    self->at += std::min(left, static_cast<size_t>(n));
  }
  static int eof(void* user) {
    auto* self = static_cast<PictureBytes*>(user);
    return self->at >= self->bytes.size();
  }
};

constexpr stbi_io_callbacks kPictureCallbacks = {&PictureBytes::read, &PictureBytes::skip,
                                                 &PictureBytes::eof};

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
  const std::vector<std::vector<Tap>> across = axisTaps(newWidth, width);
  const std::vector<std::vector<Tap>> down = axisTaps(newHeight, height);
  // Rows first, kept in full precision, then columns: one rounding at the end.
  std::vector<double> rows(static_cast<size_t>(newWidth) * height * channels, 0.0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < newWidth; ++x) {
      for (const Tap& tap : across[x]) {
        for (uint32_t c = 0; c < channels; ++c) {
          rows[(static_cast<size_t>(y) * newWidth + x) * channels + c] +=
              tap.weight * pixels[(static_cast<size_t>(y) * width + tap.source) * channels + c];
        }
      }
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(newWidth) * newHeight * channels);
  for (uint32_t y = 0; y < newHeight; ++y) {
    for (uint32_t x = 0; x < newWidth; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        double value = 0.0;
        for (const Tap& tap : down[y]) {
          value += tap.weight * rows[(static_cast<size_t>(tap.source) * newWidth + x) * channels + c];
        }
        out[(static_cast<size_t>(y) * newWidth + x) * channels + c] =
            static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    }
  }
  return out;
}


bool isPicture(const std::vector<uint8_t>& file) {
  PictureBytes probe{file};
  int width = 0, height = 0, channels = 0;
  return stbi_info_from_callbacks(&kPictureCallbacks, &probe, &width, &height, &channels) != 0;
}

uint64_t largestPicturePixels(const kreo::runtime::ModelOperand& operand) {
  const uint64_t inputPixels = static_cast<uint64_t>(operand.dimensions[1]) * operand.dimensions[2];
  return std::min(kMostPicturePixels, std::max(kFewestPicturePixelsAllowed, 1024 * inputPixels));
}

std::vector<uint8_t> imageInputBytes(const std::vector<uint8_t>& file, const std::string& path,
                                     const kreo::runtime::ModelOperand& operand) {
  int width = 0;
  int height = 0;
  int channelsInFile = 0;
  PictureBytes probe{file};
  if (!stbi_info_from_callbacks(&kPictureCallbacks, &probe, &width, &height, &channelsInFile)) {
    const char* reason = stbi_failure_reason();
    throw ToolError("cannot decode the image " + path + ": " + (reason ? reason : "unknown"));
  }
  // The input's size bounds what a picture for it may decode to: a header claiming millions
  // of pixels a side is refused before anything is allocated for them.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (width <= 0 || height <= 0 || pixels > largestPicturePixels(operand)) {
    throw ToolError("the image " + path + " is " + std::to_string(width) + "x" +
                    std::to_string(height) + " pixels, more than the " +
                    std::to_string(largestPicturePixels(operand)) + " an input of " +
                    std::to_string(operand.dimensions[2]) + "x" +
                    std::to_string(operand.dimensions[1]) + " takes from one picture");
  }
  PictureBytes source{file};
  unsigned char* decoded = stbi_load_from_callbacks(&kPictureCallbacks, &source, &width, &height,
                                                    &channelsInFile, static_cast<int>(kRgbChannels));
  if (decoded == nullptr || width <= 0 || height <= 0) {
    const char* reason = stbi_failure_reason();
    if (decoded != nullptr) stbi_image_free(decoded);
    throw ToolError("cannot decode the image " + path + ": " + (reason ? reason : "unknown"));
  }
  if (source.wantedMore) {
    stbi_image_free(decoded);
    throw ToolError("the image " + path + " is cut short: part of its pixel data is missing "
                    "from the file's " + std::to_string(file.size()) + " bytes");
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
