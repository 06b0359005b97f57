/*
 * Compares graph models, computes tensor sizes and checks that a model is well formed. Problems
 * come back as text, with an empty string meaning none was found. validate() runs its checks in
 * stages, and the later ones index operands without bounds checks because the earlier ones have
 * proved the indices good. Sizes saturate at SIZE_MAX instead of wrapping, so an oversized tensor
 * cannot pass as a small one. dataProblem() and quantizationProblem() are separate checks that
 * validate() does not run.
 */
#include "kreo/runtime/Model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace kreo {
namespace runtime {

bool ModelOperand::operator==(const ModelOperand& other) const {
  return type == other.type && dimensions == other.dimensions &&
         originalDimensions == other.originalDimensions && quantization == other.quantization &&
         channelScales == other.channelScales && data == other.data && omitted == other.omitted &&
         name == other.name;
}

bool Model::operator==(const Model& other) const {
  return operands == other.operands && operations == other.operations &&
         inputs == other.inputs && outputs == other.outputs;
}

namespace {

// Indices run from 0 to count - 1, so with 3 operands an input list {0, 3} gives "graph input 1
// refers to operand 3 of 3".
std::string firstBadIndex(const char* what, const std::vector<uint32_t>& indices, size_t count) {
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= count) {
      std::ostringstream text;
      text << what << " " << i << " refers to operand " << indices[i] << " of " << count;
      return text.str();
    }
  }
  return {};
}

}  // namespace

namespace {

// Where each operand's value comes from, as the operations are walked in order.
struct Writers {
  std::vector<int64_t> byOperation;  // the operation that writes it, -1 none
  std::vector<bool> given;           // a graph input, a constant or an omitted operand
};

// Compares each entry with those before it, so the later position is the one reported: {4, 7, 4}
// gives "graph input 2 repeats graph input 0 (operand 4)". The time grows with the square of the
// list length.
std::string firstRepeat(const char* what, const std::vector<uint32_t>& indices) {
  for (size_t i = 0; i < indices.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (indices[j] != indices[i]) continue;
      std::ostringstream text;
      text << what << " " << i << " repeats " << what << " " << j << " (operand " << indices[i]
           << ")";
      return text.str();
    }
  }
  return {};
}

// Operand and operation indices are valid here.
std::string findWriters(const Model& model, Writers* writers) {
  const size_t count = model.operands.size();
  writers->byOperation.assign(count, -1);
  writers->given.assign(count, false);
  // Inputs, constants and omitted operands are marked before the walk, so that an operation
  // writing one of them is refused below.
  for (uint32_t index : model.inputs) writers->given[index] = true;
  for (size_t i = 0; i < count; ++i) {
    if (model.operands[i].data || model.operands[i].omitted) writers->given[i] = true;
  }
  for (size_t i = 0; i < model.operations.size(); ++i) {
    for (uint32_t index : model.operations[i].outputs) {
      std::ostringstream text;
      text << "operation " << i << " writes operand " << index;
      // Each operand has at most one writer. Finding the current operation here means that it
      // lists the same output twice, which gets its own wording.
      const int64_t earlier = writers->byOperation[index];
      if (earlier == static_cast<int64_t>(i)) return text.str() + " twice";
      if (earlier >= 0) {
        text << ", which operation " << earlier << " writes already";
        return text.str();
      }
      if (writers->given[index]) {
        // Inputs are looked up first, so an operand that is both a graph input and a constant is
        // named as an input.
        const bool isInput = std::find(model.inputs.begin(), model.inputs.end(), index) !=
                             model.inputs.end();
        text << (isInput ? ", a graph input" : model.operands[index].omitted ? ", an omitted operand" : ", a constant");
        return text.str();
      }
      writers->byOperation[index] = static_cast<int64_t>(i);
    }
  }
  return {};
}

