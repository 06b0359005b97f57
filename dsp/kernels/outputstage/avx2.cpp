// The output stage eight sums at a time on 256-bit registers: the channel scale in double
// lanes, then the integer form of bias and requantization and the clamp; sums past the last
// whole eight of a row take the exact scalar formula, which gives the same codes.
#include "OutputStage.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

#include <algorithm>

namespace osprin {

namespace {

// saturate32(round half away(v x scale)) of four lanes, as the portable loop computes it.
OSPRIN_TARGET_AVX2 inline __m128i scaleFour(__m128i values, const double* scale) {
  const __m256d product = _mm256_mul_pd(_mm256_cvtepi32_pd(values), _mm256_loadu_pd(scale));
  const __m256d signBit = _mm256_set1_pd(-0.0);
  // Truncating and then testing the rest avoids the error of adding 0.5 first: the double just
  // below 0.5 plus 0.5 rounds to 1.0 and would give 1 instead of 0.
  const __m256d whole = _mm256_round_pd(product, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d rest = _mm256_andnot_pd(signBit, _mm256_sub_pd(product, whole));
  // A one with the product's sign. For -2.5, whole is -2 and rest is 0.5, so adding -1 gives -3.
  const __m256d away = _mm256_or_pd(_mm256_and_pd(product, signBit), _mm256_set1_pd(1.0));
  const __m256d rounded =
      _mm256_add_pd(whole, _mm256_and_pd(_mm256_cmp_pd(rest, _mm256_set1_pd(0.5), _CMP_GE_OQ), away));
  // The bounds must come before the conversion, which turns any value outside int32 into
  // INT32_MIN, even a large positive one.
  const __m256d bounded = _mm256_min_pd(_mm256_max_pd(rounded, _mm256_set1_pd(-2147483648.0)),
                                        _mm256_set1_pd(2147483647.0));
  return _mm256_cvttpd_epi32(bounded);
}

OSPRIN_TARGET_AVX2 inline __m256i load8(const void* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The constants of a FixedPointForm and the clamp, spread over registers once per call. The
// multiplier and addend fill 64-bit lanes, the rest of the 256-bit fields 32-bit lanes.
struct Lanes {
  __m256i multiplier, addend, base, low, high;
  __m128i evenShift, oddShift;
};

// Turns eight sums, already scaled if the stage has scales, into codes and writes exactly eight
// bytes at dst.
OSPRIN_TARGET_AVX2 inline void store8(const Lanes& k, __m256i v, __m256i sumLow, __m256i sumHigh,
                                      __m256i offset, uint8_t* dst) {
  // The clamp has to precede the offset, so that u is the distance from the span's start and fits
  // 32 unsigned bits even where the addition wraps. With a span start of -1000 and a bias of 50,
  // sumLow is -1050 and offset 1050, so a sum of -3000 becomes u = 0.
  v = _mm256_min_epi32(_mm256_max_epi32(v, sumLow), sumHigh);
  const __m256i u = _mm256_add_epi32(v, offset);
  // The multiply reads only the low half of each 64-bit lane, so the odd sums are shifted down and
  // go through a second product.
  const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(u, k.multiplier), k.addend);
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(u, 32), k.multiplier), k.addend);
  // Shifting the odd products 32 bits less leaves their levels in the high halves, where the odd
  // lanes belong. The blend drops the fraction bits below them.
  const __m256i levels = _mm256_blend_epi32(_mm256_srl_epi64(even, k.evenShift),
                                            _mm256_srl_epi64(odd, k.oddShift), 0xaa);
  const __m256i codes =
      _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(levels, k.base), k.low), k.high);
  // The codes already lie between low and high, within 0 to 255, so neither pack changes a value.
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(words, words));
}

// Requantizer::code() of four values: floor(clamp(value x factor) + offset + 0.5) as int32,
// the same double operations in the same order, and their near-a-half flags at bit `shift` on.
OSPRIN_TARGET_AVX2 inline __m128i doubleCodes(__m128i values, __m256d factor, int& nearMask, int shift) {
  __m256d z = _mm256_mul_pd(_mm256_cvtepi32_pd(values), factor);
  // Bounding z to 1000 either way keeps shifted between 24.5 and 2024.5, well inside int32 for the
  // final conversion.
  z = _mm256_min_pd(_mm256_max_pd(z, _mm256_set1_pd(-Requantizer::kClamp)), _mm256_set1_pd(Requantizer::kClamp));
  const __m256d shifted = _mm256_add_pd(z, _mm256_set1_pd(Requantizer::kOffset + 0.5));
  const __m256d whole = _mm256_floor_pd(shifted);
  const __m256d fraction = _mm256_sub_pd(shifted, whole);
  // A product of exactly 2.5 gives shifted = 1027.0 and fraction 0, so it is flagged. Fractions
  // just under 1 are flagged too, as a tiny error in the product could have kept them from the
  // next whole number.
  const __m256d nearHalf =
      _mm256_or_pd(_mm256_cmp_pd(fraction, _mm256_set1_pd(Requantizer::kMargin), _CMP_LT_OQ),
                   _mm256_cmp_pd(fraction, _mm256_set1_pd(1.0 - Requantizer::kMargin), _CMP_GT_OQ));
  nearMask |= _mm256_movemask_pd(nearHalf) << shift;
  return _mm256_cvttpd_epi32(whole);
}

