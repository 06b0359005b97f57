/*
 * Computes max and average pooling in one shared loop that gathers sum, maximum and count for each
 * window and channel. The two public functions differ only in the flag that selects which result
 * is stored.
 */
#include "reference/Pooling.h"

#include <algorithm>
#include <limits>

namespace kreo {
namespace conformance {

namespace {

RealTensor pool(const RealTensor& input, uint32_t fh, uint32_t fw, const Window2d& w, bool average) {
  const auto& in = input.dims;
  // The division rounds down, so a trailing partial window is dropped: extent 5, no padding,
  // filter 2 and stride 2 give 3 / 2 + 1 = 2 rows.
  const uint32_t oh = (in[1] + w.padTop + w.padBottom - fh) / w.strideH + 1;
  const uint32_t ow = (in[2] + w.padLeft + w.padRight - fw) / w.strideW + 1;
  RealTensor out = zeros({in[0], oh, ow, in[3]});
  for (uint32_t n = 0; n < in[0]; ++n)
    for (uint32_t oy = 0; oy < oh; ++oy)
      for (uint32_t ox = 0; ox < ow; ++ox)
        for (uint32_t c = 0; c < in[3]; ++c) {
          double sum = 0.0, top = -std::numeric_limits<double>::infinity();
          int count = 0;
          for (uint32_t ky = 0; ky < fh; ++ky) {
            const int64_t iy = static_cast<int64_t>(oy) * w.strideH + ky - w.padTop;
            for (uint32_t kx = 0; kx < fw; ++kx) {
              const int64_t ix = static_cast<int64_t>(ox) * w.strideW + kx - w.padLeft;
              // Positions are signed because a window may start before the input. With padTop 1
              // and filter height 2, the first window covers rows -1 and 0, and only row 0 enters
              // the count.
              if (iy < 0 || iy >= in[1] || ix < 0 || ix >= in[2]) continue;
              const double v = input.values[at4(in, n, iy, ix, c)];
              sum += v;
              top = std::max(top, v);
              ++count;
            }
          }
          out.values[at4(out.dims, n, oy, ox, c)] = average ? sum / count : top;
        }
  return out;
}

}  // namespace

RealTensor maxPool2d(const RealTensor& input, uint32_t fh, uint32_t fw, const Window2d& w) {
  return pool(input, fh, fw, w, false);
}

RealTensor averagePool2d(const RealTensor& input, uint32_t fh, uint32_t fw, const Window2d& w) {
  return pool(input, fh, fw, w, true);
}

}  // namespace conformance
}  // namespace kreo
