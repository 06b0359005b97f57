// Timing a compiled graph: latency statistics over repeated runs, and per-layer profiles that
// say where a run's time goes, DSP node by DSP node and by the host operation each node came
// from. What `kreo bench` prints is made here, so a program (or the Python module) gets the
// same figures and the same JSON.
//
//   CompileOptions compileOptions;
//   compileOptions.perLayerTiming = true;                 // only for profiles
//   std::unique_ptr<CompiledGraph> graph = session.compile(model, compileOptions);
//   fillRandomInputs(*graph);                             // or setInput with real data
//   BenchmarkOptions options;
//   options.runs = 50;
//   options.perLayer = true;
//   BenchmarkResult result = benchmark(*graph, options);  // result.latency.p90Ms, ...
//   std::string json = benchmarkJson(result);
//
// Times are wall times of the plug-in's execute call (RunOutcome::milliseconds); per-layer
// times are the DSP library's counter readings for each node, converted to milliseconds with
// the counter's frequency. A run that fails ends the benchmark with a BenchmarkError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kreo/runtime/DspGraph.h"
#include "kreo/runtime/Session.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

// A run that failed while benchmarking or profiling, or options that cannot be honoured.
// The text names the run ("run 4 failed: code 1 (failure): <the plug-in's reason>").
class BenchmarkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The seed of fillRandomInputs' default: the same inputs in every run of every program.
constexpr uint64_t kBenchmarkSeed = 20240229;

// Fills every graph input with pseudo-random values from `seed` (the same values on every
// machine): 8-bit quantized inputs take uniform codes, float inputs uniform reals in [-1, 1),
// booleans 0 or 1, and 32-bit integer inputs zeros (they are mostly indices, sizes and
// lengths, for which zero is always valid). Throws BenchmarkError for an input with an
// unknown extent, whose size only its data could give.
void fillRandomInputs(CompiledGraph& graph, uint64_t seed = kBenchmarkSeed);

// Mean, spread and order statistics of run times in milliseconds. The standard deviation is
// the population's (divided by the count, as NumPy's default); percentiles interpolate
// linearly between the two nearest ranks (NumPy's default too), so p50 is the median.
struct LatencyStatistics {
  size_t count = 0;
  double meanMs = 0.0;
  double stddevMs = 0.0;
  double minMs = 0.0;
  double p50Ms = 0.0;
  double p90Ms = 0.0;
  double p99Ms = 0.0;
  double maxMs = 0.0;
};
// Throws BenchmarkError for no samples.
LatencyStatistics latencyStatistics(const std::vector<double>& samplesMs);

// Where a DSP node came from, when it is not one of the model's operations.
constexpr const char* kGraphInputOrigin = "(graph input)";    // input nodes and their casts
constexpr const char* kGraphOutputOrigin = "(graph output)";  // output nodes, requantizations
constexpr const char* kUnknownOrigin = "(unknown)";           // the plug-in did not say

// One DSP node of a profile. Times are means per run.
struct LayerRecord {
  uint32_t node = 0;              // the DSP node id
  std::string operation;          // the DSP operation's name, as the library gives it
  double ticks = 0.0;             // counter units, as the plug-in reports them
  double milliseconds = 0.0;
  double share = 0.0;             // of Profile::totalMs, from 0 to 1
  double cumulativeShare = 0.0;   // this record's and every record's before it
  std::optional<size_t> hostOperation;  // index of the model's operation it was lowered from
  std::string hostOperationType;        // its type name, or one of the origins above
  NodeExecution execution = NodeExecution::kUnknown;
  std::optional<uint32_t> fusedInto;    // the node that runs a fused node's work
};

// The nodes of one host operation type (or origin) together.
struct OperationTypeRecord {
  std::string type;             // as LayerRecord::hostOperationType
  size_t operations = 0;        // host operations of this type with a node in the profile
  size_t nodes = 0;
  double milliseconds = 0.0;    // mean per run, all of their nodes
  double share = 0.0;
  double cumulativeShare = 0.0;
};

struct Profile {
  size_t runs = 0;                  // runs the times are the mean of
  uint64_t counterFrequency = 0;    // counter ticks per second
  double totalMs = 0.0;             // all nodes' times, mean per run
  double runMs = 0.0;               // mean wall time of those runs, for comparison
  // Whether the plug-in said which host operation each node came from.
  bool hostOperationsKnown = false;
  std::vector<LayerRecord> layers;                // longest first; ties in node order
  std::vector<OperationTypeRecord> operationTypes;  // longest first; ties by name
};

struct BenchmarkOptions {
  size_t runs = 20;          // measured runs at most (at least 1)
  size_t warmupRuns = 3;     // runs before measuring
  // When above 0: no further measured run starts once this many seconds of measured runs
  // have gone by; at least one measured run is always made. Warm-up runs are not bounded.
  double maxSeconds = 0.0;
  // Profile the measured runs: needs a graph compiled with CompileOptions::perLayerTiming.
  bool perLayer = false;
  // Called before each run with the runs done and the most there will be.
  std::function<void(size_t done, size_t total)> progress;
};

struct BenchmarkResult {
  double initializationMs = 0.0;  // the graph's compile, or its load from the cache
  CacheOutcome cache = CacheOutcome::kNotUsed;
  double firstRunMs = 0.0;        // the graph's first run here (a warm-up run when there are)
  size_t warmupRuns = 0;
  std::optional<double> warmupMeanMs;  // none without warm-up runs
  LatencyStatistics latency;           // the measured runs
  std::vector<double> samplesMs;       // every measured run, in order
  bool stoppedByTime = false;          // maxSeconds ended the measured runs before `runs`
  std::optional<Profile> profile;      // with BenchmarkOptions::perLayer
};

// Runs the graph on the inputs it holds: the warm-up runs, then the measured ones. Catches
// the plug-in's log lines on this thread meanwhile (per-layer lines, a failed run's reason),
// so, like a support query, it is for one thread of the process at a time; other threads may
// run other graphs. Throws BenchmarkError.
BenchmarkResult benchmark(CompiledGraph& graph, const BenchmarkOptions& options = {});

// The per-layer profile of `runs` runs after `warmupRuns` (a graph's first run includes
// one-off work). Throws BenchmarkError, also when the graph was compiled without per-layer
// timing or the plug-in reports none.
Profile profile(CompiledGraph& graph, size_t runs = 10, size_t warmupRuns = 1);

// The figures as JSON, the form `kreo bench --json` prints (keys in docs/embedding.md).
std::string benchmarkJson(const BenchmarkResult& result);
// A profile as CSV, one line a node with a header line, or one line a host operation type.
std::string profileCsv(const Profile& profile);
std::string operationTypesCsv(const Profile& profile);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