// Takes all rows as one run of count sums. This is right only because finish() sets doubleForm for
// stages with neither scale nor bias, where every channel has the same formula.
OSPRIN_TARGET_AVX2 void runDoubleForm(const OutputStage& s, const int32_t* sums, uint64_t count,
                                      uint8_t* out) {
  const __m256d factor = _mm256_set1_pd(stepsIn(s.step, s.range.scale));
  // Adds the zero point and takes off the offset from doubleCodes in a single addition.
  const __m128i zero = _mm_set1_epi32(static_cast<int32_t>(s.range.zeroPoint - Requantizer::kOffset));
  const __m128i low = _mm_set1_epi32(s.low), high = _mm_set1_epi32(s.high);
  const Requantizer exact(s.step, s.range);
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i values = load8(sums + i);
    int nearMask = 0;
    const __m128i a = doubleCodes(_mm256_castsi256_si128(values), factor, nearMask, 0);
    // The upper four lanes set bits 4 to 7, so bit i of nearMask belongs to sums[i] of this group.
    const __m128i b = doubleCodes(_mm256_extracti128_si256(values, 1), factor, nearMask, 4);
    const __m128i ca = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(a, zero), low), high);
    const __m128i cb = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(b, zero), low), high);
    const __m128i words = _mm_packs_epi32(ca, cb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    // Flagged lanes are overwritten after the vector store, so the order matters. A mask of 0x12
    // redoes lanes 1 and 4, and the loop ends once no bits remain.
    for (int lane = 0; nearMask != 0; ++lane, nearMask >>= 1) {
      if (nearMask & 1) out[i + lane] = std::min(std::max(exact.exactCode(sums[i + lane]), s.low), s.high);
    }
  }
  for (; i < count; ++i) out[i] = s.code(sums[i], 0);
}

}  // namespace

OSPRIN_TARGET_AVX2 void runOutputStageAvx2(const OutputStage& s, const int32_t* sums,
                                           uint64_t rows, uint8_t* out) {
  // vectorForm is tested first because doubleForm can be set along with it. A stage of no channels
  // has neither, so the per-channel arrays, empty in that case, are not read below.
  if (!s.vectorForm) {
    if (s.doubleForm) runDoubleForm(s, sums, rows * s.channels, out);
    else runOutputStagePortable(s, sums, rows, out);
    return;
  }
  Lanes k;
  k.multiplier = _mm256_set1_epi64x(s.form.multiplier);
  k.addend = _mm256_set1_epi64x(static_cast<int64_t>(s.form.addend));
  k.base = _mm256_set1_epi32(s.form.base);
  k.low = _mm256_set1_epi32(s.low);
  k.high = _mm256_set1_epi32(s.high);
  k.evenShift = _mm_cvtsi32_si128(32 + s.form.shift);
  k.oddShift = _mm_cvtsi32_si128(s.form.shift);
  const uint32_t channels = s.channels;
  // Without scale and bias every channel has the same bounds and offset, so entry 0 serves for all
  // and vectors may run across row ends. Rows narrower than eight channels then still use whole
  // vectors.
  if (!s.scaled() && !s.biased()) {
    const uint64_t count = rows * channels;
    const __m256i sumLow = _mm256_set1_epi32(s.sumLow[0]), sumHigh = _mm256_set1_epi32(s.sumHigh[0]);
    const __m256i offset = _mm256_set1_epi32(static_cast<int32_t>(s.offset[0]));
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8) store8(k, load8(sums + i), sumLow, sumHigh, offset, out + i);
    for (; i < count; ++i) out[i] = s.code(sums[i], 0);
    return;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    const int32_t* in = sums + r * channels;
    uint8_t* dst = out + r * channels;
    uint32_t c = 0;
    for (; c + 8 <= channels; c += 8) {
      __m256i v = load8(in + c);
      if (s.scaled()) {
        // The first argument is the upper half, so it takes the scales of channels c + 4 to c + 7.
        v = _mm256_set_m128i(scaleFour(_mm256_extracti128_si256(v, 1), s.scale.data() + c + 4),
                             scaleFour(_mm256_castsi256_si128(v), s.scale.data() + c));
      }
      store8(k, v, load8(s.sumLow.data() + c), load8(s.sumHigh.data() + c), load8(s.offset.data() + c),
             dst + c);
    }
    // With 20 channels, two vectors cover 16 and four sums are left. A third store8 would read
    // past the per-channel arrays and write into the next row.
    for (; c < channels; ++c) dst[c] = s.code(in[c], c);
  }
}

}  // namespace osprin

#endif
