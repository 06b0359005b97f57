// The AVX-512 VNNI multiply-adds in their own accumulating form. GCC, given the intrinsics,
// moves every accumulator to a fresh register and back around each multiply-add (and, in a
// tile of two dozen accumulators, spills some to the stack each step), which costs more than
// the multiply-adds themselves; written out, the accumulator stays where it is.
#pragma once

#include "Isa.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

// Unrolls the loop that follows completely (the loops over a tile's rows and blocks), so that
// every accumulator is a register of its own: a loop left rolled indexes the accumulators,
// which then live in memory.
#define OSPRIN_UNROLL _Pragma("GCC unroll 32")

namespace osprin {

// acc + in each 32-bit lane the four products of x's unsigned bytes by w's signed bytes.
OSPRIN_TARGET_AVX512 inline __m512i dotAddBytes(__m512i acc, __m512i x, __m512i w) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
  return acc;
}

// acc + in each 32-bit lane the two products of x's signed 16-bit halves by w's.
OSPRIN_TARGET_AVX512 inline __m512i dotAddPairs(__m512i acc, __m512i x, __m512i w) {
  asm("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
  return acc;
}

}  // namespace osprin

#endif
