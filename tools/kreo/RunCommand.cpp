// kreo run MODEL: compile a model (through the cache when asked) and run it on input files,
// an image, or the examples of a JSON model.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>

#include "Commands.h"
#include "InputFiles.h"
#include "NumpyFile.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::CompiledGraph;
using kreo::runtime::ModelFile;
using kreo::runtime::ModelOperand;

// Longer outputs are cut after this many values: 20 values print as 16 followed by " ...".
constexpr size_t kValuesShown = 16;
// The environment form of the plug-in's property "debug.tessel.default_batch_size".
constexpr const char* kBatchVariable = "DEBUG_TESSEL_DEFAULT_BATCH_SIZE";

// Label files are a few kilobytes; a limit keeps a wrong path from being read for minutes.
constexpr uint64_t kMaxLabelFileBytes = uint64_t{64} << 20;
// The plug-in configures batches below 1025.
constexpr int64_t kMaxBatch = 1024;

// Filled by the parser through references that setUpRun binds, then read by runModel. The defaults
// below are what an option that was not given leaves behind.
struct RunOptions {
  PluginOptions plugin;
  std::string modelPath;
  // One path per graph input, matched by position; runModel refuses another count unless the
  // examples supply the inputs.
  std::vector<std::string> inputs;
  // Either empty or one path per graph output, by position.
  std::vector<std::string> outputs;
  bool examples = false;
  // 0 means no listing was asked for; the option itself accepts 1 and up.
  size_t top = 0;
  std::string labels;
  std::string cache;
  bool sharedBuffers = false;
  bool allowUnsupported = false;
  bool dequantize = false;
  // The batch in here serves twice: readInputs gets it with the files, and runModel passes it to
  // the plug-in through the environment.
  InputChoices choices;
  // Empty leaves the thread variable as the environment has it.
  std::optional<uint32_t> threads;
};

// The run's code and the plug-in's reason, when the run failed.
kreo::runtime::RunOutcome runWithReason(CompiledGraph& graph) {
  // Log lines are held during the run so that the plug-in's last error can join the exception's
  // text. On failure the destructor drops them; on success release() passes them on to the
  // previous logger.
  HeldLogLines held;
  const kreo::runtime::RunOutcome outcome = graph.runToFit();
  if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
    // The reason must be read here, while the lines are still held: after release() lastError()
    // finds nothing.
    throw ToolError("the run failed: " + runFailureText(outcome.code, held.lastError()));
  }
  held.release();
  return outcome;
}

// Joins the values with single blanks, with no blank before the first; an empty vector gives an
// empty text.
std::string valuesText(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size() && i < kValuesShown; ++i) {
    // %g prints at most six significant digits, so even "-1.23457e-308" with its leading blank
    // fits.
    char number[32];
    std::snprintf(number, sizeof(number), "%s%g", i ? " " : "", values[i]);
    text += number;
  }
  if (values.size() > kValuesShown) text += " ...";
  return text;
}

// An output's values: its codes, or with `dequantize` the real values they stand for.
std::vector<double> outputValues(const CompiledGraph& graph, size_t position, bool dequantize) {
  // `position` counts graph outputs, while operands are numbered over the whole model, so the
  // outputs list translates between them.
  const ModelOperand& operand = graph.model().operands[graph.model().outputs[position]];
  std::vector<double> values = kreo::runtime::elementValues(operand.type, graph.outputBytes(position));
  if (dequantize && operand.quantization) {
    for (double& value : values) {
      // With scale 0.5 and zero point 10, code 14 becomes 0.5 x (14 - 10) = 2. Operands without
      // quantization keep their values even when `dequantize` is set.
      value = operand.quantization->scale * (value - operand.quantization->zeroPoint);
    }
  }
  return values;
}

// Writes one line per output to the stream runModel chose, with the extents the graph reports
// after the run rather than those the model declares.
void printOutputs(FILE* to, const CompiledGraph& graph, bool dequantize) {
  for (size_t j = 0; j < graph.outputCount(); ++j) {
    const ModelOperand& operand = graph.model().operands[graph.model().outputs[j]];
    std::fprintf(to, "output %zu: %s %s%s: %s\n", j, operandTypeText(operand.type).c_str(),
                 dimensionsText(graph.outputDimensions(j)).c_str(),
                 dequantize && operand.quantization ? " (real values)" : "",
                 valuesText(outputValues(graph, j, dequantize)).c_str());
  }
}

