// The quantization arithmetic every kernel shares, so that one rule decides how a range
// becomes a scale and zero point and how a real value becomes an integer.
//
// An 8-bit tensor with range [min, max] has scale = (max - min) / 255 and zero point
// round(-min / scale) clamped to 0..255; its real value is scale * (q - zero point).
// A 32-bit tensor with range [min, max] has real value q * (max - min) / 2^32.
// The range [0, 0] (either zero's sign) is valid and has width 0: scale, step and zero point
// are 0 and every code means 0. A bias of zeros gets it, so does any tensor whose host scale
// is 0; quantizing into it gives the zero point, whatever the value.
// Everything is computed in double precision so that ranges the plug-in made from a host
// scale and zero point give that scale and zero point back exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "Tensor.h"

namespace osprin {

struct QuantRange {
  double min = 0.0;
  double max = 0.0;
  double scale = 0.0;
  int32_t zeroPoint = 0;
};

// Rounds half away from zero; NaN becomes 0 and values beyond ±2^62 are clamped first, so the
// result always fits and saturation afterwards stays exact.
inline int64_t roundHalfAwayFromZero(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  if (value > kLimit) value = kLimit;
  if (value < -kLimit) value = -kLimit;
  return static_cast<int64_t>(std::round(value));  // std::round rounds halves away from zero
}

template <typename T>
T saturate(int64_t value) {
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(value);
}

// Both ends zero (-0 is zero too): the one range of width 0 that holds the value 0.
inline bool isZeroWidthRange(double min, double max) { return min == 0.0 && max == 0.0; }

// A range is usable when both ends are finite and it is not empty, or when it is the
// zero-width range; anything else has no scale and is refused by the kernels rather than
// divided by.
inline bool isUsableRange(double min, double max) {
  return std::isfinite(min) && std::isfinite(max) && (max > min || isZeroWidthRange(min, max));
}

// `real` in units of `step`. A zero step (the zero-width range) can only hold 0, so every
// value counts as 0 steps instead of being divided by 0.
inline double stepsIn(double real, double step) { return step == 0.0 ? 0.0 : real / step; }

// Scale and zero point of an 8-bit tensor with range [min, max]; false for an unusable range.
inline bool rangeOf8Bit(double min, double max, QuantRange& out) {
  if (!isUsableRange(min, max)) return false;
  out.min = min;
  out.max = max;
  out.scale = (max - min) / 255.0;
  out.zeroPoint = static_cast<int32_t>(saturate<uint8_t>(roundHalfAwayFromZero(stepsIn(-min, out.scale))));
  return true;
}

// Real value of one step of a 32-bit tensor with range [min, max].
inline bool stepOf32Bit(double min, double max, double& step) {
  if (!isUsableRange(min, max)) return false;
  step = (max - min) / 4294967296.0;
  return true;
}

inline double dequantize8(uint8_t q, const QuantRange& range) {
  return range.scale * (static_cast<int32_t>(q) - range.zeroPoint);
}

// The 8-bit integer that represents `real` best, saturated to 0..255.
inline uint8_t quantize8(double real, const QuantRange& range) {
  return saturate<uint8_t>(roundHalfAwayFromZero(stepsIn(real, range.scale)) + range.zeroPoint);
}

// The value of a 1x1x1x1 float tensor (a range end or a scalar parameter).
inline bool readScalarFloat(const Tensor& tensor, double& value) {
  if (tensor.data == nullptr || tensor.bytes < sizeof(float)) return false;
  value = tensor.load<float>(0);
  return true;
}

}  // namespace osprin
