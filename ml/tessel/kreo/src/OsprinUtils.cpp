// Supplies the helpers that graph translation leans on: the DSP skeleton URI for the running chip,
// text forms of the library's records for log lines, record equality, and the conversions from
// host extents, pads and activation codes to what a node expects. The lookups run over constant
// tables, and unknown values fall back to a fixed answer, except for the chip, where an
// unsupported model throws. Extents are right-aligned into four dimensions, both as plain lists
// and inside output descriptors. Apart from one range descriptor built on first use, no state is
// kept between calls.
#define LOG_TAG "OsprinUtils"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinUtils"

#include "OsprinUtils.h"

#include <cstring>
#include <stdexcept>

#include "OsprinLog.h"
#include "OsprinModel.h"
#include "SocUtility.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// The two URIs differ only in the library they name; entry point, module version and domain are
// the same.
constexpr const char kPrimarySkelUri[] =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";
constexpr const char kSecondarySkelUri[] =
    "file:///libosprin_nn_skel_secondary.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&"
    "_dom=vexu";

// Indexed by model - 1. Only model 3 carries a DSP that needs the secondary skeleton.
constexpr const char* kSkelUris[] = {
    kPrimarySkelUri, kPrimarySkelUri, kSecondarySkelUri, kPrimarySkelUri, kPrimarySkelUri,
    kPrimarySkelUri, kPrimarySkelUri, kPrimarySkelUri,   kPrimarySkelUri, kPrimarySkelUri,
    kPrimarySkelUri, kPrimarySkelUri, kPrimarySkelUri,   kPrimarySkelUri, kPrimarySkelUri,
    kPrimarySkelUri, kPrimarySkelUri,
};
// Taken from the table itself, so the bounds check in getSkelUriIfSupported follows when a row is
// added. The support mask does not, and needs its own bit for the new model.
constexpr uint32_t kModelCount = sizeof(kSkelUris) / sizeof(kSkelUris[0]);

// Bit (model - 1) set for every model this plug-in serves: 1 to 12, 14 and 17. The tensor
// processors (13, 15, 16) are served by another accelerator.
constexpr uint32_t kSupportedModelMask = 0x12fff;

// Indexed directly by the padding value in toString, so the order here must match the numeric
// order of the enum.
constexpr const char* kPaddingNames[] = {
    "NN_PAD_NA",           "NN_PAD_SAME",          "NN_PAD_VALID",
    "NN_PAD_MIRROR_REFLECT", "NN_PAD_MIRROR_SYMMETRIC", "NN_PAD_SAME_CAFFE",
};

struct OperandTypeName {
  OperandType type;
  const char* name;
};

// The types a Shape can carry in the translator; others print as unknown.
constexpr OperandTypeName kShapeTypeNames[] = {
    {OperandType::SCALAR_FP32, "SCALAR_FP32"},
    {OperandType::SCALAR_INT32, "SCALAR_INT32"},
    {OperandType::SCALAR_UNSIGNED_INT32, "SCALAR_UNSIGNED_INT32"},
    {OperandType::TENSOR_FP32, "TENSOR_FP32"},
    {OperandType::TENSOR_INT32, "TENSOR_INT32"},
    {OperandType::TENSOR_QUANT8, "TENSOR_QUANT8"},
    {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, "TENSOR_QUANT8_SYMM_PER_CHANNEL"},
    {OperandType::TENSOR_QUANT8_SIGNED, "TENSOR_QUANT8_SIGNED"},
    {OperandType::TENSOR_CUSTOM_BYTE, "TENSOR_CUSTOM_BYTE"},
};

// Returns a pointer to a string literal, so the result stays valid for the life of the program and
// must not be freed.
const char* shapeTypeName(OperandType type) {
  for (const OperandTypeName& entry : kShapeTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "UNKNOWN_OPERAND_TYPE";
}

// Pairs one host activation code with its node for quantized data and its node for float data. Any
// bounds such a node needs are not carried here.
struct ActivationEntry {
  int32_t activation;
  op_type_enum quantized;
  op_type_enum floating;
};

constexpr ActivationEntry kActivations[] = {
    {ACTIVATION_RELU, OP_QuantizedRelu_8, OP_Relu_f},
    {ACTIVATION_RELU1, OP_QuantizedClamp_8, OP_Clamp_f},
    {ACTIVATION_RELU6, OP_QuantizedReluMax_8, OP_ReluMax_f},
};

// Every code without an entry (0 included) is no activation: the node is a plain copy.
const ActivationEntry& activationEntry(int32_t activation) {
  // Static because the function returns a reference to it; an automatic variable would be gone by
  // the time the caller reads it.
  static constexpr ActivationEntry kNone{ACTIVATION_NONE, OP_Identity, OP_Identity};
  for (const ActivationEntry& entry : kActivations) {
    if (entry.activation == activation) return entry;
  }
  return kNone;
}

// The fields are 64-bit, so getPadding widens the host's 32-bit pads to compare them instead of
// narrowing these.
struct SamePads {
  int64_t before = 0;
  int64_t after = 0;
};

// The pads SAME puts around one spatial axis. Computed in 64 bits so that absurd sizes from
// a graph can never overflow; for every real size the result is the 32-bit one.
SamePads samePads(int32_t input, int32_t stride, int32_t filter) {
  SamePads pads;
  const int64_t in = input;
  // The output extent is the input divided by the stride, rounded up. A zero stride would divide
  // by zero, so it gives 0, which leaves needed equal to the filter alone.
  const int64_t out = stride == 0 ? 0 : (in + stride - 1) / stride;
  const int64_t needed = (out - 1) * stride + filter;
  // Input 224, stride 2, filter 3: out is 112, needed is 111 * 2 + 3 = 225, so one pad is added, 0
  // before and 1 after; the odd one goes after. With input 5, stride 3, filter 1, needed is 4 and
  // both pads stay 0.
  if (needed > in) {
    const int64_t total = needed - in;
    pads.before = total / 2;
    pads.after = total - pads.before;
  }
  return pads;
}

}  // namespace

