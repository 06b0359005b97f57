// Fully connected layers to 32-bit accumulators: the data is a list of rows of N values
// (whatever its extents) and the weights are laid out N x U, so each row gives U accumulators.
// The rows are the pixels of a 1x1 convolution over a one-row image, and run as one.
#include <string>
#include <vector>

#include "Kernels.h"
#include "KernelSupport.h"

namespace osprin {

namespace {

// Inputs: data, weights, data range, weights range.
enum : size_t { kData = 0, kWeights = 1, kDataMin = 2, kWeightsMin = 4 };

// The caller padded already: no padding.
constexpr uint32_t kNoPadding = 0;

struct DenseGeometry {
  uint64_t rows = 0;
  uint32_t inputs = 0, units = 0;
};

bool readDenseGeometry(const std::vector<const Tensor*>& in, DenseGeometry& g, std::string& why) {
  const Shape4& weights = in[kWeights]->shape;
  if (weights.dims[0] != 1 || weights.dims[1] != 1) {
    return refuse(why, "the weights must be a matrix (1x1xNxU)");
  }
  g.inputs = weights.dims[2];
  g.units = weights.dims[3];
  const uint64_t count = in[kData]->elements();
  if (g.inputs == 0 || count % g.inputs != 0) {
    return refuse(why, "the data's " + std::to_string(count) + " values are not rows of " +
                           std::to_string(g.inputs));
  }
  g.rows = count / g.inputs;
  if (g.rows > UINT32_MAX) return refuse(why, "too many rows");
  return true;
}

}  // namespace

bool shapeOfFullyConnected(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit data") ||
      !expectElementSize(args, kWeights, 1, "8-bit weights") ||
      !expectScalarFloats(args, kDataMin, "range")) {
    return false;
  }
  DenseGeometry g;
  if (!readDenseGeometry(args.in, g, args.why)) return false;
  args.out[0] = TensorShape{Shape4{{1, 1, static_cast<uint32_t>(g.rows), g.units}}, 4};
  for (size_t i = 1; i < args.out.size(); ++i) args.out[i] = TensorShape{scalarShape(), 4};
  return true;
}

bool runFullyConnected(KernelArgs& args) {
  QuantRange data, weights;
  if (!read8BitRange(args, kDataMin, data) || !read8BitRange(args, kWeightsMin, weights)) {
    return false;
  }
  DenseGeometry g;
  if (!readDenseGeometry(args.in, g, args.why)) return false;
  Tensor rows = *args.in[kData];
  rows.shape = Shape4{{1, 1, static_cast<uint32_t>(g.rows), g.inputs}};
  if (!convolveCentred(rows, data.zeroPoint, *args.in[kWeights], weights.zeroPoint, 1, 1,
                       kNoPadding, *args.out[0], args.why)) {
    return false;
  }
  write32BitRange(*args.out[1], *args.out[2], data.scale * weights.scale);
  return true;
}

}  // namespace osprin
