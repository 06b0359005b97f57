/*
 * Translates the operations of a quantized model into XNNPACK operators, runs them and keeps
 * wall-clock time per operator family. PeerStack::build() walks the operations in order;
 * Builder::lower() picks a method by operation type, and that method either appends steps to the
 * stack or returns the reason why the operation is not covered. planMemory() then gives the values
 * their buffers, and after that the stored setup closures bind the operators to those addresses,
 * so the order lower, plan, set up, run is fixed. Builder and stack share storage_ (which
 * operand's buffer a value lives in) and computed_ (which values exist by now). Callers fill the
 * inputs, call run() or runOperation(), and read results back as bytes.
 */
#include "PeerStack.h"

#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace kreo {
namespace bench {
namespace {

using runtime::ModelOperand;
using runtime::ModelOperation;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

constexpr int32_t kPaddingSame = 1;
constexpr int32_t kPaddingValid = 2;
// Stands for "no buffer yet" in bufferOf_ and for "no pending last use" in planMemory(), so it
// must stay a value that no real buffer or step index can reach.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The table is indexed by the numeric value of the status, so its order has to follow the
// enumerators of xnn_status. A value past the end gives the fallback text instead of an
// out-of-bounds read.
const char* statusName(xnn_status status) {
  static const char* const kNames[] = {
      "success",       "uninitialized",         "invalid parameter",
      "invalid state", "unsupported parameter", "unsupported hardware",
      "out of memory"};
  const auto index = static_cast<size_t>(status);
  return index < std::size(kNames) ? kNames[index] : "unknown status";
}

// Builds the reason a lowering method returns when the peer's create call fails. The text ends up
// in uncovered_, so a refusal at creation makes the operation uncovered and does not fail the
// build.
std::string refused(const char* what, xnn_status status) {
  return std::string("the peer refused its ") + what + " operator (" + statusName(status) + ")";
}

// A two-way split: whatever is not one of the two signed types counts as unsigned, floats
// included. Callers therefore pair it with a type check such as isQuantized8().
bool isSigned(const ModelOperand& operand) {
  return operand.type == OperandType::TENSOR_QUANT8_SIGNED ||
         operand.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL;
}

// Per-channel operands are left out on purpose: they carry a list of channel scales, which
// convolutionOperator() reads separately. A true result also means the quantization optional is
// filled, which scaleOf(), zeroU8(), zeroS8() and activationRange() need before they dereference
// it.
bool isQuantized8(const ModelOperand& operand) {
  return (operand.type == OperandType::TENSOR_QUANT8 ||
          operand.type == OperandType::TENSOR_QUANT8_SIGNED) &&
         operand.quantization.has_value();
}

// Codes of an 8-bit operand, and the codes a fused activation keeps.
struct CodeRange {
  // Both ends are inclusive, as the peer's output minimum and maximum arguments are.
  int32_t low;
  int32_t high;
};

CodeRange codeRange(const ModelOperand& operand) {
  return isSigned(operand) ? CodeRange{-128, 127} : CodeRange{0, 255};
}

// The real interval each fused activation code keeps; infinite where it leaves the range.
struct ActivationBounds {
  // Compared with the activation scalar of the host operation, and with the codes in kClampCodes
  // for the stand-alone activations.
  int32_t code;
  float low;
  float high;
};
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr ActivationBounds kActivations[] = {
    {0, -kInfinity, kInfinity},  // none
    {1, 0.0f, kInfinity},        // relu
    {2, -1.0f, 1.0f},            // relu1
    {3, 0.0f, 6.0f},             // relu6
};

// Turns a fused activation into the output codes it lets through: each finite real bound is
// divided by the output scale, rounded and shifted by the zero point, then intersected with the
// type's own range. For unsigned codes with scale 0.05 and zero point 10, code 3 gives low 10 + 0
// = 10 and high 10 + 120 = 130. Returns false for an unknown activation code or an empty range.
// The output must carry a quantization.
bool activationRange(const ModelOperand& output, int32_t code, CodeRange* range) {
  *range = codeRange(output);
  for (const ActivationBounds& bounds : kActivations) {
    if (bounds.code != code) continue;
    const float scale = output.quantization->scale;
    const int32_t zero = output.quantization->zeroPoint;
    // An infinite bound has to be skipped, not computed: converting infinity to int32_t is
    // undefined behaviour. The end of the code range then stays as the limit.
    if (bounds.low != -kInfinity) {
      range->low =
          std::max(range->low, zero + static_cast<int32_t>(std::round(bounds.low / scale)));
    }
    if (bounds.high != kInfinity) {
      range->high =
          std::min(range->high, zero + static_cast<int32_t>(std::round(bounds.high / scale)));
    }
    // With a positive scale and a zero point inside the code range, low cannot pass high. A zero
    // point outside it can empty the range: 300 with unsigned codes and relu gives low 300 against
    // high 255.
    return range->low <= range->high;
  }
  return false;
}

// Padding and output extent of one spatial dimension, as the host's implicit padding codes
// define them (SAME: the output covers ceil(in / stride) positions, the odd pixel of padding
// after the image; VALID: no padding).
struct Window {
  // The zero defaults matter: the VALID branch of window() sets the output alone and relies on
  // both paddings still being zero.
  uint32_t before = 0;
  uint32_t after = 0;
  uint32_t output = 0;
};

// Works out one dimension at a time, so geometry() calls it once for rows and once for columns.
// SAME with input 224, kernel 3, stride 2 and dilation 1 gives output 225 / 2 = 112 and total
// padding 111 * 2 + 3 - 224 = 1, split into 0 before and 1 after. VALID with the same numbers
// gives (224 - 3) / 2 + 1 = 111. Returns false for other padding codes.
bool window(uint32_t input, uint32_t kernel, uint32_t stride, uint32_t dilation, int32_t padding,
            Window* result) {
  // A zero stride would divide by zero below, and a zero kernel would wrap kernel - 1 around in
  // unsigned arithmetic.
  if (stride == 0 || kernel == 0 || dilation == 0) return false;
  // Extent the kernel spans once its taps are spread out: kernel 3 with dilation 2 covers (3 - 1)
  // * 2 + 1 = 5 positions.
  const uint32_t effective = (kernel - 1) * dilation + 1;
  if (padding == kPaddingSame) {
    result->output = (input + stride - 1) / stride;
    // Done in signed 64 bits because the sum can be negative when the stride exceeds the kernel:
    // input 4, kernel 1, stride 2 gives 1 * 2 + 1 - 4 = -1, which the maximum turns into no
    // padding.
    const int64_t total =
        std::max<int64_t>(0, int64_t{result->output - 1} * stride + effective - input);
    result->before = static_cast<uint32_t>(total / 2);
    result->after = static_cast<uint32_t>(total - total / 2);
    return true;
  }
  // The size test guards the unsigned subtraction below; a kernel larger than the input would
  // otherwise wrap into a huge output extent.
  if (padding == kPaddingValid && input >= effective) {
    result->output = (input - effective) / stride + 1;
    return true;
  }
  return false;
}

// Multiplies the half-open range [from, to), cut off at the number of dimensions. An empty range
// gives 1, which is what concatenation and split need for the outer count when the axis is 0.
size_t product(const std::vector<uint32_t>& dims, size_t from, size_t to) {
  size_t count = 1;
  for (size_t i = from; i < to && i < dims.size(); ++i) count *= dims[i];
  return count;
}

// The peer takes shapes as size_t arrays while the model stores 32-bit extents, so the values are
// widened into a new vector.
std::vector<size_t> extents(const ModelOperand& operand) {
  return std::vector<size_t>(operand.dimensions.begin(), operand.dimensions.end());
}

template <typename T>
const T* constantAs(const ModelOperand& operand) {
  // The pointer refers to the operand's own bytes, with no copy made. It is null for an operand
  // without constant data, so callers test data first.
  return operand.data ? reinterpret_cast<const T*>(operand.data->data()) : nullptr;
}

// The quantization of an 8-bit operand in the peer's argument types.
float scaleOf(const ModelOperand& operand) { return operand.quantization->scale; }
// Reads the optional unchecked, so the operand must carry a quantization. The same holds for its
// signed twin; which of the two applies follows from isSigned().
uint8_t zeroU8(const ModelOperand& operand) {
  return static_cast<uint8_t>(operand.quantization->zeroPoint);
}
int8_t zeroS8(const ModelOperand& operand) {
  return static_cast<int8_t>(operand.quantization->zeroPoint);
}

// The peer's buffers by element type.
uint8_t* u8(void* bytes) { return static_cast<uint8_t*>(bytes); }
int8_t* s8(void* bytes) { return static_cast<int8_t*>(bytes); }
float* f32(void* bytes) { return static_cast<float*>(bytes); }

// A tensor as rows of its innermost extent, the form the peer's per-element operators take.
struct Rows {
  // Channels is the innermost extent and batch is the number of such rows, so their product is the
  // element count of the tensor.
  size_t channels;
  size_t batch;
};
// Collapses the outer dimensions into one: a {2, 3, 4} tensor becomes 6 rows of 4 channels. An
// operand without dimensions is treated as having one channel.
Rows rowsOf(const ModelOperand& operand) {
  const size_t channels = operand.dimensions.empty() ? 1 : operand.dimensions.back();
  return {channels, runtime::elementCount(operand.dimensions) / channels};
}

// The row of a table of operator families for one host operation type.
template <typename Row, size_t N>
const Row* rowFor(const Row (&table)[N], OperationType type) {
  for (const Row& row : table) {
    if (row.type == type) return &row;
  }
  // lower() turns this null into a "not mapped" reason. The other callers dereference the result
  // directly, which holds because kRules sends them only types their own tables contain. A new
  // type in kRules for one of these methods needs a row in that method's table too.
  return nullptr;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// The status is a function-local static, so the library is initialised on the first call and later
// calls return that same result, a failure included. Here why may be null.
bool initialisePeer(std::string* why) {
  static const xnn_status status = xnn_initialize(nullptr);
  if (status != xnn_status_success && why != nullptr) {
    *why = std::string("the peer library does not initialise here (") + statusName(status) + ")";
  }
  return status == xnn_status_success;
}

// ---- Lowering: one function per host operation family --------------------------------------

class PeerStack::Builder {
 public:
  // Holds references into the stack, so it must not outlive it; build() creates it as a local
  // beside the stack it fills.
  explicit Builder(PeerStack& stack) : stack_(stack), model_(stack.model_) {}

  // Empty when the operation became peer operators; otherwise why it is not covered.
  std::string lower(size_t index, const ModelOperation& op);

 private:
  using Lower = std::string (Builder::*)(const ModelOperation&);
  // Pairs a host operation type with the member function that lowers it; lower() calls it through
  // the pointer on the current builder.
  struct Rule {
    OperationType type;
    Lower lower;
  };
  static const Rule kRules[];

  // The set-up call of an operator with one input and one output buffer.
  using OneToOne = std::function<xnn_status(void* source, void* target, pthreadpool_t)>;

  // at() makes a malformed operand index throw instead of reading out of bounds.
  const ModelOperand& operand(uint32_t index) const { return model_.operands.at(index); }
  // The position counts within the operation's own input list, whose entries are indices into the
  // model's operands. The two index kinds are easy to mix up because both are integers.
  const ModelOperand& in(const ModelOperation& op, size_t position) const {
    return operand(op.inputs.at(position));
  }
  const ModelOperand& out(const ModelOperation& op, size_t position = 0) const {
    return operand(op.outputs.at(position));
  }

  // Reads a constant parameter. An operand without bytes gives 0, which the callers take as no
  // activation or a cleared flag. The copy through memcpy avoids an unaligned or aliasing read of
  // the byte vector.
  int32_t scalar(const ModelOperation& op, size_t position) const {
    const ModelOperand& value = in(op, position);
    if (!value.data || value.data->empty()) return 0;
    if (value.data->size() < sizeof(int32_t)) return (*value.data)[0];  // a boolean byte
    int32_t result;
    std::memcpy(&result, value.data->data(), sizeof result);
    return result;
  }
  // Gives 0.0 when the operand holds no constant or fewer than four bytes.
  float scalarFloat(const ModelOperation& op, size_t position) const {
    float result = 0.0f;
    const ModelOperand& value = in(op, position);
    if (value.data && value.data->size() >= sizeof result) {
      std::memcpy(&result, value.data->data(), sizeof result);
    }
    return result;
  }

  // Adds an operator reading `reads` and writing `writes`; the family is made on first use.
  void add(const char* family, xnn_operator_t op, std::vector<uint32_t> reads,
           std::vector<uint32_t> writes, std::function<int(pthreadpool_t)> setup) {
    // Families are found by a linear search on the name, so operators added under the same name
    // share one counter and one timer. The step stores the index, which stays valid because
    // families_ only grows.
    size_t index = 0;
    while (index < stack_.families_.size() && stack_.families_[index].name != family) ++index;
    if (index == stack_.families_.size()) stack_.families_.push_back({family, 0, 0.0});
    ++stack_.families_[index].operators;
    // Marked at lowering time, before anything runs, so that build() sees these values as
    // available when it checks the inputs of later operations.
    for (uint32_t written : writes) stack_.computed_[written] = true;
    // From here the stack owns the operator: its destructor deletes what steps_ holds. current_
    // ties the step to the host operation, which runOperation() and hasOperators() search by.
    stack_.steps_.push_back(
        {current_, index, op, std::move(setup), std::move(reads), std::move(writes)});
  }

  // Adds an operator from `source` (at a byte offset) to `target` (at a byte offset); the
  // buffers are those the memory plan assigns, read when the operators are set up.
  void addOneToOne(const char* family, xnn_operator_t op, uint32_t source, uint32_t target,
                   OneToOne setup, size_t sourceOffset = 0, size_t targetOffset = 0) {
    // The closure below is stored in steps_ and outlives the builder, so it captures the stack
    // pointer and not this.
    PeerStack* stack = &stack_;
    // The addresses are looked up when the closure runs. It must not run before planMemory(),
    // because bufferOf_ is still empty until then and data() would throw.
    add(family, op, {source}, {target}, [=](pthreadpool_t pool) -> int {
      return setup(stack->data(source) + sourceOffset, stack->data(target) + targetOffset, pool);
    });
  }
  void addOneToOne(const char* family, xnn_operator_t op, const ModelOperation& host,
                   OneToOne setup) {
    // Shorthand for operations whose single data input is input 0 and whose result is output 0;
    // further inputs are parameters already baked into the operator.
    addOneToOne(family, op, host.inputs[0], host.outputs[0], std::move(setup));
  }

  std::string convolution(const ModelOperation& op);
  std::string depthwise(const ModelOperation& op);
  std::string fullyConnected(const ModelOperation& op);
  std::string elementwise(const ModelOperation& op);
  std::string averagePool(const ModelOperation& op);
  std::string maxPool(const ModelOperation& op);
  std::string mean(const ModelOperation& op);
  std::string alias(const ModelOperation& op);
  std::string softmax(const ModelOperation& op);
  std::string concatenation(const ModelOperation& op);
  std::string split(const ModelOperation& op);
  std::string resizeBilinear(const ModelOperation& op);
  std::string dequantize(const ModelOperation& op);
  std::string quantize(const ModelOperation& op);
  std::string lookupActivation(const ModelOperation& op);
  std::string clamp(const ModelOperation& op);
  std::string argMax(const ModelOperation&) {
    return "the peer has no 8-bit arg max operator (its arg max pooling is for 32-bit floats)";
  }

  // Filled by geometry(). The dilation defaults of 1 stay in place when the operation has no
  // dilation inputs, as with the pooling operations.
  struct Geometry {
    Window rows, columns;
    uint32_t kernelHeight = 1, kernelWidth = 1, strideHeight = 1, strideWidth = 1;
    uint32_t dilationHeight = 1, dilationWidth = 1;
  };
  std::string geometry(const ModelOperation& op, uint32_t kernelHeight, uint32_t kernelWidth,
                       size_t paddingAt, size_t dilationAt, Geometry* result) const;
  std::string poolGeometry(const ModelOperation& op, Geometry* result) const;
  std::string convolutionOperator(const ModelOperation& op, const Geometry& g, uint32_t groups,
                                  size_t groupInput, size_t groupOutput, uint32_t flags,
                                  int32_t activation, const char* family);
  std::string globalAveragePool(const ModelOperation& op, int32_t activation);
  std::string copySlices(const char* family, uint32_t source, size_t sourceInner,
                         size_t sourceOffset, uint32_t target, size_t targetInner,
                         size_t targetOffset, size_t inner, size_t outer);

  PeerStack& stack_;
  const runtime::Model& model_;
  // Set by lower() before the method is called and read by add(), so one operation may add several
  // steps under the same index.
  size_t current_ = 0;  // the operation being lowered
};

// Order has no effect as long as each type appears once, since rowFor() returns the first match.
// ARGMAX has a row although it is not covered, so that its specific reason is reported instead of
// the general one.
const PeerStack::Builder::Rule PeerStack::Builder::kRules[] = {
    {OperationType::CONV_2D, &Builder::convolution},
    {OperationType::DEPTHWISE_CONV_2D, &Builder::depthwise},
    {OperationType::FULLY_CONNECTED, &Builder::fullyConnected},
    {OperationType::ADD, &Builder::elementwise},
    {OperationType::SUB, &Builder::elementwise},
    {OperationType::MUL, &Builder::elementwise},
    {OperationType::AVERAGE_POOL_2D, &Builder::averagePool},
    {OperationType::MAX_POOL_2D, &Builder::maxPool},
    {OperationType::MEAN, &Builder::mean},
    {OperationType::RESHAPE, &Builder::alias},
    {OperationType::SQUEEZE, &Builder::alias},
    {OperationType::EXPAND_DIMS, &Builder::alias},
    {OperationType::SOFTMAX, &Builder::softmax},
    {OperationType::CONCATENATION, &Builder::concatenation},
    {OperationType::SPLIT, &Builder::split},
    {OperationType::RESIZE_BILINEAR, &Builder::resizeBilinear},
    {OperationType::DEQUANTIZE, &Builder::dequantize},
    {OperationType::QUANTIZE, &Builder::quantize},
    {OperationType::LOGISTIC, &Builder::lookupActivation},
    {OperationType::TANH, &Builder::lookupActivation},
    {OperationType::RELU, &Builder::clamp},
    {OperationType::RELU1, &Builder::clamp},
    {OperationType::RELU6, &Builder::clamp},
    {OperationType::ARGMAX, &Builder::argMax},
};

// An empty string means success throughout the lowering methods. Any other text becomes the entry
// for this operation in the uncovered list.
std::string PeerStack::Builder::lower(size_t index, const ModelOperation& op) {
  current_ = index;
  const Rule* rule = rowFor(kRules, op.type);
  return rule != nullptr ? (this->*rule->lower)(op) : "the benchmark maps no peer operator to it";
}

std::string PeerStack::Builder::geometry(const ModelOperation& op, uint32_t kernelHeight,
                                         uint32_t kernelWidth, size_t paddingAt, size_t dilationAt,
                                         Geometry* g) const {
  // The implicit-padding form: padding code, strides, [activation...], and optionally the
  // layout flag and the two dilation factors. The explicit form has a number where the
  // layout flag would be.
  if (op.inputs.size() > dilationAt && in(op, dilationAt - 1).type != OperandType::BOOL) {
    return "the explicit-padding form is not mapped";
  }
  // dilationAt is the position of the first dilation factor, with the layout flag just before it.
  // For a convolution it is 8: flag at 7, width factor at 8, height factor at 9. An operation with
  // fewer inputs keeps a dilation of 1.
  if (op.inputs.size() > dilationAt) {
    if (scalar(op, dilationAt - 1) != 0) return "the NCHW layout is not mapped";
    g->dilationWidth = static_cast<uint32_t>(scalar(op, dilationAt));
    g->dilationHeight = static_cast<uint32_t>(scalar(op, dilationAt + 1));
  }
  const int32_t padding = scalar(op, paddingAt);
  // The host lists width before height, while the peer's create calls take height first. Keeping
  // the two in named fields is what prevents a swap.
  g->strideWidth = static_cast<uint32_t>(scalar(op, paddingAt + 1));
  g->strideHeight = static_cast<uint32_t>(scalar(op, paddingAt + 2));
  g->kernelHeight = kernelHeight;
  g->kernelWidth = kernelWidth;
  const std::vector<uint32_t>& input = in(op, 0).dimensions;
  const std::vector<uint32_t>& output = out(op).dimensions;
  if (input.size() != 4 || output.size() != 4) return "only 4-D tensors are mapped";
  // Dimensions 1 and 2 are height and width, because the tensors are in batch, height, width,
  // channels order. The 4-D test above has to come first.
  if (!window(input[1], kernelHeight, g->strideHeight, g->dilationHeight, padding, &g->rows) ||
      !window(input[2], kernelWidth, g->strideWidth, g->dilationWidth, padding, &g->columns)) {
    return "its padding or strides do not describe a window";
  }
  // The buffers are sized from the model's declared extents, whereas the peer derives its output
  // size from input, padding and stride. If the two disagreed, the operator could write past the
  // end of the buffer.
  if (g->rows.output != output[1] || g->columns.output != output[2]) {
    return "the output extents differ from the window's";
  }
  return {};
}

// Adapts the pooling inputs to geometry(): the filter size comes from scalars instead of a filter
// tensor, and the padding code sits at position 1.
std::string PeerStack::Builder::poolGeometry(const ModelOperation& op, Geometry* g) const {
  // input, padding, stride w, stride h, filter w, filter h, activation
  if (op.inputs.size() != 7) return "the explicit-padding form is not mapped";
  // The filter height is input 5 and the width input 4, so they are passed in swapped order. With
  // exactly 7 inputs and dilationAt 7, geometry() skips the layout and dilation part.
  return geometry(op, static_cast<uint32_t>(scalar(op, 5)), static_cast<uint32_t>(scalar(op, 4)), 1,
                  7, g);
}

// Shared end of convolution() and depthwise(), which differ in groups, channel counts per group
// and flags. The filter type and the signedness of the input choose one of three peer operator
// kinds, and that choice is stored so the setup closure calls the matching function. The geometry
// must have been checked, since the 4-D shape is assumed here.
std::string PeerStack::Builder::convolutionOperator(const ModelOperation& op, const Geometry& g,
                                                    uint32_t groups, size_t groupInput,
                                                    size_t groupOutput, uint32_t flags,
                                                    int32_t activation, const char* family) {
  const ModelOperand& input = in(op, 0);
  const ModelOperand& filter = in(op, 1);
  const ModelOperand& bias = in(op, 2);
  const ModelOperand& output = out(op);
  CodeRange range;
  if (!isQuantized8(input) || !isQuantized8(output) ||
      !activationRange(output, activation, &range)) {
    return "only 8-bit quantized tensors with a host activation are mapped";
  }
  // The peer packs filter and bias into the operator when it is created, so their values must be
  // known now. For the same reason they are not listed as reads of the step and get no buffer
  // through it.
  if (!filter.data || !bias.data) return "only constant filters and biases are mapped";
  // Distance in elements between neighbouring pixels. It is the full channel count even when the
  // groups are narrower, as in a depthwise convolution.
  const size_t inputStride = input.dimensions[3];
  const size_t outputStride = output.dimensions[3];
  xnn_operator_t created = nullptr;
  xnn_status status;
  // Records which create call was used; the setup call has to be of the same kind or the peer
  // rejects the operator.
  enum { kUnsigned, kSigned, kPerChannel } codes;
  if (filter.type == OperandType::TENSOR_QUANT8 && !isSigned(input)) {
    codes = kUnsigned;
    // The peer takes padding as top, right, bottom, left, hence rows.before, columns.after,
    // rows.after, columns.before. This order repeats in the other create calls for convolution and
    // pooling.
    status = xnn_create_convolution2d_nhwc_qu8(
        g.rows.before, g.columns.after, g.rows.after, g.columns.before, g.kernelHeight,
        g.kernelWidth, g.strideHeight, g.strideWidth, g.dilationHeight, g.dilationWidth, groups,
        groupInput, groupOutput, inputStride, outputStride, zeroU8(input), scaleOf(input),
        zeroU8(filter), scaleOf(filter), constantAs<uint8_t>(filter), constantAs<int32_t>(bias),
        zeroU8(output), scaleOf(output), static_cast<uint8_t>(range.low),
        static_cast<uint8_t>(range.high), flags, &created);
  } else if (filter.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL && isSigned(input)) {
    // Here the filter has a list of scales, passed as an array with one scale for each output
    // channel, in place of the single filter scale.
    codes = kPerChannel;
    status = xnn_create_convolution2d_nhwc_qc8(
        g.rows.before, g.columns.after, g.rows.after, g.columns.before, g.kernelHeight,
        g.kernelWidth, g.strideHeight, g.strideWidth, g.dilationHeight, g.dilationWidth, groups,
        groupInput, groupOutput, inputStride, outputStride, zeroS8(input), scaleOf(input),
        filter.channelScales.data(), constantAs<int8_t>(filter), constantAs<int32_t>(bias),
        zeroS8(output), scaleOf(output), static_cast<int8_t>(range.low),
        static_cast<int8_t>(range.high), flags, &created);
  } else if (filter.type == OperandType::TENSOR_QUANT8_SIGNED && isSigned(input) &&
             filter.quantization && filter.quantization->zeroPoint == 0) {
    // The signed create call has no argument for a filter zero point, so a nonzero one could not
    // be expressed and falls through to the refusal below.
    codes = kSigned;
    status = xnn_create_convolution2d_nhwc_qs8(
        g.rows.before, g.columns.after, g.rows.after, g.columns.before, g.kernelHeight,
        g.kernelWidth, g.strideHeight, g.strideWidth, g.dilationHeight, g.dilationWidth, groups,
        groupInput, groupOutput, inputStride, outputStride, zeroS8(input), scaleOf(input),
        scaleOf(filter), constantAs<int8_t>(filter), constantAs<int32_t>(bias), zeroS8(output),
        scaleOf(output), static_cast<int8_t>(range.low), static_cast<int8_t>(range.high), flags,
        &created);
  } else {
    return "this mix of input and filter codes has no peer operator";
  }
  if (status != xnn_status_success) return refused(family, status);
  // The extents are copied into the closure by value, so it does not depend on references to the
  // model's operands.
  const size_t batch = input.dimensions[0];
  const size_t height = input.dimensions[1];
  const size_t width = input.dimensions[2];
  addOneToOne(family, created, op, [=](void* from, void* to, pthreadpool_t pool) {
    switch (codes) {
      case kUnsigned:
        return xnn_setup_convolution2d_nhwc_qu8(created, batch, height, width, u8(from), u8(to),
                                                pool);
      case kPerChannel:
        return xnn_setup_convolution2d_nhwc_qc8(created, batch, height, width, s8(from), s8(to),
                                                pool);
      case kSigned:
        return xnn_setup_convolution2d_nhwc_qs8(created, batch, height, width, s8(from), s8(to),
                                                pool);
    }
    // Reached for no value of codes set above; it gives the function a return on the path the
    // compiler sees after the switch.
    return xnn_status_invalid_state;
  });
  return {};
}

// Runs as a single group: the filter's last extent is the input channel count and its first the
// output channel count. Positions 3 and 8 tell geometry() where the padding code and the first
// dilation factor are.
std::string PeerStack::Builder::convolution(const ModelOperation& op) {
  // input, filter [out, height, width, in], bias, padding, stride w, stride h, activation,
  // [layout, dilation w, dilation h]
  const std::vector<uint32_t>& filter = in(op, 1).dimensions;
  if (filter.size() != 4) return "the filter is not 4-D";
  Geometry g;
  std::string problem = geometry(op, filter[1], filter[2], 3, 8, &g);
  if (!problem.empty()) return problem;
  // Pointwise convolutions get a family of their own, so their time is reported apart from that of
  // larger kernels.
  const char* family = filter[1] == 1 && filter[2] == 1 ? "convolution 1x1" : "convolution";
  return convolutionOperator(op, g, 1, filter[3], filter[0], 0, scalar(op, 6), family);
}

// Each input channel becomes its own group with one input channel and multiplier output channels.
// The extra multiplier input moves the activation to position 7 and the first dilation factor to
// 9.
std::string PeerStack::Builder::depthwise(const ModelOperation& op) {
  // input, filter [1, height, width, channels x multiplier], bias, padding, stride w,
  // stride h, multiplier, activation, [layout, dilation w, dilation h]
  const std::vector<uint32_t>& filter = in(op, 1).dimensions;
  if (filter.size() != 4) return "the filter is not 4-D";
  Geometry g;
  std::string problem = geometry(op, filter[1], filter[2], 3, 9, &g);
  if (!problem.empty()) return problem;
  const uint32_t multiplier = static_cast<uint32_t>(scalar(op, 6));
  const uint32_t channels = in(op, 0).dimensions[3];
  // Ties three numbers together before the peer reads the filter: 32 input channels with
  // multiplier 2 need a filter whose last extent is 64.
  if (multiplier == 0 || channels * multiplier != filter[3]) {
    return "the multiplier does not match the filter";
  }
  // The peer's depthwise filter layout (height, width, channels x multiplier) is the host's.
  return convolutionOperator(op, g, channels, 1, multiplier, XNN_FLAG_DEPTHWISE_CONVOLUTION,
                             scalar(op, 7), "depthwise");
}

// Weights are stored as one row of depth values per output unit, which the peer accepts without a
// transpose flag. As with convolutions, weights and bias are packed at creation and must be
// constants.
std::string PeerStack::Builder::fullyConnected(const ModelOperation& op) {
  // input, weights [units, depth], bias, activation
  const ModelOperand& input = in(op, 0);
  const ModelOperand& weights = in(op, 1);
  const ModelOperand& bias = in(op, 2);
  const ModelOperand& output = out(op);
  CodeRange range;
  if (!isQuantized8(input) || !isQuantized8(output) ||
      !activationRange(output, scalar(op, 3), &range) || weights.dimensions.size() != 2 ||
      !weights.data || !bias.data) {
    return "only 8-bit tensors with constant 2-D weights are mapped";
  }
  const size_t units = weights.dimensions[0];
  const size_t depth = weights.dimensions[1];
  // The input may have more than two dimensions; it is read as rows of depth values. A {4, 8, 16}
  // input with depth 128 has 512 elements and so gives 512 / 128 = 4 rows.
  const size_t batch = runtime::elementCount(input.dimensions) / depth;
  xnn_operator_t created = nullptr;
  xnn_status status;
  // Captured by the closure so that the setup call is of the same code kind as the create call.
  const bool codesSigned = isSigned(input);
  if (!codesSigned && weights.type == OperandType::TENSOR_QUANT8) {
    status = xnn_create_fully_connected_nc_qu8(
        depth, units, depth, units, zeroU8(input), scaleOf(input), zeroU8(weights),
        scaleOf(weights), constantAs<uint8_t>(weights), constantAs<int32_t>(bias), zeroU8(output),
        scaleOf(output), static_cast<uint8_t>(range.low), static_cast<uint8_t>(range.high), 0,
        &created);
  } else if (codesSigned && weights.type == OperandType::TENSOR_QUANT8_SIGNED &&
             weights.quantization->zeroPoint == 0) {
    // No weight zero point is passed in this form, which is why the condition above insists on
    // zero.
    status = xnn_create_fully_connected_nc_qs8(
        depth, units, depth, units, zeroS8(input), scaleOf(input), scaleOf(weights),
        constantAs<int8_t>(weights), constantAs<int32_t>(bias), zeroS8(output), scaleOf(output),
        static_cast<int8_t>(range.low), static_cast<int8_t>(range.high), 0, &created);
  } else {
    return "this mix of input and weight codes has no peer operator";
  }
  if (status != xnn_status_success) return refused("fully connected", status);
  addOneToOne("fully connected", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned ? xnn_setup_fully_connected_nc_qs8(created, batch, s8(from), s8(to), pool)
                       : xnn_setup_fully_connected_nc_qu8(created, batch, u8(from), u8(to), pool);
  });
  return {};
}

// The peer's element-wise operators of both code kinds; their signatures are alike.
struct ElementwiseOperators {
  // Key that rowFor() compares with the host operation type.
  OperationType type;
  const char* family;
  // The function pointer types are taken from the add operator. A row whose functions had another
  // signature would fail to compile, so the table itself checks that the signatures agree.
  decltype(&xnn_create_add_nd_qu8) createUnsigned;
  decltype(&xnn_setup_add_nd_qu8) setupUnsigned;
  decltype(&xnn_create_add_nd_qs8) createSigned;
  decltype(&xnn_setup_add_nd_qs8) setupSigned;
};
// elementwise() keeps a pointer to a row inside its setup closure. The rows have static storage
// duration, so that pointer stays valid for the life of the stack.
const ElementwiseOperators kElementwise[] = {
    {OperationType::ADD, "add", xnn_create_add_nd_qu8, xnn_setup_add_nd_qu8, xnn_create_add_nd_qs8,
     xnn_setup_add_nd_qs8},
    {OperationType::SUB, "subtract", xnn_create_subtract_nd_qu8, xnn_setup_subtract_nd_qu8,
     xnn_create_subtract_nd_qs8, xnn_setup_subtract_nd_qs8},
    {OperationType::MUL, "multiply", xnn_create_multiply_nd_qu8, xnn_setup_multiply_nd_qu8,
     xnn_create_multiply_nd_qs8, xnn_setup_multiply_nd_qs8},
};

// Handles add, subtract and multiply through one table row. The operands may differ in scale and
// zero point, since the peer takes a quantization for each of the three, but they must agree on
// signedness because one create call covers them all.
std::string PeerStack::Builder::elementwise(const ModelOperation& op) {
  // first, second, activation
  const ElementwiseOperators* ops = rowFor(kElementwise, op.type);
  const ModelOperand& a = in(op, 0);
  const ModelOperand& b = in(op, 1);
  const ModelOperand& output = out(op);
  CodeRange range;
  if (!isQuantized8(a) || !isQuantized8(b) || !isQuantized8(output) ||
      isSigned(a) != isSigned(output) || isSigned(b) != isSigned(output) ||
      !activationRange(output, scalar(op, 2), &range)) {
    return "only 8-bit operands of one code kind are mapped";
  }
  const bool codesSigned = isSigned(output);
  xnn_operator_t created = nullptr;
  const xnn_status status =
      codesSigned
          ? ops->createSigned(zeroS8(a), scaleOf(a), zeroS8(b), scaleOf(b), zeroS8(output),
                              scaleOf(output), static_cast<int8_t>(range.low),
                              static_cast<int8_t>(range.high), 0, &created)
          : ops->createUnsigned(zeroU8(a), scaleOf(a), zeroU8(b), scaleOf(b), zeroU8(output),
                                scaleOf(output), static_cast<uint8_t>(range.low),
                                static_cast<uint8_t>(range.high), 0, &created);
  if (status != xnn_status_success) return refused(ops->family, status);
  // The shapes are kept as vectors inside the closure, so the pointers handed to the setup call
  // refer to live arrays. The peer broadcasts from these two shapes, so they need not be equal.
  const std::vector<size_t> shapeA = extents(a);
  const std::vector<size_t> shapeB = extents(b);
  PeerStack* stack = &stack_;
  const uint32_t first = op.inputs[0];
  const uint32_t second = op.inputs[1];
  const uint32_t target = op.outputs[0];
  // Two inputs do not fit addOneToOne(), so the step is added directly with both operands as
  // reads. Listing both matters to planMemory(), which would otherwise free or reuse a buffer that
  // is still needed.
  add(ops->family, created, {first, second}, {target}, [=](pthreadpool_t pool) -> int {
    void* x = stack->data(first);
    void* y = stack->data(second);
    void* z = stack->data(target);
    return codesSigned ? ops->setupSigned(created, shapeA.size(), shapeA.data(), shapeB.size(),
                                          shapeB.data(), s8(x), s8(y), s8(z), pool)
                       : ops->setupUnsigned(created, shapeA.size(), shapeA.data(), shapeB.size(),
                                            shapeB.data(), u8(x), u8(y), u8(z), pool);
  });
  return {};
}

// Used by averagePool() for a window over the whole image and by mean() for the two spatial axes.
// Both callers have checked that the input is 4-D, which the indexing below relies on.
std::string PeerStack::Builder::globalAveragePool(const ModelOperation& op, int32_t activation) {
  const ModelOperand& input = in(op, 0);
  const ModelOperand& output = out(op);
  CodeRange range;
  if (!isQuantized8(input) || !isQuantized8(output) || isSigned(input) != isSigned(output) ||
      !activationRange(output, activation, &range)) {
    return "only 8-bit tensors are mapped";
  }
  const size_t batch = input.dimensions[0];
  // The peer's operator averages over one dimension, so height and width are merged: a 7 x 7 image
  // is 49 pixels. The widening to size_t comes before the multiplication, which keeps the product
  // out of 32-bit arithmetic.
  const size_t pixels = size_t{input.dimensions[1]} * input.dimensions[2];
  const size_t channels = input.dimensions[3];
  const bool codesSigned = isSigned(input);
  xnn_operator_t created = nullptr;
  const xnn_status status =
      codesSigned ? xnn_create_global_average_pooling_nwc_qs8(
                        channels, channels, channels, zeroS8(input), scaleOf(input), zeroS8(output),
                        scaleOf(output), static_cast<int8_t>(range.low),
                        static_cast<int8_t>(range.high), 0, &created)
                  : xnn_create_global_average_pooling_nwc_qu8(
                        channels, channels, channels, zeroU8(input), scaleOf(input), zeroU8(output),
                        scaleOf(output), static_cast<uint8_t>(range.low),
                        static_cast<uint8_t>(range.high), 0, &created);
  if (status != xnn_status_success) return refused("global average pool", status);
  // The family name is the one the windowed pool uses, so both kinds add to the same count and
  // time.
  addOneToOne("average pool", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned ? xnn_setup_global_average_pooling_nwc_qs8(created, batch, pixels, s8(from),
                                                                  s8(to), pool)
                       : xnn_setup_global_average_pooling_nwc_qu8(created, batch, pixels, u8(from),
                                                                  u8(to), pool);
  });
  return {};
}

// Tries the global form first because it takes signed and unsigned codes, while the windowed
// operator further down takes unsigned codes only.
std::string PeerStack::Builder::averagePool(const ModelOperation& op) {
  Geometry g;
  std::string problem = poolGeometry(op, &g);
  if (!problem.empty()) return problem;
  const ModelOperand& input = in(op, 0);
  // True when a single unpadded window covers the entire image, for example a 7 x 7 kernel over a
  // 7 x 7 input with VALID padding. Padding has to be excluded because the kernel would then not
  // line up with the image.
  const bool global = g.rows.output == 1 && g.columns.output == 1 && g.rows.before == 0 &&
                      g.rows.after == 0 && g.columns.before == 0 && g.columns.after == 0 &&
                      g.kernelHeight == input.dimensions[1] && g.kernelWidth == input.dimensions[2];
  if (global) return globalAveragePool(op, scalar(op, 6));
  const ModelOperand& output = out(op);
  CodeRange range;
  if (!isQuantized8(input) || isSigned(input) || !isQuantized8(output) ||
      !activationRange(output, scalar(op, 6), &range)) {
    return "the peer pools windows of unsigned 8-bit codes only";
  }
  const size_t channels = input.dimensions[3];
  xnn_operator_t created = nullptr;
  const xnn_status status = xnn_create_average_pooling2d_nhwc_qu8(
      g.rows.before, g.columns.after, g.rows.after, g.columns.before, g.kernelHeight, g.kernelWidth,
      g.strideHeight, g.strideWidth, channels, channels, channels, zeroU8(input), scaleOf(input),
      zeroU8(output), scaleOf(output), static_cast<uint8_t>(range.low),
      static_cast<uint8_t>(range.high), 0, &created);
  if (status != xnn_status_success) return refused("average pool", status);
  const size_t batch = input.dimensions[0];
  const size_t height = input.dimensions[1];
  const size_t width = input.dimensions[2];
  addOneToOne("average pool", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return xnn_setup_average_pooling2d_nhwc_qu8(created, batch, height, width, u8(from), u8(to),
                                                pool);
  });
  return {};
}

