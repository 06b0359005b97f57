// The DSP library's speed: every shared network end to end through the runtime's TensorFlow
// Lite reader and the plug-in, single-threaded, and the large kernels alone against their
// multiply-accumulate counts. A network or kernel the library cannot prepare yet is skipped
// with the reason, so the figures always cover what runs today.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "kreo/platform/Counter.h"
#include "kreo/runtime/Session.h"
#include "kreo/runtime/TfliteModel.h"
#include "osprin_nn.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace bench {
namespace {

// Registers one benchmark per `.tflite` file found in the models folder and one per entry of the
// kernel table, then lets Google Benchmark run them. Both kinds follow one path: get the plug-in
// host, obtain a model, compile it, and time repeated runs by the milliseconds each run reports.
// Any step that fails ends that benchmark with its reason while the others go on. Kernel cases
// also find their graph's id by comparing the live ids before and after compilation, and use it to
// read the per-node counters.
constexpr const char kSkeletonUri[] =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";

runtime::PluginHost* pluginOrSkip(benchmark::State& state) {
  std::string error;
  runtime::PluginHost* host = plugin(&error);
  // The result is not needed here, because callers test the returned pointer for null and leave.
  requireOrSkip(state, host != nullptr, "the plug-in cannot be loaded: " + error);
  return host;
}

// Why the session cannot run the model: the first unsupported operation, or the
// compilation's own error. Empty when `graph` was compiled.
std::string compileOrExplain(runtime::PluginHost& host, const Model& model,
                             std::unique_ptr<runtime::CompiledGraph>* graph) {
  // The session lives only for this call; the compiled graph is handed out through `graph`.
  runtime::Session session(host);
  const runtime::SupportReport report = session.querySupport(model);
  for (const runtime::OperationSupport& operation : report.operations) {
    // An absent level counts as unsupported, just like any level other than kLevelSupported.
    if (operation.level && *operation.level == runtime::kLevelSupported) continue;
    return "operation " + std::to_string(operation.index) + " (type " +
           std::to_string(static_cast<int>(operation.type)) +
           ") is not supported: " + operation.reason;
  }
  try {
    *graph = session.compile(model);
  } catch (const std::exception& error) {
    return std::string("the DSP library cannot compile it yet: ") + error.what();
  }
  return {};
}

// ---- Networks -----------------------------------------------------------------------------

void runNetwork(benchmark::State& state, const std::string& path) {
  runtime::PluginHost* host = pluginOrSkip(state);
  if (host == nullptr) return;
  Model model;
  try {
    model = runtime::readTfliteModel(path);
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("cannot read the network: ") + error.what()).c_str());
    return;
  }
  std::unique_ptr<runtime::CompiledGraph> graph;
  const std::string problem = compileOrExplain(*host, model, &graph);
  if (!requireOrSkip(state, problem.empty(), problem)) return;

  // Google Benchmark may call this function several times with growing iteration counts, so the
  // model is compiled anew each time and the median covers one call's runs only.
  std::vector<double> runs;
  for (auto _ : state) {
    const runtime::RunOutcome outcome = graph->run();
    if (!requireOrSkip(state, outcome.code == vorn::tessel::RESULT_SUCCESS,
                       "a run failed with result code " + std::to_string(outcome.code))) {
      return;
    }
    // Manual time is given in seconds, so building the failure text in each iteration does not
    // count towards it.
    state.SetIterationTime(outcome.milliseconds * 1e-3);
    runs.push_back(outcome.milliseconds);
  }
  state.counters["compile_ms"] = graph->compileMilliseconds();
  state.counters["median_ms"] = median(runs);
  state.counters["operations"] = static_cast<double>(model.operations.size());
}

std::vector<std::string> sharedNetworks() {
  std::vector<std::string> paths;
  const std::string folder = modelsFolder();
  DIR* directory = opendir(folder.c_str());
  // A folder that cannot be opened gives the same empty list as one without networks; `main`
  // reports both alike.
  if (directory == nullptr) return paths;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    const std::string suffix = ".tflite";
    // The length test also keeps the subtraction below from wrapping around for names shorter than
    // the suffix.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      paths.push_back(folder + "/" + name);
    }
  }
  closedir(directory);
  // readdir promises no order, so sorting keeps the benchmarks in the same order from run to run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// ---- Kernels ------------------------------------------------------------------------------

struct KernelCase {
  const char* name;
  // A function rather than a ready model, so a case's weights are built only when its benchmark
  // runs.
  Model (*build)();
  double macs;  // multiply-accumulates of one run of the host operation
};