// The bytes an output file gets: raw bytes, or a .npy array (of real values with
// `dequantize` for a quantized output).
std::vector<uint8_t> outputFileBytes(const CompiledGraph& graph, size_t position,
                                     const std::string& path, bool dequantize) {
  const ModelOperand& operand = graph.model().operands[graph.model().outputs[position]];
  // Asking for real values changes nothing for an output that has no quantization: its own bytes
  // and type are kept.
  const bool real = dequantize && operand.quantization.has_value();
  if (!isNumpyPath(path)) {
    if (!real) return graph.outputBytes(position);
    const std::vector<double> values = outputValues(graph, position, true);
    // Real values are stored as float32 whatever the operand's code type, so a quantized output of
    // 1000 one-byte codes becomes a file of 4000 bytes.
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    for (size_t i = 0; i < values.size(); ++i) {
      const float value = static_cast<float>(values[i]);
      // Copied bytewise because the buffer is a byte vector, not an array of float.
      std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    }
    return bytes;
  }
  // "<f4" is NumPy's name for little-endian float32, which matches the conversion above; other
  // outputs take the name of their operand type.
  const std::optional<std::string> type = real ? std::optional<std::string>("<f4")
                                               : numpyType(operand.type);
  if (!type) {
    throw ToolError("graph output " + std::to_string(position) + " (" +
                    operandTypeText(operand.type) + ") has a type no NumPy array holds");
  }
  // The array's data comes from this same function called without a .npy name, so the raw form and
  // the array form hold the same element bytes.
  return numpyFile(*type, graph.outputDimensions(position),
                   outputFileBytes(graph, position, "", dequantize));
}

// Splits at '\n' and drops every '\r', so files with Windows line ends give the same labels. The
// position in the result is the class number, counted from 0.
std::vector<std::string> readLabels(const std::string& path) {
  const std::vector<uint8_t> bytes = readFileBytes(path, kMaxLabelFileBytes);
  std::vector<std::string> labels;
  std::string line;
  for (uint8_t byte : bytes) {
    if (byte == '\n') {
      // Blank lines are kept as empty labels; skipping them would shift the name of each class
      // that follows.
      labels.push_back(line);
      line.clear();
    } else if (byte != '\r') {
      line += static_cast<char>(byte);
    }
  }
  // Keeps a last line that lacks its newline. "cat\ndog" and "cat\ndog\n" both give two labels.
  if (!line.empty()) labels.push_back(line);
  return labels;
}

// A vector of class scores: [N], [1, N] or [1, 1, 1, N] with N of at least 2.
bool isClassVector(const std::vector<uint32_t>& extents) {
  // No extents means a scalar. A last extent of 0, which stands for an unknown one in a model, is
  // refused too, so runModel asks this early only when the extents are known.
  if (extents.empty() || extents.back() < 2) return false;
  for (size_t i = 0; i + 1 < extents.size(); ++i) {
    // [1, 1000] passes, while [2, 1000] fails because it holds two vectors of scores.
    if (extents[i] != 1) return false;
  }
  return true;
}

// Sorts class numbers by score and leaves the scores in place, so that each listed class can still
// find its value and its label.
void printTop(FILE* to, const CompiledGraph& graph, size_t k,
              const std::vector<std::string>& labels) {
  const ModelOperand& operand = graph.model().operands[graph.model().outputs[0]];
  const std::vector<uint32_t> extents = graph.outputDimensions(0);
  // Repeats runModel's early test on the extents of the finished run, which decides the case where
  // the model left an extent open.
  if (!isClassVector(extents)) {
    throw ToolError("--top lists classes of a vector of scores ([1, N]), and output 0 is " +
                    operandTypeText(operand.type) + " " + dimensionsText(extents));
  }
  // Ranking uses the codes as the graph gives them; the real value is worked out below for each
  // printed line.
  const std::vector<double> values = outputValues(graph, 0, false);
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Asking for 5 of 3 classes lists 3, and keeps the loop below inside `order`.
  k = std::min(k, order.size());
  // Ties keep the lower class first, so the listing is the same on every run.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] > values[b]; });
  std::fprintf(to, "top %zu of output 0:\n", k);
  for (size_t i = 0; i < k; ++i) {
    const size_t cls = order[i];
    double real = values[cls];
    if (operand.quantization) {
      // Both forms are printed: with scale 0.5 and zero point 10, code 14 shows as "value 14
      // (2.0000)". Without quantization the two numbers are the same score.
      real = operand.quantization->scale * (values[cls] - operand.quantization->zeroPoint);
    }
    // Ranks count from 1 and classes from 0. A class past the end of the labels is listed without
    // a name, so a short or absent label file does no harm.
    std::fprintf(to, "  %zu  class %zu  value %g  (%.4f)%s%s\n", i + 1, cls, values[cls], real,
                 cls < labels.size() ? "  " : "", cls < labels.size() ? labels[cls].c_str() : "");
  }
}

