/*
 * Computes slicing, gathering, block rearrangement, nearest resizing, reduction and normalization
 * on row-major tensors. Most of the moves are written backwards: a lambda maps an output
 * coordinate to the input coordinate it comes from, and `pick` runs it over the whole output. The
 * functions that skip positions, accumulate or search along an axis loop by themselves, using the
 * same helpers to convert between flat offsets and coordinates.
 */
#include "reference/Selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kreo {
namespace conformance {

namespace {

std::vector<size_t> stridesOf(const std::vector<uint32_t>& dims) {
  std::vector<size_t> s(dims.size(), 1);
  // Runs from the last axis backwards, since each stride is the product of all later extents: {2,
  // 3, 4} gives {12, 4, 1}.
  for (size_t a = dims.size(); a-- > 1;) s[a - 1] = s[a] * dims[a];
  return s;
}

std::vector<uint32_t> coordsOf(const std::vector<uint32_t>& dims, size_t i) {
  std::vector<uint32_t> c(dims.size());
  // Peels off the fastest-moving axis first, the inverse of `offsetOf`: for {2, 3, 4}, 17 gives 1,
  // then 4 % 3 = 1, then 1, so {1, 1, 1}.
  for (size_t a = dims.size(); a-- > 0;) {
    c[a] = static_cast<uint32_t>(i % dims[a]);
    i /= dims[a];
  }
  return c;
}

// Folds a coordinate into a row-major offset. Coordinates are signed so that callers can do signed
// arithmetic on them, but each must lie within its extent by the time it gets here, as nothing is
// checked.
size_t offsetOf(const std::vector<uint32_t>& dims, const std::vector<int64_t>& c) {
  size_t o = 0;
  for (size_t a = 0; a < dims.size(); ++a) o = o * dims[a] + static_cast<size_t>(c[a]);
  return o;
}

// out[c] = input[source(c)] for every output coordinate.
template <typename Source>
RealTensor pick(const RealTensor& input, const std::vector<uint32_t>& outDims, Source source) {
  RealTensor out = zeros(outDims);
  for (size_t i = 0; i < out.count(); ++i) {
    out.values[i] = input.values[offsetOf(input.dims, source(coordsOf(outDims, i)))];
  }
  return out;
}

std::vector<int64_t> widen(const std::vector<uint32_t>& c) { return {c.begin(), c.end()}; }

}  // namespace

RealTensor slice(const RealTensor& input, const std::vector<int32_t>& begin,
                 const std::vector<int32_t>& size) {
  std::vector<uint32_t> dims(input.dims.size());
  for (size_t a = 0; a < dims.size(); ++a) {
    // The extent left after begin: input extent 5, begin 2 and size -1 give 3.
    dims[a] = static_cast<uint32_t>(size[a] == -1 ? input.dims[a] - begin[a] : size[a]);
  }
  return pick(input, dims, [&](const std::vector<uint32_t>& c) {
    std::vector<int64_t> s = widen(c);
    for (size_t a = 0; a < s.size(); ++a) s[a] += begin[a];
    return s;
  });
}

RealTensor stridedSlice(const RealTensor& input, const std::vector<int32_t>& begin,
                        const std::vector<int32_t>& end, const std::vector<int32_t>& strides,
                        int32_t beginMask, int32_t endMask, int32_t shrinkMask) {
  const size_t rank = input.dims.size();
  std::vector<int64_t> start(rank), step(rank);
  std::vector<uint32_t> count(rank), outDims;
  for (size_t a = 0; a < rank; ++a) {
    const int64_t n = input.dims[a], s = strides[a];
    // The limits depend on direction because the end is exclusive. Going forward, n is one past
    // the last element; going backward, -1 is one before the first, without which element 0 could
    // not be reached.
    auto clampTo = [&](int64_t v) { return s > 0 ? std::clamp<int64_t>(v, 0, n) : std::clamp<int64_t>(v, -1, n - 1); };
    // Negative positions count from the end and are resolved before clamping; otherwise the clamp
    // would turn -1 into a boundary instead of the last element.
    int64_t b = begin[a] < 0 ? begin[a] + n : begin[a];
    int64_t e = end[a] < 0 ? end[a] + n : end[a];
    // A shrunk axis selects the single element at begin, whatever its end, stride and begin mask
    // say. It keeps a count of 1 for the walk below but is left out of outDims.
    if ((shrinkMask >> a) & 1) {
      start[a] = b;
      step[a] = 1;
      count[a] = 1;
      continue;
    }
    b = ((beginMask >> a) & 1) ? (s > 0 ? 0 : n - 1) : clampTo(b);
    e = ((endMask >> a) & 1) ? (s > 0 ? n : -1) : clampTo(e);
    const int64_t span = s > 0 ? e - b : b - e, m = s > 0 ? s : -s;
    start[a] = b;
    step[a] = s;
    // Rounds up so that a partial last step still yields an element. For n = 5, begin -1, stride
    // -2 and the end mask set, b = 4 and e = -1, so span 5 and m = 2 give 3 elements: 4, 2 and 0.
    // An empty or reversed range gives 0.
    count[a] = span <= 0 ? 0 : static_cast<uint32_t>((span + m - 1) / m);
    outDims.push_back(count[a]);
  }
  // With every axis shrunk, the single value is returned with shape {1} rather than rank 0.
  RealTensor out = zeros(outDims.empty() ? std::vector<uint32_t>{1} : outDims);
  size_t k = 0;
  const size_t total = std::accumulate(count.begin(), count.end(), size_t{1}, std::multiplies<size_t>());
  // Walks the full-rank counts, not outDims, so that shrunk axes still contribute their start.
  // Their extent of 1 leaves the row-major order unchanged, so k can simply advance.
  for (size_t i = 0; i < total; ++i) {
    const std::vector<uint32_t> c = coordsOf(count, i);
    std::vector<int64_t> s(rank);
    for (size_t a = 0; a < rank; ++a) s[a] = start[a] + c[a] * step[a];
    out.values[k++] = input.values[offsetOf(input.dims, s)];
  }
  return out;
}

RealTensor tile(const RealTensor& input, const std::vector<uint32_t>& multiples) {
  std::vector<uint32_t> dims = input.dims;
  for (size_t a = 0; a < dims.size(); ++a) dims[a] *= multiples[a];
  return pick(input, dims, [&](const std::vector<uint32_t>& c) {
    std::vector<int64_t> s = widen(c);
    // Wraps the output coordinate into the input: with extent 3, output position 7 reads position
    // 1.
    for (size_t a = 0; a < s.size(); ++a) s[a] %= input.dims[a];
    return s;
  });
}

RealTensor gather(const RealTensor& input, uint32_t axis, const std::vector<uint32_t>& indexDims,
                  const std::vector<int32_t>& indices) {
  // The output shape is the axes before `axis`, then the index shape, then the axes after it.
  // Input {2, 5, 4}, axis 1 and index shape {3, 6} give {2, 3, 6, 4}.
  std::vector<uint32_t> dims(input.dims.begin(), input.dims.begin() + axis);
  dims.insert(dims.end(), indexDims.begin(), indexDims.end());
  dims.insert(dims.end(), input.dims.begin() + axis + 1, input.dims.end());
  const std::vector<size_t> indexStrides = stridesOf(indexDims);
  return pick(input, dims, [&](const std::vector<uint32_t>& c) {
    std::vector<int64_t> s(c.begin(), c.begin() + axis);
    size_t which = 0;
    // Flattens the index part of the output coordinate to find the entry of `indices`, whose value
    // then stands in for the whole part in the source coordinate.
    for (size_t k = 0; k < indexDims.size(); ++k) which += c[axis + k] * indexStrides[k];
    s.push_back(indices[which]);
    s.insert(s.end(), c.begin() + axis + indexDims.size(), c.end());
    return s;
  });
}

RealTensor spaceToBatch(const RealTensor& input, uint32_t bh, uint32_t bw,
                        const std::vector<uint32_t>& pads) {
  const std::vector<uint32_t>& d = input.dims;
  const std::vector<uint32_t> dims = {d[0] * bh * bw, (d[1] + pads[0] + pads[1]) / bh,
                                      (d[2] + pads[2] + pads[3]) / bw, d[3]};
  RealTensor out = zeros(dims);
  for (size_t i = 0; i < out.count(); ++i) {
    const std::vector<uint32_t> c = coordsOf(dims, i);
    // The output batch is block * d[0] + n, with blocks numbered row by row. For d[0] = 2 and 2x2
    // blocks, batch 5 is n = 1 and block 2, that is row 1, column 0 of the block.
    const uint32_t n = c[0] % d[0], block = c[0] / d[0];
    const int64_t y = int64_t{c[1]} * bh + block / bw - pads[0];
    const int64_t x = int64_t{c[2]} * bw + block % bw - pads[2];
    // Positions that fall in the padding keep the 0 from `zeros`; this is why the loop is written
    // out instead of using `pick`, which reads an input element for every output.
    if (y >= 0 && y < d[1] && x >= 0 && x < d[2]) out.values[i] = input.values[at4(d, n, y, x, c[3])];
  }
  return out;
}

RealTensor batchToSpace(const RealTensor& input, uint32_t bh, uint32_t bw) {
  const std::vector<uint32_t>& d = input.dims;
  const uint32_t batches = d[0] / (bh * bw);
  return pick(input, {batches, d[1] * bh, d[2] * bw, d[3]}, [&](const std::vector<uint32_t>& c) {
    // The place inside the block selects the input batch, with the same row-by-row numbering as in
    // `spaceToBatch`; no cropping is applied.
    const uint32_t block = (c[1] % bh) * bw + c[2] % bw;
    return std::vector<int64_t>{block * batches + c[0], c[1] / bh, c[2] / bw, c[3]};
  });
}

RealTensor spaceToDepth(const RealTensor& input, uint32_t b) {
  const std::vector<uint32_t>& d = input.dims;
  return pick(input, {d[0], d[1] / b, d[2] / b, d[3] * b * b}, [&](const std::vector<uint32_t>& c) {
    // Output channels are grouped by block position, d[3] channels each. For d[3] = 3 and b = 2,
    // channel 7 is block 2 and source channel 1, read one row down in the same column.
    const uint32_t block = c[3] / d[3];
    return std::vector<int64_t>{c[0], c[1] * b + block / b, c[2] * b + block % b, c[3] % d[3]};
  });
}

RealTensor depthToSpace(const RealTensor& input, uint32_t b) {
  const std::vector<uint32_t>& d = input.dims;
  const uint32_t depth = d[3] / (b * b);
  return pick(input, {d[0], d[1] * b, d[2] * b, depth}, [&](const std::vector<uint32_t>& c) {
    // Undoes `spaceToDepth`: the position inside the block selects a group of `depth` consecutive
    // input channels.
    const uint32_t block = (c[1] % b) * b + c[2] % b;
    return std::vector<int64_t>{c[0], c[1] / b, c[2] / b, block * depth + c[3]};
  });
}

RealTensor channelShuffle(const RealTensor& input, uint32_t groups, uint32_t axis) {
  const uint32_t per = input.dims[axis] / groups;
  return pick(input, input.dims, [&](const std::vector<uint32_t>& c) {
    std::vector<int64_t> s = widen(c);
    // Treats the axis as groups by per and reads it transposed. Six channels in two groups are
    // read in the order 0, 3, 1, 4, 2, 5.
    s[axis] = (c[axis] % groups) * per + c[axis] / groups;
    return s;
  });
}

RealTensor resizeNearest(const RealTensor& input, uint32_t height, uint32_t width,
                         bool alignCorners, bool halfPixelCenters) {
  const std::vector<uint32_t>& d = input.dims;
  auto source = [&](uint32_t o, uint32_t in, uint32_t out) {
    // Aligned corners map the last output onto the last input: extents 5 to 3 give scale 2 and
    // sources 0, 2, 4. An output extent of 1 takes the plain ratio, which avoids dividing by zero.
    const double scale = alignCorners && out > 1 ? double(in - 1) / (out - 1) : double(in) / out;
    const double p = halfPixelCenters ? (o + 0.5) * scale : o * scale;
    const int64_t i = static_cast<int64_t>(alignCorners ? std::round(p) : std::floor(p));
    // Rounding with both flags set can pass the end: in the 5 to 3 case, 2.5 * 2 = 5 is brought
    // back to 4.
    return std::clamp<int64_t>(i, 0, in - 1);
  };
  return pick(input, {d[0], height, width, d[3]}, [&](const std::vector<uint32_t>& c) {
    return std::vector<int64_t>{c[0], source(c[1], d[1], height), source(c[2], d[2], width), c[3]};
  });
}

RealTensor reduce(const RealTensor& input, const std::vector<int32_t>& axes, bool keepDims,
                  Reduction kind) {
  const size_t rank = input.dims.size();
  std::vector<bool> reduced(rank, false);
  // Flags instead of a list make repeated axes harmless. A negative axis wraps in unsigned
  // arithmetic to the right index: -1 with rank 4 gives 3.
  for (int32_t a : axes) reduced[a < 0 ? a + rank : a] = true;
  std::vector<uint32_t> kept = input.dims, removed;
  for (size_t a = 0; a < rank; ++a) {
    if (reduced[a]) kept[a] = 1;
    else removed.push_back(input.dims[a]);
  }
  // Each start value is neutral for its operation, so the first element replaces or adds to it
  // without a special case.
  const double initial = kind == Reduction::kMin ? std::numeric_limits<double>::infinity()
                       : kind == Reduction::kMax ? -std::numeric_limits<double>::infinity() : 0.0;
  RealTensor out{kept, std::vector<double>(RealTensor{kept, {}}.count(), initial)};
  for (size_t i = 0; i < input.count(); ++i) {
    std::vector<uint32_t> c = coordsOf(input.dims, i);
    // Setting the reduced coordinates to 0 sends all elements of one group to the same slot of
    // `kept`.
    for (size_t a = 0; a < rank; ++a) if (reduced[a]) c[a] = 0;
    double& slot = out.values[offsetOf(kept, widen(c))];
    const double v = input.values[i];
    slot = kind == Reduction::kMin ? std::min(slot, v) : kind == Reduction::kMax ? std::max(slot, v) : slot + v;
  }
  // Only the shape changes: dropping extents of 1 alters neither the element count nor the order.
  if (!keepDims) out.dims = removed.empty() ? std::vector<uint32_t>{1} : removed;
  return out;
}

std::vector<int32_t> argMin(const RealTensor& input, uint32_t axis) {
  std::vector<uint32_t> dims = input.dims;
  dims[axis] = 1;
  std::vector<int32_t> out(RealTensor{dims, {}}.count(), 0);
  const size_t stride = stridesOf(input.dims)[axis];
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<int64_t> c = widen(coordsOf(dims, i));
    const size_t base = offsetOf(input.dims, c);
    for (uint32_t k = 1; k < input.dims[axis]; ++k) {
      // The strict comparison keeps the earliest position among equal minima; out[i] starts at 0,
      // so k can start at 1.
      if (input.values[base + k * stride] < input.values[base + out[i] * stride]) out[i] = static_cast<int32_t>(k);
    }
  }
  return out;
}

