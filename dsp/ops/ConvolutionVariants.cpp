// Dilated, grouped and transposed convolutions. Each is the plain convolution core of
// Convolution.cpp over re-arranged data, so the multiply-add loop exists once:
// - dilated: the filter spread out with zero taps between its taps;
// - grouped: one plain convolution per group over its slice of channels;
// - transposed: the input spread out by the stride and padded, convolved with the filter
//   turned half a turn (a transposed convolution scatters each input through the filter,
//   which is the same as gathering through the reversed filter).
// These nodes carry their bias and the output's range, so each ends in the requantization:
// real = sum x input scale x filter scale (x the channel's scale for a per-channel filter)
// + bias, quantized into the output's range.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Kernels.h"
#include "TensorHelpers.h"
#include "osprin_nn.h"

namespace osprin {

namespace {

// Inputs of the dilated (362) and grouped (338) forms.
enum : size_t { kData = 0, kFilter = 1, kBias = 2, kDataMin = 3, kFilterMin = 5, kBiasMin = 7,
                kStride = 9, kParameter = 10, kOutMin = 11, kChannelScales = 13 };
// Inputs of the transposed form (160).
enum : size_t { kTData = 0, kTFilter = 1, kTDataMin = 2, kTFilterMin = 4, kTPads = 6,
                kTStride = 7, kTBias = 8, kTBiasMin = 9, kTOutMin = 11, kTChannelScales = 13 };

// Where a variant's inputs are.
struct Layout {
  size_t data, filter, bias, dataMin, filterMin, biasMin, outMin, channelScales;
};
constexpr Layout kForward{kData, kFilter, kBias, kDataMin, kFilterMin, kBiasMin, kOutMin, kChannelScales};
constexpr Layout kTransposed{kTData, kTFilter, kTBias, kTDataMin, kTFilterMin, kTBiasMin, kTOutMin,
                             kTChannelScales};

// A tensor whose bytes this file owns for the length of one run.
struct OwnedTensor {
  std::vector<uint8_t> bytes;
  Tensor tensor;

