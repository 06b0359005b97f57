// The main limits of each check in words, one entry per operation type of the check table;
// docs/operations.md is made from the table and these (tools/operations_doc), and a test keeps
// the two to the same operation types. Change the words here when a check changes what it
// takes. Rules every operation shares (known output extents, at most four dimensions, only
// the batch left unknown) are the support query's and are said once in the document.
#include "OsprinOperationsCheck.h"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

// Holds the limits of the operation checks as text for readers, keyed by operation type. Wordings
// that several operations share are constants, and the table below combines them with the entries
// written out in full; getOperationCheckLimits hands the table out. No check consults these words,
// so changing them changes no behavior, and a changed check does not change them. Editing a shared
// constant rewrites every entry that uses it: this one serves LOGISTIC, RELU, RELU1, RELU6, TANH
// and HARD_SWISH, while SOFTMAX has its own text because it also takes beta.
constexpr const char kUnaryElementWise[] = "One input of at most four dimensions.";
// Used by the six comparison operations, which also share one rule in the code: compare refuses
// any count but 2. If one of them gains a limit of its own, give its entry separate words instead
// of extending these.
constexpr const char kComparison[] = "Exactly two inputs.";
// Used by MAXIMUM and MINIMUM, whose checks ask nothing beyond operandsUsable. QUANTIZE ends with
// the same words but spells them out, because its entry also names the input type; a change here
// does not reach it.
constexpr const char kAnyForm[] = "Every form the host hands over.";
// Used by ARGMAX, ARGMIN and EXPAND_DIMS. GATHER and L2_NORMALIZATION have similar limits but
// their own text: the first also needs a known rank and batch, and the second may come without an
// axis.
constexpr const char kAxisConstant[] = "Axis constant, naming a dimension of the input.";
// Used by MEAN, REDUCE_MAX, REDUCE_MIN and REDUCE_SUM. Both parameters must be known when
// compiling. As an example of the rank limit, an input of four dimensions has axes 0 to 3, so an
// axis of 4 names nothing and is refused.
constexpr const char kReduction[] =
    "Axes (1-D int32) and keep-dims constant; axes within the input's rank.";
// Has no closing full stop because both users continue it: MAX_POOL_2D adds only the stop,
// AVERAGE_POOL_2D a further clause on explicit pads. Keep it open-ended when editing. The last
// clause counts the pads as part of the input: a filter of width 5 fits an input of width 3 with
// one pad on each side, since 3 + 1 + 1 = 5, but not the same input without pads.
constexpr const char kPoolWindow[] =
    "4-D NHWC input; padding (implicit scheme SAME or VALID, or explicit pads of at least 0), "
    "strides, filter size and activation constant; strides and filter sizes at least 1; the "
    "window fits in the padded input";