// ---- Skeleton selection -----------------------------------------------------------------

const char* getSkelUriIfSupported() {
  // Model 0 (unrecognised) wraps to the largest value and so falls outside the table.
  const uint32_t index = static_cast<uint32_t>(android::nn::soc::get_orvalo_model()) - 1u;
  // The bounds test has to come first: shifting a 32-bit mask by 32 or more is undefined. Model 14
  // gives index 13, whose bit is set; model 13 gives index 12, whose bit is clear, so it is
  // refused although the table has a row for it.
  if (index < kModelCount && ((kSupportedModelMask >> index) & 1u) != 0) {
    return kSkelUris[index];
  }
  // There is no null result to test for: an unsupported chip reaches the caller as an exception.
  LOG(ERROR) << "NO SUPPORTED SOC DETECTED";
  throw std::runtime_error("Failed to detect supported SOC.");
}

// ---- Text forms -------------------------------------------------------------------------

std::string toString(unsigned int value) { return std::to_string(value); }
std::string toString(int value) { return std::to_string(value); }
// std::to_string prints six decimals, so a scale of 0.0000001 appears in the log as 0.000000.
std::string toString(float value) { return std::to_string(value); }

// Operation names are the DSP library's business; log lines never look them up.
std::string toString(op_type_enum) { return "<invalid op_type>"; }

std::string toString(osprin_nn_padding_type padding) {
  constexpr uint32_t count = sizeof(kPaddingNames) / sizeof(kPaddingNames[0]);
  if (padding < count) return kPaddingNames[padding];
  return "<invalid osprin_nn_padding_type>";
}

std::string toString(const osprin_nn_input& input) {
  return "osprin_nn_input{.src_id: " + toString(input.src_id) +
         ", .output_idx: " + toString(input.output_idx) + "}";
}

std::string toString(const osprin_nn_output& output) {
  // Counts the slots of the array, not the rank, so a descriptor of rank 0 still prints all its
  // extents.
  constexpr unsigned int kSizes = sizeof(output.max_sizes) / sizeof(output.max_sizes[0]);
  return "osprin_nn_output{.rank: " + toString(output.rank) +
         ", .max_sizes: " + toString(output.max_sizes, kSizes) +
         ", .elementsize: " + toString(output.elementsize) +
         ", .zero_offset: " + toString(output.zero_offset) +
         ", .stepsize: " + toString(output.stepsize) + "}";
}

// The data field is printed as an address in decimal; the bytes it points to are never read.
std::string toString(const osprin_nn_tensordef& tensor) {
  return "osprin_nn_tensordef{.batches: " + toString(tensor.batches) +
         ", .height: " + toString(tensor.height) + ", .width: " + toString(tensor.width) +
         ", .depth: " + toString(tensor.depth) +
         ", .data: " + std::to_string(reinterpret_cast<uintptr_t>(tensor.data)) +
         ", .dataLen: " + toString(tensor.dataLen) +
         ", .data_valid_len: " + toString(tensor.data_valid_len) +
         ", .unused: " + toString(tensor.unused) + "}";
}

std::string toString(const osprin_nn_perfinfo& perf) {
  return "osprin_nn_perfinfo{.node_id: " + toString(perf.node_id) +
         ", .executions: " + toString(perf.executions) +
         ", .counter_lo: " + toString(perf.counter_lo) +
         ", .counter_hi: " + toString(perf.counter_hi) + "}";
}

std::string toString(const Shape& shape) {
  return std::string("Shape{.type: ") + shapeTypeName(shape.type) + ", .dimensions: " +
         toString(shape.dimensions.data(), static_cast<unsigned int>(shape.dimensions.size())) +
         ", .scale: " + toString(shape.scale) + ", .zeroPoint: " + toString(shape.offset) +
         "}";
}

