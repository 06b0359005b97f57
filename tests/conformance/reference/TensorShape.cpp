/*
 * Computes padding, transposition, concatenation, splitting, means, argmax and bilinear resizing.
 * All but the resize rest on `forEachIndex`: one tensor is walked in row-major order with a
 * running counter as its flat offset, while strides or per-part counters locate the element on the
 * other side. The counter is right only as long as it advances exactly once per call.
 */
#include "reference/TensorShape.h"

#include <algorithm>
#include <cmath>

namespace kreo {
namespace conformance {

namespace {

std::vector<size_t> stridesOf(const std::vector<uint32_t>& dims) {
  std::vector<size_t> s(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

// Calls f(index) for every multi-index of `dims` in row-major order.
template <typename F>
void forEachIndex(const std::vector<uint32_t>& dims, F f) {
  // Empty dims give a count of 1, so f runs once with an empty index; an extent of 0 means no call
  // at all.
  size_t count = 1;
  for (uint32_t d : dims) count *= d;
  std::vector<uint32_t> index(dims.size(), 0);
  for (size_t k = 0; k < count; ++k) {
    f(index);
    // Advances like an odometer: the last axis moves first, and an axis that reaches its extent
    // returns to 0 and carries to the one before it.
    for (size_t i = dims.size(); i-- > 0;) {
      if (++index[i] < dims[i]) break;
      index[i] = 0;
    }
  }
}

size_t offsetOf(const std::vector<uint32_t>& index, const std::vector<size_t>& strides) {
  size_t o = 0;
  for (size_t i = 0; i < index.size(); ++i) o += index[i] * strides[i];
  return o;
}

}  // namespace

RealTensor pad(const RealTensor& input, const std::vector<std::pair<uint32_t, uint32_t>>& pads,
               double value) {
  std::vector<uint32_t> dims = input.dims;
  for (size_t i = 0; i < dims.size(); ++i) dims[i] += pads[i].first + pads[i].second;
  RealTensor out{dims, std::vector<double>(0)};
  // Everything starts as the pad value, and the walk over the input then overwrites the interior,
  // each element shifted by its leading pads.
  out.values.assign(out.count(), value);
  const auto so = stridesOf(dims);
  size_t k = 0;
  forEachIndex(input.dims, [&](const std::vector<uint32_t>& index) {
    std::vector<uint32_t> moved = index;
    for (size_t i = 0; i < moved.size(); ++i) moved[i] += pads[i].first;
    out.values[offsetOf(moved, so)] = input.values[k++];
  });
  return out;
}

RealTensor transpose(const RealTensor& input, const std::vector<uint32_t>& perm) {
  std::vector<uint32_t> dims(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) dims[i] = input.dims[perm[i]];
  RealTensor out = zeros(dims);
  const auto si = stridesOf(input.dims);
  size_t k = 0;
  forEachIndex(dims, [&](const std::vector<uint32_t>& index) {
    size_t o = 0;
    // Output axis i steps through input axis perm[i], so it uses that axis's stride. Input {2, 3,
    // 4} with perm {2, 0, 1} gives output {4, 2, 3}; index {1, 0, 2} reads 1 * 1 + 0 * 12 + 2 * 4
    // = 9.
    for (size_t i = 0; i < perm.size(); ++i) o += index[i] * si[perm[i]];
    out.values[k++] = input.values[o];
  });
  return out;
}

RealTensor concatenate(const std::vector<RealTensor>& inputs, uint32_t axis) {
  std::vector<uint32_t> dims = inputs[0].dims;
  // The axis is cleared first because inputs[0] is counted again in the sum. The list must not be
  // empty, and the other extents are taken from the first input.
  dims[axis] = 0;
  for (const RealTensor& t : inputs) dims[axis] += t.dims[axis];
  RealTensor out = zeros(dims);
  const auto so = stridesOf(dims);
  uint32_t offset = 0;
  for (const RealTensor& t : inputs) {
    size_t k = 0;
    forEachIndex(t.dims, [&](const std::vector<uint32_t>& index) {
      std::vector<uint32_t> moved = index;
      moved[axis] += offset;
      out.values[offsetOf(moved, so)] = t.values[k++];
    });
    // Moves on only after the whole tensor is copied, so the next one starts where this one ended.
    offset += t.dims[axis];
  }
  return out;
}

std::vector<RealTensor> split(const RealTensor& input, uint32_t axis, uint32_t parts) {
  std::vector<uint32_t> dims = input.dims;
  // The extent must be a multiple of parts, so that index / extent below stays under parts.
  dims[axis] /= parts;
  std::vector<RealTensor> out(parts, zeros(dims));
  std::vector<size_t> filled(parts, 0);
  size_t k = 0;
  forEachIndex(input.dims, [&](const std::vector<uint32_t>& index) {
    const uint32_t part = index[axis] / dims[axis];
    // The walk meets the elements of each part in that part's own row-major order, so one fill
    // counter per part is enough. Extent 6 in 3 parts sends index 3 to part 1.
    out[part].values[filled[part]++] = input.values[k++];
  });
  return out;
}

RealTensor mean(const RealTensor& input, const std::vector<uint32_t>& axes) {
  std::vector<uint32_t> dims = input.dims;
  size_t count = 1;
  for (uint32_t a : axes) {
    // An axis listed twice has extent 1 by the second time and is not counted again, so the
    // divisor stays the true group size.
    if (dims[a] != 1) count *= dims[a];
    dims[a] = 1;
  }
  RealTensor out = zeros(dims);
  const auto so = stridesOf(dims);
  size_t k = 0;
  forEachIndex(input.dims, [&](const std::vector<uint32_t>& index) {
    std::vector<uint32_t> reduced = index;
    for (uint32_t a : axes) reduced[a] = 0;
    // Dividing each term by the group size while summing makes a second pass over the output
    // unnecessary.
    out.values[offsetOf(reduced, so)] += input.values[k++] / static_cast<double>(count);
  });
  return out;
}

std::vector<int32_t> argMax(const RealTensor& input, uint32_t axis) {
  std::vector<uint32_t> dims = input.dims;
  dims[axis] = 1;
  const auto so = stridesOf(dims);
  std::vector<int32_t> best(RealTensor{dims, {}}.count(), 0);
  std::vector<double> top(best.size(), -1e300);
  size_t k = 0;
  forEachIndex(input.dims, [&](const std::vector<uint32_t>& index) {
    std::vector<uint32_t> reduced = index;
    reduced[axis] = 0;
    const size_t o = offsetOf(reduced, so);
    // The strict comparison lets the first of several equal maxima keep its position.
    if (input.values[k] > top[o]) {
      top[o] = input.values[k];
      best[o] = static_cast<int32_t>(index[axis]);
    }
    ++k;
  });
  return best;
}

RealTensor resizeBilinear(const RealTensor& input, uint32_t height, uint32_t width,
                          bool alignCorners, bool halfPixelCenters) {
  const auto& in = input.dims;
  RealTensor out = zeros({in[0], height, width, in[3]});
  auto source = [&](uint32_t o, uint32_t inExtent, uint32_t outExtent, int64_t& low,
                    int64_t& high, double& frac) {
    const double scale = (alignCorners && outExtent > 1)
                             ? (inExtent - 1.0) / (outExtent - 1.0)
                             : static_cast<double>(inExtent) / outExtent;
    // Half-pixel centers shift the sample by half a pixel on both grids: extents 2 to 4 give scale
    // 0.5, so output 0 samples -0.25 and output 3 samples 1.25.
    double s = halfPixelCenters ? (o + 0.5) * scale - 0.5 : o * scale;
    const double f = std::floor(s);
    frac = s - f;
    // The fraction is taken before clamping. For the sample at -0.25 it is 0.75, but low and high
    // both become 0, so the weights fall on the same pixel and the edge value is repeated.
    low = std::clamp<int64_t>(static_cast<int64_t>(f), 0, inExtent - 1);
    high = std::clamp<int64_t>(static_cast<int64_t>(f) + 1, 0, inExtent - 1);
  };
  for (uint32_t n = 0; n < in[0]; ++n)
    for (uint32_t y = 0; y < height; ++y) {
      int64_t y0, y1;
      double fy;
      source(y, in[1], height, y0, y1, fy);
      for (uint32_t x = 0; x < width; ++x) {
        int64_t x0, x1;
        double fx;
        source(x, in[2], width, x0, x1, fx);
        for (uint32_t c = 0; c < in[3]; ++c) {
          auto v = [&](int64_t yy, int64_t xx) { return input.values[at4(in, n, yy, xx, c)]; };
          // Interpolates along the width in the two rows, then between the rows.
          const double top = v(y0, x0) * (1 - fx) + v(y0, x1) * fx;
          const double bottom = v(y1, x0) * (1 - fx) + v(y1, x1) * fx;
          out.values[at4(out.dims, n, y, x, c)] = top * (1 - fy) + bottom * fy;
        }
      }
    }
  return out;
}

}  // namespace conformance
}  // namespace kreo
