// The geometry of a window sliding over an image, as the convolution kernels read it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace osprin {

// One spatial axis of a window sliding over an input: how many outputs and how far the first
// window starts before the input (the padding in front).
struct WindowAxis {
  uint32_t output = 0;
  int64_t padBefore = 0;
};

// A convolution's extents: data B x H x W x C, a filter of H x W taps per channel (depthwise:
// `multiplier` output channels per input channel), strides and the two window axes.
struct ConvGeometry {
  uint32_t batches = 0, inHeight = 0, inWidth = 0, inDepth = 0;
  uint32_t filterHeight = 0, filterWidth = 0, outDepth = 0, multiplier = 1;
  uint32_t strideHeight = 1, strideWidth = 1;
  WindowAxis rows, cols;

  uint32_t taps() const { return filterHeight * filterWidth; }
  uint64_t pixelsPerImage() const { return uint64_t{rows.output} * cols.output; }
  uint64_t outputPixels() const { return pixelsPerImage() * batches; }
  bool operator==(const ConvGeometry& o) const {
    return batches == o.batches && inHeight == o.inHeight && inWidth == o.inWidth &&
           inDepth == o.inDepth && filterHeight == o.filterHeight &&
           filterWidth == o.filterWidth && outDepth == o.outDepth &&
           multiplier == o.multiplier && strideHeight == o.strideHeight &&
           strideWidth == o.strideWidth && rows.output == o.rows.output &&
           rows.padBefore == o.rows.padBefore && cols.output == o.cols.output &&
           cols.padBefore == o.cols.padBefore;
  }
};

// The first and one-past-last window taps that fall inside the input, for an output position.
struct TapSpan {
  uint32_t first = 0, last = 0;
  int64_t origin = 0;  // input position of tap 0
};

inline TapSpan tapsInside(uint32_t outIndex, uint32_t stride, int64_t padBefore, uint32_t taps,
                          uint32_t input) {
  TapSpan span;
  span.origin = static_cast<int64_t>(outIndex) * stride - padBefore;
  const int64_t first = std::max<int64_t>(0, -span.origin);
  const int64_t last = std::min<int64_t>(taps, static_cast<int64_t>(input) - span.origin);
  span.first = static_cast<uint32_t>(std::min<int64_t>(first, taps));
  span.last = static_cast<uint32_t>(std::max<int64_t>(last, span.first));
  return span;
}

// Output pixel `index` (batch-major, row by row) as batch, row and column.
struct PixelAt {
  uint32_t batch, row, col;
};

inline PixelAt pixelAt(const ConvGeometry& g, uint64_t index) {
  const uint64_t perImage = g.pixelsPerImage();
  const uint64_t inImage = index % perImage;
  return PixelAt{static_cast<uint32_t>(index / perImage), static_cast<uint32_t>(inImage / g.cols.output),
                 static_cast<uint32_t>(inImage % g.cols.output)};
}

// The input pixel under tap (ky, kx) of the window of output pixel p, or null in the padding.
inline const uint8_t* tapPixel(const ConvGeometry& g, const uint8_t* data, const PixelAt& p,
                               uint32_t ky, uint32_t kx) {
  const int64_t iy = static_cast<int64_t>(p.row) * g.strideHeight - g.rows.padBefore + ky;
  const int64_t ix = static_cast<int64_t>(p.col) * g.strideWidth - g.cols.padBefore + kx;
  if (iy < 0 || ix < 0 || iy >= g.inHeight || ix >= g.inWidth) return nullptr;
  return data + ((uint64_t{p.batch} * g.inHeight + static_cast<uint64_t>(iy)) * g.inWidth +
                 static_cast<uint64_t>(ix)) * g.inDepth;
}

}  // namespace osprin
