/*
 * Measures a compiled graph by running it repeatedly and turns the timings into latency
 * statistics, per-node profiles, JSON and CSV. A benchmark runs the warm-up first, then the
 * measured runs, with one log tap catching the plug-in's lines around each run. When a profile is
 * asked for, the per-layer lines of the measured runs are parsed, summed by node, converted from
 * counter ticks to milliseconds and traced back to host operations. A failed run or an unusable
 * request ends the work with a BenchmarkError. The JSON and CSV writers only format finished
 * results, so they need no graph.
 */
#include "kreo/runtime/Benchmark.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "kreo/platform/Counter.h"
#include "kreo/runtime/LogTap.h"

namespace kreo {
namespace runtime {
namespace {

using vorn::tessel::OperandType;

// ---- Inputs ------------------------------------------------------------------------------

// Uniform reals in [-1, 1) from the top 24 bits of a draw: exact in a float, and the same on
// every machine (the standard fixes mt19937_64's draws, not its distributions').
float unitReal(std::mt19937_64& random) {
  // The shift leaves 0 to 2^24 - 1, and subtracting 2^23 centres that on zero before the division.
  // Top bits of 0 give -1, and 12582912 gives 4194304 / 8388608 = 0.5. The largest draw gives 1 -
  // 2^-23, so 1 itself never appears.
  return static_cast<float>(static_cast<int64_t>(random() >> 40) - (int64_t{1} << 23)) /
         static_cast<float>(int64_t{1} << 23);
}

// Half-precision bits of a value in [-1, 1), through its float bits (no value here needs more
// than the normal range or rounding beyond truncation of the mantissa).
uint16_t halfBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  // Moves the exponent from float's bias of 127 to half's bias of 15. For 0.5 the float field is
  // 126, which becomes 14. The largest input magnitude, 1, gives 15, so the five-bit field cannot
  // overflow.
  const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
  // Anything smaller than 2^-14 in magnitude lands here and keeps only its sign, since subnormal
  // halves are not produced.
  if (exponent <= 0) return sign;  // tiny values become zero
  // Keeps the top 10 of the 23 mantissa bits. For -0.75 the parts are 0x8000, 14 << 10 = 0x3800
  // and 0x200, which make 0xBA00.
  return static_cast<uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ffu));
}

// What random data an input of each type takes; quantized codes of every width (the types
// not named) take any bit pattern.
enum class Fill { kCodes, kFloat32, kFloat16, kBoolean, kZeros };

Fill fillOf(OperandType type) {
  static const std::map<OperandType, Fill> kFills = {
      {OperandType::SCALAR_FP32, Fill::kFloat32},   {OperandType::TENSOR_FP32, Fill::kFloat32},
      {OperandType::FLOAT16, Fill::kFloat16},       {OperandType::TENSOR_FLOAT16, Fill::kFloat16},
      {OperandType::BOOL, Fill::kBoolean},          {OperandType::TENSOR_BOOL8, Fill::kBoolean},
      // Zeros: valid as an index, a size or a length.
      {OperandType::SCALAR_INT32, Fill::kZeros},    {OperandType::TENSOR_INT32, Fill::kZeros},
      {OperandType::SCALAR_UNSIGNED_INT32, Fill::kZeros},
  };
  auto it = kFills.find(type);
  // A type missing from the table gets random bit patterns, so a new type for which some patterns
  // are invalid, such as an index, needs an entry above.
  return it != kFills.end() ? it->second : Fill::kCodes;
}

std::vector<uint8_t> randomBytes(OperandType type, size_t bytes, std::mt19937_64& random) {
  // The buffer starts as zeros, which is all that kZeros needs: it has no branch below and takes
  // no draws from the generator. Bytes at the end that do not fill a whole element stay zero too.
  std::vector<uint8_t> data(bytes, 0);
  const Fill fill = fillOf(type);
  if (fill == Fill::kFloat32) {
    for (size_t at = 0; at + 4 <= bytes; at += 4) {
      const float value = unitReal(random);
      std::memcpy(&data[at], &value, 4);
    }
  } else if (fill == Fill::kFloat16) {
    for (size_t at = 0; at + 2 <= bytes; at += 2) {
      const uint16_t value = halfBits(unitReal(random));
      std::memcpy(&data[at], &value, 2);
    }
  } else if (fill == Fill::kBoolean) {
    // The top bit of a draw gives exactly 0 or 1, so no other byte value reaches a boolean tensor.
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random() >> 63);
  } else if (fill == Fill::kCodes) {
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random() >> 56);
  }
  return data;
}

