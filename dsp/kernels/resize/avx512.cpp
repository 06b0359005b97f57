// Eight doubles a register, the channels of a pixel (masked past the depth) across the width,
// and the output rows' codes sixteen at a time.
#include "Resize.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

namespace osprin {

namespace {

OSPRIN_TARGET_AVX512 inline __m512d codesAsDoubles(const uint8_t* p, __mmask8 mask, __m512d zero) {
  return _mm512_sub_pd(_mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, p))), zero);
}

OSPRIN_TARGET_AVX512 void horizontal512(const uint8_t* row, const ResizeAxis& cols, uint32_t width,
                                        uint32_t depth, double zeroPoint, double* out) {
  const __m512d zero = _mm512_set1_pd(zeroPoint);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p0 = row + uint64_t{cols.low[x]} * depth;
    const uint8_t* p1 = row + uint64_t{cols.high[x]} * depth;
    const __m512d w = _mm512_set1_pd(cols.weight[x]);
    double* dst = out + uint64_t{x} * depth;
    for (uint32_t c = 0; c < depth; c += 8) {
      const uint32_t lanes = depth - c < 8 ? depth - c : 8;
      const __mmask8 mask = static_cast<__mmask8>((1u << lanes) - 1);
      const __m512d a = codesAsDoubles(p0 + c, mask, zero);
      const __m512d b = codesAsDoubles(p1 + c, mask, zero);
      _mm512_mask_storeu_pd(dst + c, mask, _mm512_add_pd(a, _mm512_mul_pd(_mm512_sub_pd(b, a), w)));
    }
  }
}

// round half away from zero, as the truncation plus one toward the sign when at least half
// remains; then the zero point and the 8-bit bounds.
OSPRIN_TARGET_AVX512 inline __m256i codesOf(__m512d v, __m256i zero) {
  const __m512d whole = _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512d rest = _mm512_abs_pd(_mm512_sub_pd(v, whole));
  const __m512d away = _mm512_or_pd(_mm512_and_pd(v, _mm512_set1_pd(-0.0)), _mm512_set1_pd(1.0));
  const __mmask8 half = _mm512_cmp_pd_mask(rest, _mm512_set1_pd(0.5), _CMP_GE_OQ);
  const __m512d rounded = _mm512_mask_add_pd(whole, half, whole, away);
  const __m256i codes = _mm256_add_epi32(_mm512_cvttpd_epi32(rounded), zero);
  return _mm256_min_epi32(_mm256_max_epi32(codes, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

OSPRIN_TARGET_AVX512 void vertical512(const double* top, const double* bottom, double weight,
                                      uint64_t count, int32_t zeroPoint, uint8_t* out) {
  const __m512d w = _mm512_set1_pd(weight);
  const __m256i zero = _mm256_set1_epi32(zeroPoint);
  for (uint64_t i = 0; i < count; i += 8) {
    const uint64_t lanes = count - i < 8 ? count - i : 8;
    const __mmask8 mask = static_cast<__mmask8>((1u << lanes) - 1);
    const __m512d t = _mm512_maskz_loadu_pd(mask, top + i);
    const __m512d b = _mm512_maskz_loadu_pd(mask, bottom + i);
    const __m256i codes = codesOf(_mm512_add_pd(t, _mm512_mul_pd(_mm512_sub_pd(b, t), w)), zero);
    _mm_mask_storeu_epi8(out + i, mask, _mm256_cvtepi32_epi8(codes));
  }
}

}  // namespace

const ResizePath kResizeAvx512 = {Isa::kAvx512Vnni, horizontal512, vertical512};

}  // namespace osprin

#endif
