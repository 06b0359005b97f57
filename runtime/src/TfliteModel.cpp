/*
 * Turns the bytes of a TensorFlow Lite model into a host Model. The bytes are read into a File, a
 * Converter walks its graph inputs, its operators in file order and its graph outputs, and the
 * result is validated before it is returned. A table links each known operator code to a host
 * operation and to the Converter method that arranges the inputs. Tensors become operands on first
 * use and are remembered, so later uses share them. An operator without a host form ends the
 * conversion, unless the caller passes a skip list: then it is recorded there and its partial work
 * is undone.
 */
#include "kreo/runtime/TfliteModel.h"

#include "kreo/runtime/Files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "TfliteModelFile.h"
#include "kreo/runtime/GraphBuilder.h"

namespace kreo {
namespace runtime {
namespace {

using tflite::File;
using tflite::Operator;
using tflite::Tensor;
using tflite::TensorType;

// An operator the host cannot take as it stands: without a host equivalent, with an option
// or a tensor type that has no host form. Such an operator can be skipped on request.
class UnsupportedOperator : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tensor the host has no form for; the operator that uses it is named where it is caught.
class UnsupportedTensor : public UnsupportedOperator {
 public:
  using UnsupportedOperator::UnsupportedOperator;
};

// How a tensor is used decides its host type: 8-bit filters may carry one scale per output
// channel, their biases then have no scale of their own, and index results are 32-bit.
enum class Role { Plain, ConvFilter, DepthwiseFilter, PerChannelBias, Index };

// Indexed by the file's activation code and used only for the text of error messages.
constexpr const char* kActivationNames[] = {"NONE", "RELU", "RELU_N1_TO_1", "RELU6", "TANH",
                                            "SIGN_BIT"};
constexpr int32_t kLastHostActivation = 3;  // NONE, RELU, RELU1, RELU6 share their codes
constexpr int32_t kHostPaddingSame = 1;
constexpr int32_t kHostPaddingValid = 2;
// This is 1048576 channels, so a zero bias made for a filter takes at most 4 MiB at four bytes a
// value.
constexpr uint32_t kMostChannels = 1u << 20;

class Converter;
using ConvertFunction = void (Converter::*)(const Operator&);

// One row of the operator table. The name serves error messages only, while emit() reads the host
// operation and convertCurrent() calls the method.
struct OperatorRule {
  int32_t code;
  const char* name;
  OperationType host;
  ConvertFunction convert;
};

// Declared ahead because Converter calls it, while the table it searches needs the complete class
// to take the addresses of its methods.
const OperatorRule* findRule(int32_t code);

// Holds the state of one conversion and serves for one only, since convert() moves the builder out
// at the end. It keeps a reference to the File, which must outlive it. The public methods from
// elementwise() on are called through the operator table, with rule_ and current_ already set for
// the operator in hand.
class Converter {
 public:
  // Every tensor of the file gets an empty slot, so a tensor's index is also its index in
  // operandOf_.
  Converter(const File& file, TfliteSkipped* skipped)
      : file_(file), operandOf_(file.tensors.size()), skipped_(skipped) {}

  // Graph outputs are looked up after the operators because the first use of a tensor fixes its
  // type. A 64-bit ARG_MAX result, for example, has by then become a 32-bit operand through
  // Role::Index; looked up first as a plain tensor, it would be refused.
  Model convert() {
    std::vector<uint32_t> inputs;
    for (int32_t tensor : file_.inputs) inputs.push_back(graphOperand(tensor, "graph input"));
    for (current_ = 0; current_ < file_.operators.size(); ++current_) convertCurrent();
    std::vector<uint32_t> outputs;
    for (int32_t tensor : file_.outputs) outputs.push_back(graphOperand(tensor, "graph output"));
    builder_.inputs(inputs).outputs(outputs);
    return std::move(builder_).build();
  }

  // ---- one function per operator family, in the order of the operator table ----------

  void elementwise(const Operator& op) {
    // A braced list is evaluated from left to right, so the operands are created in the order in
    // which the host takes them.
    emit(op, {in(op, 0), in(op, 1), activation(op, 0)});
  }
  void binary(const Operator& op) { emit(op, {in(op, 0), in(op, 1)}); }
  void unary(const Operator& op) { emit(op, {in(op, 0)}); }

  // Option fields 0 to 5 go across in file order: padding, two strides, two filter extents and the
  // activation. A stride or extent the file leaves out is sent as 0.
  void pool(const Operator& op) {
    emit(op, {in(op, 0), padding(op, 0), intOption(op, 1, 0), intOption(op, 2, 0),
              intOption(op, 3, 0), intOption(op, 4, 0), activation(op, 5)});
  }

  // The host list is all the tensors followed by the axis as one scalar. A negative axis counts
  // from the end of the first input's shape, so -1 on a rank 4 tensor becomes 3.
  void concatenation(const Operator& op) {
    // The list built below has no place for an activation, so a fused one must be refused or it
    // would be lost silently.
    requireNoActivation(op, 1);
    std::vector<uint32_t> inputs;
    for (size_t i = 0; i < op.inputs.size(); ++i) inputs.push_back(in(op, i));
    int32_t axis = option<int32_t>(op, 0, 0);
    if (axis < 0) axis += static_cast<int32_t>(tensorIn(op, 0).shape.size());
    inputs.push_back(builder_.scalarInt32(axis));
    emit(op, inputs);
  }

