// kreo run MODEL: compile a model (through the cache when asked) and run it on input files,
// an image, or the examples of a JSON model.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>

#include "Commands.h"
#include "ImageInput.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::CompiledGraph;
using kreo::runtime::ModelFile;
using kreo::runtime::ModelOperand;

constexpr size_t kValuesShown = 16;
// The environment form of the plug-in's property "debug.tessel.default_batch_size".
constexpr const char* kBatchVariable = "DEBUG_TESSEL_DEFAULT_BATCH_SIZE";

// Label files are a few kilobytes; a limit keeps a wrong path from being read for minutes.
constexpr uint64_t kMaxLabelFileBytes = uint64_t{64} << 20;
// The plug-in configures batches below 1025.
constexpr int64_t kMaxBatch = 1024;

struct RunOptions {
  PluginOptions plugin;
  std::string modelPath;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  bool examples = false;
  size_t top = 0;
  std::string labels;
  std::string cache;
  bool sharedBuffers = false;
  bool allowUnsupported = false;
  std::optional<uint32_t> batch;
};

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

// A raw file of exactly the input's size is taken as it stands; otherwise an image input
// takes a picture file.
std::vector<uint8_t> inputBytes(const std::string& path, ModelOperand operand, size_t position) {
  std::vector<uint8_t> bytes = readFileBytes(path, kreo::runtime::kMaxTensorBytes);
  const size_t expected = kreo::runtime::byteSize(operand.type, operand.dimensions);
  if (bytes.size() == expected) return bytes;
  const std::string mismatch = "input file " + path + " has " + std::to_string(bytes.size()) +
                               " bytes, but graph input " + std::to_string(position) + " (" +
                               operandTypeText(operand.type) + " " +
                               dimensionsText(operand.dimensions) + ") takes " +
                               std::to_string(expected);
  if (!isImageInput(operand)) throw ToolError(mismatch);
  if (!isPicture(bytes)) throw ToolError(mismatch + " raw bytes, or a picture");
  return imageInputBytes(bytes, path, operand);
}

// The run's code and the plug-in's reason, when the run failed.
kreo::runtime::RunOutcome runWithReason(CompiledGraph& graph) {
  HeldLogLines held;
  const kreo::runtime::RunOutcome outcome = graph.runToFit();
  if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
    throw ToolError("the run failed: " + runFailureText(outcome.code, held.lastError()));
  }
  held.release();
  return outcome;
}

std::string valuesText(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size() && i < kValuesShown; ++i) {
    char number[32];
    std::snprintf(number, sizeof(number), "%s%g", i ? " " : "", values[i]);
    text += number;
  }
  if (values.size() > kValuesShown) text += " ...";
  return text;
}

void printOutputs(const CompiledGraph& graph) {
  for (size_t j = 0; j < graph.outputCount(); ++j) {
    const ModelOperand& operand = graph.model().operands[graph.model().outputs[j]];
    const std::vector<double> values =
        kreo::runtime::elementValues(operand.type, graph.outputBytes(j));
    std::printf("output %zu: %s %s: %s\n", j, operandTypeText(operand.type).c_str(),
                dimensionsText(graph.outputDimensions(j)).c_str(), valuesText(values).c_str());
  }
}

std::vector<std::string> readLabels(const std::string& path) {
  const std::vector<uint8_t> bytes = readFileBytes(path, kMaxLabelFileBytes);
  std::vector<std::string> labels;
  std::string line;
  for (uint8_t byte : bytes) {
    if (byte == '\n') {
      labels.push_back(line);
      line.clear();
    } else if (byte != '\r') {
      line += static_cast<char>(byte);
    }
  }
  if (!line.empty()) labels.push_back(line);
  return labels;
}

void printTop(const CompiledGraph& graph, size_t k, const std::vector<std::string>& labels) {
  const ModelOperand& operand = graph.model().operands[graph.model().outputs[0]];
  const std::vector<double> values =
      kreo::runtime::elementValues(operand.type, graph.outputBytes(0));
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  k = std::min(k, order.size());
  // Ties keep the lower class first, so the listing is the same on every run.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] > values[b]; });
  std::printf("top %zu of output 0:\n", k);
  for (size_t i = 0; i < k; ++i) {
    const size_t cls = order[i];
    double real = values[cls];
    if (operand.quantization) {
      real = operand.quantization->scale * (values[cls] - operand.quantization->zeroPoint);
    }
    std::printf("  %zu  class %zu  value %g  (%.4f)  %s\n", i + 1, cls, values[cls], real,
                cls < labels.size() ? labels[cls].c_str() : "");
  }
}

