// Checks of pooling, activations, normalization and element-wise operations.
#include <string>

#include "OsprinLog.h"
#include "OsprinOperationsCheckSupport.h"
#include "OsprinOperationsPrepare.h"
#include "OsprinUtils.h"

// Decides whether a model's pooling, activation, normalization, arithmetic, comparison and
// conversion operations come in a form the DSP takes. A check passes its operands through
// operandsUsable before it looks at their shapes or types, and requires a parameter to be constant
// before it reads its value. The first failed step ends the check with false. Pooling,
// activations, arithmetic and dequantize go on to compute the output shape from the inputs and
// hand it, with the outcome of that computation, to storeInferredShape. The remaining checks only
// judge and infer no shape.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsCheck"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

// The implicit scheme code for which readImplicitPool computes pads. Any other code that
// requirePaddingScheme lets through leaves the pads at 0.
constexpr int32_t kSameScheme = 1;

// Window geometry in one form for both input layouts, so that poolFamily can treat them alike. The
// zero defaults matter: pads of 0 stand when no padding is computed, while a stride or filter size
// still at 0 fails the later test for at least 1.
struct PoolParameters {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
  int32_t strideWidth = 0;
  int32_t strideHeight = 0;
  int32_t filterWidth = 0;
  int32_t filterHeight = 0;
};