  void conv2d(const Operator& op) {
    const uint32_t input = in(op, 0);
    const uint32_t filter = in(op, 1, Role::ConvFilter);
    // Reading op.inputs directly is valid only because the two in() calls above have thrown if
    // either input is missing. The bias needs one value per output channel, which is the filter's
    // dimension 0.
    const uint32_t bias = biasOf(op, 2, op.inputs[0], op.inputs[1], channelsOf(op, 1, 0));
    std::vector<uint32_t> inputs = {input, filter, bias, padding(op, 0), intOption(op, 1, 0),
                                    intOption(op, 2, 0), activation(op, 3)};
    addDilation(op, 4, 5, &inputs);
    emit(op, inputs);
  }

  void depthwiseConv2d(const Operator& op) {
    const uint32_t input = in(op, 0);
    const uint32_t filter = in(op, 1, Role::DepthwiseFilter);
    // The output channels are in the filter's last dimension here. The options hold one field more
    // than those of conv2d, the depth multiplier at 3, so the activation and the dilations each
    // sit one field later.
    const uint32_t bias = biasOf(op, 2, op.inputs[0], op.inputs[1], channelsOf(op, 1, 3));
    std::vector<uint32_t> inputs = {input, filter, bias, padding(op, 0), intOption(op, 1, 0),
                                    intOption(op, 2, 0), intOption(op, 3, 0), activation(op, 4)};
    addDilation(op, 5, 6, &inputs);
    emit(op, inputs);
  }

  void blockSize(const Operator& op) { emit(op, {in(op, 0), intOption(op, 0, 0)}); }

  void fullyConnected(const Operator& op) {
    // Checked before any operand is made, because the weights would otherwise be read as a plain
    // matrix.
    if (option<int8_t>(op, 1, 0) != 0) {
      unsupported(op, "weights format " + std::to_string(option<int8_t>(op, 1, 0)) +
                          " has no host form");
    }
    const uint32_t input = in(op, 0);
    // The weights are looked up in the plain role, so weights with one scale per channel are
    // refused by checkPerChannel().
    const uint32_t weights = in(op, 1);
    const uint32_t bias = biasOf(op, 2, op.inputs[0], op.inputs[1], channelsOf(op, 1, 0));
    emit(op, {input, weights, bias, activation(op, 0)});
  }

  void l2Normalization(const Operator& op) {
    requireNoActivation(op, 0);
    emit(op, {in(op, 0)});
  }

  void reshape(const Operator& op) {
    const uint32_t input = in(op, 0);
    // A constant shape input wins over the options. One that is computed at run time is not passed
    // on; the shape is then taken from the options or the output.
    if (present(op, 1) && tensorIn(op, 1).isConstant()) {
      emit(op, {input, int32Input(op, 1)});
      return;
    }
    // Without a constant shape input the options, or else the output's own extents, say it.
    std::vector<int32_t> shape = option<int32_t>(op, 0);
    // The test is for a missing field, not for an empty list: a shape field that is present but
    // empty stays empty. Only without the field are the output's extents used.
    if (!op.options || !op.options->has(0)) {
      shape.clear();
      for (uint32_t extent : tensorOut(op, 0).shape) shape.push_back(static_cast<int32_t>(extent));
    }
    // The constant is a one-dimensional tensor as long as the list, so the shape {1, 1001} is
    // stored as two values with extents {2}.
    emit(op, {input, int32Constant(shape, {static_cast<uint32_t>(shape.size())})});
  }

  // The file's size input holds height, then width, and the host takes the width first: {224, 320}
  // is sent as 320, 224. Both go as scalars, so the size must be a constant. The false that
  // follows them selects the NHWC layout.
  void resize(const Operator& op, int alignField, int halfPixelField) {
    const std::vector<int64_t> size = constantInts(op, 1, "size");
    if (size.size() != 2) unsupported(op, "the size input must hold two values");
    emit(op, {in(op, 0), builder_.scalarInt32(narrow(op, size[1])),
              builder_.scalarInt32(narrow(op, size[0])), builder_.scalarBool(false),
              builder_.scalarBool(option<uint8_t>(op, alignField, 0) != 0),
              builder_.scalarBool(option<uint8_t>(op, halfPixelField, 0) != 0)});
  }
  // The two resize operators keep the same pair of flags under different field numbers, which is
  // why resize() takes them as parameters.
  void resizeBilinear(const Operator& op) { resize(op, 2, 3); }
  void resizeNearest(const Operator& op) { resize(op, 0, 1); }

  void softmax(const Operator& op) {
    emit(op, {in(op, 0), builder_.scalarFloat(option<float>(op, 0, 0.0f))});
  }

  // Serves operators whose second input is a list of integers; int32Input() also accepts a 64-bit
  // constant there.
  void withIntTensor(const Operator& op) { emit(op, {in(op, 0), int32Input(op, 1)}); }
  void withTwoIntTensors(const Operator& op) {
    emit(op, {in(op, 0), int32Input(op, 1), int32Input(op, 2)});
  }

  void gather(const Operator& op) {
    const uint32_t input = in(op, 0);
    // The axis is an option in the file but stands between the tensor and the indices in the
    // host's list.
    const uint32_t axis = intOption(op, 0, 0);
    emit(op, {input, axis, int32Input(op, 1)});
  }