// ---- Per-layer lines ---------------------------------------------------------------------

// One node's figures as the plug-in reports them after a run.
struct NodeTime {
  uint32_t node = 0;
  std::string operation;
  // Counter ticks: those of one run when parsed from a line, the sum over runs inside
  // PerLayerTotals.
  uint64_t ticks = 0;
};

// "PERLAYERDEBUG: nodeid: 12; op_name: OP_QuantizedConv2d_8; time: 3456"; false for any
// other line.
bool parsePerLayerLine(const std::string& message, NodeTime& time) {
  static const std::string kNode = "PERLAYERDEBUG: nodeid: ";
  static const std::string kName = "; op_name: ";
  static const std::string kTime = "; time: ";
  if (message.compare(0, kNode.size(), kNode) != 0) return false;
  const size_t name = message.find(kName, kNode.size());
  // Searching from the end means an operation name that itself contains the time marker stays
  // whole, and only the last marker separates the figure.
  const size_t at = message.rfind(kTime);
  if (name == std::string::npos || at == std::string::npos || at < name) return false;
  const std::string nodeText = message.substr(kNode.size(), name - kNode.size());
  const std::string timeText = message.substr(at + kTime.size());
  // std::stoull would accept leading spaces, a sign or trailing text, so both fields must be plain
  // digits before they are converted.
  if (nodeText.empty() || timeText.empty() ||
      nodeText.find_first_not_of("0123456789") != std::string::npos ||
      timeText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long node = std::stoull(nodeText);
  if (node > UINT32_MAX) return false;
  time.node = static_cast<uint32_t>(node);
  // The length cannot wrap below zero: the time marker comes after the name marker, and the two
  // texts cannot overlap. In the sample line above, this yields OP_QuantizedConv2d_8.
  time.operation = message.substr(name + kName.size(), at - name - kName.size());
  time.ticks = std::stoull(timeText);
  return true;
}

// Sums the nodes' times over runs, in the order the nodes ran.
class PerLayerTotals {
 public:
  // Each call stands for one run. Calling it with the lines of several runs at once would count
  // them as a single run and inflate the averages that makeProfile derives.
  void add(const std::vector<LogTap::Line>& lines) {
    bool any = false;
    for (const LogTap::Line& line : lines) {
      NodeTime time;
      if (!parsePerLayerLine(line.message, time)) continue;
      any = true;
      auto found = position_.find(time.node);
      if (found == position_.end()) {
        // The index is stored before the push, while totals_.size() is still the place the new
        // entry will take. Later lines for the same node find that place and only add their ticks.
        found = position_.emplace(time.node, totals_.size()).first;
        totals_.push_back({time.node, time.operation, 0});
      }
      totals_[found->second].ticks += time.ticks;
    }
    // Adds 1 when at least one line was a per-layer line and 0 otherwise, so runs that reported
    // nothing do not dilute the averages.
    runs_ += any;
  }
  size_t runs() const { return runs_; }
  const std::vector<NodeTime>& totals() const { return totals_; }

 private:
  std::vector<NodeTime> totals_;
  std::map<uint32_t, size_t> position_;
  size_t runs_ = 0;
};

// ---- Profiles ----------------------------------------------------------------------------

// Where node `node` came from: the host operation whose range holds it, else the graph's
// input side (before the first operation's nodes) or output side (after them).
void attribute(const CompiledGraph& graph, uint32_t node, LayerRecord& record) {
  const std::vector<OperationNodes>& ranges = graph.operationNodes();
  // No ranges means the plug-in did not say which nodes it made for which operation, so the node
  // cannot be placed on the input or output side either.
  if (ranges.empty()) {
    record.hostOperationType = kUnknownOrigin;
    return;
  }
  uint32_t lastOfAll = 0;
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (ranges[k].contains(node)) {
      record.hostOperation = k;
      record.hostOperationType = operationTypeText(graph.model().operations[k].type);
      return;
    }
    lastOfAll = std::max(lastOfAll, ranges[k].last);
  }
  // With ranges 3 to 7 and 8 to 9, node 2 is put on the input side and node 10 on the output side.
  // A node in a gap between ranges also counts as input side, as does every node when no operation
  // has any.
  record.hostOperationType = lastOfAll != 0 && node > lastOfAll ? kGraphOutputOrigin
                                                               : kGraphInputOrigin;
}

