// Checks of the convolutions and of fully connected layers.
#include <string>

#include "OsprinLog.h"
#include "OsprinOperationsCheckSupport.h"
#include "OsprinUtils.h"

// Decides whether convolutions and fully connected layers can be accepted, by checking operand
// counts, constancy, parameter ranges and shapes. conv_2d and depthwise_conv_2d share
// readConvolution, which picks the implicit or explicit padding form and fills a
// ConvolutionParameters; a shape rule then infers the output, which is written back to the model.
// The grouped and transposed checks walk their own operand lists and leave the output shape alone.
// In each check, operandsUsable must succeed before operands are looked up, and constancy is
// established before a parameter's value is read.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsCheck"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

constexpr int32_t kSameScheme = 1;

// Filled by the readers below and then passed to the range test and the shape rules. The defaults
// matter: pads that are never set stay 0, which is what the VALID scheme needs, and a stride that
// is never set stays 0, which requireWindowSteps refuses.
struct ConvolutionParameters {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
  int32_t strideWidth = 0;
  int32_t strideHeight = 0;
  int32_t multiplier = 1;  // depthwise only
};

// Strides of at least 1 over non-negative pads: what every DSP convolution slides by.
bool requireWindowSteps(const ConvolutionParameters& p) {
  return requireAtLeast(p.strideWidth, 1, "Stride width") &&
         requireAtLeast(p.strideHeight, 1, "Stride height") &&
         requireAllAtLeast({p.left, p.right, p.top, p.bottom}, 0, "Padding");
}

// Where a convolution keeps its parameters. The depthwise form has its multiplier in front of
// the activation, which moves every later input one place on.
struct ConvolutionLayout {
  const char* name;              // operation name at the start of the constancy messages
  // Added to operand positions behind the multiplier and to the expected counts. The readers also
  // take a value of 1 as the sign that there is a multiplier to read.
  size_t shift;                  // 0 for CONV_2D, 1 for DEPTHWISE_CONV_2D
  // A null message means the operation has no multiplier, so the readers add no constancy
  // requirement for one. Both messages must therefore be set exactly when shift is 1.
  const char* multiplierImplicit;
  const char* multiplierExplicit;
};

const ConvolutionLayout kConvLayout{"CONV_2D", 0, nullptr, nullptr};
const ConvolutionLayout kDepthwiseLayout{
    "DEPTHWISE_CONV_2D", 1, "Requires depthwise multiplier to be constant data",
    // The explicit form's message is spelled this way.
    "Requires depthwsie multiplier to be constant data"};

bool isScalarType(const OsprinModel* model, uint32_t index, OperandType type) {
  return model->getOperandInfo(index).type == type;
}

bool requireFilterAndBiasConstant(const Indices& ins, const OsprinModel* model,
                                  const char* name) {
  // Operands 1 and 2 are indexed without a bound check, so the caller must have confirmed at least
  // three inputs.
  const std::string prefix = name;
  if (!model->isConstant(ins[1])) {
    KREO_LOG_AT(DEBUG) << prefix << " requires filter to be constant data";
    return false;
  }
  if (!model->isConstant(ins[2])) {
    KREO_LOG_AT(DEBUG) << prefix << " requires bias to be constant data";
    return false;
  }
  return true;
}