  void batchToSpace(const Operator& op) {
    if (present(op, 2)) {
      // The host list below has no place for crops. Crops of zero change nothing and can be
      // dropped; any other value, or crops that are not constant, make the operator unsupported.
      for (int64_t crop : constantInts(op, 2, "crops")) {
        if (crop != 0) unsupported(op, "crops other than zero have no host form");
      }
    }
    emit(op, {in(op, 0), int32Input(op, 1)});
  }

  // MEAN takes the keep-dimensions flag as a 32-bit integer and the other reductions take it as a
  // bool; the file's option is the same for both.
  void reduction(const Operator& op, bool keepAsInteger) {
    const uint32_t input = in(op, 0);
    const uint32_t axes = int32Input(op, 1);
    const bool keep = option<uint8_t>(op, 0, 0) != 0;
    emit(op, {input, axes,
              keepAsInteger ? builder_.scalarInt32(keep ? 1 : 0) : builder_.scalarBool(keep)});
  }
  void mean(const Operator& op) { reduction(op, true); }
  void reduce(const Operator& op) { reduction(op, false); }

  void squeeze(const Operator& op) {
    const uint32_t input = in(op, 0);
    std::vector<int32_t> axes = option<int32_t>(op, 0);
    // Without axes the host gets the tensor alone, which leaves the choice of dimensions to it.
    if (axes.empty()) {
      emit(op, {input});
      return;
    }
    const auto rank = static_cast<int32_t>(tensorIn(op, 0).shape.size());
    for (int32_t& axis : axes) {
      // A negative axis counts from the end: on a rank 4 input, -1 becomes 3.
      if (axis < 0) axis += rank;
    }
    emit(op, {input, int32Constant(axes, {static_cast<uint32_t>(axes.size())})});
  }

  void stridedSlice(const Operator& op) {
    // The ellipsis and new-axis masks are not in the host's list, so they must be zero. The other
    // three masks, fields 0, 1 and 4, are passed on as they stand.
    for (int field : {2, 3}) {
      if (option<int32_t>(op, field, 0) != 0) {
        unsupported(op, std::string(field == 2 ? "an ellipsis mask" : "a new-axis mask") +
                            " has no host form");
      }
    }
    emit(op, {in(op, 0), int32Input(op, 1), int32Input(op, 2), int32Input(op, 3),
              intOption(op, 0, 0), intOption(op, 1, 0), intOption(op, 4, 0)});
  }

  void split(const Operator& op) {
    // The file gives the axis first; the host takes the tensor first.
    const int64_t axis = constantInt(op, 0, "axis");
    // The axis becomes a scalar and no operand is made for its tensor. The number of parts comes
    // from the options, and emit() adds one output for each that the file lists.
    emit(op, {in(op, 1), builder_.scalarInt32(narrow(op, axis)), intOption(op, 0, 0)});
  }

  void argMinMax(const Operator& op) {
    const int64_t axis = constantInt(op, 1, "axis");
    // Role::Index lets a 64-bit index output become a 32-bit host tensor; in the plain role it
    // would be refused. Unlike in concatenation(), a negative axis is passed on unchanged.
    emit(op, {in(op, 0), builder_.scalarInt32(narrow(op, axis))}, Role::Index);
  }

  void padV2(const Operator& op) {
    const uint32_t input = in(op, 0);
    const uint32_t paddings = int32Input(op, 1);
    const Tensor& value = tensorIn(op, 2);
    uint32_t padValue;
    // The host takes the pad value as a scalar whose kind follows the tensor: a float for float
    // tensors, otherwise a 32-bit integer. An integer value is sent as stored, with no scale
    // applied to it.
    if (value.type == TensorType::FLOAT32) {
      padValue = builder_.scalarFloat(constantFloat(op, 2, "constant value"));
    } else {
      padValue = builder_.scalarInt32(narrow(op, constantInt(op, 2, "constant value")));
    }
    emit(op, {input, paddings, padValue});
  }

  void transposeConv(const Operator& op) {
    // The file orders (output shape, weights, input, bias); the host (input, filter, bias,
    // output shape, ...).
    const uint32_t input = in(op, 2);
    // The role must be given at this first lookup, since it decides whether one scale per channel
    // is allowed and along which dimension.
    const uint32_t filter = in(op, 1, Role::ConvFilter);
    const uint32_t bias = biasOf(op, 3, op.inputs[2], op.inputs[1], channelsOf(op, 1, 0));
    const uint32_t outputShape = int32Input(op, 0);
    emit(op, {input, filter, bias, outputShape, padding(op, 0), intOption(op, 1, 0),
              intOption(op, 2, 0), builder_.scalarInt32(0), builder_.scalarBool(false)});
  }

  void expandDims(const Operator& op) {
    const int64_t axis = constantInt(op, 1, "axis");
    emit(op, {in(op, 0), builder_.scalarInt32(narrow(op, axis))});
  }

