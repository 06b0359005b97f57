// Concatenation and split along one axis. Concatenation takes the output's range as given and
// brings each input to it (a table of 256 codes per input, only when the ranges differ);
// split keeps the input's range in every part.
#include <cstring>

#include "Kernels.h"
#include "KernelSupport.h"

namespace osprin {

namespace {

// Concatenation inputs: axis, m tensors, their m minimums, their m maximums, output range.
struct ConcatLayout {
  // With two tensors there are nine inputs: the axis at 0, tensors at 1 and 2, minimums at 3 and
  // 4, maximums at 5 and 6, and the output range at 7 and 8.
  size_t parts = 0;
  size_t tensor(size_t i) const { return 1 + i; }
  size_t min(size_t i) const { return 1 + parts + i; }
  size_t max(size_t i) const { return 1 + 2 * parts + i; }
  size_t outMin() const { return 1 + 3 * parts; }
};

// One axis, three inputs per tensor and two for the output range make 3 x (m + 1) inputs, so a
// valid count is a multiple of 3 and at least 6, which is one tensor. On refusal the layout is
// left as it was.
bool concatLayout(size_t inputs, ConcatLayout& layout, std::string& why) {
  if (inputs < 6 || inputs % 3 != 0) {
    return refuse(why, std::to_string(inputs) +
                           " inputs: expected an axis, 3 per tensor and the output range");
  }
  layout.parts = (inputs - 3) / 3;
  return true;
}

// Product of the extents before the axis (outer) and from it on (inner).
uint64_t extentsBefore(const Shape4& shape, uint32_t axis) {
  // Axis 0 has nothing before it and gives 1, so the callers' outer loop then runs once over the
  // whole tensor.
  uint64_t n = 1;
  for (uint32_t a = 0; a < axis; ++a) n *= shape.dims[a];
  return n;
}
uint64_t extentsFrom(const Shape4& shape, uint32_t axis) {
  uint64_t n = 1;
  for (uint32_t a = axis; a < 4; ++a) n *= shape.dims[a];
  return n;
}

bool readAxis(const Tensor& tensor, uint32_t& axis, std::string& why) {
  int32_t value = 0;
  return readInt32Scalar(tensor, "the axis", value, why) && resolveAxis(value, axis, why);
}

}  // namespace

bool shapeOfConcat(ShapeArgs& args) {
  ConcatLayout layout;
  uint32_t axis = 0;
  // The layout has to be read first: the index of the first minimum depends on its count of
  // tensors.
  if (!concatLayout(args.in.size(), layout, args.why) || !readAxis(*args.in[0], axis, args.why) ||
      !expectScalarFloats(args, layout.min(0), "range")) {
    return false;
  }
  Shape4 shape = args.in[layout.tensor(0)]->shape;
  // The axis extent starts at 0 and gathers every part's extent, the first one's included; the
  // other extents stay those of the first tensor, which each part must match.
  shape.dims[axis] = 0;
  for (size_t i = 0; i < layout.parts; ++i) {
    if (!expectElementSize(args, layout.tensor(i), 1, "8-bit data")) return false;
    const Shape4& part = args.in[layout.tensor(i)]->shape;
    for (uint32_t a = 0; a < 4; ++a) {
      if (a != axis && part.dims[a] != shape.dims[a]) {
        return refuse(args.why, "input " + std::to_string(layout.tensor(i)) + " differs on axis " +
                                    std::to_string(a) + " from the first tensor");
      }
    }
    // The sum is made in 64 bits so that passing the 32-bit extent shows up instead of wrapping.
    const uint64_t grown = uint64_t{shape.dims[axis]} + part.dims[axis];
    if (grown > UINT32_MAX) return refuse(args.why, "the concatenation is too large");
    shape.dims[axis] = static_cast<uint32_t>(grown);
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runConcat(KernelArgs& args) {
  ConcatLayout layout;
  uint32_t axis = 0;
  QuantRange outRange;
  if (!concatLayout(args.in.size(), layout, args.why) || !readAxis(*args.in[0], axis, args.why) ||
      !read8BitRange(args, layout.outMin(), outRange)) {
    return false;
  }
  // A table left empty marks a tensor already in the output's range, whose bytes are copied as
  // they are.
  std::vector<std::vector<uint8_t>> tables(layout.parts);
  for (size_t i = 0; i < layout.parts; ++i) {
    QuantRange range;
    double min = 0.0, max = 0.0;
    readScalarFloat(*args.in[layout.min(i)], min);
    readScalarFloat(*args.in[layout.max(i)], max);
    if (!rangeOf8Bit(min, max, range)) {
      args.why = "unusable range of tensor " + std::to_string(i);
      return false;
    }
    if (!sameRange(range, outRange)) {
      tables[i].resize(256);
      requantizeTable(range, outRange, tables[i].data());
    }
  }
  const Tensor& out = *args.out[0];
  const uint64_t outer = extentsBefore(out.shape, axis);
  uint8_t* dst = out.data;
  // Each pass writes one run from every tensor, in input order. Joining 1x2x2x3 and 1x2x2x1 on
  // axis 3 takes 4 passes of 3 + 1 bytes.
  for (uint64_t o = 0; o < outer; ++o) {
    for (size_t i = 0; i < layout.parts; ++i) {
      const Tensor& part = *args.in[layout.tensor(i)];
      // The run length comes from the part's own shape, since parts may differ in extent along the
      // axis.
      const uint64_t chunk = extentsFrom(part.shape, axis);
      const uint8_t* src = part.data + o * chunk;
      if (tables[i].empty()) {
        std::memcpy(dst, src, chunk);
      } else {
        const uint8_t* table = tables[i].data();
        for (uint64_t k = 0; k < chunk; ++k) dst[k] = table[src[k]];
      }
      // The destination is never repositioned: the runs of one pass add up to the output's own
      // extents from the axis on.
      dst += chunk;
    }
  }
  copyScalar(*args.in[layout.outMin()], *args.out[1]);
  copyScalar(*args.in[layout.outMin() + 1], *args.out[2]);
  return true;
}

// Split inputs: axis, data, its minimum and maximum. Outputs: one data tensor per part, then
// the one minimum and maximum all parts share (they are slices of the same range).
bool shapeOfSplit(ShapeArgs& args) {
  uint32_t axis = 0;
  if (!readAxis(*args.in[0], axis, args.why) || !expectElementSize(args, 1, 1, "8-bit data") ||
      !expectScalarFloats(args, 2, "range")) {
    return false;
  }
  // With at least three outputs the subtraction below cannot wrap, and the part count that divides
  // the extent is at least 1.
  if (args.out.size() < 3) {
    return refuse(args.why, "a split has a data output per part, then a minimum and a maximum");
  }
  const uint32_t parts = static_cast<uint32_t>(args.out.size() - 2);
  Shape4 shape = args.in[1]->shape;
  if (shape.dims[axis] % parts != 0) {
    return refuse(args.why, "extent " + std::to_string(shape.dims[axis]) + " does not split in " +
                                std::to_string(parts) + " equal parts");
  }
  shape.dims[axis] /= parts;
  for (uint32_t p = 0; p < parts; ++p) args.out[p] = TensorShape{shape, 1};
  args.out[parts] = args.out[parts + 1] = TensorShape{scalarShape(), 4};
  return true;
}

bool runSplit(KernelArgs& args) {
  uint32_t axis = 0;
  if (!readAxis(*args.in[0], axis, args.why)) return false;
  const Tensor& in = *args.in[1];
  const size_t parts = args.out.size() - 2;
  const uint64_t outer = extentsBefore(in.shape, axis);
  // The division is exact because the shape rule refuses an extent that the parts do not divide. A
  // 1x2x2x6 input split in 3 on axis 3 gives 4 passes of 2 bytes per part.
  const uint64_t chunk = extentsFrom(in.shape, axis) / parts;
  const uint8_t* src = in.data;
  for (uint64_t o = 0; o < outer; ++o) {
    for (size_t p = 0; p < parts; ++p) {
      // The source is read straight through while each part receives its slice of pass o at the
      // same offset, as all parts have one shape.
      std::memcpy(args.out[p]->data + o * chunk, src, chunk);
      src += chunk;
    }
  }
  copyScalar(*args.in[2], *args.out[parts]);
  copyScalar(*args.in[3], *args.out[parts + 1]);
  return true;
}

}  // namespace osprin
