// Conversions between real and quantized values: quantize (float to 8-bit in a given range),
// dequantize (8-bit to float), requantize (32-bit accumulators to 8-bit in a given range),
// and the casts between signed and unsigned 8-bit, which keep the real range.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Kernels.h"
#include "KernelSupport.h"
#include "ShapeChecks.h"

#if OSPRIN_HAS_AVX2_PATH
#include <immintrin.h>
#endif

namespace osprin {

bool shapeOfQuantize(ShapeArgs& args) {
  if (!expectElementSize(args, 0, sizeof(float), "float values") ||
      !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

namespace {

#if OSPRIN_HAS_AVX2_PATH
// round(x) with halves away from zero, as std::round: the truncation, plus one toward the sign
// when at least half remains (both steps exact).
__attribute__((target("avx2"))) inline __m256d roundHalfAway(__m256d x) {
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m256d whole = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d rest = _mm256_andnot_pd(signBit, _mm256_sub_pd(x, whole));
  const __m256d away = _mm256_or_pd(_mm256_and_pd(x, signBit), _mm256_set1_pd(1.0));
  return _mm256_add_pd(whole, _mm256_and_pd(_mm256_cmp_pd(rest, _mm256_set1_pd(0.5), _CMP_GE_OQ), away));
}

// quantize8 of four floats as int32 codes before saturation: the same double quotient, NaN
// as zero, values clamped to +-1024 first (anything beyond saturates either way).
__attribute__((target("avx2"))) inline __m128i quantizeFour(__m128 reals, __m256d scale, __m128i zero) {
  __m256d q = _mm256_div_pd(_mm256_cvtps_pd(reals), scale);
  q = _mm256_and_pd(q, _mm256_cmp_pd(q, q, _CMP_ORD_Q));
  q = _mm256_min_pd(_mm256_max_pd(q, _mm256_set1_pd(-1024.0)), _mm256_set1_pd(1024.0));
  return _mm_add_epi32(_mm256_cvttpd_epi32(roundHalfAway(q)), zero);
}

// Whole groups of eight floats; returns how many it converted.
__attribute__((target("avx2"))) uint64_t quantizeAvx2(const uint8_t* in, const QuantRange& range,
                                                      uint64_t count, uint8_t* out) {
  const __m256d scale = _mm256_set1_pd(range.scale);
  const __m128i zero = _mm_set1_epi32(range.zeroPoint);
  const uint64_t whole8 = count / 8 * 8;
  for (uint64_t i = 0; i < whole8; i += 8) {
    const float* reals = reinterpret_cast<const float*>(in + i * sizeof(float));
    const __m128i low = quantizeFour(_mm_loadu_ps(reals), scale, zero);
    const __m128i high = quantizeFour(_mm_loadu_ps(reals + 4), scale, zero);
    const __m128i words = _mm_packs_epi32(low, high);  // within -1024..1279: exact
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
  return whole8;
}
#endif

}  // namespace

bool runQuantize(KernelArgs& args) {
  QuantRange range;
  if (!read8BitRange(args, 1, range)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  uint64_t done = 0;
#if OSPRIN_HAS_AVX2_PATH
  // The vector loop divides by the scale; a zero-width range has none (every value is code 0).
  if (avx2PathsEnabled() && range.scale != 0.0) done = quantizeAvx2(in.data, range, count, out.data);
#endif
  for (uint64_t i = done; i < count; ++i) out.data[i] = quantize8(in.load<float>(i), range);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

bool shapeOfDequantize(ShapeArgs& args) {
  if (!expectElementSize(args, 0, 1, "8-bit values") || !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  args.out[0] = TensorShape{args.in[0]->shape, sizeof(float)};
  return true;
}

bool runDequantize(KernelArgs& args) {
  QuantRange range;
  if (!read8BitRange(args, 1, range)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  // Every one of the 256 codes has one real value: look them up instead of computing each.
  float table[256];
  for (int q = 0; q < 256; ++q) table[q] = static_cast<float>(dequantize8(static_cast<uint8_t>(q), range));
  const uint64_t count = out.elements();
  const uint8_t* codes = in.data;
  uint8_t* reals = out.data;
  for (uint64_t i = 0; i < count; ++i) std::memcpy(reals + i * sizeof(float), &table[codes[i]], sizeof(float));
  return true;
}

bool shapeOfRequantize32to8(ShapeArgs& args) {
  if (!expectElementSize(args, 0, sizeof(int32_t), "32-bit values") ||
      !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

namespace {

#if OSPRIN_HAS_AVX2_PATH
// An integer form of the requantization for long tensors: values clamped into the span where
// codes are not saturated, then code = (u x M + C) / 2^(32 + shift) + base with u the value's
// distance from the span's start and M = factor x 2^(32 + shift), in [2^31, 2^32) unless the
// factor is tiny. Both it and the exact formula are non-decreasing in the value, so they agree
// everywhere when they agree at the span's ends and on both sides of every step the integer
// form takes; build() checks exactly those few hundred points against the exact formula and
// refuses the form when any differs (then the double loop runs).
class FixedPointRequantizer {
 public:
  template <typename Exact>
  bool build(double factor, int32_t zeroPoint, Exact exact) {
    if (!(factor > 0.0 && factor < 0.5)) return false;
    // The largest shift that keeps M below 2^32; at most 22, so u x M + C (about 260 levels
    // of 2^(32 + shift)) stays below 2^64.
    shift_ = 0;
    while (shift_ < 22 && factor * std::ldexp(1.0, shift_ + 1) < 1.0) ++shift_;
    low_ = clampToInt32(std::floor((-zeroPoint - 2.0) / factor));
    high_ = clampToInt32(std::ceil((257.0 - zeroPoint) / factor));
    if (low_ >= high_) return false;
    const double start = low_ * factor + zeroPoint + 0.5;
    const double whole = std::floor(start);
    base_ = static_cast<int32_t>(whole);
    const double unit = std::ldexp(1.0, 32 + shift_);
    addend_ = static_cast<uint64_t>(std::min(unit - 1.0, std::round((start - whole) * unit)));
    multiplier_ = static_cast<uint32_t>(std::min(4294967295.0, std::round(factor * unit)));
    return agreesWith(exact);
  }

  // Codes of whole groups of eight values; returns how many it converted.
  __attribute__((target("avx2"))) uint64_t runAvx2(const uint8_t* in, uint8_t* out,
                                                   uint64_t count) const {
    const __m256i low = _mm256_set1_epi32(low_), high = _mm256_set1_epi32(high_);
    const __m256i multiplier = _mm256_set1_epi64x(multiplier_);
    const __m256i addend = _mm256_set1_epi64x(static_cast<int64_t>(addend_));
    const __m128i evenShift = _mm_cvtsi32_si128(32 + shift_), oddShift = _mm_cvtsi32_si128(shift_);
    const __m256i base = _mm256_set1_epi32(base_);
    const uint64_t whole8 = count / 8 * 8;
    for (uint64_t i = 0; i < whole8; i += 8) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i * 4));
      v = _mm256_min_epi32(_mm256_max_epi32(v, low), high);
      const __m256i u = _mm256_sub_epi32(v, low);  // 0 .. high - low, as unsigned
      const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(u, multiplier), addend);
      const __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(u, 32), multiplier), addend);
      // Levels fit 32 bits: the even lanes' shifted down into their low half, the odd lanes'
      // into their high half, which is where those lanes sit.
      const __m256i levels = _mm256_blend_epi32(_mm256_srl_epi64(even, evenShift),
                                                _mm256_srl_epi64(odd, oddShift), 0xaa);
      const __m256i codes = _mm256_add_epi32(levels, base);
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    return whole8;
  }

 private:
  static int32_t clampToInt32(double value) {
    if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(value);
  }

  uint64_t level(uint64_t u) const { return (u * multiplier_ + addend_) >> (32 + shift_); }
  // The code of the value low_ + u, as the vector loop computes it.
  uint8_t codeAt(uint64_t u) const {
    return saturate<uint8_t>(static_cast<int64_t>(level(u)) + base_);
  }
  int32_t valueAt(uint64_t u) const { return static_cast<int32_t>(int64_t{low_} + static_cast<int64_t>(u)); }

  template <typename Exact>
  bool agreesWith(Exact exact) const {
    const uint64_t span = static_cast<uint64_t>(int64_t{high_} - low_);
    // Clamping changes nothing: below low_ and above high_ the exact codes are already
    // saturated (or there are no values).
    if (exact(low_) != codeAt(0) || exact(high_) != codeAt(span)) return false;
    if ((low_ != INT32_MIN && exact(low_) != 0) || (high_ != INT32_MAX && exact(high_) != 255)) {
      return false;
    }
    if (multiplier_ == 0) return true;  // one level over the whole span, checked at both ends
    for (uint64_t k = level(0) + 1; k <= level(span); ++k) {
      const uint64_t u = ((k << (32 + shift_)) - addend_ + multiplier_ - 1) / multiplier_;  // first u of level k
      if (u == 0 || u > span) return false;
      const uint8_t below = codeAt(u - 1), above = codeAt(u);
      if (below == above) continue;  // a step saturation hides
      if (exact(valueAt(u - 1)) != below || exact(valueAt(u)) != above) return false;
    }
    return true;
  }

  int32_t low_ = 0, high_ = 0, base_ = 0;
  uint32_t multiplier_ = 0;
  int shift_ = 0;
  uint64_t addend_ = 0;
};

// Below this many values the few hundred exact codes the integer form's check costs are more
// than the double loop would spend.
constexpr uint64_t kFixedPointMinimum = 16384;
#endif

// The exact code is round(acc * step / scale) + zero point, saturated. One product by the
// precomputed step / scale differs from that quotient by a few units in the last place, far
// less than the distance to a rounding boundary for all but values within 1e-6 of a half; only
// those take the exact formula, so every element gets the very code the formula gives without
// a division each. Values are clamped to +-1000 first: anything beyond saturates either way.
class Requantizer {
 public:
  Requantizer(double step, const QuantRange& range)
      : step_(step), range_(range), factor_(stepsIn(step, range.scale)) {}

  uint8_t code(int32_t value) const {
    double z = static_cast<double>(value) * factor_;
    z = z < -kClamp ? -kClamp : z > kClamp ? kClamp : z;
    const double shifted = z + (kOffset + 0.5);  // positive, so truncation is the floor
    const int64_t whole = static_cast<int64_t>(shifted);
    const double fraction = shifted - static_cast<double>(whole);
    if (fraction < kMargin || fraction > 1.0 - kMargin) return exactCode(value);
    return saturate<uint8_t>(whole - kOffset + range_.zeroPoint);
  }

  uint8_t exactCode(int32_t value) const {
    return quantize8(static_cast<double>(value) * step_, range_);
  }

  // Elements `count` 32-bit values from `in` (any alignment) to codes at `out`.
  void run(const uint8_t* in, uint8_t* out, uint64_t count) const {
    uint64_t done = 0;
#if OSPRIN_HAS_AVX2_PATH
    // A factor that is not finite could make NaN of a zero value, which the vector steps
    // would not treat as code() does.
    if (avx2PathsEnabled() && std::isfinite(factor_)) {
      FixedPointRequantizer fixed;
      const auto exact = [this](int32_t value) { return exactCode(value); };
      if (count >= kFixedPointMinimum && fixed.build(factor_, range_.zeroPoint, exact)) {
        done = fixed.runAvx2(in, out, count);
      } else {
        done = runAvx2(in, out, count);
      }
    }
#endif
    for (uint64_t i = done; i < count; ++i) {
      int32_t value;
      std::memcpy(&value, in + i * sizeof value, sizeof value);
      out[i] = code(value);
    }
  }

 private:
#if OSPRIN_HAS_AVX2_PATH
  // code() on four values at once: the same double operations in the same order (product,
  // clamp, shifted sum, floor, fraction), so each lane holds the very double code() computes;
  // lanes near a rounding half are then redone by the exact formula. Returns how many values
  // it converted (whole groups of eight).
  __attribute__((target("avx2"))) uint64_t runAvx2(const uint8_t* in, uint8_t* out,
                                                   uint64_t count) const {
    const __m256d factor = _mm256_set1_pd(factor_);
    const __m256d low = _mm256_set1_pd(-kClamp), high = _mm256_set1_pd(kClamp);
    const __m256d offset = _mm256_set1_pd(kOffset + 0.5);
    const __m256d nearLow = _mm256_set1_pd(kMargin), nearHigh = _mm256_set1_pd(1.0 - kMargin);
    const __m128i zero = _mm_set1_epi32(static_cast<int32_t>(range_.zeroPoint - kOffset));
    const uint64_t whole8 = count / 8 * 8;
    for (uint64_t i = 0; i < whole8; i += 8) {
      const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i * 4));
      int nearMask = 0;
      const __m128i lowCodes =
          wholeSteps(_mm256_castsi256_si128(values), factor, low, high, offset, nearLow, nearHigh,
                     nearMask, 0);
      const __m128i highCodes =
          wholeSteps(_mm256_extracti128_si256(values, 1), factor, low, high, offset, nearLow,
                     nearHigh, nearMask, 4);
      // whole - offset + zero point lies within -1000..1255: the 16-bit pack is exact and the
      // unsigned 8-bit pack saturates to 0..255 as saturate<uint8_t> does.
      const __m128i words = _mm_packs_epi32(_mm_add_epi32(lowCodes, zero), _mm_add_epi32(highCodes, zero));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
      for (int lane = 0; nearMask != 0; ++lane, nearMask >>= 1) {
        if ((nearMask & 1) == 0) continue;
        int32_t value;
        std::memcpy(&value, in + (i + lane) * sizeof value, sizeof value);
        out[i + lane] = exactCode(value);
      }
    }
    return whole8;
  }

  // floor(clamp(value x factor) + offset + 0.5) of four values as int32, and their
  // near-a-half flags at bit `shift` on of `nearMask`.
  __attribute__((target("avx2"))) static __m128i wholeSteps(__m128i values, __m256d factor,
                                                            __m256d low, __m256d high,
                                                            __m256d offset, __m256d nearLow,
                                                            __m256d nearHigh, int& nearMask,
                                                            int shift) {
    __m256d z = _mm256_mul_pd(_mm256_cvtepi32_pd(values), factor);
    z = _mm256_min_pd(_mm256_max_pd(z, low), high);
    const __m256d shifted = _mm256_add_pd(z, offset);
    const __m256d whole = _mm256_floor_pd(shifted);
    const __m256d fraction = _mm256_sub_pd(shifted, whole);
    const __m256d nearHalf = _mm256_or_pd(_mm256_cmp_pd(fraction, nearLow, _CMP_LT_OQ),
                                          _mm256_cmp_pd(fraction, nearHigh, _CMP_GT_OQ));
    nearMask |= _mm256_movemask_pd(nearHalf) << shift;
    return _mm256_cvttpd_epi32(whole);
  }
#endif

  static constexpr double kClamp = 1000.0;
  static constexpr int64_t kOffset = 1024;
  static constexpr double kMargin = 1e-6;

  double step_;
  QuantRange range_;
  double factor_;
};

}  // namespace

bool runRequantize32to8(KernelArgs& args) {
  double inMin = 0.0, inMax = 0.0, step = 0.0;
  if (!readScalarFloat(*args.in[1], inMin) || !readScalarFloat(*args.in[2], inMax) ||
      !stepOf32Bit(inMin, inMax, step)) {
    args.why = "unusable 32-bit range [" + std::to_string(inMin) + ", " + std::to_string(inMax) +
               "] in inputs 1 and 2";
    return false;
  }
  QuantRange range;
  if (!read8BitRange(args, 3, range)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  Requantizer(step, range).run(in.data, out.data, count);
  copyScalar(*args.in[3], *args.out[1]);
  copyScalar(*args.in[4], *args.out[2]);
  return true;
}

bool shapeOfSignCast8(ShapeArgs& args) {
  if (!expectElementSize(args, 0, 1, "8-bit values") || !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

// Signed q - 128 and unsigned q are the same real value in the same range, and in two's
// complement that subtraction is a flip of the top bit, in either direction.
bool runSignCast8(KernelArgs& args) {
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  // Byte pointers of their own: through the tensors, every store could change the tensors'
  // pointers (bytes alias anything), so the loop would reload them and not vectorize.
  const uint8_t* from = in.data;
  uint8_t* to = out.data;
  for (uint64_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(from[i] ^ 0x80u);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

}  // namespace osprin