  // Float input maps to one host operation. An 8-bit input takes two, through a float tensor of
  // the output's extents: a stored 10 at scale 0.5 and zero point 0 is 5.0, which at an output
  // scale of 0.25 is stored as 20.
  void quantize(const Operator& op) {
    const Tensor& source = tensorIn(op, 0);
    if (source.type == TensorType::FLOAT32) {
      emit(op, {in(op, 0)});
      return;
    }
    if (source.type != TensorType::UINT8 && source.type != TensorType::INT8) {
      unsupported(op, "quantizing from " + tflite::tensorTypeName(source.type) +
                          " has no host form");
    }
    // A re-quantization between 8-bit types goes through real values: a host CAST would
    // keep the integers and lose the change of scale.
    const uint32_t input = in(op, 0);
    // This operand belongs to no tensor of the file and so is not in created_. If the operator is
    // skipped, cutting the operand list back still removes it.
    const uint32_t real = builder_.addOperand(OperandType::TENSOR_FP32, tensorOut(op, 0).shape);
    builder_.addOperation(OperationType::DEQUANTIZE, {input}, {real});
    builder_.addOperation(OperationType::QUANTIZE, {real}, {out(op, 0)});
  }

 private:
  // ---- operators -----------------------------------------------------------------------

  void convertCurrent() {
    const Operator& op = file_.operators[current_];
    // The converters only append to the model, so these two counts are enough to return to the
    // state before the operator.
    const size_t operandCount = builder_.model().operands.size();
    const size_t operationCount = builder_.model().operations.size();
    created_.clear();
    try {
      const OperatorRule* rule = findRule(op.code);
      if (rule == nullptr) {
        std::string name = op.custom.empty() ? "no host equivalent" : "custom \"" + op.custom + "\"";
        throw UnsupportedOperator("unsupported operator " + std::to_string(op.code) + " (" +
                                  name + ") at operator " + std::to_string(current_));
      }
      // Set before the converter runs, because unsupported() and the handler below read the rule's
      // name. The throw for an unknown code happens earlier and builds its message without it.
      rule_ = rule;
      (this->*(rule->convert))(op);
    } catch (const UnsupportedTensor& problem) {
      // The derived type has to be caught before its base. Its message names only the tensor, so
      // the operator's position and name are added here.
      skipOrFail(std::string(problem.what()) + " at operator " + std::to_string(current_) + " (" +
                     rule_->name + ")",
                 operandCount, operationCount);
    } catch (const UnsupportedOperator& problem) {
      skipOrFail(problem.what(), operandCount, operationCount);
    }
  }

  // Without a skip list the problem ends the conversion; with one it is recorded and the operator
  // is taken back out of the model.
  void skipOrFail(const std::string& problem, size_t operandCount, size_t operationCount) {
    if (skipped_ == nullptr) throw TfliteModelError(problem);
    // Leave no trace of the operator: the operands it began to create go again.
    skipped_->operators.push_back(problem);
    builder_.model().operands.resize(operandCount);
    builder_.model().operations.resize(operationCount);
    // The slots of tensors first used by this operator now hold indices past the end of the list.
    // Emptying them makes a later operator create the operands anew, while tensors known before
    // keep theirs.
    for (int32_t tensor : created_) operandOf_[static_cast<size_t>(tensor)].reset();
  }

  // Needs rule_ to be set, so it may be called only from within an operator's conversion. A
  // message begins like "PADV2 (code 60) at operator 4: ".
  [[noreturn]] void unsupported(const Operator& op, const std::string& what) const {
    throw UnsupportedOperator(std::string(rule_->name) + " (code " + std::to_string(op.code) +
                              ") at operator " + std::to_string(current_) + ": " + what);
  }

  // Creates the outputs after the inputs and adds the host operation named by the current rule.
  // The role applies to every output, and an output marked as absent makes the operator
  // unsupported.
  void emit(const Operator& op, const std::vector<uint32_t>& inputs, Role outputRole = Role::Plain) {
    std::vector<uint32_t> outputs;
    for (size_t i = 0; i < op.outputs.size(); ++i) outputs.push_back(out(op, i, outputRole));
    builder_.addOperation(rule_->host, inputs, outputs);
  }

  bool present(const Operator& op, size_t position) const {
    // A negative tensor index marks an optional input that was left out, as does an input list
    // that ends early.
    return position < op.inputs.size() && op.inputs[position] >= 0;
  }

  const Tensor& tensorIn(const Operator& op, size_t position) const {
    if (!present(op, position)) unsupported(op, "input " + std::to_string(position) + " is missing");
    return file_.tensors[static_cast<size_t>(op.inputs[position])];
  }

  const Tensor& tensorOut(const Operator& op, size_t position) const {
    if (position >= op.outputs.size() || op.outputs[position] < 0) {
      unsupported(op, "output " + std::to_string(position) + " is missing");
    }
    return file_.tensors[static_cast<size_t>(op.outputs[position])];
  }

  uint32_t in(const Operator& op, size_t position, Role role = Role::Plain) {
    // Called for its check alone: it throws when the input is missing, before the index is used.
    tensorIn(op, position);
    return operandFor(op.inputs[position], role);
  }

  uint32_t out(const Operator& op, size_t position, Role role = Role::Plain) {
    tensorOut(op, position);
    return operandFor(op.outputs[position], role);
  }

  // ---- options -------------------------------------------------------------------------