// Runs each example on the same compiled graph and prints a verdict for it. A mismatch or a failed
// run does not stop the loop; the failures are counted and reported in one exception at the end.
void runExamples(CompiledGraph& graph, const ModelFile& file) {
  if (file.examples.empty()) throw ToolError("the model file has no examples");
  // Examples name operands by their number in the model, but the graph takes positions. With graph
  // inputs [7, 9], operand 9 is found at position 1.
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
        // An example that sets something else than a graph input ends the whole command, unlike a
        // mismatch, which fails that example alone.
        throw ToolError("example '" + example.name + "' sets operand " + std::to_string(operand) +
                        ", which is no graph input");
      }
      graph.setInput(position->second, bytes);
    }
    // The result code is judged here instead of through runWithReason, which would throw and end
    // the loop at the first failed run.
    const kreo::runtime::RunOutcome outcome = graph.runToFit();
    bool passed = outcome.code == vorn::tessel::RESULT_SUCCESS;
    double largest = 0.0;
    std::string problem = passed ? "" : "run " + kreo::runtime::describeResultCode(outcome.code);
    for (const auto& [operand, expected] : example.outputs) {
      auto position = outputPosition.find(operand);
      // Nothing is compared after a failure, so `problem` keeps the first cause. Outputs without
      // expected bytes, and operands that are no graph output, are passed over.
      if (!passed || !expected || position == outputPosition.end()) continue;
      const kreo::runtime::OutputComparison comparison = kreo::runtime::compareOutput(
          graph.model().operands[operand].type, example.tolerance, *expected,
          graph.outputBytes(position->second));
      // Covers the outputs compared so far, the failing one included; outputs skipped after it do
      // not count.
      largest = std::max(largest, comparison.largestDifference);
      if (!comparison.passed) {
        passed = false;
        // A comparison that gives its own explanation is quoted; otherwise the number of
        // mismatching elements is reported.
        problem = comparison.problem.empty()
                      ? std::to_string(comparison.mismatches) + " elements of operand " +
                            std::to_string(operand) + " outside the tolerance"
                      : comparison.problem;
      }
    }
    // Extents are checked in a second pass, and only while the example still passes, so a
    // difference in values is reported before one in shape.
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
    // `!passed` adds 1 for a failed example and 0 for a passed one.
    failed += !passed;
    std::printf("example %zu '%s': %s (largest difference %g)%s%s\n", e, example.name.c_str(),
                passed ? "pass" : "FAIL", largest, problem.empty() ? "" : ": ", problem.c_str());
  }
  // Pushes the verdicts out before the exception below can end the command.
  std::fflush(stdout);
  if (failed != 0) {
    throw ToolError(std::to_string(failed) + " of " + std::to_string(file.examples.size()) +
                    " examples failed");
  }
}

