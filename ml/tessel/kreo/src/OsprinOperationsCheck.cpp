// The check table and the helpers every check family shares.
#include "OsprinOperationsCheckSupport.h"

#include <cstring>
#include <utility>

#include "OsprinLog.h"

// Maps pairs of operation type and operand type to check functions, and supplies the small
// validators that those functions are built from. The table is filled once, on the first request,
// and handed out by const reference afterwards. A check is meant to use the helpers in sequence:
// counts and indices first, then constancy, then reading the values, then their ranges, and last
// the inferred output shape. Each step relies on the one before it, because the later helpers look
// operands up by index. A false result means the operation is refused; operandsUsable and the read
// helpers give it without logging a reason.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsCheck"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

using CheckFunction = bool (*)(const Indices&, const Indices&, OsprinModel*);

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;

// Operations keyed on both 8-bit asymmetric types of their first input.
const std::pair<OperationType, CheckFunction> kQuant8Checks[] = {
    {OperationType::ADD, elementWiseAddCheck},
    {OperationType::AVERAGE_POOL_2D, average_pool_2d},
    {OperationType::CONCATENATION, concatenation},
    {OperationType::CONV_2D, conv_2d},
    {OperationType::DEPTHWISE_CONV_2D, depthwise_conv_2d},
    {OperationType::DEPTH_TO_SPACE, depth_to_space},
    {OperationType::DEQUANTIZE, dequantize},
    {OperationType::FULLY_CONNECTED, fully_connected},
    {OperationType::L2_NORMALIZATION, l2_normalization},
    {OperationType::LOGISTIC, logistic},
    {OperationType::MAX_POOL_2D, max_pool_2d},
    {OperationType::MUL, elementWiseOpCheck},
    {OperationType::RELU, relu},
    {OperationType::RELU1, relu1},
    {OperationType::RELU6, relu6},
    {OperationType::RESHAPE, reshape},
    {OperationType::RESIZE_BILINEAR, resize_bilinear},
    {OperationType::SOFTMAX, softmax},
    {OperationType::SPACE_TO_DEPTH, space_to_depth},
    {OperationType::TANH, tanh},
    {OperationType::BATCH_TO_SPACE_ND, batch_to_space_nd},
    {OperationType::MEAN, mean},
    {OperationType::PAD, pad},
    {OperationType::SPACE_TO_BATCH_ND, space_to_batch_nd},
    {OperationType::SQUEEZE, squeeze},
    {OperationType::STRIDED_SLICE, strided_slice},
    {OperationType::SUB, elementWiseOpCheck},
    {OperationType::TRANSPOSE, transposeCheck},
    {OperationType::ARGMAX, argmax},
    {OperationType::ARGMIN, argmin},
    {OperationType::BOX_WITH_NMS_LIMIT, box_with_nms_limit},
    {OperationType::CHANNEL_SHUFFLE, channel_shuffle},
    {OperationType::EQUAL, compare},
    {OperationType::EXPAND_DIMS, expand_dims},
    {OperationType::GATHER, gather},
    {OperationType::GENERATE_PROPOSALS, generate_proposal},
    {OperationType::GREATER, compare},
    {OperationType::GREATER_EQUAL, compare},
    {OperationType::GROUPED_CONV_2D, grouped_conv_2d},
    {OperationType::HEATMAP_MAX_KEYPOINT, heatmap_max_keypoint},
    {OperationType::LESS, compare},
    {OperationType::LESS_EQUAL, compare},
    {OperationType::MAXIMUM, maximum},
    {OperationType::MINIMUM, minimum},
    {OperationType::NOT_EQUAL, compare},
    {OperationType::PAD_V2, pad_v2},
    {OperationType::PRELU, prelu},
    {OperationType::QUANTIZED_16BIT_LSTM, quantized_16bit_lstm},
    {OperationType::REDUCE_MAX, reduce_ops},
    {OperationType::REDUCE_MIN, reduce_ops},
    {OperationType::REDUCE_SUM, reduce_ops},
    {OperationType::ROI_ALIGN, roi_align},
    {OperationType::SLICE, slice},
    {OperationType::SPLIT, split},
    {OperationType::TILE, tile},
    {OperationType::TOPK_V2, topk},
    {OperationType::TRANSPOSE_CONV_2D, transpose_conv_2d},
    {OperationType::RESIZE_NEAREST_NEIGHBOR, resize_nearest_neighbor},
    {OperationType::HARD_SWISH, hard_swish},
};