// A maximum selects one of the input codes and does no rescaling, so input and output must share
// scale and zero point. The fused activation is applied as a clamp on the codes.
std::string PeerStack::Builder::maxPool(const ModelOperation& op) {
  Geometry g;
  std::string problem = poolGeometry(op, &g);
  if (!problem.empty()) return problem;
  const ModelOperand& input = in(op, 0);
  const ModelOperand& output = out(op);
  CodeRange range;
  if (!isQuantized8(input) || !isQuantized8(output) ||
      !(*input.quantization == *output.quantization) ||
      !activationRange(output, scalar(op, 6), &range)) {
    return "only 8-bit tensors of one quantization are mapped";
  }
  const size_t channels = input.dimensions[3];
  const bool codesSigned = isSigned(input);
  xnn_operator_t created = nullptr;
  // The two ones after the strides are the dilation factors; the pooling form accepted by
  // poolGeometry() has none.
  const xnn_status status =
      codesSigned
          ? xnn_create_max_pooling2d_nhwc_s8(
                g.rows.before, g.columns.after, g.rows.after, g.columns.before, g.kernelHeight,
                g.kernelWidth, g.strideHeight, g.strideWidth, 1, 1, channels, channels, channels,
                static_cast<int8_t>(range.low), static_cast<int8_t>(range.high), 0, &created)
          : xnn_create_max_pooling2d_nhwc_u8(
                g.rows.before, g.columns.after, g.rows.after, g.columns.before, g.kernelHeight,
                g.kernelWidth, g.strideHeight, g.strideWidth, 1, 1, channels, channels, channels,
                static_cast<uint8_t>(range.low), static_cast<uint8_t>(range.high), 0, &created);
  if (status != xnn_status_success) return refused("max pool", status);
  const size_t batch = input.dimensions[0];
  const size_t height = input.dimensions[1];
  const size_t width = input.dimensions[2];
  addOneToOne("max pool", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned ? xnn_setup_max_pooling2d_nhwc_s8(created, batch, height, width, s8(from),
                                                         s8(to), pool)
                       : xnn_setup_max_pooling2d_nhwc_u8(created, batch, height, width, u8(from),
                                                         u8(to), pool);
  });
  return {};
}