void runExamples(CompiledGraph& graph, const ModelFile& file) {
  if (file.examples.empty()) throw ToolError("the model file has no examples");
  std::map<uint32_t, size_t> inputPosition;
  for (size_t i = 0; i < graph.inputCount(); ++i) inputPosition[graph.model().inputs[i]] = i;
  std::map<uint32_t, size_t> outputPosition;
  for (size_t j = 0; j < graph.outputCount(); ++j) outputPosition[graph.model().outputs[j]] = j;
  size_t failed = 0;
  for (size_t e = 0; e < file.examples.size(); ++e) {
    const kreo::runtime::ModelExample& example = file.examples[e];
    for (const auto& [operand, bytes] : example.inputs) {
      auto position = inputPosition.find(operand);
      if (position == inputPosition.end()) {
        throw ToolError("example '" + example.name + "' sets operand " + std::to_string(operand) +
                        ", which is no graph input");
      }
      graph.setInput(position->second, bytes);
    }
    const kreo::runtime::RunOutcome outcome = graph.runToFit();
    bool passed = outcome.code == vorn::tessel::RESULT_SUCCESS;
    double largest = 0.0;
    std::string problem = passed ? "" : "run " + kreo::runtime::describeResultCode(outcome.code);
    for (const auto& [operand, expected] : example.outputs) {
      auto position = outputPosition.find(operand);
      if (!passed || !expected || position == outputPosition.end()) continue;
      const kreo::runtime::OutputComparison comparison = kreo::runtime::compareOutput(
          graph.model().operands[operand].type, example.tolerance, *expected,
          graph.outputBytes(position->second));
      largest = std::max(largest, comparison.largestDifference);
      if (!comparison.passed) {
        passed = false;
        problem = comparison.problem.empty()
                      ? std::to_string(comparison.mismatches) + " elements of operand " +
                            std::to_string(operand) + " outside the tolerance"
                      : comparison.problem;
      }
    }
    for (const auto& [operand, dims] : example.outputDimensions) {
      auto position = outputPosition.find(operand);
      if (!passed || position == outputPosition.end()) continue;
      const std::vector<uint32_t> actual = graph.outputDimensions(position->second);
      if (actual != dims) {
        passed = false;
        problem = "operand " + std::to_string(operand) + " has extents " + dimensionsText(actual) +
                  ", expected " + dimensionsText(dims);
      }
    }
    failed += !passed;
    std::printf("example %zu '%s': %s (largest difference %g)%s%s\n", e, example.name.c_str(),
                passed ? "pass" : "FAIL", largest, problem.empty() ? "" : ": ", problem.c_str());
  }
  std::fflush(stdout);
  if (failed != 0) {
    throw ToolError(std::to_string(failed) + " of " + std::to_string(file.examples.size()) +
                    " examples failed");
  }
}