// CAST converts values between these input types.
const OperandType kCastInputTypes[] = {
    Q8,
    Q8S,
    OperandType::TENSOR_FP32,
    OperandType::TENSOR_INT32,
    OperandType::TENSOR_QUANT8_SYMM,
    OperandType::TENSOR_BOOL8,
    OperandType::TENSOR_QUANT16_ASYMM,
    OperandType::TENSOR_QUANT16_SYMM,
};

// Operations keyed on one operand type only (for the OEM operations, the type of input 1).
const std::pair<OperationKey, CheckFunction> kSingleTypeChecks[] = {
    {{OperationType::AXIS_ALIGNED_BBOX_TRANSFORM, OperandType::TENSOR_QUANT16_ASYMM},
     axis_aligned_bbox_transform},
    {{OperationType::QUANTIZE, OperandType::TENSOR_FP32}, quantize},
    {{OperationType::SELECT, OperandType::TENSOR_BOOL8}, select},
    {{OperationType::QUANTIZED_LSTM, Q8S}, quantized_lstm},
    {{OperationType::OEM_LSTM, Q8}, oemLstmCheck},
    {{OperationType::OEM_SPLIT, Q8}, oemSplitCheck},
};

// The three lists have no key in common, so the order of the loops does not affect the result. An
// operation added to two lists would break that.
OperationCheckTable buildOperationCheckTable() {
  OperationCheckTable table;
  // One row gives two keys: ADD is entered under Q8 and under Q8S, both leading to
  // elementWiseAddCheck. The function is not told which key matched and has to ask the model if
  // the difference matters.
  for (const auto& entry : kQuant8Checks) {
    table.emplace(OperationKey{entry.first, Q8}, entry.second);
    table.emplace(OperationKey{entry.first, Q8S}, entry.second);
  }
  for (OperandType type : kCastInputTypes) {
    table.emplace(OperationKey{OperationType::CAST, type}, cast);
  }
  // These rows carry their full key, so QUANTIZED_LSTM is entered under Q8S and gets no Q8 entry.
  for (const auto& entry : kSingleTypeChecks) table.emplace(entry.first, entry.second);
  return table;
}

// Names of host operations 0 to 37, in code order, as messages print them.
const char* const kOperationNames[] = {
    "ADD",
    "AVERAGE_POOL_2D",
    "CONCATENATION",
    "CONV_2D",
    "DEPTHWISE_CONV_2D",
    "DEPTH_TO_SPACE",
    "DEQUANTIZE",
    "EMBEDDING_LOOKUP",
    "FLOOR",
    "FULLY_CONNECTED",
    "HASHTABLE_LOOKUP",
    "L2_NORMALIZATION",
    "L2_POOL_2D",
    "LOCAL_RESPONSE_NORMALIZATION",
    "LOGISTIC",
    "LSH_PROJECTION",
    "LSTM",
    "MAX_POOL_2D",
    "MUL",
    "RELU",
    "RELU1",
    "RELU6",
    "RESHAPE",
    "RESIZE_BILINEAR",
    "RNN",
    "SOFTMAX",
    "SPACE_TO_DEPTH",
    "SVDF",
    "TANH",
    "BATCH_TO_SPACE_ND",
    "DIV",
    "MEAN",
    "PAD",
    "SPACE_TO_BATCH_ND",
    "SQUEEZE",
    "STRIDED_SLICE",
    "SUB",
    "TRANSPOSE",
};

}  // namespace

