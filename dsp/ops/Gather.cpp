// Gather: slices of the input along one axis, picked by a tensor of indices. The output is
// the axes in front of it, then the indices' own extents, then the axes behind it; every
// index must name a slice (an index outside the axis is refused rather than read past the
// tensor). The range stays the input's.
#include <cstring>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

enum : size_t { kIndices = 0, kData = 1, kMin = 2, kAxis = 4 };

struct GatherGeometry {
  uint64_t outer = 1, inner = 1, indices = 0;
  uint32_t extent = 0;
  Shape4 natural;
};

bool readGeometry(const std::vector<const Tensor*>& in, GatherGeometry& g, std::string& why) {
  int32_t value = 0;
  uint32_t axis = 0;
  if (!readInt32Scalar(*in[kAxis], "the axis", value, why) || !resolveAxis(value, axis, why)) {
    return false;
  }
  const Shape4& data = in[kData]->shape;
  for (uint32_t a = 0; a < axis; ++a) g.outer *= data.dims[a];
  for (uint32_t a = axis + 1; a < 4; ++a) g.inner *= data.dims[a];
  g.extent = data.dims[axis];
  g.indices = in[kIndices]->elements();
  // With indices of one axis the natural shape keeps four axes; other index ranks reach the
  // host's own shape through the descriptor, which holds the same number of elements.
  g.natural = data;
  g.natural.dims[axis] = static_cast<uint32_t>(g.indices);
  if (g.indices > UINT32_MAX) return refuse(why, "too many indices");
  return true;
}

}  // namespace

bool shapeOfGather(ShapeArgs& args) {
  GatherGeometry g;
  if (!expectElementSize(args, kIndices, 4, "int32 indices") ||
      !expectElementSize(args, kData, 1, "8-bit values") ||
      !expectRangePair(args, kMin) || !readGeometry(args.in, g, args.why)) {
    return false;
  }
  set8BitOutputs(args, shapeLikeDescriptor(args, 0, g.natural));
  return true;
}

bool runGather(KernelArgs& args) {
  GatherGeometry g;
  if (!readGeometry(args.in, g, args.why)) return false;
  const Tensor& indices = *args.in[kIndices];
  for (uint64_t i = 0; i < g.indices; ++i) {
    const int32_t index = indices.load<int32_t>(i);
    if (index < 0 || static_cast<uint32_t>(index) >= g.extent) {
      args.why = "index " + std::to_string(index) + " is outside the axis of " +
                 std::to_string(g.extent);
      return false;
    }
  }
  const uint8_t* src = args.in[kData]->data;
  uint8_t* dst = args.out[0]->data;
  for (uint64_t o = 0; o < g.outer; ++o) {
    for (uint64_t i = 0; i < g.indices; ++i, dst += g.inner) {
      const uint64_t index = static_cast<uint64_t>(indices.load<int32_t>(i));
      copyBytes(dst, src + (o * g.extent + index) * g.inner, g.inner);
    }
  }
  passRange(args, kMin);
  return true;
}

}  // namespace osprin
