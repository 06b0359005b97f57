/*
 * Turns the bytes of a picture file into the bytes of one model input. imageInputBytes leads the
 * way: it finds the input's layout, checks the mapping against its channels, reads the picture's
 * header and bounds its size, and only then decodes, resizes and converts the pixels. The decoder
 * gets the file through the PictureBytes callbacks, which track its position and notice when it
 * runs past the end. Resizing works on interleaved 8-bit pixels, and PixelValues then writes each
 * one in the element type of the input. Errors the user should see are thrown as ToolError, after
 * the decoder's buffer has been freed.
 */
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

// Besides a single channel, the only channel count imageLayout accepts.
constexpr uint32_t kRgbChannels = 3;

// The source pixels one output pixel along an axis takes, with their weights. The filter is a
// triangle (bilinear) whose reach widens with the reduction factor, so a downscaled picture
// averages every source pixel it covers instead of sampling four and aliasing; for enlarging
// it is plain bilinear interpolation with pixel centres aligned.
struct Tap {
  // Index of the source pixel along the axis, always below the axis length.
  uint32_t source;
  // Share of the output pixel; the weights of one output pixel add up to 1 once axisTaps has
  // normalised them.
  double weight;
};

// Halving 4 pixels to 2 gives scale 2 and reach 2. Output 0 is centred at 1.0 and takes pixels 0,
// 1 and 2 with weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7. Doubling 2 pixels to 4
// keeps the reach at 1, and output 1, centred at 0.75, takes 0.75 of pixel 0 and 0.25 of pixel 1.
std::vector<std::vector<Tap>> axisTaps(uint32_t outSize, uint32_t inSize) {
  const double scale = static_cast<double>(inSize) / outSize;
  const double reach = std::max(scale, 1.0);
  std::vector<std::vector<Tap>> taps(outSize);
  for (uint32_t i = 0; i < outSize; ++i) {
    const double centre = (i + 0.5) * scale;
    // The range is rounded outwards and cut to the picture, so it can include pixels at or beyond
    // the filter's edge; the weight test below drops those.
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
  // Only a reference, so the file's bytes must outlive the reader.
  const std::vector<uint8_t>& bytes;
  // Read position, never past the end of the bytes: both read and skip limit their moves to what
  // is there.
  size_t at = 0;
  // Once set it stays set, so it can be checked after decoding is over.
  bool wantedMore = false;

  static int read(void* user, char* data, int size) {
    auto* self = static_cast<PictureBytes*>(user);
    const size_t left = self->bytes.size() - self->at;
    const size_t take = std::min(left, static_cast<size_t>(std::max(size, 0)));
    // A short read is not yet a sign of a cut file, since the decoder fills a buffer ahead of its
    // needs. Asking again when nothing is left is what counts.
    if (size > 0 && take == 0) self->wantedMore = true;
    std::memcpy(data, self->bytes.data() + self->at, take);
    self->at += take;
    return static_cast<int>(take);
  }
  // The decoder also uses a negative count to step back, which stops at the start of the file. The
  // count is widened before its sign is changed, because the smallest int has no positive
  // counterpart. A skip past the end stops at the end and is noted as wanting more.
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

// The order is the one stbi_io_callbacks declares: read, skip, eof. The reader itself travels as
// the user pointer of each decoder call.
constexpr stbi_io_callbacks kPictureCallbacks = {&PictureBytes::read, &PictureBytes::skip,
                                                 &PictureBytes::eof};

}  // namespace

std::optional<ImageLayout> imageLayout(const kreo::runtime::ModelOperand& operand) {
  using vorn::tessel::OperandType;
  const bool imageType = operand.type == OperandType::TENSOR_QUANT8 ||
                         operand.type == OperandType::TENSOR_QUANT8_SIGNED ||
                         operand.type == OperandType::TENSOR_FP32;
  const std::vector<uint32_t>& d = operand.dimensions;
  // Four dimensions with a batch of one, because one picture fills the whole input.
  if (!imageType || d.size() != 4 || d[0] != 1) return std::nullopt;
  auto isChannels = [](uint32_t extent) { return extent == 1 || extent == kRgbChannels; };
  // Channels last is tried first and so wins when both readings fit, as with 1x3x3x3. A shape of
  // 1x28x28x1 is channels last, and 1x1x28x28 falls through to channels first with one channel.
  if (isChannels(d[3]) && d[1] > 0 && d[2] > 0) return ImageLayout{false, d[3], d[1], d[2]};
  if (isChannels(d[1]) && d[2] > 0 && d[3] > 0) return ImageLayout{true, d[1], d[2], d[3]};
  return std::nullopt;
}

std::vector<uint8_t> resizeBilinear(const std::vector<uint8_t>& pixels, uint32_t width,
                                    uint32_t height, uint32_t channels, uint32_t newWidth,
                                    uint32_t newHeight) {
  // The filter is separable, so the taps are worked out once per axis and reused for every row and
  // column. The pixels must be interleaved and hold width * height * channels bytes.
  const std::vector<std::vector<Tap>> across = axisTaps(newWidth, width);
  const std::vector<std::vector<Tap>> down = axisTaps(newHeight, height);
  // Rows first, kept in full precision, then columns: one rounding at the end.
  std::vector<double> rows(static_cast<size_t>(newWidth) * height * channels, 0.0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < newWidth; ++x) {
      for (const Tap& tap : across[x]) {
        for (uint32_t c = 0; c < channels; ++c) {
          // The intermediate picture already has the new width but still the old height.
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
        // The clamp keeps the cast to a byte in range. Its bounds are long because lround returns
        // long and std::clamp needs a single type.
        out[(static_cast<size_t>(y) * newWidth + x) * channels + c] =
            static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    }
  }
  return out;
}


// Looks at the header alone, so a file whose pixel data is cut short still counts as a picture
// here; imageInputBytes finds that out when it decodes.
bool isPicture(const std::vector<uint8_t>& file) {
  PictureBytes probe{file};
  int width = 0, height = 0, channels = 0;
  return stbi_info_from_callbacks(&kPictureCallbacks, &probe, &width, &height, &channels) != 0;
}

uint64_t largestPicturePixels(const kreo::runtime::ModelOperand& operand) {
  const std::optional<ImageLayout> layout = imageLayout(operand);
  const uint64_t inputPixels =
      layout ? static_cast<uint64_t>(layout->height) * layout->width : uint64_t{1};
  // The allowance is 1024 source pixels for each input pixel, raised to the lower limit if below
  // it and finally held to the upper one. An input of 224x224 has 50176 pixels, which gives
  // 51380224 before the limits. An operand that is no image counts as one pixel.
  return std::min(kMostPicturePixels, std::max(kFewestPicturePixelsAllowed, 1024 * inputPixels));
}

namespace {

// The pixel's value in the input's element type, as `mapping` says (see PixelMapping).
class PixelValues {
 public:
  // Both arguments are kept by reference and must outlive this object.
  PixelValues(const kreo::runtime::ModelOperand& operand, const PixelMapping& mapping)
      : operand_(operand), mapping_(mapping) {}

  size_t elementBytes() const {
    return operand_.type == vorn::tessel::OperandType::TENSOR_FP32 ? sizeof(float) : 1;
  }

  void write(uint8_t pixel, uint32_t channel, uint8_t* out) const {
    using vorn::tessel::OperandType;
    // Whether a mean was given decides between the mapping and the default treatment of the pixel.
    const bool normalised = !mapping_.mean.empty();
    if (operand_.type == OperandType::TENSOR_FP32) {
      // By default 0 becomes -1 and 255 becomes 1.
      const float value = static_cast<float>(
          normalised ? (pixel - at(mapping_.mean, channel)) / at(mapping_.std, channel)
                     : (pixel - 127.5) / 127.5);
      // Copied bytewise because the output is a byte buffer, which promises no alignment for a
      // float.
      std::memcpy(out, &value, sizeof(value));
      return;
    }
    const bool isSigned = operand_.type == OperandType::TENSOR_QUANT8_SIGNED;
    // Here the pixel itself serves as the code. For signed inputs, flipping the top bit equals
    // subtracting 128: 0 becomes -128 and 200 becomes 72.
    if (!normalised || !operand_.quantization) {
      *out = isSigned ? static_cast<uint8_t>(pixel ^ 0x80) : pixel;
      return;
    }
    // The real value is worked out first and then quantized. With mean 0, std 255, scale 1/255 and
    // zero point -128, pixel 200 gives round(200) - 128 = 72. Codes outside the element type's
    // range are clamped instead of wrapping round.
    const double real = (pixel - at(mapping_.mean, channel)) / at(mapping_.std, channel);
    const long code = std::lround(real / operand_.quantization->scale) +
                      operand_.quantization->zeroPoint;
    *out = isSigned ? static_cast<uint8_t>(static_cast<int8_t>(std::clamp(code, -128L, 127L)))
                    : static_cast<uint8_t>(std::clamp(code, 0L, 255L));
  }

 private:
  double at(const std::vector<double>& values, uint32_t channel) const {
    // A single value serves all channels; otherwise the channel picks its own, held to the last
    // entry. The list must not be empty.
    return values.size() == 1 ? values[0] : values[std::min<size_t>(channel, values.size() - 1)];
  }
  const kreo::runtime::ModelOperand& operand_;
  const PixelMapping& mapping_;
};

}  // namespace

std::vector<uint8_t> imageInputBytes(const std::vector<uint8_t>& file, const std::string& path,
                                     const kreo::runtime::ModelOperand& operand,
                                     const PixelMapping& mapping) {
  const std::optional<ImageLayout> layout = imageLayout(operand);
  if (!layout) throw ToolError("graph input of " + path + " is not an image input");
  // One value for all channels or one for each; other counts are refused before the picture is
  // touched.
  if (!mapping.mean.empty() &&
      (mapping.mean.size() != 1 && mapping.mean.size() != layout->channels)) {
    throw ToolError("--mean gives " + std::to_string(mapping.mean.size()) + " values, and the " +
                    "input has " + std::to_string(layout->channels) + " channels");
  }
  if (!mapping.std.empty() && (mapping.std.size() != 1 && mapping.std.size() != layout->channels)) {
    throw ToolError("--std gives " + std::to_string(mapping.std.size()) + " values, and the " +
                    "input has " + std::to_string(layout->channels) + " channels");
  }
  int width = 0;
  int height = 0;
  int channelsInFile = 0;
  // Reading the header moves this reader's position, so the decoding below starts with a fresh
  // one.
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
                    std::to_string(layout->width) + "x" + std::to_string(layout->height) +
                    " takes from one picture");
  }
  const uint32_t channels = layout->channels;
  PictureBytes source{file};
  // The last argument has the decoder convert to the input's channel count. channelsInFile still
  // reports the file's own count, so the buffer must be measured with channels.
  unsigned char* decoded = stbi_load_from_callbacks(&kPictureCallbacks, &source, &width, &height,
                                                    &channelsInFile, static_cast<int>(channels));
  if (decoded == nullptr || width <= 0 || height <= 0) {
    const char* reason = stbi_failure_reason();
    if (decoded != nullptr) stbi_image_free(decoded);
    throw ToolError("cannot decode the image " + path + ": " + (reason ? reason : "unknown"));
  }
  // Checked even though decoding succeeded, and the buffer is freed before the throw because
  // nothing else owns it.
  if (source.wantedMore) {
    stbi_image_free(decoded);
    throw ToolError("the image " + path + " is cut short: part of its pixel data is missing "
                    "from the file's " + std::to_string(file.size()) + " bytes");
  }
  // Copied into a vector so that the decoder's buffer can go at once and a failure in the later
  // steps needs no manual freeing.
  const std::vector<uint8_t> picture(decoded,
                                     decoded + static_cast<size_t>(width) * height * channels);
  stbi_image_free(decoded);
  const std::vector<uint8_t> resized =
      resizeBilinear(picture, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                     channels, layout->width, layout->height);
  const PixelValues values(operand, mapping);
  const size_t plane = static_cast<size_t>(layout->width) * layout->height;
  std::vector<uint8_t> out(resized.size() * values.elementBytes());
  for (size_t i = 0; i < resized.size(); ++i) {
    // The resized pixels are interleaved, so with 3 channels i = 7 is channel 1 of pixel 2. For a
    // 224x224 channels-first input it lands at element 1 * 50176 + 2 = 50178; with channels last
    // it stays at 7.
    const uint32_t channel = static_cast<uint32_t>(i % channels);
    const size_t pixel = i / channels;
    // Channels first: each channel's plane in turn.
    const size_t element = layout->channelsFirst ? channel * plane + pixel : i;
    values.write(resized[i], channel, out.data() + element * values.elementBytes());
  }
  return out;
}

}  // namespace tool
}  // namespace kreo
