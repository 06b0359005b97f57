// Tensors as the graph engine and the kernels see them: 4-D extents, an element size and a
// pointer into memory the graph owns (a constant's bytes or the planned buffer of a node
// output).
#pragma once

#include <cstdint>
#include <cstring>

namespace osprin {

// Nothing a caller describes may make the library reserve more than this for one tensor; a
// larger request is refused as implausible rather than attempted.
constexpr uint64_t kMaxTensorBytes = uint64_t{1} << 30;

enum Axis : uint32_t { kBatches = 0, kHeight = 1, kWidth = 2, kDepth = 3 };

struct Shape4 {
  uint32_t dims[4] = {1, 1, 1, 1};  // batches, height, width, depth

  bool operator==(const Shape4& other) const {
    return std::memcmp(dims, other.dims, sizeof dims) == 0;
  }
  bool operator!=(const Shape4& other) const { return !(*this == other); }
};

// Element count saturated at UINT64_MAX, so a product of four 32-bit extents (which can
// exceed 64 bits) still compares correctly against the tensor limit.
inline uint64_t saturatingElements(const Shape4& shape) {
  uint64_t count = 1;
  for (uint32_t extent : shape.dims) {
    if (extent == 0) return 0;
    if (count > UINT64_MAX / extent) count = UINT64_MAX;
    else count *= extent;
  }
  return count;
}

inline uint64_t saturatingBytes(const Shape4& shape, uint32_t elementSize) {
  const uint64_t count = saturatingElements(shape);
  if (elementSize != 0 && count > UINT64_MAX / elementSize) return UINT64_MAX;
  return count * elementSize;
}

struct Tensor {
  Shape4 shape;
  uint32_t elementSize = 0;  // 0 when unknown (a constant whose length is not a whole
                             // number of elements, such as a shape-only constant)
  uint8_t* data = nullptr;   // null while prepare infers shapes of node outputs
  uint64_t bytes = 0;        // bytes of valid data
  uint64_t capacity = 0;     // bytes planned for a node output

  uint64_t elements() const { return saturatingElements(shape); }

  template <typename T>
  T load(uint64_t index) const {
    T value;
    std::memcpy(&value, data + index * sizeof(T), sizeof(T));
    return value;
  }
  template <typename T>
  void store(uint64_t index, T value) const {
    std::memcpy(data + index * sizeof(T), &value, sizeof(T));
  }
};

}  // namespace osprin
