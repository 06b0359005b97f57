// Classifies one input with a quantized network on the DSP, through the kreo runtime: load the
// plug-in, read the model, ask which operations the DSP takes, compile, run, and print the top
// class of the first output.
//
//   kreo_classify MODEL [INPUT]
//
// MODEL is a TensorFlow Lite file (.tflite) or the JSON model form. INPUT holds the raw bytes
// of the model's one input, exactly its size; without it, the first example a JSON model
// carries is the input. Exit status 0 on success, 1 with one line on standard error when the
// work fails, 2 for a wrong command line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/Session.h"
#include "kreo/runtime/TfliteModel.h"

namespace {

using kreo::runtime::Model;
using kreo::runtime::ModelFile;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ModelFile readModel(const std::string& path) {
  if (endsWith(path, ".tflite")) return ModelFile{kreo::runtime::readTfliteModel(path), {}};
  return kreo::runtime::readJsonModel(path);
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

std::vector<uint8_t> inputBytes(const ModelFile& file, int argc, char** argv) {
  const uint32_t input = file.model.inputs.at(0);
  const kreo::runtime::ModelOperand& operand = file.model.operands.at(input);
  std::vector<uint8_t> bytes;
  if (argc > 2) {
    bytes = readBytes(argv[2]);
  } else if (!file.examples.empty() && file.examples[0].inputs.count(input) != 0) {
    bytes = file.examples[0].inputs.at(input);
  } else {
    throw std::runtime_error("the model carries no example: give the input's raw bytes");
  }
  const size_t expected = kreo::runtime::byteSize(operand.type, operand.dimensions);
  if (bytes.size() != expected) {
    throw std::runtime_error("the input has " + std::to_string(bytes.size()) +
                             " bytes; the model's input takes " + std::to_string(expected));
  }
  return bytes;
}

// Every operation must run on the DSP: the plug-in compiles whole graphs only.
void requireFullSupport(kreo::runtime::Session& session, const Model& model) {
  const kreo::runtime::SupportReport report = session.querySupport(model);
  std::printf("support: %zu of %zu operations run on the DSP\n", report.supportedCount(),
              report.operations.size());
  for (const kreo::runtime::OperationSupport& entry : report.operations) {
    if (entry.level == kreo::runtime::kLevelSupported) continue;
    const char* name = vorn::tessel::operationTypeName(entry.type);
    throw std::runtime_error("operation " + std::to_string(entry.index) + " (" +
                             (name != nullptr ? name : "unnamed") + ") does not run on the DSP" +
                             (entry.reason.empty() ? "" : ": " + entry.reason));
  }
}

void printTopClass(const kreo::runtime::CompiledGraph& graph) {
  const Model& model = graph.model();
  const kreo::runtime::ModelOperand& operand = model.operands.at(model.outputs[0]);
  const std::vector<double> codes =
      kreo::runtime::elementValues(operand.type, graph.outputBytes(0));
  if (codes.empty()) throw std::runtime_error("the first output holds no values");
  size_t top = 0;
  for (size_t i = 1; i < codes.size(); ++i) {
    if (codes[i] > codes[top]) top = i;
  }
  // A quantized output's codes stand for scale x (code - zero point).
  const std::optional<kreo::runtime::Quantization>& quantization = operand.quantization;
  const double score =
      quantization ? quantization->scale * (codes[top] - quantization->zeroPoint) : codes[top];
  std::printf("top class: %zu (value %g, score %.4f)\n", top, codes[top], score);
}

int classify(int argc, char** argv) {
  // The plug-in beside the runtime library; on a machine without SoC identification files
  // the session presents a supported chip (SessionOptions choose otherwise).
  kreo::runtime::Session session;
  std::printf("chip: %s\n", session.chipDescription().c_str());

  const ModelFile file = readModel(argv[1]);
  if (file.model.inputs.size() != 1) throw std::runtime_error("the model must have one input");
  requireFullSupport(session, file.model);

  std::unique_ptr<kreo::runtime::CompiledGraph> graph = session.compile(file.model);
  std::printf("compiled in %.2f ms\n", graph->compileMilliseconds());
  graph->setInput(0, inputBytes(file, argc, argv));
  const kreo::runtime::RunOutcome outcome = graph->run();
  if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
    throw std::runtime_error("the run failed with result code " + std::to_string(outcome.code));
  }
  std::printf("ran in %.3f ms\n", outcome.milliseconds);
  printTopClass(*graph);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s MODEL [INPUT]\n", argv[0]);
    return 2;
  }
  try {
    return classify(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kreo_classify: %s\n", error.what());
    return 1;
  }
}
