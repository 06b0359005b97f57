// Images as network inputs: a picture file decoded and resized to an image input's extents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

namespace kreo {
namespace tool {

// How an image input holds its pixels: [1, H, W, C] (channels last) or [1, C, H, W]
// (channels first), with C 3 (RGB) or 1 (grayscale). Channels last is taken when both fit.
struct ImageLayout {
  bool channelsFirst = false;
  uint32_t channels = 3;
  uint32_t height = 0;
  uint32_t width = 0;
};
// The layout of an input an image can fill: one of those extents, of TENSOR_QUANT8,
// TENSOR_QUANT8_SIGNED or TENSOR_FP32; none otherwise.
std::optional<ImageLayout> imageLayout(const kreo::runtime::ModelOperand& operand);
inline bool isImageInput(const kreo::runtime::ModelOperand& operand) {
  return imageLayout(operand).has_value();
}

// How pixel values p (0 to 255) become the input's values. Without a mean and a standard
// deviation: 8-bit quantized inputs take the pixels as codes (TENSOR_QUANT8 as they stand,
// TENSOR_QUANT8_SIGNED shifted by -128), which is how quantized image networks are fed; float
// inputs take (p - 127.5) / 127.5. With them (one value, or one a channel): the real value
// (p - mean) / std, which a quantized input then codes with its own scale and zero point.
struct PixelMapping {
  std::vector<double> mean;
  std::vector<double> std;
};

// Whether the bytes are a picture in a format the decoder reads (its header alone decides).
bool isPicture(const std::vector<uint8_t>& file);

// Pictures decode to at most this many pixels for an input of W x H: 1024 times W x H, but no
// fewer than 16 and no more than 64 megapixels.
constexpr uint64_t kFewestPicturePixelsAllowed = uint64_t{1} << 24;
constexpr uint64_t kMostPicturePixels = uint64_t{1} << 26;
uint64_t largestPicturePixels(const kreo::runtime::ModelOperand& operand);

// The file's picture (any format the decoder reads: PNG, JPEG, BMP, ...) as RGB or grayscale,
// resized bilinearly to the input's width and height, in the input's layout and element
// type, its pixels mapped as `mapping` says. Throws ToolError naming `path` when the bytes
// cannot be decoded, when the picture is larger than largestPicturePixels allows (refused
// from its header, before decoding), or when its pixel data is cut short (the decoder asked
// for more than the file holds).
std::vector<uint8_t> imageInputBytes(const std::vector<uint8_t>& file, const std::string& path,
                                     const kreo::runtime::ModelOperand& operand,
                                     const PixelMapping& mapping = {});

// Bilinear resize of interleaved 8-bit pixels, pixel centres aligned: a triangle filter whose
// reach widens with the reduction factor when shrinking (every covered pixel counts), plain
// bilinear interpolation when enlarging; rounded to the nearest value.
std::vector<uint8_t> resizeBilinear(const std::vector<uint8_t>& pixels, uint32_t width,
                                    uint32_t height, uint32_t channels, uint32_t newWidth,
                                    uint32_t newHeight);

}  // namespace tool
}  // namespace kreo
