// Reductions over axes: arg max (the index of the first largest value along one axis, as
// int32) and mean (over a list of axes, in the input's range). The node does not say whether
// the host keeps the reduced axes, and both layouts hold the same values in the same order, so
// the result takes whichever of the two its output descriptor has.
#include <algorithm>

#include "ArgMax.h"
#include "Kernels.h"
#include "Workers.h"
#include "KernelSupport.h"

namespace osprin {

namespace {

// The reduced shape with the reduced axes kept at extent 1, or removed and the rest
// right-aligned, as the descriptor says (kept when it says neither).
Shape4 reducedShape(const Shape4& in, const bool reduced[4], const Shape4& declared) {
  Shape4 kept = in, removed;
  uint32_t next = 3;
  for (int a = 3; a >= 0; --a) {
    if (reduced[a]) {
      kept.dims[a] = 1;
    } else {
      removed.dims[next--] = in.dims[a];
    }
  }
  return declared == removed ? removed : kept;
}

// Visits the input as outer x axis x inner blocks for one reduced axis.
struct AxisWalk {
  uint64_t outer = 1, extent = 1, inner = 1;
};

AxisWalk walkAlong(const Shape4& shape, uint32_t axis) {
  AxisWalk w;
  for (uint32_t a = 0; a < axis; ++a) w.outer *= shape.dims[a];
  w.extent = shape.dims[axis];
  for (uint32_t a = axis + 1; a < 4; ++a) w.inner *= shape.dims[a];
  return w;
}

bool readArgMaxAxis(const Tensor& tensor, uint32_t& axis, std::string& why) {
  int32_t value = 0;
  return readInt32Scalar(tensor, "the axis", value, why) && resolveAxis(value, axis, why);
}

bool readMeanAxes(const Tensor& tensor, bool reduced[4], std::string& why) {
  std::vector<int32_t> values;
  if (tensor.elements() == 0) values.clear();  // no axes: every value is its own mean
  else if (!readInt32s(tensor, "the axes", values, why)) return false;
  std::fill(reduced, reduced + 4, false);
  for (int32_t value : values) {
    uint32_t axis = 0;
    if (!resolveAxis(value, axis, why)) return false;
    reduced[axis] = true;
  }
  return true;
}

// Index of the first value along the axis for which no later value is `better`.
template <typename Better>
void argAlong(const Tensor& in, uint32_t axis, const Tensor& out, Better better) {
  const AxisWalk w = walkAlong(in.shape, axis);
  std::vector<uint8_t> best(w.inner);
  std::vector<int32_t> index(w.inner);
  for (uint64_t o = 0; o < w.outer; ++o) {
    const uint8_t* block = in.data + o * w.extent * w.inner;
    std::copy(block, block + w.inner, best.begin());
    std::fill(index.begin(), index.end(), 0);
    for (uint64_t k = 1; k < w.extent; ++k) {
      const uint8_t* row = block + k * w.inner;
      for (uint64_t i = 0; i < w.inner; ++i) {
        if (better(row[i], best[i])) {
          best[i] = row[i];
          index[i] = static_cast<int32_t>(k);
        }
      }
    }
    for (uint64_t i = 0; i < w.inner; ++i) out.store<int32_t>(o * w.inner + i, index[i]);
  }
}

}  // namespace

// Arg max inputs: data, axis, minimum, maximum; one int32 output.
bool shapeOfArgMax(ShapeArgs& args) {
  uint32_t axis = 0;
  if (!expectElementSize(args, 0, 1, "8-bit data") || !readArgMaxAxis(*args.in[1], axis, args.why) ||
      !expectScalarFloats(args, 2, "range")) {
    return false;
  }
  if (args.in[0]->shape.dims[axis] == 0) return refuse(args.why, "the axis is empty");
  bool reduced[4] = {false, false, false, false};
  reduced[axis] = true;
  args.out[0] = TensorShape{reducedShape(args.in[0]->shape, reduced, args.declared[0].shape), 4};
  return true;
}

// Rows of the last axis a task takes.
constexpr uint64_t kArgMaxRowsPerTask = 4096;

bool runArgMax(KernelArgs& args) {
  uint32_t axis = 0;
  if (!readArgMaxAxis(*args.in[1], axis, args.why)) return false;
  const Tensor& in = *args.in[0];
  const AxisWalk w = walkAlong(in.shape, axis);
  if (w.inner == 1 && w.extent > 0) {
    // Along the last axis (a class map's scores): rows of codes, spread over the workers.
    const ArgMaxRows rows = argMaxPath(args.isa);
    int32_t* out = reinterpret_cast<int32_t*>(args.out[0]->data);
    const uint64_t total = w.outer;
    const uint32_t tasks = static_cast<uint32_t>((total + kArgMaxRowsPerTask - 1) / kArgMaxRowsPerTask);
    runTasks(tasks, workerCount(), [&](uint32_t task, uint32_t) {
      const uint64_t first = uint64_t{task} * kArgMaxRowsPerTask;
      const uint64_t count = std::min(kArgMaxRowsPerTask, total - first);
      const uint64_t at = first * w.extent;
      rows(in.data + at, count, static_cast<uint32_t>(w.extent), in.bytes - at, out + first);
    });
    return true;
  }
  // Strictly greater: the first of equal values wins.
  argAlong(in, axis, *args.out[0], [](uint8_t x, uint8_t best) { return x > best; });
  return true;
}

// Mean inputs: data, minimum, maximum, axes; the output keeps the input's range.
bool shapeOfMean(ShapeArgs& args) {
  bool reduced[4];
  if (!expectElementSize(args, 0, 1, "8-bit data") || !isScalarFloat(*args.in[1]) ||
      !isScalarFloat(*args.in[2])) {
    return refuse(args.why, "mean takes 8-bit data and its range");
  }
  if (!readMeanAxes(*args.in[3], reduced, args.why)) return false;
  set8BitOutputs(args, reducedShape(args.in[0]->shape, reduced, args.declared[0].shape));
  return true;
}

bool runMean(KernelArgs& args) {
  QuantRange range;
  bool reduced[4];
  if (!read8BitRange(args, 1, range) || !readMeanAxes(*args.in[3], reduced, args.why)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint32_t* d = in.shape.dims;
  // Output index of each input position: its coordinates with the reduced axes at 0.
  uint64_t outStride[4];
  uint64_t step = 1;
  for (int a = 3; a >= 0; --a) {
    outStride[a] = reduced[a] ? 0 : step;
    if (!reduced[a]) step *= d[a];
  }
  uint64_t count = 1;
  for (int a = 0; a < 4; ++a) count *= reduced[a] ? d[a] : 1;
  if (count == 0) {
    args.why = "the reduced axes are empty";
    return false;
  }
  std::vector<int64_t> sums(out.elements(), 0);
  uint64_t i = 0;
  for (uint64_t n = 0; n < d[0]; ++n) {
    for (uint64_t h = 0; h < d[1]; ++h) {
      for (uint64_t w = 0; w < d[2]; ++w) {
        const uint64_t base = n * outStride[0] + h * outStride[1] + w * outStride[2];
        for (uint64_t c = 0; c < d[3]; ++c, ++i) sums[base + c * outStride[3]] += in.data[i];
      }
    }
  }
  const int64_t zero = range.zeroPoint;
  const int64_t total = static_cast<int64_t>(count);
  for (uint64_t k = 0; k < sums.size(); ++k) {
    out.data[k] = saturate<uint8_t>(zero + divideRounded(sums[k] - total * zero, total));
  }
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

// Reduce min, max and sum over a list of axes, and arg min along one axis.
//
// Min and max pick codes, which order as the real values do, so they keep the input's range.
// Sum adds the codes' distances from the zero point: exact 32-bit results whose step is the
// input's scale (saturated at the int32 ends), for the requantization that follows.
namespace {

// Combines every input value into its output position (the coordinates with the reduced axes
// at 0), starting each position from `initial`.
template <typename T, typename Combine>
std::vector<T> reduceAxes(const Tensor& in, const bool reduced[4], T initial, Combine combine) {
  const uint32_t* d = in.shape.dims;
  uint64_t outStride[4];
  uint64_t step = 1, count = 1;
  for (int a = 3; a >= 0; --a) {
    outStride[a] = reduced[a] ? 0 : step;
    if (!reduced[a]) step *= d[a];
  }
  for (int a = 0; a < 4; ++a) count *= reduced[a] ? 1 : d[a];
  std::vector<T> acc(count, initial);
  uint64_t i = 0;
  for (uint64_t n = 0; n < d[0]; ++n) {
    for (uint64_t h = 0; h < d[1]; ++h) {
      for (uint64_t w = 0; w < d[2]; ++w) {
        const uint64_t base = n * outStride[0] + h * outStride[1] + w * outStride[2];
        for (uint64_t c = 0; c < d[3]; ++c, ++i) {
          T& slot = acc[base + c * outStride[3]];
          slot = combine(slot, in.data[i]);
        }
      }
    }
  }
  return acc;
}

bool shapeOfReduction(ShapeArgs& args, uint32_t elementSize) {
  bool reduced[4];
  if (!expectElementSize(args, 0, 1, "8-bit data") || !isScalarFloat(*args.in[1]) ||
      !isScalarFloat(*args.in[2])) {
    return refuse(args.why, "the reduction takes 8-bit data and its range");
  }
  if (!readMeanAxes(*args.in[3], reduced, args.why)) return false;
  for (int a = 0; a < 4; ++a) {
    if (reduced[a] && args.in[0]->shape.dims[a] == 0) return refuse(args.why, "a reduced axis is empty");
  }
  const Shape4 shape = reducedShape(args.in[0]->shape, reduced, args.declared[0].shape);
  setOutputsWithRanges(args, shape, elementSize);
  return true;
}

template <typename Pick>
bool runCodeReduction(KernelArgs& args, uint8_t initial, Pick pick) {
  bool reduced[4];
  if (!readMeanAxes(*args.in[3], reduced, args.why)) return false;
  const std::vector<uint8_t> codes = reduceAxes<uint8_t>(*args.in[0], reduced, initial, pick);
  if (!codes.empty()) std::copy(codes.begin(), codes.end(), args.out[0]->data);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}


}  // namespace

bool shapeOfReduceCodes(ShapeArgs& args) { return shapeOfReduction(args, 1); }
bool shapeOfReduceSum(ShapeArgs& args) { return shapeOfReduction(args, 4); }

bool runReduceMin(KernelArgs& args) {
  return runCodeReduction(args, 255, [](uint8_t a, uint8_t b) { return std::min(a, b); });
}

bool runReduceMax(KernelArgs& args) {
  return runCodeReduction(args, 0, [](uint8_t a, uint8_t b) { return std::max(a, b); });
}

bool runReduceSum(KernelArgs& args) {
  QuantRange range;
  bool reduced[4];
  if (!read8BitRange(args, 1, range) || !readMeanAxes(*args.in[3], reduced, args.why)) return false;
  const int64_t zero = range.zeroPoint;
  const std::vector<int64_t> sums = reduceAxes<int64_t>(
      *args.in[0], reduced, 0, [zero](int64_t sum, uint8_t q) { return sum + (q - zero); });
  const Tensor& out = *args.out[0];
  for (uint64_t k = 0; k < sums.size(); ++k) out.store<int32_t>(k, saturate32(sums[k]));
  write32BitRange(*args.out[1], *args.out[2], range.scale);
  return true;
}

// Arg min inputs: data, axis, minimum, maximum; one int32 output, as for arg max.
bool shapeOfArgMin(ShapeArgs& args) { return shapeOfArgMax(args); }

bool runArgMin(KernelArgs& args) {
  uint32_t axis = 0;
  if (!readArgMaxAxis(*args.in[1], axis, args.why)) return false;
  // Strictly smaller: the first of equal values wins.
  argAlong(*args.in[0], axis, *args.out[0], [](uint8_t x, uint8_t best) { return x < best; });
  return true;
}

}  // namespace osprin
