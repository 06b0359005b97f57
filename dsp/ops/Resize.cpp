// Bilinear resize of the height and width axes. With align-corners the corner pixels of input
// and output coincide (scale (in - 1) / (out - 1)); otherwise the scale is in / out, and with
// half-pixel centres positions are pixel centres (x + 0.5) scale - 0.5. Samples outside the
// input take the nearest edge. The interpolation runs on the codes' distance from the zero
// point, so the result is the interpolated real value in the input's range, which it keeps.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Kernels.h"
#include "KernelSupport.h"
#include "Resize.h"
#include "Workers.h"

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

ResizeAxis axisFor(uint32_t input, uint32_t output, const Flags& flags) {
  ResizeAxis taps;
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

// Output rows a task makes: the rows of one band share the interpolated input rows they mix.
constexpr uint32_t kBandRows = 32;

// What prepare keeps: both axes' taps for the planned extents, and the path.
struct ResizeState : NodeState {
  Shape4 in, out;
  Flags flags;
  ResizeAxis rows, cols;
  const ResizePath* path = nullptr;
};

void planAxes(ResizeState& s, const Shape4& in, const Shape4& out, const Flags& flags) {
  s.in = in;
  s.out = out;
  s.flags = flags;
  s.rows = axisFor(in.dims[kHeight], out.dims[kHeight], flags);
  s.cols = axisFor(in.dims[kWidth], out.dims[kWidth], flags);
}

size_t rowBytes(const Shape4& out) { return uint64_t{out.dims[kWidth]} * out.dims[kDepth] * sizeof(double); }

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
  const bool outputHoldsValues = in.dims[kBatches] != 0 && in.dims[kDepth] != 0;
  if (outputHoldsValues && (in.dims[kHeight] == 0 || in.dims[kWidth] == 0)) {
    // Every output pixel samples the input: an input of no rows or columns has nothing to give.
    return refuse(args.why, "an input of " + std::to_string(in.dims[kHeight]) + "x" +
                                std::to_string(in.dims[kWidth]) +
                                " pixels has nothing to resize to " + std::to_string(height) +
                                "x" + std::to_string(width));
  }
  set8BitOutputs(args, Shape4{{in.dims[kBatches], height, width, in.dims[kDepth]}});
  return true;
}

bool prepareResizeBilinear(PrepareArgs& args) {
  Flags flags;
  if (!readFlags(args.in, flags, args.why)) return false;
  auto s = std::make_unique<ResizeState>();
  planAxes(*s, args.in[kData]->shape, args.out[0].shape, flags);
  s->path = &resizePathFor(args.isa);
  args.scratchBytes = 2 * rowBytes(s->out);
  args.state = std::move(s);
  return true;
}

bool runResizeBilinear(KernelArgs& args) {
  QuantRange range;
  Flags flags;
  if (!read8BitRange(args, kMin, range) || !readFlags(args.in, flags, args.why)) return false;
  ResizeState& s = *static_cast<ResizeState*>(args.state);
  const Tensor& in = *args.in[kData];
  const Tensor& out = *args.out[0];
  const uint32_t* d = in.shape.dims;
  const uint32_t* o = out.shape.dims;
  if (in.shape.dims[kBatches] > s.in.dims[kBatches] || o[kHeight] != s.out.dims[kHeight] ||
      o[kWidth] != s.out.dims[kWidth]) {
    return refuse(args.why, "the extents are not the planned ones");
  }
  const uint32_t depth = d[kDepth];
  const uint64_t outRow = uint64_t{o[kWidth]} * depth;
  const uint64_t inRow = uint64_t{d[kWidth]} * depth;
  const uint64_t rows = uint64_t{d[kBatches]} * o[kHeight];
  const double zero = range.zeroPoint;
  const Scratch scratch = args.scratch;
  const uint32_t bands = static_cast<uint32_t>((rows + kBandRows - 1) / kBandRows);
  runTasks(bands, scratch.workers, [&](uint32_t band, uint32_t worker) {
    double* cache[2] = {reinterpret_cast<double*>(scratch.of(worker)),
                        reinterpret_cast<double*>(scratch.of(worker) + rowBytes(s.out))};
    int64_t cached[2] = {-1, -1};  // the input row (of all batches) each slot holds
    // The slot holding input row r of batch b, interpolated along the width when missing.
    auto rowAt = [&](uint64_t b, uint32_t r, int avoid) -> const double* {
      const int64_t key = static_cast<int64_t>(b * d[kHeight] + r);
      for (int k = 0; k < 2; ++k) {
        if (cached[k] == key) return cache[k];
      }
      const int slot = avoid == 0 ? 1 : 0;
      s.path->horizontal(in.data + static_cast<uint64_t>(key) * inRow, s.cols, o[kWidth], depth, zero, cache[slot]);
      cached[slot] = key;
      return cache[slot];
    };
    const uint64_t first = uint64_t{band} * kBandRows;
    const uint64_t last = std::min<uint64_t>(rows, first + kBandRows);
    for (uint64_t row = first; row < last; ++row) {
      const uint64_t b = row / o[kHeight];
      const uint32_t y = static_cast<uint32_t>(row % o[kHeight]);
      const double* top = rowAt(b, s.rows.low[y], -1);
      const int topSlot = top == cache[0] ? 0 : 1;
      const double* bottom = rowAt(b, s.rows.high[y], topSlot);
      s.path->vertical(top, bottom, s.rows.weight[y], outRow, range.zeroPoint, out.data + row * outRow);
    }
  });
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
