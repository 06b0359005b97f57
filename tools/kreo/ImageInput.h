// Images as network inputs: a picture file decoded and resized to an image input's extents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

namespace kreo {
namespace tool {

// True for an input an image can fill: extents [1, H, W, 3] of TENSOR_QUANT8,
// TENSOR_QUANT8_SIGNED or TENSOR_FP32.
bool isImageInput(const kreo::runtime::ModelOperand& operand);

// Whether the bytes are a picture in a format the decoder reads (its header alone decides).
bool isPicture(const std::vector<uint8_t>& file);

// Pictures decode to at most this many pixels for an input of W x H: 1024 times W x H, but no
// fewer than 16 and no more than 64 megapixels.
constexpr uint64_t kFewestPicturePixelsAllowed = uint64_t{1} << 24;
constexpr uint64_t kMostPicturePixels = uint64_t{1} << 26;
uint64_t largestPicturePixels(const kreo::runtime::ModelOperand& operand);

// The file's picture (any format the decoder reads: PNG, JPEG, BMP, ...) as RGB, resized
// bilinearly to the input's width and height, in the input's element type: the pixel bytes
// themselves for TENSOR_QUANT8 (quantized image networks take them as they stand), shifted
// by -128 for TENSOR_QUANT8_SIGNED, and (p - 127.5) / 127.5 for TENSOR_FP32. Throws ToolError
// naming `path` when the bytes cannot be decoded, when the picture is larger than
// largestPicturePixels allows (refused from its header, before decoding), or when its pixel
// data is cut short (the decoder asked for more than the file holds).
std::vector<uint8_t> imageInputBytes(const std::vector<uint8_t>& file, const std::string& path,
                                     const kreo::runtime::ModelOperand& operand);

// Bilinear resize of interleaved 8-bit pixels, pixel centres aligned: a triangle filter whose
// reach widens with the reduction factor when shrinking (every covered pixel counts), plain
// bilinear interpolation when enlarging; rounded to the nearest value.
std::vector<uint8_t> resizeBilinear(const std::vector<uint8_t>& pixels, uint32_t width,
                                    uint32_t height, uint32_t channels, uint32_t newWidth,
                                    uint32_t newHeight);

}  // namespace tool
}  // namespace kreo
