// Rows of up to 32 codes in one load where 32 bytes can be read (the last rows of the tensor
// take the portable loop): the codes past the row are masked to zero, which no row's largest
// code is below, and the first place is the lowest set bit of the equality mask.
#include "ArgMax.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

namespace osprin {

OSPRIN_TARGET_AVX2 void argMaxRowsAvx2(const uint8_t* in, uint64_t rows, uint32_t extent,
                                       uint64_t available, int32_t* out) {
  if (extent > 32) {
    argMaxRowsPortable(in, rows, extent, available, out);
    return;
  }
  alignas(32) uint8_t keep[32] = {};
  for (uint32_t k = 0; k < extent; ++k) keep[k] = 0xff;
  const __m256i inRow = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep));
  const uint32_t rowBits = extent == 32 ? 0xffffffffu : (1u << extent) - 1;
  uint64_t r = 0;
  for (; r < rows && r * extent + 32 <= available; ++r) {
    const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r * extent)), inRow);
    __m128i h = _mm_max_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 8));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 4));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 2));
    h = _mm_max_epu8(h, _mm_srli_si128(h, 1));
    const __m256i best = _mm256_broadcastb_epi8(h);
    const uint32_t at = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, best))) & rowBits;
    out[r] = static_cast<int32_t>(__builtin_ctz(at));
  }
  argMaxRowsPortable(in + r * extent, rows - r, extent, available - r * extent, out + r);
}

}  // namespace osprin

#endif