// Shares and cumulative shares of records already in their final order.
template <typename Record>
void addShares(std::vector<Record>& records, double total) {
  double cumulative = 0.0;
  for (Record& record : records) {
    record.share = total > 0.0 ? record.milliseconds / total : 0.0;
    cumulative += record.share;
    // Adding rounded shares can end slightly above 1, so the running sum is capped when stored.
    // Times of 6, 3 and 1 out of 10 give cumulative shares of about 0.6, 0.9 and 1.
    record.cumulativeShare = std::min(cumulative, 1.0);
  }
}

std::vector<OperationTypeRecord> byOperationType(const std::vector<LayerRecord>& layers,
                                                 double total) {
  std::map<std::string, OperationTypeRecord> types;
  std::map<std::string, std::vector<size_t>> operations;
  for (const LayerRecord& layer : layers) {
    OperationTypeRecord& type = types[layer.hostOperationType];
    type.type = layer.hostOperationType;
    type.nodes += 1;
    type.milliseconds += layer.milliseconds;
    // One operation can own several nodes, so its index may be pushed more than once. Nodes of the
    // graph's input or output side, or of unknown origin, have no index, and their type ends up
    // with an operation count of 0.
    if (layer.hostOperation) operations[type.type].push_back(*layer.hostOperation);
  }
  std::vector<OperationTypeRecord> records;
  for (auto& [name, type] : types) {
    std::vector<size_t>& indices = operations[name];
    std::sort(indices.begin(), indices.end());
    // Counts distinct operations; std::unique only drops neighbours, hence the sort. Indices 2, 5,
    // 2 become 2, 2, 5 and count as 2.
    type.operations = static_cast<size_t>(std::unique(indices.begin(), indices.end()) -
                                          indices.begin());
    records.push_back(type);
  }
  // Longest first; the map gave them by name, which stable_sort keeps among equals.
  std::stable_sort(records.begin(), records.end(),
                   [](const OperationTypeRecord& a, const OperationTypeRecord& b) {
                     return a.milliseconds > b.milliseconds;
                   });
  addShares(records, total);
  return records;
}

Profile makeProfile(const CompiledGraph& graph, const PerLayerTotals& totals, double runMs) {
  // Besides reporting the missing data, this keeps the division by profile.runs below from
  // dividing by zero.
  if (totals.runs() == 0) {
    throw BenchmarkError("the plug-in reported no per-layer timing for the runs");
  }
  Profile profile;
  profile.runs = totals.runs();
  profile.counterFrequency = kreo::platform::readCounterFrequency();
  profile.runMs = runMs;
  profile.hostOperationsKnown = !graph.operationNodes().empty();
  // Holds pointers into dsp->nodes, so dsp must stay alive and unchanged until the loop over the
  // totals is done. Without a readable DSP graph the map stays empty and the records keep their
  // default execution and no fusion target.
  std::map<uint32_t, const DspNode*> executions;
  std::optional<DspGraph> dsp;
  if (graph.dspGraphId()) dsp = readDspGraph(*graph.dspGraphId());
  if (dsp) {
    for (const DspNode& node : dsp->nodes) executions[node.id] = &node;
  }
  // At a counter frequency of 19200000 Hz, for example, 38400 ticks come to 2 ms.
  const double msPerTick = 1000.0 / static_cast<double>(profile.counterFrequency);
  for (const NodeTime& total : totals.totals()) {
    LayerRecord record;
    record.node = total.node;
    record.operation = total.operation;
    // Averages over all the runs that reported timing, even if this node was absent from some of
    // them.
    record.ticks = static_cast<double>(total.ticks) / static_cast<double>(profile.runs);
    record.milliseconds = record.ticks * msPerTick;
    attribute(graph, total.node, record);
    auto execution = executions.find(total.node);
    if (execution != executions.end()) {
      record.execution = execution->second->execution;
      record.fusedInto = execution->second->fusedInto;
    }
    // The total is the sum of the node times, not the wall time in runMs, and the shares are
    // fractions of this sum. It must be complete before addShares is called.
    profile.totalMs += record.milliseconds;
    profile.layers.push_back(std::move(record));
  }
  // Longest first; the nodes came in the order they ran, which stable_sort keeps among equals.
  std::stable_sort(profile.layers.begin(), profile.layers.end(),
                   [](const LayerRecord& a, const LayerRecord& b) {
                     return a.milliseconds > b.milliseconds;
                   });
  // Has to follow the sort, because each cumulative share covers the records before it in the
  // list.
  addShares(profile.layers, profile.totalMs);
  profile.operationTypes = byOperationType(profile.layers, profile.totalMs);
  return profile;
}

