// Node emission: every non-constant DSP node goes through here. A node gets its id, its
// inputs are checked, signed constants are cast for the DSP, its output descriptors are built
// from the host outputs, and the host outputs are recorded as produced by it (registration).
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include <android-base/logging.h>

#include <algorithm>
#include <iterator>

#include "OsprinLog.h"
#include "OsprinModel.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// Types whose node outputs are followed by their minimum and maximum.
constexpr OperandType kRangedTypes[] = {
    OperandType::TENSOR_QUANT8,
    OperandType::TENSOR_QUANT16_SYMM,
    OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL,
    OperandType::TENSOR_QUANT16_ASYMM,
    OperandType::TENSOR_QUANT8_SYMM,
    OperandType::TENSOR_QUANT8_SIGNED,
    OperandType::TENSOR_CUSTOM_BYTE,
};

bool isRanged(OperandType type) {
  return std::find(std::begin(kRangedTypes), std::end(kRangedTypes), type) !=
         std::end(kRangedTypes);
}

// The constant inputs each activation takes after the activated tensor's triple.
struct ActivationArguments {
  op_type_enum activation;
  std::vector<float> bounds;
};

const std::vector<ActivationArguments>& activationArguments() {
  static const std::vector<ActivationArguments> table = {
      {OP_Identity, {}},
      {OP_QuantizedRelu_8, {}},
      {OP_Relu_f, {}},
      {OP_QuantizedReluMax_8, {6.0f}},
      {OP_ReluMax_f, {6.0f}},
      {OP_QuantizedClamp_8, {-1.0f, 1.0f}},
      {OP_Clamp_f, {-1.0f, 1.0f}},
  };
  return table;
}

bool isEmptyOutput(const osprin_nn_output& output) { return output == osprin_nn_output{}; }

}  // namespace

osprin_nn_output OsprinModel::descriptorOf(const OperandInfo& row) const {
  const uint32_t size =
      row.type == OperandType::TENSOR_CUSTOM_BYTE ? row.elementSize : getSize(row.type);
  return make_osprin_nn_output(getOriginalDimensions(row), size);
}

osprin_nn_output OsprinModel::getOutputDescriptor(uint32_t index) const {
  if (!isValidOperand(index)) return osprin_nn_output{};
  return descriptorOf(operands[index]);
}

uint32_t OsprinModel::addOperationInternal(op_type_enum op, osprin_nn_padding_type padding,
                                           const std::vector<osprin_nn_input>& inputs,
                                           const std::vector<osprin_nn_output>& outputs,
                                           bool noSignedConversion) {
  if (std::any_of(inputs.begin(), inputs.end(), isEmpty)) {
    KREO_LOG_AT(DEBUG) << "error adding operation: one or more inputs is invalid";
    return 0;
  }
  if (std::any_of(outputs.begin(), outputs.end(), isEmptyOutput)) {
    KREO_LOG_AT(DEBUG) << "error adding operation: one or more outputs is invalid";
    return 0;
  }
  const uint32_t node = ++lastNodeId;
  // The inputs as handed, unless a cast takes the place of one.
  std::vector<osprin_nn_input> converted;
  if (!noSignedConversion && signedRowsWhileBuilding.value_or(true)) {
    // The DSP has no signed 8-bit tensors: a signed constant reaches a node through a cast,
    // and reaches the output node cast back. Only a constant node's output is cast, as the
    // lowest operand row carrying it says; adding the casts moves no row's reference, so the
    // rows are found once for all inputs.
    const op_type_enum cast = op == OP_OUTPUT ? OP_CastUnsignedToSigned8 : OP_CastSignedToUnsigned8;
    constexpr size_t kFewInputs = 16;
    uint32_t fewRows[kFewInputs];
    std::vector<uint32_t> manyRows(inputs.size() > kFewInputs ? inputs.size() : 0);
    uint32_t* rows = manyRows.empty() ? fewRows : manyRows.data();
    constantCarriers(inputs, rows);
    for (size_t j = 0; j < inputs.size(); ++j) {
      const uint32_t row = rows[j];
      if (row >= operands.size()) continue;
      if (operands[row].type != OperandType::TENSOR_QUANT8_SIGNED || !fromConstNode(row)) continue;
      // The cast reads the constant with its range, which a node that was handed another
      // range (a cast between quantized types takes the output's) has not asked for yet.
      getQuantizationMin(row);
      getQuantizationMax(row);
      const uint32_t castNode = addQuantizedCastOp(operands[row], cast);
      if (castNode == 0) return 0;
      if (converted.empty()) converted = inputs;
      converted[j] = {castNode, 0};
    }
  }
  const std::vector<osprin_nn_input>& handed = converted.empty() ? inputs : converted;
  const uint32_t numInputs = static_cast<uint32_t>(handed.size());
  const uint32_t numOutputs = static_cast<uint32_t>(outputs.size());
  if (recording != nullptr) {
    recording->operation(node, op, padding, handed.data(), numInputs, outputs.data(), numOutputs);
    return node;
  }
  const int status = nnLib->append_node(mGraphId, node, op, padding, handed.data(), numInputs,
                                        outputs.data(), numOutputs);
  return status == 0 ? node : 0;
}

