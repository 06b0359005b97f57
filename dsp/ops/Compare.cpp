// Comparisons of two 8-bit tensors with broadcasting: each output element is 1 when the
// relation holds between the two real values and 0 otherwise. The output is a plain boolean
// tensor, so it carries no range.
//
// Two codes of different ranges that stand for the same real value rarely give bit-equal
// doubles (0.1 x 3 is not 0.3), so values closer than a millionth of the coarser step count as
// equal: neither range resolves anything that fine, so such a difference is rounding.
#include <algorithm>
#include <cmath>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

enum : size_t { kFirst = 0, kSecond = 1, kFirstMin = 2, kSecondMin = 4 };

// `holds` takes -1, 0 or 1 as the first value is below, equal to or above the second; it is a
// template argument so that the element loop calls no function through a pointer.
template <typename Relation>
bool compare(KernelArgs& args, Relation holds) {
  QuantRange a, b;
  if (!read8BitRange(args, kFirstMin, a) || !read8BitRange(args, kSecondMin, b)) return false;
  const double tolerance = 1e-6 * std::max(a.scale, b.scale);
  const CodeReals ra(a), rb(b);
  const Tensor& x = *args.in[kFirst];
  const Tensor& y = *args.in[kSecond];
  const Tensor& out = *args.out[0];
  const BroadcastStrides strides[2] = {broadcastStrides(x.shape), broadcastStrides(y.shape)};
  forEachBroadcast(out.shape, strides, [&](uint64_t o, const uint64_t (&i)[2]) {
    const double diff = ra.value[x.data[i[0]]] - rb.value[y.data[i[1]]];
    const int order = std::fabs(diff) <= tolerance ? 0 : (diff < 0 ? -1 : 1);
    out.data[o] = holds(order) ? 1 : 0;
  });
  return true;
}

}  // namespace

bool shapeOfComparison(ShapeArgs& args) {
  if (!expectElementSize(args, kFirst, 1, "8-bit values") ||
      !expectElementSize(args, kSecond, 1, "8-bit values") ||
      !expectScalarFloats(args, kFirstMin, "range")) {
    return false;
  }
  Shape4 shape;
  if (!broadcastShapes({args.in[kFirst]->shape, args.in[kSecond]->shape}, shape, args.why)) {
    return false;
  }
  args.out[0] = TensorShape{shape, 1};
  return true;
}

bool runEqual(KernelArgs& args) { return compare(args, [](int o) { return o == 0; }); }
bool runNotEqual(KernelArgs& args) { return compare(args, [](int o) { return o != 0; }); }
bool runLess(KernelArgs& args) { return compare(args, [](int o) { return o < 0; }); }
bool runLessEqual(KernelArgs& args) { return compare(args, [](int o) { return o <= 0; }); }
bool runGreater(KernelArgs& args) { return compare(args, [](int o) { return o > 0; }); }
bool runGreaterEqual(KernelArgs& args) { return compare(args, [](int o) { return o >= 0; }); }

}  // namespace osprin