std::ostream& operator<<(std::ostream& stream, const osprin_nn_input& input) {
  return stream << toString(input);
}

// ---- Record equality --------------------------------------------------------------------

bool operator==(const osprin_nn_input& a, const osprin_nn_input& b) {
  return a.src_id == b.src_id && a.output_idx == b.output_idx;
}
bool operator!=(const osprin_nn_input& a, const osprin_nn_input& b) { return !(a == b); }
bool isEmpty(const osprin_nn_input& ref) { return ref == kNoReference; }

// All extent slots count, even those beyond the rank. The step sizes are compared exactly, so a
// descriptor whose stepsize is not a number differs even from itself.
bool operator==(const osprin_nn_output& a, const osprin_nn_output& b) {
  return a.rank == b.rank &&
         std::memcmp(a.max_sizes, b.max_sizes, sizeof(a.max_sizes)) == 0 &&
         a.elementsize == b.elementsize && a.zero_offset == b.zero_offset &&
         a.stepsize == b.stepsize;
}
bool operator!=(const osprin_nn_output& a, const osprin_nn_output& b) { return !(a == b); }

// ---- Extents, padding and output descriptors --------------------------------------------

std::vector<uint32_t> getAlignedDimensions(const std::vector<uint32_t>& dims, uint32_t N) {
  // Must precede the subtraction below, which is unsigned and would wrap to a huge length. Callers
  // recognise the failure by the empty list.
  if (N < dims.size()) {
    KREO_LOG_FAILED(DEBUG, N, >=, dims.size())
        << "Error: constant data dimensions " << dims.size() << " exceeds alignment of " << N;
    return {};
  }
  // Dimensions {5, 7} with N = 4 become {1, 1, 5, 7}; an empty list becomes four ones.
  std::vector<uint32_t> aligned(N - dims.size(), 1u);
  aligned.insert(aligned.end(), dims.begin(), dims.end());
  return aligned;
}

osprin_nn_padding_type getPadding(int32_t inputWidth, int32_t inputHeight, int32_t strideWidth,
                                  int32_t strideHeight, int32_t filterWidth,
                                  int32_t filterHeight, int32_t padLeft, int32_t padRight,
                                  int32_t padTop, int32_t padBottom) {
  // Tested before SAME, because a 1x1 filter with stride 1 needs no pads under either scheme; such
  // a case is reported as VALID.
  if (padLeft == 0 && padRight == 0 && padTop == 0 && padBottom == 0) return NN_PAD_VALID;
  const SamePads width = samePads(inputWidth, strideWidth, filterWidth);
  const SamePads height = samePads(inputHeight, strideHeight, filterHeight);
  // All four pads must match, including which side takes the odd one. For input 224, stride 2,
  // filter 3 on both axes, pads of 0 before and 1 after are SAME, while 1 and 1 fall through to
  // NN_PAD_NA.
  if (padLeft == width.before && padRight == width.after && padTop == height.before &&
      padBottom == height.after) {
    return NN_PAD_SAME;
  }
  // Means that no named scheme fits these explicit pads, so a caller has to handle this result
  // separately.
  return NN_PAD_NA;
}

osprin_nn_output make_osprin_nn_output(const std::vector<uint32_t>& dimensions,
                                       uint32_t elementSize) {
  // Value-initialised, so rank and extents are zero, not indeterminate, if the function returns
  // early.
  osprin_nn_output output{};
  output.elementsize = elementSize;
  output.zero_offset = 0;
  output.stepsize = 0.0f;
  constexpr size_t kRank = 4;
  if (dimensions.size() > kRank) {
    getAlignedDimensions(dimensions, kRank);  // says why; the descriptor stays of rank 0
    return output;
  }
  // Aligned to four extents, the missing leading ones 1 (as getAlignedDimensions does),
  // without a list of them: every node's every output is described here.
  const size_t missing = kRank - dimensions.size();
  output.rank = kRank;
  for (size_t i = 0; i < kRank; ++i) {
    // For {5, 7}, missing is 2: slots 0 and 1 get 1, slots 2 and 3 get 5 and 7. No dimensions at
    // all gives a single element.
    output.max_sizes[i] = i < missing ? 1u : dimensions[i - missing];
  }
  return output;
}

osprin_nn_output rangeDescriptor() {
  // One float in a 1x1x1x1 tensor, the form of a minimum or a maximum output. It is built once and
  // returned by value, so a caller may alter its copy.
  static const osprin_nn_output range = make_osprin_nn_output({1, 1, 1, 1}, sizeof(float));
  return range;
}

// ---- Activation tables ------------------------------------------------------------------

op_type_enum getQuantizedActivationFunction(int32_t activation) {
  // An unknown code yields OP_Identity here, not an error, so a caller that must reject bad codes
  // has to check them itself.
  return activationEntry(activation).quantized;
}

op_type_enum getFloatActivationFunction(int32_t activation) {
  return activationEntry(activation).floating;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
