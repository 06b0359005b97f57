/*
 * Picks the arg max routine for a level and holds the scalar loop, to which the vector paths hand
 * rows wider than one register.
 */
#include "ArgMax.h"

namespace osprin {

namespace {

const IsaPath<ArgMaxRows> kPaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, argMaxRowsAvx512},
    {Isa::kAvx2, argMaxRowsAvx2},
#endif
    {Isa::kPortable, argMaxRowsPortable},
};

}  // namespace

ArgMaxRows argMaxPath(Isa level) { return pickPath(kPaths, level); }

void argMaxRowsPortable(const uint8_t* in, uint64_t rows, uint32_t extent, uint64_t, int32_t* out) {
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* row = in + r * extent;
    // Read before the extent is looked at, so a row needs at least one code.
    uint8_t best = row[0];
    int32_t index = 0;
    for (uint32_t k = 1; k < extent; ++k) {
      if (row[k] > best) {  // strictly greater: the first of equal codes stays
        best = row[k];
        index = static_cast<int32_t>(k);
      }
    }
    out[r] = index;
  }
}

}  // namespace osprin