// Goes from cheap checks to costly work: option counts, files, the environment, then plug-in,
// support query, compilation and run. Mistakes in how the command line fits the model carry
// kExitUsage.
void runModel(const RunOptions& options) {
  ModelFile file = readModelFile(options.modelPath);
  if (!options.examples && options.inputs.size() != file.model.inputs.size()) {
    throw ToolError("the model has " + std::to_string(file.model.inputs.size()) +
                        " graph inputs, and --input was given " +
                        std::to_string(options.inputs.size()) + " times (or use --examples)",
                    kExitUsage);
  }
  // Outputs are written by position: one file for each, or none.
  if (!options.outputs.empty() && options.outputs.size() != file.model.outputs.size()) {
    throw ToolError("the model has " + std::to_string(file.model.outputs.size()) +
                        " graph outputs, and --output was given " +
                        std::to_string(options.outputs.size()) +
                        " times: give one --output for each, in order",
                    kExitUsage);
  }
  // Decides where the printed values go; see `results` below.
  const bool outputsToStdout = std::count(options.outputs.begin(), options.outputs.end(),
                                          std::string(kStandardStream)) > 0;
  // Two outputs on one stream would run together with nothing to mark where the second begins.
  if (std::count(options.outputs.begin(), options.outputs.end(), std::string(kStandardStream)) > 1) {
    throw ToolError("only one --output can be standard output ('-')", kExitUsage);
  }
  if (options.top > 0 && !file.model.outputs.empty()) {
    const ModelOperand& scores = file.model.operands[file.model.outputs[0]];
    // An extent of 0 is one the model leaves open. [1, 10, 10] is refused here, before the plug-in
    // is loaded, while [0, 1000] has to wait for printTop.
    const bool known = std::find(scores.dimensions.begin(), scores.dimensions.end(), 0u) ==
                       scores.dimensions.end();
    if (known && !isClassVector(scores.dimensions)) {
      throw ToolError("--top lists classes of a vector of scores ([1, N]), and output 0 is " +
                      operandTypeText(scores.type) + " " + dimensionsText(scores.dimensions));
    }
  }
  // With an output on standard output, its bytes are all that goes there.
  FILE* results = outputsToStdout ? stderr : stdout;
  // Everything the command line names is checked and read before the plug-in is loaded.
  for (const std::string& output : options.outputs) checkWritable(output);
  // Read even without --top, so a wrong label path is reported in any case.
  const std::vector<std::string> labels =
      options.labels.empty() ? std::vector<std::string>() : readLabels(options.labels);
  const std::string problem = file.model.validate();
  if (!problem.empty()) throw ToolError("the model is malformed: " + problem);
  const std::vector<InputData> inputs =
      options.examples ? std::vector<InputData>()
                       : readInputs(file.model, options.inputs, options.choices);
  // A batch the command line sets is the batch the graph is configured for, unless the
  // environment already chooses one.
  if (options.choices.batch && std::getenv(kBatchVariable) == nullptr) {
    setenv(kBatchVariable, std::to_string(*options.choices.batch).c_str(), 1);
  }
  // Has to come before loadPlugin, because the thread count is handed over in an environment
  // variable set before the library loads.
  applyThreads(options.threads);
  // Declared before `graph`, so it is destroyed after it: the session that compiled the graph
  // outlives the graph.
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
  // The model is the compiled graph's from here on (its constants held once).
  std::unique_ptr<CompiledGraph> graph =
      compileWithProgress(plugin, std::move(file.model), compileOptions);
  printCompileStatus(*graph);
  if (options.examples) {
    // Examples bring their own inputs and expected outputs, so this path ends before any output is
    // printed or written.
    runExamples(*graph, file);
    return;
  }
  setInputs(*graph, inputs);
  const kreo::runtime::RunOutcome outcome = runWithReason(*graph);
  char ran[64];
  std::snprintf(ran, sizeof(ran), "ran in %.3f ms", outcome.milliseconds);
  addStatusLine(ran);
  // Printing and the --top listing come before the files, so a listing that fails on the final
  // extents leaves no output file written.
  printOutputs(results, *graph, options.dequantize);
  if (options.top > 0) printTop(results, *graph, options.top, labels);
  std::fflush(results);
  // The count was checked at the start, so this loop writes either no file or one for each graph
  // output, in order.
  for (size_t j = 0; j < options.outputs.size(); ++j) {
    writeFileBytes(options.outputs[j],
                   outputFileBytes(*graph, j, options.outputs[j], options.dequantize));
  }
}

}  // namespace

std::function<void()> setUpRun(CLI::App& command) {
  // The parser keeps references to these fields and fills them after this function has returned.
  // The returned callback shares ownership, so it must be kept until parsing is over.
  auto options = std::make_shared<RunOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite; - reads it "
                     "from standard input)")->required();
  command.add_option("--input", options->inputs,
                     "Input file per graph input, in order: a NumPy .npy array (type and shape "
                     "checked), raw bytes of exactly the input's size, or a picture for an image "
                     "input ([1,H,W,3], [1,H,W,1], [1,3,H,W] or [1,1,H,W]); - is standard input");
  command.add_option("--output", options->outputs,
                     "File per graph output, in order (one for each, or none): its raw bytes, "
                     "or a NumPy array when the name ends in .npy; - is standard output (the "
                     "printed values then go to standard error)");
  command.add_flag("--dequantize", options->dequantize,
                   "Print and write the real values of quantized outputs (scale x (code - zero "
                   "point), as float32) instead of their codes");
  command.add_flag("--examples", options->examples,
                   "Run the examples of a JSON model and compare with their expected outputs");
  command.add_option("--labels", options->labels,
                     "Class labels, one a line, for --top (line N names class N)");
  // The lower bound of 1 leaves 0 free to mean that the option was not given.
  addBoundedOption(command, "--top", options->top, 1, 1000000,
                   "Print the K highest classes of output 0, a vector of scores");
  addBoundedOption(command, "--batch", options->choices.batch, 1, kMaxBatch,
                   "Samples in each input file, for graph inputs whose batch is unknown");
  addPixelMappingOptions(command, options->choices.pixels);
  command.add_option("--cache", options->cache,
                     "Compilation cache folder (made when it does not exist)");
  command.add_flag("--shared-buffers", options->sharedBuffers,
                   "Keep inputs and outputs in the accelerator's shared memory");
  command.add_flag("--allow-unsupported", options->allowUnsupported,
                   "Compile and run even when the DSP does not run every operation (a warning "
                   "lists them)");
  addThreadsOption(command, options->threads);
  addPluginOptions(command, options->plugin);
  return [options] { runModel(*options); };
}

}  // namespace tool
}  // namespace kreo
