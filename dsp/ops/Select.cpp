// Select: each output element is the first value where the condition is non-zero and the
// second elsewhere, with broadcasting. The two values may come in different ranges; the
// output's range is their union, so both sides are represented and neither saturates.
#include <algorithm>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

enum : size_t { kCondition = 0, kFirst = 1, kFirstMin = 2, kSecond = 4, kSecondMin = 5 };

}  // namespace

bool shapeOfSelect(ShapeArgs& args) {
  if (!expectElementSize(args, kCondition, 1, "boolean condition") ||
      !expectElementSize(args, kFirst, 1, "8-bit values") ||
      !expectElementSize(args, kSecond, 1, "8-bit values")) {
    return false;
  }
  if (!expectRangePair(args, kFirstMin) || !expectRangePair(args, kSecondMin)) return false;
  Shape4 shape;
  if (!broadcastShapes({args.in[kCondition]->shape, args.in[kFirst]->shape, args.in[kSecond]->shape},
                       shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runSelect(KernelArgs& args) {
  QuantRange a, b, out;
  if (!read8BitRange(args, kFirstMin, a) || !read8BitRange(args, kSecondMin, b)) return false;
  rangeOf8Bit(std::min(a.min, b.min), std::max(a.max, b.max), out);
  uint8_t fromFirst[256], fromSecond[256];
  requantizeTable(a, out, fromFirst);
  requantizeTable(b, out, fromSecond);
  const Tensor& c = *args.in[kCondition];
  const Tensor& x = *args.in[kFirst];
  const Tensor& y = *args.in[kSecond];
  const Tensor& result = *args.out[0];
  const BroadcastStrides strides[3] = {broadcastStrides(c.shape), broadcastStrides(x.shape),
                                       broadcastStrides(y.shape)};
  forEachBroadcast(result.shape, strides, [&](uint64_t o, const uint64_t (&i)[3]) {
    result.data[o] = c.data[i[0]] != 0 ? fromFirst[x.data[i[1]]] : fromSecond[y.data[i[2]]];
  });
  writeRange(args, out);
  return true;
}

}  // namespace osprin
