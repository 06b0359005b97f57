// The plug-in's own costs, each beside a baseline measured in the same run: the support
// query per operation, compilation against one copy of the weights (time and peak heap), and
// the work around the DSP library's run against a direct call of that run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/runtime/Session.h"
#include "osprin_nn.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace bench {
namespace {

using benchmark::Counter;
using vorn::tessel::ExecutionPerformance;

constexpr double kMiB = 1024.0 * 1024.0;

runtime::PluginHost* pluginOrSkip(benchmark::State& state) {
  std::string error;
  runtime::PluginHost* host = plugin(&error);
  requireOrSkip(state, host != nullptr, "the plug-in cannot be loaded: " + error);
  return host;
}

// The first operation the plug-in does not run, with its check's words.
std::string firstUnsupported(runtime::PluginHost& host, const Model& model) {
  runtime::Session session(host);
  const runtime::SupportReport report = session.querySupport(model);
  for (const runtime::OperationSupport& operation : report.operations) {
    if (operation.level && *operation.level == runtime::kLevelSupported) continue;
    return "operation " + std::to_string(operation.index) + " (type " +
           std::to_string(static_cast<int>(operation.type)) + ") is not supported: " +
           operation.reason;
  }
  return {};
}

// ---- Compilation --------------------------------------------------------------------------
// First in the process: the support queries below leave their models' votes queued in the
// voting thread for up to a minute, and compilation votes too.

// The weights of the one fully connected operation of the model.
const std::vector<uint8_t>& weightsOf(const Model& model) {
  return *model.operands.at(model.operations.at(0).inputs.at(1)).data;
}

// Compilation of a network holding state.range(0) MiB of weights. Each iteration first copies
// the weights into fresh memory (the floor: every byte read and written once, pages
// faulted in), then compiles; the peak is the highest heap use during compilation above what
// was live before it, counted by the allocation hook of this process.
void BM_Compile(benchmark::State& state) {
  runtime::PluginHost* host = pluginOrSkip(state);
  if (host == nullptr) return;
  constexpr uint32_t kDepth = 1024;
  const uint32_t units = static_cast<uint32_t>(state.range(0)) * 1024;
  const Model model = fullyConnectedGraph(kDepth, units);
  const std::vector<uint8_t>& weights = weightsOf(model);
  const double weightBytes = static_cast<double>(weights.size());
  const std::string unsupported = firstUnsupported(*host, model);
  if (!requireOrSkip(state, unsupported.empty(), unsupported)) return;

  std::vector<double> copySeconds, compileSeconds, ratios, peaks, retained;
  for (auto _ : state) {
    {
      const auto start = std::chrono::steady_clock::now();
      std::vector<uint8_t> copy(weights.begin(), weights.end());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
      copySeconds.push_back(secondsSince(start));
    }
    runtime::Request request(model);
    vorn::tessel::ResultCode code = vorn::tessel::RESULT_FAILURE;
    const size_t liveBefore = heapLiveBytes();
    resetHeapPeak();
    const auto start = std::chrono::steady_clock::now();
    ExecutorHandle executor = compileOver(*host, request, &code);
    const double seconds = secondsSince(start);
    const size_t peak = heapPeakBytes();
    const size_t liveAfter = heapLiveBytes();
    if (!requireOrSkip(state, executor != nullptr,
                       "compilation failed with result code " + std::to_string(code))) {
      return;
    }
    state.SetIterationTime(seconds);
    compileSeconds.push_back(seconds);
    ratios.push_back(seconds / copySeconds.back());
    peaks.push_back(static_cast<double>(peak - liveBefore) / weightBytes);
    retained.push_back(static_cast<double>(liveAfter - liveBefore) / weightBytes);
    state.PauseTiming();
    executor.reset();
    state.ResumeTiming();
  }
  state.counters["weight_MiB"] = weightBytes / kMiB;
  state.counters["copy_ms"] = median(copySeconds) * 1e3;
  state.counters["compile_ms"] = median(compileSeconds) * 1e3;
  state.counters["compile_x_copy"] = median(ratios);
  state.counters["peak_extra_x_weights"] = median(peaks);
  state.counters["retained_x_weights"] = median(retained);
}
BENCHMARK(BM_Compile)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Support query ------------------------------------------------------------------------

void BM_SupportQuery(benchmark::State& state) {
  runtime::PluginHost* host = pluginOrSkip(state);
  if (host == nullptr) return;
  const size_t operations = static_cast<size_t>(state.range(0));
  const Model model = mixedFamilyGraph(operations);
  const std::string unsupported = firstUnsupported(*host, model);
  if (!requireOrSkip(state, unsupported.empty(), unsupported)) return;

  runtime::HostGraph graph(model);
  runtime::SupportLevelRecorder recorder;
  std::vector<double> perOperation;
  for (auto _ : state) {
    recorder.clear();
    const auto start = std::chrono::steady_clock::now();
    host->accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST,
                                          &recorder);
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    perOperation.push_back(seconds / static_cast<double>(operations));
  }
  if (!requireOrSkip(state, recorder.entries().size() == operations,
                     "the query reported " + std::to_string(recorder.entries().size()) +
                         " levels for " + std::to_string(operations) + " operations")) {
    return;
  }
  state.counters["operations"] = static_cast<double>(operations);
  state.counters["median_us_per_op"] = median(perOperation) * 1e6;
}
BENCHMARK(BM_SupportQuery)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