const OperationCheckTable& getOperationCheckTable() {
  // A function-local static is built on the first call, and the language makes that initialisation
  // thread-safe. The returned reference stays valid until static destruction at program exit.
  static const OperationCheckTable table = buildOperationCheckTable();
  return table;
}


const char* toString(OperationType type) {
  // The unsigned code doubles as the array index, so the name list must stay in code order without
  // gaps. Code 37 gives TRANSPOSE, while 38 fails the bound and goes on to the OEM comparisons.
  // ARGMAX has a check but no name here, so it prints as UNKNOWN_OPERATION_TYPE.
  const uint32_t code = static_cast<uint32_t>(type);
  if (code < sizeof(kOperationNames) / sizeof(kOperationNames[0])) return kOperationNames[code];
  if (type == OperationType::OEM_LSTM) return "OEM_LSTM";
  if (type == OperationType::OEM_SPLIT) return "OEM_SPLIT";
  return "UNKNOWN_OPERATION_TYPE";
}

bool operandsUsable(const Indices& ins, const Indices& outs, const OsprinModel* model,
                    size_t minInputs, size_t minOutputs) {
  // Both counts are lower bounds, so surplus operands pass and a check that needs an exact count
  // must test it itself. A minimum of 0 outputs accepts an empty list.
  if (ins.size() < minInputs || outs.size() < minOutputs) return false;
  // Every index is tested, including those beyond the minimum, so callers can look up the shape of
  // an optional operand without another test.
  for (uint32_t index : ins) {
    if (!model->isValidOperand(index)) return false;
  }
  for (uint32_t index : outs) {
    if (!model->isValidOperand(index)) return false;
  }
  return true;
}

bool requireConstant(const Indices& ins, const OsprinModel* model,
                     const std::vector<ConstantRequirement>& requirements) {
  // The first failing entry ends the loop, so the order of the list decides which message is
  // logged when several inputs are not constant.
  for (const ConstantRequirement& requirement : requirements) {
    // An input the operation does not have cannot be constant data either; the callers
    // have checked the count already, so this only guards the list.
    if (requirement.input >= ins.size() || !model->isConstant(ins[requirement.input])) {
      KREO_LOG_AT(DEBUG) << requirement.message;
      return false;
    }
  }
  return true;
}

bool readInt(const OsprinModel* model, uint32_t index, int32_t* value) {
  return model->readScalar<int32_t>(index, value);
}

bool readFloat(const OsprinModel* model, uint32_t index, float* value) {
  return model->readScalar<float>(index, value);
}

bool readFlag(const OsprinModel* model, uint32_t index, bool* value) {
  // Reading into a local byte leaves *value untouched when the read fails. Any non-zero byte
  // counts as true, so 2 reads the same as 1.
  uint8_t byte = 0;
  if (!model->readScalar<uint8_t>(index, &byte)) return false;
  *value = byte != 0;
  return true;
}

bool readInts(const OsprinModel* model, uint32_t index, size_t count,
              std::vector<int32_t>* values) {
  // The size is computed in 64 bits so that a large count cannot wrap where size_t has 32 bits.
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(int32_t);
  // This test comes before the vector is changed, so a refused read leaves the old contents in
  // place. A count of 0 skips the operand altogether and yields an empty vector and true.
  if (count > 0 && !model->hasData(index, bytes)) return false;
  values->assign(count, 0);
  if (count > 0) std::memcpy(values->data(), model->getPointer(index), bytes);
  return true;
}

