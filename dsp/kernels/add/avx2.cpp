// Eight codes of each operand widened to 32-bit indices and looked up with one gather each;
// the last few of a row one by one. The affine form of a fused addition thirty-two pairs at a
// time, products and sums in 64-bit lanes, packed to bytes with saturation and clamped to its
// bounds; AVX2 has no 64-bit arithmetic shift, so the sums are offset to be positive first.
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

namespace {

struct FormLanes {
  __m256i ma, mb, c;
  __m128i shift;
  __m256i bias;  // taken off the levels again
};

// The levels of eight pairs in int32 lanes.
OSPRIN_TARGET_AVX2 inline __m256i formLevels(__m256i va, __m256i vb, const FormLanes& k) {
  const __m256i even = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(va, k.ma), _mm256_mul_epu32(vb, k.mb)), k.c);
  const __m256i odd = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(va, 32), k.ma),
                                                        _mm256_mul_epu32(_mm256_srli_epi64(vb, 32), k.mb)),
                                       k.c);
  const __m256i levels = _mm256_blend_epi32(_mm256_srl_epi64(even, k.shift),
                                            _mm256_slli_epi64(_mm256_srl_epi64(odd, k.shift), 32), 0xaa);
  return _mm256_sub_epi32(levels, k.bias);
}

}  // namespace

OSPRIN_TARGET_AVX2 void addCodesAvx2(const AffineAdd& f, const uint8_t* a, uint64_t sa,
                                     const uint8_t* b, uint64_t sb, uint32_t n, uint8_t* out) {
  if (sa != 1 || sb != 1) {
    addCodesPortable(f, a, sa, b, sb, n, out);
    return;
  }
  // Levels below -kBias cannot occur (they would need a sum below -2^41), so every offset sum
  // is positive and its logical shift is the arithmetic one of the sum, plus kBias.
  constexpr int64_t kBias = int64_t{1} << 12;
  FormLanes k;
  k.ma = _mm256_set1_epi64x(f.ma);
  k.mb = _mm256_set1_epi64x(f.mb);
  k.c = _mm256_set1_epi64x(f.c + (kBias << f.shift));
  k.shift = _mm_cvtsi32_si128(f.shift);
  k.bias = _mm256_set1_epi32(static_cast<int32_t>(kBias));
  const __m256i low = _mm256_set1_epi8(static_cast<char>(f.low)), high = _mm256_set1_epi8(static_cast<char>(f.high));
  // The two packs leave each group of four codes in lane order k, lane: put them back.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i q[4];
    for (int j = 0; j < 4; ++j) {
      int64_t wa, wb;
      std::memcpy(&wa, a + i + 8 * j, sizeof wa);
      std::memcpy(&wb, b + i + 8 * j, sizeof wb);
      q[j] = formLevels(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(wa)), _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(wb)), k);
    }
    __m256i codes = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    codes = _mm256_permutevar8x32_epi32(codes, order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_min_epu8(_mm256_max_epu8(codes, low), high));
  }
  addCodesPortable(f, a + i, 1, b + i, 1, n - i, out + i);
}

}  // namespace osprin

#endif
