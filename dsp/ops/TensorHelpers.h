// Helpers the tensor and element-wise families share: small int32 parameter lists, host
// lists right-aligned onto the four axes, broadcasting strides, output shapes that follow the
// node's descriptor when the host dropped axes of extent 1, and per-code lookup tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KernelSupport.h"

namespace osprin {

// A list parameter that may be empty (an empty axes list is a 1x1x1x0 constant of no bytes).
inline bool readInt32sOrEmpty(const Tensor& tensor, const char* what, std::vector<int32_t>& values,
                              std::string& why) {
  values.clear();
  if (tensor.data != nullptr && tensor.bytes == 0) return true;
  return readInt32s(tensor, what, values, why);
}

// A host list of rank R (R <= 4) belongs to the last R axes; the leading axes get `fill`.
inline bool alignToAxes(const std::vector<int32_t>& list, int32_t fill, int32_t (&axes)[4]) {
  if (list.size() > 4) return false;
  const size_t lead = 4 - list.size();
  for (size_t i = 0; i < 4; ++i) axes[i] = i < lead ? fill : list[i - lead];
  return true;
}

// Host operations drop axes of extent 1 (squeezed reductions, shrunk slices, gathers with
// scalar indices) and the plug-in describes the output at the host's lower rank,
// right-aligned. The data is laid out the same either way, so when the descriptor holds as
// many elements as the natural 4-D result it is the shape to give; otherwise the natural shape
// is given and prepare reports the mismatch.
inline Shape4 shapeLikeDescriptor(const ShapeArgs& args, size_t output, const Shape4& natural) {
  if (output < args.declared.size() &&
      saturatingElements(args.declared[output].shape) == saturatingElements(natural)) {
    return args.declared[output].shape;
  }
  return natural;
}

// Element strides of a tensor broadcast to `out`: an axis of extent 1 repeats (stride 0).
struct BroadcastStrides {
  uint64_t s[4] = {0, 0, 0, 0};
};

// The broadcast of several shapes: each axis is equal or 1 in every shape.
inline bool broadcastShapes(const std::vector<Shape4>& shapes, Shape4& out, std::string& why) {
  out = Shape4{};
  for (size_t a = 0; a < 4; ++a) {
    uint32_t extent = 1;
    for (const Shape4& shape : shapes) {
      const uint32_t e = shape.dims[a];
      if (e == extent || e == 1) continue;
      if (extent != 1) {
        why = "extents " + std::to_string(extent) + " and " + std::to_string(e) + " of axis " +
              std::to_string(a) + " do not broadcast";
        return false;
      }
      extent = e;
    }
    out.dims[a] = extent;
  }
  return true;
}

inline BroadcastStrides broadcastStrides(const Shape4& shape) {
  BroadcastStrides strides;
  uint64_t step = 1;
  for (int a = 3; a >= 0; --a) {
    strides.s[a] = shape.dims[a] == 1 ? 0 : step;
    step *= shape.dims[a];
  }
  return strides;
}

// Calls row(outIndex, index of each input, count) once per row of the output's last axis, in
// row-major order; along a row input k moves by in[k].s[3], so the caller's element loop is a
// plain strided loop.
template <size_t N, typename Row>
void forEachBroadcastRow(const Shape4& out, const BroadcastStrides (&in)[N], Row row) {
  uint64_t o = 0;
  uint64_t base[N];
  for (uint32_t b = 0; b < out.dims[0]; ++b) {
    for (uint32_t h = 0; h < out.dims[1]; ++h) {
      for (uint32_t w = 0; w < out.dims[2]; ++w) {
        for (size_t k = 0; k < N; ++k) {
          base[k] = b * in[k].s[0] + h * in[k].s[1] + w * in[k].s[2];
        }
        row(o, base, out.dims[3]);
        o += out.dims[3];
      }
    }
  }
}

// Calls visit(outIndex, index of each input) for every output element, in row-major order.
template <size_t N, typename Visit>
void forEachBroadcast(const Shape4& out, const BroadcastStrides (&in)[N], Visit visit) {
  forEachBroadcastRow(out, in, [&](uint64_t o, const uint64_t (&base)[N], uint32_t count) {
    for (uint32_t d = 0; d < count; ++d) {
      uint64_t idx[N];
      for (size_t k = 0; k < N; ++k) idx[k] = base[k] + d * in[k].s[3];
      visit(o + d, idx);
    }
  });
}

// The real value of each of the 256 codes of a range, computed once per run.
struct CodeReals {
  double value[256];
  explicit CodeReals(const QuantRange& range) {
    for (int q = 0; q < 256; ++q) value[q] = dequantize8(static_cast<uint8_t>(q), range);
  }
};

// Fills a 256-entry table mapping each input code to the output code of f(real value).
template <typename F>
void mapCodes(const QuantRange& in, const QuantRange& out, F f, uint8_t (&table)[256]) {
  for (int q = 0; q < 256; ++q) {
    table[q] = quantize8(f(dequantize8(static_cast<uint8_t>(q), in)), out);
  }
}

// Inputs `first` and `first + 1` must be the 1x1x1x1 float ends of a range.
inline bool expectRangePair(ShapeArgs& args, size_t first) {
  for (size_t i = first; i < first + 2; ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  return true;
}

inline void passRange(KernelArgs& args, size_t minIndex) {
  copyScalar(*args.in[minIndex], *args.out[1]);
  copyScalar(*args.in[minIndex + 1], *args.out[2]);
}

inline void writeRange(KernelArgs& args, const QuantRange& range) {
  args.out[1]->store<float>(0, static_cast<float>(range.min));
  args.out[2]->store<float>(0, static_cast<float>(range.max));
}

// memcpy for copies that may be empty: an empty tensor may have no buffer at all, and memcpy
// must not be given a null pointer even for no bytes.
inline void copyBytes(uint8_t* to, const uint8_t* from, uint64_t count) {
  if (count != 0) std::memcpy(to, from, count);
}

// Row-major element strides of a 4-D shape.
inline void rowMajorStrides(const Shape4& shape, uint64_t (&strides)[4]) {
  strides[3] = 1;
  for (int a = 2; a >= 0; --a) strides[a] = strides[a + 1] * shape.dims[a + 1];
}

}  // namespace osprin