// Whether operation `from` needs, directly or through others, a value operation `to` writes.
bool dependsOn(const Model& model, const Writers& writers, size_t from, size_t to) {
  // Walks backwards from reader to writer with an explicit stack. The seen marks end the walk when
  // the graph has a cycle and keep shared ancestors from being expanded again.
  std::vector<bool> seen(model.operations.size(), false);
  std::vector<size_t> pending = {from};
  while (!pending.empty()) {
    const size_t at = pending.back();
    pending.pop_back();
    // Tested before the seen mark, so an operation counts as depending on itself; orderProblem()
    // relies on this for one that reads its own output.
    if (at == to) return true;
    if (seen[at]) continue;
    seen[at] = true;
    for (uint32_t index : model.operations[at].inputs) {
      if (writers.byOperation[index] >= 0) pending.push_back(static_cast<size_t>(writers.byOperation[index]));
    }
  }
  return false;
}

// Requires the operations to be listed in an order in which they can run: whatever operation i
// reads must be given or written by an operation before i. The writers must come from a
// findWriters() call that found no problem.
std::string orderProblem(const Model& model, const Writers& writers, Completeness completeness) {
  for (size_t i = 0; i < model.operations.size(); ++i) {
    for (uint32_t index : model.operations[i].inputs) {
      if (writers.given[index]) continue;
      const int64_t writer = writers.byOperation[index];
      if (writer >= 0 && writer < static_cast<int64_t>(i)) continue;
      // A partial model may read operands that nothing writes, but a writer that comes too late is
      // still a problem.
      if (writer < 0 && completeness == Completeness::kPartial) continue;
      std::ostringstream text;
      if (writer < 0) {
        text << "operation " << i << " reads operand " << index
             << ", which no operation writes and which is no graph input, constant or omitted "
                "operand";
      } else if (dependsOn(model, writers, static_cast<size_t>(writer), i)) {
        // The writer is i itself or comes after it. If it also needs something i writes, no
        // reordering can help, so this is a cycle; otherwise the two are merely listed in the
        // wrong order. An operation 2 that reads its own output is reported as "operations 2 and
        // 2".
        text << "operations " << i << " and " << writer << " form a cycle through operand "
             << index;
      } else {
        text << "operation " << i << " reads operand " << index << " before operation " << writer
             << " writes it";
      }
      return text.str();
    }
  }
  for (size_t j = 0; j < model.outputs.size(); ++j) {
    const uint32_t index = model.outputs[j];
    // A graph input may be passed straight through as an output. A constant may not in a complete
    // model, since no operation writes it.
    const bool isInput =
        std::find(model.inputs.begin(), model.inputs.end(), index) != model.inputs.end();
    if (writers.byOperation[index] >= 0 || isInput || completeness == Completeness::kPartial) {
      continue;
    }
    std::ostringstream text;
    text << "graph output " << j << " (operand " << index << ") is written by no operation";
    return text.str();
  }
  return {};
}

// An operand that is both a graph input and a graph output counts twice. A total of exactly
// kMaxRequestBytes is still accepted.
std::string requestSizeProblem(const Model& model) {
  uint64_t total = 0;
  for (const std::vector<uint32_t>* list : {&model.inputs, &model.outputs}) {
    for (uint32_t index : *list) {
      const ModelOperand& operand = model.operands[index];
      total += byteSize(operand.type, operand.dimensions);  // each at most kMaxTensorBytes
    }
  }
  if (total <= kMaxRequestBytes) return {};
  return "the graph inputs and outputs take " + std::to_string(total) +
         " bytes together, more than the " + std::to_string(kMaxRequestBytes) + " a request may";
}

}  // namespace

