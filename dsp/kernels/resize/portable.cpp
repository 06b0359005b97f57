/*
 * Interpolates resize rows one value at a time and picks the row functions for an instruction set
 * level. The horizontal pass leaves distances from the zero point as doubles, and the vertical
 * pass mixes two such rows and adds the zero point back, so both must be given the same one.
 */
#include <cstring>

#include "Quantization.h"
#include "Resize.h"

namespace osprin {

namespace {

const IsaPath<const ResizePath*> kPaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, &kResizeAvx512},
    {Isa::kAvx2, &kResizeAvx2},
#endif
    {Isa::kPortable, &kResizePortable},
};

void horizontalPortable(const uint8_t* row, const ResizeAxis& cols, uint32_t width, uint32_t depth,
                        double zero, double* out) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p0 = row + uint64_t{cols.low[x]} * depth;
    const uint8_t* p1 = row + uint64_t{cols.high[x]} * depth;
    const double w = cols.weight[x];
    double* dst = out + uint64_t{x} * depth;
    for (uint32_t c = 0; c < depth; ++c) {
      const double a = p0[c] - zero;
      dst[c] = a + ((p1[c] - zero) - a) * w;
    }
  }
}

void verticalPortable(const double* top, const double* bottom, double weight, uint64_t count,
                      int32_t zero, uint8_t* out) {
  for (uint64_t i = 0; i < count; ++i) {
    // With top 10, bottom 13 and weight 0.5 the mix is 11.5, which rounds to 12 and with zero
    // point 128 gives code 140.
    out[i] = saturate<uint8_t>(zero + roundHalfAwayFromZero(top[i] + (bottom[i] - top[i]) * weight));
  }
}

}  // namespace

const ResizePath kResizePortable = {Isa::kPortable, horizontalPortable, verticalPortable};

const ResizePath& resizePathFor(Isa level) { return *pickPath(kPaths, level); }

}  // namespace osprin