// ---- Execution overhead -------------------------------------------------------------------

// Ids of the DSP library's live graphs.
std::vector<uint32_t> liveGraphIds() {
  std::vector<uint32_t> ids(osprin_test_graph_ids(nullptr, 0));
  ids.resize(osprin_test_graph_ids(ids.data(), static_cast<uint32_t>(ids.size())));
  return ids;
}

// The graph that appeared in the library between two listings; 0 when not exactly one did.
uint32_t newGraphId(const std::vector<uint32_t>& before, const std::vector<uint32_t>& after) {
  uint32_t found = 0;
  for (uint32_t id : after) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    if (found != 0) return 0;
    found = id;
  }
  return found;
}

// The longest down-vote delay, and a margin.
constexpr std::chrono::milliseconds kVoteQueueDrain{5200};

constexpr const char kSkeletonUri[] =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";

osprin_nn_tensordef recordOver(uint32_t elements, std::vector<uint8_t>& memory) {
  osprin_nn_tensordef record{};
  record.batches = record.height = record.width = 1;
  record.depth = elements;
  record.data = memory.data();
  record.dataLen = static_cast<int32_t>(memory.size());
  return record;
}

// One request through the plug-in's executor against the DSP library's own run of the same
// prepared graph, called directly with equivalent records, interleaved so both see the same
// machine. The graph (one RELU over state.range(0) bytes) makes the DSP work a copy; the
// overhead is the difference. state.range(1) is the performance preference, which decides
// the down-vote's delay. Heap counts cover the plug-in's execute call alone; the host's result
// object here allocates nothing.
void BM_ExecuteOverhead(benchmark::State& state) {
  runtime::PluginHost* host = pluginOrSkip(state);
  if (host == nullptr) return;
  const uint32_t elements = static_cast<uint32_t>(state.range(0));
  const Model model = reluGraph(elements);
  runtime::Request request(model);
  runtime::ExecutorContext context;
  context.set(0, state.range(1));
  const std::vector<uint32_t> before = liveGraphIds();
  const vorn::tessel::CreateExecutorResult created =
      host->accelerator()->createGraphExecutor(&request, &context);
  ExecutorHandle executor(created.executor);
  if (!requireOrSkip(state, executor != nullptr,
                     "compilation failed with result code " + std::to_string(created.code))) {
    return;
  }
  const uint32_t graphId = newGraphId(before, liveGraphIds());
  osprin_nn_handle handle = 0;
  if (!requireOrSkip(state, graphId != 0 && osprin_nn_domains_open(kSkeletonUri, &handle) == 0,
                     "the compiled graph cannot be reached in the DSP library")) {
    return;
  }
  std::vector<uint8_t> inputMemory(elements, 140), outputMemory(elements, 0);
  const osprin_nn_tensordef input = recordOver(elements, inputMemory);
  // Down-votes of the benchmarks before this one wait up to 5 s in the voting queue, and
  // every vote of a request pays for the queue's length; start from an empty queue.
  std::this_thread::sleep_for(kVoteQueueDrain);

  runtime::ExecuteParameters params;
  DiscardingExecuteResult result;
  std::vector<double> pluginSeconds, dspSeconds, overheads;
  uint64_t allocations = 0, allocatedBytes = 0, failures = 0;
  for (auto _ : state) {
    const HeapWindow heap;
    const auto start = std::chrono::steady_clock::now();
    const vorn::tessel::ResultCode code = executor->execute(&params, &result);
    const double seconds = secondsSince(start);
    const HeapCounts counts = heap.now();
    allocations += counts.allocations;
    allocatedBytes += counts.bytes;

    osprin_nn_tensordef output = recordOver(elements, outputMemory);
    osprin_nn_execute_info info{};
    const auto directStart = std::chrono::steady_clock::now();
    const int status =
        osprin_nn_domains_execute_with_info(handle, graphId, &input, 1, &output, 1, &info);
    const double direct = secondsSince(directStart);
    if (code != vorn::tessel::RESULT_SUCCESS || status != 0 || info.result != 0) ++failures;

    state.SetIterationTime(seconds);
    pluginSeconds.push_back(seconds);
    dspSeconds.push_back(direct);
    overheads.push_back(seconds - direct);
  }
  osprin_nn_domains_close(handle);
  if (!requireOrSkip(state, failures == 0, std::to_string(failures) + " runs failed")) return;
  const double requests = static_cast<double>(state.iterations());
  state.counters["tensor_bytes"] = elements;
  state.counters["request_us"] = median(pluginSeconds) * 1e6;
  state.counters["dsp_run_us"] = median(dspSeconds) * 1e6;
  state.counters["overhead_us"] = median(overheads) * 1e6;
  state.counters["allocs_per_request"] = static_cast<double>(allocations) / requests;
  state.counters["alloc_bytes_per_request"] = static_cast<double>(allocatedBytes) / requests;
}
BENCHMARK(BM_ExecuteOverhead)
    ->ArgNames({"bytes", "preference"})
    ->Args({16, vorn::tessel::EXECUTION_PERFORMANCE_LOW_POWER})
    ->Args({16, vorn::tessel::EXECUTION_PERFORMANCE_FAST})
    ->Args({1 << 20, vorn::tessel::EXECUTION_PERFORMANCE_FAST})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
}  // namespace kreo

BENCHMARK_MAIN();
