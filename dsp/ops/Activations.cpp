// Activations. The 8-bit forms work on the integers in the input's own range: bounds are
// quantized once with that range and the output keeps it, so no value is rounded twice.
// Logistic is the exception: its output range is fixed at [0, 255/256], a step of 1/256.
#include <algorithm>
#include <cmath>

#include "Kernels.h"
#include "ShapeChecks.h"

namespace osprin {

namespace {

constexpr float kLogisticMax = 255.0f / 256.0f;

// Applies y = min(max(x, low), high) to every 8-bit element and passes the range through.
void clamp8(KernelArgs& args, uint8_t low, uint8_t high) {
  const uint8_t* in = args.in[0]->data;
  uint8_t* out = args.out[0]->data;
  const uint64_t count = args.out[0]->elements();
  // Plain byte pointers and a loop of nothing but the two bounds: the compiler turns it into
  // 16- or 32-byte minimum and maximum instructions.
  for (uint64_t i = 0; i < count; ++i) out[i] = std::min(std::max(in[i], low), high);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
}

bool readBound(KernelArgs& args, size_t index, double& value) {
  if (readScalarFloat(*args.in[index], value) && !std::isnan(value)) return true;
  args.why = "input " + std::to_string(index) + " (bound) is not a number";
  return false;
}

// Applies y = min(max(x, low), high) to every float element; NaN stays NaN.
void clampFloat(KernelArgs& args, float low, float high) {
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  for (uint64_t i = 0; i < count; ++i) {
    float value = in.load<float>(i);
    if (value < low) value = low;
    if (value > high) value = high;
    out.store<float>(i, value);
  }
}

}  // namespace

bool shapeOfQuantizedActivation(ShapeArgs& args) {
  if (!expectElementSize(args, 0, 1, "8-bit values") ||
      !expectScalarFloats(args, 1, "range or bound")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

bool runQuantizedRelu(KernelArgs& args) {
  QuantRange range;
  if (!read8BitRange(args, 1, range)) return false;
  clamp8(args, static_cast<uint8_t>(range.zeroPoint), 255);
  return true;
}

bool runQuantizedReluMax(KernelArgs& args) {
  QuantRange range;
  double high = 0.0;
  if (!read8BitRange(args, 1, range) || !readBound(args, 3, high)) return false;
  // max(x, 0) first, then min(., high): a negative bound leaves every value at that bound.
  clamp8(args, static_cast<uint8_t>(range.zeroPoint), quantize8(high, range));
  return true;
}

bool runQuantizedClamp(KernelArgs& args) {
  QuantRange range;
  double low = 0.0, high = 0.0;
  if (!read8BitRange(args, 1, range) || !readBound(args, 3, low) || !readBound(args, 4, high)) {
    return false;
  }
  clamp8(args, quantize8(low, range), quantize8(high, range));
  return true;
}

bool runQuantizedLogistic(KernelArgs& args) {
  QuantRange range, outRange;
  if (!read8BitRange(args, 1, range)) return false;
  rangeOf8Bit(0.0, kLogisticMax, outRange);
  uint8_t table[256];
  for (int q = 0; q < 256; ++q) {
    const double real = dequantize8(static_cast<uint8_t>(q), range);
    table[q] = quantize8(1.0 / (1.0 + std::exp(-real)), outRange);
  }
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  const uint8_t* from = in.data;
  uint8_t* to = out.data;
  for (uint64_t i = 0; i < count; ++i) to[i] = table[from[i]];
  args.out[1]->store<float>(0, 0.0f);
  args.out[2]->store<float>(0, kLogisticMax);
  return true;
}

bool shapeOfFloatActivation(ShapeArgs& args) {
  if (!expectElementSize(args, 0, sizeof(float), "float values") ||
      !expectScalarFloats(args, 1, "bound")) {
    return false;
  }
  args.out[0] = TensorShape{args.in[0]->shape, sizeof(float)};
  return true;
}

bool runFloatRelu(KernelArgs& args) {
  clampFloat(args, 0.0f, INFINITY);
  return true;
}

bool runFloatReluMax(KernelArgs& args) {
  double high = 0.0;
  if (!readBound(args, 1, high)) return false;
  // max(x, 0) then min(., high), so a negative bound wins over zero.
  clampFloat(args, 0.0f, static_cast<float>(high));
  return true;
}

bool runFloatClamp(KernelArgs& args) {
  double low = 0.0, high = 0.0;
  if (!readBound(args, 1, low) || !readBound(args, 2, high)) return false;
  clampFloat(args, static_cast<float>(low), static_cast<float>(high));
  return true;
}

}  // namespace osprin