std::string PeerStack::Builder::mean(const ModelOperation& op) {
  // input, axes, keep dimensions: over the two spatial axes it is a global average pool.
  const ModelOperand& axes = in(op, 1);
  // Null when the axes are not constant. In that case count is 0, and the test for count == 2
  // stops the condition below before the pointer is read.
  const int32_t* values = constantAs<int32_t>(axes);
  const size_t count = axes.data ? axes.data->size() / sizeof(int32_t) : 0;
  // Accepts the axes in either order, {1, 2} or {2, 1}. A repeated axis such as {1, 1} fails on
  // the maximum, and negative axis numbers are refused because they are not normalised.
  const bool spatial = count == 2 && in(op, 0).dimensions.size() == 4 &&
                       std::min(values[0], values[1]) == 1 && std::max(values[0], values[1]) == 2;
  if (!spatial) return "only a mean over the two spatial axes is mapped";
  // Activation code 0 means no clamp beyond the code range. The keep-dimensions input can be
  // ignored, because it changes the shape of the result but not its bytes.
  return globalAveragePool(op, 0);
}

// Adds no step, so hasOperators() is false for such an operation although it is covered.
std::string PeerStack::Builder::alias(const ModelOperation& op) {
  // A new shape over the same bytes: the output shares the input's buffer.
  const ModelOperand& input = in(op, 0);
  const ModelOperand& output = out(op);
  if (input.type != output.type || !(input.quantization == output.quantization) ||
      runtime::byteSize(input.type, input.dimensions) !=
          runtime::byteSize(output.type, output.dimensions)) {
    return "the output is not the input's bytes";
  }
  // Copies the input's storage entry, which is already resolved, so chains collapse: if B reshapes
  // A and C squeezes B, both B and C point at A. planMemory() then handles the group as one value.
  stack_.storage_[op.outputs[0]] = stack_.storage_[op.inputs[0]];
  stack_.computed_[op.outputs[0]] = true;
  return {};
}

