// Maximum and average pooling over windows of the height and width axes. Both work on the
// codes of the input's range and keep it: the maximum of codes is the code of the maximum, and
// an average taken around the zero point is the average of the real values. Under SAME the
// padding is no value at all: it is left out of the maximum and out of the average's count.
#include <algorithm>

#include "Kernels.h"
#include "KernelSupport.h"
#include "Workers.h"

namespace osprin {

namespace {

enum : size_t { kData = 0, kMin = 1, kWindow = 3, kStride = 4 };

struct PoolGeometry {
  uint32_t batches = 0, height = 0, width = 0, depth = 0;
  uint32_t windowHeight = 0, windowWidth = 0, strideHeight = 0, strideWidth = 0;
  WindowAxis rows, cols;
};

bool readPoolGeometry(const std::vector<const Tensor*>& in, uint32_t padding, PoolGeometry& g,
                      std::string& why) {
  const Shape4& data = in[kData]->shape;
  g.batches = data.dims[kBatches];
  g.height = data.dims[kHeight];
  g.width = data.dims[kWidth];
  g.depth = data.dims[kDepth];
  return readWindowShape(*in[kWindow], "window", g.windowHeight, g.windowWidth, why) &&
         readWindowShape(*in[kStride], "stride", g.strideHeight, g.strideWidth, why) &&
         windowAxis(g.height, g.windowHeight, g.strideHeight, 1, padding, g.rows, why) &&
         windowAxis(g.width, g.windowWidth, g.strideWidth, 1, padding, g.cols, why);
}

// The input positions [first, last) a window covers on one axis.
struct Span {
  uint32_t first, last;
};

Span covered(uint32_t outIndex, uint32_t stride, const WindowAxis& axis, uint32_t window,
             uint32_t input) {
  const int64_t start = static_cast<int64_t>(outIndex) * stride - axis.padBefore;
  const int64_t first = std::max<int64_t>(start, 0);
  const int64_t last = std::min<int64_t>(start + window, input);
  return Span{static_cast<uint32_t>(first), static_cast<uint32_t>(std::max(last, first))};
}

// Channels a pooling task takes at once (its sums are a small array of its own), and about the
// input bytes a task reads: the pixels and channels split into tasks for the workers.
constexpr uint32_t kPoolChannels = 128;
constexpr uint64_t kPoolTaskBytes = 32768;

// The pool of output pixels [first, last) over channels [c0, c0 + n), n <= kPoolChannels:
// per window, the maximum of its codes or the average around the zero point, rounded half away
// from zero; a window wholly in the padding has nothing to take and gives real zero.
void poolPixels(const PoolGeometry& g, const uint8_t* in, uint8_t* out, int64_t zero, bool average,
                uint64_t first, uint64_t last, uint32_t c0, uint32_t n) {
  int32_t sums[kPoolChannels];
  uint8_t maxima[kPoolChannels];
  const uint64_t perImage = uint64_t{g.rows.output} * g.cols.output;
  for (uint64_t p = first; p < last; ++p) {
    const uint32_t b = static_cast<uint32_t>(p / perImage);
    const uint32_t oy = static_cast<uint32_t>(p % perImage / g.cols.output);
    const uint32_t ox = static_cast<uint32_t>(p % g.cols.output);
    const Span ys = covered(oy, g.strideHeight, g.rows, g.windowHeight, g.height);
    const Span xs = covered(ox, g.strideWidth, g.cols, g.windowWidth, g.width);
    uint8_t* dst = out + p * g.depth + c0;
    const int64_t count = int64_t{ys.last - ys.first} * (xs.last - xs.first);
    if (count == 0) {
      std::fill(dst, dst + n, static_cast<uint8_t>(zero));
      continue;
    }
    const auto src = [&](uint32_t y, uint32_t x) {
      return in + ((uint64_t{b} * g.height + y) * g.width + x) * g.depth + c0;
    };
    if (!average) {
      std::fill(maxima, maxima + n, 0);
      for (uint32_t y = ys.first; y < ys.last; ++y) {
        for (uint32_t x = xs.first; x < xs.last; ++x) {
          const uint8_t* codes = src(y, x);
          for (uint32_t c = 0; c < n; ++c) maxima[c] = std::max(maxima[c], codes[c]);
        }
      }
      std::copy(maxima, maxima + n, dst);
      continue;
    }
    std::fill(sums, sums + n, 0);
    for (uint32_t y = ys.first; y < ys.last; ++y) {
      for (uint32_t x = xs.first; x < xs.last; ++x) {
        const uint8_t* codes = src(y, x);
        for (uint32_t c = 0; c < n; ++c) sums[c] += codes[c];
      }
    }
    for (uint32_t c = 0; c < n; ++c) {
      const int64_t centred = sums[c] - count * zero;
      dst[c] = saturate<uint8_t>(zero + divideRounded(centred, count));
    }
  }
}

bool runPool(KernelArgs& args, bool average) {
  QuantRange range;
  if (!read8BitRange(args, kMin, range)) return false;
  PoolGeometry g;
  if (!readPoolGeometry(args.in, args.padding, g, args.why)) return false;
  const uint8_t* in = args.in[kData]->data;
  uint8_t* out = args.out[0]->data;
  const uint64_t pixels = uint64_t{g.batches} * g.rows.output * g.cols.output;
  const uint32_t blocks = (g.depth + kPoolChannels - 1) / kPoolChannels;
  const uint64_t pixelBytes = uint64_t{g.windowHeight} * g.windowWidth * std::min(g.depth, kPoolChannels);
  // At most about 2^24 tasks, however large the image.
  const uint64_t perTask = std::max<uint64_t>({1, kPoolTaskBytes / std::max<uint64_t>(pixelBytes, 1),
                                               (pixels * blocks + (1u << 24) - 1) >> 24});
  const uint64_t pixelTasks = (pixels + perTask - 1) / perTask;
  if (pixels > 0 && blocks > 0) {
    runTasks(static_cast<uint32_t>(pixelTasks * blocks), workerCount(), [&](uint32_t task, uint32_t) {
      const uint64_t first = task / blocks * perTask;
      const uint32_t c0 = task % blocks * kPoolChannels;
      poolPixels(g, in, out, range.zeroPoint, average, first, std::min(pixels, first + perTask), c0,
                 std::min(kPoolChannels, g.depth - c0));
    });
  }
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

}  // namespace

bool shapeOfPool(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit data")) return false;
  for (size_t i = kMin; i < kWindow; ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  PoolGeometry g;
  if (!readPoolGeometry(args.in, args.padding, g, args.why)) return false;
  set8BitOutputs(args, Shape4{{g.batches, g.rows.output, g.cols.output, g.depth}});
  return true;
}

bool runMaxPool(KernelArgs& args) { return runPool(args, false); }
bool runAvgPool(KernelArgs& args) { return runPool(args, true); }

}  // namespace osprin
