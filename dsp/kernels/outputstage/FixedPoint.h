// Requantization of 32-bit values to 8-bit codes: the exact formula, and an integer form of it
// that vector loops can run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Quantization.h"

namespace osprin {

// The exact code is round(value x step / scale) + zero point, saturated. One product by the
// precomputed step / scale differs from that quotient by a few units in the last place, far
// less than the distance to a rounding boundary for all but values within 1e-6 of a half; only
// those take the exact formula, so every value gets the very code the formula gives without a
// division each. Values are clamped to +-1000 first: anything beyond saturates either way.
class Requantizer {
 public:
  Requantizer() = default;
  Requantizer(double step, const QuantRange& range)
      : step_(step), range_(range), factor_(stepsIn(step, range.scale)) {}

  uint8_t code(int32_t value) const {
    double z = static_cast<double>(value) * factor_;
    z = z < -kClamp ? -kClamp : z > kClamp ? kClamp : z;
    const double shifted = z + (kOffset + 0.5);  // positive, so truncation is the floor
    const int64_t whole = static_cast<int64_t>(shifted);
    const double fraction = shifted - static_cast<double>(whole);
    if (!(fraction >= kMargin && fraction <= 1.0 - kMargin)) return exactCode(value);
    return saturate<uint8_t>(whole - kOffset + range_.zeroPoint);
  }

  uint8_t exactCode(int32_t value) const {
    return quantize8(static_cast<double>(value) * step_, range_);
  }

  double factor() const { return factor_; }

  // code()'s steps, for the vector loops that repeat them.
  static constexpr double kClamp = 1000.0;
  static constexpr int64_t kOffset = 1024;
  static constexpr double kMargin = 1e-6;

 private:
  double step_ = 0.0;
  QuantRange range_;
  double factor_ = 0.0;
};

// An integer form of the requantization for long tensors: values clamped into the span where
// codes are not saturated, then code = (u x M + C) / 2^(32 + shift) + base with u the value's
// distance from the span's start and M = factor x 2^(32 + shift), in [2^31, 2^32) unless the
// factor is tiny. Both it and the exact formula are non-decreasing in the value, so they agree
// everywhere when they agree at the span's ends and on both sides of every step the integer
// form takes; build() checks exactly those few hundred points against the exact formula and
// refuses the form when any differs (then the exact loop runs).
//
// With `signedMultiplier`, M stays below 2^31 (one bit less), so that signed 32 x 32-bit
// products can take it: the epilogues of the layer kernels use it on unclamped values.
struct FixedPointForm {
  template <typename Exact>
  bool build(double factor, int32_t zeroPoint, Exact exact, bool signedMultiplier = false) {
    if (!(factor > 0.0 && factor < 0.5)) return false;
    // The largest shift that keeps M below 2^32 (2^31); at most 22, so u x M + C (about 260
    // levels of 2^(32 + shift)) stays below 2^64.
    const double limit = signedMultiplier ? 0.5 : 1.0;
    shift = 0;
    while (shift < 22 && factor * std::ldexp(1.0, shift + 1) < limit) ++shift;
    low = clampToInt32(std::floor((-zeroPoint - 2.0) / factor));
    high = clampToInt32(std::ceil((257.0 - zeroPoint) / factor));
    if (low >= high) return false;
    const double start = low * factor + zeroPoint + 0.5;
    const double whole = std::floor(start);
    base = static_cast<int32_t>(whole);
    const double unit = std::ldexp(1.0, 32 + shift);
    addend = static_cast<uint64_t>(std::min(unit - 1.0, std::round((start - whole) * unit)));
    multiplier = static_cast<uint32_t>(std::min(signedMultiplier ? 2147483647.0 : 4294967295.0,
                                                std::round(factor * unit)));
    return agreesWith(exact);
  }

  static int32_t clampToInt32(double value) {
    if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(value);
  }

  uint64_t level(uint64_t u) const { return (u * multiplier + addend) >> (32 + shift); }
  // The code of the value low + u, as the vector loop computes it.
  uint8_t codeAt(uint64_t u) const {
    return saturate<uint8_t>(static_cast<int64_t>(level(u)) + base);
  }
  int32_t valueAt(uint64_t u) const { return static_cast<int32_t>(int64_t{low} + static_cast<int64_t>(u)); }

  template <typename Exact>
  bool agreesWith(Exact exact) const {
    const uint64_t span = static_cast<uint64_t>(int64_t{high} - low);
    // Clamping changes nothing: below low and above high the exact codes are already
    // saturated (or there are no values).
    if (exact(low) != codeAt(0) || exact(high) != codeAt(span)) return false;
    if ((low != INT32_MIN && exact(low) != 0) || (high != INT32_MAX && exact(high) != 255)) {
      return false;
    }
    if (multiplier == 0) return true;  // one level over the whole span, checked at both ends
    for (uint64_t k = level(0) + 1; k <= level(span); ++k) {
      const uint64_t u = ((k << (32 + shift)) - addend + multiplier - 1) / multiplier;  // first u of level k
      if (u == 0 || u > span) return false;
      const uint8_t below = codeAt(u - 1), above = codeAt(u);
      if (below == above) continue;  // a step saturation hides
      if (exact(valueAt(u - 1)) != below || exact(valueAt(u)) != above) return false;
    }
    return true;
  }

  int32_t low = 0, high = 0, base = 0;
  uint32_t multiplier = 0;
  int shift = 0;
  uint64_t addend = 0;
};


}  // namespace osprin
