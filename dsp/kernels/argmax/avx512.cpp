// Rows of up to 64 codes in one masked load: the largest code by halving the register, its
// first place from the equality mask.
#include "ArgMax.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

namespace osprin {

OSPRIN_TARGET_AVX512 void argMaxRowsAvx512(const uint8_t* in, uint64_t rows, uint32_t extent,
                                           uint64_t available, int32_t* out) {
  if (extent > 64) {
    argMaxRowsPortable(in, rows, extent, available, out);
    return;
  }
  const __mmask64 mask = extent == 64 ? ~__mmask64{0} : (__mmask64{1} << extent) - 1;
  for (uint64_t r = 0; r < rows; ++r) {
    const __m512i v = _mm512_maskz_loadu_epi8(mask, in + r * extent);  // zeros past the row
    __m256i m = _mm256_max_epu8(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    __m128i h = _mm_max_epu8(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 8));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 4));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 2));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 1));
    const __m512i best = _mm512_broadcastb_epi8(h);
    const __mmask64 at = _mm512_mask_cmpeq_epi8_mask(mask, v, best);
    out[r] = static_cast<int32_t>(__builtin_ctzll(at));
  }
}

}  // namespace osprin

#endif