// Here input is a position in ins, not an operand index; ins[input] gives the operand index that
// readFlag needs. A true flag means NCHW and is refused, since the pooling code takes height from
// dimension 1 and width from dimension 2.
bool requirePoolNhwc(const Indices& ins, const OsprinModel* model, size_t input) {
  if (!requireConstant(ins, model, {{input, "Requires data layout to be constant data"}})) {
    return false;
  }
  bool nchw = false;
  if (!readFlag(model, ins[input], &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "Currently does not support NCHW data layout";
    return false;
  }
  return true;
}

// Handles the forms with 7 or 8 inputs, where a scheme code stands in for the four pads. The
// activation at 6 must be constant, but its value is not read here. On false, p may be only partly
// filled and must not be used.
bool readImplicitPool(const Indices& ins, const OsprinModel* model, const Shape& input,
                      PoolParameters* p) {
  if (!requireConstant(ins, model,
                       {{1, "Requires implicit padding scheme to be constant data"},
                        {2, "Requires stride width to be constant data"},
                        {3, "Requires stride height to be constant data"},
                        {4, "Requires filter width to be constant data"},
                        {5, "Requires filter height to be constant data"},
                        {6, "Requires activation to be constant data"}})) {
    return false;
  }
  int32_t scheme = 0;
  if (!readInt(model, ins[1], &scheme) || !readInt(model, ins[2], &p->strideWidth) ||
      !readInt(model, ins[3], &p->strideHeight) || !readInt(model, ins[4], &p->filterWidth) ||
      !readInt(model, ins[5], &p->filterHeight) || !requirePaddingScheme(scheme)) {
    return false;
  }
  if (scheme == kSameScheme) {
    // With NHWC shapes dimension 2 is the width and dimension 1 the height: for {1, 20, 30, 8},
    // left and right come from 30, top and bottom from 20.
    const AxisPadding width = samePadding(static_cast<int32_t>(getSizeOfDimension(input, 2)),
                                          p->strideWidth, p->filterWidth);
    const AxisPadding height = samePadding(static_cast<int32_t>(getSizeOfDimension(input, 1)),
                                           p->strideHeight, p->filterHeight);
    p->left = width.head;
    p->right = width.tail;
    p->top = height.head;
    p->bottom = height.tail;
  }
  // Only the form with 8 inputs carries a layout flag, at position 7. With 7 inputs the data is
  // taken as NHWC.
  return ins.size() != 8 || requirePoolNhwc(ins, model, 7);
}

// Handles the forms with 10 or 11 inputs. The four pads take positions 1 to 4, so strides, filter
// sizes and activation sit three places later than in the implicit form: stride width is at 5
// instead of 2. The ranges of the values are left to poolFamily.
bool readExplicitPool(const Indices& ins, const OsprinModel* model, PoolParameters* p) {
  if (!requireConstant(ins, model,
                       {{1, "Requires left padding to be constant data"},
                        {2, "Requires right padding to be constant data"},
                        {3, "Requires top padding to be constant data"},
                        {4, "Requires bottom padding to be constant data"},
                        {5, "Requires stride width to be constant data"},
                        {6, "Requires stride height to be constant data"},
                        {7, "Requires filter width to be constant data"},
                        {8, "Requires filter height to be constant data"},
                        {9, "Requires activation to be constant data"}})) {
    return false;
  }
  if (ins.size() == 11 && !requirePoolNhwc(ins, model, 10)) return false;
  // The activation code does not affect the geometry and is not passed on, but failing to read it
  // still fails the check.
  int32_t activationCode = 0;
  return readInt(model, ins[1], &p->left) && readInt(model, ins[2], &p->right) &&
         readInt(model, ins[3], &p->top) && readInt(model, ins[4], &p->bottom) &&
         readInt(model, ins[5], &p->strideWidth) && readInt(model, ins[6], &p->strideHeight) &&
         readInt(model, ins[7], &p->filterWidth) && readInt(model, ins[8], &p->filterHeight) &&
         readInt(model, ins[9], &activationCode);
}

// Explicit pads that are neither none nor SAME would need a pad node, which average pooling
// cannot take: the pad values would enter the average.
bool requireAveragePoolPadding(const Shape& inShape, const PoolParameters& p) {
  // Arguments go width before height, hence dimension 2 before dimension 1. They are all plain
  // integers, so a swapped pair would compile and quietly classify the wrong padding.
  const osprin_nn_padding_type padding = getPadding(
      static_cast<int32_t>(getSizeOfDimension(inShape, 2)),
      static_cast<int32_t>(getSizeOfDimension(inShape, 1)), p.strideWidth, p.strideHeight,
      p.filterWidth, p.filterHeight, p.left, p.right, p.top, p.bottom);
  if (padding != NN_PAD_NA) return true;
  KREO_LOG_AT(DEBUG) << "failed getPadding(inShape.dimensions[2], inShape.dimensions[1], "
                        "stride_width, stride_height, filter_width, filter_height, "
                        "padding_left, padding_right, padding_top, padding_bottom) != NN_PAD_NA ("
                     << static_cast<uint32_t>(padding) << " != " << 0 << "): Unknown padding";
  return false;
}

// Shared path of both pooling operations: settle the form by input count, read the geometry, test
// its ranges, then infer the output shape. averagePool adds the limit on explicit pads;
// nameInCountMessage only serves the log line.
bool poolFamily(const Indices& ins, const Indices& outs, OsprinModel* model,
                const char* nameInCountMessage, bool averagePool) {
  if (!isOneOf(ins.size(), {7, 8, 10, 11})) {
    KREO_LOG_AT(DEBUG) << "Need 7,8,10 or 11 inputs for prepare::" << nameInCountMessage;
    return false;
  }
  if (!operandsUsable(ins, outs, model, 7, 1)) return false;
  const Shape input = model->getShape(ins[0]);
  PoolParameters p;
  // The count test above leaves 7, 8, 10 and 11, so 10 or more means explicit pads and the rest
  // carry a scheme. A count of 9 never gets here.
  const bool explicitForm = ins.size() >= 10;
  if (explicitForm) {
    if (!readExplicitPool(ins, model, &p)) return false;
    // Only explicit pads need this test, because the implicit form can give nothing but SAME pads
    // or zeros.
    if (averagePool && !requireAveragePoolPadding(input, p)) return false;
  } else if (!readImplicitPool(ins, model, input, &p)) {
    return false;
  }
  // The DSP slides a window of at least one position by at least one, over non-negative pads.
  if (!requireAtLeast(p.strideWidth, 1, "Stride width") ||
      !requireAtLeast(p.strideHeight, 1, "Stride height") ||
      !requireAtLeast(p.filterWidth, 1, "Filter width") ||
      !requireAtLeast(p.filterHeight, 1, "Filter height") ||
      !requireAllAtLeast({p.left, p.right, p.top, p.bottom}, 0, "Padding")) {
    return false;
  }
  // Starts from the shape the model declares for the output; the prepare function then works on
  // this local copy, and storeInferredShape receives it together with ok.
  Shape output = model->getShape(outs[0]);
  const bool ok = genericPoolingPrepare(input, p.left, p.right, p.top, p.bottom, p.strideWidth,
                                        p.strideHeight, p.filterWidth, p.filterHeight, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

bool isQuant8(OperandType type) {
  return type == OperandType::TENSOR_QUANT8 || type == OperandType::TENSOR_QUANT8_SIGNED;
}

// ADD and MUL/SUB differ only in the broadcast rule.
bool elementWise(const Indices& ins, const Indices& outs, OsprinModel* model,
                 bool (*broadcastRule)(const Shape&, const Shape&, Shape*)) {
  // The two values and the activation are examined along with the one output, which makes
  // positions 0 to 2 usable below.
  if (!operandsUsable(ins, outs, model, 3, 1)) return false;
  if (!requireConstant(ins, model, {{2, "Requires activation to be constant data"}})) {
    return false;
  }
  const Shape in1 = model->getShape(ins[0]);
  const Shape in2 = model->getShape(ins[1]);
  Shape output = model->getShape(outs[0]);
  const bool ok = broadcastRule(in1, in2, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

}  // namespace

bool pool(const Indices& ins, const Indices& outs, OsprinModel* model, OperationType type) {
  return poolFamily(ins, outs, model, toString(type), false);
}

bool max_pool_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return pool(ins, outs, model, OperationType::MAX_POOL_2D);
}

bool average_pool_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  // Passing true limits explicit pads to those getPadding recognizes, a limit max pooling does not
  // have.
  return poolFamily(ins, outs, model, "", true);
}

// Shared by all the activations below. numInputs must match exactly, and type only names the
// operation in the log.
bool activation(const Indices& ins, const Indices& outs, OsprinModel* model, size_t numInputs,
                OperationType type) {
  if (numInputs != ins.size()) {
    KREO_LOG_FAILED(DEBUG, numInputs, ==, ins.size())
        << "Need " << numInputs << " input for " << toString(type);
    return false;
  }
  // Only input 0 and output 0 are examined, whatever numInputs says. For softmax the second input
  // is therefore counted but neither examined nor required to be constant here.
  if (!operandsUsable(ins, outs, model, 1, 1)) return false;
  const Shape input = model->getShape(ins[0]);
  Shape output = model->getShape(outs[0]);
  const bool ok = genericActivationPrepare(input, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

bool logistic(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return activation(ins, outs, model, 1, OperationType::LOGISTIC);
}
bool relu(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return activation(ins, outs, model, 1, OperationType::RELU);
}
bool relu1(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return activation(ins, outs, model, 1, OperationType::RELU1);
}
bool relu6(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return activation(ins, outs, model, 1, OperationType::RELU6);
}
// The second input is beta; it has no influence on the output shape.
bool softmax(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return activation(ins, outs, model, 2, OperationType::SOFTMAX);
}
bool tanh(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return activation(ins, outs, model, 1, OperationType::TANH);
}
bool hard_swish(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return activation(ins, outs, model, 1, OperationType::HARD_SWISH);
}

bool elementWiseAddCheck(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return elementWise(ins, outs, model, addPrepare);
}

// Serves MUL and SUB, which take the broadcast rule of addMulPrepare instead of the one ADD uses.
bool elementWiseOpCheck(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return elementWise(ins, outs, model, addMulPrepare);
}

// The exact count is tested first, so a third input is refused rather than ignored. No output is
// examined and no shape is inferred.
bool compare(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (2 != ins.size()) {
    KREO_LOG_FAILED(DEBUG, 2, ==, ins.size()) << "Need exactly 2 inputs to compare";
    return false;
  }
  return operandsUsable(ins, outs, model, 2, 0);
}

// The DSP takes MAXIMUM, MINIMUM and QUANTIZE in every form the host hands over.
bool maximum(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return operandsUsable(ins, outs, model, 0, 0);
}
bool minimum(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return operandsUsable(ins, outs, model, 0, 0);
}
bool quantize(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return operandsUsable(ins, outs, model, 0, 0);
}

// The DSP has no half-precision tensors.
bool cast(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 1, 1)) return false;
  const OperandType from = model->getOperandInfo(ins[0]).type;
  const OperandType to = model->getOperandInfo(outs[0]).type;
  // Refuses a half-precision output before the pair is looked up, and without a log line.
  if (to == OperandType::TENSOR_FLOAT16) return false;
  // Only the pairs the DSP has a node for compile.
  if (!prepare::lowersCast(from, to)) {
    KREO_LOG_AT(DEBUG) << "CAST from operand type " << static_cast<uint32_t>(from) << " to "
                       << static_cast<uint32_t>(to) << " is not supported";
    return false;
  }
  return true;
}

bool dequantize(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 1, 1)) return false;
  // The type is tested before any shape work, so a refused output never reaches
  // storeInferredShape.
  if (model->getOperandInfo(outs[0]).type == OperandType::TENSOR_FLOAT16) return false;
  const Shape input = model->getShape(ins[0]);
  Shape output = model->getShape(outs[0]);
  const bool ok = dequantizePrepare(input, &output);
  return storeInferredShape(model, outs[0], ok, output);
}