  template <typename T>
  T option(const Operator& op, int field, T fallback) const {
    // An operator may have no options table at all; every field then reads as its fallback.
    return op.options ? op.options->scalar<T>(field, fallback) : fallback;
  }
  template <typename T>
  std::vector<T> option(const Operator& op, int field) const {
    return op.options ? op.options->scalars<T>(field) : std::vector<T>{};
  }

  uint32_t intOption(const Operator& op, int field, int32_t fallback) {
    return builder_.scalarInt32(option<int32_t>(op, field, fallback));
  }

  uint32_t padding(const Operator& op, int field) {
    const int8_t code = option<int8_t>(op, field, 0);
    if (code != 0 && code != 1) unsupported(op, "unknown padding " + std::to_string(code));
    // The host's codes are one higher than the file's: 0 (same) becomes 1 and 1 (valid) becomes 2.
    return builder_.scalarInt32(code == 0 ? kHostPaddingSame : kHostPaddingValid);
  }

  std::string activationName(int32_t code) const {
    // A code outside the table is printed as a number, so a message can still be built for it.
    if (code >= 0 && code < static_cast<int32_t>(std::size(kActivationNames))) {
      return kActivationNames[code];
    }
    return std::to_string(code);
  }

  uint32_t activation(const Operator& op, int field) {
    const int8_t code = option<int8_t>(op, field, 0);
    // Codes 0 to 3 mean the same on both sides and pass unchanged. Code 4, for example, is refused
    // as "fused activation TANH has no host form".
    if (code < 0 || code > kLastHostActivation) {
      unsupported(op, "fused activation " + activationName(code) + " has no host form");
    }
    return builder_.scalarInt32(code);
  }

  void requireNoActivation(const Operator& op, int field) const {
    const int8_t code = option<int8_t>(op, field, 0);
    if (code != 0) unsupported(op, "fused activation " + activationName(code) + " has no host form");
  }

  // Layout NHWC and the two factors, only when a dilation is not 1: the short form is what
  // most hosts send, and the support checks take both.
  void addDilation(const Operator& op, int widthField, int heightField,
                   std::vector<uint32_t>* inputs) {
    // A missing factor counts as 1, meaning no dilation. With a width of 2 and a height of 1,
    // conv2d's list grows from 7 inputs to 10, so this call must come after the activation has
    // been added.
    const int32_t width = option<int32_t>(op, widthField, 1);
    const int32_t height = option<int32_t>(op, heightField, 1);
    if (width == 1 && height == 1) return;
    inputs->push_back(builder_.scalarBool(false));
    inputs->push_back(builder_.scalarInt32(width));
    inputs->push_back(builder_.scalarInt32(height));
  }

  // ---- constant inputs -----------------------------------------------------------------

  std::vector<int64_t> constantInts(const Operator& op, size_t position, const char* what) const {
    const Tensor& tensor = tensorIn(op, position);
    if (!tensor.isConstant()) unsupported(op, std::string("the ") + what + " input must be constant");
    std::vector<int64_t> values;
    if (!tflite::integerValues(tensor, &values)) {
      unsupported(op, std::string("the ") + what + " input must hold integers");
    }
    return values;
  }

  int64_t constantInt(const Operator& op, size_t position, const char* what) const {
    const std::vector<int64_t> values = constantInts(op, position, what);
    // An empty tensor is refused here as well, which makes values[0] below valid.
    if (values.size() != 1) unsupported(op, std::string("the ") + what + " input must hold one value");
    return values[0];
  }

  float constantFloat(const Operator& op, size_t position, const char* what) const {
    const Tensor& tensor = tensorIn(op, position);
    // The size test keeps the copy below within the tensor's data. The type is not tested, so the
    // caller must already know that the tensor holds floats.
    if (!tensor.isConstant() || tensor.size != sizeof(float)) {
      unsupported(op, std::string("the ") + what + " input must be one constant number");
    }
    float value;
    // Copied by bytes because the data need not be aligned for a float.
    std::memcpy(&value, tensor.data, sizeof value);
    return value;
  }

  // Refuses a value that does not fit instead of wrapping it: 2147483647 passes, 2147483648 makes
  // the operator unsupported.
  int32_t narrow(const Operator& op, int64_t value) const {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      unsupported(op, "the value " + std::to_string(value) + " does not fit 32 bits");
    }
    return static_cast<int32_t>(value);
  }

  // The extents must multiply out to the number of values.
  uint32_t int32Constant(const std::vector<int32_t>& values, const std::vector<uint32_t>& shape) {
    return builder_.addOperand(OperandType::TENSOR_INT32, shape).int32Data(values);
  }

  // A 32-bit integer tensor input as it stands, or a 64-bit constant narrowed to 32 bits.
  uint32_t int32Input(const Operator& op, size_t position) {
    const Tensor& tensor = tensorIn(op, position);
    // A 32-bit tensor may also be one computed at run time, and it shares its operand with its
    // other uses.
    if (tensor.type == TensorType::INT32) return in(op, position);
    if (tensor.type != TensorType::INT64 || !tensor.isConstant()) {
      unsupported(op, "input " + std::to_string(position) + " must be a 32-bit integer tensor");
    }
    std::vector<int32_t> values;
    for (int64_t value : constantInts(op, position, "integer")) values.push_back(narrow(op, value));
    // The narrowed copy is not recorded in operandOf_, so each use of a 64-bit constant makes its
    // own operand.
    const uint32_t operand = int32Constant(values, tensor.shape);
    builder_.operand(operand).name = tensor.name;
    return operand;
  }

