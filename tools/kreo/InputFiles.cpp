#include "InputFiles.h"

#include <algorithm>

#include "Commands.h"
#include "NumpyFile.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::ModelOperand;

// The extents a graph input takes in this run: its own, with an unknown batch set by --batch.
std::vector<uint32_t> inputExtents(const ModelOperand& operand, size_t position,
                                   std::optional<uint32_t> batch) {
  std::vector<uint32_t> dims = operand.dimensions;
  const std::string which = "graph input " + std::to_string(position) + " (" +
                            operandTypeText(operand.type) + " " +
                            dimensionsText(dims) + ")";
  if (!dims.empty() && dims[0] == 0) {
    if (!batch) {
      throw ToolError(which + " has an unknown batch extent: give --batch N for the N samples "
                      "its input file holds");
    }
    dims[0] = *batch;
  }
  if (std::find(dims.begin(), dims.end(), 0u) != dims.end()) {
    throw ToolError(which + " has an unknown extent other than its batch, so no file can fill it");
  }
  return dims;
}

// A .npy file by its extension; a raw file of exactly the input's size is taken as it stands;
// otherwise an image input takes a picture file.
std::vector<uint8_t> inputBytes(const std::string& path, const ModelOperand& operand,
                                size_t position, const PixelMapping& pixels) {
  std::vector<uint8_t> bytes = readFileBytes(path, kreo::runtime::kMaxTensorBytes);
  if (isNumpyPath(path)) return numpyInputBytes(parseNumpy(bytes, path), path, operand, position);
  const size_t expected = kreo::runtime::byteSize(operand.type, operand.dimensions);
  if (bytes.size() == expected) return bytes;
  const std::string mismatch = "input file " + path + " has " + std::to_string(bytes.size()) +
                               " bytes, but graph input " + std::to_string(position) + " (" +
                               operandTypeText(operand.type) + " " +
                               dimensionsText(operand.dimensions) + ") takes " +
                               std::to_string(expected);
  if (!isImageInput(operand)) throw ToolError(mismatch);
  if (!isPicture(bytes)) throw ToolError(mismatch + " raw bytes, or a picture");
  return imageInputBytes(bytes, path, operand, pixels);
}

}  // namespace

std::vector<InputData> readInputs(const kreo::runtime::Model& model,
                                  const std::vector<std::string>& paths,
                                  const InputChoices& choices) {
  std::vector<InputData> inputs;
  for (size_t i = 0; i < paths.size() && i < model.inputs.size(); ++i) {
    ModelOperand operand = model.operands[model.inputs[i]];
    operand.dimensions = inputExtents(operand, i, choices.batch);
    std::vector<uint8_t> bytes = inputBytes(paths[i], operand, i, choices.pixels);
    inputs.push_back({operand.dimensions, std::move(bytes)});
  }
  return inputs;
}

void setInputs(kreo::runtime::CompiledGraph& graph, const std::vector<InputData>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].extents != graph.model().operands[graph.model().inputs[i]].dimensions) {
      graph.request().setInputDimensions(i, inputs[i].extents);
    }
    graph.setInput(i, inputs[i].bytes);
  }
}

}  // namespace tool
}  // namespace kreo
