// kreo convert MODEL.tflite -o MODEL.json: a TensorFlow Lite network in the JSON model form,
// to inspect or edit it.
#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "ToolSupport.h"
#include "kreo/runtime/JsonModel.h"

namespace kreo {
namespace tool {
namespace {

struct ConvertOptions {
  std::string modelPath;
  std::string outputPath;
};

void runConvert(const ConvertOptions& options) {
  const kreo::runtime::ModelFile file = readModelFile(options.modelPath);
  if (options.outputPath == kStandardStream) {
    const std::string text = kreo::runtime::writeJsonModel(file.model, file.examples);
    writeFileBytes(kStandardStream, std::vector<uint8_t>(text.begin(), text.end()));
    return;
  }
  try {
    kreo::runtime::writeJsonModelFile(options.outputPath, file.model, file.examples);
  } catch (const std::runtime_error& error) {
    throw ToolError(error.what());
  }
  std::printf("wrote %s: %zu operands, %zu operations, %zu inputs, %zu outputs\n",
              options.outputPath.c_str(), file.model.operands.size(),
              file.model.operations.size(), file.model.inputs.size(), file.model.outputs.size());
}

}  // namespace

std::function<void()> setUpConvert(CLI::App& command) {
  auto options = std::make_shared<ConvertOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.tflite, or .json to rewrite; - reads standard input)")
      ->required();
  command.add_option("-o,--output", options->outputPath, "JSON model file to write (- for standard output)")->required();
  return [options] { runConvert(*options); };
}

}  // namespace tool
}  // namespace kreo
