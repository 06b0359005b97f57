// Softmax along the last axis: exp(beta x) normalized over each row. Within a row only the
// distance of a code from the row's largest code matters, so the 256 possible exponentials
// are tabled once per run. The output range is fixed at [0, 255/256], a step of 1/256.
#include <cmath>

#include "Kernels.h"
#include "KernelSupport.h"

namespace osprin {

namespace {

enum : size_t { kData = 0, kMin = 1, kBeta = 3 };
constexpr float kSoftmaxMax = 255.0f / 256.0f;

}  // namespace

bool shapeOfSoftmax(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit data") ||
      !expectScalarFloats(args, kMin, "range or beta")) {
    return false;
  }
  set8BitOutputs(args, args.in[kData]->shape);
  return true;
}

bool runSoftmax(KernelArgs& args) {
  QuantRange range, outRange;
  double beta = 0.0;
  if (!read8BitRange(args, kMin, range)) return false;
  if (!readScalarFloat(*args.in[kBeta], beta) || !std::isfinite(beta)) {
    args.why = "input 3 (beta) is not a finite number";
    return false;
  }
  rangeOf8Bit(0.0, kSoftmaxMax, outRange);
  double expOfDistance[256];
  for (int d = 0; d < 256; ++d) expOfDistance[d] = std::exp(-beta * range.scale * d);
  const Tensor& in = *args.in[kData];
  const Tensor& out = *args.out[0];
  const uint32_t depth = in.shape.dims[kDepth];
  const uint64_t rows = depth == 0 ? 0 : in.elements() / depth;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* src = in.data + r * depth;
    uint8_t* dst = out.data + r * depth;
    uint8_t top = 0;
    for (uint32_t c = 0; c < depth; ++c) top = src[c] > top ? src[c] : top;
    double sum = 0.0;
    for (uint32_t c = 0; c < depth; ++c) sum += expOfDistance[top - src[c]];
    // With a negative beta the exponentials grow with the distance and can overflow: refused
    // rather than written as codes of NaN.
    if (!std::isfinite(sum)) {
      args.why = "the exponentials overflow for beta " + std::to_string(beta);
      return false;
    }
    for (uint32_t c = 0; c < depth; ++c) dst[c] = quantize8(expOfDistance[top - src[c]] / sum, outRange);
  }
  args.out[1]->store<float>(0, 0.0f);
  args.out[2]->store<float>(0, kSoftmaxMax);
  return true;
}

}  // namespace osprin
