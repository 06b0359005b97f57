#include "kreo/runtime/Model.h"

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

std::string Model::validate() const {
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
  }
  std::string problem = firstBadIndex("graph input", inputs, count);
  if (problem.empty()) problem = firstBadIndex("graph output", outputs, count);
  for (size_t i = 0; problem.empty() && i < operations.size(); ++i) {
    const std::string where = "operation " + std::to_string(i);
    problem = firstBadIndex((where + " input").c_str(), operations[i].inputs, count);
    if (problem.empty()) {
      problem = firstBadIndex((where + " output").c_str(), operations[i].outputs, count);
    }
  }
  return problem;
}

size_t elementCount(const std::vector<uint32_t>& dimensions) {
  size_t count = 1;
  for (uint32_t extent : dimensions) count *= extent;
  return count;
}

size_t byteSize(OperandType type, const std::vector<uint32_t>& dimensions) {
  return elementCount(dimensions) * vorn::tessel::getSize(type);
}

}  // namespace runtime
}  // namespace kreo
