// What the detection kernels share: boxes as (x1, y1, x2, y2) corners in 16-bit codes,
// their overlap, the int32 parameters and per-box indices they read, and outputs whose count
// depends on the data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "KernelSupport.h"
#include "Quantize16.h"

namespace osprin {

// The real value of each of the 256 codes of an 8-bit range, computed once per run.
struct RealOfCode {
  double value[256];
  explicit RealOfCode(const QuantRange& range) {
    for (int q = 0; q < 256; ++q) value[q] = dequantize8(static_cast<uint8_t>(q), range);
  }
};

struct Box {
  double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;

  double width() const { return x2 - x1; }
  double height() const { return y2 - y1; }
  double area() const { return std::max(0.0, width()) * std::max(0.0, height()); }
};

inline Box loadBox(const Tensor& boxes, uint64_t first, const Range16& range) {
  return Box{dequantize16(boxes.load<uint16_t>(first), range),
             dequantize16(boxes.load<uint16_t>(first + 1), range),
             dequantize16(boxes.load<uint16_t>(first + 2), range),
             dequantize16(boxes.load<uint16_t>(first + 3), range)};
}

inline void storeBox(const Tensor& boxes, uint64_t first, const Box& box, const Range16& range) {
  boxes.store<uint16_t>(first, quantizeUnsigned16(box.x1, range));
  boxes.store<uint16_t>(first + 1, quantizeUnsigned16(box.y1, range));
  boxes.store<uint16_t>(first + 2, quantizeUnsigned16(box.x2, range));
  boxes.store<uint16_t>(first + 3, quantizeUnsigned16(box.y2, range));
}

// Intersection over union; two empty boxes do not overlap.
inline double intersectionOverUnion(const Box& a, const Box& b) {
  const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (w <= 0.0 || h <= 0.0) return 0.0;
  const double overlap = w * h;
  const double both = a.area() + b.area() - overlap;
  return both <= 0.0 ? 0.0 : overlap / both;
}

// A parameter that is one value in a constant, read at prepare and at run time alike.
inline bool readParameter(const std::vector<const Tensor*>& in, size_t index, const char* what,
                          int32_t& value, std::string& why) {
  return readInt32Scalar(*in[index], what, value, why);
}

inline bool readParameter(const std::vector<const Tensor*>& in, size_t index, const char* what,
                          double& value, std::string& why) {
  if (!isScalarFloat(*in[index]) || !readScalarFloat(*in[index], value)) {
    return refuse(why, std::string(what) + " (input " + std::to_string(index) +
                           ") must be one float");
  }
  return true;
}

// Per-box int32 indices (a batch index for every box), each checked against `limit`.
inline bool readIndices(const Tensor& tensor, uint64_t count, uint32_t limit, const char* what,
                        std::vector<int32_t>& indices, std::string& why) {
  if (tensor.elementSize != 4 || tensor.elements() != count || tensor.bytes < count * 4) {
    return refuse(why, std::string(what) + " must hold one 32-bit index per box (" +
                           std::to_string(count) + ")");
  }
  indices.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    indices[i] = tensor.load<int32_t>(i);
    if (indices[i] < 0 || static_cast<uint32_t>(indices[i]) >= limit) {
      return refuse(why, std::string(what) + " " + std::to_string(indices[i]) + " of box " +
                             std::to_string(i) + " is outside 0.." + std::to_string(limit) + "-1");
    }
  }
  return true;
}

// Planned room of an output whose leading host extent is a count of boxes: the descriptor's
// elements divided by the elements of one box.
inline uint64_t roomFor(const Tensor& tensor, uint64_t perBox) {
  return perBox == 0 ? 0 : tensor.elements() / perBox;
}

// Gives a data-dependent output its filled extents: `count` boxes of `perBox` elements, laid
// out as the plug-in describes such outputs (a list [count], or rows [count, perBox]).
inline void setBoxCount(Tensor& tensor, uint32_t count, uint32_t perBox) {
  tensor.shape = Shape4{};
  if (perBox == 1) {
    tensor.shape.dims[kDepth] = count;
  } else {
    tensor.shape.dims[kWidth] = count;
    tensor.shape.dims[kDepth] = perBox;
  }
}

}  // namespace osprin