// One entry per operation type, pairing the type with its words. The pooling entries wrap the
// shared constant in std::string because two character arrays cannot be joined with +. Some
// entries build on others, so edit them together: DEPTHWISE_CONV_2D refers to CONV_2D, and its
// counts 8, 9, 11, 12 and 14 are those of CONV_2D (7, 8, 10, 11 and 13) plus one for the
// multiplier. ADD differs from MUL and SUB on purpose: shapes {4, 1} and {1, 3} need both sides
// stretched, which the words for ADD exclude.
const std::vector<OperationLimits> kLimits = {
    {OperationType::ADD,
     "Two inputs of one type and at most four dimensions, equal or broadcast by stretching one "
     "of them; activation constant."},
    {OperationType::AVERAGE_POOL_2D,
     std::string(kPoolWindow) +
         "; explicit pads none or those SAME gives (pad values would enter the average)."},
    {OperationType::CONCATENATION,
     "At least two inputs and the axis; axis constant, the depth (3) for 4-D inputs; inputs of "
     "one type and rank that agree off the axis."},
    {OperationType::CONV_2D,
     "7, 8, 10, 11 or 13 inputs (implicit or explicit padding); filter and bias constant; 4-D "
     "input and filter, NHWC; padding (scheme SAME or VALID, or pads of at least 0), strides "
     "(at least 1) and activation constant; dilation constant, at least 1, and other than 1 "
     "only with strides of 1; filter of the input's type, the other 8-bit type or per-channel "
     "symmetric, int32 bias; the filter fits in the padded input."},
    {OperationType::DEPTHWISE_CONV_2D,
     "As CONV_2D with 8, 9, 11, 12 or 14 inputs and the multiplier constant, making the "
     "input's channels the filter's depth; filter height of at least 2 and width 3, 5 or 7, or "
     "a 1x1 filter with strides of 1; stride width 1 or 2."},
    {OperationType::DEPTH_TO_SPACE,
     "Block size constant, at least 1, its square dividing the depth; the layout, when given, "
     "constant and NHWC."},
    {OperationType::DEQUANTIZE,
     "8-bit input to a 32-bit float output of the same rank (no half precision); the output's "
     "extents may be left unknown."},
    {OperationType::FULLY_CONNECTED,
     "Activation constant; input of at least two dimensions whose elements make whole rows of "
     "the weights' width; 2-D weights of the input's type or the other 8-bit type; 1-D int32 bias "
     "of one value per unit."},
    {OperationType::L2_NORMALIZATION, "The axis, when given, constant and naming a dimension."},
    {OperationType::LOGISTIC, kUnaryElementWise},
    {OperationType::MAX_POOL_2D, std::string(kPoolWindow) + "."},
    {OperationType::MUL,
     "Two inputs of one type and at most four dimensions, broadcast on either side; activation "
     "constant."},
    {OperationType::RELU, kUnaryElementWise},
    {OperationType::RELU1, kUnaryElementWise},
    {OperationType::RELU6, kUnaryElementWise},
    {OperationType::RESHAPE,
     "Output shape constant, with at most one -1 and no other negative size; as many elements "
     "as the input."},
    {OperationType::RESIZE_BILINEAR,
     "4-D input; output width and height constant and at least 1 (as sizes, or as scales of "
     "the input); the output's scale and zero point those of the input; layout (NHWC), align "
     "corners and half-pixel centers constant when given."},
    {OperationType::SOFTMAX, "The input (at most four dimensions) and beta: exactly two inputs."},
    {OperationType::SPACE_TO_DEPTH,
     "Exactly two inputs; block size constant, at least 1, dividing the height and the width."},
    {OperationType::TANH, kUnaryElementWise},
    {OperationType::BATCH_TO_SPACE_ND,
     "Exactly two inputs; 4-D input; block sizes constant, of shape (2), at least 1, their "
     "product dividing the batch."},
    {OperationType::MEAN, kReduction},
    {OperationType::PAD,
     "Paddings constant, of shape (rank, 2) and at least 0; the output's extents those the "
     "paddings give."},
    {OperationType::SPACE_TO_BATCH_ND,
     "Exactly three inputs; 4-D input; block sizes (shape (2), at least 1) and paddings (shape "
     "(2, 2), at least 0) constant; each padded extent a whole number of blocks."},
    {OperationType::SQUEEZE,
     "The axes, when given, constant and 1-D, naming only dimensions of extent 1 (no negative "
     "axis)."},
    {OperationType::STRIDED_SLICE,
     "Begin, end, strides and the three masks constant; one stride per dimension, none 0."},
    {OperationType::SUB,
     "Two inputs of one type and at most four dimensions, broadcast on either side; activation "
     "constant."},
    {OperationType::TRANSPOSE,
     "Permutation constant (omitted: the dimensions reversed), 1-D with one index per "
     "dimension, each dimension once; the output's extents those it gives."},
    {OperationType::ARGMAX, kAxisConstant},
    {OperationType::ARGMIN, kAxisConstant},
    {OperationType::AXIS_ALIGNED_BBOX_TRANSFORM,
     "16-bit asymmetric boxes (input 0) and image information (input 3)."},
    {OperationType::BOX_WITH_NMS_LIMIT,
     "Maximum number of selected boxes constant and not negative; every graph input declares "
     "its batch."},
    {OperationType::CAST,
     "Between the same type (quantized types take the output's range); float or int32 to float, "
     "int32 or either 8-bit type; TENSOR_QUANT8 to float, int32 or TENSOR_QUANT8_SIGNED."},
    {OperationType::CHANNEL_SHUFFLE,
     "Input of known rank and batch; groups and axis constant; the axis names a dimension the "
     "groups divide."},
    {OperationType::EQUAL, kComparison},
    {OperationType::EXPAND_DIMS, kAxisConstant},
    {OperationType::GATHER, "Input of known rank and batch; axis constant, naming a dimension."},
    {OperationType::GENERATE_PROPOSALS,
     "TENSOR_QUANT8 box deltas; maximum number of boxes constant and not negative; strides, "
     "pre-suppression count, overlap threshold and minimum size constant; NHWC; "
     "TENSOR_QUANT16_ASYMM box coordinates out; the number of regions left unknown in the "
     "outputs; the batch split output may be left out."},
    {OperationType::GREATER, kComparison},
    {OperationType::GREATER_EQUAL, kComparison},
    {OperationType::GROUPED_CONV_2D,
     "9 (implicit padding) or 12 (explicit) inputs; filter, bias, padding, strides, groups, "
     "activation and layout constant; NHWC; scheme SAME or VALID, explicit pads none or those "
     "SAME gives; strides at least 1; the groups split the input's channels into the filter's "
     "depth and the output channels evenly."},
    {OperationType::HEATMAP_MAX_KEYPOINT, "Bounding boxes and layout constant."},
    {OperationType::LESS, kComparison},
    {OperationType::LESS_EQUAL, kComparison},
    {OperationType::MAXIMUM, kAnyForm},
    {OperationType::MINIMUM, kAnyForm},
    {OperationType::NOT_EQUAL, kComparison},
    {OperationType::PAD_V2,
     "Input of known rank and batch; paddings (a pair of at least 0 per dimension) and the pad "
     "value constant."},
    {OperationType::PRELU,
     "Alpha of extent 1 in every dimension but its last, which is the input's depth."},
    {OperationType::QUANTIZE, "From 32-bit float; every form the host hands over."},
    {OperationType::QUANTIZED_16BIT_LSTM,
     "The eight weight tensors and four gate biases constant; a hidden-state output of at least "
     "two dimensions whose size is a multiple of 16."},
    {OperationType::REDUCE_MAX, kReduction},
    {OperationType::REDUCE_MIN, kReduction},
    {OperationType::REDUCE_SUM, kReduction},
    {OperationType::ROI_ALIGN,
     "Output height and width (at least 1), sampling points (at least 0) and layout constant; "
     "height and width ratios constant and positive; NHWC."},
    {OperationType::SELECT,
     "Boolean condition of at most four dimensions; both value inputs 8-bit asymmetric."},
    {OperationType::SLICE,
     "Begin and size constant, one per dimension; each window starts inside the input and, of "
     "a size of at least 1 (or -1: to the end), ends inside it."},
    {OperationType::SPLIT,
     "Axis and number of splits constant; as many outputs as splits; the axis names a "
     "dimension the splits divide."},
    {OperationType::TILE, "Multiples constant, one of at least 1 per dimension."},
    {OperationType::TOPK_V2,
     "Number of top elements constant, from 1 to the last extent; values of the input's type; "
     "input and outputs of one rank."},
    {OperationType::TRANSPOSE_CONV_2D,
     "9 (implicit padding, with the output shape) or 11 (explicit) inputs; filter, bias and "
     "every parameter constant; NHWC; scheme SAME or VALID, pads at least 0, strides at least 1."},
    {OperationType::RESIZE_NEAREST_NEIGHBOR,
     "4 to 6 inputs: the layout constant and NHWC; input of known rank; output width and height "
     "constant and at least 1; align corners and half-pixel centers constant when given."},
    {OperationType::QUANTIZED_LSTM,
     "32 inputs and 3 outputs; weights, biases, projection, layer-normalization weights, clips, "
     "gate scales and the hidden state's quantization constant; projection clip 0; no peephole "
     "weights."},
    {OperationType::HARD_SWISH, kUnaryElementWise},
    {OperationType::OEM_LSTM,
     "Keyed on the type of input 1; 6 inputs and 4 outputs; weights (input 3) and bias "
     "(input 4) constant."},
    {OperationType::OEM_SPLIT,
     "Keyed on the type of input 1; 4 inputs; the number of splits (input 2) equals the number "
     "of outputs; axis constant, naming a dimension (a negative one counts from the end) that "
     "the splits divide."},
};

}  // namespace

// Returns a reference to the one table, so nothing is copied, the caller cannot change it, and it
// stays valid while the program runs. The table is filled during static initialization; an
// initializer of a global in another source file must not call this, as it could run before the
// table exists.
const std::vector<OperationLimits>& getOperationCheckLimits() { return kLimits; }

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