// Normalises over the innermost dimension, one row at a time. The input zero point is not passed
// on, because a shift common to a whole row cancels out in a softmax.
std::string PeerStack::Builder::softmax(const ModelOperation& op) {
  // input, beta
  const ModelOperand& input = in(op, 0);
  const ModelOperand& output = out(op);
  if (!isQuantized8(input) || isSigned(input)) {
    return "the peer's 8-bit softmax takes unsigned codes only";
  }
  const Rows rows = rowsOf(input);
  xnn_operator_t created = nullptr;
  // The peer's table is built over input codes times the input scale; beta scales the same.
  const xnn_status status = xnn_create_softmax_nc_qu8(rows.channels, rows.channels, rows.channels,
                                                      scaleOf(input) * scalarFloat(op, 1),
                                                      zeroU8(output), scaleOf(output), 0, &created);
  if (status != xnn_status_success) return refused("softmax", status);
  addOneToOne("softmax", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return xnn_setup_softmax_nc_qu8(created, rows.batch, u8(from), u8(to), pool);
  });
  return {};
}

// Copies outer rows of inner bytes each. sourceInner and targetInner are the distances between row
// starts on either side, and the offsets select the slice within a row. Sizes count as bytes
// because the callers admit 8-bit tensors only.
std::string PeerStack::Builder::copySlices(const char* family, uint32_t source, size_t sourceInner,
                                           size_t sourceOffset, uint32_t target, size_t targetInner,
                                           size_t targetOffset, size_t inner, size_t outer) {
  xnn_operator_t created = nullptr;
  const xnn_status status = xnn_create_copy_nc_x8(inner, sourceInner, targetInner, 0, &created);
  if (status != xnn_status_success) return refused(family, status);
  addOneToOne(
      family, created, source, target,
      [=](void* from, void* to, pthreadpool_t pool) {
        return xnn_setup_copy_nc_x8(created, outer, from, to, pool);
      },
      sourceOffset, targetOffset);
  return {};
}

