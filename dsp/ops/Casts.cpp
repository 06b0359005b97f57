// Numeric casts between float, int32 and 8-bit tensors. They convert the numbers themselves,
// not what a quantized tensor means: 3.7 becomes the integer 4 (halves away from zero, like
// every rounding of this library), 300 becomes the 8-bit 255, the 8-bit code 7 becomes 7.0.
// Nothing carries a range, so each node has one input and one output. The casts to 8 bits take
// an optional second input, a 1x1x1x1 int32: the code that stands for the number 0. A signed
// 8-bit result travels as unsigned codes 128 above its values, so it is cast with 128: -2.5
// becomes the code 125 (the signed -3), and values saturate to -128..127.
#include <cmath>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

// A float has no integer when it is NaN; 0 is the one value that favours neither end.
template <typename To>
To fromFloat(float value) {
  if (std::isnan(value)) return 0;
  return saturate<To>(roundHalfAwayFromZero(value));
}

template <typename From, typename To, To (*Convert)(From)>
bool castElements(KernelArgs& args) {
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  for (uint64_t i = 0; i < count; ++i) out.store<To>(i, Convert(in.load<From>(i)));
  return true;
}

template <typename From>
float toFloat(From value) { return static_cast<float>(value); }
template <typename From>
int32_t toInt32(From value) { return static_cast<int32_t>(value); }
// The number's code with `zero` standing for 0, saturated to the 8-bit codes (a float is first
// made the integer its int32 cast gives, so NaN becomes `zero`).
uint8_t codeOfInt32(int32_t value, int32_t zero) {
  return saturate<uint8_t>(static_cast<int64_t>(value) + zero);
}
uint8_t codeOfFloat(float value, int32_t zero) { return codeOfInt32(fromFloat<int32_t>(value), zero); }

// The zero code of a cast to 8 bits: 0 unless the node gives one.
int32_t zeroCode(const KernelArgs& args) {
  return args.in.size() > 1 ? args.in[1]->load<int32_t>(0) : 0;
}

template <typename From, uint8_t (*Convert)(From, int32_t)>
bool castToCodes(KernelArgs& args) {
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const int32_t zero = zeroCode(args);
  const uint64_t count = out.elements();
  for (uint64_t i = 0; i < count; ++i) out.store<uint8_t>(i, Convert(in.load<From>(i), zero));
  return true;
}

bool shapeOfCast(ShapeArgs& args, uint32_t inSize, uint32_t outSize) {
  if (!expectElementSize(args, 0, inSize, "values")) return false;
  args.out[0] = TensorShape{args.in[0]->shape, outSize};
  return true;
}

// A cast to 8 bits may name its zero code: one int32.
bool shapeOfCastTo8Bit(ShapeArgs& args, uint32_t inSize) {
  if (args.in.size() > 1) {
    if (!expectElementSize(args, 1, 4, "zero code")) return false;
    if (saturatingElements(args.in[1]->shape) != 1) {
      return refuse(args.why, "input 1 (zero code) must be a 1x1x1x1 int32 tensor");
    }
  }
  return shapeOfCast(args, inSize, 1);
}

}  // namespace

bool shapeOfCastFloatToInt32(ShapeArgs& args) { return shapeOfCast(args, 4, 4); }
bool shapeOfCastFloatToQuant8(ShapeArgs& args) { return shapeOfCastTo8Bit(args, 4); }
bool shapeOfCastInt32ToFloat(ShapeArgs& args) { return shapeOfCast(args, 4, 4); }
bool shapeOfCastInt32ToQuant8(ShapeArgs& args) { return shapeOfCastTo8Bit(args, 4); }
bool shapeOfCastQuant8ToFloat(ShapeArgs& args) { return shapeOfCast(args, 1, 4); }
bool shapeOfCastQuant8ToInt32(ShapeArgs& args) { return shapeOfCast(args, 1, 4); }

bool runCastFloatToInt32(KernelArgs& args) {
  return castElements<float, int32_t, fromFloat<int32_t>>(args);
}
bool runCastFloatToQuant8(KernelArgs& args) { return castToCodes<float, codeOfFloat>(args); }
bool runCastInt32ToFloat(KernelArgs& args) {
  return castElements<int32_t, float, toFloat<int32_t>>(args);
}
bool runCastInt32ToQuant8(KernelArgs& args) { return castToCodes<int32_t, codeOfInt32>(args); }
bool runCastQuant8ToFloat(KernelArgs& args) {
  return castElements<uint8_t, float, toFloat<uint8_t>>(args);
}
bool runCastQuant8ToInt32(KernelArgs& args) {
  return castElements<uint8_t, int32_t, toInt32<uint8_t>>(args);
}

}  // namespace osprin
