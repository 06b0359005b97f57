// kreo bench MODEL: compile time, run latency, and with --per-layer the DSP nodes by time as
// the plug-in's per-layer timing reports them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "Commands.h"
#include "ToolSupport.h"
#include "kreo/runtime/LogTap.h"

namespace kreo {
namespace tool {
namespace {

// The environment form of the plug-in's property "debug.tessel.perfinfo".
constexpr const char* kPerLayerVariable = "DEBUG_TESSEL_PERFINFO";
// Enough for any measurement; more is a typing mistake that would run for days.
constexpr int64_t kMaxRuns = 100000;

struct BenchOptions {
  PluginOptions plugin;
  std::string modelPath;
  size_t runs = 20;
  size_t warmup = 3;
  bool perLayer = false;
  bool json = false;
};

struct Layer {
  uint32_t node = 0;
  std::string op;
  double time = 0.0;  // mean over the measured runs, in the plug-in's units
};

struct Latency {
  double min = 0.0;
  double median = 0.0;
  double max = 0.0;
};

Latency summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {samples.front(), median, samples.back()};
}

// Sums the per-layer lines of one run into `totals` (by node id, keeping first-seen order).
void addLayerLines(const std::vector<kreo::runtime::LogTap::Line>& lines,
                   std::vector<Layer>& totals) {
  static const std::regex kLine(R"(PERLAYERDEBUG: nodeid: (\d+); op_name: (.*); time: (\d+))");
  for (const kreo::runtime::LogTap::Line& line : lines) {
    std::smatch match;
    if (!std::regex_search(line.message, match, kLine)) continue;
    const uint32_t node = static_cast<uint32_t>(std::stoul(match[1]));
    auto it = std::find_if(totals.begin(), totals.end(),
                           [node](const Layer& layer) { return layer.node == node; });
    if (it == totals.end()) {
      totals.push_back({node, match[2], 0.0});
      it = totals.end() - 1;
    }
    it->time += std::stod(match[3]);
  }
}

void printTable(const BenchOptions& options, double compileMs, const Latency& latency,
                const std::vector<Layer>& layers) {
  std::printf("compile: %.2f ms\n", compileMs);
  std::printf("latency over %zu runs (after %zu warm-up): min %.3f ms, median %.3f ms, max %.3f ms\n",
              options.runs, options.warmup, latency.min, latency.median, latency.max);
  if (!options.perLayer) return;
  double total = 0.0;
  for (const Layer& layer : layers) total += layer.time;
  std::printf("%-6s  %-28s  %14s  %6s\n", "node", "operation", "time", "share");
  for (const Layer& layer : layers) {
    std::printf("%-6u  %-28s  %14.1f  %5.1f%%\n", layer.node, layer.op.c_str(), layer.time,
                total > 0 ? 100.0 * layer.time / total : 0.0);
  }
  std::printf("per-layer time: mean per run, in the DSP counter's units; total %.1f\n", total);
}

void printJson(const BenchOptions& options, double compileMs, const Latency& latency,
               const std::vector<Layer>& layers) {
  nlohmann::json document;
  document["compile_ms"] = compileMs;
  document["latency_ms"] = {{"min", latency.min}, {"median", latency.median}, {"max", latency.max}};
  document["runs"] = options.runs;
  if (options.perLayer) {
    nlohmann::json rows = nlohmann::json::array();
    for (const Layer& layer : layers) {
      rows.push_back({{"node", layer.node}, {"op", layer.op}, {"time", layer.time}});
    }
    document["layers"] = rows;
  }
  std::printf("%s\n", document.dump(2).c_str());
}

void runBench(const BenchOptions& options) {
  const kreo::runtime::ModelFile file = readModelFile(options.modelPath);
  // The plug-in reads the property when it builds its model, so it is set before compiling.
  if (options.perLayer) setenv(kPerLayerVariable, "1", 1);
  LoadedPlugin plugin = loadPlugin(options.plugin);
  std::unique_ptr<kreo::runtime::CompiledGraph> graph = compileWithProgress(plugin, file.model);
  Progress progress("bench: run", options.warmup + options.runs);
  std::vector<double> samples;
  std::vector<Layer> layers;
  for (size_t i = 0; i < options.warmup + options.runs; ++i) {
    progress.step(i);
    // The per-layer lines are info lines on this thread: caught here, never printed.
    kreo::runtime::LogTap tap(android::base::INFO);
    HeldLogLines held;
    const kreo::runtime::RunOutcome outcome = graph->run();
    if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
      throw ToolError("run " + std::to_string(i + 1) + " failed: " +
                      runFailureText(outcome.code, held.lastError()));
    }
    held.release();
    if (i < options.warmup) continue;
    samples.push_back(outcome.milliseconds);
    if (options.perLayer) addLayerLines(tap.lines(), layers);
  }
  progress.finish();
  for (Layer& layer : layers) layer.time /= static_cast<double>(options.runs);
  std::stable_sort(layers.begin(), layers.end(),
                   [](const Layer& a, const Layer& b) { return a.time > b.time; });
  if (options.perLayer && layers.empty()) {
    throw ToolError("the plug-in reported no per-layer timing");
  }
  const Latency latency = summarise(samples);
  if (options.json) {
    printJson(options, graph->compileMilliseconds(), latency, layers);
  } else {
    printTable(options, graph->compileMilliseconds(), latency, layers);
  }
}

}  // namespace

std::function<void()> setUpBench(CLI::App& command) {
  auto options = std::make_shared<BenchOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite)")->required();
  addBoundedOption(command, "--runs", options->runs, 1, kMaxRuns, "Measured runs (default 20)");
  addBoundedOption(command, "--warmup", options->warmup, 0, kMaxRuns,
                   "Runs before measuring (default 3)");
  command.add_flag("--per-layer", options->perLayer,
                   "Time every DSP node through the plug-in's per-layer timing");
  command.add_flag("--json", options->json, "Print the figures as JSON");
  addPluginOptions(command, options->plugin);
  return [options] { runBench(*options); };
}

}  // namespace tool
}  // namespace kreo