std::string Model::validate(Completeness completeness) const {
  const size_t count = operands.size();
  for (size_t i = 0; i < count; ++i) {
    const ModelOperand& operand = operands[i];
    if (operand.originalDimensions.size() != operand.dimensions.size()) {
      std::ostringstream text;
      text << "operand " << i << " has " << operand.dimensions.size() << " extents but "
           << operand.originalDimensions.size() << " original extents";
      return text.str();
    }
    if (operand.omitted && operand.data) {
      return "operand " + std::to_string(i) + " is omitted but carries data";
    }
    // Bounds each operand's size before requestSizeProblem() adds the sizes up, so a saturated
    // SIZE_MAX never enters that sum.
    const std::string size = sizeProblem(operand);
    if (!size.empty()) return "operand " + std::to_string(i) + " " + size;
  }
  // Must come before findWriters() and the other graph checks, which use these indices directly on
  // vectors sized by the operand count.
  std::string problem = firstBadIndex("graph input", inputs, count);
  if (problem.empty()) problem = firstBadIndex("graph output", outputs, count);
  for (size_t i = 0; problem.empty() && i < operations.size(); ++i) {
    const std::string where = "operation " + std::to_string(i);
    problem = firstBadIndex((where + " input").c_str(), operations[i].inputs, count);
    if (problem.empty()) {
      problem = firstBadIndex((where + " output").c_str(), operations[i].outputs, count);
    }
  }
  if (!problem.empty()) return problem;
  // Only the outputs must be present; a graph without inputs is accepted.
  if (outputs.empty()) return "the graph has no outputs";
  problem = firstRepeat("graph input", inputs);
  if (problem.empty()) problem = firstRepeat("graph output", outputs);
  if (problem.empty()) problem = requestSizeProblem(*this);
  Writers writers;
  // orderProblem() reads what findWriters() fills in, so it runs only if that found no problem; an
  // early return there leaves the table incomplete.
  if (problem.empty()) problem = findWriters(*this, &writers);
  if (problem.empty()) problem = orderProblem(*this, writers, completeness);
  return problem;
}

// No dimensions means a scalar, which counts as 1 element. A product too large for size_t gives
// SIZE_MAX.
size_t elementCount(const std::vector<uint32_t>& dimensions) {
  size_t count = 1;
  bool overflowed = false;
  for (uint32_t extent : dimensions) {
    if (extent == 0) return 0;
    // Overflow is only noted and the loop goes on, because a later zero extent still makes the
    // count 0. With a 64-bit size_t, four extents of 65536 overflow at the fourth, yet a fifth
    // extent of 0 gives 0.
    if (count > SIZE_MAX / extent) overflowed = true;
    if (!overflowed) count *= extent;
  }
  return overflowed ? SIZE_MAX : count;
}

size_t byteSize(OperandType type, const std::vector<uint32_t>& dimensions) {
  const size_t elements = elementCount(dimensions);
  const size_t size = vorn::tessel::getSize(type);
  // The zero test guards the division, and a type of size 0 takes 0 bytes. A saturated count stays
  // SIZE_MAX even for one-byte elements, as SIZE_MAX * 1 is unchanged.
  if (size != 0 && elements > SIZE_MAX / size) return SIZE_MAX;
  return elements * size;
}

namespace {

// "TENSOR_QUANT8 1x224x224x3"
std::string describeOperand(const ModelOperand& operand) {
  const char* name = vorn::tessel::operandTypeName(operand.type);
  std::string text = std::string(name ? name : "tensor") + " ";
  if (operand.dimensions.empty()) return text + "scalar";
  for (size_t i = 0; i < operand.dimensions.size(); ++i) {
    text += (i ? "x" : "") + std::to_string(operand.dimensions[i]);
  }
  return text;
}

}  // namespace

// The text begins with the bracketed operand so that a caller can put "operand 3 " in front of it.
std::string sizeProblem(const ModelOperand& operand) {
  const size_t bytes = byteSize(operand.type, operand.dimensions);
  if (bytes <= kMaxTensorBytes) return {};
  const std::string what = describeOperand(operand);
  // SIZE_MAX marks a saturated size, not a real one, so no byte count is printed.
  if (bytes == SIZE_MAX) return "(" + what + ") has more elements than can be counted";
  return "(" + what + ") takes " + std::to_string(bytes) + " bytes, more than the " +
         std::to_string(kMaxTensorBytes) + " a tensor may";
}

