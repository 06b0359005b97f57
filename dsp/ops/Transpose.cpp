// Transpose: output axis i is input axis perm[i]. A permutation of R entries reorders the last
// R axes (the host tensor right-aligned in four); the axes in front stay where they are. Every
// convolution filter passes through here once per run, so the copy walks the output in order
// with precomputed input strides.
#include <cstring>

#include "Kernels.h"
#include "KernelSupport.h"
#include "WeightViews.h"

namespace osprin {

namespace {

enum : size_t { kData = 0, kPerm = 1, kMin = 2 };

// The full four-axis permutation a right-aligned list of R entries stands for.
bool readPermutation(const Tensor& tensor, uint32_t perm[4], std::string& why) {
  std::vector<int32_t> values;
  if (!readInt32s(tensor, "the permutation", values, why)) return false;
  if (values.size() > 4) return refuse(why, "the permutation has more than four entries");
  const uint32_t r = static_cast<uint32_t>(values.size());
  bool seen[4] = {false, false, false, false};
  for (uint32_t i = 0; i < 4; ++i) perm[i] = i;
  for (uint32_t i = 0; i < r; ++i) {
    const int32_t v = values[i];
    if (v < 0 || static_cast<uint32_t>(v) >= r || seen[v]) {
      return refuse(why, "the permutation is not a reordering of 0.." + std::to_string(r - 1));
    }
    seen[v] = true;
    perm[4 - r + i] = 4 - r + static_cast<uint32_t>(v);
  }
  return true;
}

}  // namespace

bool shapeOfTranspose(ShapeArgs& args) {
  if (args.in[kData]->elementSize == 0) {
    return refuse(args.why, "input 0 is a constant whose length is not a whole number of elements");
  }
  if (!expectScalarFloats(args, kMin, "range")) return false;
  uint32_t perm[4];
  if (!readPermutation(*args.in[kPerm], perm, args.why)) return false;
  Shape4 shape;
  for (uint32_t i = 0; i < 4; ++i) shape.dims[i] = args.in[kData]->shape.dims[perm[i]];
  args.out[0] = TensorShape{shape, args.in[kData]->elementSize};
  for (size_t i = 1; i < args.out.size(); ++i) args.out[i] = TensorShape{scalarShape(), 4};
  return true;
}

bool transposesMatrix(const std::vector<const Tensor*>& in) {
  if (in.size() <= kPerm || in[kData] == nullptr || in[kPerm] == nullptr) return false;
  const Shape4& data = in[kData]->shape;
  if (data.dims[0] != 1 || data.dims[1] != 1) return false;
  uint32_t perm[4];
  std::string why;
  if (!readPermutation(*in[kPerm], perm, why)) return false;
  return perm[0] == 0 && perm[1] == 1 && perm[2] == 3 && perm[3] == 2;
}

bool runTranspose(KernelArgs& args) {
  const Tensor& in = *args.in[kData];
  const Tensor& out = *args.out[0];
  uint32_t perm[4];
  if (!readPermutation(*args.in[kPerm], perm, args.why)) return false;
  const uint32_t* d = in.shape.dims;
  const uint64_t inStride[4] = {uint64_t{d[1]} * d[2] * d[3], uint64_t{d[2]} * d[3], d[3], 1};
  uint64_t stride[4];  // input stride of each output axis
  for (uint32_t i = 0; i < 4; ++i) stride[i] = inStride[perm[i]];
  const uint32_t* o = out.shape.dims;
  const size_t size = in.elementSize;
  uint8_t* dst = out.data;
  for (uint64_t a = 0; a < o[0]; ++a) {
    for (uint64_t b = 0; b < o[1]; ++b) {
      for (uint64_t c = 0; c < o[2]; ++c) {
        const uint64_t base = a * stride[0] + b * stride[1] + c * stride[2];
        if (size == 1) {
          for (uint64_t e = 0; e < o[3]; ++e) *dst++ = in.data[base + e * stride[3]];
        } else {
          for (uint64_t e = 0; e < o[3]; ++e, dst += size) {
            std::memcpy(dst, in.data + (base + e * stride[3]) * size, size);
          }
        }
      }
    }
  }
  for (size_t i = 1; i < args.out.size() && kMin + i - 1 < args.in.size(); ++i) {
    copyScalar(*args.in[kMin + i - 1], *args.out[i]);
  }
  return true;
}

}  // namespace osprin
