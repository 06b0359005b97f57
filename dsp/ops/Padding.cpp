// Pad: grows each axis by a number of positions before and after, filled with the code of
// real zero, or of the pad value when one is given (minus infinity saturates to the lowest
// code, which is what a maximum pooling wants around its input). The range stays the input's.
#include <algorithm>
#include <cstring>

#include "Kernels.h"
#include "KernelSupport.h"

namespace osprin {

namespace {

enum : size_t { kData = 0, kMin = 1, kPads = 3, kPadValue = 4 };

// A pad list of R before/after pairs applies to the last R axes.
bool readPads(const Tensor& tensor, int64_t before[4], int64_t after[4], std::string& why) {
  std::vector<int32_t> values;
  if (!readInt32s(tensor, "the pad list", values, why)) return false;
  if (values.size() % 2 != 0 || values.size() > 8) {
    return refuse(why, "the pad list must hold at most four before/after pairs");
  }
  const size_t pairs = values.size() / 2;
  for (size_t a = 0; a < 4; ++a) before[a] = after[a] = 0;
  for (size_t p = 0; p < pairs; ++p) {
    const size_t axis = 4 - pairs + p;
    before[axis] = values[2 * p];
    after[axis] = values[2 * p + 1];
    if (before[axis] < 0 || after[axis] < 0) return refuse(why, "pads must not be negative");
  }
  return true;
}

bool paddedShape(const Shape4& in, const Tensor& pads, Shape4& out, std::string& why) {
  int64_t before[4], after[4];
  if (!readPads(pads, before, after, why)) return false;
  for (size_t a = 0; a < 4; ++a) {
    const int64_t extent = in.dims[a] + before[a] + after[a];
    if (extent > UINT32_MAX) return refuse(why, "the padded tensor is too large");
    out.dims[a] = static_cast<uint32_t>(extent);
  }
  return true;
}

}  // namespace

bool shapeOfPad(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit data") ||
      !expectScalarFloats(args, kPadValue, "pad value")) {
    return false;
  }
  for (size_t i = kMin; i < kPads; ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  Shape4 shape;
  if (!paddedShape(args.in[kData]->shape, *args.in[kPads], shape, args.why)) return false;
  set8BitOutputs(args, shape);
  return true;
}

bool runPad(KernelArgs& args) {
  QuantRange range;
  if (!read8BitRange(args, kMin, range)) return false;
  int64_t before[4], after[4];
  if (!readPads(*args.in[kPads], before, after, args.why)) return false;
  uint8_t fill = static_cast<uint8_t>(range.zeroPoint);
  if (args.in.size() > kPadValue) {
    double value = 0.0;
    readScalarFloat(*args.in[kPadValue], value);
    fill = quantize8(value, range);
  }
  const Tensor& in = *args.in[kData];
  const Tensor& out = *args.out[0];
  std::memset(out.data, fill, out.bytes);
  const uint32_t* d = in.shape.dims;
  const uint32_t* o = out.shape.dims;
  // Each input row (all of its depth positions) lands whole in the output.
  const uint64_t row = d[3];
  for (uint64_t b = 0; b < d[0]; ++b) {
    for (uint64_t y = 0; y < d[1]; ++y) {
      for (uint64_t x = 0; x < d[2]; ++x) {
        const uint64_t src = ((b * d[1] + y) * d[2] + x) * d[3];
        const uint64_t dst =
            (((b + before[0]) * o[1] + y + before[1]) * o[2] + x + before[2]) * o[3] + before[3];
        std::memcpy(out.data + dst, in.data + src, row);
      }
    }
  }
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

}  // namespace osprin