  OwnedTensor(const Shape4& shape, uint32_t elementSize, uint8_t fill = 0) {
    tensor.shape = shape;
    tensor.elementSize = elementSize;
    tensor.bytes = tensor.capacity = saturatingBytes(shape, elementSize);
    bytes.assign(tensor.bytes + 1, fill);  // never empty, so data is never null
    tensor.data = bytes.data();
  }
};

bool checkInputs(ShapeArgs& args, const Layout& l) {
  if (!expectElementSize(args, l.data, 1, "8-bit data") ||
      !expectElementSize(args, l.filter, 1, "8-bit filter") ||
      !expectElementSize(args, l.bias, 4, "32-bit bias")) {
    return false;
  }
  for (size_t first : {l.dataMin, l.filterMin, l.biasMin, l.outMin}) {
    if (!expectRangePair(args, first)) return false;
  }
  return true;
}

// Ranges, the real bias and the per-channel factor of each output channel.
struct Requantization {
  QuantRange data, filter, out;
  std::vector<double> bias, factor;
};

bool readRequantization(KernelArgs& args, const Layout& l, uint32_t channels, Requantization& q) {
  double biasStep = 0.0;
  if (!read8BitRange(args, l.dataMin, q.data) || !read8BitRange(args, l.filterMin, q.filter) ||
      !read32BitStep(args, l.biasMin, biasStep) || !read8BitRange(args, l.outMin, q.out)) {
    return false;
  }
  const Tensor& bias = *args.in[l.bias];
  if (bias.elements() != channels) {
    args.why = "the bias has " + std::to_string(bias.elements()) + " values for " +
               std::to_string(channels) + " channels";
    return false;
  }
  q.bias.resize(channels);
  q.factor.assign(channels, q.data.scale * q.filter.scale);
  for (uint32_t o = 0; o < channels; ++o) q.bias[o] = bias.load<int32_t>(o) * biasStep;
  if (args.in.size() > l.channelScales) {
    const Tensor& scales = *args.in[l.channelScales];
    if (scales.elementSize != sizeof(float) || scales.elements() != channels) {
      args.why = "the channel scales must be one float per output channel";
      return false;
    }
    for (uint32_t o = 0; o < channels; ++o) q.factor[o] *= scales.load<float>(o);
  }
  return true;
}

// Turns the 32-bit sums (channels last) into output codes and writes the output's range.
void requantize(KernelArgs& args, const Layout& l, const Requantization& q, const Tensor& sums) {
  const size_t channels = q.bias.size();
  const uint64_t count = args.out[0]->elements();
  uint8_t* out = args.out[0]->data;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t o = i % channels;
    out[i] = quantize8(sums.load<int32_t>(i) * q.factor[o] + q.bias[o], q.out);
  }
  copyScalar(*args.in[l.outMin], *args.out[1]);
  copyScalar(*args.in[l.outMin + 1], *args.out[2]);
}

// --- dilated ---------------------------------------------------------------------------

bool readDilation(const Tensor& tensor, uint32_t& height, uint32_t& width, std::string& why) {
  std::vector<int32_t> values;
  if (!readInt32s(tensor, "the dilation", values, why)) return false;
  if (values.size() != 2 || values[0] < 1 || values[1] < 1) {
    return refuse(why, "the dilation must be two factors of at least 1");
  }
  height = static_cast<uint32_t>(values[0]);
  width = static_cast<uint32_t>(values[1]);
  return true;
}

Shape4 spreadFilterShape(const Shape4& filter, uint32_t dh, uint32_t dw) {
  Shape4 s = filter;
  if (filter.dims[0] > 0) s.dims[0] = (filter.dims[0] - 1) * dh + 1;
  if (filter.dims[1] > 0) s.dims[1] = (filter.dims[1] - 1) * dw + 1;
  return s;
}

// The filter with (factor - 1) taps of real zero (its zero point) between neighbouring taps.
OwnedTensor spreadFilter(const Tensor& filter, uint32_t dh, uint32_t dw, uint8_t zero) {
  OwnedTensor spread(spreadFilterShape(filter.shape, dh, dw), 1, zero);
  const uint64_t tap = uint64_t{filter.shape.dims[2]} * filter.shape.dims[3];
  const uint32_t width = spread.tensor.shape.dims[1];
  for (uint32_t ky = 0; ky < filter.shape.dims[0]; ++ky) {
    for (uint32_t kx = 0; kx < filter.shape.dims[1]; ++kx) {
      copyBytes(spread.tensor.data + (uint64_t{ky} * dh * width + uint64_t{kx} * dw) * tap,
                  filter.data + (uint64_t{ky} * filter.shape.dims[1] + kx) * tap, tap);
    }
  }
  return spread;
}

bool dilatedShape(const std::vector<const Tensor*>& in, uint32_t padding, Shape4& out,
                  std::string& why) {
  uint32_t dh = 1, dw = 1, sh = 1, sw = 1;
  return readDilation(*in[kParameter], dh, dw, why) &&
         readWindowShape(*in[kStride], "stride", sh, sw, why) &&
         convolutionShape(in[kData]->shape, spreadFilterShape(in[kFilter]->shape, dh, dw), sh, sw,
                          padding, out, why);
}

// --- grouped ---------------------------------------------------------------------------

bool readGroups(const std::vector<const Tensor*>& in, uint32_t& groups, std::string& why) {
  int32_t value = 0;
  if (!readInt32Scalar(*in[kParameter], "the number of groups", value, why)) return false;
  const uint32_t depth = in[kData]->shape.dims[kDepth];
  const Shape4& filter = in[kFilter]->shape;
  if (value < 1 || depth != uint64_t{filter.dims[2]} * static_cast<uint32_t>(value) ||
      filter.dims[3] % static_cast<uint32_t>(value) != 0) {
    return refuse(why, std::to_string(value) + " groups do not split " + std::to_string(depth) +
                           " input and " + std::to_string(filter.dims[3]) + " output channels");
  }
  groups = static_cast<uint32_t>(value);
  return true;
}

bool groupedShape(const std::vector<const Tensor*>& in, uint32_t padding, Shape4& out,
                  std::string& why) {
  uint32_t groups = 0, sh = 1, sw = 1;
  if (!readGroups(in, groups, why) || !readWindowShape(*in[kStride], "stride", sh, sw, why)) {
    return false;
  }
  Shape4 groupData = in[kData]->shape;
  groupData.dims[kDepth] = in[kFilter]->shape.dims[2];
  return convolutionShape(groupData, in[kFilter]->shape, sh, sw, padding, out, why);
}

// Copies channels [first, first + count) of every position of a channels-last tensor.
void copyChannels(const Tensor& from, uint64_t first, const Tensor& to) {
  const uint64_t count = to.shape.dims[kDepth] * uint64_t{to.elementSize};
  const uint64_t stride = from.shape.dims[kDepth] * uint64_t{from.elementSize};
  const uint64_t positions = count == 0 ? 0 : to.bytes / count;
  for (uint64_t p = 0; p < positions; ++p) {
    copyBytes(to.data + p * count, from.data + p * stride + first * from.elementSize, count);
  }
}

void placeChannels(const Tensor& part, uint64_t first, const Tensor& whole) {
  const uint64_t count = part.shape.dims[kDepth] * uint64_t{part.elementSize};
  const uint64_t stride = whole.shape.dims[kDepth] * uint64_t{whole.elementSize};
  const uint64_t positions = count == 0 ? 0 : part.bytes / count;
  for (uint64_t p = 0; p < positions; ++p) {
    copyBytes(whole.data + p * stride + first * whole.elementSize, part.data + p * count, count);
  }
}

// --- transposed ------------------------------------------------------------------------

struct TransposedGeometry {
  int64_t padTop = 0, padLeft = 0;
  uint32_t strideHeight = 1, strideWidth = 1;
  Shape4 out;
};

bool readTransposed(const std::vector<const Tensor*>& in, const Shape4& declared,
                    TransposedGeometry& g, std::string& why) {
  std::vector<int32_t> pads;
  if (!readInt32s(*in[kTPads], "the pads", pads, why)) return false;
  if (pads.size() != 4) return refuse(why, "the pads must be top, bottom, left and right");
  if (!readWindowShape(*in[kTStride], "stride", g.strideHeight, g.strideWidth, why)) return false;
  g.padTop = pads[0];
  g.padLeft = pads[2];
  const Shape4& data = in[kTData]->shape;
  const Shape4& filter = in[kTFilter]->shape;  // output channels x height x width x input channels
  if (filter.dims[3] != data.dims[kDepth]) {
    return refuse(why, "the filter has " + std::to_string(filter.dims[3]) +
                           " input channels, the data " + std::to_string(data.dims[kDepth]));
  }
  // The output's extents are the host's (they cannot be told from the pads alone).
  g.out = Shape4{{data.dims[kBatches], declared.dims[kHeight], declared.dims[kWidth], filter.dims[0]}};
  const Shape4 padded{{data.dims[kBatches], g.out.dims[kHeight] + filter.dims[1] - 1,
                       g.out.dims[kWidth] + filter.dims[2] - 1, data.dims[kDepth]}};
  if (saturatingBytes(padded, 1) > kMaxTensorBytes || saturatingBytes(g.out, 4) > kMaxTensorBytes) {
    return refuse(why, "the spread input would be too large");
  }
  return true;
}

// The input spread by the stride, placed so that a plain convolution with the reversed filter
// gives output row y from input rows i with i x stride + tap - pad top = y.
OwnedTensor spreadInput(const Tensor& data, const Shape4& filter, const TransposedGeometry& g,
                        uint8_t zero) {
  const uint32_t kh = filter.dims[1], kw = filter.dims[2];
  const Shape4 shape{{data.shape.dims[kBatches], g.out.dims[kHeight] + kh - 1,
                      g.out.dims[kWidth] + kw - 1, data.shape.dims[kDepth]}};
  OwnedTensor spread(shape, 1, zero);
  const int64_t top = static_cast<int64_t>(kh) - 1 - g.padTop;
  const int64_t left = static_cast<int64_t>(kw) - 1 - g.padLeft;
  const uint32_t* d = data.shape.dims;
  const uint32_t* s = shape.dims;
  for (uint64_t b = 0; b < d[0]; ++b) {
    for (uint64_t y = 0; y < d[1]; ++y) {
      const int64_t row = top + static_cast<int64_t>(y) * g.strideHeight;
      if (row < 0 || row >= s[1]) continue;
      for (uint64_t x = 0; x < d[2]; ++x) {
        const int64_t col = left + static_cast<int64_t>(x) * g.strideWidth;
        if (col < 0 || col >= s[2]) continue;
        copyBytes(spread.tensor.data + ((b * s[1] + row) * s[2] + col) * d[3],
                    data.data + ((b * d[1] + y) * d[2] + x) * d[3], d[3]);
      }
    }
  }
  return spread;
}

// Output channels x height x width x input channels, turned half a turn and laid out
// height x width x input x output as the core wants it.
OwnedTensor reversedFilter(const Tensor& filter) {
  const uint32_t o = filter.shape.dims[0], kh = filter.shape.dims[1], kw = filter.shape.dims[2],
                 c = filter.shape.dims[3];
  OwnedTensor reversed(Shape4{{kh, kw, c, o}}, 1);
  for (uint32_t oc = 0; oc < o; ++oc) {
    for (uint32_t y = 0; y < kh; ++y) {
      for (uint32_t x = 0; x < kw; ++x) {
        for (uint32_t ic = 0; ic < c; ++ic) {
          reversed.tensor.data[((uint64_t{kh - 1 - y} * kw + (kw - 1 - x)) * c + ic) * o + oc] =
              filter.data[((uint64_t{oc} * kh + y) * kw + x) * c + ic];
        }
      }
    }
  }
  return reversed;
}

}  // namespace

