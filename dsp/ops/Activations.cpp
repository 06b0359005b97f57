// Activations. The 8-bit forms work on the integers in the input's own range: bounds are
// quantized once with that range and the output keeps it, so no value is rounded twice.
// Logistic is the exception: its output range is fixed at [0, 255/256], a step of 1/256.
#include <algorithm>
#include <cmath>

#include "Kernels.h"
#include "ShapeChecks.h"
#include "StageSteps.h"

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

namespace {

// The codes an 8-bit activation keeps, [low, high], from its inputs: max(x, low) first, then
// min(., high), so a bound below the low one leaves every value at that bound.
bool reluBounds(KernelArgs& args, uint8_t& low, uint8_t& high) {
  QuantRange range;
  if (!read8BitRange(args, 1, range)) return false;
  low = static_cast<uint8_t>(range.zeroPoint);
  high = 255;
  return true;
}

bool reluMaxBounds(KernelArgs& args, uint8_t& low, uint8_t& high) {
  QuantRange range;
  double bound = 0.0;
  if (!read8BitRange(args, 1, range) || !readBound(args, 3, bound)) return false;
  low = static_cast<uint8_t>(range.zeroPoint);
  high = quantize8(bound, range);
  return true;
}

bool clampBounds(KernelArgs& args, uint8_t& low, uint8_t& high) {
  QuantRange range;
  double lowBound = 0.0, highBound = 0.0;
  if (!read8BitRange(args, 1, range) || !readBound(args, 3, lowBound) ||
      !readBound(args, 4, highBound)) {
    return false;
  }
  low = quantize8(lowBound, range);
  high = quantize8(highBound, range);
  return true;
}

using Bounds = bool (*)(KernelArgs&, uint8_t&, uint8_t&);

bool runClampOf(KernelArgs& args, Bounds bounds) {
  uint8_t low = 0, high = 255;
  if (!bounds(args, low, high)) return false;
  clamp8(args, low, high);
  return true;
}

// As a stage step: the clamp after the requantization, composed with any before it.
bool stageOfClampOf(KernelArgs& args, OutputStageBuilder& stage, Bounds bounds) {
  uint8_t low = 0, high = 255;
  if (!bounds(args, low, high)) return false;
  stage.low = std::min(std::max(stage.low, low), high);
  stage.high = std::min(std::max(stage.high, low), high);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

}  // namespace

bool runQuantizedRelu(KernelArgs& args) { return runClampOf(args, reluBounds); }
bool runQuantizedReluMax(KernelArgs& args) { return runClampOf(args, reluMaxBounds); }
bool runQuantizedClamp(KernelArgs& args) { return runClampOf(args, clampBounds); }
bool stageOfRelu(KernelArgs& args, OutputStageBuilder& stage) { return stageOfClampOf(args, stage, reluBounds); }
bool stageOfReluMax(KernelArgs& args, OutputStageBuilder& stage) {
  return stageOfClampOf(args, stage, reluMaxBounds);
}
bool stageOfClamp(KernelArgs& args, OutputStageBuilder& stage) { return stageOfClampOf(args, stage, clampBounds); }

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
