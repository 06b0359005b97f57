// Slice and strided slice: a box of the input, one start and step per axis, copied in order.
// The begin, size, end and stride lists are the host's, one value per host axis, and belong
// to the last axes; the axes in front are taken whole. The range stays the input's.
#include <algorithm>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

// Where the box starts, how far apart its positions are and how many there are, per axis.
struct Box {
  int64_t start[4] = {0, 0, 0, 0};
  int64_t step[4] = {1, 1, 1, 1};
  uint32_t count[4] = {1, 1, 1, 1};

  Shape4 shape() const { return Shape4{{count[0], count[1], count[2], count[3]}}; }
};

enum : size_t { kData = 0, kBegin = 1, kSize = 2, kSliceMin = 3 };
enum : size_t { kEnd = 2, kStrides = 3, kBeginMask = 4, kEndMask = 5, kShrinkMask = 6,
                kStridedMin = 7 };

bool sliceBox(const Tensor& data, const Tensor& beginList, const Tensor& sizeList, Box& box,
              std::string& why) {
  std::vector<int32_t> begin, size;
  int32_t b[4], s[4];
  if (!readInt32s(beginList, "the begin list", begin, why) ||
      !readInt32s(sizeList, "the size list", size, why)) {
    return false;
  }
  if (begin.size() != size.size() || !alignToAxes(begin, 0, b) || !alignToAxes(size, -1, s)) {
    return refuse(why, "begin and size must be lists of the same length, at most 4");
  }
  for (size_t a = 0; a < 4; ++a) {
    const int64_t extent = data.shape.dims[a];
    const int64_t length = s[a] == -1 ? extent - b[a] : s[a];
    if (b[a] < 0 || length < 0 || b[a] + length > extent) {
      return refuse(why, "axis " + std::to_string(a) + ": begin " + std::to_string(b[a]) +
                             " and size " + std::to_string(s[a]) + " leave the extent " +
                             std::to_string(extent));
    }
    box.start[a] = b[a];
    box.count[a] = static_cast<uint32_t>(length);
  }
  return true;
}

// The host's strided-slice rules for one axis of extent n: negative positions count from
// the end, a masked begin or end means "from the first" or "to the last" in the direction of
// the stride, positions are clamped into the axis, and a shrunk axis keeps one position.
bool stridedAxis(int64_t n, int64_t begin, int64_t end, int64_t stride, bool beginMasked,
                 bool endMasked, bool shrink, int64_t& start, int64_t& step, uint32_t& count) {
  if (stride == 0) return false;
  if (shrink) {
    if (begin < 0) begin += n;
    if (begin < 0 || begin >= n) return false;
    start = begin;
    step = 1;
    count = 1;
    return true;
  }
  const int64_t low = stride > 0 ? 0 : -1;
  const int64_t high = stride > 0 ? n : n - 1;
  auto place = [&](int64_t position, bool masked, int64_t whenMasked) {
    if (masked) return whenMasked;
    if (position < 0) position += n;
    return std::min(std::max(position, low), high);
  };
  start = place(begin, beginMasked, stride > 0 ? 0 : n - 1);
  const int64_t stop = place(end, endMasked, stride > 0 ? n : -1);
  const int64_t span = stride > 0 ? stop - start : start - stop;
  const int64_t magnitude = stride > 0 ? stride : -stride;
  count = span <= 0 ? 0 : static_cast<uint32_t>((span + magnitude - 1) / magnitude);
  step = stride;
  return true;
}

bool stridedBox(const std::vector<const Tensor*>& in, Box& box, std::string& why) {
  std::vector<int32_t> begin, end, strides;
  int32_t masks[3] = {0, 0, 0};
  if (!readInt32s(*in[kBegin], "the begin list", begin, why) ||
      !readInt32s(*in[kEnd], "the end list", end, why) ||
      !readInt32s(*in[kStrides], "the stride list", strides, why) ||
      !readInt32Scalar(*in[kBeginMask], "the begin mask", masks[0], why) ||
      !readInt32Scalar(*in[kEndMask], "the end mask", masks[1], why) ||
      !readInt32Scalar(*in[kShrinkMask], "the shrink mask", masks[2], why)) {
    return false;
  }
  int32_t b[4], e[4], s[4];
  if (begin.size() != end.size() || begin.size() != strides.size() || !alignToAxes(begin, 0, b) ||
      !alignToAxes(end, 0, e) || !alignToAxes(strides, 1, s)) {
    return refuse(why, "begin, end and strides must be lists of the same length, at most 4");
  }
  const size_t lead = 4 - begin.size();
  for (size_t a = 0; a < 4; ++a) {
    const int64_t n = in[kData]->shape.dims[a];
    const bool whole = a < lead;  // an axis the host list does not reach
    const bool ok = whole ? stridedAxis(n, 0, n, 1, true, true, false, box.start[a], box.step[a],
                                        box.count[a])
                          : stridedAxis(n, b[a], e[a], s[a], (masks[0] >> a) & 1,
                                        (masks[1] >> a) & 1, (masks[2] >> a) & 1, box.start[a],
                                        box.step[a], box.count[a]);
    if (!ok) {
      return refuse(why, "axis " + std::to_string(a) + ": stride 0 or a shrunk position outside " +
                             std::to_string(n));
    }
  }
  return true;
}

void copyBox(const Tensor& in, const Box& box, const Tensor& out) {
  uint64_t strides[4];
  rowMajorStrides(in.shape, strides);
  uint8_t* dst = out.data;
  for (uint32_t i0 = 0; i0 < box.count[0]; ++i0) {
    const int64_t p0 = (box.start[0] + i0 * box.step[0]) * static_cast<int64_t>(strides[0]);
    for (uint32_t i1 = 0; i1 < box.count[1]; ++i1) {
      const int64_t p1 = p0 + (box.start[1] + i1 * box.step[1]) * static_cast<int64_t>(strides[1]);
      for (uint32_t i2 = 0; i2 < box.count[2]; ++i2) {
        const int64_t p2 = p1 + (box.start[2] + i2 * box.step[2]) * static_cast<int64_t>(strides[2]);
        const uint8_t* src = in.data + p2 + box.start[3];
        for (uint32_t i3 = 0; i3 < box.count[3]; ++i3) *dst++ = src[i3 * box.step[3]];
      }
    }
  }
}

}  // namespace

bool shapeOfSlice(ShapeArgs& args) {
  Box box;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kSliceMin) ||
      !sliceBox(*args.in[kData], *args.in[kBegin], *args.in[kSize], box, args.why)) {
    return false;
  }
  set8BitOutputs(args, shapeLikeDescriptor(args, 0, box.shape()));
  return true;
}

bool runSlice(KernelArgs& args) {
  Box box;
  if (!sliceBox(*args.in[kData], *args.in[kBegin], *args.in[kSize], box, args.why)) return false;
  copyBox(*args.in[kData], box, *args.out[0]);
  passRange(args, kSliceMin);
  return true;
}

bool shapeOfStridedSlice(ShapeArgs& args) {
  Box box;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kStridedMin) ||
      !stridedBox(args.in, box, args.why)) {
    return false;
  }
  set8BitOutputs(args, shapeLikeDescriptor(args, 0, box.shape()));
  return true;
}

bool runStridedSlice(KernelArgs& args) {
  Box box;
  if (!stridedBox(args.in, box, args.why)) return false;
  copyBox(*args.in[kData], box, *args.out[0]);
  passRange(args, kStridedMin);
  return true;
}

}  // namespace osprin