bool shapeOfDilatedConvolution(ShapeArgs& args) {
  Shape4 shape;
  if (!checkInputs(args, kForward) || !dilatedShape(args.in, args.padding, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runDilatedConvolution(KernelArgs& args) {
  Requantization q;
  uint32_t dh = 1, dw = 1, sh = 1, sw = 1;
  const Tensor& filter = *args.in[kFilter];
  if (!readDilation(*args.in[kParameter], dh, dw, args.why) ||
      !readWindowShape(*args.in[kStride], "stride", sh, sw, args.why) ||
      !readRequantization(args, kForward, filter.shape.dims[3], q)) {
    return false;
  }
  const OwnedTensor spread = spreadFilter(filter, dh, dw, static_cast<uint8_t>(q.filter.zeroPoint));
  OwnedTensor sums(args.out[0]->shape, 4);
  if (!convolveCentred(args.isa, *args.in[kData], q.data.zeroPoint, spread.tensor, q.filter.zeroPoint, sh, sw,
                       args.padding, sums.tensor, args.why)) {
    return false;
  }
  requantize(args, kForward, q, sums.tensor);
  return true;
}

bool shapeOfGroupedConvolution(ShapeArgs& args) {
  Shape4 shape;
  if (!checkInputs(args, kForward) || !groupedShape(args.in, args.padding, shape, args.why)) {
    return false;
  }
  set8BitOutputs(args, shape);
  return true;
}

bool runGroupedConvolution(KernelArgs& args) {
  Requantization q;
  uint32_t groups = 0, sh = 1, sw = 1;
  const Tensor& data = *args.in[kData];
  const Tensor& filter = *args.in[kFilter];
  if (!readGroups(args.in, groups, args.why) ||
      !readWindowShape(*args.in[kStride], "stride", sh, sw, args.why) ||
      !readRequantization(args, kForward, filter.shape.dims[3], q)) {
    return false;
  }
  const uint32_t inPerGroup = filter.shape.dims[2], outPerGroup = filter.shape.dims[3] / groups;
  Shape4 groupData = data.shape, groupFilter = filter.shape, groupSums = args.out[0]->shape;
  groupData.dims[kDepth] = inPerGroup;
  groupFilter.dims[3] = outPerGroup;
  groupSums.dims[kDepth] = outPerGroup;
  OwnedTensor part(groupData, 1), kernel(groupFilter, 1), partSums(groupSums, 4);
  OwnedTensor sums(args.out[0]->shape, 4);
  for (uint32_t g = 0; g < groups; ++g) {
    copyChannels(data, uint64_t{g} * inPerGroup, part.tensor);
    copyChannels(filter, uint64_t{g} * outPerGroup, kernel.tensor);
    if (!convolveCentred(args.isa, part.tensor, q.data.zeroPoint, kernel.tensor, q.filter.zeroPoint, sh, sw,
                         args.padding, partSums.tensor, args.why)) {
      return false;
    }
    placeChannels(partSums.tensor, uint64_t{g} * outPerGroup, sums.tensor);
  }
  requantize(args, kForward, q, sums.tensor);
  return true;
}

bool shapeOfTransposedConvolution(ShapeArgs& args) {
  TransposedGeometry g;
  if (!checkInputs(args, kTransposed) ||
      !readTransposed(args.in, args.declared[0].shape, g, args.why)) {
    return false;
  }
  set8BitOutputs(args, g.out);
  return true;
}

bool runTransposedConvolution(KernelArgs& args) {
  Requantization q;
  TransposedGeometry g;
  const Tensor& filter = *args.in[kTFilter];
  if (!readTransposed(args.in, args.out[0]->shape, g, args.why) ||
      !readRequantization(args, kTransposed, filter.shape.dims[0], q)) {
    return false;
  }
  const OwnedTensor spread =
      spreadInput(*args.in[kTData], filter.shape, g, static_cast<uint8_t>(q.data.zeroPoint));
  const OwnedTensor reversed = reversedFilter(filter);
  OwnedTensor sums(g.out, 4);
  if (!convolveCentred(args.isa, spread.tensor, q.data.zeroPoint, reversed.tensor, q.filter.zeroPoint, 1, 1,
                       NN_PAD_VALID, sums.tensor, args.why)) {
    return false;
  }
  requantize(args, kTransposed, q, sums.tensor);
  return true;
}

}  // namespace osprin
