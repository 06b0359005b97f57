// Lowerings of the convolutions (plain, depthwise, grouped, transposed) and of the fully
// connected layer, with the per-channel re-quantization they share.
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsPrepare"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "OsprinLog.h"
#include "OsprinOperationsPrepare.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace prepare {

namespace {

// Filter range and bias triple handed to a convolution node, and the channel scales for a
// filter quantized per output channel.
struct FilterRangeAndBias {
  osprin_nn_input filterMin{0, 0};
  osprin_nn_input filterMax{0, 0};
  osprin_nn_input bias{0, 0};
  osprin_nn_input biasMin{0, 0};
  osprin_nn_input biasMax{0, 0};
  // Written by perChannelRangeAndBias alone. A lowering that builds its own input list tests the
  // inner flag before it appends the channel scales.
  osprin_Per_Channel_Bool perChannel;
};

// Filled by the read functions and then used by the lowering. The initial values are what a
// shorter host form implies: a form without dilation inputs leaves both factors at 1, and one
// without a pad list leaves the pads at 0.
struct ConvParameters {
  padding_Parameters padding;
  int32_t strideWidth = 1;
  int32_t strideHeight = 1;
  int32_t dilationWidth = 1;
  int32_t dilationHeight = 1;
  int32_t depthMultiplier = 1;
  int32_t groups = 1;
  op_type_enum activation = OP_Identity;
  int32_t pads[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

bool isPerChannel(OsprinModel* model, uint32_t filter) {
  return model->getOperandType(filter) == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL;
}

int32_t roundHalfAwayFromZero(double value) {
  // A plain cast would truncate: 2.5 becomes 3 here and -2.5 becomes -3. The value must fit 32
  // bits after rounding; the bias code below stays within 2^28 in magnitude.
  return static_cast<int32_t>(std::round(value));  // std::round rounds halves away from zero
}

osprin_nn_input floatList(OsprinModel* model, const std::vector<float>& values) {
  return model->createTensorInternal(1, 1, 1, static_cast<uint32_t>(values.size()),
                                     reinterpret_cast<const uint8_t*>(values.data()),
                                     values.size() * sizeof(float));
}

// The DSP applies one filter range to every channel: the filter keeps its integer values
// under the largest channel scale, the channel-scale node restores each channel's own scale
// relative to it, and the bias is brought into a 32-bit range wide enough for every channel.
bool perChannelRangeAndBias(OsprinModel* model, const Indices& ins, FilterRangeAndBias* out) {
  const std::vector<float>& scales = model->getOperandInfo(ins[1]).channelScales;
  const std::vector<int> bias = model->getTensorValues<int>(ins[2]);
  // Both conditions protect what follows: max_element is dereferenced, which needs at least one
  // scale, and the bias loop indexes both vectors with the same counter.
  if (scales.empty() || bias.size() != scales.size()) {
    KREO_LOG_FAILED(DEBUG, scales.size(), ==, bias.size())
        << "Per-channel filter needs one bias value per channel scale";
    return false;
  }
  const float inputScale = model->getOperandInfo(ins[0]).scale;
  const float maxScale = *std::max_element(scales.begin(), scales.end());
  // The scales are divided by this maximum below. Written as a negated comparison, the test also
  // refuses a maximum that is NaN.
  if (!(maxScale > 0.0f)) {
    KREO_LOG_AT(DEBUG) << "Per-channel filter scales must be positive";
    return false;
  }
  std::vector<float> normalized;
  for (float scale : scales) normalized.push_back(scale / maxScale);
  // The range spans the signed 8-bit values under the largest scale. With scales 0.25 and 0.5 it
  // is -64 to 63.5, and the normalized scales are 0.5 and 1.
  out->filterMin = model->createFloatConstant(-128.0f * maxScale);
  out->filterMax = model->createFloatConstant(127.0f * maxScale);

  std::vector<float> real;
  for (size_t i = 0; i < scales.size(); ++i) {
    // A bias integer counts steps of input scale times its channel's filter scale, so equal
    // integers in two channels can mean different reals. With input scale 0.5, filter scales 0.25
    // and 0.5 and biases 100 and -40, the real values are 12.5 and -10.
    real.push_back(inputScale * scales[i] * static_cast<float>(bias[i]));
  }
  const auto extremes = std::minmax_element(real.begin(), real.end());
  // The factor 8 leaves headroom: the largest bias magnitude lands on 2^31 / 8 = 2^28. For 12.5
  // and -10 the range is 100, and the quantized values are 268435456 and -214748365.
  const float range = 8.0f * std::max(std::fabs(*extremes.second), std::fabs(*extremes.first));
  std::vector<int32_t> quantized;
  for (float value : real) {
    // If the real biases are all zero the range is zero too, so the test avoids a division by zero
    // and stores zeros. The product is formed in double because float cannot hold 32-bit results
    // exactly.
    quantized.push_back(
        range == 0.0f ? 0
                      : roundHalfAwayFromZero(static_cast<double>(value) * 2147483648.0 / range));
  }
  out->bias = int32List(model, quantized);
  out->biasMin = model->createFloatConstant(-range);
  out->biasMax = model->createFloatConstant(range);
  // The scales go to the DSP relative to the maximum, matching the filter range set above; passing
  // the raw scales would apply the maximum twice.
  out->perChannel = {floatList(model, normalized), true};
  return true;
}

// Picks the source of the ranges by filter type. A filter with one scale uses the ranges the model
// holds for filter and bias; a per-channel one needs a computed range and a rescaled bias. Inputs
// 0, 1 and 2 must be the input, filter and bias, and a false result must stop the lowering.
bool filterRangeAndBias(OsprinModel* model, const Indices& ins, FilterRangeAndBias* out) {
  if (isPerChannel(model, ins[1])) return perChannelRangeAndBias(model, ins, out);
  out->filterMin = model->getQuantizationMin(ins[1]);
  out->filterMax = model->getQuantizationMax(ins[1]);
  const Inputs bias = triple(model, ins[2]);
  out->bias = bias[0];
  out->biasMin = bias[1];
  out->biasMax = bias[2];
  return true;
}

Inputs biasInputs(const FilterRangeAndBias& f) { return {f.bias, f.biasMin, f.biasMax}; }

// Reads four consecutive inputs from `first` on, in the order left, right, top, bottom. A failure
// may leave some pads already written, so callers return at once.
bool readPads(const OsprinModel* model, const Indices& ins, size_t first, ConvParameters* p) {
  for (size_t i = 0; i < 4; ++i) {
    if (!readInt32(model, ins, first + i, &p->pads[i])) return false;
  }
  return true;
}

// The extent a dilated filter covers: its taps spread `dilation` apart.
int32_t dilatedExtent(uint32_t taps, int32_t dilation) {
  // Three taps at dilation 2 cover (3 - 1) * 2 + 1 = 5 positions. Zero taps are handled apart
  // because the formula would give 1 - dilation for them.
  return taps == 0 ? 0 : (static_cast<int32_t>(taps) - 1) * dilation + 1;
}

// Explicit pads become SAME or VALID when they are exactly those; otherwise NA. SAME is the
// padding of the filter as dilated, so a dilated filter's pads are compared with those.
osprin_nn_padding_type classifyPads(const OsprinModel* model, const Indices& ins,
                                    const ConvParameters& p) {
  // Strides, dilation and pads must already be in p, so the readers call this last. Dimension 1 is
  // taken as height and 2 as width for both input and filter, while the arguments to getPadding go
  // width first.
  const Shape input = model->getShape(ins[0]);
  const Shape filter = model->getShape(ins[1]);
  return getPadding(static_cast<int32_t>(getSizeOfDimension(input, 2)),
                    static_cast<int32_t>(getSizeOfDimension(input, 1)), p.strideWidth,
                    p.strideHeight, dilatedExtent(getSizeOfDimension(filter, 2), p.dilationWidth),
                    dilatedExtent(getSizeOfDimension(filter, 1), p.dilationHeight), p.pads[0],
                    p.pads[1], p.pads[2], p.pads[3]);
}

// Pads that are neither SAME nor VALID go into a pad node in front of the convolution.
void buildExplicitPadList(OsprinModel* model, uint32_t input, ConvParameters* p) {
  // For SAME and VALID the pad list stays empty, and the padding type alone describes the padding.
  if (p->padding.paddingType != NN_PAD_NA) return;
  // The list holds a before and after pair for batch, height, width and depth, so the host order
  // has to be rearranged: pads {1, 2, 3, 4} become {0, 0, 3, 4, 1, 2, 0, 0}.
  p->padding.padList = {0, 0, p->pads[2], p->pads[3], p->pads[0], p->pads[1], 0, 0};
  p->padding.paddedInputDims = model->getPaddedOutputDimension(input, p->padding.padList, 4);
}

// The host gives the width first. strideShape and the dilation constants put the height first, so
// the named fields keep the two orders apart.
bool readStrides(const OsprinModel* model, const Indices& ins, size_t first, ConvParameters* p) {
  return readInt32(model, ins, first, &p->strideWidth) &&
         readInt32(model, ins, first + 1, &p->strideHeight);
}

bool readDilation(const OsprinModel* model, const Indices& ins, size_t first, ConvParameters* p) {
  if (!readInt32(model, ins, first, &p->dilationWidth) ||
      !readInt32(model, ins, first + 1, &p->dilationHeight))
    return false;
  // A factor below 1 has no meaning and would divide by zero in the depthwise transformation.
  if (p->dilationWidth < 1 || p->dilationHeight < 1) {
    KREO_LOG_AT(DEBUG) << "Dilation factors must be at least 1";
    return false;
  }
  return true;
}

bool layoutIsNchw(const OsprinModel* model, const Indices& ins, size_t position, bool* nchw) {
  return readFlag(model, ins, position, nchw);
}

// The strides travel as the extents of a shape, not as data: height in the second dimension, width
// in the third, and 1 for batch and depth.
osprin_nn_input strideShape(OsprinModel* model, const ConvParameters& p) {
  return model->createShape(1, static_cast<uint32_t>(p.strideHeight),
                            static_cast<uint32_t>(p.strideWidth), 1);
}

osprin_nn_input int32Pair(OsprinModel* model, int32_t first, int32_t second) {
  return int32List(model, {first, second});
}

// Taking the array by reference keeps its length in the type, so sizeof(values) is 16 bytes and
// not the size of a pointer. The four values form two rows, such as {top, bottom} and {left,
// right}.
osprin_nn_input int32Square(OsprinModel* model, const int32_t (&values)[4]) {
  return model->createTensorInternal(1, 1, 2, 2, reinterpret_cast<const uint8_t*>(values),
                                     sizeof(values));
}

// ---- CONV_2D -------------------------------------------------------------------------------

// Which host form the operation uses: the padding-code form has BOOL (the layout) at
// position 7, the explicit-pad form a pad value (SCALAR_INT32) there.
enum class Form { Implicit, Explicit, Unknown };

// The caller must have made sure of at least implicitCount inputs. With exactly that many there is
// no marker to read, so the size test comes first; otherwise ins[implicitCount] would be past the
// end.
Form convForm(OsprinModel* model, const Indices& ins, size_t implicitCount) {
  if (ins.size() == implicitCount) return Form::Implicit;
  const OperandType marker = model->getOperandType(ins[implicitCount]);
  if (marker == OperandType::BOOL) return Form::Implicit;
  // Ten inputs to CONV_2D can be either form, so the count alone cannot decide. An int32 at
  // position 7 is the stride width of the explicit form, which needs at least 10 inputs; eight
  // inputs with an int32 there fit neither form and give Unknown.
  if (ins.size() >= implicitCount + 3 && marker == OperandType::SCALAR_INT32) return Form::Explicit;
  return Form::Unknown;
}

// Positions: padding code 3, strides 4 and 5, activation 6, then optionally layout 7 and dilation
// 8 and 9. The code variable only proves that input 3 holds an integer; getPadding does the
// mapping.
bool readConvImplicit(OsprinModel* model, const Indices& ins, ConvParameters* p) {
  int32_t code = 0;
  if (!readInt32(model, ins, 3, &code) || !readStrides(model, ins, 4, p) ||
      !readActivation(model, ins, 6, &p->activation))
    return false;
  p->padding.paddingType = model->getPadding(ins[3]);
  bool nchw = false;
  if (ins.size() >= 8 && !layoutIsNchw(model, ins, 7, &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "Data layout NCHW is not supported";
    return false;
  }
  // Any count but 10 succeeds here with both dilation factors still at 1; with 10, the result is
  // that of reading and checking them.
  return ins.size() != 10 || readDilation(model, ins, 8, p);
}

// The four pads take the place of the one padding code, which moves the later inputs by three:
// strides 7 and 8, activation 9, layout 10, dilation 11 and 12.
bool readConvExplicit(OsprinModel* model, const Indices& ins, ConvParameters* p) {
  if (!readPads(model, ins, 3, p) || !readStrides(model, ins, 7, p) ||
      !readActivation(model, ins, 9, &p->activation))
    return false;
  bool nchw = false;
  if (ins.size() > 10 && !layoutIsNchw(model, ins, 10, &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "Data layout NCHW is not supported";
    return false;
  }
  if (ins.size() == 13 && !readDilation(model, ins, 11, p)) return false;
  // Classification needs the dilation factors, so it comes after they are read, and the pad list
  // is built only once the type is known to be NN_PAD_NA.
  p->padding.paddingType = classifyPads(model, ins, *p);
  buildExplicitPadList(model, ins[0], p);
  return true;
}

// ---- DEPTHWISE_CONV_2D -------------------------------------------------------------------

bool dilationNeedsUnitStride(const ConvParameters& p) {
  const bool dilated = p.dilationWidth != 1 || p.dilationHeight != 1;
  const bool strided = p.strideWidth != 1 || p.strideHeight != 1;
  if (dilated && strided) {
    KREO_LOG_AT(DEBUG) << "Dilation only support stride width and height equal to 1";
    return false;
  }
  return true;
}

// The depth multiplier at position 6 pushes the rest one place further than in CONV_2D: activation
// 7, layout 8, dilation 9 and 10.
bool readDepthwiseImplicit(OsprinModel* model, const Indices& ins, ConvParameters* p) {
  int32_t code = 0;
  if (!readInt32(model, ins, 3, &code) || !readStrides(model, ins, 4, p) ||
      !readInt32(model, ins, 6, &p->depthMultiplier) ||
      !readActivation(model, ins, 7, &p->activation))
    return false;
  p->padding.paddingType = model->getPadding(ins[3]);
  bool nchw = false;
  if (ins.size() >= 9 && !layoutIsNchw(model, ins, 8, &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "Data layout cannot be different, cannot support NCHW layout";
    return false;
  }
  if (ins.size() == 11 && !readDilation(model, ins, 9, p)) return false;
  return dilationNeedsUnitStride(*p);
}

// Explicit pads fill positions 3 to 6 and strides 7 and 8; the multiplier follows at 9, activation
// at 10, layout at 11 and dilation at 12 and 13.
bool readDepthwiseExplicit(OsprinModel* model, const Indices& ins, ConvParameters* p) {
  if (!readPads(model, ins, 3, p) || !readStrides(model, ins, 7, p) ||
      !readInt32(model, ins, 9, &p->depthMultiplier) ||
      !readActivation(model, ins, 10, &p->activation))
    return false;
  bool nchw = false;
  if (ins.size() >= 12 && !layoutIsNchw(model, ins, 11, &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "Data layout NCHW is not supported";
    return false;
  }
  if (ins.size() == 14 && !readDilation(model, ins, 12, p)) return false;
  if (!dilationNeedsUnitStride(*p)) return false;
  p->padding.paddingType = classifyPads(model, ins, *p);
  buildExplicitPadList(model, ins[0], p);
  return true;
}

// A dilated depthwise convolution runs as an ordinary one on the input spread into
// dilation-height x dilation-width batches: the constants of that transformation and the
// extents of the tensors in between.
struct DilationTransform {
  osprin_nn_input spacePaddings{0, 0};
  osprin_nn_input crops{0, 0};
  osprin_nn_input block{0, 0};
  // Two shapes when dilated: the input after it is spread into batches, and the convolution's
  // result before the batches are joined again. It stays empty for an undilated convolution.
  std::vector<std::vector<uint32_t>> intermediateShapes;
};

// Total padding that keeps the extent unchanged at stride 1: a filter of 3 at dilation 2 needs 4.
// The clamp covers a filter extent of zero, which would give a negative total.
int32_t samePadTotal(int32_t dilation, int32_t filterExtent) {
  return std::max(0, dilation * (filterExtent - 1));
}

// Amount to add so that the factor divides the extent: 13 with factor 2 gives 1, 14 gives 0. The
// factor must not be zero, which readDilation ensures for the dilation factors passed here.
uint32_t extraToMultiple(uint32_t extent, uint32_t factor) {
  return extent % factor == 0 ? 0 : factor - extent % factor;
}

// Traced for a 9x9 input, a 3x3 filter, dilation 2 and SAME: the padding is 2 on each side, so the
// padded extent is 13 and one extra row and column make it 14. The block of 2x2 yields 4 batches
// of 7x7, the filter reduces them to 5x5, and joining gives 10x10, from which the crop of 1
// restores 9x9.
DilationTransform dilationTransform(OsprinModel* model, const Indices& ins, const Indices& outs,
                                    const ConvParameters& p) {
  const Shape input = model->getShape(ins[0]);
  const Shape filter = model->getShape(ins[1]);
  const Shape output = model->getShape(outs[0]);
  const int32_t dh = p.dilationHeight;
  const int32_t dw = p.dilationWidth;
  int32_t top = 0, bottom = 0, left = 0, right = 0;
  if (p.padding.paddingType == NN_PAD_SAME) {
    const int32_t ph = samePadTotal(dh, static_cast<int32_t>(getSizeOfDimension(filter, 1)));
    const int32_t pw = samePadTotal(dw, static_cast<int32_t>(getSizeOfDimension(filter, 2)));
    top = ph / 2;
    // An odd total puts the larger half at the bottom, and likewise at the right: a total of 1
    // gives top 0 and bottom 1.
    bottom = ph - top;
    left = pw / 2;
    right = pw - left;
  } else if (p.padding.paddingType != NN_PAD_VALID && p.padding.padList.size() >= 6) {
    // Explicit pads are taken from the list made by buildExplicitPadList, where positions 2 to 5
    // are top, bottom, left and right. For VALID all four stay at zero.
    top = p.padding.padList[2];
    bottom = p.padding.padList[3];
    left = p.padding.padList[4];
    right = p.padding.padList[5];
  }
  // The space-to-batch node does the padding, so the padded extents count for every padding
  // type (explicit pads included): the intermediate shapes then match what the nodes produce.
  const uint32_t paddedHeight = getSizeOfDimension(input, 1) + static_cast<uint32_t>(top + bottom);
  const uint32_t paddedWidth = getSizeOfDimension(input, 2) + static_cast<uint32_t>(left + right);
  const uint32_t extraHeight = extraToMultiple(paddedHeight, static_cast<uint32_t>(dh));
  const uint32_t extraWidth = extraToMultiple(paddedWidth, static_cast<uint32_t>(dw));

  DilationTransform t;
  const int32_t spacePaddings[4] = {top, bottom + static_cast<int32_t>(extraHeight), left,
                                    right + static_cast<int32_t>(extraWidth)};
  // The extra rows and columns were added at the bottom and right only, so only those ends are
  // cropped. The real padding is not cropped, because the filter has already used it up.
  const int32_t crops[4] = {0, static_cast<int32_t>(extraHeight), 0,
                            static_cast<int32_t>(extraWidth)};
  t.spacePaddings = int32Square(model, spacePaddings);
  t.crops = int32Square(model, crops);
  t.block = int32Pair(model, dh, dw);
  // Spreading multiplies the batch count by the block area and divides height and width by the
  // dilation factors. The divisions leave no remainder for the input, whose extents were just
  // rounded up.
  const uint32_t blocks = static_cast<uint32_t>(dh * dw);
  t.intermediateShapes = {
      {blocks * getSizeOfDimension(input, 0), (paddedHeight + extraHeight) / dh,
       (paddedWidth + extraWidth) / dw, getSizeOfDimension(input, 3)},
      {blocks * getSizeOfDimension(output, 0), (getSizeOfDimension(output, 1) + extraHeight) / dh,
       (getSizeOfDimension(output, 2) + extraWidth) / dw, getSizeOfDimension(output, 3)}};
  return t;
}

// ---- Filter of a transposed convolution ----------------------------------------------------

// The DSP's transposed convolution takes the host's filter layout; only signed data needs a
// conversion to unsigned.
struct TransposeFilter {
  osprin_nn_input tensor{0, 0};
  FilterRangeAndBias range;
};

std::vector<uint32_t> alignedHostDimensions(OsprinModel* model, uint32_t index) {
  // The host's own extents are wanted here, not those of the stored shape, and they are aligned to
  // four dimensions. transposeFilter treats an empty result as failure before it indexes dims[0]
  // to dims[3].
  return getAlignedDimensions(model->getOriginalDimensions(model->getOperandInfo(index)), 4);
}

bool transposeFilter(OsprinModel* model, const Indices& ins, TransposeFilter* out) {
  const uint32_t filter = ins[1];
  const OperandType type = model->getOperandType(filter);
  // Unsigned filters need no new constant: the tensor is used as the model holds it, and the
  // shared helper supplies the ranges.
  if (type == OperandType::TENSOR_QUANT8) {
    const Inputs t = triple(model, filter);
    out->tensor = t[0];
    return filterRangeAndBias(model, ins, &out->range);
  }
  const std::vector<uint32_t> dims = alignedHostDimensions(model, filter);
  if (dims.empty()) return false;
  OperandInfo& row = model->getOperandInfo(filter);
  // The new constant is shaped by the host extents: its bytes must cover them.
  const uint64_t elements = uint64_t{dims[0]} * dims[1] * dims[2] * dims[3];
  // The product is formed in 64 bits, because extents such as 65536 x 65536 would wrap to 0 in 32
  // bits and pass the length test. A filter without a buffer is refused as well, since the code
  // below reads its bytes directly.
  if (row.buffer == nullptr || row.length < elements) {
    KREO_LOG_FAILED(DEBUG, elements, <=, row.length)
        << "Transposed convolution filter holds fewer bytes than its extents need";
    return false;
  }
  if (type == OperandType::TENSOR_QUANT8_SIGNED) {
    // The row is held by reference, so this replaces the tensor reference in the model's operand
    // table and the cast added below works on the newly shaped constant.
    row.osprin_input =
        model->createTensorInternal(dims[0], dims[1], dims[2], dims[3], row.buffer, row.length);
    // The returned references are dropped. The calls are made ahead of the cast because
    // addQuantizedCastOp receives the operand row and not the range as arguments.
    model->getQuantizationMin(filter);
    model->getQuantizationMax(filter);
    const uint32_t cast = model->addQuantizedCastOp(row, OP_CastSignedToUnsigned8);
    if (cast == 0) {
      KREO_LOG_FAILED(DEBUG, 0, !=, cast) << "Error adding filter cast operation";
      return false;
    }
    // The cast node's outputs are used by position: 0 is the converted tensor, 1 its minimum and 2
    // its maximum. The filter range therefore comes from the node and not from the operand.
    out->tensor = {cast, 0};
    out->range.filterMin = {cast, 1};
    out->range.filterMax = {cast, 2};
    const Inputs bias = triple(model, ins[2]);
    out->range.bias = bias[0];
    out->range.biasMin = bias[1];
    out->range.biasMax = bias[2];
    return true;
  }
  if (type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL) {
    std::vector<uint8_t> flipped;
    for (signed char value : model->getTensorValues<signed char>(filter)) {
      // Flipping the top bit adds 128 to a signed byte, so -128 becomes 0, -1 becomes 127 and 127
      // becomes 255. The real values do not change, since the lowest code still stands for the
      // lower end of the range computed below.
      flipped.push_back(static_cast<uint8_t>(static_cast<uint8_t>(value) ^ 0x80u));
    }
    out->tensor = model->createTensorInternal(dims[0], dims[1], dims[2], dims[3], flipped.data(),
                                              flipped.size());
    return perChannelRangeAndBias(model, ins, &out->range);
  }
  KREO_LOG_AT(DEBUG) << "Unsupported filter type for prepare::transpose_conv_2d";
  return false;
}

// Produces the pads in the node's order and the padding type for the two host forms. With 11
// inputs the pads are given; with 9 they are derived from the shapes, so the strides must be read
// before the totals are computed.
bool transposeConvPads(OsprinModel* model, const Indices& ins, const Indices& outs,
                       ConvParameters* p, int32_t (*pads)[4]) {
  const Shape input = model->getShape(ins[0]);
  const Shape filter = model->getShape(ins[1]);
  const Shape output = model->getShape(outs[0]);
  if (ins.size() == 11) {
    if (!readPads(model, ins, 3, p) || !readStrides(model, ins, 7, p) ||
        !readActivation(model, ins, 9, &p->activation))
      return false;
    // The DSP node takes top, bottom, left, right.
    (*pads)[0] = p->pads[2];
    (*pads)[1] = p->pads[3];
    (*pads)[2] = p->pads[0];
    (*pads)[3] = p->pads[1];
    p->padding.paddingType = classifyPads(model, ins, *p);
    return true;
  }
  int32_t code = 0;
  if (!readInt32(model, ins, 4, &code) || !readStrides(model, ins, 5, p) ||
      !readActivation(model, ins, 7, &p->activation))
    return false;
  p->padding.paddingType = model->getPadding(ins[4]);
  if (p->padding.paddingType == NN_PAD_VALID) {
    for (int32_t& value : *pads) value = 0;
    return true;
  }
  // Pads can be worked out for VALID and SAME only; with any other type there is nothing to derive
  // them from.
  if (p->padding.paddingType != NN_PAD_SAME) return false;
  const auto total = [](int32_t filterExtent, int32_t stride, int32_t in, int32_t out) {
    // Padding to take off the full transposed result. Filter 3, stride 2, input 4 and output 8
    // give max(1, 0) = 1, which splits into 0 before and 1 after.
    return std::max(filterExtent - stride, in * stride - out);
  };
  const int32_t ph = total(static_cast<int32_t>(getSizeOfDimension(filter, 1)), p->strideHeight,
                           static_cast<int32_t>(getSizeOfDimension(input, 1)),
                           static_cast<int32_t>(getSizeOfDimension(output, 1)));
  const int32_t pw = total(static_cast<int32_t>(getSizeOfDimension(filter, 2)), p->strideWidth,
                           static_cast<int32_t>(getSizeOfDimension(input, 2)),
                           static_cast<int32_t>(getSizeOfDimension(output, 2)));
  (*pads)[0] = ph / 2;
  (*pads)[1] = ph - ph / 2;
  (*pads)[2] = pw / 2;
  (*pads)[3] = pw - pw / 2;
  return true;
}

}  // namespace

bool conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  const size_t n = ins.size();
  // The exact counts matter beyond the message: convForm reads position 7 for anything longer than
  // 7, and the readers use the size to decide which optional inputs exist.
  if (n != 7 && n != 8 && n != 10 && n != 11 && n != 13) {
    KREO_LOG_AT(DEBUG) << "Need 7,8,10,11 or 13 inputs for prepare::conv_2d";
    return false;
  }
  if (!hasOutputs(outs, 1)) return false;
  const osprin_nn_input unit = model->createShape(1, 1, 1, 1);
  const osprin_nn_input outMin = model->getQuantizationMin(outs[0]);
  const osprin_nn_input outMax = model->getQuantizationMax(outs[0]);
  ConvParameters p;
  const Form form = convForm(model, ins, 7);
  if (form == Form::Unknown) return false;
  const bool read =
      form == Form::Implicit ? readConvImplicit(model, ins, &p) : readConvExplicit(model, ins, &p);
  if (!read) return false;

  // Height goes first, as in strideShape, although the host lists the width first.
  const osprin_nn_input dilation = int32Pair(model, p.dilationHeight, p.dilationWidth);
  const osprin_nn_input input = model->getTensor(ins[0]);
  const osprin_nn_input filter = model->createConvFilterTensor(ins[1]);
  const osprin_nn_input inMin = model->getQuantizationMin(ins[0]);
  const osprin_nn_input inMax = model->getQuantizationMax(ins[0]);
  const osprin_nn_input stride = strideShape(model, p);
  FilterRangeAndBias f;
  if (!filterRangeAndBias(model, ins, &f)) return false;

  // Without dilation the fused operation takes bias, activation and channel scales as separate
  // arguments, and the empty last argument says that there are no intermediate shapes.
  if (p.dilationWidth == 1 && p.dilationHeight == 1) {
    return model->addFusedQuant8ChannelScalePaddingOperation(
        OP_QuantizedConv2d_8, p.padding, f.perChannel, biasInputs(f), p.activation,
        {input, filter, inMin, inMax, f.filterMin, f.filterMax, stride}, outs, {});
  }
  // The dilated node takes the dilation in place of a stride (dilation needs stride 1).
  Inputs inputs{input,     filter,    f.bias, inMin,    inMax,  f.filterMin, f.filterMax,
                f.biasMin, f.biasMax, unit,   dilation, outMin, outMax};
  // The channel scales are an optional last input, so the positions of the others are the same for
  // both kinds of filter.
  if (f.perChannel.perChannel) inputs.push_back(f.perChannel.channelScale);
  return model->addQuant8OperationWithActivationPadding(OP_QuantizedDilatedConv2d_8, p.padding,
                                                        p.activation, inputs, outs);
}

bool depthwise_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  const size_t n = ins.size();
  if (n != 8 && n != 9 && n != 11 && n != 12 && n != 14) {
    KREO_LOG_AT(DEBUG) << "Need 8, 9, 11, 12 or 14 inputs for prepare::depthwise_conv_2d";
    return false;
  }
  if (!hasOutputs(outs, 1)) return false;
  ConvParameters p;
  // The padding-code form has one more leading input than CONV_2D, the depth multiplier, so the
  // marker is looked for at position 8.
  const Form form = convForm(model, ins, 8);
  if (form == Form::Unknown) return false;
  const bool read = form == Form::Implicit ? readDepthwiseImplicit(model, ins, &p)
                                           : readDepthwiseExplicit(model, ins, &p);
  if (!read) return false;

  // One factor above 1 is enough. The other may be 1, in which case its axis is not split and
  // needs no extra rows or columns.
  const bool dilated = p.dilationHeight >= 2 || p.dilationWidth >= 2;
  DilationTransform transform;
  if (dilated) transform = dilationTransform(model, ins, outs, p);

  const osprin_nn_input input = model->getTensor(ins[0]);
  const osprin_nn_input filter = model->createDepthwiseFilterTensor(ins[1], p.depthMultiplier);
  const osprin_nn_input inMin = model->getQuantizationMin(ins[0]);
  const osprin_nn_input inMax = model->getQuantizationMax(ins[0]);
  const osprin_nn_input stride = strideShape(model, p);
  FilterRangeAndBias f;
  if (!filterRangeAndBias(model, ins, &f)) return false;

  Inputs inputs{input, filter, inMin, inMax, f.filterMin, f.filterMax, stride};
  // The three constants follow the stride in the order block, paddings, crops. They are added only
  // for a dilated convolution, together with the intermediate shapes passed below.
  if (dilated) {
    inputs.push_back(transform.block);
    inputs.push_back(transform.spacePaddings);
    inputs.push_back(transform.crops);
  }
  return model->addFusedQuant8ChannelScalePaddingOperation(
      OP_QuantizedDepthwiseConv2d_8, p.padding, f.perChannel, biasInputs(f), p.activation, inputs,
      outs, transform.intermediateShapes);
}

bool fully_connected(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 4)) return false;
  const osprin_nn_input input = model->getTensor(ins[0]);
  const osprin_nn_input weights = model->createFullyConnectedWeightTensor(ins[1]);
  const osprin_nn_input bias = model->getTensor(ins[2]);
  op_type_enum activation = OP_Identity;
  if (!readActivation(model, ins, 3, &activation)) return false;
  // Weights computed in the graph (or fed by the host) need the node that takes them at run
  // time.
  const bool constantWeights = model->isConstant(ins[1]) && model->getPointer(ins[1]) != nullptr;
  // Both conditions must hold for the constant node: weights marked constant but without a data
  // pointer also go to the dynamic one. The input list is the same either way.
  const op_type_enum op =
      constantWeights ? OP_QuantizedFullyConnected_8 : OP_QuantizedFullyConnectedDynamic_8;
  Inputs inputs{input, weights};
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  inputs.push_back(model->getQuantizationMin(ins[1]));
  inputs.push_back(model->getQuantizationMax(ins[1]));
  Inputs biasTriple{bias};
  biasTriple.push_back(model->getQuantizationMin(ins[2]));
  biasTriple.push_back(model->getQuantizationMax(ins[2]));
  return model->addFusedQuant8Operation(op, NN_PAD_NA, biasTriple, activation, inputs, outs);
}

bool grouped_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 9 && ins.size() != 12) {
    KREO_LOG_AT(DEBUG) << "Need 9 or 12 inputs for prepare::grouped_conv_2d";
    return false;
  }
  if (!hasOutputs(outs, 1)) return false;
  ConvParameters p;
  // Nine inputs carry a padding code and twelve carry explicit pads. The group count sits just
  // before the activation in both, at position 6 or 9.
  if (ins.size() == 9) {
    int32_t code = 0;
    if (!readInt32(model, ins, 3, &code) || !readStrides(model, ins, 4, &p) ||
        !readInt32(model, ins, 6, &p.groups) || !readActivation(model, ins, 7, &p.activation))
      return false;
    p.padding.paddingType = model->getPadding(ins[3]);
  } else {
    if (!readPads(model, ins, 3, &p) || !readStrides(model, ins, 7, &p) ||
        !readInt32(model, ins, 9, &p.groups) || !readActivation(model, ins, 10, &p.activation))
      return false;
    // The grouped node pads by its padding type alone: no pad node is built for it.
    p.padding.paddingType = classifyPads(model, ins, p);
  }
  const osprin_nn_input input = model->getTensor(ins[0]);
  const osprin_nn_input filter = model->createConvFilterTensor(ins[1]);
  const osprin_nn_input inMin = model->getQuantizationMin(ins[0]);
  const osprin_nn_input inMax = model->getQuantizationMax(ins[0]);
  const osprin_nn_input outMin = model->getQuantizationMin(outs[0]);
  const osprin_nn_input outMax = model->getQuantizationMax(outs[0]);
  const osprin_nn_input groups = int32Scalar(model, p.groups);
  const osprin_nn_input stride = strideShape(model, p);
  FilterRangeAndBias f;
  if (!filterRangeAndBias(model, ins, &f)) return false;
  // Same order as the dilated convolution's inputs, with stride and group count in the places of
  // the unit shape and the dilation.
  Inputs inputs{input,     filter,    f.bias, inMin,  inMax,  f.filterMin, f.filterMax,
                f.biasMin, f.biasMax, stride, groups, outMin, outMax};
  if (f.perChannel.perChannel) inputs.push_back(f.perChannel.channelScale);
  return model->addQuant8OperationWithActivationPadding(OP_QuantizedGroupedConv2d_8, p.padding,
                                                        p.activation, inputs, outs);
}