// The layout flag must be constant and NHWC.
bool requireNhwcLayout(const Indices& ins, const OsprinModel* model, size_t input,
                       const char* nchwMessage) {
  // The flag's value decides the outcome here, so it has to be known at check time; that is why
  // constancy is tested before it is read.
  if (!requireConstant(ins, model, {{input, "Requires data layout to be constant data"}})) {
    return false;
  }
  bool nchw = false;
  if (!readFlag(model, ins[input], &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << nchwMessage;
    return false;
  }
  return true;
}

// Dilation is only lowered for unit strides.
bool requireDilationForUnitStrides(const Indices& ins, const OsprinModel* model, size_t first,
                                   const ConvolutionParameters& p) {
  // The width factor sits at first and the height factor right behind it, so the caller must have
  // made sure that both positions exist.
  if (!requireConstant(ins, model,
                       {{first, "Requires dilation width factor to be constant data"},
                        {first + 1, "Requires dilation height factor to be constant data"}})) {
    return false;
  }
  int32_t dilationWidth = 0;
  int32_t dilationHeight = 0;
  if (!readInt(model, ins[first], &dilationWidth) ||
      !readInt(model, ins[first + 1], &dilationHeight)) {
    return false;
  }
  // A factor of 0 (or less) spreads the filter over nothing: no DSP convolution takes it.
  if (dilationWidth < 1 || dilationHeight < 1) {
    KREO_LOG_AT(DEBUG) << "Dilation factors must be at least 1";
    return false;
  }
  // Strides 1 x 1 take any factors from 1 up. With stride width 2, factors 1 x 1 still pass,
  // because they do not dilate at all, while 2 x 1 is refused.
  if (p.strideWidth == 1 && p.strideHeight == 1) return true;
  if (dilationWidth != 1 || dilationHeight != 1) {
    KREO_LOG_AT(DEBUG) << "Dilation only support stride width and height equal to 1";
    return false;
  }
  return true;
}

bool readExplicitConvolution(const Indices& ins, const OsprinModel* model,
                             const ConvolutionLayout& layout, ConvolutionParameters* p) {
  // Operands 3 to 6 are the pads, in the order left, right, top, bottom, and 7 and 8 are the
  // strides. The multiplier, if there is one, is at 9. Activation is at 9 + s, the layout flag at
  // 10 + s, and the dilation factors at 11 + s and 12 + s.
  const size_t n = ins.size();
  const size_t s = layout.shift;
  std::vector<ConstantRequirement> constants = {
      {3, "Requires left padding to be constant data"},
      {4, "Requires right padding to be constant data"},
      {5, "Requires top padding to be constant data"},
      {6, "Requires bottom padding to be constant data"},
      {7, "Requires stride width to be constant data"},
      {8, "Requires stride height to be constant data"},
  };
  // The multiplier goes in ahead of the activation, so missing constants are reported in operand
  // order.
  if (layout.multiplierExplicit != nullptr) constants.push_back({9, layout.multiplierExplicit});
  constants.push_back({9 + s, "Requires activation to be constant data"});
  if (!requireConstant(ins, model, constants)) return false;
  if (!readInt(model, ins[3], &p->left) || !readInt(model, ins[4], &p->right) ||
      !readInt(model, ins[5], &p->top) || !readInt(model, ins[6], &p->bottom) ||
      !readInt(model, ins[7], &p->strideWidth) || !readInt(model, ins[8], &p->strideHeight) ||
      (s == 1 && !readInt(model, ins[9], &p->multiplier))) {
    return false;
  }
  // The layout flag is optional. CONV_2D has it with 11 or 13 inputs, the depthwise form with 12
  // or 14; a shorter list has no flag to examine.
  if (n >= 11 + s &&
      !requireNhwcLayout(ins, model, 10 + s, "Data layout NCHW is not supported")) {
    return false;
  }
  // Dilation factors come only with the longest list. The call needs the strides in *p, so it has
  // to follow the reads above.
  if (n == 13 + s && !requireDilationForUnitStrides(ins, model, 11 + s, *p)) return false;
  return true;
}

bool readImplicitConvolution(const Indices& ins, const OsprinModel* model,
                             const ConvolutionLayout& layout, const Shape& input,
                             const Shape& filter, ConvolutionParameters* p) {
  // Operand 3 is the padding scheme, and 4 and 5 are the strides. The multiplier, if there is one,
  // is at 6. Activation is at 6 + s, the layout flag at 7 + s, and the dilation factors at 8 + s
  // and 9 + s.
  const size_t n = ins.size();
  const size_t s = layout.shift;
  std::vector<ConstantRequirement> constants = {
      {3, "Requires implicit padding scheme to be constant data"},
      {4, "Requires stride width to be constant data"},
      {5, "Requires stride height to be constant data"},
  };
  if (layout.multiplierImplicit != nullptr) constants.push_back({6, layout.multiplierImplicit});
  constants.push_back({6 + s, "Requires activation to be constant data"});
  if (!requireConstant(ins, model, constants)) return false;
  int32_t scheme = 0;
  // The multiplier is read only for the depthwise layout; for CONV_2D position 6 holds the
  // activation, and p->multiplier keeps its default of 1.
  if (!readInt(model, ins[3], &scheme) || !readInt(model, ins[4], &p->strideWidth) ||
      !readInt(model, ins[5], &p->strideHeight) ||
      (s == 1 && !readInt(model, ins[6], &p->multiplier)) || !requirePaddingScheme(scheme)) {
    return false;
  }
  if (n >= 8 + s && !requireNhwcLayout(ins, model, 7 + s, "Data layout NCHW is not supported")) {
    return false;
  }
  if (n == 10 + s && !requireDilationForUnitStrides(ins, model, 8 + s, *p)) return false;
  // VALID leaves the four pads at their initial 0. For SAME they are derived per axis, so both
  // schemes hand the shape rule explicit pads just as the explicit form does.
  if (scheme == kSameScheme) {
    // Dimension 2 is the width and dimension 1 the height, which holds because an NCHW flag was
    // refused above. Width 7 with stride 2 and filter 3 gives 4 outputs that need 9 elements, so
    // left and right become 1 each.
    const AxisPadding width =
        samePadding(static_cast<int32_t>(getSizeOfDimension(input, 2)), p->strideWidth,
                    static_cast<int32_t>(getSizeOfDimension(filter, 2)));
    const AxisPadding height =
        samePadding(static_cast<int32_t>(getSizeOfDimension(input, 1)), p->strideHeight,
                    static_cast<int32_t>(getSizeOfDimension(filter, 1)));
    p->left = width.head;
    p->right = width.tail;
    p->top = height.head;
    p->bottom = height.tail;
  }
  return true;
}

// Steps shared by CONV_2D and DEPTHWISE_CONV_2D once the count has been accepted: constant
// weights, the form, its parameters.
bool readConvolution(const Indices& ins, const OsprinModel* model,
                     const ConvolutionLayout& layout, const Shape& input, const Shape& filter,
                     ConvolutionParameters* p) {
  // A CONV_2D with 10 inputs may be the implicit form with layout and dilation or the explicit
  // form without them. Operand 7 settles it: a BOOL is the implicit form's layout flag, an INT32
  // the explicit form's stride width. For the depthwise form the deciding operand is 8. The bare
  // count 7 + s is tested first, because such a list has no operand at 7 + s to look at.
  const size_t n = ins.size();
  const size_t s = layout.shift;
  // The implicit and explicit forms share counts; the type of the input after the
  // activation of the short form tells them apart.
  const bool implicitForm =
      n == 7 + s || (n > 7 + s && isScalarType(model, ins[7 + s], OperandType::BOOL));
  // The explicit form needs at least 10 + s inputs, so a CONV_2D with 8 inputs whose last one is
  // not a BOOL matches neither form and ends at the message below.
  const bool explicitForm =
      !implicitForm && n >= 10 + s && isScalarType(model, ins[7 + s], OperandType::SCALAR_INT32);
  // The range test has to follow the reader, which fills *p. It therefore also covers the pads
  // computed for SAME.
  if (implicitForm) {
    return readImplicitConvolution(ins, model, layout, input, filter, p) && requireWindowSteps(*p);
  }
  if (explicitForm) return readExplicitConvolution(ins, model, layout, p) && requireWindowSteps(*p);
  KREO_LOG_AT(DEBUG) << "Unknown number of parameters in conv";
  return false;
}

bool isDepthwiseFilterWidth(uint32_t width) { return width == 3 || width == 5 || width == 7; }

}  // namespace

