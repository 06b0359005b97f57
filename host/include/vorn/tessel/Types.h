// Enumerations and small records of the host framework.
#pragma once

#include <cstddef>
#include <cstdint>

// The host provides these declarations: the runtime, our host, exports them from its shared
// library; the plug-in keeps its own copy local through its export map.
#pragma GCC visibility push(default)

namespace vorn {
namespace tessel {

// Status codes returned to the host.
enum ResultCode : uint32_t {
  RESULT_SUCCESS = 0,
  RESULT_FAILURE = 1,
  RESULT_SHARED_MEMORY_NOT_ALLOCATED = 4,
  RESULT_DSP_NOT_AVAILABLE = 7,
  RESULT_OUTPUT_INSUFFICIENT = 8,
  RESULT_DEADLINE = 9,
};

enum PlexaExtension : uint32_t {
  EXTENSION_SERIALIZER = 0,
  EXTENSION_BUFFER_ALLOCATOR = 1,
};

using AcceleratorCapability = uint32_t;

enum ExecutionPerformance : uint32_t {
  EXECUTION_PERFORMANCE_LOW_POWER = 0,
  EXECUTION_PERFORMANCE_BALANCED = 1,
  EXECUTION_PERFORMANCE_FAST = 2,
};

enum ActivationFunc : int32_t {
  ACTIVATION_NONE = 0,
  ACTIVATION_RELU = 1,
  ACTIVATION_RELU1 = 2,
  ACTIVATION_RELU6 = 3,
};

enum class OperandType : uint32_t {
  SCALAR_FP32 = 0,
  SCALAR_INT32 = 1,
  SCALAR_UNSIGNED_INT32 = 2,
  TENSOR_FP32 = 3,
  TENSOR_INT32 = 4,
  TENSOR_QUANT8 = 5,
  BOOL = 6,
  TENSOR_QUANT16_SYMM = 7,
  TENSOR_FLOAT16 = 8,
  TENSOR_BOOL8 = 9,
  FLOAT16 = 10,
  TENSOR_QUANT8_SYMM_PER_CHANNEL = 11,
  TENSOR_QUANT16_ASYMM = 12,
  TENSOR_QUANT8_SYMM = 13,
  TENSOR_QUANT8_SIGNED = 14,
  TENSOR_CUSTOM_BYTE = 10001,
};

// Host operation codes: 0 (ADD) to 101 (RANK), and the two OEM operations. The plug-in
// handles codes up to 99; the host names every one.
enum class OperationType : uint32_t {
  ADD = 0,
  AVERAGE_POOL_2D = 1,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEPTH_TO_SPACE = 5,
  DEQUANTIZE = 6,
  EMBEDDING_LOOKUP = 7,
  FLOOR = 8,
  FULLY_CONNECTED = 9,
  HASHTABLE_LOOKUP = 10,
  L2_NORMALIZATION = 11,
  L2_POOL_2D = 12,
  LOCAL_RESPONSE_NORMALIZATION = 13,
  LOGISTIC = 14,
  LSH_PROJECTION = 15,
  LSTM = 16,
  MAX_POOL_2D = 17,
  MUL = 18,
  RELU = 19,
  RELU1 = 20,
  RELU6 = 21,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  RNN = 24,
  SOFTMAX = 25,
  SPACE_TO_DEPTH = 26,
  SVDF = 27,
  TANH = 28,
  BATCH_TO_SPACE_ND = 29,
  DIV = 30,
  MEAN = 31,
  PAD = 32,
  SPACE_TO_BATCH_ND = 33,
  SQUEEZE = 34,
  STRIDED_SLICE = 35,
  SUB = 36,
  TRANSPOSE = 37,
  ABS = 38,
  ARGMAX = 39,
  ARGMIN = 40,
  AXIS_ALIGNED_BBOX_TRANSFORM = 41,
  BIDIRECTIONAL_SEQUENCE_LSTM = 42,
  BIDIRECTIONAL_SEQUENCE_RNN = 43,
  BOX_WITH_NMS_LIMIT = 44,
  CAST = 45,
  CHANNEL_SHUFFLE = 46,
  DETECTION_POSTPROCESSING = 47,
  EQUAL = 48,
  EXP = 49,
  EXPAND_DIMS = 50,
  GATHER = 51,
  GENERATE_PROPOSALS = 52,
  GREATER = 53,
  GREATER_EQUAL = 54,
  GROUPED_CONV_2D = 55,
  HEATMAP_MAX_KEYPOINT = 56,
  INSTANCE_NORMALIZATION = 57,
  LESS = 58,
  LESS_EQUAL = 59,
  LOG = 60,
  LOGICAL_AND = 61,
  LOGICAL_NOT = 62,
  LOGICAL_OR = 63,
  LOG_SOFTMAX = 64,
  MAXIMUM = 65,
  MINIMUM = 66,
  NEG = 67,
  NOT_EQUAL = 68,
  PAD_V2 = 69,
  POW = 70,
  PRELU = 71,
  QUANTIZE = 72,
  QUANTIZED_16BIT_LSTM = 73,
  RANDOM_MULTINOMIAL = 74,
  REDUCE_ALL = 75,
  REDUCE_ANY = 76,
  REDUCE_MAX = 77,
  REDUCE_MIN = 78,
  REDUCE_PROD = 79,
  REDUCE_SUM = 80,
  ROI_ALIGN = 81,
  ROI_POOLING = 82,
  RSQRT = 83,
  SELECT = 84,
  SIN = 85,
  SLICE = 86,
  SPLIT = 87,
  SQRT = 88,
  TILE = 89,
  TOPK_V2 = 90,
  TRANSPOSE_CONV_2D = 91,
  UNIDIRECTIONAL_SEQUENCE_LSTM = 92,
  UNIDIRECTIONAL_SEQUENCE_RNN = 93,
  RESIZE_NEAREST_NEIGHBOR = 94,
  QUANTIZED_LSTM = 95,
  IF = 96,
  WHILE = 97,
  ELU = 98,
  HARD_SWISH = 99,
  FILL = 100,
  RANK = 101,
  OEM_LSTM = 20000,
  OEM_SPLIT = 20001,
};

// Bytes per element of an operand type; 0 for a type the host does not know (with a debug
// line for values past the last type).
uint32_t getSize(OperandType type);

// The host's names of operand and operation types ("TENSOR_QUANT8", "CONV_2D"); null for a
// value without a name.
const char* operandTypeName(OperandType type);
const char* operationTypeName(OperationType type);

}  // namespace tessel
}  // namespace vorn

#pragma GCC visibility pop
