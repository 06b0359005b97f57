// Eight codes of each operand widened to 32-bit indices and looked up with one gather each;
// the last few of a row one by one.
#include "Add.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

#include <cstring>

namespace osprin {

OSPRIN_TARGET_AVX2 void addRowAvx2(const int32_t* ta, const int32_t* tb, const uint8_t* a,
                                   uint64_t sa, const uint8_t* b, uint64_t sb, uint32_t n,
                                   int32_t* out) {
  if (sa != 1 || sb != 1) {
    addRowPortable(ta, tb, a, sa, b, sb, n, out);
    return;
  }
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int64_t wa, wb;
    std::memcpy(&wa, a + i, sizeof wa);
    std::memcpy(&wb, b + i, sizeof wb);
    const __m256i ia = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(wa));
    const __m256i ib = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(wb));
    const __m256i sum = _mm256_add_epi32(_mm256_i32gather_epi32(ta, ia, 4), _mm256_i32gather_epi32(tb, ib, 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), sum);
  }
  addRowPortable(ta, tb, a + i, 1, b + i, 1, n - i, out + i);
}

}  // namespace osprin

#endif
