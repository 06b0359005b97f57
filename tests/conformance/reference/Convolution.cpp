/*
 * Computes convolution, depthwise convolution and fully connected results directly in double
 * precision, favouring plain loops over speed. Both convolutions first derive the output extents
 * from the padded input, then visit each output position and let a shared window walk sum the
 * products, adding the bias once at the end. Window positions that fall in the padding are
 * skipped, which equals multiplying by zero. Activation is a separate in-place step that the
 * caller applies to the result, and SAME padding must be worked out beforehand and stored in the
 * window.
 */
#include "reference/Convolution.h"

#include <algorithm>

namespace kreo {
namespace conformance {

namespace {

// Counts the filter placements that fit along one axis. Input 8 with 1 cell of padding in front,
// filter 3 and stride 1 gives (9 - 3) / 1 + 1 = 7; a dilated filter longer than the padded input
// gives 0.
uint32_t outputExtent(uint32_t input, uint32_t before, uint32_t after, uint32_t filter,
                      uint32_t stride, uint32_t dilation) {
  // Cells covered by the dilated filter: 3 taps with dilation 2 span 5.
  const int64_t span = (static_cast<int64_t>(filter) - 1) * dilation + 1;
  const int64_t padded = static_cast<int64_t>(input) + before + after;
  return padded < span ? 0 : static_cast<uint32_t>((padded - span) / stride + 1);
}

// Sum over the window of one output position; `tap(iy, ix, ky, kx)` gives one product.
template <typename Tap>
double windowSum(const Window2d& w, const std::vector<uint32_t>& in, uint32_t fh, uint32_t fw,
                 uint32_t oy, uint32_t ox, Tap tap) {
  double sum = 0.0;
  for (uint32_t ky = 0; ky < fh; ++ky) {
    // Signed 64-bit arithmetic lets positions in the leading padding come out negative, so the
    // next check can skip them; unsigned values would wrap.
    const int64_t iy = static_cast<int64_t>(oy) * w.strideH + ky * w.dilationH - w.padTop;
    if (iy < 0 || iy >= in[1]) continue;
    for (uint32_t kx = 0; kx < fw; ++kx) {
      const int64_t ix = static_cast<int64_t>(ox) * w.strideW + kx * w.dilationW - w.padLeft;
      if (ix < 0 || ix >= in[2]) continue;
      sum += tap(static_cast<size_t>(iy), static_cast<size_t>(ix), ky, kx);
    }
  }
  return sum;
}

}  // namespace

// Aims for ceil(input / stride) outputs. Input 6, filter 3 and stride 2 want 3 outputs, which need
// 7 cells, so 0 go before and 1 after.
void samePadding(uint32_t input, uint32_t filter, uint32_t stride, uint32_t dilation,
                 uint32_t& before, uint32_t& after) {
  const int64_t out = (static_cast<int64_t>(input) + stride - 1) / stride;
  const int64_t needed = (out - 1) * stride + (static_cast<int64_t>(filter) - 1) * dilation + 1;
  // The need can be below the input when the stride exceeds the filter: input 4, filter 1, stride
  // 2 needs 3 cells, and the total is held at 0.
  const int64_t total = std::max<int64_t>(0, needed - input);
  before = static_cast<uint32_t>(total / 2);
  after = static_cast<uint32_t>(total - total / 2);
}

RealTensor conv2d(const RealTensor& input, const RealTensor& filter, const std::vector<double>& bias,
                  const Window2d& w) {
  const auto& in = input.dims;
  const auto& f = filter.dims;
  const uint32_t oh = outputExtent(in[1], w.padTop, w.padBottom, f[1], w.strideH, w.dilationH);
  const uint32_t ow = outputExtent(in[2], w.padLeft, w.padRight, f[2], w.strideW, w.dilationW);
  RealTensor out = zeros({in[0], oh, ow, f[0]});
  for (uint32_t n = 0; n < in[0]; ++n)
    for (uint32_t oy = 0; oy < oh; ++oy)
      for (uint32_t ox = 0; ox < ow; ++ox)
        for (uint32_t o = 0; o < f[0]; ++o) {
          const double sum = windowSum(w, in, f[1], f[2], oy, ox, [&](size_t iy, size_t ix, uint32_t ky, uint32_t kx) {
            double s = 0.0;
            for (uint32_t c = 0; c < in[3]; ++c) {
              s += input.values[at4(in, n, iy, ix, c)] * filter.values[at4(f, o, ky, kx, c)];
            }
            return s;
          });
          // Bias has one entry per output channel and is added even when the window met no input
          // cell.
          out.values[at4(out.dims, n, oy, ox, o)] = sum + bias[o];
        }
  return out;
}

RealTensor depthwiseConv2d(const RealTensor& input, const RealTensor& filter,
                           const std::vector<double>& bias, uint32_t multiplier,
                           const Window2d& w) {
  const auto& in = input.dims;
  const auto& f = filter.dims;
  const uint32_t oh = outputExtent(in[1], w.padTop, w.padBottom, f[1], w.strideH, w.dilationH);
  const uint32_t ow = outputExtent(in[2], w.padLeft, w.padRight, f[2], w.strideW, w.dilationW);
  RealTensor out = zeros({in[0], oh, ow, f[3]});
  for (uint32_t n = 0; n < in[0]; ++n)
    for (uint32_t oy = 0; oy < oh; ++oy)
      for (uint32_t ox = 0; ox < ow; ++ox)
        for (uint32_t o = 0; o < f[3]; ++o) {
          const double sum = windowSum(w, in, f[1], f[2], oy, ox, [&](size_t iy, size_t ix, uint32_t ky, uint32_t kx) {
            // With multiplier 2, output channels 0 and 1 read input channel 0, and 2 and 3 read
            // channel 1. The filter's last extent must equal input channels times multiplier, or
            // this index leaves the input.
            return input.values[at4(in, n, iy, ix, o / multiplier)] * filter.values[at4(f, 0, ky, kx, o)];
          });
          out.values[at4(out.dims, n, oy, ox, o)] = sum + bias[o];
        }
  return out;
}

RealTensor fullyConnected(const RealTensor& input, const RealTensor& weights,
                          const std::vector<double>& bias) {
  const uint32_t units = weights.dims[0], size = weights.dims[1];
  // Leading dimensions are folded into rows, so an input of {2, 3, 4} with 12 weights per unit
  // gives 2 rows. The element count should be a multiple of `size`.
  const uint32_t rows = static_cast<uint32_t>(input.count() / size);
  RealTensor out = zeros({rows, units});
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t u = 0; u < units; ++u) {
      double s = bias[u];
      for (uint32_t k = 0; k < size; ++k) s += input.values[r * size + k] * weights.values[u * size + k];
      out.values[r * units + u] = s;
    }
  return out;
}

void applyActivation(RealTensor& tensor, int32_t activation) {
  // Lower and upper bound by activation code, with 1e300 standing for no limit. The code is used
  // as an index unchecked, so it must be 0 to 3.
  static const double kBounds[4][2] = {{-1e300, 1e300}, {0.0, 1e300}, {-1.0, 1.0}, {0.0, 6.0}};
  const double* b = kBounds[activation];
  for (double& v : tensor.values) v = std::min(std::max(v, b[0]), b[1]);
}

}  // namespace conformance
}  // namespace kreo
