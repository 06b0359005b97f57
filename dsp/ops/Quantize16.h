// 16-bit quantization, in the manner of the 8-bit rules of Quantization.h (double precision,
// halves rounded away from zero, saturation). A range [min, max] stands for the codes
// low..high: scale = (max - min) / (high - low), zero point = low + round(-min / scale).
// The plug-in gives a signed 16-bit tensor's range as codes -32768..32767, but the LSTM cell
// state's as -32768..32768 (so that scale s and zero point 0 come back exactly); unsigned
// 16-bit tensors (box coordinates) use 0..65535. Boxes that travel without a range have the
// fixed quantization of scale 0.125 and zero point 0.
#pragma once

#include <cstdint>
#include <string>

#include "ShapeChecks.h"

namespace osprin {

struct Range16 {
  double scale = 0.0;
  int32_t zeroPoint = 0;
};

struct CodeSpan {
  int32_t low;
  int32_t high;
};

constexpr CodeSpan kSigned16{-32768, 32767};
constexpr CodeSpan kCellState16{-32768, 32768};
constexpr CodeSpan kUnsigned16{0, 65535};

constexpr Range16 kBoxRange{0.125, 0};

inline bool rangeOf16Bit(double min, double max, CodeSpan span, Range16& out) {
  if (!isUsableRange(min, max)) return false;
  out.scale = (max - min) / (span.high - span.low);
  out.zeroPoint = saturate<int32_t>(span.low + roundHalfAwayFromZero(stepsIn(-min, out.scale)));
  return true;
}

inline bool read16BitRange(KernelArgs& args, size_t minIndex, CodeSpan span, Range16& range) {
  double min = 0.0, max = 0.0;
  if (!readScalarFloat(*args.in[minIndex], min) || !readScalarFloat(*args.in[minIndex + 1], max) ||
      !rangeOf16Bit(min, max, span, range)) {
    args.why = "unusable 16-bit range [" + std::to_string(min) + ", " + std::to_string(max) +
               "] in inputs " + std::to_string(minIndex) + " and " + std::to_string(minIndex + 1);
    return false;
  }
  return true;
}
inline double dequantize16(int32_t q, const Range16& range) {
  return range.scale * (q - range.zeroPoint);
}

inline int16_t quantizeSigned16(double real, const Range16& range) {
  return saturate<int16_t>(roundHalfAwayFromZero(stepsIn(real, range.scale)) + range.zeroPoint);
}

inline uint16_t quantizeUnsigned16(double real, const Range16& range) {
  return saturate<uint16_t>(roundHalfAwayFromZero(stepsIn(real, range.scale)) + range.zeroPoint);
}

}  // namespace osprin
