// Conversions between real and quantized values: quantize (float to 8-bit in a given range),
// dequantize (8-bit to float), requantize (32-bit accumulators to 8-bit in a given range),
// and the casts between signed and unsigned 8-bit, which keep the real range.
#include <cstdint>

#include "Kernels.h"
#include "ShapeChecks.h"

namespace osprin {

bool shapeOfQuantize(ShapeArgs& args) {
  if (!expectElementSize(args, 0, sizeof(float), "float values") ||
      !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

bool runQuantize(KernelArgs& args) {
  QuantRange range;
  if (!read8BitRange(args, 1, range)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  for (uint64_t i = 0; i < count; ++i) out.data[i] = quantize8(in.load<float>(i), range);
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
  for (uint64_t i = 0; i < count; ++i) out.store<float>(i, table[in.data[i]]);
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

// The exact code is round(acc * step / scale) + zero point, saturated. One product by the
// precomputed step / scale differs from that quotient by a few units in the last place, far
// less than the distance to a rounding boundary for all but values within 1e-6 of a half; only
// those take the exact formula, so every element gets the very code the formula gives without
// a division each. Values are clamped to +-1000 first: anything beyond saturates either way.
class Requantizer {
 public:
  Requantizer(double step, const QuantRange& range)
      : step_(step), range_(range), factor_(step / range.scale) {}

  uint8_t code(int32_t value) const {
    double z = static_cast<double>(value) * factor_;
    z = z < -kClamp ? -kClamp : z > kClamp ? kClamp : z;
    const double shifted = z + (kOffset + 0.5);  // positive, so truncation is the floor
    const int64_t whole = static_cast<int64_t>(shifted);
    const double fraction = shifted - static_cast<double>(whole);
    if (fraction < kMargin || fraction > 1.0 - kMargin) {
      return quantize8(static_cast<double>(value) * step_, range_);
    }
    return saturate<uint8_t>(whole - kOffset + range_.zeroPoint);
  }

 private:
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
  const Requantizer requantizer(step, range);
  for (uint64_t i = 0; i < count; ++i) out.data[i] = requantizer.code(in.load<int32_t>(i));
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
  for (uint64_t i = 0; i < count; ++i) out.data[i] = static_cast<uint8_t>(in.data[i] ^ 0x80u);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

}  // namespace osprin
