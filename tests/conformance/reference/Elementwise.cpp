/*
 * Computes two-operand element-wise results and softmax in double precision. `broadcast` walks the
 * output in row-major order and derives each operand's offset from the current multi-index, while
 * `softmax` normalizes one run of the last axis at a time.
 */
#include "reference/Elementwise.h"

#include <algorithm>
#include <cmath>

namespace kreo {
namespace conformance {

RealTensor broadcast(const RealTensor& a, const RealTensor& b,
                     const std::function<double(double, double)>& op) {
  const size_t rank = std::max(a.dims.size(), b.dims.size());
  auto padded = [rank](const std::vector<uint32_t>& d) {
    std::vector<uint32_t> p(rank - d.size(), 1);
    p.insert(p.end(), d.begin(), d.end());
    return p;
  };
  const std::vector<uint32_t> da = padded(a.dims), db = padded(b.dims);
  std::vector<uint32_t> dims(rank);
  for (size_t i = 0; i < rank; ++i) dims[i] = std::max(da[i], db[i]);
  RealTensor out = zeros(dims);
  std::vector<uint32_t> index(rank, 0);
  for (size_t k = 0; k < out.count(); ++k) {
    size_t ia = 0, ib = 0;
    for (size_t i = 0; i < rank; ++i) {
      // An extent of 1 multiplies the offset by 1 and adds nothing, which repeats that operand
      // along the axis. With da = {1, 3} and index {1, 2} the offset is 2, the same as for index
      // {0, 2}.
      ia = ia * da[i] + (da[i] == 1 ? 0 : index[i]);
      ib = ib * db[i] + (db[i] == 1 ? 0 : index[i]);
    }
    out.values[k] = op(a.values[ia], b.values[ib]);
    for (size_t i = rank; i-- > 0;) {
      if (++index[i] < dims[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

RealTensor softmax(const RealTensor& input, double beta) {
  RealTensor out = input;
  const size_t depth = input.dims.back();
  for (size_t row = 0; row < input.count() / depth; ++row) {
    const double* x = &input.values[row * depth];
    const double top = *std::max_element(x, x + depth);
    double sum = 0.0;
    // Subtracting the row's maximum cancels in the quotient and, for positive beta, keeps
    // exponents at or below 0, so large inputs do not overflow.
    for (size_t c = 0; c < depth; ++c) sum += std::exp(beta * (x[c] - top));
    for (size_t c = 0; c < depth; ++c) out.values[row * depth + c] = std::exp(beta * (x[c] - top)) / sum;
  }
  return out;
}

}  // namespace conformance
}  // namespace kreo
