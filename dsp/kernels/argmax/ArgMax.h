// Arg max along the last axis: for each of `rows` rows of `extent` codes, the index of its
// first largest code. The vector paths find a row's largest code in a register and its first
// place by comparison; the answer is an index, the same on every path.
#pragma once

#include <cstdint>

#include "Isa.h"

namespace osprin {

// `rows` rows of `extent` codes from `in` (`available` bytes readable from `in` on), one index
// each into `out`.
using ArgMaxRows = void (*)(const uint8_t* in, uint64_t rows, uint32_t extent, uint64_t available,
                            int32_t* out);

ArgMaxRows argMaxPath(Isa level);

void argMaxRowsPortable(const uint8_t* in, uint64_t rows, uint32_t extent, uint64_t available, int32_t* out);
#if OSPRIN_HAS_X86_PATHS
void argMaxRowsAvx2(const uint8_t* in, uint64_t rows, uint32_t extent, uint64_t available, int32_t* out);
void argMaxRowsAvx512(const uint8_t* in, uint64_t rows, uint32_t extent, uint64_t available, int32_t* out);
#endif

}  // namespace osprin
