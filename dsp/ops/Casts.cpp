// Numeric casts between float, int32 and 8-bit tensors. They convert the numbers themselves,
// not what a quantized tensor means: 3.7 becomes the integer 4 (halves away from zero, like
// every rounding of this library), 300 becomes the 8-bit 255, the 8-bit code 7 becomes 7.0.
// Nothing carries a range, so each node has one input and one output.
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
uint8_t int32ToU8(int32_t value) { return saturate<uint8_t>(value); }

bool shapeOfCast(ShapeArgs& args, uint32_t inSize, uint32_t outSize) {
  if (!expectElementSize(args, 0, inSize, "values")) return false;
  args.out[0] = TensorShape{args.in[0]->shape, outSize};
  return true;
}

}  // namespace

bool shapeOfCastFloatToInt32(ShapeArgs& args) { return shapeOfCast(args, 4, 4); }
bool shapeOfCastFloatToQuant8(ShapeArgs& args) { return shapeOfCast(args, 4, 1); }
bool shapeOfCastInt32ToFloat(ShapeArgs& args) { return shapeOfCast(args, 4, 4); }
bool shapeOfCastInt32ToQuant8(ShapeArgs& args) { return shapeOfCast(args, 4, 1); }
bool shapeOfCastQuant8ToFloat(ShapeArgs& args) { return shapeOfCast(args, 1, 4); }
bool shapeOfCastQuant8ToInt32(ShapeArgs& args) { return shapeOfCast(args, 1, 4); }

bool runCastFloatToInt32(KernelArgs& args) {
  return castElements<float, int32_t, fromFloat<int32_t>>(args);
}
bool runCastFloatToQuant8(KernelArgs& args) {
  return castElements<float, uint8_t, fromFloat<uint8_t>>(args);
}
bool runCastInt32ToFloat(KernelArgs& args) {
  return castElements<int32_t, float, toFloat<int32_t>>(args);
}
bool runCastInt32ToQuant8(KernelArgs& args) {
  return castElements<int32_t, uint8_t, int32ToU8>(args);
}
bool runCastQuant8ToFloat(KernelArgs& args) {
  return castElements<uint8_t, float, toFloat<uint8_t>>(args);
}
bool runCastQuant8ToInt32(KernelArgs& args) {
  return castElements<uint8_t, int32_t, toInt32<uint8_t>>(args);
}

}  // namespace osprin