// Layers the size of the heaviest ones of the shared classifiers.
const KernelCase kKernelCases[] = {
    {"Conv3x3/56x56x64to64", [] { return convolutionGraph(56, 64, 64, 3); },
     56.0 * 56 * 64 * 64 * 9},
    {"Conv1x1/28x28x256to256", [] { return convolutionGraph(28, 256, 256, 1); },
     28.0 * 28 * 256 * 256},
    {"Depthwise3x3/112x112x64", [] { return depthwiseGraph(112, 64, 3); },
     112.0 * 112 * 64 * 9},
    {"FullyConnected/1024to1001", [] { return fullyConnectedGraph(1024, 1001); },
     1024.0 * 1001},
    {"FullyConnected/4096to4096", [] { return fullyConnectedGraph(4096, 4096); },
     4096.0 * 4096},
};

std::vector<uint32_t> liveGraphIds() {
  // The first call, without a buffer, gives the size; the second fills the ids, and its result
  // sets the final length.
  std::vector<uint32_t> ids(osprin_test_graph_ids(nullptr, 0));
  ids.resize(osprin_test_graph_ids(ids.data(), static_cast<uint32_t>(ids.size())));
  return ids;
}

// Counter ticks per run of the most expensive node of a graph, from the library's per-node
// figures; 0 when they cannot be read.
double heaviestNodeSeconds(uint32_t graphId) {
  osprin_nn_handle handle = 0;
  if (osprin_nn_domains_open(kSkeletonUri, &handle) != 0) return 0;
  std::vector<osprin_nn_perfinfo> records(64);
  uint32_t count = 0;
  double best = 0;
  if (osprin_nn_domains_get_perfinfo(handle, graphId, records.data(),
                                     static_cast<uint32_t>(records.size()), &count) == 0) {
    // Bounded by both numbers, so a count above the 64 records provided never reads past the
    // buffer.
    for (uint32_t i = 0; i < count && i < records.size(); ++i) {
      const osprin_nn_perfinfo& record = records[i];
      if (record.executions == 0) continue;
      // The high half is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined. With high 1 and low 5 the ticks are 4294967301.
      const double ticks =
          static_cast<double>((uint64_t{record.counter_hi} << 32) | record.counter_lo);
      best = std::max(best, ticks / record.executions);
    }
  }
  osprin_nn_domains_close(handle);
  // Dividing ticks by the counter's frequency makes the result seconds, averaged over the node's
  // recorded executions.
  return best / static_cast<double>(platform::readCounterFrequency());
}

void runKernel(benchmark::State& state, const KernelCase& kernel) {
  runtime::PluginHost* host = pluginOrSkip(state);
  if (host == nullptr) return;
  const Model model = kernel.build();
  // Must be taken before compiling: the new graph is recognised as the id missing from this list.
  // If none is new, `graphId` stays 0 and the node figures are reported as 0.
  const std::vector<uint32_t> before = liveGraphIds();
  std::unique_ptr<runtime::CompiledGraph> graph;
  const std::string problem = compileOrExplain(*host, model, &graph);
  if (!requireOrSkip(state, problem.empty(), problem)) return;
  uint32_t graphId = 0;
  for (uint32_t id : liveGraphIds()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) graphId = id;
  }

  std::vector<double> runs;
  for (auto _ : state) {
    const runtime::RunOutcome outcome = graph->run();
    if (!requireOrSkip(state, outcome.code == vorn::tessel::RESULT_SUCCESS,
                       "a run failed with result code " + std::to_string(outcome.code))) {
      return;
    }
    state.SetIterationTime(outcome.milliseconds * 1e-3);
    // Kept in seconds here, unlike in `runNetwork`, because the rates below divide by it.
    runs.push_back(outcome.milliseconds * 1e-3);
  }
  const double run = median(runs);
  state.counters["MMAC"] = kernel.macs * 1e-6;
  state.counters["median_ms"] = run * 1e3;
  // For Conv1x1/28x28x256to256, 51,380,224 multiply-accumulates in a median of 2 ms give about
  // 25.7 GMAC/s. A zero time gives 0 instead of a division by zero.
  state.counters["run_GMACps"] = run > 0 ? kernel.macs / run * 1e-9 : 0;
  const double node = graphId != 0 ? heaviestNodeSeconds(graphId) : 0;
  state.counters["node_ms"] = node * 1e3;
  state.counters["node_GMACps"] = node > 0 ? kernel.macs / node * 1e-9 : 0;
}

}  // namespace
}  // namespace bench
}  // namespace kreo

int main(int argc, char** argv) {
  using namespace kreo::bench;
  setDefaultEnvironment();
  for (const std::string& path : sharedNetworks()) {
    const std::string name = "BM_Network/" + path.substr(path.find_last_of('/') + 1);
    // With manual time, the two-second minimum is counted in reported run time, not in elapsed
    // time that includes compilation.
    benchmark::RegisterBenchmark(name.c_str(), runNetwork, path)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  for (const KernelCase& kernel : kKernelCases) {
    benchmark::RegisterBenchmark((std::string("BM_Kernel/") + kernel.name).c_str(), runKernel,
                                 kernel)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from `argv`; anything left over ends the program before
  // a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (sharedNetworks().empty()) {
    std::fprintf(stderr, "no shared networks in '%s': network benchmarks skipped\n",
                 modelsFolder().c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
