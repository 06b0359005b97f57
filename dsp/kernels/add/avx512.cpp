// Sixteen codes of each operand widened to 32-bit indices and looked up with one gather each.
#include "Add.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

namespace osprin {

OSPRIN_TARGET_AVX512 void addRowAvx512(const int32_t* ta, const int32_t* tb, const uint8_t* a,
                                       uint64_t sa, const uint8_t* b, uint64_t sb, uint32_t n,
                                       int32_t* out) {
  if (sa != 1 || sb != 1) {
    addRowPortable(ta, tb, a, sa, b, sb, n, out);
    return;
  }
  for (uint32_t i = 0; i < n; i += 16) {
    const uint32_t lanes = n - i < 16 ? n - i : 16;
    const __mmask16 mask = lanes == 16 ? 0xffff : static_cast<__mmask16>((1u << lanes) - 1);
    const __m512i ia = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, a + i));
    const __m512i ib = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, b + i));
    const __m512i sum = _mm512_add_epi32(_mm512_i32gather_epi32(ia, ta, 4), _mm512_i32gather_epi32(ib, tb, 4));
    _mm512_mask_storeu_epi32(out + i, mask, sum);
  }
}

}  // namespace osprin

#endif