std::string dataProblem(const ModelOperand& operand) {
  if (!operand.data) return {};
  const size_t expected = byteSize(operand.type, operand.dimensions);
  // An expected size of 0, from a zero extent or a type of size 0, gives nothing to compare with,
  // so data of any length passes.
  if (expected == 0 || operand.data->size() == expected) return {};
  return "holds " + std::to_string(operand.data->size()) + " bytes of data, but " +
         describeOperand(operand) + " takes " + std::to_string(expected);
}

namespace {

// Values each quantized type holds.
struct QuantizedRange {
  OperandType type;
  int64_t low;
  int64_t high;
};

// Types missing from this table pass quantizationProblem() unchecked, apart from TENSOR_INT32,
// which is handled before the lookup.
constexpr QuantizedRange kQuantizedRanges[] = {
    {OperandType::TENSOR_QUANT8, 0, 255},
    {OperandType::TENSOR_QUANT8_SIGNED, -128, 127},
    {OperandType::TENSOR_QUANT8_SYMM, -128, 127},
    {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, -128, 127},
    {OperandType::TENSOR_QUANT16_SYMM, -32768, 32767},
    {OperandType::TENSOR_QUANT16_ASYMM, 0, 65535},
};

bool positiveFinite(float value) { return std::isfinite(value) && value > 0.0f; }

}  // namespace

std::string quantizationProblem(const ModelOperand& operand) {
  std::ostringstream text;
  // Missing quantization reads as scale 0, which TENSOR_INT32 accepts. The other types test for
  // its absence before they use this value.
  const float scale = operand.quantization ? operand.quantization->scale : 0.0f;
  if (operand.type == OperandType::TENSOR_INT32) {
    if (std::isfinite(scale) && scale >= 0.0f) return {};
    text << "scale " << scale << " is negative or not a number";
    return text.str();
  }
  for (const QuantizedRange& range : kQuantizedRanges) {
    if (range.type != operand.type) continue;
    if (operand.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL) {
      // Per-channel operands take their scales from channelScales, so the quantization itself may
      // be absent and its single scale is not checked.
      if (operand.channelScales.empty()) return "a per-channel operand without channel scales";
      for (size_t c = 0; c < operand.channelScales.size(); ++c) {
        if (positiveFinite(operand.channelScales[c])) continue;
        text << "channel scale " << c << " is " << operand.channelScales[c]
             << ", not a positive number";
        return text.str();
      }
    } else if (!operand.quantization) {
      return std::string("a ") + vorn::tessel::operandTypeName(operand.type) +
             " operand without quantization (scale and zero point)";
    } else if (!positiveFinite(scale)) {
      text << "scale " << scale << " is not a positive number";
      return text.str();
    }
    // Only a per-channel operand can get here without quantization; its zero point then counts as
    // 0, which is in range. A zero point of 200 passes for TENSOR_QUANT8 but lies outside
    // -128..127 for TENSOR_QUANT8_SIGNED.
    const int64_t zeroPoint = operand.quantization ? operand.quantization->zeroPoint : 0;
    if (zeroPoint < range.low || zeroPoint > range.high) {
      text << "zero point " << zeroPoint << " lies outside " << range.low << ".." << range.high
           << " of " << vorn::tessel::operandTypeName(operand.type);
      return text.str();
    }
    return {};
  }
  return {};
}

std::string operationTypeText(OperationType type) {
  const char* name = vorn::tessel::operationTypeName(type);
  // A type without a name is shown by its number, so messages can still tell it apart.
  return name ? name : "operation " + std::to_string(static_cast<uint32_t>(type));
}

std::string operandTypeText(OperandType type) {
  const char* name = vorn::tessel::operandTypeName(type);
  return name ? name : "operand type " + std::to_string(static_cast<uint32_t>(type));
}

}  // namespace runtime
}  // namespace kreo
