// Helpers the convolution, pooling and tensor-shape families share: reading small int32
// parameter tensors, the spatial geometry of windows over padded inputs, integer rounding and
// the ranges of 32-bit results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ConvGeometry.h"
#include "Isa.h"
#include "ShapeChecks.h"

namespace osprin {

// Reads every element of an int32 tensor. At prepare a node output has no data yet, so the
// parameters a shape rule needs must come from constants.
inline bool readInt32s(const Tensor& tensor, const char* what, std::vector<int32_t>& values,
                       std::string& why) {
  values.clear();
  const uint64_t count = tensor.elements();
  if (tensor.data == nullptr) return refuse(why, std::string(what) + " must be a constant");
  if (tensor.elementSize != sizeof(int32_t) || tensor.bytes < count * sizeof(int32_t)) {
    return refuse(why, std::string(what) + " must hold 32-bit integers");
  }
  values.resize(count);
  for (uint64_t i = 0; i < count; ++i) values[i] = tensor.load<int32_t>(i);
  return true;
}

inline bool readInt32Scalar(const Tensor& tensor, const char* what, int32_t& value,
                            std::string& why) {
  std::vector<int32_t> values;
  if (!readInt32s(tensor, what, values, why)) return false;
  if (values.size() != 1) return refuse(why, std::string(what) + " must be one 32-bit integer");
  value = values[0];
  return true;
}

// An axis of a 4-D tensor: 0..3, or -4..-1 counted from the end.
inline bool resolveAxis(int32_t axis, uint32_t& resolved, std::string& why) {
  if (axis < -4 || axis > 3) return refuse(why, "axis " + std::to_string(axis) + " is outside -4..3");
  resolved = static_cast<uint32_t>(axis < 0 ? axis + 4 : axis);
  return true;
}

// n / d rounded half away from zero, for d > 0.
inline int64_t divideRounded(int64_t n, int64_t d) {
  return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}

// Writes the range of a 32-bit result whose one step is `step`: [-2^31 step, 2^31 step], so
// that real = q * (max - min) / 2^32 = q * step.
inline void write32BitRange(Tensor& min, Tensor& max, double step) {
  min.store<float>(0, static_cast<float>(-2147483648.0 * step));
  max.store<float>(0, static_cast<float>(2147483648.0 * step));
}

inline bool read32BitStep(KernelArgs& args, size_t minIndex, double& step) {
  double min = 0.0, max = 0.0;
  if (!readScalarFloat(*args.in[minIndex], min) || !readScalarFloat(*args.in[minIndex + 1], max) ||
      !stepOf32Bit(min, max, step)) {
    args.why = "unusable 32-bit range [" + std::to_string(min) + ", " + std::to_string(max) +
               "] in inputs " + std::to_string(minIndex) + " and " + std::to_string(minIndex + 1);
    return false;
  }
  return true;
}

inline int32_t saturate32(int64_t value) { return saturate<int32_t>(value); }

// The heavy kernels have a portable loop and faster ones that give the same bytes (Isa.h);
// a kernel takes the paths its node's level allows.
inline bool avx2PathsEnabled(Isa level) { return isaAllows(level, Isa::kAvx2); }

// SAME covers every input position with ceil(input / stride) windows, the padding split with
// the smaller half in front; VALID and NA (the caller padded already) use only whole windows.
inline bool windowAxis(uint32_t input, uint32_t window, uint32_t stride, uint32_t dilation,
                       uint32_t padding, WindowAxis& axis, std::string& why) {
  if (window == 0 || stride == 0 || dilation == 0) {
    return refuse(why, "window, stride and dilation must be at least 1");
  }
  const int64_t span = (static_cast<int64_t>(window) - 1) * dilation + 1;
  if (padding == 1) {  // SAME
    const int64_t out = (static_cast<int64_t>(input) + stride - 1) / stride;
    const int64_t needed = (out - 1) * stride + span;
    axis.output = static_cast<uint32_t>(out);
    axis.padBefore = needed > input ? (needed - input) / 2 : 0;
    return true;
  }
  if (padding != 0 && padding != 2) {
    return refuse(why, "padding type " + std::to_string(padding) + " is not supported");
  }
  axis.padBefore = 0;
  axis.output = span > input ? 0 : static_cast<uint32_t>((input - span) / stride + 1);
  if (axis.output == 0) {
    return refuse(why, "a window of " + std::to_string(span) + " does not fit in " +
                           std::to_string(input));
  }
  return true;
}

// A shape-only constant (window or stride) carries its numbers as its extents.
inline bool readWindowShape(const Tensor& tensor, const char* what, uint32_t& height,
                            uint32_t& width, std::string& why) {
  height = tensor.shape.dims[kHeight];
  width = tensor.shape.dims[kWidth];
  if (height == 0 || width == 0) return refuse(why, std::string(what) + " has a zero extent");
  return true;
}

// Maps each of the 256 codes of one range to the nearest code of another.
inline void requantizeTable(const QuantRange& from, const QuantRange& to, uint8_t table[256]) {
  for (int q = 0; q < 256; ++q) table[q] = quantize8(dequantize8(static_cast<uint8_t>(q), from), to);
}

inline bool sameRange(const QuantRange& a, const QuantRange& b) {
  return a.scale == b.scale && a.zeroPoint == b.zeroPoint;
}

}  // namespace osprin
