// The plug-in's own part of a compilation and of a cache hit, on the shared networks, beside
// one copy of the network's constants in the same rounds: reading the host graph into the
// operand table, the lowering of every operation into nodes recorded without the DSP
// library (what a compilation hands the library, minus the library's own work), and the check
// that a blob holds the graph (the same build compared with the blob's node records). Links
// the plug-in's internals; its own process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "OsprinGraphBlob.h"
#include "OsprinModel.h"
#include "kreo/runtime/HostGraph.h"

namespace kreo {
namespace bench {
namespace {

using vorn::tessel::kreo::OsprinModel;

constexpr int kRounds = 40;
const char* const kNetworks[] = {"mobilenet_v2_1.0_224_quant.tflite",
                                 "mobilenet_v1_0.25_128_quant.tflite",
                                 "deeplabv3_mnv2_dm05_pascal_quant.tflite"};

// The serialized graph the plug-in builds for the host graph; empty when it cannot.
std::vector<uint8_t> blobOf(vorn::tessel::IGraph* graph) {
  OsprinModel model(graph);
  uint32_t size = 0;
  if (!model.prepare(vorn::tessel::EXECUTION_PERFORMANCE_FAST, 0) ||
      !model.serialize_size(&size)) {
    return {};
  }
  std::vector<uint8_t> blob(size);
  if (!model.serialize(blob.data(), static_cast<int>(blob.size()))) return {};
  return blob;
}

void pluginBuild(benchmark::State& state, const char* file) {
  setDefaultEnvironment();
  Model model;
  if (!readNetworkOrSkip(state, file, &model)) return;
  runtime::HostGraph graph(model);
  const std::vector<uint8_t> blob = blobOf(&graph);
  if (!requireOrSkip(state, !blob.empty(), "the network does not compile")) return;
  std::vector<std::pair<const uint8_t*, size_t>> constants;
  size_t total = 0;
  for (const runtime::ModelOperand& operand : model.operands) {
    if (!operand.data || operand.data->empty()) continue;
    constants.emplace_back(operand.data->data(), operand.data->size());
    total += operand.data->size();
  }
  std::vector<uint8_t> copy(total);
  std::vector<double> tables, builds, checks, copies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double tableMs = 0;
    {
      OsprinModel built(&graph);
      tableMs = millisecondsSince(start);
      osprin::blob::GraphDigest digest;
      if (!requireOrSkip(state, built.recordBuild(digest), "the build failed")) return;
    }
    builds.push_back(millisecondsSince(start));
    tables.push_back(tableMs);
    start = std::chrono::steady_clock::now();
    const bool holds =
        OsprinModel::blobHoldsGraph(&graph, blob.data(), static_cast<int>(blob.size()));
    checks.push_back(millisecondsSince(start));
    if (!requireOrSkip(state, holds, "the check refused the network's own blob")) return;
    start = std::chrono::steady_clock::now();
    size_t at = 0;
    for (const auto& [data, length] : constants) {
      std::memcpy(copy.data() + at, data, length);
      at += length;
    }
    benchmark::DoNotOptimize(copy.data());
    copies.push_back(millisecondsSince(start));
    state.SetIterationTime(builds.back() * 1e-3);
  }
  state.counters["table_ms"] = median(tables);
  state.counters["build_ms"] = median(builds);
  state.counters["check_ms"] = median(checks);
  state.counters["copy_ms"] = median(copies);
  state.counters["build_x_copy"] = state.counters["build_ms"] / state.counters["copy_ms"];
  state.counters["check_x_copy"] = state.counters["check_ms"] / state.counters["copy_ms"];
}

const bool registered = [] {
  for (const char* file : kNetworks) {
    benchmark::RegisterBenchmark((std::string("BM_PluginBuild/") + file).c_str(), pluginBuild,
                                 file)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRounds);
  }
  return true;
}();

}  // namespace
}  // namespace bench
}  // namespace kreo

BENCHMARK_MAIN();
