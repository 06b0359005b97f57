// Bilinear resize in two passes with the portable formula's own doubles: each input row is
// interpolated along the width once, H = a + (b - a) x wx with a and b the two codes' distances
// from the zero point, and each output row mixes two such rows, v = top + (bottom - top) x wy,
// rounded half away from zero, plus the zero point, saturated. Every output row of the same
// pair of input rows reuses them. The vector paths run the same double operations in the same
// order, lane by lane, so their codes are the portable ones.
#pragma once

#include <cstdint>
#include <vector>

#include "Isa.h"

namespace osprin {

// For each output position on one axis: the two input positions it mixes and the weight of
// the second.
struct ResizeAxis {
  std::vector<uint32_t> low, high;
  std::vector<double> weight;
};

struct ResizePath {
  Isa isa;
  // Row of `width` output pixels of `depth` channels from one input row.
  void (*horizontal)(const uint8_t* row, const ResizeAxis& cols, uint32_t width, uint32_t depth,
                     double zero, double* out);
  // `count` codes from two interpolated rows.
  void (*vertical)(const double* top, const double* bottom, double weight, uint64_t count,
                   int32_t zero, uint8_t* out);
};

const ResizePath& resizePathFor(Isa level);

extern const ResizePath kResizePortable;
#if OSPRIN_HAS_X86_PATHS
extern const ResizePath kResizeAvx2;
extern const ResizePath kResizeAvx512;
#endif

}  // namespace osprin
