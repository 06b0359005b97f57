// Maximum and average pooling over windows of the height and width axes. Both work on the
// codes of the input's range and keep it: the maximum of codes is the code of the maximum, and
// an average taken around the zero point is the average of the real values. Under SAME the
// padding is no value at all: it is left out of the maximum and out of the average's count.
#include <algorithm>

#include "Kernels.h"
#include "KernelSupport.h"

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

// Visits every output position with the input rows and columns its window covers; `reduce`
// gets the window and writes one output pixel of `depth` codes.
template <typename Reduce>
void forEachWindow(const PoolGeometry& g, Reduce reduce) {
  uint64_t outPixel = 0;
  for (uint32_t b = 0; b < g.batches; ++b) {
    for (uint32_t oy = 0; oy < g.rows.output; ++oy) {
      const Span ys = covered(oy, g.strideHeight, g.rows, g.windowHeight, g.height);
      for (uint32_t ox = 0; ox < g.cols.output; ++ox, ++outPixel) {
        const Span xs = covered(ox, g.strideWidth, g.cols, g.windowWidth, g.width);
        reduce(b, ys, xs, outPixel);
      }
    }
  }
}

bool runPool(KernelArgs& args, bool average) {
  QuantRange range;
  if (!read8BitRange(args, kMin, range)) return false;
  PoolGeometry g;
  if (!readPoolGeometry(args.in, args.padding, g, args.why)) return false;
  const Tensor& in = *args.in[kData];
  uint8_t* out = args.out[0]->data;
  std::vector<int32_t> sums(g.depth);
  std::vector<uint8_t> maxima(g.depth);
  const int64_t zero = range.zeroPoint;
  auto pixelAt = [&](uint32_t b, uint32_t y, uint32_t x) {
    return in.data + ((uint64_t{b} * g.height + y) * g.width + x) * g.depth;
  };
  forEachWindow(g, [&](uint32_t b, Span ys, Span xs, uint64_t outPixel) {
    uint8_t* dst = out + outPixel * g.depth;
    const int64_t count = int64_t{ys.last - ys.first} * (xs.last - xs.first);
    if (count == 0) {  // a window wholly in the padding: nothing to take, real zero
      std::fill(dst, dst + g.depth, static_cast<uint8_t>(zero));
      return;
    }
    if (average) std::fill(sums.begin(), sums.end(), 0);
    else std::fill(maxima.begin(), maxima.end(), 0);
    for (uint32_t y = ys.first; y < ys.last; ++y) {
      for (uint32_t x = xs.first; x < xs.last; ++x) {
        const uint8_t* src = pixelAt(b, y, x);
        if (average) {
          for (uint32_t c = 0; c < g.depth; ++c) sums[c] += src[c];
        } else {
          for (uint32_t c = 0; c < g.depth; ++c) maxima[c] = std::max(maxima[c], src[c]);
        }
      }
    }
    if (!average) {
      std::copy(maxima.begin(), maxima.end(), dst);
      return;
    }
    for (uint32_t c = 0; c < g.depth; ++c) {
      const int64_t centred = sums[c] - count * zero;
      dst[c] = saturate<uint8_t>(zero + divideRounded(centred, count));
    }
  });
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
