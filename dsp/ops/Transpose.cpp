// Transpose: output axis i is input axis perm[i]. A permutation of R entries reorders the last
// R axes (the host tensor right-aligned in four); the axes in front stay where they are. Every
// convolution filter passes through here once per run. Most permutations, once axes of extent
// 1 are dropped and axes that stay neighbours are merged, swap two blocks of axes, possibly
// under a leading block that stays in front (a filter's output channels moving behind its
// taps): those run as tiled matrix transposes, which read and write whole cache lines. The rest
// walk the output in order with precomputed input strides.
#include <algorithm>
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

// A transpose as `batches` matrices of rows x cols, each stored row by row and written column
// by column: out[b][c][r] = in[b][r][c].
struct MatrixBatch {
  uint64_t batches = 1, rows = 1, cols = 1;
};

// A run of input axes that stay neighbours, in the same order, in the output.
struct AxisBlock {
  uint32_t firstAxis;
  uint64_t extent;
};

// The permutation as blocks of axes in output order, leaving out axes of extent 1.
std::vector<AxisBlock> axisBlocks(const uint32_t dims[4], const uint32_t perm[4]) {
  std::vector<AxisBlock> blocks;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t axis = perm[i];
    if (dims[axis] == 1) continue;
    bool follows = !blocks.empty() && axis > previous;
    for (uint32_t a = previous + 1; follows && a < axis; ++a) follows = dims[a] == 1;
    if (follows) {
      blocks.back().extent *= dims[axis];
    } else {
      blocks.push_back({axis, dims[axis]});
    }
    previous = axis;
  }
  return blocks;
}

// Whether the permutation is a batch of matrix transposes (a plain copy being one of one row).
bool asMatrixBatch(const uint32_t dims[4], const uint32_t perm[4], MatrixBatch& m) {
  const std::vector<AxisBlock> blocks = axisBlocks(dims, perm);
  if (blocks.size() <= 1) {
    m.cols = blocks.empty() ? 1 : blocks[0].extent;
    return true;
  }
  const size_t swapped = blocks.size() - 2;  // the last two blocks change places
  if (blocks.size() > 3 || blocks[swapped].firstAxis < blocks[swapped + 1].firstAxis) return false;
  if (blocks.size() == 3 && blocks[0].firstAxis > blocks[2].firstAxis) return false;
  m.batches = blocks.size() == 3 ? blocks[0].extent : 1;
  m.rows = blocks[swapped + 1].extent;
  m.cols = blocks[swapped].extent;
  return true;
}

// Tiles of this many rows and columns: a tile's rows and columns both stay in the first-level
// cache while it is copied.
constexpr uint64_t kTile = 32;

template <size_t Size>
void transposeMatrices(const uint8_t* src, uint8_t* dst, const MatrixBatch& m) {
  const uint64_t matrix = m.rows * m.cols * Size;
  for (uint64_t b = 0; b < m.batches; ++b, src += matrix, dst += matrix) {
    for (uint64_t r0 = 0; r0 < m.rows; r0 += kTile) {
      const uint64_t r1 = std::min(m.rows, r0 + kTile);
      for (uint64_t c0 = 0; c0 < m.cols; c0 += kTile) {
        const uint64_t c1 = std::min(m.cols, c0 + kTile);
        for (uint64_t c = c0; c < c1; ++c) {
          for (uint64_t r = r0; r < r1; ++r) {
            std::memcpy(dst + (c * m.rows + r) * Size, src + (r * m.cols + c) * Size, Size);
          }
        }
      }
    }
  }
}

bool transposeAsMatrices(const Tensor& in, const uint32_t perm[4], const Tensor& out) {
  MatrixBatch m;
  if (!asMatrixBatch(in.shape.dims, perm, m)) return false;
  if (m.rows == 1 || m.cols == 1) {
    std::memcpy(out.data, in.data, m.batches * m.rows * m.cols * in.elementSize);
    return true;
  }
  switch (in.elementSize) {
    case 1: transposeMatrices<1>(in.data, out.data, m); return true;
    case 2: transposeMatrices<2>(in.data, out.data, m); return true;
    case 4: transposeMatrices<4>(in.data, out.data, m); return true;
    default: return false;
  }
}

void transposeByStrides(const Tensor& in, const uint32_t perm[4], const Tensor& out) {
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
  setOutputsWithRanges(args, shape, args.in[kData]->elementSize);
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

bool movesChannelsBehindTaps(const std::vector<const Tensor*>& in) {
  if (in.size() <= kPerm || in[kData] == nullptr || in[kPerm] == nullptr) return false;
  uint32_t perm[4];
  std::string why;
  if (!readPermutation(*in[kPerm], perm, why)) return false;
  return perm[0] == 1 && perm[1] == 2 && perm[2] == 3 && perm[3] == 0;
}

bool runTranspose(KernelArgs& args) {
  const Tensor& in = *args.in[kData];
  const Tensor& out = *args.out[0];
  uint32_t perm[4];
  if (!readPermutation(*args.in[kPerm], perm, args.why)) return false;
  if (!transposeAsMatrices(in, perm, out)) transposeByStrides(in, perm, out);
  for (size_t i = 1; i < args.out.size() && kMin + i - 1 < args.in.size(); ++i) {
    copyScalar(*args.in[kMin + i - 1], *args.out[i]);
  }
  return true;
}

}  // namespace osprin
