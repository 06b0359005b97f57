// Bilinear resize of the height and width axes. With align-corners the corner pixels of input
// and output coincide (scale (in - 1) / (out - 1)); otherwise the scale is in / out, and with
// half-pixel centres positions are pixel centres (x + 0.5) scale - 0.5. Samples outside the
// input take the nearest edge. The interpolation runs on the codes' distance from the zero
// point, so the result is the interpolated real value in the input's range, which it keeps.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Kernels.h"
#include "KernelSupport.h"

namespace osprin {

namespace {

enum : size_t { kData = 0, kSize = 1, kMin = 2, kAlignCorners = 4, kHalfPixel = 5 };

struct Flags {
  bool alignCorners = false, halfPixel = false;
};

bool readFlags(const std::vector<const Tensor*>& in, Flags& flags, std::string& why) {
  int32_t align = 0, half = 0;
  if (!readInt32Scalar(*in[kAlignCorners], "align-corners", align, why) ||
      !readInt32Scalar(*in[kHalfPixel], "half-pixel-centres", half, why)) {
    return false;
  }
  flags.alignCorners = align != 0;
  flags.halfPixel = half != 0;
  return true;
}

bool readSize(const Tensor& tensor, uint32_t& height, uint32_t& width, std::string& why) {
  std::vector<int32_t> values;
  if (!readInt32s(tensor, "the new size", values, why)) return false;
  if (values.size() != 2 || values[0] <= 0 || values[1] <= 0) {
    return refuse(why, "the new size must be a positive height and width");
  }
  height = static_cast<uint32_t>(values[0]);
  width = static_cast<uint32_t>(values[1]);
  return true;
}

// For each output position on one axis: the two input positions it mixes and the weight of
// the second.
struct Taps {
  std::vector<uint32_t> low, high;
  std::vector<double> weight;
};

Taps tapsFor(uint32_t input, uint32_t output, const Flags& flags) {
  Taps taps;
  taps.low.resize(output);
  taps.high.resize(output);
  taps.weight.resize(output);
  const double scale = (flags.alignCorners && output > 1)
                           ? static_cast<double>(input - 1) / (output - 1)
                           : static_cast<double>(input) / output;
  const int64_t last = static_cast<int64_t>(input) - 1;
  for (uint32_t o = 0; o < output; ++o) {
    const double source = flags.halfPixel ? (o + 0.5) * scale - 0.5 : o * scale;
    const double below = std::floor(source);
    const int64_t base = static_cast<int64_t>(below);
    taps.low[o] = static_cast<uint32_t>(std::min(std::max<int64_t>(base, 0), last));
    taps.high[o] = static_cast<uint32_t>(std::min(std::max<int64_t>(base + 1, 0), last));
    taps.weight[o] = source - below;
  }
  return taps;
}

}  // namespace

bool shapeOfResizeBilinear(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit data")) return false;
  for (size_t i = kMin; i < kAlignCorners; ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  uint32_t height = 0, width = 0;
  Flags flags;
  if (!readSize(*args.in[kSize], height, width, args.why) || !readFlags(args.in, flags, args.why)) {
    return false;
  }
  const Shape4& in = args.in[kData]->shape;
  set8BitOutputs(args, Shape4{{in.dims[kBatches], height, width, in.dims[kDepth]}});
  return true;
}

bool runResizeBilinear(KernelArgs& args) {
  QuantRange range;
  Flags flags;
  if (!read8BitRange(args, kMin, range) || !readFlags(args.in, flags, args.why)) return false;
  const Tensor& in = *args.in[kData];
  const Tensor& out = *args.out[0];
  const uint32_t* d = in.shape.dims;
  const uint32_t* o = out.shape.dims;
  const Taps rows = tapsFor(d[kHeight], o[kHeight], flags);
  const Taps cols = tapsFor(d[kWidth], o[kWidth], flags);
  const uint32_t depth = d[kDepth];
  const double zero = range.zeroPoint;
  auto at = [&](uint64_t b, uint32_t y, uint32_t x) {
    return in.data + ((b * d[kHeight] + y) * d[kWidth] + x) * depth;
  };
  uint8_t* dst = out.data;
  for (uint64_t b = 0; b < d[kBatches]; ++b) {
    for (uint32_t y = 0; y < o[kHeight]; ++y) {
      const double wy = rows.weight[y];
      for (uint32_t x = 0; x < o[kWidth]; ++x) {
        const double wx = cols.weight[x];
        const uint8_t* p00 = at(b, rows.low[y], cols.low[x]);
        const uint8_t* p01 = at(b, rows.low[y], cols.high[x]);
        const uint8_t* p10 = at(b, rows.high[y], cols.low[x]);
        const uint8_t* p11 = at(b, rows.high[y], cols.high[x]);
        for (uint32_t c = 0; c < depth; ++c) {
          const double top = (p00[c] - zero) + ((p01[c] - zero) - (p00[c] - zero)) * wx;
          const double bottom = (p10[c] - zero) + ((p11[c] - zero) - (p10[c] - zero)) * wx;
          *dst++ = saturate<uint8_t>(range.zeroPoint + roundHalfAwayFromZero(top + (bottom - top) * wy));
        }
      }
    }
  }
  copyScalar(*args.in[kMin], *args.out[1]);
  copyScalar(*args.in[kMin + 1], *args.out[2]);
  return true;
}

// Nearest-neighbour resize: each output pixel copies one input pixel. The source position is
// o x scale (from the pixel centre, (o + 0.5) x scale, with half-pixel centres); it is rounded
// to the nearest pixel with align-corners and taken down to the pixel it falls in otherwise,
// then kept inside the input. Values are copied, so the range stays the input's.
namespace {

std::vector<uint32_t> nearestFor(uint32_t input, uint32_t output, const Flags& flags) {
  std::vector<uint32_t> source(output);
  const double scale = (flags.alignCorners && output > 1)
                           ? static_cast<double>(input - 1) / (output - 1)
                           : static_cast<double>(input) / output;
  const int64_t last = static_cast<int64_t>(input) - 1;
  for (uint32_t o = 0; o < output; ++o) {
    const double position = flags.halfPixel ? (o + 0.5) * scale : o * scale;
    const int64_t index = static_cast<int64_t>(flags.alignCorners ? std::round(position)
                                                                  : std::floor(position));
    source[o] = static_cast<uint32_t>(std::min(std::max<int64_t>(index, 0), last));
  }
  return source;
}

}  // namespace

bool shapeOfResizeNearest(ShapeArgs& args) { return shapeOfResizeBilinear(args); }

bool runResizeNearest(KernelArgs& args) {
  Flags flags;
  if (!readFlags(args.in, flags, args.why)) return false;
  const Tensor& in = *args.in[kData];
  const Tensor& out = *args.out[0];
  const uint32_t* d = in.shape.dims;
  const uint32_t* o = out.shape.dims;
  const std::vector<uint32_t> rows = nearestFor(d[kHeight], o[kHeight], flags);
  const std::vector<uint32_t> cols = nearestFor(d[kWidth], o[kWidth], flags);
  const uint64_t depth = d[kDepth];
  uint8_t* dst = out.data;
  // An empty tensor may have no buffer, and memcpy must not see a null pointer.
  for (uint64_t b = 0; depth != 0 && b < d[kBatches]; ++b) {
    for (uint32_t y = 0; y < o[kHeight]; ++y) {
      for (uint32_t x = 0; x < o[kWidth]; ++x, dst += depth) {
        std::memcpy(dst, in.data + ((b * d[kHeight] + rows[y]) * d[kWidth] + cols[x]) * depth, depth);
      }
    }
  }
  copyScalar(*args.in[kMin], *args.out[1]);
  copyScalar(*args.in[kMin + 1], *args.out[2]);
  return true;
}

}  // namespace osprin