// Adds one copy step per input, all writing to the same output. Joining {1, 2, 2, 3} and {1, 2, 2,
// 5} on axis 3 gives 4 outer rows of 8 bytes: the first copy puts 3 bytes at offset 0 of each row,
// the second 5 bytes at offset 3.
std::string PeerStack::Builder::concatenation(const ModelOperation& op) {
  // inputs..., axis: each input is copied into its slice of every outer row of the output.
  const ModelOperand& output = out(op);
  // The axis is the last input, so the number of tensors is one less than the input count and also
  // the axis position.
  const size_t tensors = op.inputs.size() - 1;
  auto axis = static_cast<size_t>(scalar(op, tensors));
  if (output.type != OperandType::TENSOR_QUANT8 &&
      output.type != OperandType::TENSOR_QUANT8_SIGNED) {
    return "only 8-bit tensors are mapped";
  }
  // Checked for all inputs before any copy is added. A plain byte copy keeps the codes, which mean
  // the same values only under equal scale and zero point.
  for (size_t i = 0; i < tensors; ++i) {
    if (!(in(op, i).quantization == output.quantization)) {
      return "an input of another quantization needs a requantizing copy the peer does not have";
    }
  }
  const size_t outer = product(output.dimensions, 0, axis);
  const size_t targetInner = product(output.dimensions, axis, output.dimensions.size());
  size_t offset = 0;
  for (size_t i = 0; i < tensors; ++i) {
    const std::vector<uint32_t>& dims = in(op, i).dimensions;
    const size_t inner = product(dims, axis, dims.size());
    std::string problem = copySlices("concatenation", op.inputs[i], inner, 0, op.outputs[0],
                                     targetInner, offset, inner, outer);
    if (!problem.empty()) return problem;
    // The next input starts where this one ends within the output row.
    offset += inner;
  }
  return {};
}