// Counts 7, 8 and 10 can be the implicit form and 10, 11 and 13 the explicit one. Counts such as 9
// or 12 must be stopped here, because readConvolution compares with exact totals and would pass
// over an incomplete pair of dilation factors.
bool conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!isOneOf(ins.size(), {7, 8, 10, 11, 13})) {
    KREO_LOG_AT(DEBUG) << "Need 7,8,10,11 or 13 inputs for prepare::conv_2d";
    return false;
  }
  // The accepted counts already guarantee seven inputs; this call adds the validity of each index
  // and the presence of an output.
  if (!operandsUsable(ins, outs, model, 7, 1)) return false;
  if (!requireFilterAndBiasConstant(ins, model, kConvLayout.name)) return false;
  const Shape input = model->getShape(ins[0]);
  const Shape filter = model->getShape(ins[1]);
  const Shape bias = model->getShape(ins[2]);
  ConvolutionParameters p;
  if (!readConvolution(ins, model, kConvLayout, input, filter, &p)) return false;
  // The shape starts as a copy of the declared one, so any field that the shape rule does not set
  // keeps its declared value when the shape is stored.
  Shape output = model->getShape(outs[0]);
  const bool ok = convPrepare(input, filter, bias, p.left, p.right, p.top, p.bottom,
                              p.strideWidth, p.strideHeight, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

// Takes the same path as conv_2d with each accepted count one higher for the multiplier, then adds
// limits on filter size, stride width and channel count before the shape is inferred.
bool depthwise_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!isOneOf(ins.size(), {8, 9, 11, 12, 14})) {
    KREO_LOG_AT(DEBUG) << "Need 8, 9, 11, 12 or 14 inputs for prepare::depthwise_conv_2d";
    return false;
  }
  if (!operandsUsable(ins, outs, model, 8, 1)) return false;
  if (!requireFilterAndBiasConstant(ins, model, kDepthwiseLayout.name)) return false;
  const Shape input = model->getShape(ins[0]);
  const Shape filter = model->getShape(ins[1]);
  const Shape bias = model->getShape(ins[2]);
  ConvolutionParameters p;
  if (!readConvolution(ins, model, kDepthwiseLayout, input, filter, &p)) return false;

  // The DSP's depthwise kernels cover these filters and strides only.
  const uint32_t filterHeight = getSizeOfDimension(filter, 1);
  const uint32_t filterWidth = getSizeOfDimension(filter, 2);
  // All four values must be 1 for the exemption from both filter tests below. A 1 x 1 filter with
  // stride 2 is not exempt and fails on its height.
  const bool pointwise =
      filterHeight == 1 && filterWidth == 1 && p.strideWidth == 1 && p.strideHeight == 1;
  // A filter of height 1 and width 3 is refused here, while height 2 with width 3 passes both
  // filter tests.
  if (filterHeight < 2 && !pointwise) {
    KREO_LOG_AT(DEBUG) << "Filter height of 1 not optimized; except for the case of filter 1 x 1"
                          " and stride 1 x 1";
    return false;
  }
  if (!isDepthwiseFilterWidth(filterWidth) && !pointwise) {
    KREO_LOG_AT(DEBUG) << "Only filter widths of 3,5 or 7 are optimized; except for the case of"
                          " filter 1 x 1 and stride 1 x 1";
    return false;
  }
  // This limits the width only; a stride height of 3 passes, since requireWindowSteps asks for no
  // more than at least 1.
  if (p.strideWidth != 1 && p.strideWidth != 2) {
    KREO_LOG_AT(DEBUG) << "Only stride widths of 1 or 2 are optimized";
    return false;
  }
  // The filter's depth is the input's channels times the multiplier.
  if (!requireAtLeast(p.multiplier, 1, "Depth multiplier")) return false;
  // The product is formed in 64 bits so that a large multiplier cannot wrap into a match. With 32
  // input channels and a multiplier of 2, the filter's depth must be 64.
  if (int64_t{getSizeOfDimension(input, 3)} * p.multiplier != getSizeOfDimension(filter, 3)) {
    KREO_LOG_AT(DEBUG) << "Depth multiplier " << p.multiplier << " does not make "
                       << getSizeOfDimension(input, 3) << " channels the filter's "
                       << getSizeOfDimension(filter, 3);
    return false;
  }
  Shape output = model->getShape(outs[0]);
  const bool ok = depthwiseConvPrepare(input, filter, bias, p.left, p.right, p.top, p.bottom,
                                       p.strideWidth, p.strideHeight, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

namespace {

// Serves the grouped and transposed checks, whose messages do not name the operation. Both call it
// after confirming at least three inputs.
bool requireUnnamedFilterAndBiasConstant(const Indices& ins, const OsprinModel* model) {
  return requireConstant(ins, model,
                         {{1, "requires filter to be constant data"},
                          {2, "requires bias to be constant data"}});
}

// The layout of grouped and transposed convolutions: constant is tested with the other
// parameters, so only the value is examined here.
bool requireNhwcValue(const Indices& ins, const OsprinModel* model, size_t input) {
  bool nchw = false;
  if (!readFlag(model, ins[input], &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "NCHW not supported";
    return false;
  }
  return true;
}

// The groups split the input's channels into the filter's depth, and the output channels
// evenly.
bool requireGroups(const Indices& ins, const OsprinModel* model, size_t position) {
  int32_t groups = 0;
  // The lower bound must hold before the group count is used below: 0 would divide by zero in the
  // remainder, and a negative count would turn into a large unsigned one.
  if (!readInt(model, ins[position], &groups) || !requireAtLeast(groups, 1, "Number of groups")) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  const Shape filter = model->getShape(ins[1]);
  // With 32 input channels and 4 groups, the filter's depth must be 8, as 8 * 4 = 32. Its
  // dimension 0, the output channels, must be a multiple of 4: 64 passes and 6 does not.
  if (int64_t{getSizeOfDimension(filter, 3)} * groups != getSizeOfDimension(input, 3) ||
      getSizeOfDimension(filter, 0) % static_cast<uint32_t>(groups) != 0) {
    KREO_LOG_AT(DEBUG) << groups << " groups do not split " << getSizeOfDimension(input, 3)
                       << " input channels into filters of depth " << getSizeOfDimension(filter, 3)
                       << " and " << getSizeOfDimension(filter, 0) << " output channels";
    return false;
  }
  return true;
}

}  // namespace

// Twelve inputs select the explicit padding form, and other counts are handled as the implicit
// one. The check infers no output shape, so it asks for no outputs, though any that are given must
// be valid operands.
bool grouped_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 3, 0)) return false;
  if (!requireUnnamedFilterAndBiasConstant(ins, model)) return false;
  if (ins.size() == 12) {
    if (!requireConstant(ins, model,
                         {{3, "Requires left padding to be constant data"},
                          {4, "Requires right padding to be constant data"},
                          {5, "Requires top padding to be constant data"},
                          {6, "Requires bottom padding to be constant data"},
                          {7, "Requires stride width to be constant data"},
                          {8, "Requires stride height to be constant data"},
                          {9, "Requires number of groups to be constant data"},
                          {10, "Requires activation to be constant data"},
                          {11, "Requires data layout to be constant data"}})) {
      return false;
    }
    ConvolutionParameters p;
    if (!readInt(model, ins[3], &p.left) || !readInt(model, ins[4], &p.right) ||
        !readInt(model, ins[5], &p.top) || !readInt(model, ins[6], &p.bottom) ||
        !readInt(model, ins[7], &p.strideWidth) || !readInt(model, ins[8], &p.strideHeight) ||
        !requireWindowSteps(p) || !requireGroups(ins, model, 9)) {
      return false;
    }
    const Shape input = model->getShape(ins[0]);
    const Shape filter = model->getShape(ins[1]);
    // Sizes, strides and filter are passed width first, so dimension 2 comes before dimension 1.
    // Explicit pads are accepted only if getPadding finds a padding type for them; NN_PAD_NA is
    // treated as a refusal.
    const osprin_nn_padding_type padding =
        getPadding(static_cast<int32_t>(getSizeOfDimension(input, 2)),
                   static_cast<int32_t>(getSizeOfDimension(input, 1)), p.strideWidth,
                   p.strideHeight, static_cast<int32_t>(getSizeOfDimension(filter, 2)),
                   static_cast<int32_t>(getSizeOfDimension(filter, 1)), p.left, p.right, p.top,
                   p.bottom);
    if (padding == NN_PAD_NA) {
      KREO_LOG_AT(DEBUG) << "failed paddingParameters.implicit_padding != NN_PAD_NA ("
                         << static_cast<uint32_t>(padding) << " != " << 0
                         << "): Unknown padding";
      return false;
    }
    return requireNhwcValue(ins, model, 11);
  }
  // Any other count is the implicit form, which names nine inputs.
  if (ins.size() < 9) {
    KREO_LOG_AT(DEBUG) << "Need 9 or 12 inputs for grouped_conv_2d";
    return false;
  }
  // At least nine inputs are certain by now, so positions 3 to 8 exist.
  if (!requireConstant(ins, model,
                       {{3, "Requires implicit padding scheme to be constant data"},
                        {4, "Requires stride width to be constant data"},
                        {5, "Requires stride height to be constant data"},
                        {6, "Requires number of groups to be constant data"},
                        {7, "Requires activation to be constant data"},
                        {8, "Requires data layout to be constant data"}})) {
    return false;
  }
  ConvolutionParameters p;
  int32_t scheme = 0;
  // The scheme is only validated here and no pads are derived from it. The pads in p stay 0, so
  // requireWindowSteps in effect tests just the strides.
  if (!readInt(model, ins[3], &scheme) || !readInt(model, ins[4], &p.strideWidth) ||
      !readInt(model, ins[5], &p.strideHeight) || !requirePaddingScheme(scheme) ||
      !requireWindowSteps(p) || !requireGroups(ins, model, 6)) {
    return false;
  }
  return requireNhwcValue(ins, model, 8);
}

