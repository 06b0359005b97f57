// The output stage in a layer kernel's 512-bit registers (EpilogueForm): sixteen sums of a row
// become sixteen levels, four such vectors one row of sixty-four codes.
#pragma once

#include "OutputStage.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

namespace osprin {

struct EpilogueLanes512 {
  __m512i multiplier, addend;  // 64-bit lanes
  __m128i evenShift, oddShift;
  __m512i low, high;  // bytes
};

OSPRIN_TARGET_AVX512 inline EpilogueLanes512 epilogueLanes512(const EpilogueForm& f) {
  EpilogueLanes512 k;
  k.multiplier = _mm512_set1_epi64(f.multiplier);
  k.addend = _mm512_set1_epi64(f.addend);
  k.evenShift = _mm_cvtsi32_si128(f.shift);
  k.oddShift = _mm_cvtsi32_si128(f.shift - 32);
  k.low = _mm512_set1_epi8(static_cast<char>(f.low));
  k.high = _mm512_set1_epi8(static_cast<char>(f.high));
  return k;
}

// The levels of sixteen values u in int32 lanes: the even lanes' shifted into their low half,
// the odd lanes' (shifted 32 less) into their high half, where those lanes sit.
OSPRIN_TARGET_AVX512 inline __m512i epilogueLevels(const EpilogueLanes512& k, __m512i u) {
  const __m512i even = _mm512_add_epi64(_mm512_mul_epi32(u, k.multiplier), k.addend);
  const __m512i odd = _mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(u, 32), k.multiplier), k.addend);
  return _mm512_mask_blend_epi32(0xaaaa, _mm512_sra_epi64(even, k.evenShift), _mm512_sra_epi64(odd, k.oddShift));
}

// Sixty-four levels (four vectors of sixteen) as codes: narrowed with saturation, put back in
// order (the packs interleave 128-bit lanes), clamped; the sixteen codes of levels i are bytes
// 16 i to 16 i + 15.
OSPRIN_TARGET_AVX512 inline __m512i epilogueCodes(const EpilogueLanes512& k, __m512i l0, __m512i l1, __m512i l2,
                                                  __m512i l3) {
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i codes = _mm512_packus_epi16(_mm512_packs_epi32(l0, l1), _mm512_packs_epi32(l2, l3));
  return _mm512_min_epu8(_mm512_max_epu8(_mm512_permutexvar_epi32(order, codes), k.low), k.high);
}

// The same for four vectors of consecutive channels, the first `bytes` stored.
OSPRIN_TARGET_AVX512 inline void storeEpilogueCodes(const EpilogueLanes512& k, __m512i l0, __m512i l1,
                                                    __m512i l2, __m512i l3, uint8_t* out, uint32_t bytes) {
  const __m512i codes = epilogueCodes(k, l0, l1, l2, l3);
  if (bytes >= 64) _mm512_storeu_si512(out, codes);
  else _mm512_mask_storeu_epi8(out, (__mmask64{1} << bytes) - 1, codes);
}

}  // namespace osprin

#endif
