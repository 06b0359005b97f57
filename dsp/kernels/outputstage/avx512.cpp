// The output stage sixteen sums at a time on 512-bit registers: the channel scale in double
// lanes (the portable loop's products and roundings), then the integer form of bias and
// requantization, the clamp, and a narrowing store.
#include "OutputStage.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

#include <algorithm>

namespace osprin {

namespace {

// saturate32(round half away(v x scale)) of eight lanes, exactly as the portable loop: the
// truncation, plus one toward the sign when at least half remains, then the int32 bounds.
OSPRIN_TARGET_AVX512 inline __m256i scaleEight(__m256i values, const double* scale, __mmask8 lanes) {
  const __m512d product = _mm512_mul_pd(_mm512_cvtepi32_pd(values), _mm512_maskz_loadu_pd(lanes, scale));
  const __m512d whole = _mm512_roundscale_pd(product, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512d rest = _mm512_abs_pd(_mm512_sub_pd(product, whole));
  const __m512d away = _mm512_or_pd(_mm512_and_pd(product, _mm512_set1_pd(-0.0)), _mm512_set1_pd(1.0));
  const __mmask8 half = _mm512_cmp_pd_mask(rest, _mm512_set1_pd(0.5), _CMP_GE_OQ);
  const __m512d rounded = _mm512_mask_add_pd(whole, half, whole, away);
  const __m512d bounded = _mm512_min_pd(_mm512_max_pd(rounded, _mm512_set1_pd(-2147483648.0)),
                                        _mm512_set1_pd(2147483647.0));
  return _mm512_cvttpd_epi32(bounded);
}

struct Lanes {
  __m512i multiplier, addend, base, low, high;
  __m128i evenShift, oddShift;
};

// Codes of sixteen sums of channels c.. (the per-channel arrays read from c), in int32 lanes.
OSPRIN_TARGET_AVX512 inline __m512i codes16(const Lanes& k, __m512i v, __m512i sumLow,
                                            __m512i sumHigh, __m512i offset) {
  v = _mm512_min_epi32(_mm512_max_epi32(v, sumLow), sumHigh);
  const __m512i u = _mm512_add_epi32(v, offset);  // 0 .. span, unsigned
  const __m512i even = _mm512_add_epi64(_mm512_mul_epu32(u, k.multiplier), k.addend);
  const __m512i odd = _mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(u, 32), k.multiplier), k.addend);
  // Levels fit 32 bits: the even lanes' shifted into their low half, the odd lanes' into their
  // high half, which is where those lanes sit.
  const __m512i levels = _mm512_mask_blend_epi32(0xaaaa, _mm512_srl_epi64(even, k.evenShift),
                                                 _mm512_srl_epi64(odd, k.oddShift));
  const __m512i codes = _mm512_add_epi32(levels, k.base);
  return _mm512_min_epi32(_mm512_max_epi32(codes, k.low), k.high);
}

// Requantizer::code() of eight values: the same double operations in the same order
// (product, clamp, shifted sum, floor, fraction), so each lane holds the very double code()
// computes; the lanes near a rounding half are flagged for the exact formula.
OSPRIN_TARGET_AVX512 inline __m256i doubleCodes(__m256i values, __m512d factor, __mmask8& nearHalf) {
  __m512d z = _mm512_mul_pd(_mm512_cvtepi32_pd(values), factor);
  z = _mm512_min_pd(_mm512_max_pd(z, _mm512_set1_pd(-Requantizer::kClamp)), _mm512_set1_pd(Requantizer::kClamp));
  const __m512d shifted = _mm512_add_pd(z, _mm512_set1_pd(Requantizer::kOffset + 0.5));
  const __m512d whole = _mm512_roundscale_pd(shifted, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512d fraction = _mm512_sub_pd(shifted, whole);
  nearHalf = _mm512_cmp_pd_mask(fraction, _mm512_set1_pd(Requantizer::kMargin), _CMP_LT_OQ) |
             _mm512_cmp_pd_mask(fraction, _mm512_set1_pd(1.0 - Requantizer::kMargin), _CMP_GT_OQ);
  return _mm512_cvttpd_epi32(whole);
}

OSPRIN_TARGET_AVX512 void runDoubleForm(const OutputStage& s, const int32_t* sums, uint64_t count,
                                        uint8_t* out) {
  const __m512d factor = _mm512_set1_pd(stepsIn(s.step, s.range.scale));
  const __m512i zero = _mm512_set1_epi32(static_cast<int32_t>(s.range.zeroPoint - Requantizer::kOffset));
  const __m512i low = _mm512_set1_epi32(s.low), high = _mm512_set1_epi32(s.high);
  const Requantizer exact(s.step, s.range);
  for (uint64_t i = 0; i < count; i += 16) {
    const uint64_t lanes = count - i < 16 ? count - i : 16;
    const __mmask16 mask = lanes == 16 ? 0xffff : static_cast<__mmask16>((1u << lanes) - 1);
    const __m512i values = _mm512_maskz_loadu_epi32(mask, sums + i);
    __mmask8 nearLow = 0, nearHigh = 0;
    const __m256i a = doubleCodes(_mm512_castsi512_si256(values), factor, nearLow);
    const __m256i b = doubleCodes(_mm512_extracti64x4_epi64(values, 1), factor, nearHigh);
    // whole - offset + zero point lies within -1000..1255; the clamp to [low, high] inside
    // 0..255 is saturation and clamp at once.
    __m512i codes = _mm512_add_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1), zero);
    codes = _mm512_min_epi32(_mm512_max_epi32(codes, low), high);
    _mm_mask_storeu_epi8(out + i, mask, _mm512_cvtepi32_epi8(codes));
    uint32_t redo = (static_cast<uint32_t>(nearLow) | static_cast<uint32_t>(nearHigh) << 8) & mask;
    for (uint32_t lane = 0; redo != 0; ++lane, redo >>= 1) {
      if (redo & 1) out[i + lane] = std::min(std::max(exact.exactCode(sums[i + lane]), s.low), s.high);
    }
  }
}

}  // namespace