// ---- Runs --------------------------------------------------------------------------------

// The last error line among the lines, or empty.
std::string lastError(const std::vector<LogTap::Line>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->severity >= android::base::ERROR) return it->message;
  }
  return {};
}

// Runs the graph once, catching this thread's lines in `tap`; a failure throws naming the run.
RunOutcome runChecked(CompiledGraph& graph, size_t number, LogTap& tap,
                      std::vector<LogTap::Line>& lines) {
  const RunOutcome outcome = graph.run();
  // The lines are collected before the result code is checked, so that a failure can quote the
  // last error logged.
  lines = tap.take();
  if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
    const std::string reason = lastError(lines);
    throw BenchmarkError("run " + std::to_string(number) + " failed: " +
                         describeResultCode(outcome.code) + (reason.empty() ? "" : ": " + reason));
  }
  return outcome;
}

void requirePerLayerTiming(const CompiledGraph& graph) {
  // Tested before the timing flag so that a graph from the cache gets the message that names the
  // real cause; compiling again with the timing option but the same cache could hit once more.
  if (graph.cacheOutcome() == CacheOutcome::kHit) {
    throw BenchmarkError(
        "the graph was loaded from the cache, and the plug-in times only the nodes of graphs "
        "it builds: compile without the cache for per-layer times");
  }
  if (!graph.perLayerTiming()) {
    throw BenchmarkError(
        "the graph was compiled without per-layer timing (CompileOptions::perLayerTiming, "
        "or the property debug.tessel.perfinfo set to 1)");
  }
}

// Per-layer lines are info lines; without a profile the tap only needs the errors.
android::base::LogSeverity tapSeverity(bool perLayer) {
  // The lower of the two severities wins: a process minimum of INFO stays INFO, while a minimum
  // above ERROR comes down to ERROR so that lastError still has something to find.
  return perLayer ? android::base::INFO
                  : std::min(android::base::GetMinimumLogSeverity(), android::base::ERROR);
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double value : values) sum += value;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// Linear interpolation between the nearest ranks of sorted values.
double percentile(const std::vector<double>& sorted, double fraction) {
  // The values must be sorted and not empty, since size() - 1 would wrap on an empty list. For 10,
  // 20, 30, 40, 50 and a fraction of 0.9 the position is 3.6, giving 40 + 10 * 0.6 = 46.
  const double position = fraction * static_cast<double>(sorted.size() - 1);
  const size_t below = static_cast<size_t>(std::floor(position));
  const size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (sorted[above] - sorted[below]) * (position - static_cast<double>(below));
}

}  // namespace

void fillRandomInputs(CompiledGraph& graph, uint64_t seed) {
  // One generator serves the inputs in order, so the same seed and graph give the same data, while
  // changing the type or size of one input can change what the later ones receive.
  std::mt19937_64 random(seed);
  for (size_t i = 0; i < graph.inputCount(); ++i) {
    const ModelOperand& operand = graph.model().operands[graph.model().inputs[i]];
    const size_t bytes = byteSize(operand.type, operand.dimensions);
    // A size of 0 with dimensions present means some extent is 0, that is, not known. An operand
    // without dimensions passes this check.
    if (bytes == 0 && !operand.dimensions.empty()) {
      throw BenchmarkError("graph input " + std::to_string(i) +
                           " has an unknown extent, so random data cannot fill it: give its data");
    }
    graph.setInput(i, randomBytes(operand.type, bytes, random));
  }
}