// The mirror image of concatenation(): the offset moves through the source and stays 0 in each
// target. Splitting {1, 4, 4, 6} in two on axis 3 gives 16 outer rows of 6 bytes, with 3-byte
// slices read at offsets 0 and 3.
std::string PeerStack::Builder::split(const ModelOperation& op) {
  // input, axis, count: each output is copied out of its slice of every outer row.
  const ModelOperand& input = in(op, 0);
  const auto axis = static_cast<size_t>(scalar(op, 1));
  if (input.type != OperandType::TENSOR_QUANT8 && input.type != OperandType::TENSOR_QUANT8_SIGNED) {
    return "only 8-bit tensors are mapped";
  }
  const size_t outer = product(input.dimensions, 0, axis);
  const size_t sourceInner = product(input.dimensions, axis, input.dimensions.size());
  size_t offset = 0;
  // The number of slices comes from the output list, so the count input is not read; the slice
  // sizes come from the outputs' own dimensions.
  for (size_t i = 0; i < op.outputs.size(); ++i) {
    if (!(out(op, i).quantization == input.quantization)) {
      return "an output of another quantization needs a requantizing copy the peer does not have";
    }
    const std::vector<uint32_t>& dims = out(op, i).dimensions;
    const size_t inner = product(dims, axis, dims.size());
    std::string problem = copySlices("split", op.inputs[0], sourceInner, offset, op.outputs[i],
                                     inner, 0, inner, outer);
    if (!problem.empty()) return problem;
    offset += inner;
  }
  return {};
}

// The target size is taken from the output operand's dimensions and not from the two size inputs.
// Interpolation happens directly on the codes, which is why input and output must share type and
// quantization.
std::string PeerStack::Builder::resizeBilinear(const ModelOperation& op) {
  // input, output width, output height, [layout, align corners, half-pixel centres]
  const ModelOperand& input = in(op, 0);
  const ModelOperand& output = out(op);
  if (!isQuantized8(input) || !(input.quantization == output.quantization) ||
      input.type != output.type || input.dimensions.size() != 4) {
    return "only 4-D 8-bit tensors of one quantization are mapped";
  }
  if (op.inputs.size() > 3 && scalar(op, 3) != 0) return "the NCHW layout is not mapped";
  // Trailing flags may be absent, which counts as false. If both are set, align corners wins
  // through the order of the conditional below.
  const bool alignCorners = op.inputs.size() > 4 && scalar(op, 4) != 0;
  const bool halfPixel = op.inputs.size() > 5 && scalar(op, 5) != 0;
  // Neither flag: sampling without the half-pixel offset.
  const uint32_t flags = alignCorners ? XNN_FLAG_ALIGN_CORNERS
                         : halfPixel  ? 0
                                      : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  const size_t channels = input.dimensions[3];
  const bool codesSigned = isSigned(input);
  xnn_operator_t created = nullptr;
  const xnn_status status =
      codesSigned
          ? xnn_create_resize_bilinear2d_nhwc_s8(channels, channels, channels, flags, &created)
          : xnn_create_resize_bilinear2d_nhwc_u8(channels, channels, channels, flags, &created);
  if (status != xnn_status_success) return refused("resize bilinear", status);
  const size_t batch = input.dimensions[0];
  const size_t height = input.dimensions[1];
  const size_t width = input.dimensions[2];
  const size_t outHeight = output.dimensions[1];
  const size_t outWidth = output.dimensions[2];
  addOneToOne("resize bilinear", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned
               ? xnn_setup_resize_bilinear2d_nhwc_s8(created, batch, height, width, outHeight,
                                                     outWidth, s8(from), s8(to), pool)
               : xnn_setup_resize_bilinear2d_nhwc_u8(created, batch, height, width, outHeight,
                                                     outWidth, u8(from), u8(to), pool);
  });
  return {};
}

// An element-wise conversion, so the split into rows and channels is just a way to hand over the
// full element count.
std::string PeerStack::Builder::dequantize(const ModelOperation& op) {
  const ModelOperand& input = in(op, 0);
  if (!isQuantized8(input) || out(op).type != OperandType::TENSOR_FP32) {
    return "only 8-bit codes to 32-bit floats are mapped";
  }
  const Rows rows = rowsOf(input);
  const bool codesSigned = isSigned(input);
  xnn_operator_t created = nullptr;
  const xnn_status status =
      codesSigned ? xnn_create_convert_nc_qs8_f32(rows.channels, rows.channels, rows.channels,
                                                  scaleOf(input), zeroS8(input), 0, &created)
                  : xnn_create_convert_nc_qu8_f32(rows.channels, rows.channels, rows.channels,
                                                  scaleOf(input), zeroU8(input), 0, &created);
  if (status != xnn_status_success) return refused("dequantize", status);
  addOneToOne("dequantize", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned ? xnn_setup_convert_nc_qs8_f32(created, rows.batch, s8(from), f32(to), pool)
                       : xnn_setup_convert_nc_qu8_f32(created, rows.batch, u8(from), f32(to), pool);
  });
  return {};
}