bool select(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 3, 0)) return false;
  // Rank 4 passes and rank 5 does not. Only the condition's rank is tested here; the two value
  // inputs are judged by type alone.
  if (getNumberOfDimensions(model->getShape(ins[0])) >= 5) {
    KREO_LOG_AT(DEBUG) << "Input operand rank must be at most 4D";
    return false;
  }
  return isQuant8(model->getOperandInfo(ins[1]).type) &&
         isQuant8(model->getOperandInfo(ins[2]).type);
}

bool prelu(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 2, 0)) return false;
  const Shape alpha = model->getShape(ins[1]);
  // Both shapes must have dimensions before their last ones are compared, since back() on an empty
  // vector is undefined. That is why the two empty() tests come first in the condition below.
  const Shape input = model->getShape(ins[0]);
  // The DSP scales channels only: alpha is 1 everywhere but its last (depth) dimension.
  bool broadcastable = !alpha.dimensions.empty() && !input.dimensions.empty() &&
                       alpha.dimensions.back() == input.dimensions.back();
  // Stops short of the last dimension, which was already matched to the depth. For an input {1,
  // 16, 16, 8}, alpha {1, 1, 8} passes, {1, 16, 8} fails at i = 1, and {8} passes without entering
  // the loop.
  for (size_t i = 0; broadcastable && i + 1 < alpha.dimensions.size(); ++i) {
    broadcastable = alpha.dimensions[i] == 1;
  }
  if (!broadcastable) {
    KREO_LOG_AT(DEBUG) << "Only support prelu broadcasting of 1,1,1,d alpha tensor";
    return false;
  }
  return true;
}

bool l2_normalization(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 1, 0)) return false;
  // The axis is optional, and only the form with exactly 2 inputs has one to test. Any other count
  // is accepted at this point.
  if (ins.size() != 2) return true;
  if (!requireConstant(ins, model, {{1, "Requires the axis to be constant data"}})) return false;
  int32_t axis = 0;
  // The axis is judged against the rank of input 0, so a constant axis that names no dimension
  // fails just as an unreadable one does.
  return readInt(model, ins[1], &axis) &&
         requireAxis(axis, getNumberOfDimensions(model->getShape(ins[0])));
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