OSPRIN_TARGET_AVX512 void runOutputStageAvx512(const OutputStage& s, const int32_t* sums,
                                               uint64_t rows, uint8_t* out) {
  if (!s.vectorForm) {
    if (s.doubleForm) runDoubleForm(s, sums, rows * s.channels, out);
    else runOutputStagePortable(s, sums, rows, out);
    return;
  }
  Lanes k;
  k.multiplier = _mm512_set1_epi64(s.form.multiplier);
  k.addend = _mm512_set1_epi64(static_cast<int64_t>(s.form.addend));
  k.base = _mm512_set1_epi32(s.form.base);
  k.low = _mm512_set1_epi32(s.low);
  k.high = _mm512_set1_epi32(s.high);
  k.evenShift = _mm_cvtsi32_si128(32 + s.form.shift);
  k.oddShift = _mm_cvtsi32_si128(s.form.shift);
  const uint32_t channels = s.channels;
  const bool scaled = s.scaled();
  if (!scaled && !s.biased()) {
    // The same form for every channel: one long row.
    const uint64_t count = rows * channels;
    const __m512i sumLow = _mm512_set1_epi32(s.sumLow[0]), sumHigh = _mm512_set1_epi32(s.sumHigh[0]);
    const __m512i offset = _mm512_set1_epi32(static_cast<int32_t>(s.offset[0]));
    for (uint64_t i = 0; i < count; i += 16) {
      const uint64_t lanes = count - i < 16 ? count - i : 16;
      const __mmask16 mask = lanes == 16 ? 0xffff : static_cast<__mmask16>((1u << lanes) - 1);
      const __m512i codes = codes16(k, _mm512_maskz_loadu_epi32(mask, sums + i), sumLow, sumHigh, offset);
      _mm_mask_storeu_epi8(out + i, mask, _mm512_cvtepi32_epi8(codes));
    }
    return;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    const int32_t* in = sums + r * channels;
    uint8_t* dst = out + r * channels;
    for (uint32_t c = 0; c < channels; c += 16) {
      const uint32_t lanes = channels - c < 16 ? channels - c : 16;
      const __mmask16 mask = lanes == 16 ? 0xffff : static_cast<__mmask16>((1u << lanes) - 1);
      __m512i v = _mm512_maskz_loadu_epi32(mask, in + c);
      if (scaled) {
        const double* sc = s.scale.data() + c;
        v = _mm512_inserti64x4(
            _mm512_castsi256_si512(scaleEight(_mm512_castsi512_si256(v), sc, mask & 0xff)),
            scaleEight(_mm512_extracti64x4_epi64(v, 1), sc + 8, static_cast<__mmask8>(mask >> 8)), 1);
      }
      const __m512i codes =
          codes16(k, v, _mm512_maskz_loadu_epi32(mask, s.sumLow.data() + c),
                  _mm512_maskz_loadu_epi32(mask, s.sumHigh.data() + c),
                  _mm512_maskz_loadu_epi32(mask, s.offset.data() + c));
      _mm_mask_storeu_epi8(dst + c, mask, _mm512_cvtepi32_epi8(codes));
    }
  }
}

}  // namespace osprin

#endif
