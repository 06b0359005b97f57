// The depthwise paths, best first, and the tap lists the vector paths share.
#include "Depthwise.h"

namespace osprin {

namespace {

const IsaPath<const DepthwisePath*> kPaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, &kDepthwiseAvx512Vnni},
    {Isa::kAvx2, &kDepthwiseAvx2},
#endif
    {Isa::kPortable, &kDepthwisePortable},
};

}  // namespace

const DepthwisePath& depthwisePathFor(Isa level, const ConvGeometry& g) {
  // The vector paths keep one output channel per input channel and int32 sums.
  if (g.multiplier != 1 || g.taps() > kMaxDot8Depth) return kDepthwisePortable;
  return *pickPath(kPaths, level);
}

bool packDepthwiseFilter(const DepthwisePath& path, const FilterCodes& codes, uint32_t taps,
                         uint32_t channels, int32_t filterZero, DepthwiseFilter& filter) {
  // Only the address is kept, so path must outlive the filter; these four fields stay set even
  // when pack returns false.
  filter.path = &path;
  filter.taps = taps;
  filter.channels = channels;
  filter.filterZero = filterZero;
  return path.pack(codes, taps, channels, filterZero, filter);
}

void sumCentredWeights(const FilterCodes& codes, uint32_t taps, uint32_t channels,
                       int32_t filterZero, std::vector<int32_t>& sums) {
  // Earlier sums are dropped, so packing again does not add to them. With filterZero 128, tap
  // codes 130 and 120 leave 2 - 8 = -6 for their channel.
  sums.assign(channels, 0);
  for (uint32_t t = 0; t < taps; ++t) {
    for (uint32_t c = 0; c < channels; ++c) sums[c] += codes.at(t, c, taps, channels) - filterZero;
  }
}

void listDepthwiseTaps(const DepthwiseRun& run, const uint8_t* padding, const uint8_t** taps) {
  const ConvGeometry& g = *run.g;
  const uint32_t n = g.taps();
  for (uint32_t p = 0; p < run.count; ++p) {
    const PixelAt at = pixelAt(g, run.first + p);
    // Pixel p owns the n slots from p * n on, a product taken in 64 bits so that it cannot wrap.
    const uint8_t** dst = taps + uint64_t{p} * n;
    for (uint32_t ky = 0; ky < g.filterHeight; ++ky) {
      for (uint32_t kx = 0; kx < g.filterWidth; ++kx) {
        const uint8_t* pixel = tapPixel(g, run.data, at, ky, kx);
        // Slots follow the filter's tap order, row by row: in a 3x3 window ky 1, kx 2 is slot 5.
        // The list borrows padding, which must stay in place while the list is read.
        dst[ky * g.filterWidth + kx] = pixel != nullptr ? pixel : padding;
      }
    }
  }
}

}  // namespace osprin
