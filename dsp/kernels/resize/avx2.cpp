// Four doubles a register: the channels of a pixel four at a time across the width (the last
// few one by one), and the output rows' codes eight at a time.
#include "Resize.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

#include <cstring>

#include "Quantization.h"

namespace osprin {

namespace {

// Reads exactly four bytes, so the caller must have four channels left at p; memcpy also allows p
// to be unaligned.
OSPRIN_TARGET_AVX2 inline __m256d fourAsDoubles(const uint8_t* p, __m256d zero) {
  int32_t word;
  std::memcpy(&word, p, sizeof word);
  return _mm256_sub_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word))), zero);
}

OSPRIN_TARGET_AVX2 void horizontal256(const uint8_t* row, const ResizeAxis& cols, uint32_t width,
                                      uint32_t depth, double zeroPoint, double* out) {
  const __m256d zero = _mm256_set1_pd(zeroPoint);
  // The channels that fill whole registers: a depth of 6 gives 4 and leaves two for the scalar
  // loop, a depth of 3 gives 0 and leaves all three.
  const uint32_t whole = depth / 4 * 4;
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p0 = row + uint64_t{cols.low[x]} * depth;
    const uint8_t* p1 = row + uint64_t{cols.high[x]} * depth;
    const double weight = cols.weight[x];
    const __m256d w = _mm256_set1_pd(weight);
    double* dst = out + uint64_t{x} * depth;
    for (uint32_t c = 0; c < whole; c += 4) {
      const __m256d a = fourAsDoubles(p0 + c, zero);
      const __m256d b = fourAsDoubles(p1 + c, zero);
      // Multiply and add stay separate instructions: a fused one would round once instead of twice
      // and could differ from the portable result in the last bit.
      _mm256_storeu_pd(dst + c, _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), w)));
    }
    for (uint32_t c = whole; c < depth; ++c) {
      const double a = p0[c] - zeroPoint;
      dst[c] = a + ((p1[c] - zeroPoint) - a) * weight;
    }
  }
}

// Rounds half away from zero by truncating, then adding one with v's sign when at least half was
// cut off: -2.5 gives whole -2, rest 0.5, away -1 and so -3, while 2.4 stays 2. Adding 0.5 before
// truncating would fail just below a half, where the sum itself can round up to 1.
OSPRIN_TARGET_AVX2 inline __m128i codesOf(__m256d v, __m128i zero) {
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d rest = _mm256_andnot_pd(signBit, _mm256_sub_pd(v, whole));
  const __m256d away = _mm256_or_pd(_mm256_and_pd(v, signBit), _mm256_set1_pd(1.0));
  // The comparison yields all ones or all zeros per lane, so the AND leaves either away or +0.0 to
  // add.
  const __m256d rounded =
      _mm256_add_pd(whole, _mm256_and_pd(_mm256_cmp_pd(rest, _mm256_set1_pd(0.5), _CMP_GE_OQ), away));
  return _mm_add_epi32(_mm256_cvttpd_epi32(rounded), zero);
}

OSPRIN_TARGET_AVX2 void vertical256(const double* top, const double* bottom, double weight,
                                    uint64_t count, int32_t zeroPoint, uint8_t* out) {
  const __m256d w = _mm256_set1_pd(weight);
  const __m128i zero = _mm_set1_epi32(zeroPoint);
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256d t0 = _mm256_loadu_pd(top + i), b0 = _mm256_loadu_pd(bottom + i);
    const __m256d t1 = _mm256_loadu_pd(top + i + 4), b1 = _mm256_loadu_pd(bottom + i + 4);
    const __m128i c0 = codesOf(_mm256_add_pd(t0, _mm256_mul_pd(_mm256_sub_pd(b0, t0), w)), zero);
    const __m128i c1 = codesOf(_mm256_add_pd(t1, _mm256_mul_pd(_mm256_sub_pd(b1, t1), w)), zero);
    // Within -1000..1255: the 16-bit pack is exact and the 8-bit one saturates to 0..255.
    const __m128i words = _mm_packs_epi32(c0, c1);
    // Packing words with itself puts the same eight codes in both halves; only the low half is
    // stored, c0's four before c1's.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
  // The last count % 8 values, with the same formula one at a time: a count of 21 leaves five.
  for (; i < count; ++i) {
    out[i] = saturate<uint8_t>(zeroPoint + roundHalfAwayFromZero(top[i] + (bottom[i] - top[i]) * weight));
  }
}

}  // namespace

const ResizePath kResizeAvx2 = {Isa::kAvx2, horizontal256, vertical256};

}  // namespace osprin

#endif