uint32_t OsprinModel::addQuantizedCastOp(const OperandInfo& row, op_type_enum cast) {
  const osprin_nn_output data = make_osprin_nn_output(getOriginalDimensions(row), getSize(row.type));
  return addOperationInternal(cast, NN_PAD_NA, {row.osprin_input, row.minInput, row.maxInput},
                              {data, rangeDescriptor(), rangeDescriptor()}, true);
}

std::vector<osprin_nn_output> OsprinModel::getOsprinOutputs(
    const std::vector<uint32_t>& outputs) const {
  std::vector<osprin_nn_output> descriptors;
  for (uint32_t k : outputs) {
    descriptors.push_back(getOutputDescriptor(k));
    if (isValidOperand(k) && isRanged(operands[k].type)) {
      descriptors.push_back(rangeDescriptor());
      descriptors.push_back(rangeDescriptor());
    }
  }
  return descriptors;
}

// Registration refuses an operand that a node already produces: two producers of one host
// operand would leave later nodes reading whichever came last.
bool OsprinModel::claimOutput(uint32_t k, osprin_nn_input producer) {
  if (!isValidOperand(k)) {
    KREO_LOG_FAILED(DEBUG, k, <, operands.size()) << "Error: operation output is not an operand";
    return false;
  }
  OperandInfo& operand = operands[k];
  if (!isEmpty(operand.osprin_input)) {
    KREO_LOG_FAILED(DEBUG, operand.osprin_input, ==, osprin_nn_input{})
        << "Error: operation output has already been registered";
    return false;
  }
  operand.osprin_input = producer;
  return true;
}

bool OsprinModel::registerOsprinInputs(const std::vector<uint32_t>& outputs, uint32_t node) {
  uint32_t j = 0;
  for (uint32_t k : outputs) {
    if (!claimOutput(k, {node, j})) return false;
    OperandInfo& operand = operands[k];
    if (isRanged(operand.type)) {
      operand.minInput = {node, j + 1};
      operand.maxInput = {node, j + 2};
      j += 3;
    } else {
      j += 1;
    }
  }
  return true;
}

std::vector<osprin_nn_output> OsprinModel::getOsprinOutputsWithOutputFormat(
    const std::vector<uint32_t>& outputs, const std::vector<int32_t>& format) const {
  const size_t count = static_cast<size_t>(
      std::count_if(format.begin(), format.end(), [](int32_t slot) { return slot >= 0; }));
  // Slots a format does not fill stay empty, and an empty descriptor makes the append fail.
  std::vector<osprin_nn_output> descriptors(count, osprin_nn_output{});
  auto place = [&](size_t j, const osprin_nn_output& descriptor) {
    if (j < format.size() && format[j] >= 0 && static_cast<size_t>(format[j]) < count)
      descriptors[static_cast<size_t>(format[j])] = descriptor;
  };
  size_t j = 0;
  for (uint32_t k : outputs) {
    place(j, getOutputDescriptor(k));
    if (isValidOperand(k) && isRanged(operands[k].type)) {
      place(j + 1, rangeDescriptor());
      place(j + 2, rangeDescriptor());
      j += 3;
    } else {
      j += 1;
    }
  }
  return descriptors;
}

bool OsprinModel::registerOsprinInputsWithFormat(const std::vector<uint32_t>& outputs,
                                                 uint32_t node,
                                                 const std::vector<int32_t>& format) {
  size_t j = 0;
  auto slotAt = [&](size_t position) { return position < format.size() ? format[position] : -1; };
  for (uint32_t k : outputs) {
    if (slotAt(j) < 0) {
      KREO_LOG_AT(DEBUG) << "Error: output format has no slot for output " << k;
      return false;
    }
    if (!claimOutput(k, {node, static_cast<uint32_t>(slotAt(j))})) return false;
    j += 1;
    OperandInfo& operand = operands[k];
    if (!isRanged(operand.type)) continue;
    if (slotAt(j) >= 0) {
      operand.minInput = {node, static_cast<uint32_t>(slotAt(j))};
      j += 1;
      if (slotAt(j) >= 0) {
        operand.maxInput = {node, static_cast<uint32_t>(slotAt(j))};
        j += 1;
      }
    }
  }
  return true;
}