bool transpose_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 9 && ins.size() != 11) {
    KREO_LOG_AT(DEBUG) << "Need 9 or 11 inputs for prepare::transpose_conv_2d";
    return false;
  }
  if (!hasOutputs(outs, 1)) return false;
  ConvParameters p;
  int32_t pads[4] = {0, 0, 0, 0};
  // Runs first because it reads the strides and fills the pads, and both are turned into constants
  // below.
  if (!transposeConvPads(model, ins, outs, &p, &pads)) return false;
  const osprin_nn_input input = model->getTensor(ins[0]);
  const osprin_nn_input inMin = model->getQuantizationMin(ins[0]);
  const osprin_nn_input inMax = model->getQuantizationMax(ins[0]);
  const osprin_nn_input outMin = model->getQuantizationMin(outs[0]);
  const osprin_nn_input outMax = model->getQuantizationMax(outs[0]);
  // The four pads are one 1x1x1x4 constant in the order top, bottom, left, right, as
  // transposeConvPads wrote them.
  const osprin_nn_input padConstant =
      model->createTensorInternal(1, 1, 1, 4, reinterpret_cast<const uint8_t*>(pads), sizeof(pads));
  const osprin_nn_input stride = strideShape(model, p);
  TransposeFilter filter;
  // For a signed filter this adds a cast node to the model, so it must succeed before the
  // convolution that refers to that node's outputs is added.
  if (!transposeFilter(model, ins, &filter)) return false;
  const FilterRangeAndBias& f = filter.range;
  Inputs inputs{input,  filter.tensor, inMin,     inMax,     f.filterMin, f.filterMax, padConstant,
                stride, f.bias,        f.biasMin, f.biasMax, outMin,      outMax};
  if (f.perChannel.perChannel) inputs.push_back(f.perChannel.channelScale);
  // The pads travel as a constant input; the padding record only names the type.
  padding_Parameters padding;
  padding.paddingType = p.padding.paddingType;
  return model->addQuant8OperationWithActivationPadding(OP_QuantizedTransposeConv2d_8, padding,
                                                        p.activation, inputs, outs);
}

}  // namespace prepare
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