LatencyStatistics latencyStatistics(const std::vector<double>& samplesMs) {
  if (samplesMs.empty()) throw BenchmarkError("no run times to summarise");
  // Sorting a copy leaves the caller's samples in run order, which is how benchmarkJson writes
  // them out.
  std::vector<double> sorted = samplesMs;
  std::sort(sorted.begin(), sorted.end());
  LatencyStatistics statistics;
  statistics.count = sorted.size();
  statistics.meanMs = mean(sorted);
  double squares = 0.0;
  for (double value : sorted) squares += (value - statistics.meanMs) * (value - statistics.meanMs);
  // Divides by the number of samples, not by one less, so a single sample gives 0. Samples 1 and 3
  // have mean 2 and deviation 1.
  statistics.stddevMs = std::sqrt(squares / static_cast<double>(sorted.size()));
  statistics.minMs = sorted.front();
  statistics.p50Ms = percentile(sorted, 0.50);
  statistics.p90Ms = percentile(sorted, 0.90);
  statistics.p99Ms = percentile(sorted, 0.99);
  statistics.maxMs = sorted.back();
  return statistics;
}

BenchmarkResult benchmark(CompiledGraph& graph, const BenchmarkOptions& options) {
  if (options.runs == 0) throw BenchmarkError("a benchmark needs at least one measured run");
  // Written as a negation so that NaN, for which every comparison is false, is refused along with
  // negative bounds.
  if (!(options.maxSeconds >= 0.0)) {
    throw BenchmarkError("the time bound must be a number of seconds from 0 up");
  }
  if (options.perLayer) requirePerLayerTiming(graph);
  BenchmarkResult result;
  result.initializationMs = graph.compileMilliseconds();
  result.cache = graph.cacheOutcome();
  result.warmupRuns = options.warmupRuns;
  const size_t total = options.warmupRuns + options.runs;
  LogTap tap(tapSeverity(options.perLayer));
  std::vector<LogTap::Line> lines;
  std::vector<double> warmup;
  // Runs started so far, warm-up included. Progress receives it before the increment, as the
  // number finished, while error messages get it after, so the first run is called run 1.
  size_t made = 0;
  for (size_t i = 0; i < options.warmupRuns; ++i) {
    if (options.progress) options.progress(made, total);
    warmup.push_back(runChecked(graph, ++made, tap, lines).milliseconds);
  }
  PerLayerTotals layers;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < options.runs; ++i) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first measured run is made whatever the bound, so there is at least one sample for the
    // statistics. A bound of 0 means no limit. Time is checked only between runs, so the last one
    // may finish past the bound, and warm-up time does not count.
    if (i > 0 && options.maxSeconds > 0.0 && elapsed >= options.maxSeconds) {
      result.stoppedByTime = true;
      break;
    }
    if (options.progress) options.progress(made, total);
    result.samplesMs.push_back(runChecked(graph, ++made, tap, lines).milliseconds);
    // Only measured runs are added; the lines of warm-up runs are dropped, so the profile covers
    // the same runs as the latency figures.
    if (options.perLayer) layers.add(lines);
  }
  result.firstRunMs = warmup.empty() ? result.samplesMs.front() : warmup.front();
  if (!warmup.empty()) result.warmupMeanMs = mean(warmup);
  result.latency = latencyStatistics(result.samplesMs);
  if (options.perLayer) result.profile = makeProfile(graph, layers, result.latency.meanMs);
  return result;
}

Profile profile(CompiledGraph& graph, size_t runs, size_t warmupRuns) {
  if (runs == 0) throw BenchmarkError("a profile needs at least one run");
  BenchmarkOptions options;
  options.runs = runs;
  options.warmupRuns = warmupRuns;
  options.perLayer = true;
  // The optional is filled whenever perLayer is set and benchmark returns normally; otherwise an
  // exception has already left this function.
  return *benchmark(graph, options).profile;
}

// ---- Forms -------------------------------------------------------------------------------

