// Reshape: the same codes in the same order under new extents, the range kept. The new
// extents are a list of R values (one of them may be -1: whatever makes the count match),
// right-aligned in four axes; extra leading extents must be 1.
#include <cstring>

#include "Kernels.h"
#include "KernelSupport.h"

namespace osprin {

namespace {

enum : size_t { kData = 0, kShape = 1, kMin = 2 };

bool shapeFromList(const std::vector<int32_t>& list, uint64_t count, Shape4& shape,
                   std::string& why) {
  uint64_t known = 1;
  int inferred = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == -1 && inferred < 0) {
      inferred = static_cast<int>(i);
    } else if (list[i] < 0) {
      return refuse(why, "extent " + std::to_string(list[i]) + " in the new shape");
    } else {
      known *= static_cast<uint64_t>(list[i]);
    }
  }
  std::vector<uint64_t> extents(list.begin(), list.end());
  if (inferred >= 0) {
    if (known == 0 || count % known != 0) return refuse(why, "no extent makes the count match");
    extents[inferred] = count / known;
  }
  const size_t r = extents.size();
  for (size_t i = 0; i + 4 < r; ++i) {
    if (extents[i] != 1) return refuse(why, "the new shape has more than four axes");
  }
  shape = Shape4{};
  uint64_t total = 1;
  for (size_t i = 0; i < r; ++i) {
    total *= extents[i];
    if (i + 4 >= r) shape.dims[i + 4 - r] = static_cast<uint32_t>(extents[i]);
  }
  if (total != count) {
    return refuse(why, "the new shape holds " + std::to_string(total) + " values, the data " +
                           std::to_string(count));
  }
  return true;
}

}  // namespace

bool shapeOfReshape(ShapeArgs& args) {
  const Tensor& data = *args.in[kData];
  if (data.elementSize == 0) {
    return refuse(args.why, "input 0 is a constant whose length is not a whole number of elements");
  }
  if (!expectScalarFloats(args, kMin, "range")) return false;
  Shape4 shape;
  const Tensor& list = *args.in[kShape];
  if (list.data == nullptr) {
    // A shape only the run knows: the node's own descriptor says what to expect.
    shape = args.declared[0].shape;
    if (saturatingElements(shape) != data.elements()) {
      return refuse(args.why, "the output descriptor does not hold the data's values");
    }
  } else {
    std::vector<int32_t> values;
    if (!readInt32s(list, "the new shape", values, args.why) ||
        !shapeFromList(values, data.elements(), shape, args.why)) {
      return false;
    }
  }
  setOutputsWithRanges(args, shape, data.elementSize);
  return true;
}

bool runReshape(KernelArgs& args) {
  std::memcpy(args.out[0]->data, args.in[kData]->data, args.out[0]->bytes);
  for (size_t i = 1; i < args.out.size(); ++i) copyScalar(*args.in[kMin + i - 1], *args.out[i]);
  return true;
}

}  // namespace osprin