void runModel(const RunOptions& options) {
  const ModelFile file = readModelFile(options.modelPath);
  if (!options.examples && options.inputs.size() != file.model.inputs.size()) {
    throw ToolError("the model has " + std::to_string(file.model.inputs.size()) +
                    " graph inputs, and --input was given " + std::to_string(options.inputs.size()) +
                    " times (or use --examples)");
  }
  if (options.outputs.size() > file.model.outputs.size()) {
    throw ToolError("the model has " + std::to_string(file.model.outputs.size()) +
                    " graph outputs, and --output was given " +
                    std::to_string(options.outputs.size()) + " times");
  }
  // Everything the command line names is checked and read before the plug-in is loaded.
  for (const std::string& output : options.outputs) checkWritable(output);
  const std::vector<std::string> labels =
      options.labels.empty() ? std::vector<std::string>() : readLabels(options.labels);
  const std::string problem = file.model.validate();
  if (!problem.empty()) throw ToolError("the model is malformed: " + problem);
  std::vector<std::vector<uint32_t>> extents;
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t i = 0; !options.examples && i < options.inputs.size(); ++i) {
    ModelOperand operand = file.model.operands[file.model.inputs[i]];
    operand.dimensions = inputExtents(operand, i, options.batch);
    extents.push_back(operand.dimensions);
    inputs.push_back(inputBytes(options.inputs[i], operand, i));
  }
  // A batch the command line sets is the batch the graph is configured for, unless the
  // environment already chooses one.
  if (options.batch && std::getenv(kBatchVariable) == nullptr) {
    setenv(kBatchVariable, std::to_string(*options.batch).c_str(), 1);
  }
  LoadedPlugin plugin = loadPlugin(options.plugin);
  // The plug-in compiles a graph with operations the support query refused as far as it can,
  // and what such a graph computes cannot be trusted: say so, and go on only when asked to.
  const std::vector<std::string> refused =
      refusedOperations(plugin.session->querySupport(file.model));
  if (!refused.empty()) {
    std::string list;
    for (const std::string& line : refused) list += (list.empty() ? "" : "; ") + line;
    if (!options.allowUnsupported) {
      throw ToolError("the DSP does not run " + std::to_string(refused.size()) + " of " +
                      std::to_string(file.model.operations.size()) + " operations (" + list +
                      "); --allow-unsupported compiles and runs the model anyway");
    }
    std::fprintf(stderr, "kreo: warning: compiling with operations the DSP does not run: %s\n",
                 list.c_str());
  }
  kreo::runtime::CompileOptions compileOptions;
  compileOptions.cacheFolder = options.cache;
  compileOptions.sharedBuffers = options.sharedBuffers;
  std::unique_ptr<CompiledGraph> graph = compileWithProgress(plugin, file.model, compileOptions);
  std::printf("compiled in %.2f ms%s\n", graph->compileMilliseconds(),
              graph->usesSharedBuffers() ? " (shared buffers)" : "");
  if (!options.cache.empty()) {
    std::printf("cache: %s %s\n", kreo::runtime::cacheOutcomeName(graph->cacheOutcome()),
                graph->cacheEntry().c_str());
  }
  if (!graph->cacheWarning().empty()) {
    std::fprintf(stderr, "kreo: warning: %s\n", graph->cacheWarning().c_str());
  }
  if (options.examples) {
    runExamples(*graph, file);
    return;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (extents[i] != graph->model().operands[graph->model().inputs[i]].dimensions) {
      graph->request().setInputDimensions(i, extents[i]);
    }
    graph->setInput(i, inputs[i]);
  }
  const kreo::runtime::RunOutcome outcome = runWithReason(*graph);
  std::printf("ran in %.3f ms\n", outcome.milliseconds);
  printOutputs(*graph);
  if (options.top > 0) printTop(*graph, options.top, labels);
  for (size_t j = 0; j < options.outputs.size(); ++j) {
    writeFileBytes(options.outputs[j], graph->outputBytes(j));
  }
}

}  // namespace

std::function<void()> setUpRun(CLI::App& command) {
  auto options = std::make_shared<RunOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite)")->required();
  command.add_option("--input", options->inputs,
                     "Input file per graph input, in order: raw bytes of the input, or an image "
                     "for an image input [1,H,W,3]");
  command.add_option("--output", options->outputs,
                     "File per graph output, in order, to receive its raw bytes");
  command.add_flag("--examples", options->examples,
                   "Run the examples of a JSON model and compare with their expected outputs");
  CLI::Option* labels =
      command.add_option("--labels", options->labels, "Class labels, one a line (for --top)");
  addBoundedOption(command, "--top", options->top, 1, 1000000,
                   "Print the K highest values of output 0")
      ->needs(labels);
  addBoundedOption(command, "--batch", options->batch, 1, kMaxBatch,
                   "Samples in each input file, for graph inputs whose batch is unknown");
  command.add_option("--cache", options->cache, "Compilation cache folder");
  command.add_flag("--shared-buffers", options->sharedBuffers,
                   "Keep inputs and outputs in the accelerator's shared memory");
  command.add_flag("--allow-unsupported", options->allowUnsupported,
                   "Compile and run even when the DSP does not run every operation (a warning "
                   "lists them)");
  addPluginOptions(command, options->plugin);
  return [options] { runModel(*options); };
}

}  // namespace tool
}  // namespace kreo
