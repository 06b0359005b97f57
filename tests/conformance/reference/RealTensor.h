// Real-valued tensors for the references: extents as the host gives them (any rank, row-major)
// and one double per element. The references are plain functions over these, written from the
// host operations' meaning and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kreo {
namespace conformance {

struct RealTensor {
  std::vector<uint32_t> dims;
  std::vector<double> values;

  size_t count() const {
    size_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
  }
};

inline RealTensor zeros(const std::vector<uint32_t>& dims) {
  RealTensor t{dims, {}};
  t.values.assign(t.count(), 0.0);
  return t;
}

// Row-major offset of a 4-D NHWC index.
inline size_t at4(const std::vector<uint32_t>& d, size_t n, size_t h, size_t w, size_t c) {
  return ((n * d[1] + h) * d[2] + w) * d[3] + c;
}

}  // namespace conformance
}  // namespace kreo