  // ---- biases --------------------------------------------------------------------------

  uint32_t channelsOf(const Operator& op, size_t filterPosition, size_t dimension) const {
    const Tensor& filter = tensorIn(op, filterPosition);
    // Tested before the extent is read. For a depthwise filter of {1, 3, 3, 32}, dimension 3 gives
    // 32 channels; a filter with fewer than four dimensions is refused.
    if (dimension >= filter.shape.size()) {
      unsupported(op, "the filter has " + std::to_string(filter.shape.size()) + " dimensions");
    }
    // A zero bias is made with one value per channel; a damaged extent must not become a
    // huge allocation.
    if (filter.shape[dimension] > kMostChannels) {
      unsupported(op, std::to_string(filter.shape[dimension]) + " output channels are more than " +
                          std::to_string(kMostChannels));
    }
    return filter.shape[dimension];
  }

  bool isPerChannel(int32_t tensor) const {
    // One scale, or none, counts as quantization of the whole tensor. The index is used unchecked,
    // so callers first make sure the input is present.
    return file_.tensors[static_cast<size_t>(tensor)].quantization.scales.size() > 1;
  }

  float scaleOf(int32_t tensor) const {
    const auto& scales = file_.tensors[static_cast<size_t>(tensor)].quantization.scales;
    return scales.empty() ? 0.0f : scales[0];
  }

  // The bias operand, or a zero bias of the scale the host expects when the file has none.
  uint32_t biasOf(const Operator& op, size_t position, int32_t input, int32_t filter,
                  uint32_t channels) {
    // Decided from the filter, not from the bias, because a bias that goes with a per-channel
    // filter must lose its own scales.
    const bool perChannel = isPerChannel(filter);
    if (present(op, position)) {
      return in(op, position, perChannel ? Role::PerChannelBias : Role::Plain);
    }
    // A quantized bias has the scale of the products added to it: an input scale of 0.5 and a
    // filter scale of 0.25 give 0.125. With a per-channel filter there is no single scale, so 0 is
    // sent.
    const float scale = perChannel ? 0.0f : scaleOf(input) * scaleOf(filter);
    return builder_.addOperand(OperandType::TENSOR_INT32, {channels}, scale, 0)
        .int32Data(std::vector<int32_t>(channels, 0));
  }

  // ---- tensors -------------------------------------------------------------------------

  uint32_t graphOperand(int32_t tensor, const char* what) {
    try {
      return operandFor(tensor, Role::Plain);
    } catch (const UnsupportedOperator& problem) {
      // A graph input or output belongs to no operator that could be skipped, so an unsupported
      // tensor here ends the conversion even when a skip list is given.
      throw TfliteModelError(std::string(what) + ": " + problem.what());
    }
  }

  uint32_t operandFor(int32_t tensor, Role role) {
    // The first use decides the role: once the slot is filled, a later call with another role gets
    // the same operand.
    auto& known = operandOf_[static_cast<size_t>(tensor)];
    if (known) return *known;
    // Runs before anything is changed, so a tensor that is refused leaves neither an operand nor a
    // filled slot behind.
    ModelOperand operand = describe(tensor, role);
    // The size before the append is the index the new operand will get.
    known = static_cast<uint32_t>(builder_.model().operands.size());
    builder_.model().operands.push_back(std::move(operand));
    created_.push_back(tensor);
    return *known;
  }

  // Builds the host operand without touching the converter's state. An unsupported type or
  // per-channel form throws UnsupportedTensor, which can be skipped; unusable quantization or
  // extents throw TfliteModelError, which ends the conversion even with a skip list.
  ModelOperand describe(int32_t index, Role role) const {
    const Tensor& tensor = file_.tensors[static_cast<size_t>(index)];
    const std::string which = "tensor " + std::to_string(index) + " (" + tensor.name + ")";
    ModelOperand operand;
    operand.dimensions = tensor.shape;
    operand.originalDimensions = tensor.shape;
    operand.name = tensor.name;
    const auto& quantization = tensor.quantization;
    // A per-channel filter's bias carries one scale per channel too; the host takes it with
    // scale 0 and derives the channel scales from the input's and the filter's.
    const bool perChannel = quantization.scales.size() > 1 && role != Role::PerChannelBias;
    switch (tensor.type) {
      case TensorType::FLOAT32: operand.type = OperandType::TENSOR_FP32; break;
      case TensorType::INT32: operand.type = OperandType::TENSOR_INT32; break;
      case TensorType::UINT8: operand.type = OperandType::TENSOR_QUANT8; break;
      case TensorType::BOOL: operand.type = OperandType::TENSOR_BOOL8; break;
      case TensorType::INT8:
        operand.type = perChannel ? OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL
                                  : OperandType::TENSOR_QUANT8_SIGNED;
        break;
      case TensorType::INT64:
        // Only a computed index result may change its type. A constant already holds 8-byte
        // values, which would not match a 32-bit type, so it falls through to the refusal.
        if (role == Role::Index && !tensor.isConstant()) {
          operand.type = OperandType::TENSOR_INT32;
          break;
        }
        [[fallthrough]];
      default:
        throw UnsupportedTensor("unsupported tensor type " + tflite::tensorTypeName(tensor.type) +
                                " of " + which);
    }
    if (perChannel) {
      checkPerChannel(tensor, role, which);
      operand.channelScales = quantization.scales;
      operand.quantization = Quantization{};
    } else if (!quantization.scales.empty()) {
      // A missing zero point counts as 0. The file stores zero points in 64 bits and the host in
      // 32, so the range is tested before the cast.
      const int64_t zeroPoint = quantization.zeroPoints.empty() ? 0 : quantization.zeroPoints[0];
      if (zeroPoint < std::numeric_limits<int32_t>::min() ||
          zeroPoint > std::numeric_limits<int32_t>::max()) {
        throw TfliteModelError("damaged file: " + which + " has zero point " +
                               std::to_string(zeroPoint));
      }
      operand.quantization = Quantization{quantization.scales[0], static_cast<int32_t>(zeroPoint)};
    }
    // The branch above may have stored the first of the bias's channel scales; this clears it
    // again.
    if (role == Role::PerChannelBias) operand.quantization = Quantization{};
    // Checked once type and quantization are final, since both may still change up to this point.
    const std::string unusable = quantizationProblem(operand);
    if (!unusable.empty()) throw TfliteModelError("damaged file: " + which + ": " + unusable);
    const std::string size = sizeProblem(operand);
    if (!size.empty()) throw TfliteModelError(which + " " + size);
    // Tensors without constant data leave the field empty.
    if (tensor.isConstant()) operand.data.emplace(tensor.data, tensor.data + tensor.size);
    return operand;
  }

