// Where a compilation-cache hit spends its time, beside a compilation of the same network in
// the same run: the runtime's key of the model (the entry's name), its view of the
// environment, reading the entry, the DSP library's deserialize of the blob, the rest of the
// plug-in's load (its check that the blob holds this graph), the model's full digest (which
// the hit hashes on another thread beside the read and the load, for the fingerprint), and
// the whole hit as Session::compile does it. Also the
// SHA-256 block paths, which every check above hashes with, against the portable loop, and the
// blob checksum's CRC-32 paths against the byte-a-step loop.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "kreo/platform/Crc32.h"
#include "kreo/platform/Sha256.h"
#include "kreo/runtime/CompilationCache.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/runtime/Session.h"
#include "osprin_nn.h"

namespace kreo {
namespace bench {
namespace {

using kreo::platform::Crc32;
using kreo::platform::Sha256;

constexpr int kRounds = 15;
const char* const kNetworks[] = {"mobilenet_v2_1.0_224_quant.tflite",
                                 "mobilenet_v1_0.25_128_quant.tflite",
                                 "deeplabv3_mnv2_dm05_pascal_quant.tflite"};
// The skeleton the plug-in opens on the presented chip; the benchmark opens the same to call
// the DSP library's deserialize directly.
constexpr const char* kSkeleton =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";

// Page faults of this process so far (minor and major): fresh pages the kernel zero-fills.
double pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

struct Phases {
  std::vector<double> compile, hit, key, fingerprint, environment, read, deserialize, pluginLoad;
  std::vector<double> hitFaults, compileFaults;
};

// The plug-in and the network; false, with the benchmark skipped, when either cannot be had.
bool loadNetwork(benchmark::State& state, const char* file, runtime::PluginHost** host,
                 Model* model) {
  std::string error;
  *host = plugin(&error);
  if (!requireOrSkip(state, *host != nullptr, "the plug-in cannot be loaded: " + error)) {
    return false;
  }
  return readNetworkOrSkip(state, file, model);
}

void cacheHit(benchmark::State& state, const char* file) {
  runtime::PluginHost* host = nullptr;
  Model model;
  if (!loadNetwork(state, file, &host, &model)) return;
  TemporaryFolder folder;
  if (!requireOrSkip(state, !folder.path().empty(), "no temporary folder")) return;
  runtime::Session session(*host);
  runtime::CompileOptions cached;
  cached.cacheFolder = folder.path();
  try {
    session.compile(model, cached);  // stores the entry the rounds load
  } catch (const std::exception& problem) {
    state.SkipWithError(problem.what());
    return;
  }
  osprin_nn_handle handle = 0;
  if (!requireOrSkip(state, osprin_nn_domains_open(kSkeleton, &handle) == 0,
                     "the DSP library does not open")) {
    return;
  }
  const runtime::CompilationCache cache(folder.path());
  Phases p;
  for (auto _ : state) {
    // The whole hit, and a compilation beside it.
    double faults = pageFaults();
    std::unique_ptr<runtime::CompiledGraph> hit = session.compile(model, cached);
    p.hitFaults.push_back(pageFaults() - faults);
    if (!requireOrSkip(state, hit->cacheOutcome() == runtime::CacheOutcome::kHit, "no hit")) {
      return;
    }
    p.hit.push_back(hit->compileMilliseconds());
    hit.reset();
    faults = pageFaults();
    std::unique_ptr<runtime::CompiledGraph> compiled = session.compile(model);
    p.compileFaults.push_back(pageFaults() - faults);
    p.compile.push_back(compiled->compileMilliseconds());
    compiled.reset();

    // The hit's steps one by one.
    auto start = std::chrono::steady_clock::now();
    const std::string key = runtime::modelKey(model);
    p.key.push_back(millisecondsSince(start));
    start = std::chrono::steady_clock::now();
    const runtime::CompileEnvironment environment = runtime::currentEnvironment(*host);
    p.environment.push_back(millisecondsSince(start));
    start = std::chrono::steady_clock::now();
    const runtime::Fingerprint wanted =
        runtime::compilationFingerprint(runtime::modelDigest(model), environment);
    p.fingerprint.push_back(millisecondsSince(start));
    start = std::chrono::steady_clock::now();
    const std::optional<runtime::CacheEntry> entry = cache.load(key);
    p.read.push_back(millisecondsSince(start));
    if (!requireOrSkip(state, entry && entry->wellFormed && entry->fingerprint == wanted,
                       "the entry does not match")) {
      return;
    }
    uint32_t graphId = 0;
    uint32_t word = 0;
    start = std::chrono::steady_clock::now();
    osprin_nn_domains_deserialize(handle, entry->graph.data(),
                                  static_cast<uint32_t>(entry->graph.size()), &graphId, &word);
    p.deserialize.push_back(millisecondsSince(start));
    if (!requireOrSkip(state, word == 0 && graphId != 0, "the DSP library refused the blob")) {
      return;
    }
    osprin_nn_domains_teardown(handle, graphId);
    runtime::Request request(model);
    runtime::ExecutorContext context;
    context.setCachedGraph(entry->graph.data(), entry->graph.size());
    start = std::chrono::steady_clock::now();
    const vorn::tessel::CreateExecutorResult loaded =
        (*host)->createGraphExecutor(&request, &context);
    p.pluginLoad.push_back(millisecondsSince(start));
    if (!requireOrSkip(state, loaded.executor != nullptr, "the plug-in refused the blob")) return;
    loaded.executor->release();
    state.SetIterationTime(p.hit.back() * 1e-3);
  }
  osprin_nn_domains_close(handle);
  state.counters["compile_ms"] = median(p.compile);
  state.counters["hit_ms"] = median(p.hit);
  state.counters["hit_x_compile"] = state.counters["hit_ms"] / state.counters["compile_ms"];
  state.counters["hit_page_faults"] = median(p.hitFaults);
  state.counters["compile_page_faults"] = median(p.compileFaults);
  state.counters["key_ms"] = median(p.key);
  state.counters["environment_ms"] = median(p.environment);
  state.counters["entry_read_ms"] = median(p.read);
  state.counters["dsp_deserialize_ms"] = median(p.deserialize);
  state.counters["plugin_load_ms"] = median(p.pluginLoad);
  // Worked out beside the read and the load (all of the environment but the DSP library's
  // build, which is looked up after the load): a hit waits for them only when they take longer.
  state.counters["fingerprint_ms"] = median(p.fingerprint);
  // What a hit does one step after another.
  state.counters["serial_ms"] =
      state.counters["key_ms"] + state.counters["entry_read_ms"] + state.counters["plugin_load_ms"];
  state.counters["plugin_check_ms"] =
      state.counters["plugin_load_ms"] - state.counters["dsp_deserialize_ms"];
}

// 4 MiB hashed through one path of SHA-256 or CRC-32, and through the reference path (the
// portable loop, the byte-a-step loop: the first of availablePaths) in the same round.
template <typename Hash>
void hashPath(benchmark::State& state, typename Hash::Path path) {
  const std::vector<uint8_t> bytes(4u << 20, 0x5a);
  const typename Hash::Path reference = Hash::availablePaths().front();
  std::vector<double> mine, theirs;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Hash::of(path, bytes.data(), bytes.size()));
    mine.push_back(secondsSince(start));
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Hash::of(reference, bytes.data(), bytes.size()));
    theirs.push_back(secondsSince(start));
    state.SetIterationTime(mine.back());
  }
  const std::string name = Hash::pathName(reference);
  state.counters["MB_per_s"] = bytes.size() / median(mine) / 1e6;
  state.counters[name + "_MB_per_s"] = bytes.size() / median(theirs) / 1e6;
  state.counters["x_" + name] = median(theirs) / median(mine);
}

