// The check table and the helpers every check family shares.
#include "OsprinOperationsCheck.h"

#include <cstring>
#include <utility>

#include "OsprinLog.h"

#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsCheck"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

using check::Indices;
using CheckFunction = bool (*)(const Indices&, const Indices&, OsprinModel*);

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;

// Operations keyed on both 8-bit asymmetric types of their first input.
const std::pair<OperationType, CheckFunction> kQuant8Checks[] = {
    {OperationType::ADD, check::elementWiseAddCheck},
    {OperationType::AVERAGE_POOL_2D, check::average_pool_2d},
    {OperationType::CONCATENATION, check::concatenation},
    {OperationType::CONV_2D, check::conv_2d},
    {OperationType::DEPTHWISE_CONV_2D, check::depthwise_conv_2d},
    {OperationType::DEPTH_TO_SPACE, check::depth_to_space},
    {OperationType::DEQUANTIZE, check::dequantize},
    {OperationType::FULLY_CONNECTED, check::fully_connected},
    {OperationType::L2_NORMALIZATION, check::l2_normalization},
    {OperationType::LOGISTIC, check::logistic},
    {OperationType::MAX_POOL_2D, check::max_pool_2d},
    {OperationType::MUL, check::elementWiseOpCheck},
    {OperationType::RELU, check::relu},
    {OperationType::RELU1, check::relu1},
    {OperationType::RELU6, check::relu6},
    {OperationType::RESHAPE, check::reshape},
    {OperationType::RESIZE_BILINEAR, check::resize_bilinear},
    {OperationType::SOFTMAX, check::softmax},
    {OperationType::SPACE_TO_DEPTH, check::space_to_depth},
    {OperationType::TANH, check::tanh},
    {OperationType::BATCH_TO_SPACE_ND, check::batch_to_space_nd},
    {OperationType::MEAN, check::mean},
    {OperationType::PAD, check::pad},
    {OperationType::SPACE_TO_BATCH_ND, check::space_to_batch_nd},
    {OperationType::SQUEEZE, check::squeeze},
    {OperationType::STRIDED_SLICE, check::strided_slice},
    {OperationType::SUB, check::elementWiseOpCheck},
    {OperationType::TRANSPOSE, check::transposeCheck},
    {OperationType::ARGMAX, check::argmax},
    {OperationType::ARGMIN, check::argmin},
    {OperationType::BOX_WITH_NMS_LIMIT, check::box_with_nms_limit},
    {OperationType::CHANNEL_SHUFFLE, check::channel_shuffle},
    {OperationType::EQUAL, check::compare},
    {OperationType::EXPAND_DIMS, check::expand_dims},
    {OperationType::GATHER, check::gather},
    {OperationType::GENERATE_PROPOSALS, check::generate_proposal},
    {OperationType::GREATER, check::compare},
    {OperationType::GREATER_EQUAL, check::compare},
    {OperationType::GROUPED_CONV_2D, check::grouped_conv_2d},
    {OperationType::HEATMAP_MAX_KEYPOINT, check::heatmap_max_keypoint},
    {OperationType::LESS, check::compare},
    {OperationType::LESS_EQUAL, check::compare},
    {OperationType::MAXIMUM, check::maximum},
    {OperationType::MINIMUM, check::minimum},
    {OperationType::NOT_EQUAL, check::compare},
    {OperationType::PAD_V2, check::pad_v2},
    {OperationType::PRELU, check::prelu},
    {OperationType::QUANTIZED_16BIT_LSTM, check::quantized_16bit_lstm},
    {OperationType::REDUCE_MAX, check::reduce_ops},
    {OperationType::REDUCE_MIN, check::reduce_ops},
    {OperationType::REDUCE_SUM, check::reduce_ops},
    {OperationType::ROI_ALIGN, check::roi_align},
    {OperationType::SLICE, check::slice},
    {OperationType::SPLIT, check::split},
    {OperationType::TILE, check::tile},
    {OperationType::TOPK_V2, check::topk},
    {OperationType::TRANSPOSE_CONV_2D, check::transpose_conv_2d},
    {OperationType::RESIZE_NEAREST_NEIGHBOR, check::resize_nearest_neighbor},
    {OperationType::HARD_SWISH, check::hard_swish},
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
     check::axis_aligned_bbox_transform},
    {{OperationType::QUANTIZE, OperandType::TENSOR_FP32}, check::quantize},
    {{OperationType::SELECT, OperandType::TENSOR_BOOL8}, check::select},
    {{OperationType::QUANTIZED_LSTM, Q8S}, check::quantized_lstm},
    {{OperationType::OEM_LSTM, Q8}, check::oemLstmCheck},
    {{OperationType::OEM_SPLIT, Q8}, check::oemSplitCheck},
};

OperationCheckTable buildOperationCheckTable() {
  OperationCheckTable table;
  for (const auto& entry : kQuant8Checks) {
    table.emplace(OperationKey{entry.first, Q8}, entry.second);
    table.emplace(OperationKey{entry.first, Q8S}, entry.second);
  }
  for (OperandType type : kCastInputTypes) {
    table.emplace(OperationKey{OperationType::CAST, type}, check::cast);
  }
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
  static const OperationCheckTable table = buildOperationCheckTable();
  return table;
}

namespace check {

const char* toString(OperationType type) {
  const uint32_t code = static_cast<uint32_t>(type);
  if (code < sizeof(kOperationNames) / sizeof(kOperationNames[0])) return kOperationNames[code];
  if (type == OperationType::OEM_LSTM) return "OEM_LSTM";
  if (type == OperationType::OEM_SPLIT) return "OEM_SPLIT";
  return "UNKNOWN_OPERATION_TYPE";
}

bool operandsUsable(const Indices& ins, const Indices& outs, const OsprinModel* model,
                    size_t minInputs, size_t minOutputs) {
  if (ins.size() < minInputs || outs.size() < minOutputs) return false;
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
  uint8_t byte = 0;
  if (!model->readScalar<uint8_t>(index, &byte)) return false;
  *value = byte != 0;
  return true;
}

bool readInts(const OsprinModel* model, uint32_t index, size_t count,
              std::vector<int32_t>* values) {
  const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(int32_t);
  if (count > 0 && !model->hasData(index, bytes)) return false;
  values->assign(count, 0);
  if (count > 0) std::memcpy(values->data(), model->getPointer(index), bytes);
  return true;
}

AxisPadding samePadding(int32_t input, int32_t stride, int32_t filter) {
  // 64-bit intermediates: a graph may declare sizes whose products overflow 32 bits.
  const int64_t in = input;
  const int64_t s = stride;
  const int64_t out = s == 0 ? 0 : (in + s - 1) / s;
  const int64_t needed = (out - 1) * s + filter;
  AxisPadding padding;
  if (needed > in) {
    const int64_t total = needed - in;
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

bool storeInferredShape(OsprinModel* model, uint32_t output, bool ruleAccepted,
                        const Shape& shape) {
  if (!ruleAccepted) {
    KREO_LOG_AT(DEBUG) << "Error getting shape";
    return false;
  }
  model->setShape(output, shape);
  return true;
}

}  // namespace check
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
