// kreo bench MODEL: the initialisation (compile or cache load), the first run, the warm-up
// runs and the latency of the measured runs; with --per-layer each DSP node's time in
// milliseconds with its share and the host operation it came from, and a summary by host
// operation type. The figures are the runtime's benchmark (kreo/runtime/Benchmark.h).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Commands.h"
#include "InputFiles.h"
#include "ToolSupport.h"
#include "kreo/runtime/Benchmark.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::BenchmarkResult;
using kreo::runtime::LayerRecord;
using kreo::runtime::OperationTypeRecord;

// Enough for any measurement; more is a typing mistake that would run for days.
constexpr int64_t kMaxRuns = 100000;
constexpr double kMostSeconds = 86400.0;

struct BenchOptions {
  PluginOptions plugin;
  std::string modelPath;
  size_t runs = 20;
  size_t warmup = 3;
  double maxSeconds = 0.0;
  bool perLayer = false;
  bool json = false;
  bool csv = false;
  bool byType = false;
  std::string cache;
  std::vector<std::string> inputs;
  InputChoices choices;
  std::optional<uint32_t> threads;
};

std::string percent(double share) {
  char text[16];
  std::snprintf(text, sizeof(text), "%5.1f%%", 100.0 * share);
  return text;
}

std::string executionText(const LayerRecord& layer) {
  if (layer.execution == kreo::runtime::NodeExecution::kFused && layer.fusedInto) {
    return "fused into " + std::to_string(*layer.fusedInto);
  }
  if (layer.execution == kreo::runtime::NodeExecution::kElided) return "elided";
  return "";
}

std::string originText(const LayerRecord& layer) {
  return layer.hostOperation ? std::to_string(*layer.hostOperation) + " " + layer.hostOperationType
                             : layer.hostOperationType;
}

void printProfile(const kreo::runtime::Profile& profile) {
  std::printf("\n%-6s  %-30s  %-26s  %10s  %6s  %6s  %s\n", "node", "DSP operation",
              "host operation", "ms", "share", "cum.", "runs as");
  for (const LayerRecord& layer : profile.layers) {
    std::printf("%-6u  %-30s  %-26s  %10.4f  %s  %s  %s\n", layer.node, layer.operation.c_str(),
                originText(layer).c_str(), layer.milliseconds, percent(layer.share).c_str(),
                percent(layer.cumulativeShare).c_str(), executionText(layer).c_str());
  }
  std::printf("\n%-26s  %10s  %6s  %10s  %6s  %6s\n", "host operation type", "operations",
              "nodes", "ms", "share", "cum.");
  for (const OperationTypeRecord& type : profile.operationTypes) {
    std::printf("%-26s  %10zu  %6zu  %10.4f  %s  %s\n", type.type.c_str(), type.operations,
                type.nodes, type.milliseconds, percent(type.share).c_str(),
                percent(type.cumulativeShare).c_str());
  }
  std::printf("\nper-layer times: mean of %zu runs, counter at %.1f MHz; nodes %.3f ms of a %.3f "
              "ms run%s\n",
              profile.runs, profile.counterFrequency / 1e6, profile.totalMs, profile.runMs,
              profile.hostOperationsKnown ? "" : "; the plug-in did not say which host "
                                                 "operation each node came from");
}

// "random data (seed 20240229)" or the input files.
std::string inputText(const BenchOptions& options) {
  if (options.inputs.empty()) {
    return "random data (seed " + std::to_string(kreo::runtime::kBenchmarkSeed) + ")";
  }
  std::string text;
  for (const std::string& path : options.inputs) text += (text.empty() ? "" : ", ") + path;
  return text;
}

void printTable(const BenchOptions& options, const BenchmarkResult& result) {
  const kreo::runtime::LatencyStatistics& l = result.latency;
  const char* init = result.cache == kreo::runtime::CacheOutcome::kHit ? "cache load" : "compile";
  std::printf("init:        %.2f ms (%s%s)\n", result.initializationMs, init,
              result.cache == kreo::runtime::CacheOutcome::kNotUsed
                  ? ""
                  : std::string(std::string(", cache ") +
                                kreo::runtime::cacheOutcomeName(result.cache))
                        .c_str());
  std::printf("inputs:      %s\n", inputText(options).c_str());
  std::printf("first run:   %.3f ms\n", result.firstRunMs);
  if (result.warmupMeanMs) {
    std::printf("warm-up:     %.3f ms mean of %zu runs\n", *result.warmupMeanMs, result.warmupRuns);
  }
  std::printf("latency:     %zu runs%s: mean %.3f ms, std %.3f, min %.3f, p50 %.3f, p90 %.3f, "
              "p99 %.3f, max %.3f ms\n",
              l.count, result.stoppedByTime ? " (stopped by --max-secs)" : "", l.meanMs,
              l.stddevMs, l.minMs, l.p50Ms, l.p90Ms, l.p99Ms, l.maxMs);
  if (result.profile) printProfile(*result.profile);
}