// Pads one axis so that the output has input / stride elements, rounded up. Input 224, stride 2
// and filter 3 give out = 112 and needed = 111 * 2 + 3 = 225, so one element is missing: head gets
// 0 and tail gets 1.
AxisPadding samePadding(int32_t input, int32_t stride, int32_t filter) {
  // 64-bit intermediates: a graph may declare sizes whose products overflow 32 bits.
  const int64_t in = input;
  const int64_t s = stride;
  // A stride of 0 does reach this line, because readImplicitConvolution computes the pads before
  // its caller tests the strides. The guard avoids a division by zero until that test refuses the
  // stride.
  const int64_t out = s == 0 ? 0 : (in + s - 1) / s;
  const int64_t needed = (out - 1) * s + filter;
  AxisPadding padding;
  // No pads are assigned when the windows already fit: input 5, stride 2 and filter 1 need 2 * 2 +
  // 1 = 5.
  if (needed > in) {
    const int64_t total = needed - in;
    // An odd total puts its extra element at the tail.
    padding.head = static_cast<int32_t>(total / 2);
    padding.tail = static_cast<int32_t>(total - total / 2);
  }
  return padding;
}

bool isOneOf(size_t value, std::initializer_list<size_t> accepted) {
  for (size_t candidate : accepted) {
    if (value == candidate) return true;
  }
  return false;
}

bool requireAtLeast(int64_t value, int64_t minimum, const char* what) {
  if (value >= minimum) return true;
  KREO_LOG_AT(DEBUG) << what << " must be at least " << minimum << ", not " << value;
  return false;
}

bool requireAllAtLeast(const std::vector<int32_t>& values, int64_t minimum, const char* what) {
  // An empty list passes. All values share one label, so the message gives the offending value but
  // not its position.
  for (int32_t value : values) {
    if (!requireAtLeast(value, minimum, what)) return false;
  }
  return true;
}

bool requireAxis(int32_t axis, uint32_t rank) {
  // The rank is widened to a signed type before it is negated, since negating an unsigned 4 would
  // give a huge positive number. Rank 4 accepts axes -4 to 3, and rank 0 accepts none.
  const int64_t r = rank;
  if (axis >= -r && axis < r) return true;
  KREO_LOG_AT(DEBUG) << "Axis " << axis << " names no dimension of an input of rank " << rank;
  return false;
}

bool requireDivides(int64_t part, int64_t whole, const char* what) {
  // Testing part first keeps 0 away from the remainder operation. A whole of 0 is divisible by any
  // positive part and passes.
  if (part >= 1 && whole % part == 0) return true;
  KREO_LOG_AT(DEBUG) << what << " " << part << " does not divide " << whole;
  return false;
}

bool requirePaddingScheme(int32_t scheme) {
  if (scheme == 1 || scheme == 2) return true;
  KREO_LOG_AT(DEBUG) << "Implicit padding scheme must be 1 (SAME) or 2 (VALID), not " << scheme;
  return false;
}

// The axis of a split names a dimension that the number of splits divides.
bool requireSplitAxis(const OsprinModel* model, uint32_t tensor, uint32_t axisOperand,
                      int32_t splits) {
  const Shape input = model->getShape(tensor);
  const uint32_t rank = getNumberOfDimensions(input);
  int32_t axis = 0;
  if (!readInt(model, axisOperand, &axis) || !requireAxis(axis, rank)) return false;
  // A negative axis counts from the end: with rank 4, -1 becomes 3. requireAxis has already
  // bounded it, so the result is a valid index into dimensions.
  const uint32_t a = static_cast<uint32_t>(axis < 0 ? axis + static_cast<int32_t>(rank) : axis);
  // A dimension of 12 passes with 3 splits and is refused with 5.
  return requireDivides(splits, input.dimensions[a], "Number of splits");
}

// Takes the shape rule's verdict as an argument so that its callers share one failure message. The
// model is changed only when the rule accepted, so a refused operation keeps its declared output
// shape.
bool storeInferredShape(OsprinModel* model, uint32_t output, bool ruleAccepted,
                        const Shape& shape) {
  if (!ruleAccepted) {
    KREO_LOG_AT(DEBUG) << "Error getting shape";
    return false;
  }
  model->setShape(output, shape);
  return true;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
