// Sixteen codes of each operand widened to 32-bit indices and looked up with one gather each;
// the affine form of a fused addition sixty-four pairs at a time: products and sums in 64-bit
// lanes (even and odd codes apart), the levels packed to bytes with saturation (which is the
// form's clamp to 0..255) and clamped to its bounds.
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

namespace {

struct FormLanes {
  __m512i ma, mb, c;
  __m128i shift;
};

// The levels of sixteen pairs in int32 lanes (each level is small; only the sums need 64 bits).
OSPRIN_TARGET_AVX512 inline __m512i formLevels(__m512i va, __m512i vb, const FormLanes& k) {
  const __m512i even = _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(va, k.ma), _mm512_mul_epu32(vb, k.mb)), k.c);
  const __m512i odd = _mm512_add_epi64(_mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(va, 32), k.ma),
                                                        _mm512_mul_epu32(_mm512_srli_epi64(vb, 32), k.mb)),
                                       k.c);
  return _mm512_mask_blend_epi32(0xaaaa, _mm512_sra_epi64(even, k.shift),
                                 _mm512_slli_epi64(_mm512_sra_epi64(odd, k.shift), 32));
}

}  // namespace

OSPRIN_TARGET_AVX512 void addCodesAvx512(const AffineAdd& f, const uint8_t* a, uint64_t sa,
                                         const uint8_t* b, uint64_t sb, uint32_t n, uint8_t* out) {
  if (sa != 1 || sb != 1) {
    addCodesPortable(f, a, sa, b, sb, n, out);
    return;
  }
  FormLanes k;
  k.ma = _mm512_set1_epi64(f.ma);
  k.mb = _mm512_set1_epi64(f.mb);
  k.c = _mm512_set1_epi64(f.c);
  k.shift = _mm_cvtsi32_si128(f.shift);
  const __m512i low = _mm512_set1_epi8(static_cast<char>(f.low)), high = _mm512_set1_epi8(static_cast<char>(f.high));
  // The two packs leave each group of four codes in lane order k, lane: put them back.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  uint32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512i q[4];
    for (int j = 0; j < 4; ++j) {
      q[j] = formLevels(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16 * j))),
                        _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16 * j))), k);
    }
    __m512i codes = _mm512_packus_epi16(_mm512_packs_epi32(q[0], q[1]), _mm512_packs_epi32(q[2], q[3]));
    codes = _mm512_permutexvar_epi32(order, codes);
    _mm512_storeu_si512(out + i, _mm512_min_epu8(_mm512_max_epu8(codes, low), high));
  }
  const __m512i low32 = _mm512_set1_epi32(f.low), high32 = _mm512_set1_epi32(f.high);
  for (; i < n; i += 16) {
    const uint32_t lanes = n - i < 16 ? n - i : 16;
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1);
    const __m512i q = formLevels(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, a + i)),
                                 _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, b + i)), k);
    _mm_mask_storeu_epi8(out + i, mask, _mm512_cvtepi32_epi8(_mm512_min_epi32(_mm512_max_epi32(q, low32), high32)));
  }
}

}  // namespace osprin

#endif