bool transpose_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 3, 0)) return false;
  if (!requireUnnamedFilterAndBiasConstant(ins, model)) return false;
  // Each accepted form sets this to its last operand, 8 or 10, and any other count returns early,
  // so the initial 0 never reaches the layout test at the end.
  size_t layoutInput = 0;
  if (ins.size() == 9) {
    // The output shape at position 3 moves the scheme and strides one place on from the grouped
    // form. It only has to be constant; its contents are not read here.
    if (!requireConstant(ins, model,
                         {{3, "Requires output tensor shape to be constant data"},
                          {4, "Requires implicit padding scheme to be constant data"},
                          {5, "Requires stride width to be constant data"},
                          {6, "Requires stride height to be constant data"},
                          {7, "Requires activation to be constant data"},
                          {8, "Requires data layout to be constant data"}})) {
      return false;
    }
    // These parameters live only inside this branch: they are read to test their ranges and then
    // dropped, as no shape rule follows.
    ConvolutionParameters p;
    int32_t scheme = 0;
    if (!readInt(model, ins[4], &scheme) || !readInt(model, ins[5], &p.strideWidth) ||
        !readInt(model, ins[6], &p.strideHeight) || !requirePaddingScheme(scheme) ||
        !requireWindowSteps(p)) {
      return false;
    }
    layoutInput = 8;
  } else if (ins.size() == 11) {
    if (!requireConstant(ins, model,
                         {{3, "Requires left padding to be constant data"},
                          {4, "Requires right padding to be constant data"},
                          {5, "Requires top padding to be constant data"},
                          {6, "Requires bottom padding to be constant data"},
                          {7, "Requires stride width to be constant data"},
                          {8, "Requires stride height to be constant data"},
                          {9, "Requires activation to be constant data"},
                          {10, "Requires data layout to be constant data"}})) {
      return false;
    }
    // Unlike the grouped check, this form does not match the pads to a padding type; they only
    // have to be non-negative.
    ConvolutionParameters p;
    if (!readInt(model, ins[3], &p.left) || !readInt(model, ins[4], &p.right) ||
        !readInt(model, ins[5], &p.top) || !readInt(model, ins[6], &p.bottom) ||
        !readInt(model, ins[7], &p.strideWidth) || !readInt(model, ins[8], &p.strideHeight) ||
        !requireWindowSteps(p)) {
      return false;
    }
    layoutInput = 10;
  } else {
    KREO_LOG_AT(DEBUG) << "Need 9 or 11 inputs for transpose_conv_2d";
    return false;
  }
  // Both forms have required this flag to be constant by now, so only its value is left to test.
  return requireNhwcValue(ins, model, layoutInput);
}

// Weights and bias may be computed at run time, unlike the filters and biases of the convolutions
// above. Only the activation has to be constant, and its value is not examined here.
bool fully_connected(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 4, 1)) return false;
  if (!requireConstant(ins, model, {{3, "Requires activation to be constant data"}})) {
    return false;
  }
  const Shape input = model->getShape(ins[0]);
  const Shape weights = model->getShape(ins[1]);
  const Shape bias = model->getShape(ins[2]);
  Shape output = model->getShape(outs[0]);
  // The shape rule is the only test of how input, weights and bias fit together; its refusal
  // becomes this check's result through storeInferredShape.
  const bool ok = fullyConnectedPrepare(input, weights, bias, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
