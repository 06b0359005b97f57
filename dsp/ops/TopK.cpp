// Top-k along the last axis: the k largest values of each row in descending order, and their
// positions in the row. Equal values keep their order (the lower position first), as the host
// operation wants. Outputs: values, indices (int32), then the values' range, the input's.
#include <algorithm>
#include <numeric>
#include <vector>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

enum : size_t { kData = 0, kCount = 1, kMin = 2 };
enum : size_t { kValues = 0, kIndices = 1, kOutMin = 2, kOutMax = 3 };

bool readK(const std::vector<const Tensor*>& in, uint32_t& k, std::string& why) {
  int32_t value = 0;
  if (!readInt32Scalar(*in[kCount], "k", value, why)) return false;
  const uint32_t depth = in[kData]->shape.dims[kDepth];
  if (value < 1 || static_cast<uint32_t>(value) > depth) {
    return refuse(why, "k " + std::to_string(value) + " is outside 1.." + std::to_string(depth));
  }
  k = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool shapeOfTopK(ShapeArgs& args) {
  uint32_t k = 0;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kMin) ||
      !readK(args.in, k, args.why)) {
    return false;
  }
  Shape4 shape = args.in[kData]->shape;
  shape.dims[kDepth] = k;
  args.out[kValues] = TensorShape{shape, 1};
  args.out[kIndices] = TensorShape{shape, 4};
  args.out[kOutMin] = args.out[kOutMax] = TensorShape{scalarShape(), 4};
  return true;
}

bool runTopK(KernelArgs& args) {
  uint32_t k = 0;
  if (!readK(args.in, k, args.why)) return false;
  const Tensor& in = *args.in[kData];
  const Tensor& values = *args.out[kValues];
  const Tensor& indices = *args.out[kIndices];
  const uint32_t depth = in.shape.dims[kDepth];
  const uint64_t rows = depth == 0 ? 0 : in.elements() / depth;
  std::vector<uint32_t> order(depth);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* row = in.data + r * depth;
    std::iota(order.begin(), order.end(), 0u);
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [row](uint32_t a, uint32_t b) {
      return row[a] > row[b] || (row[a] == row[b] && a < b);
    });
    for (uint32_t i = 0; i < k; ++i) {
      values.data[r * k + i] = row[order[i]];
      indices.store<int32_t>(r * k + i, static_cast<int32_t>(order[i]));
    }
  }
  copyScalar(*args.in[kMin], *args.out[kOutMin]);
  copyScalar(*args.in[kMin + 1], *args.out[kOutMax]);
  return true;
}

}  // namespace osprin