std::pair<RealTensor, std::vector<int32_t>> topK(const RealTensor& input, uint32_t k) {
  const uint32_t depth = input.dims.back();
  std::vector<uint32_t> dims = input.dims;
  dims.back() = k;
  RealTensor values = zeros(dims);
  std::vector<int32_t> positions;
  for (size_t row = 0; row < input.count() / depth; ++row) {
    std::vector<int32_t> order(depth);
    std::iota(order.begin(), order.end(), 0);
    const double* x = &input.values[row * depth];
    // Sorts positions, not values, in descending order; stability leaves equal values in ascending
    // position. k must not exceed the depth.
    std::stable_sort(order.begin(), order.end(), [x](int32_t a, int32_t b) { return x[a] > x[b]; });
    for (uint32_t i = 0; i < k; ++i) {
      values.values[row * k + i] = x[order[i]];
      positions.push_back(order[i]);
    }
  }
  return {values, positions};
}

RealTensor l2Normalize(const RealTensor& input, uint32_t axis) {
  RealTensor out = input;
  const size_t stride = stridesOf(input.dims)[axis];
  const uint32_t extent = input.dims[axis];
  for (size_t i = 0; i < input.count(); ++i) {
    // Finds the element's place along the axis and the start of its vector. For {2, 3, 4} and axis
    // 1 the stride is 4, so i = 17 has pos 1 and base 13.
    const size_t pos = (i / stride) % extent, base = i - pos * stride;
    double sum = 0;
    for (uint32_t k = 0; k < extent; ++k) sum += input.values[base + k * stride] * input.values[base + k * stride];
    out.values[i] = sum == 0 ? 0 : input.values[i] / std::sqrt(sum);
  }
  return out;
}

}  // namespace conformance
}  // namespace kreo