std::vector<osprin_nn_output> OsprinModel::getOsprinOutputsWithoutMinMax(
    const std::vector<uint32_t>& outputs) const {
  std::vector<osprin_nn_output> descriptors;
  for (uint32_t k : outputs) descriptors.push_back(getOutputDescriptor(k));
  return descriptors;
}

bool OsprinModel::registerOsprinInputsWithoutMinMax(const std::vector<uint32_t>& outputs,
                                                    uint32_t node) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!claimOutput(outputs[i], {node, static_cast<uint32_t>(i)})) return false;
  }
  return true;
}

bool OsprinModel::addBasicOperation(op_type_enum op, osprin_nn_padding_type padding,
                                    const std::vector<osprin_nn_input>& inputs,
                                    const std::vector<uint32_t>& outputs) {
  const uint32_t node = addOperationInternal(op, padding, inputs, getOsprinOutputs(outputs), false);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
    return false;
  }
  return registerOsprinInputs(outputs, node);
}

bool OsprinModel::addBasicOperationWithOutputFormat(op_type_enum op, osprin_nn_padding_type padding,
                                                    const std::vector<osprin_nn_input>& inputs,
                                                    const std::vector<uint32_t>& outputs,
                                                    const std::vector<int32_t>& format) {
  const uint32_t node = addOperationInternal(
      op, padding, inputs, getOsprinOutputsWithOutputFormat(outputs, format), false);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
    return false;
  }
  return registerOsprinInputsWithFormat(outputs, node, format);
}

bool OsprinModel::addOperationWithoutMinMax(op_type_enum op, osprin_nn_padding_type padding,
                                            const std::vector<osprin_nn_input>& inputs,
                                            const std::vector<uint32_t>& outputs) {
  const uint32_t node =
      addOperationInternal(op, padding, inputs, getOsprinOutputsWithoutMinMax(outputs), false);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
    return false;
  }
  return registerOsprinInputsWithoutMinMax(outputs, node);
}

bool OsprinModel::addSplitOperation(const std::vector<osprin_nn_input>& inputs,
                                    const std::vector<uint32_t>& outputs) {
  std::vector<osprin_nn_output> descriptors;
  for (uint32_t k : outputs) {
    const bool valid = isValidOperand(k);
    descriptors.push_back(
        valid ? make_osprin_nn_output(getOriginalDimensions(operands[k]), getSize(operands[k].type))
              : osprin_nn_output{});
  }
  // The pieces of a split share the input's range: one pair of range outputs serves them all.
  const bool sharedRange = !outputs.empty() && isValidOperand(outputs[0]) &&
                           (operands[outputs[0]].type == OperandType::TENSOR_QUANT8 ||
                            operands[outputs[0]].type == OperandType::TENSOR_QUANT8_SIGNED);
  if (sharedRange) {
    descriptors.push_back(rangeDescriptor());
    descriptors.push_back(rangeDescriptor());
  }
  const uint32_t node =
      addOperationInternal(OP_QuantizedSplit_8, NN_PAD_NA, inputs, descriptors, false);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding OP_QuantizedSplit_8 operation";
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(outputs.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (!claimOutput(outputs[i], {node, i})) return false;
  }
  if (!sharedRange) return true;  // no range outputs exist to point at
  for (uint32_t k : outputs) {
    operands[k].minInput = {node, n};
    operands[k].maxInput = {node, n + 1};
  }
  return true;
}

std::vector<uint32_t> OsprinModel::getPaddedOutputDimension(uint32_t index,
                                                            const std::vector<int32_t>& padList,
                                                            uint32_t count) const {
  if (!isValidOperand(index)) return {};
  std::vector<uint32_t> dims = getOriginalDimensions(operands[index]);
  // Only pairs that exist on both sides are applied.
  const size_t limit = std::min<size_t>({count, dims.size(), padList.size() / 2});
  // Summed wide: a host's pads may be any 32-bit values.
  for (size_t i = 0; i < limit; ++i)
    dims[i] += static_cast<uint32_t>(int64_t{padList[2 * i]} + padList[2 * i + 1]);
  return dims;
}

std::vector<osprin_nn_input> OsprinModel::setupActivationArgs(op_type_enum activation) {
  for (const ActivationArguments& entry : activationArguments()) {
    if (entry.activation != activation) continue;
    std::vector<osprin_nn_input> constants;
    for (float bound : entry.bounds) constants.push_back(createFloatConstant(bound));
    return constants;
  }
  KREO_LOG_AT(DEBUG) << "Unknown activation symbol " << static_cast<uint32_t>(activation);
  return {};
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