std::string PeerStack::Builder::quantize(const ModelOperation& op) {
  const ModelOperand& output = out(op);
  if (in(op, 0).type != OperandType::TENSOR_FP32 || !isQuantized8(output)) {
    return "only 32-bit floats to 8-bit codes are mapped";
  }
  // The rows are derived from the output here, whose shape the input is expected to share, element
  // for element.
  const Rows rows = rowsOf(output);
  const bool codesSigned = isSigned(output);
  xnn_operator_t created = nullptr;
  // No activation is involved, so the limits are the full code range and values beyond it
  // saturate.
  const xnn_status status =
      codesSigned
          ? xnn_create_convert_nc_f32_qs8(rows.channels, rows.channels, rows.channels,
                                          scaleOf(output), zeroS8(output), -128, 127, 0, &created)
          : xnn_create_convert_nc_f32_qu8(rows.channels, rows.channels, rows.channels,
                                          scaleOf(output), zeroU8(output), 0, 255, 0, &created);
  if (status != xnn_status_success) return refused("quantize", status);
  addOneToOne("quantize", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned ? xnn_setup_convert_nc_f32_qs8(created, rows.batch, f32(from), s8(to), pool)
                       : xnn_setup_convert_nc_f32_qu8(created, rows.batch, f32(from), u8(to), pool);
  });
  return {};
}

// The peer's table-driven 8-bit activations of both code kinds; their signatures are alike.
struct LookupOperators {
  OperationType type;
  const char* family;
  // The sigmoid functions supply the pointer types, and the tanh functions have to match them to
  // compile, as in the element-wise table.
  decltype(&xnn_create_sigmoid_nc_qu8) createUnsigned;
  decltype(&xnn_setup_sigmoid_nc_qu8) setupUnsigned;
  decltype(&xnn_create_sigmoid_nc_qs8) createSigned;
  decltype(&xnn_setup_sigmoid_nc_qs8) setupSigned;
};
// lookupActivation() stores a row pointer in its closure, so these rows too must have static
// storage duration.
const LookupOperators kLookups[] = {
    {OperationType::LOGISTIC, "logistic", xnn_create_sigmoid_nc_qu8, xnn_setup_sigmoid_nc_qu8,
     xnn_create_sigmoid_nc_qs8, xnn_setup_sigmoid_nc_qs8},
    {OperationType::TANH, "tanh", xnn_create_tanh_nc_qu8, xnn_setup_tanh_nc_qu8,
     xnn_create_tanh_nc_qs8, xnn_setup_tanh_nc_qs8},
};

// Input and output may have different scales, since both quantizations go into creation; only the
// signedness has to agree. The output limits are the full code range because no clamp follows.
std::string PeerStack::Builder::lookupActivation(const ModelOperation& op) {
  const LookupOperators* ops = rowFor(kLookups, op.type);
  const ModelOperand& input = in(op, 0);
  const ModelOperand& output = out(op);
  if (!isQuantized8(input) || !isQuantized8(output) || isSigned(input) != isSigned(output)) {
    return "only 8-bit operands of one code kind are mapped";
  }
  const Rows rows = rowsOf(input);
  const bool codesSigned = isSigned(input);
  xnn_operator_t created = nullptr;
  const xnn_status status = codesSigned
                                ? ops->createSigned(rows.channels, rows.channels, rows.channels,
                                                    zeroS8(input), scaleOf(input), zeroS8(output),
                                                    scaleOf(output), -128, 127, 0, &created)
                                : ops->createUnsigned(rows.channels, rows.channels, rows.channels,
                                                      zeroU8(input), scaleOf(input), zeroU8(output),
                                                      scaleOf(output), 0, 255, 0, &created);
  if (status != xnn_status_success) return refused(ops->family, status);
  addOneToOne(ops->family, created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned ? ops->setupSigned(created, rows.batch, s8(from), s8(to), pool)
                       : ops->setupUnsigned(created, rows.batch, u8(from), u8(to), pool);
  });
  return {};
}

// Stand-alone activations and the fused activation code each one clamps like.
struct ClampCode {
  OperationType type;
  // Matches a code in kActivations, so the real bounds are written down in one place for fused and
  // stand-alone forms.
  int32_t activation;
};
constexpr ClampCode kClampCodes[] = {
    {OperationType::RELU, 1}, {OperationType::RELU1, 2}, {OperationType::RELU6, 3}};

// Because both sides share the quantization, the activation needs no arithmetic on real values.
// With unsigned codes, scale 0.1 and zero point 128, RELU6 keeps codes 128 to 188 and pulls others
// to the nearer end.
std::string PeerStack::Builder::clamp(const ModelOperation& op) {
  // A stand-alone activation over codes of one quantization is a clamp of the codes.
  const ModelOperand& input = in(op, 0);
  const ModelOperand& output = out(op);
  CodeRange range;
  if (!isQuantized8(input) || !isQuantized8(output) || input.type != output.type ||
      !(*input.quantization == *output.quantization) ||
      !activationRange(output, rowFor(kClampCodes, op.type)->activation, &range)) {
    return "only 8-bit codes of one quantization are mapped";
  }
  const Rows rows = rowsOf(input);
  const bool codesSigned = isSigned(input);
  xnn_operator_t created = nullptr;
  const xnn_status status =
      codesSigned ? xnn_create_clamp_nc_s8(rows.channels, rows.channels, rows.channels,
                                           static_cast<int8_t>(range.low),
                                           static_cast<int8_t>(range.high), 0, &created)
                  : xnn_create_clamp_nc_u8(rows.channels, rows.channels, rows.channels,
                                           static_cast<uint8_t>(range.low),
                                           static_cast<uint8_t>(range.high), 0, &created);
  if (status != xnn_status_success) return refused("clamp", status);
  addOneToOne("clamp", created, op, [=](void* from, void* to, pthreadpool_t pool) {
    return codesSigned ? xnn_setup_clamp_nc_s8(created, rows.batch, s8(from), s8(to), pool)
                       : xnn_setup_clamp_nc_u8(created, rows.batch, u8(from), u8(to), pool);
  });
  return {};
}

// ---- The stack ------------------------------------------------------------------------------

PeerStack::PeerStack(const runtime::Model& model, pthreadpool_t pool)
    : model_(model),
      pool_(pool),
      storage_(model.operands.size()),
      computed_(model.operands.size(), false) {
  // At the start each operand is its own storage; alias() redirects entries later.
  for (uint32_t i = 0; i < storage_.size(); ++i) storage_[i] = i;
  // Graph inputs have no producing operation, so they are marked here; otherwise the first
  // operations would be reported as reading missing values.
  for (uint32_t input : model.inputs) computed_[input] = true;
}

// Also runs when build() gives up after lowering, so operators created before a failed plan or
// setup are released.
PeerStack::~PeerStack() {
  for (Step& step : steps_) xnn_delete_operator(step.op);
}

// Returns null when the library does not initialise, the memory plan fails or a setup call is
// refused. An uncovered operation is no failure: it is recorded and the rest of the model is still
// lowered. Failures after initialisation write to why without a null test, so callers must pass a
// string.
std::unique_ptr<PeerStack> PeerStack::build(const runtime::Model& model, pthreadpool_t pool,
                                            Memory memory, std::string* why) {
  if (!initialisePeer(why)) return nullptr;
  std::unique_ptr<PeerStack> stack(new PeerStack(model, pool));
  Builder builder(*stack);
  // Relies on producers coming before their consumers in the model, because computed_ fills up as
  // the loop advances.
  for (size_t i = 0; i < model.operations.size(); ++i) {
    const ModelOperation& op = model.operations[i];
    const std::string name = vorn::tessel::operationTypeName(op.type);
    // What reads a value the peer does not compute is not covered either: the not-covered
    // operations are the rest of the network from the first one on which they depend.
    const auto missing = std::find_if(op.inputs.begin(), op.inputs.end(), [&](uint32_t input) {
      const ModelOperand& value = model.operands.at(input);
      // Constants and omitted optional inputs need no producer, so they do not count as missing.
      return !stack->computed_[input] && !value.data && !value.omitted;
    });
    const std::string problem = missing != op.inputs.end()
                                    ? "reads a value of a not-covered operation"
                                    : builder.lower(i, op);
    if (!problem.empty()) stack->uncovered_.push_back({i, name + ": " + problem});
  }
  // Must come between lowering and setup: it needs the complete list of steps, and the setup
  // closures need the buffers it assigns.
  if (!stack->planMemory(memory, why)) return nullptr;
  for (Step& step : stack->steps_) {
    // The closures return a plain int, so the status is converted back before it is compared and
    // named.
    const auto status = static_cast<xnn_status>(step.setup(pool));
    if (status != xnn_status_success) {
      *why = std::string("the peer refused to set up a ") + stack->families_[step.family].name +
             " operator (" + statusName(status) + ")";
      return nullptr;
    }
  }
  return stack;
}