// Compilations alone, for profiles of where a compilation spends its time.
void compileOnly(benchmark::State& state, const char* file) {
  runtime::PluginHost* host = nullptr;
  Model model;
  if (!loadNetwork(state, file, &host, &model)) return;
  runtime::Session session(*host);
  std::vector<double> times, faults;
  for (auto _ : state) {
    const double before = pageFaults();
    std::unique_ptr<runtime::CompiledGraph> compiled = session.compile(model);
    faults.push_back(pageFaults() - before);
    times.push_back(compiled->compileMilliseconds());
    compiled.reset();
    state.SetIterationTime(times.back() * 1e-3);
  }
  state.counters["compile_ms"] = median(times);
  state.counters["page_faults"] = median(faults);
  double total = 0;
  for (double f : faults) total += f;
  state.counters["page_faults_mean"] = total / faults.size();
}

}  // namespace
}  // namespace bench
}  // namespace kreo

int main(int argc, char** argv) {
  using namespace kreo::bench;
  setDefaultEnvironment();
  for (Sha256::Path path : Sha256::availablePaths()) {
    benchmark::RegisterBenchmark(
        (std::string("BM_Sha256/") + Sha256::pathName(path)).c_str(), hashPath<Sha256>,
        path)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
  }
  for (Crc32::Path path : Crc32::availablePaths()) {
    benchmark::RegisterBenchmark(
        (std::string("BM_Crc32/") + Crc32::pathName(path)).c_str(), hashPath<Crc32>,
        path)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
  }
  for (const char* file : kNetworks) {
    benchmark::RegisterBenchmark((std::string("BM_CacheHit/") + file).c_str(), cacheHit, file)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRounds);
  }
  for (const char* file : kNetworks) {
    benchmark::RegisterBenchmark((std::string("BM_Compile/") + file).c_str(), compileOnly, file)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRounds * 4);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  releasePlugin();
  return 0;
}
