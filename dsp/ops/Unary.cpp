// Element-wise activations of one 8-bit tensor (tanh, hard swish), PReLU with a broadcast
// slope tensor, and L2 normalization along one axis.
//
// Tanh and L2 normalization give values in [-1, 1) and use the fixed range [-1, 127/128]
// (a step of 1/128 with zero at code 128); hard swish and PReLU are given the output's range.
// The one-input activations depend only on the input code, so each run builds a table of the
// 256 answers and the element loop is a lookup.
#include <algorithm>
#include <cmath>
#include <vector>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

constexpr double kUnitMin = -1.0;
constexpr double kUnitMax = 127.0 / 128.0;

enum : size_t { kData = 0, kDataMin = 1, kOutMin = 3 };
enum : size_t { kAxis = 3 };                                  // L2 normalization
enum : size_t { kSlope = 3, kSlopeMin = 4, kPreluOutMin = 6 };  // PReLU

void applyTable(const Tensor& in, const Tensor& out, const uint8_t (&table)[256]) {
  const uint64_t count = out.elements();
  for (uint64_t i = 0; i < count; ++i) out.data[i] = table[in.data[i]];
}

bool expectRanges(ShapeArgs& args, size_t first, size_t last) {
  for (size_t i = first; i <= last && i < args.in.size(); ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  return true;
}

double hardSwish(double x) { return x * std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0; }

}  // namespace

bool shapeOfUnary8(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit values") ||
      !expectRanges(args, kDataMin, args.in.size() - 1)) {
    return false;
  }
  set8BitOutputs(args, args.in[kData]->shape);
  return true;
}

bool runTanh(KernelArgs& args) {
  QuantRange in, out;
  if (!read8BitRange(args, kDataMin, in)) return false;
  rangeOf8Bit(kUnitMin, kUnitMax, out);
  uint8_t table[256];
  mapCodes(in, out, [](double x) { return std::tanh(x); }, table);
  applyTable(*args.in[kData], *args.out[0], table);
  writeRange(args, out);
  return true;
}

bool runHardSwish(KernelArgs& args) {
  QuantRange in, out;
  if (!read8BitRange(args, kDataMin, in) || !read8BitRange(args, kOutMin, out)) return false;
  uint8_t table[256];
  mapCodes(in, out, hardSwish, table);
  applyTable(*args.in[kData], *args.out[0], table);
  passRange(args, kOutMin);
  return true;
}

bool shapeOfL2Normalize(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRanges(args, kDataMin, 2)) {
    return false;
  }
  if (args.in.size() > kAxis) {
    int32_t axis = 0;
    uint32_t resolved = 0;
    if (!readInt32Scalar(*args.in[kAxis], "the axis", axis, args.why) ||
        !resolveAxis(axis, resolved, args.why)) {
      return false;
    }
  }
  set8BitOutputs(args, args.in[kData]->shape);
  return true;
}

// y = x / sqrt(sum of x^2 along the axis). The input's scale cancels, so the sums are of the
// integer offsets from the zero point; an all-zero vector has no direction and stays zero.
bool runL2Normalize(KernelArgs& args) {
  QuantRange in, out;
  if (!read8BitRange(args, kDataMin, in)) return false;
  uint32_t axis = kDepth;
  if (args.in.size() > kAxis) {
    int32_t value = 0;
    if (!readInt32Scalar(*args.in[kAxis], "the axis", value, args.why) ||
        !resolveAxis(value, axis, args.why)) {
      return false;
    }
  }
  rangeOf8Bit(kUnitMin, kUnitMax, out);
  const Tensor& x = *args.in[kData];
  const Tensor& y = *args.out[0];
  uint64_t outer = 1, inner = 1;
  for (uint32_t a = 0; a < axis; ++a) outer *= x.shape.dims[a];
  for (uint32_t a = axis + 1; a < 4; ++a) inner *= x.shape.dims[a];
  const uint64_t length = x.shape.dims[axis];
  const int32_t zero = in.zeroPoint;
  std::vector<int64_t> sums(inner);
  std::vector<double> inverse(inner);  // 1 / norm of each vector, 0 for a zero vector
  for (uint64_t o = 0; o < outer; ++o) {
    const uint64_t base = o * length * inner;
    std::fill(sums.begin(), sums.end(), 0);
    for (uint64_t k = 0; k < length; ++k) {
      const uint8_t* row = x.data + base + k * inner;
      for (uint64_t i = 0; i < inner; ++i) {
        const int64_t v = static_cast<int32_t>(row[i]) - zero;
        sums[i] += v * v;
      }
    }
    for (uint64_t i = 0; i < inner; ++i) {
      inverse[i] = sums[i] == 0 ? 0.0 : 1.0 / std::sqrt(static_cast<double>(sums[i]));
    }
    for (uint64_t k = 0; k < length; ++k) {
      const uint8_t* row = x.data + base + k * inner;
      uint8_t* dst = y.data + base + k * inner;
      for (uint64_t i = 0; i < inner; ++i) {
        dst[i] = quantize8((static_cast<int32_t>(row[i]) - zero) * inverse[i], out);
      }
    }
  }
  writeRange(args, out);
  return true;
}

bool shapeOfPRelu(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit values") ||
      !expectElementSize(args, kSlope, 1, "8-bit slopes") ||
      !expectRanges(args, kDataMin, kDataMin + 1) || !expectRanges(args, kSlopeMin, args.in.size() - 1)) {
    return false;
  }
  Shape4 shape;
  if (!broadcastShapes({args.in[kData]->shape, args.in[kSlope]->shape}, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

// y = x where x >= 0 and slope x elsewhere, the slope broadcast against x.
bool runPRelu(KernelArgs& args) {
  QuantRange in, slope, out;
  if (!read8BitRange(args, kDataMin, in) || !read8BitRange(args, kSlopeMin, slope) ||
      !read8BitRange(args, kPreluOutMin, out)) {
    return false;
  }
  const CodeReals xs(in), as(slope);
  uint8_t positive[256];
  mapCodes(in, out, [](double x) { return x; }, positive);
  const Tensor& x = *args.in[kData];
  const Tensor& a = *args.in[kSlope];
  const Tensor& y = *args.out[0];
  const BroadcastStrides strides[2] = {broadcastStrides(x.shape), broadcastStrides(a.shape)};
  forEachBroadcast(y.shape, strides, [&](uint64_t o, const uint64_t (&i)[2]) {
    const uint8_t q = x.data[i[0]];
    y.data[o] = xs.value[q] >= 0.0 ? positive[q] : quantize8(as.value[a.data[i[1]]] * xs.value[q], out);
  });
  passRange(args, kPreluOutMin);
  return true;
}

}  // namespace osprin