// Works on storages, not operands, so aliased values share one size, one lifetime and one buffer.
// It first collects sizes, pinned storages and last uses, then walks the steps in run order,
// handing out buffers and taking back those whose value is dead. With kKeepEveryValue nothing is
// taken back.
bool PeerStack::planMemory(Memory memory, std::string* why) {
  const size_t count = model_.operands.size();
  // A value stays alive up to the last operator that reads it. Graph inputs and outputs,
  // constants, and what the not-covered tail operations read are kept for the caller.
  std::vector<bool> pinned(count, false);
  std::vector<size_t> lastUse(count, kNone);
  std::vector<size_t> bytes(count, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const ModelOperand& value = model_.operands[i];
    // Aliases are folded into their storage by taking the largest size among them.
    bytes[storage_[i]] =
        std::max(bytes[storage_[i]], runtime::byteSize(value.type, value.dimensions));
  }
  // Graph inputs are pinned because run() may be called repeatedly without filling them again; a
  // reused buffer would have been overwritten by the first run.
  for (uint32_t input : model_.inputs) pinned[storage_[input]] = true;
  for (uint32_t output : model_.outputs) pinned[storage_[output]] = true;
  for (const Uncovered& gap : uncovered_) {
    for (uint32_t input : model_.operations[gap.operation].inputs) pinned[storage_[input]] = true;
  }
  for (size_t s = 0; s < steps_.size(); ++s) {
    for (uint32_t read : steps_[s].reads) {
      // A constant is copied into its buffer once, during planning. Releasing that buffer would
      // let a later step overwrite it, and the next run would read wrong values.
      if (model_.operands[read].data) pinned[storage_[read]] = true;
      // Steps are visited in ascending order, so the final assignment is the last use.
      lastUse[storage_[read]] = s;
    }
    // A value several operators write (the slices of a concatenation) lives until the last.
    for (uint32_t written : steps_[s].writes) lastUse[storage_[written]] = s;
  }

  bufferOf_.assign(count, kNone);
  std::vector<size_t> spare;  // buffers whose values are dead
  auto fresh = [this](size_t size) {
    // The peer may read (never write) a little past the end of a tensor.
    buffers_.emplace_back(new uint8_t[size + XNN_EXTRA_BYTES]());
    // Records the usable size without the extra bytes, so reuse() compares real tensor sizes.
    bufferSizes_.push_back(size);
    return buffers_.size() - 1;
  };
  // Best fit: the smallest spare buffer that is large enough. With spares of 100, 400 and 250
  // bytes, a request for 200 takes the one of 250. When none fits, a new buffer is made and no
  // spare is enlarged.
  auto reuse = [&](size_t size) {
    auto best = spare.end();
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      if (bufferSizes_[*it] >= size &&
          (best == spare.end() || bufferSizes_[*it] < bufferSizes_[*best])) {
        best = it;
      }
    }
    if (best == spare.end()) return fresh(size);
    const size_t chosen = *best;
    spare.erase(best);
    return chosen;
  };
  auto place = [&](uint32_t operand) {
    const uint32_t storage = storage_[operand];
    // Several steps can touch the same storage, so a second call must leave the first assignment
    // alone.
    if (bufferOf_[storage] != kNone) return;
    // Pinned values get a new buffer instead of a spare one, since a spare is also written by an
    // earlier step in every run.
    const bool own = memory == kKeepEveryValue || pinned[storage];
    bufferOf_[storage] = own ? fresh(bytes[storage]) : reuse(bytes[storage]);
    const ModelOperand& value = model_.operands[storage];
    if (value.data)
      std::memcpy(buffers_[bufferOf_[storage]].get(), value.data->data(), value.data->size());
  };
  // Done before the steps, so a graph input has a buffer for setInput() even if no operator reads
  // it.
  for (uint32_t input : model_.inputs) place(input);
  for (size_t s = 0; s < steps_.size(); ++s) {
    // Reads and writes are both placed before anything is released below. An output therefore
    // cannot be given the buffer of an input of the same step, and the peer does not have to work
    // in place.
    for (uint32_t read : steps_[s].reads) place(read);
    for (uint32_t written : steps_[s].writes) place(written);
    if (memory == kKeepEveryValue) continue;
    // Written values are included so that a result no later step reads is released right after the
    // step that makes it.
    std::vector<uint32_t> touched = steps_[s].reads;
    touched.insert(touched.end(), steps_[s].writes.begin(), steps_[s].writes.end());
    for (uint32_t operand : touched) {
      const uint32_t storage = storage_[operand];
      if (pinned[storage] || lastUse[storage] != s || bufferOf_[storage] == kNone) continue;
      // Keeps a buffer from entering the spare list twice, which would let two live values share
      // it.
      if (std::find(spare.begin(), spare.end(), bufferOf_[storage]) == spare.end()) {
        spare.push_back(bufferOf_[storage]);
      }
      // An operand can appear twice in one step, as when a value is added to itself; the second
      // visit then no longer matches s and is skipped.
      lastUse[storage] = kNone;  // released once
    }
  }
  for (uint32_t output : model_.outputs) {
    // Outputs that depend on uncovered operations are left out and do not fail the plan;
    // computes() reports them as false.
    if (!computed_[output]) continue;
    // Can happen when an output was computed without any step, for instance a reshape of a
    // constant that no operator reads.
    if (bufferOf_[storage_[output]] == kNone) {
      *why = "graph output " + std::to_string(output) + " has no buffer";
      return false;
    }
  }
  return true;
}

// Resolves aliases through storage_, so a reshaped value and its source give the same address.
// Null means no buffer was assigned; an operand index outside the model throws.
uint8_t* PeerStack::data(uint32_t operand) const {
  const size_t buffer = bufferOf_.at(storage_.at(operand));
  return buffer == kNone ? nullptr : buffers_[buffer].get();
}

// The position counts within the graph's input list; setOperand() takes the operand index itself.
void PeerStack::setInput(size_t position, const std::vector<uint8_t>& bytes) {
  setOperand(model_.inputs.at(position), bytes);
}

// Measures the run call alone, setup excluded, and adds it to the family's total. The time is
// added before the status is checked, so a failed operator counts as well.
bool PeerStack::runStep(Step& step, std::string* why) {
  const Clock::time_point start = Clock::now();
  const xnn_status status = xnn_run_operator(step.op, pool_);
  families_[step.family].seconds += std::chrono::duration<double>(Clock::now() - start).count();
  if (status == xnn_status_success) return true;
  *why = std::string("a ") + families_[step.family].name + " operator failed (" +
         statusName(status) + ")";
  return false;
}

// The step order is part of the memory plan: with reused buffers, another order could read a
// buffer that already holds a different value. Stops at the first failure, leaving later values as
// they were.
bool PeerStack::run(std::string* why) {
  for (Step& step : steps_) {
    if (!runStep(step, why)) return false;
  }
  return true;
}

// Runs the steps of one host operation, whose inputs must already be in their buffers, for
// instance through setOperand(). Returns true without doing anything when the operation has no
// steps; hasOperators() tells that case apart.
bool PeerStack::runOperation(size_t operation, std::string* why) {
  for (Step& step : steps_) {
    if (step.operation == operation && !runStep(step, why)) return false;
  }
  return true;
}

// False both for uncovered operations and for covered ones that merely alias their input.
bool PeerStack::hasOperators(size_t operation) const {
  return std::any_of(steps_.begin(), steps_.end(),
                     [operation](const Step& step) { return step.operation == operation; });
}

// Requires exactly the operand's byte size and throws std::invalid_argument otherwise, also when
// the operand has no buffer. Writing to an operand changes its aliases too, and under buffer reuse
// it overwrites whatever value the shared buffer holds at that moment.
void PeerStack::setOperand(uint32_t operand, const std::vector<uint8_t>& bytes) {
  const ModelOperand& value = model_.operands.at(operand);
  uint8_t* target = data(operand);
  if (target == nullptr || bytes.size() != runtime::byteSize(value.type, value.dimensions)) {
    throw std::invalid_argument("operand " + std::to_string(operand) + " cannot take " +
                                std::to_string(bytes.size()) + " bytes");
  }
  std::memcpy(target, bytes.data(), bytes.size());
}

// The bounds test comes first, so an unknown index gives false instead of throwing. Graph inputs
// count as computed. A true result says that a buffer exists, not that it still holds this value
// after a run with reused buffers.
bool PeerStack::computes(uint32_t operand) const {
  return operand < computed_.size() && computed_[operand] && data(operand) != nullptr;
}

// The length comes from the operand's type and shape, because the buffer behind it may be larger
// when it is shared. Returns an empty vector when there is no buffer.
std::vector<uint8_t> PeerStack::operandBytes(uint32_t operand) const {
  const ModelOperand& value = model_.operands.at(operand);
  const uint8_t* bytes = data(operand);
  if (bytes == nullptr) return {};
  return std::vector<uint8_t>(bytes, bytes + runtime::byteSize(value.type, value.dimensions));
}

// Returns a copy, so a caller's snapshot does not change with later runs or a reset.
std::vector<PeerStack::Family> PeerStack::families() const { return families_; }

// Clears the accumulated seconds and keeps the operator counts, which describe the stack and not a
// run. Useful after warm-up runs that should not be counted.
void PeerStack::resetTimes() {
  for (Family& family : families_) family.seconds = 0.0;
}

}  // namespace bench
}  // namespace kreo