namespace {

nlohmann::json latencyJson(const BenchmarkResult& result) {
  const LatencyStatistics& l = result.latency;
  return {{"min", l.minMs},   {"median", l.p50Ms}, {"max", l.maxMs}, {"mean", l.meanMs},
          {"std", l.stddevMs}, {"p50", l.p50Ms},    {"p90", l.p90Ms}, {"p99", l.p99Ms}};
}

nlohmann::json optionalNumber(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json layerJson(const LayerRecord& layer) {
  nlohmann::json row;
  row["node"] = layer.node;
  row["op"] = layer.operation;
  // Here "time" is the average number of counter ticks per run; the milliseconds are under "ms".
  row["time"] = layer.ticks;
  row["ms"] = layer.milliseconds;
  row["share"] = layer.share;
  row["cumulative_share"] = layer.cumulativeShare;
  row["host_operation"] =
      layer.hostOperation ? nlohmann::json(*layer.hostOperation) : nlohmann::json(nullptr);
  row["host_type"] = layer.hostOperationType;
  row["execution"] = nodeExecutionName(layer.execution);
  row["fused_into"] = layer.fusedInto ? nlohmann::json(*layer.fusedInto) : nlohmann::json(nullptr);
  return row;
}

nlohmann::json typeJson(const OperationTypeRecord& type) {
  return {{"type", type.type},         {"operations", type.operations},
          {"nodes", type.nodes},       {"ms", type.milliseconds},
          {"share", type.share},       {"cumulative_share", type.cumulativeShare}};
}

// CSV fields: quoted when they hold a separator, a quote or a line break.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  // A quote inside the field is doubled, so a"b,c is written as "a""b,c".
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string number(double value) {
  std::ostringstream text;
  // Nine significant digits, not nine decimals: a third is written as 0.333333333.
  text.precision(9);
  text << value;
  return text.str();
}

}  // namespace

std::string benchmarkJson(const BenchmarkResult& result) {
  nlohmann::json document;
  document["init_ms"] = result.initializationMs;
  document["compile_ms"] = result.initializationMs;
  document["cache"] = cacheOutcomeName(result.cache);
  document["first_run_ms"] = result.firstRunMs;
  document["warmup_runs"] = result.warmupRuns;
  document["warmup_mean_ms"] = optionalNumber(result.warmupMeanMs);
  // The number of runs actually measured, which is below the number asked for when the time bound
  // stopped the benchmark.
  document["runs"] = result.latency.count;
  document["stopped_by"] = result.stoppedByTime ? "time" : "runs";
  document["latency_ms"] = latencyJson(result);
  document["samples_ms"] = result.samplesMs;
  // Without a profile the keys layers, operation_types and per_layer are absent rather than null,
  // so a reader has to test for them.
  if (result.profile) {
    const Profile& p = *result.profile;
    nlohmann::json layers = nlohmann::json::array();
    for (const LayerRecord& layer : p.layers) layers.push_back(layerJson(layer));
    nlohmann::json types = nlohmann::json::array();
    for (const OperationTypeRecord& type : p.operationTypes) types.push_back(typeJson(type));
    document["layers"] = layers;
    document["operation_types"] = types;
    document["per_layer"] = {{"runs", p.runs},
                             {"counter_hz", p.counterFrequency},
                             {"total_ms", p.totalMs},
                             {"run_ms", p.runMs},
                             {"host_operations_known", p.hostOperationsKnown}};
  }
  return document.dump(2);
}

std::string profileCsv(const Profile& profile) {
  std::string text =
      "node,op,ms,share,cumulative_share,host_operation,host_type,execution,fused_into,time\n";
  for (const LayerRecord& layer : profile.layers) {
    // The fields must follow the order of the header above. A missing host operation or fusion
    // target leaves its field empty, which keeps the column count the same in each row.
    text += std::to_string(layer.node) + "," + csvField(layer.operation) + "," +
            number(layer.milliseconds) + "," + number(layer.share) + "," +
            number(layer.cumulativeShare) + "," +
            (layer.hostOperation ? std::to_string(*layer.hostOperation) : "") + "," +
            csvField(layer.hostOperationType) + "," + nodeExecutionName(layer.execution) + "," +
            (layer.fusedInto ? std::to_string(*layer.fusedInto) : "") + "," +
            number(layer.ticks) + "\n";
  }
  return text;
}

std::string operationTypesCsv(const Profile& profile) {
  std::string text = "type,operations,nodes,ms,share,cumulative_share\n";
  for (const OperationTypeRecord& type : profile.operationTypes) {
    text += csvField(type.type) + "," + std::to_string(type.operations) + "," +
            std::to_string(type.nodes) + "," + number(type.milliseconds) + "," +
            number(type.share) + "," + number(type.cumulativeShare) + "\n";
  }
  return text;
}

}  // namespace runtime
}  // namespace kreo
