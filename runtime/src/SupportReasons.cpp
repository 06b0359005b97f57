// Reasons for refusals the plug-in's checks leave without words. The plug-in's query writes no
// line of its own when an operation has no entry in its check table, when its outputs have no
// known extent, or when its operand shapes are refused after the check accepted it; and a
// shape rule that fails on a rank beyond the DSP's says only "Error getting shape". The host
// sees the model, so it names the operand and the rule.
#include "SupportReasons.h"

#include <algorithm>
#include <set>

namespace kreo {
namespace runtime {
namespace {

// DSP tensors have four dimensions; host operands of lower rank are right-aligned into them.
constexpr size_t kDspRank = 4;
// Operations the query lets through with outputs of unknown extents (their sizes come from
// the data).
const std::set<OperationType> kDynamicOutputs = {
    OperationType::DEQUANTIZE, OperationType::BOX_WITH_NMS_LIMIT,
    OperationType::GENERATE_PROPOSALS};
// The OEM operations key their check on their second input's type.
const std::set<OperationType> kKeyedOnSecondInput = {OperationType::OEM_LSTM,
                                                     OperationType::OEM_SPLIT};

std::string operandName(const char* role, size_t position, uint32_t index) {
  return std::string(role) + " " + std::to_string(position) + " (operand " +
         std::to_string(index) + ")";
}

std::string extentsText(const std::vector<uint32_t>& extents) {
  std::string text;
  for (size_t i = 0; i < extents.size(); ++i) text += (i ? "x" : "") + std::to_string(extents[i]);
  return text.empty() ? "no extents" : text;
}

// The first operand of the operation with more dimensions than a DSP tensor has.
std::string rankBeyondTheDsp(const Model& model, const ModelOperation& operation) {
  const struct {
    const char* role;
    const std::vector<uint32_t>& indices;
  } sides[] = {{"input", operation.inputs}, {"output", operation.outputs}};
  for (const auto& side : sides) {
    for (size_t i = 0; i < side.indices.size(); ++i) {
      if (side.indices[i] >= model.operands.size()) continue;
      const size_t rank = model.operands[side.indices[i]].dimensions.size();
      if (rank > kDspRank) {
        return operandName(side.role, i, side.indices[i]) + " has " + std::to_string(rank) +
               " dimensions, and DSP tensors have at most " + std::to_string(kDspRank);
      }
    }
  }
  return {};
}

// An input with an unknown extent past its first, which no DSP tensor can hold.
std::string unknownInnerExtent(const Model& model, const ModelOperation& operation) {
  for (size_t i = 0; i < operation.inputs.size(); ++i) {
    if (operation.inputs[i] >= model.operands.size()) continue;
    const std::vector<uint32_t>& d = model.operands[operation.inputs[i]].dimensions;
    if (d.size() >= 2 && std::find(d.begin() + 1, d.end(), 0u) != d.end()) {
      return operandName("input", i, operation.inputs[i]) + " has an unknown extent past its " +
             "first (" + extentsText(d) + ")";
    }
  }
  return {};
}

std::string outputWithoutExtents(const Model& model, const ModelOperation& operation) {
  if (kDynamicOutputs.count(operation.type)) return {};
  for (size_t j = 0; j < operation.outputs.size(); ++j) {
    if (operation.outputs[j] >= model.operands.size()) continue;
    const std::vector<uint32_t>& d = model.operands[operation.outputs[j]].dimensions;
    if (std::all_of(d.begin(), d.end(), [](uint32_t e) { return e == 0; })) {
      return operandName("output", j, operation.outputs[j]) + " has no known extent (" +
             extentsText(d) + ")";
    }
  }
  return {};
}

// An input the operation reads a value from that has none: omitted, or neither a graph input,
// nor written by an operation, nor given data.
std::string inputWithoutValue(const Model& model, const ModelOperation& operation) {
  std::set<uint32_t> written(model.inputs.begin(), model.inputs.end());
  for (const ModelOperation& other : model.operations) {
    written.insert(other.outputs.begin(), other.outputs.end());
  }
  for (size_t i = 0; i < operation.inputs.size(); ++i) {
    const uint32_t index = operation.inputs[i];
    if (index >= model.operands.size()) continue;
    const ModelOperand& operand = model.operands[index];
    if (operand.omitted) return operandName("input", i, index) + " is omitted, and the check reads it";
    if (!operand.data && !written.count(index)) {
      return operandName("input", i, index) + " has no value, and the check reads it";
    }
  }
  return {};
}

std::string noCheck(const Model& model, const ModelOperation& operation) {
  const bool second = kKeyedOnSecondInput.count(operation.type) != 0;
  const std::string name = operationTypeText(operation.type);
  if (second && operation.inputs.size() < 2) {
    return name + " needs a second input: its type chooses the check";
  }
  const size_t key = second ? 1 : 0;
  if (operation.inputs.size() <= key || operation.inputs[key] >= model.operands.size()) {
    return name + " has no input " + std::to_string(key);
  }
  return "the plug-in has no check for " + name + " with a " +
         operandTypeText(model.operands[operation.inputs[key]].type) +
         (second ? " second input" : " first input") +
         " (docs/operations.md lists the input types each operation takes)";
}

}  // namespace

std::string hostReason(const Model& model, const OperationSupport& entry) {
  if (!entry.level || *entry.level == kLevelSupported || entry.index >= model.operations.size()) {
    return entry.reason;
  }
  const ModelOperation& operation = model.operations[entry.index];
  const std::string rank = rankBeyondTheDsp(model, operation);
  if (*entry.level == kLevelShapeUnsupported) {
    if (!rank.empty()) return rank;
    const std::string inner = unknownInnerExtent(model, operation);
    if (!inner.empty()) return inner;
    return entry.reason.empty() ? "the check accepted it, but an operand's shape is not one the "
                                  "DSP takes"
                                : entry.reason;
  }
  if (!entry.reason.empty()) {
    // A shape rule's generic failure on an operand the DSP cannot hold at all.
    if (entry.reason == "Error getting shape" && !rank.empty()) {
      return rank + " (the check: Error getting shape)";
    }
    return entry.reason;
  }
  for (const auto& explain : {outputWithoutExtents, inputWithoutValue}) {
    const std::string reason = explain(model, operation);
    if (!reason.empty()) return reason;
  }
  return noCheck(model, operation);
}

}  // namespace runtime
}  // namespace kreo
