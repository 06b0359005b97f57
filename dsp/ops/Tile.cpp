// Operations that grow a tensor: tile (the input repeated along each axis) and pad with a
// given code (the host's pad value, already quantized into the input's range by the caller).
// Both keep the input's range.
#include <cstring>

#include "Kernels.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

// The operations order their inputs differently: tile has its list at 1 and its range at 2-3, pad
// has its range at 1-2 and its list at 3.
enum : size_t { kData = 0, kMultiples = 1, kTileMin = 2 };
enum : size_t { kPadMin = 1, kPads = 3, kPadByte = 4 };

// Called by both shapeOfTile and runTile, so the planned extents and the loops come from the same
// arithmetic. A multiple of 0 is accepted and gives an empty axis.
bool readMultiples(const Tensor& data, const Tensor& list, uint32_t (&multiples)[4], Shape4& out,
                   std::string& why) {
  std::vector<int32_t> values;
  int32_t aligned[4];
  if (!readInt32s(list, "the multiples", values, why)) return false;
  // A short list is right-aligned: {2, 3} becomes {1, 1, 2, 3}, repeating only width and depth.
  if (!alignToAxes(values, 1, aligned)) return refuse(why, "at most 4 multiples");
  for (size_t a = 0; a < 4; ++a) {
    if (aligned[a] < 0) return refuse(why, "multiples must not be negative");
    multiples[a] = static_cast<uint32_t>(aligned[a]);
    // The product is taken in 64 bits so the check below can see an overflow: 65536 * 65536 would
    // wrap to 0 in 32 bits.
    const uint64_t extent = uint64_t{data.shape.dims[a]} * multiples[a];
    if (extent > UINT32_MAX) return refuse(why, "the tiled tensor is too large");
    out.dims[a] = static_cast<uint32_t>(extent);
  }
  return true;
}

// A pad list of R before/after pairs for the last R axes; the pairs may be zero.
bool readPadPairs(const Tensor& list, const Shape4& in, uint32_t (&before)[4], Shape4& out,
                  std::string& why) {
  std::vector<int32_t> values;
  if (!readInt32s(list, "the pad list", values, why)) return false;
  if (values.size() % 2 != 0 || values.size() > 8) {
    return refuse(why, "the pad list must hold at most four before/after pairs");
  }
  // Four values are two pairs, so lead is 2: batch and height get no padding, width takes values
  // 0-1 and depth values 2-3.
  const size_t lead = 4 - values.size() / 2;
  for (size_t a = 0; a < 4; ++a) {
    const int64_t b = a < lead ? 0 : values[2 * (a - lead)];
    const int64_t e = a < lead ? 0 : values[2 * (a - lead) + 1];
    if (b < 0 || e < 0) return refuse(why, "pads must not be negative");
    const int64_t extent = in.dims[a] + b + e;
    if (extent > UINT32_MAX) return refuse(why, "the padded tensor is too large");
    before[a] = static_cast<uint32_t>(b);
    out.dims[a] = static_cast<uint32_t>(extent);
  }
  return true;
}

}  // namespace

bool shapeOfTile(ShapeArgs& args) {
  uint32_t multiples[4];
  Shape4 shape;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kTileMin) ||
      !readMultiples(*args.in[kData], *args.in[kMultiples], multiples, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

// Output position p on an axis reads input position p mod extent: each input row is copied
// whole, once per repeat along the depth.
bool runTile(KernelArgs& args) {
  uint32_t multiples[4];
  Shape4 shape;
  const Tensor& in = *args.in[kData];
  if (!readMultiples(in, *args.in[kMultiples], multiples, shape, args.why)) return false;
  const uint32_t* d = in.shape.dims;
  const uint64_t row = d[3];
  uint8_t* dst = args.out[0]->data;
  for (uint32_t b = 0; b < shape.dims[0]; ++b) {
    for (uint32_t y = 0; y < shape.dims[1]; ++y) {
      for (uint32_t x = 0; x < shape.dims[2]; ++x) {
        // With an input width of 3, output x = 4 reads input x = 1. An input extent of 0 makes the
        // output extent 0 too, so its loop never runs and the modulo never divides by zero.
        const uint8_t* src = in.data + ((uint64_t{b % d[0]} * d[1] + y % d[1]) * d[2] + x % d[2]) * row;
        // dst is never recomputed: the loops visit the output in row-major order, and each pass
        // here writes row * multiples[3] bytes, exactly one output row.
        for (uint32_t r = 0; r < multiples[3]; ++r, dst += row) copyBytes(dst, src, row);
      }
    }
  }
  passRange(args, kTileMin);
  return true;
}

bool shapeOfPadWithCode(ShapeArgs& args) {
  uint32_t before[4];
  Shape4 shape;
  if (!expectElementSize(args, kData, 1, "8-bit values") || !expectRangePair(args, kPadMin) ||
      !expectElementSize(args, kPadByte, 1, "pad code") ||
      !readPadPairs(*args.in[kPads], args.in[kData]->shape, before, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runPadWithCode(KernelArgs& args) {
  uint32_t before[4];
  Shape4 shape;
  const Tensor& in = *args.in[kData];
  if (!readPadPairs(*args.in[kPads], in.shape, before, shape, args.why)) return false;
  const Tensor& out = *args.out[0];
  // The whole output is filled with the pad code first, and the input rows then overwrite their
  // part, so this must precede the copy loop. An output of no bytes skips the fill, as it may have
  // no buffer.
  if (out.bytes != 0) std::memset(out.data, args.in[kPadByte]->data[0], out.bytes);
  const uint32_t* d = in.shape.dims;
  const uint32_t* o = shape.dims;
  for (uint64_t b = 0; b < d[0]; ++b) {
    for (uint64_t y = 0; y < d[1]; ++y) {
      for (uint64_t x = 0; x < d[2]; ++x) {
        const uint64_t src = ((b * d[1] + y) * d[2] + x) * d[3];
        // Padding a 1x1x2x2 input by one on each side of width and depth gives 1x1x4x4. Its row x
        // = 1 starts at src 2 and lands at dst (1 + 1) * 4 + 1 = 9.
        const uint64_t dst =
            (((b + before[0]) * o[1] + y + before[1]) * o[2] + x + before[2]) * o[3] + before[3];
        copyBytes(out.data + dst, in.data + src, d[3]);
      }
    }
  }
  passRange(args, kPadMin);
  return true;
}

}  // namespace osprin