// The JSON is the runtime's, as the Python module's bench gives it; what the tool chose
// (inputs, threads) goes to the status lines.
void printJson(const BenchmarkResult& result) {
  std::printf("%s\n", kreo::runtime::benchmarkJson(result).c_str());
}

void runBench(const BenchOptions& options) {
  if ((options.csv || options.byType) && !options.perLayer) {
    throw ToolError("--csv and --by-type print the per-layer table: give --per-layer", kExitUsage);
  }
  if (options.perLayer && !options.cache.empty()) {
    throw ToolError("--per-layer times the nodes of a graph the plug-in builds, and a graph "
                    "from --cache has none: give one of them",
                    kExitUsage);
  }
  kreo::runtime::ModelFile file = readModelFile(options.modelPath);
  if (!options.inputs.empty() && options.inputs.size() != file.model.inputs.size()) {
    throw ToolError("the model has " + std::to_string(file.model.inputs.size()) +
                        " graph inputs, and --input was given " +
                        std::to_string(options.inputs.size()) +
                        " times (give one for each, or none for random data)",
                    kExitUsage);
  }
  const std::vector<InputData> inputs = readInputs(file.model, options.inputs, options.choices);
  applyThreads(options.threads);
  LoadedPlugin plugin = loadPlugin(options.plugin);
  kreo::runtime::CompileOptions compileOptions;
  compileOptions.cacheFolder = options.cache;
  compileOptions.perLayerTiming = options.perLayer;
  std::unique_ptr<kreo::runtime::CompiledGraph> graph =
      compileWithProgress(plugin, std::move(file.model), compileOptions);
  printCompileStatus(*graph);
  addStatusLine("inputs: " + inputText(options));
  if (options.threads) addStatusLine("threads: " + std::to_string(*options.threads));
  try {
    if (inputs.empty()) {
      kreo::runtime::fillRandomInputs(*graph);
    } else {
      setInputs(*graph, inputs);
    }
  } catch (const std::exception& error) {
    throw ToolError(error.what());
  }
  Progress progress("bench: run", options.warmup + options.runs);
  kreo::runtime::BenchmarkOptions benchmarkOptions;
  benchmarkOptions.runs = options.runs;
  benchmarkOptions.warmupRuns = options.warmup;
  benchmarkOptions.maxSeconds = options.maxSeconds;
  benchmarkOptions.perLayer = options.perLayer;
  benchmarkOptions.progress = [&progress](size_t done, size_t) { progress.step(done); };
  BenchmarkResult result;
  try {
    result = kreo::runtime::benchmark(*graph, benchmarkOptions);
  } catch (const kreo::runtime::BenchmarkError& error) {
    throw ToolError(error.what());
  }
  progress.finish();
  if (options.csv) {
    const std::string text = options.byType ? kreo::runtime::operationTypesCsv(*result.profile)
                                            : kreo::runtime::profileCsv(*result.profile);
    std::fputs(text.c_str(), stdout);
  } else if (options.json) {
    printJson(result);
  } else {
    printTable(options, result);
  }
}

}  // namespace

std::function<void()> setUpBench(CLI::App& command) {
  auto options = std::make_shared<BenchOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite; - reads it "
                     "from standard input)")->required();
  addBoundedOption(command, "--runs", options->runs, 1, kMaxRuns,
                   "Measured runs at most (default 20)");
  addBoundedOption(command, "--warmup", options->warmup, 0, kMaxRuns,
                   "Runs before measuring (default 3); the first of all is reported alone");
  addBoundedRealOption(command, "--max-secs", options->maxSeconds, 0, kMostSeconds,
                       "Start no measured run after this many seconds of them (default 0: no "
                       "bound; at least one run is made)");
  command.add_option("--input", options->inputs,
                     "Input file per graph input, as kreo run takes them (default: random data "
                     "from a fixed seed: uniform codes for 8-bit inputs, [-1, 1) for float "
                     "inputs, zeros for 32-bit integer inputs)");
  addBoundedOption(command, "--batch", options->choices.batch, 1, 1024,
                   "Samples in each input file, for graph inputs whose batch is unknown");
  addPixelMappingOptions(command, options->choices.pixels);
  command.add_option("--cache", options->cache,
                     "Compilation cache folder: the initialisation is then the cache's load");
  command.add_flag("--per-layer", options->perLayer,
                   "Time every DSP node (ms, share, cumulative share, the host operation it came "
                   "from, elided and fused nodes marked) and sum them by host operation type");
  command.add_flag("--json", options->json, "Print the figures as JSON");
  command.add_flag("--csv", options->csv,
                   "With --per-layer: print the node table as CSV (one line a node)");
  command.add_flag("--by-type", options->byType,
                   "With --csv: the table by host operation type instead of by node");
  addThreadsOption(command, options->threads);
  addPluginOptions(command, options->plugin);
  return [options] { runBench(*options); };
}

}  // namespace tool
}  // namespace kreo