  // Accepts only what the host can express: a convolution filter of {32, 3, 3, 16} needs 32 scales
  // along dimension 0, and a depthwise filter of {1, 3, 3, 32} needs 32 along dimension 3.
  void checkPerChannel(const Tensor& tensor, Role role, const std::string& which) const {
    const auto& quantization = tensor.quantization;
    const bool filter = role == Role::ConvFilter || role == Role::DepthwiseFilter;
    if (tensor.type != TensorType::INT8 || !filter) {
      throw UnsupportedTensor("per-channel quantization of " + which +
                              " is only taken on 8-bit convolution filters");
    }
    // The host reads the channel of a convolution filter from its first dimension and that
    // of a depthwise filter from its last.
    const int32_t expected = role == Role::ConvFilter ? 0 : 3;
    const auto dimension = static_cast<size_t>(quantization.quantizedDimension);
    // The order of the tests matters: a negative dimension fails the first one, and the second
    // keeps the shape lookup within range.
    if (quantization.quantizedDimension != expected || dimension >= tensor.shape.size() ||
        tensor.shape[dimension] != quantization.scales.size()) {
      throw UnsupportedTensor("per-channel quantization of " + which + " along dimension " +
                              std::to_string(quantization.quantizedDimension) + " with " +
                              std::to_string(quantization.scales.size()) +
                              " scales does not fit the filter (channel dimension " +
                              std::to_string(expected) + ")");
    }
    for (int64_t zeroPoint : quantization.zeroPoints) {
      // The per-channel type is symmetric and the operand carries only scales. An empty list of
      // zero points passes.
      if (zeroPoint != 0) {
        throw UnsupportedTensor("per-channel quantization of " + which + " needs zero points 0");
      }
    }
  }

