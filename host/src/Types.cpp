// Turns operand and operation type codes into names and element sizes, all by lookup in constant
// tables. Operand queries share one finder, so the name and the size of a type come from the same
// row and both functions know the same set of values; operation names have a table of their own.
// The returned strings are literals, so callers never free them. The log tag stands ahead of the
// includes because the logging header takes it up from there.
#define LOG_TAG "HostTypes"

#include "vorn/tessel/Types.h"

#include <android-base/logging.h>

#include <array>

namespace vorn {
namespace tessel {
namespace {

struct OperandTypeInfo {
  const char* name;
  uint32_t size;
};

// Indexed by the operand type value, 0 to 14.
constexpr std::array<OperandTypeInfo, 15> kOperandTypes = {{
    {"SCALAR_FP32", 4},
    {"SCALAR_INT32", 4},
    {"SCALAR_UNSIGNED_INT32", 4},
    {"TENSOR_FP32", 4},
    {"TENSOR_INT32", 4},
    {"TENSOR_QUANT8", 1},
    {"BOOL", 1},
    {"TENSOR_QUANT16_SYMM", 2},
    {"TENSOR_FLOAT16", 2},
    {"TENSOR_BOOL8", 1},
    {"FLOAT16", 2},
    {"TENSOR_QUANT8_SYMM_PER_CHANNEL", 1},
    {"TENSOR_QUANT16_ASYMM", 2},
    {"TENSOR_QUANT8_SYMM", 1},
    {"TENSOR_QUANT8_SIGNED", 1},
}};

// Kept out of the table because its code, 10001, lies far past the last index, 14.
constexpr OperandTypeInfo kCustomByte = {"TENSOR_CUSTOM_BYTE", 1};

// The position is the operation code, so CONV_2D must stay at index 3. The assertion below checks
// only the count: two swapped names would still compile.
constexpr const char* kOperationNames[] = {
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D",
    "DEPTH_TO_SPACE", "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED",
    "HASHTABLE_LOOKUP", "L2_NORMALIZATION", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION",
    "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU", "RELU1", "RELU6",
    "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF", "TANH",
    "BATCH_TO_SPACE_ND", "DIV", "MEAN", "PAD", "SPACE_TO_BATCH_ND", "SQUEEZE",
    "STRIDED_SLICE", "SUB", "TRANSPOSE", "ABS", "ARGMAX", "ARGMIN",
    "AXIS_ALIGNED_BBOX_TRANSFORM", "BIDIRECTIONAL_SEQUENCE_LSTM", "BIDIRECTIONAL_SEQUENCE_RNN",
    "BOX_WITH_NMS_LIMIT", "CAST", "CHANNEL_SHUFFLE", "DETECTION_POSTPROCESSING", "EQUAL",
    "EXP", "EXPAND_DIMS", "GATHER", "GENERATE_PROPOSALS", "GREATER", "GREATER_EQUAL",
    "GROUPED_CONV_2D", "HEATMAP_MAX_KEYPOINT", "INSTANCE_NORMALIZATION", "LESS",
    "LESS_EQUAL", "LOG", "LOGICAL_AND", "LOGICAL_NOT", "LOGICAL_OR", "LOG_SOFTMAX",
    "MAXIMUM", "MINIMUM", "NEG", "NOT_EQUAL", "PAD_V2", "POW", "PRELU", "QUANTIZE",
    "QUANTIZED_16BIT_LSTM", "RANDOM_MULTINOMIAL", "REDUCE_ALL", "REDUCE_ANY", "REDUCE_MAX",
    "REDUCE_MIN", "REDUCE_PROD", "REDUCE_SUM", "ROI_ALIGN", "ROI_POOLING", "RSQRT", "SELECT",
    "SIN", "SLICE", "SPLIT", "SQRT", "TILE", "TOPK_V2", "TRANSPOSE_CONV_2D",
    "UNIDIRECTIONAL_SEQUENCE_LSTM", "UNIDIRECTIONAL_SEQUENCE_RNN", "RESIZE_NEAREST_NEIGHBOR",
    "QUANTIZED_LSTM", "IF", "WHILE", "ELU", "HARD_SWISH", "FILL", "RANK",
};
constexpr uint32_t kNamedOperations = sizeof(kOperationNames) / sizeof(kOperationNames[0]);
static_assert(kNamedOperations == 102, "operation codes 0 to 101 each have a name");

// The bound is tested on the unsigned value before indexing: 14 gives the last row, 15 gives null,
// 10001 gives the separate record.
const OperandTypeInfo* findOperandType(OperandType type) {
  const auto value = static_cast<uint32_t>(type);
  if (value < kOperandTypes.size()) return &kOperandTypes[value];
  if (type == OperandType::TENSOR_CUSTOM_BYTE) return &kCustomByte;
  return nullptr;
}

}  // namespace

// An unknown type yields 0 rather than a failure, so a byte count multiplied up from it is 0
// whatever the extents.
uint32_t getSize(OperandType type) {
  const OperandTypeInfo* info = findOperandType(type);
  if (info != nullptr) return info->size;
  LOG(DEBUG) << "Error: type exceeds max enum value";
  return 0;
}

const char* operandTypeName(OperandType type) {
  const OperandTypeInfo* info = findOperandType(type);
  return info ? info->name : nullptr;
}

// Codes 0 to 101 index the table; 20000 and 20001 are matched one by one. Anything else, such as
// 102, gives null, which callers must test before printing.
const char* operationTypeName(OperationType type) {
  const auto value = static_cast<uint32_t>(type);
  if (value < kNamedOperations) return kOperationNames[value];
  if (type == OperationType::OEM_LSTM) return "OEM_LSTM";
  if (type == OperationType::OEM_SPLIT) return "OEM_SPLIT";
  return nullptr;
}

}  // namespace tessel
}  // namespace vorn