  const File& file_;
  GraphBuilder builder_;
  std::vector<std::optional<uint32_t>> operandOf_;  // host operand of each tensor, once used
  std::vector<int32_t> created_;                     // tensors first used by the current operator
  TfliteSkipped* skipped_;
  size_t current_ = 0;
  // Null until the first operator with a known code, so the graph inputs are looked up without it.
  const OperatorRule* rule_ = nullptr;
};

// Operator codes of the file, their names, the host operation, and how the inputs map.
const OperatorRule kOperatorRules[] = {
    {0, "ADD", OperationType::ADD, &Converter::elementwise},
    {1, "AVERAGE_POOL_2D", OperationType::AVERAGE_POOL_2D, &Converter::pool},
    {2, "CONCATENATION", OperationType::CONCATENATION, &Converter::concatenation},
    {3, "CONV_2D", OperationType::CONV_2D, &Converter::conv2d},
    {4, "DEPTHWISE_CONV_2D", OperationType::DEPTHWISE_CONV_2D, &Converter::depthwiseConv2d},
    {5, "DEPTH_TO_SPACE", OperationType::DEPTH_TO_SPACE, &Converter::blockSize},
    {6, "DEQUANTIZE", OperationType::DEQUANTIZE, &Converter::unary},
    {9, "FULLY_CONNECTED", OperationType::FULLY_CONNECTED, &Converter::fullyConnected},
    {11, "L2_NORMALIZATION", OperationType::L2_NORMALIZATION, &Converter::l2Normalization},
    {14, "LOGISTIC", OperationType::LOGISTIC, &Converter::unary},
    {17, "MAX_POOL_2D", OperationType::MAX_POOL_2D, &Converter::pool},
    {18, "MUL", OperationType::MUL, &Converter::elementwise},
    {19, "RELU", OperationType::RELU, &Converter::unary},
    {20, "RELU_N1_TO_1", OperationType::RELU1, &Converter::unary},
    {21, "RELU6", OperationType::RELU6, &Converter::unary},
    {22, "RESHAPE", OperationType::RESHAPE, &Converter::reshape},
    {23, "RESIZE_BILINEAR", OperationType::RESIZE_BILINEAR, &Converter::resizeBilinear},
    {25, "SOFTMAX", OperationType::SOFTMAX, &Converter::softmax},
    {26, "SPACE_TO_DEPTH", OperationType::SPACE_TO_DEPTH, &Converter::blockSize},
    {28, "TANH", OperationType::TANH, &Converter::unary},
    {34, "PAD", OperationType::PAD, &Converter::withIntTensor},
    {36, "GATHER", OperationType::GATHER, &Converter::gather},
    {37, "BATCH_TO_SPACE_ND", OperationType::BATCH_TO_SPACE_ND, &Converter::batchToSpace},
    {38, "SPACE_TO_BATCH_ND", OperationType::SPACE_TO_BATCH_ND, &Converter::withTwoIntTensors},
    {39, "TRANSPOSE", OperationType::TRANSPOSE, &Converter::withIntTensor},
    {40, "MEAN", OperationType::MEAN, &Converter::mean},
    {41, "SUB", OperationType::SUB, &Converter::elementwise},
    {43, "SQUEEZE", OperationType::SQUEEZE, &Converter::squeeze},
    {45, "STRIDED_SLICE", OperationType::STRIDED_SLICE, &Converter::stridedSlice},
    {49, "SPLIT", OperationType::SPLIT, &Converter::split},
    {54, "PRELU", OperationType::PRELU, &Converter::binary},
    {55, "MAXIMUM", OperationType::MAXIMUM, &Converter::binary},
    {56, "ARG_MAX", OperationType::ARGMAX, &Converter::argMinMax},
    {57, "MINIMUM", OperationType::MINIMUM, &Converter::binary},
    {60, "PADV2", OperationType::PAD_V2, &Converter::padV2},
    {65, "SLICE", OperationType::SLICE, &Converter::withTwoIntTensors},
    {67, "TRANSPOSE_CONV", OperationType::TRANSPOSE_CONV_2D, &Converter::transposeConv},
    {69, "TILE", OperationType::TILE, &Converter::withIntTensor},
    {70, "EXPAND_DIMS", OperationType::EXPAND_DIMS, &Converter::expandDims},
    {74, "SUM", OperationType::REDUCE_SUM, &Converter::reduce},
    {79, "ARG_MIN", OperationType::ARGMIN, &Converter::argMinMax},
    {82, "REDUCE_MAX", OperationType::REDUCE_MAX, &Converter::reduce},
    {89, "REDUCE_MIN", OperationType::REDUCE_MIN, &Converter::reduce},
    {97, "RESIZE_NEAREST_NEIGHBOR", OperationType::RESIZE_NEAREST_NEIGHBOR,
     &Converter::resizeNearest},
    {114, "QUANTIZE", OperationType::QUANTIZE, &Converter::quantize},
    {117, "HARD_SWISH", OperationType::HARD_SWISH, &Converter::unary},
};

// Searches by code because the codes have gaps, such as from 6 to 9, and cannot serve as indices.
// Null means that the operator has no host equivalent.
const OperatorRule* findRule(int32_t code) {
  for (const OperatorRule& rule : kOperatorRules) {
    if (rule.code == code) return &rule;
  }
  return nullptr;
}

}  // namespace

Model parseTfliteModel(const uint8_t* data, size_t size, TfliteSkipped* skipped) {
  // A null pointer is let through only with size 0, which leaves the empty model to the reader.
  if (data == nullptr && size != 0) throw TfliteModelError("no model bytes");
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    throw TfliteModelError("a model of " + std::to_string(size) + " bytes is larger than flatbuffers allow");
  }
  // Tables are read in place; their scalars need the alignment the file was written with.
  std::vector<uint64_t> aligned;
  if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0) {
    // The size is rounded up to whole 8-byte words: 13 bytes take (13 + 7) / 8 = 2 words. The
    // vector is declared outside this block because the bytes must stay alive until the conversion
    // is done.
    aligned.resize((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(aligned.data(), data, size);
    data = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  const File file = tflite::readFile(data, size);
  // With a skip list, operators may be missing from this model; the caller learns which from the
  // list.
  Model model = Converter(file, skipped).convert();
  // A file whose operators form no graph a host can run (a cycle, a tensor written twice, one
  // read before anything writes it) is damaged; with operators left out, what they wrote has
  // no writer any more.
  const std::string problem =
      model.validate(skipped != nullptr ? Completeness::kPartial : Completeness::kWhole);
  if (!problem.empty()) throw TfliteModelError("damaged file: " + problem);
  return model;
}

Model readTfliteModel(const std::string& path, TfliteSkipped* skipped) {
  std::vector<uint8_t> bytes;
  try {
    bytes = readRegularFile(path, kMaxModelFileBytes);
  } catch (const FileError& error) {
    // File errors are turned into the model's error type, so a caller has one type to catch for
    // both reading and parsing.
    throw TfliteModelError(error.what());
  }
  try {
    return parseTfliteModel(bytes.data(), bytes.size(), skipped);
  } catch (const TfliteModelError& error) {
    // The parser knows only the bytes, so the path is put in front of its message here.
    throw TfliteModelError(path + ": " + error.what());
  }
}

}  // namespace runtime
}  // namespace kreo
