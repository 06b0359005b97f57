// Benchmarks and per-layer profiles through the real plug-in: the statistics, the run count and
// time bound, random inputs, every DSP node attributed to the host operation it came from (also
// through the cache), the DSP library's elided and fused nodes marked, and the JSON and CSV
// forms.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "kreo/platform/Counter.h"
#include "kreo/runtime/Benchmark.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/Session.h"
#include "kreo/testing/TempDir.h"
#include "RuntimeFixtures.h"

namespace kreo {
namespace runtime {
namespace {

using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// The folder comes from KREO_TEST_DATA. When that is unset, the name is looked up under the
// working directory, so the test must then be started from the data folder.
std::string testData(const std::string& name) {
  const char* folder = std::getenv("KREO_TEST_DATA");
  return std::string(folder ? folder : ".") + "/" + name;
}

// Tests keep their graphs as locals while the session is a fixture member, so each graph is gone
// before the session that compiled it.
class BenchmarkTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = std::make_unique<Session>(); }

  // Fills the inputs right after compiling, so that a test can run the graph at once. A test that
  // needs particular input bytes sets them afterwards, and a model whose inputs cannot be made up
  // has to go to the session directly, because the filling throws.
  std::unique_ptr<CompiledGraph> compile(const Model& model, bool perLayer,
                                         const std::string& cache = "") {
    CompileOptions options;
    options.perLayerTiming = perLayer;
    options.cacheFolder = cache;
    std::unique_ptr<CompiledGraph> graph = session_->compile(model, options);
    fillRandomInputs(*graph);
    return graph;
  }

  std::unique_ptr<Session> session_;
};

// Percentiles interpolate linearly between the sorted samples at rank p * (n - 1). For [1, 2, 3,
// 4], p90 has rank 0.9 * 3 = 2.7, so it is 3 + 0.7 * (4 - 3) = 3.7. The spread divides by n, not n
// - 1: nine 1s and an 11 have mean 2 and variance (9 * 1 + 81) / 10 = 9, so 3. Their p90 has rank
// 8.1, giving 1 + 0.1 * 10 = 2, and p99 has rank 8.91, giving 10.1.
TEST(LatencyStatisticsTest, MeanSpreadAndPercentilesAsNumPyGivesThem) {
  const struct {
    std::vector<double> samples;
    LatencyStatistics expected;
  } cases[] = {
      // numpy.mean/std/percentile of [4, 1, 3, 2]: 2.5, 1.1180..., p50 2.5, p90 3.7, p99 3.97.
      {{4, 1, 3, 2}, {4, 2.5, std::sqrt(1.25), 1, 2.5, 3.7, 3.97, 4}},
      {{7}, {1, 7, 0, 7, 7, 7, 7, 7}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 11}, {10, 2, 3, 1, 1, 2, 10.1, 11}},
  };
  for (const auto& c : cases) {
    const LatencyStatistics s = latencyStatistics(c.samples);
    EXPECT_EQ(s.count, c.expected.count);
    EXPECT_DOUBLE_EQ(s.meanMs, c.expected.meanMs);
    EXPECT_DOUBLE_EQ(s.stddevMs, c.expected.stddevMs);
    EXPECT_DOUBLE_EQ(s.minMs, c.expected.minMs);
    EXPECT_DOUBLE_EQ(s.p50Ms, c.expected.p50Ms);
    // 0.9 and 0.99 have no exact binary form, so the interpolated values get a small absolute
    // tolerance.
    EXPECT_NEAR(s.p90Ms, c.expected.p90Ms, 1e-12);
    EXPECT_NEAR(s.p99Ms, c.expected.p99Ms, 1e-12);
    EXPECT_DOUBLE_EQ(s.maxMs, c.expected.maxMs);
  }
  // No samples means no mean and no percentile, so an empty list is an error and not a row of
  // zeros.
  EXPECT_THROW(latencyStatistics({}), BenchmarkError);
}

TEST_F(BenchmarkTest, RunsWarmUpAndTheFirstRunAreCountedAsAsked) {
  std::unique_ptr<CompiledGraph> graph = compile(clampNetwork(), false);
  std::vector<std::pair<size_t, size_t>> progress;
  BenchmarkOptions options;
  options.runs = 5;
  options.warmupRuns = 2;
  // Collects each call, so that the number of calls can be checked as well as their arguments.
  options.progress = [&](size_t done, size_t total) { progress.emplace_back(done, total); };
  const BenchmarkResult result = benchmark(*graph, options);
  EXPECT_EQ(result.latency.count, 5u);
  // Only the measured runs leave samples; the two warm-up runs show up in their own mean and
  // count.
  EXPECT_EQ(result.samplesMs.size(), 5u);
  EXPECT_EQ(result.warmupRuns, 2u);
  ASSERT_TRUE(result.warmupMeanMs);
  EXPECT_GT(result.firstRunMs, 0.0);
  EXPECT_FALSE(result.stoppedByTime);
  EXPECT_FALSE(result.profile);
  // Compared exactly, because the result has to hand on the time the graph recorded when it was
  // compiled, not a new measurement.
  EXPECT_EQ(result.initializationMs, graph->compileMilliseconds());
  EXPECT_EQ(result.cache, CacheOutcome::kNotUsed);
  EXPECT_LE(result.latency.minMs, result.latency.p50Ms);
  EXPECT_LE(result.latency.p50Ms, result.latency.p90Ms);
  EXPECT_LE(result.latency.p99Ms, result.latency.maxMs);
  // Progress covers warm-up and measured runs together, 2 + 5 = 7. The count passed is that of the
  // runs already done, so the calls go from (0, 7) to (6, 7) and there is none with (7, 7).
  ASSERT_EQ(progress.size(), 7u);
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], std::make_pair(i, size_t{7}));
  }

  // Without warm-up the first run is the first measured one.
  options.warmupRuns = 0;
  // The callback writes to the vector checked above; the second benchmark needs none.
  options.progress = nullptr;
  const BenchmarkResult cold = benchmark(*graph, options);
  EXPECT_FALSE(cold.warmupMeanMs);
  // Exact equality holds because both are the same measurement; a separately timed first run would
  // differ.
  EXPECT_EQ(cold.firstRunMs, cold.samplesMs.front());
}

TEST_F(BenchmarkTest, TheTimeBoundStopsMeasuringAfterAtLeastOneRun) {
  std::unique_ptr<CompiledGraph> graph = compile(clampNetwork(), false);
  BenchmarkOptions options;
  // Far more runs than the bound leaves time for: finishing them all in 0.05 s would take runs of
  // under 0.5 microseconds each.
  options.runs = 100000;
  options.warmupRuns = 0;
  options.maxSeconds = 0.05;
  const BenchmarkResult bounded = benchmark(*graph, options);
  EXPECT_TRUE(bounded.stoppedByTime);
  EXPECT_GE(bounded.latency.count, 1u);
  EXPECT_LT(bounded.latency.count, 100000u);
  // A bound shorter than one run still makes that run.
  options.maxSeconds = 1e-9;
  const BenchmarkResult one = benchmark(*graph, options);
  EXPECT_GE(one.latency.count, 1u);
  // Up to two runs are accepted, so the test requires that measuring ends almost at once without
  // fixing the exact run at which the bound is noticed.
  EXPECT_LE(one.latency.count, 2u);
}

// Each options object has a single bad field and defaults elsewhere, so a throw can be traced to
// that field.
TEST_F(BenchmarkTest, OptionsThatCannotBeHonouredAreRefused) {
  std::unique_ptr<CompiledGraph> graph = compile(clampNetwork(), false);
  BenchmarkOptions none;
  none.runs = 0;
  EXPECT_THROW(benchmark(*graph, none), BenchmarkError);
  BenchmarkOptions negative;
  negative.maxSeconds = -1;
  EXPECT_THROW(benchmark(*graph, negative), BenchmarkError);
  BenchmarkOptions notANumber;
  // NaN compares false with everything, so a check written only as "less than zero" would let it
  // through.
  notANumber.maxSeconds = std::nan("");
  EXPECT_THROW(benchmark(*graph, notANumber), BenchmarkError);
  // Written as try and catch instead of EXPECT_THROW because the message matters too: it has to
  // tell the user what was missing at compilation.
  try {
    profile(*graph);
    ADD_FAILURE() << "a graph compiled without per-layer timing has no profile";
  } catch (const BenchmarkError& error) {
    EXPECT_NE(std::string(error.what()).find("without per-layer timing"), std::string::npos)
        << error.what();
  }
}

TEST_F(BenchmarkTest, AFailedRunEndsTheBenchmarkNamingTheRunAndTheReason) {
  // GATHER with an index past the axis: the DSP refuses the run's data.
  GraphBuilder b;
  // The table has 4 rows along axis 0, so the valid indices are 0 to 3.
  const uint32_t table = b.addOperand(OperandType::TENSOR_QUANT8, {4, 2}, 0.5f, 128);
  const uint32_t axis = b.scalarInt32(0);
  const uint32_t indices = b.addOperand(OperandType::TENSOR_INT32, {2});
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {2, 2}, 0.5f, 128);
  b.addOperation(OperationType::GATHER, {table, axis, indices}, {out})
      .inputs({table, indices})
      .outputs({out});
  std::unique_ptr<CompiledGraph> graph = compile(b.build(), false);
  // Replaces the random indices from compile(). The eight bytes are two little-endian int32
  // values, 7 and 0, and 7 lies past the last row.
  graph->setInput(1, {7, 0, 0, 0, 0, 0, 0, 0});
  BenchmarkOptions options;
  // The bad index is there from the start, so the warm-up run is the one that fails. The message
  // calls it run 1, which means that the numbering includes warm-up.
  options.warmupRuns = 1;
  try {
    benchmark(*graph, options);
    ADD_FAILURE() << "the run must fail";
  } catch (const BenchmarkError& error) {
    const std::string text = error.what();
    // rfind from position 0 can only match at the start, so this is a prefix test; the text after
    // the prefix is the reason, checked next.
    EXPECT_EQ(text.rfind("run 1 failed: code 1 (failure): ", 0), 0u) << text;
    EXPECT_NE(text.find("outside"), std::string::npos) << text;
  }
}

TEST_F(BenchmarkTest, RandomInputsAreTheSameForTheSameSeedAndFitTheirTypes) {
  // The graph's input is also its first output, which reads back the input's bytes.
  Model model = clampNetwork();
  // Listing operand 0 as an output makes the input readable through outputBytes(0); operand 3
  // stays an output as well.
  model.outputs = {0, 3};
  std::unique_ptr<CompiledGraph> graph = compile(model, false);
  // The output only shows the current input after a run, so each look at the bytes runs the graph
  // again.
  auto inputBytes = [&] {
    EXPECT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
    return graph->outputBytes(0);
  };
  // These bytes come from the fill inside compile(), which passes no seed. Matching them with
  // kBenchmarkSeed below also shows that this is the seed used by default.
  const std::vector<uint8_t> first = inputBytes();
  fillRandomInputs(*graph, kBenchmarkSeed);
  EXPECT_EQ(inputBytes(), first);
  fillRandomInputs(*graph, kBenchmarkSeed + 1);
  EXPECT_NE(inputBytes(), first);
  std::vector<float> values(first.size() / sizeof(float));
  std::memcpy(values.data(), first.data(), first.size());
  std::set<float> distinct(values.begin(), values.end());
  // A constant fill would pass the seed comparison and the range check, so at least two different
  // values are required.
  EXPECT_GT(distinct.size(), 1u);
  // The range is half open: -1 may occur, 1 may not.
  for (float value : values) {
    EXPECT_GE(value, -1.0f);
    EXPECT_LT(value, 1.0f);
  }

  // An input of unknown batch cannot be made up.
  Model unknown = clampNetwork();
  // An extent of 0 stands for unknown. It is set in both the current and the original extents, and
  // on operands 0 to 3 alike, so that the model stays consistent from input to output.
  for (uint32_t k : {0u, 1u, 2u, 3u}) {
    unknown.operands[k].dimensions[0] = unknown.operands[k].originalDimensions[0] = 0;
  }
  // Goes past the fixture's compile(), whose own fill would throw before the expectation below is
  // reached.
  std::unique_ptr<CompiledGraph> open = session_->compile(unknown);
  EXPECT_THROW(fillRandomInputs(*open), BenchmarkError);
}

TEST_F(BenchmarkTest, PerLayerTimingIsOnlyForTheCompileThatAsksForIt) {
  // Cleared first, so that a value set by whoever started the tests cannot upset the check further
  // down that the variable is absent again.
  unsetenv("DEBUG_TESSEL_PERFINFO");
  std::unique_ptr<CompiledGraph> timed = compile(clampNetwork(), true);
  EXPECT_TRUE(timed->perLayerTiming());
  EXPECT_EQ(std::getenv("DEBUG_TESSEL_PERFINFO"), nullptr) << "the environment is put back";
  // Compiled after the timed graph in the same session, which shows that the setting does not
  // carry over to the next compile.
  std::unique_ptr<CompiledGraph> plain = compile(clampNetwork(), false);
  EXPECT_FALSE(plain->perLayerTiming());
}

TEST_F(BenchmarkTest, EveryNodeIsAttributedAndTheSharesAddUp) {
  const Model model = clampNetwork();
  std::unique_ptr<CompiledGraph> graph = compile(model, true);
  // The plug-in said which nodes each operation became: ranges in operation order.
  const std::vector<OperationNodes>& ranges = graph->operationNodes();
  ASSERT_EQ(ranges.size(), model.operations.size());
  // The ranges have to follow each other without gap or overlap: if one operation ends at node 5,
  // the next starts at 6. A node then belongs to at most one operation, which the attribution
  // below depends on.
  for (size_t k = 0; k < ranges.size(); ++k) {
    ASSERT_NE(ranges[k].first, 0u) << k;
    EXPECT_LE(ranges[k].first, ranges[k].last);
    if (k > 0) {
      EXPECT_EQ(ranges[k].first, ranges[k - 1].last + 1) << k;
    }
  }

  const Profile p = profile(*graph, 4, 1);
  EXPECT_EQ(p.runs, 4u);
  EXPECT_TRUE(p.hostOperationsKnown);
  EXPECT_EQ(p.counterFrequency, kreo::platform::readCounterFrequency());
  ASSERT_FALSE(p.layers.empty());
  std::map<std::string, std::set<uint32_t>> nodesByType;
  // Starts at the first layer's own time, so the first comparison holds trivially and the later
  // ones check the descending order.
  double previous = p.layers.front().milliseconds;
  double shares = 0.0;
  for (const LayerRecord& layer : p.layers) {
    EXPECT_LE(layer.milliseconds, previous) << "longest first";
    previous = layer.milliseconds;
    // Ticks divided by ticks per second, times 1000: at 1 MHz, 500 ticks are 0.5 ms.
    EXPECT_NEAR(layer.milliseconds, layer.ticks * 1000.0 / p.counterFrequency, 1e-12);
    shares += layer.share;
    // The running sum is capped at 1 because rounding can carry it slightly past.
    EXPECT_NEAR(layer.cumulativeShare, std::min(shares, 1.0), 1e-9);
    // Collected for each layer, with or without a host operation, so that the graph's own input
    // and output nodes can be looked up by their origin names.
    nodesByType[layer.hostOperationType].insert(layer.node);
    if (layer.hostOperation) {
      EXPECT_TRUE(ranges[*layer.hostOperation].contains(layer.node)) << layer.node;
      EXPECT_EQ(layer.hostOperationType,
                vorn::tessel::operationTypeName(model.operations[*layer.hostOperation].type));
    }
    EXPECT_NE(layer.execution, NodeExecution::kUnknown) << "the project's DSP library says";
  }
  // If no ticks were counted at all there is no total to divide by. The shares need not add up to
  // 1 then, and the last cumulative share is expected to be 0.
  if (p.totalMs > 0) {
    EXPECT_NEAR(shares, 1.0, 1e-9);
  }
  EXPECT_NEAR(p.layers.back().cumulativeShare, p.totalMs > 0 ? 1.0 : 0.0, 1e-9);
  // The input node before the operations' nodes, the output node after them.
  for (const char* type : {"QUANTIZE", "RELU6", "DEQUANTIZE", kGraphInputOrigin, kGraphOutputOrigin}) {
    EXPECT_EQ(nodesByType.count(type), 1u) << type;
  }
  for (uint32_t node : nodesByType[kGraphInputOrigin]) EXPECT_LT(node, ranges.front().first);
  for (uint32_t node : nodesByType[kGraphOutputOrigin]) EXPECT_GT(node, ranges.back().last);

  // The summary by type holds every node once, with one operation a type here.
  size_t nodes = 0;
  double total = 0.0;
  for (const OperationTypeRecord& type : p.operationTypes) {
    EXPECT_EQ(type.nodes, nodesByType[type.type].size()) << type.type;
    // The origins of nodes that belong to no host operation are written in parentheses, such as
    // "(graph input)"; operation type names are not. Such entries count nodes but no operations.
    const bool host = type.type[0] != '(';
    EXPECT_EQ(type.operations, host ? 1u : 0u) << type.type;
    nodes += type.nodes;
    total += type.milliseconds;
  }
  // With the per-type counts above, this shows that no node is left out of the summary or counted
  // under two types.
  EXPECT_EQ(nodes, p.layers.size());
  EXPECT_NEAR(total, p.totalMs, 1e-9);
}

TEST_F(BenchmarkTest, ElidedAndFusedNodesAreMarked) {
  // A 1x1 convolution: its filter's re-layout reads a constant (elided: the convolution reads
  // the constant), and its bias and requantization are an output stage the convolution's
  // kernel writes (fused).
  const Model model = readJsonModel(testData("models/conv1x1.json")).model;
  std::unique_ptr<CompiledGraph> graph = compile(model, true);
  ASSERT_TRUE(graph->dspGraphId());
  const Profile p = profile(*graph, 2, 0);
  std::map<std::string, const LayerRecord*> byOperation;
  // The map points into p.layers, so the profile has to stay unchanged while the map is used.
  for (const LayerRecord& layer : p.layers) byOperation[layer.operation] = &layer;
  ASSERT_TRUE(byOperation.count("OP_QuantizedConv2d_8"));
  ASSERT_TRUE(byOperation.count("OP_QuantizedTranspose_8"));
  ASSERT_TRUE(byOperation.count("OP_QuantizedBiasAdd_32"));
  const LayerRecord& conv = *byOperation["OP_QuantizedConv2d_8"];
  EXPECT_EQ(conv.execution, NodeExecution::kRan);
  EXPECT_EQ(byOperation["OP_QuantizedTranspose_8"]->execution, NodeExecution::kElided);
  // An elided node keeps its record but has no time of its own.
  EXPECT_EQ(byOperation["OP_QuantizedTranspose_8"]->ticks, 0.0);
  for (const char* stage : {"OP_QuantizedBiasAdd_32", "OP_Requantize_32to8"}) {
    const LayerRecord& step = *byOperation[stage];
    EXPECT_EQ(step.execution, NodeExecution::kFused) << stage;
    // A fused stage names the node whose kernel did its work; the time is found there, and the
    // stage's own is 0.
    EXPECT_EQ(step.fusedInto, conv.node) << stage;
    EXPECT_EQ(step.ticks, 0.0) << stage;
    // One host operation became several DSP nodes, and the fused ones are still attributed to it.
    EXPECT_EQ(step.hostOperationType, "CONV_2D") << stage;
  }
}

TEST_F(BenchmarkTest, AGraphFromTheCacheHasNoProfileAndSaysWhy) {
  // The plug-in times the nodes of graphs it builds; a loaded blob carries no node count.
  kreo::testing::TempDir scratch;
  const std::string cache = scratch.file("cache");
  // The first compile finds the folder empty, so it builds the graph and can time it. The second
  // uses the same model, options and folder, which is what makes it a hit.
  std::unique_ptr<CompiledGraph> miss = compile(clampNetwork(), true, cache);
  ASSERT_EQ(miss->cacheOutcome(), CacheOutcome::kMiss);
  EXPECT_TRUE(miss->perLayerTiming());
  EXPECT_NO_THROW(profile(*miss, 1, 0));
  std::unique_ptr<CompiledGraph> hit = compile(clampNetwork(), true, cache);
  ASSERT_EQ(hit->cacheOutcome(), CacheOutcome::kHit);
  EXPECT_FALSE(hit->perLayerTiming());
  // The mapping from operations to nodes is made while building, so a loaded graph has none, even
  // though per-layer timing was asked for.
  EXPECT_TRUE(hit->operationNodes().empty());
  try {
    profile(*hit, 1, 0);
    ADD_FAILURE() << "a loaded graph has no per-layer times";
  } catch (const BenchmarkError& error) {
    EXPECT_NE(std::string(error.what()).find("loaded from the cache"), std::string::npos)
        << error.what();
  }
  // Its latency is measured as any graph's, with the load as its initialisation.
  const BenchmarkResult result = benchmark(*hit);
  EXPECT_EQ(result.cache, CacheOutcome::kHit);
  EXPECT_EQ(result.initializationMs, hit->compileMilliseconds());
}

TEST_F(BenchmarkTest, TheJsonKeepsTheEarlierKeysAndTheCsvHasALineANode) {
  std::unique_ptr<CompiledGraph> graph = compile(clampNetwork(), true);
  BenchmarkOptions options;
  options.runs = 3;
  options.warmupRuns = 1;
  options.perLayer = true;
  const BenchmarkResult result = benchmark(*graph, options);
  // parse() throws on malformed text, so this also checks that the output is valid JSON.
  const nlohmann::json json = nlohmann::json::parse(benchmarkJson(result));
  for (const char* key : {"compile_ms", "init_ms", "cache", "first_run_ms", "warmup_mean_ms",
                          "warmup_runs", "runs", "stopped_by", "latency_ms", "samples_ms",
                          "layers", "operation_types", "per_layer"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  for (const char* key : {"min", "median", "max", "mean", "std", "p50", "p90", "p99"}) {
    EXPECT_TRUE(json["latency_ms"].contains(key)) << key;
  }
  EXPECT_EQ(json["runs"], 3);
  // One value under two names, so readers of either key get the same number.
  EXPECT_EQ(json["latency_ms"]["median"], json["latency_ms"]["p50"]);
  EXPECT_EQ(json["stopped_by"], "runs");
  // The profile is present because perLayer was set; without it the optional would be empty.
  ASSERT_EQ(json["layers"].size(), result.profile->layers.size());
  for (const char* key : {"node", "op", "time", "ms", "share", "cumulative_share",
                          "host_operation", "host_type", "execution", "fused_into"}) {
    // contains() is also true for a null value, so a layer with no host operation or fusion target
    // must still write its keys.
    EXPECT_TRUE(json["layers"][0].contains(key)) << key;
  }

  const std::string csv = profileCsv(*result.profile);
  std::istringstream lines(csv);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header,
            "node,op,ms,share,cumulative_share,host_operation,host_type,execution,fused_into,time");
  size_t rows = 0;
  for (std::string line; std::getline(lines, line);) {
    ++rows;
    // Ten columns make nine separators. Counting commas is enough only while no field in these
    // rows holds one, since a quoted comma would be counted too.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 9) << line;
  }
  EXPECT_EQ(rows, result.profile->layers.size());
  // Origins carry no separator, but a field that does is quoted.
  EXPECT_NE(operationTypesCsv(*result.profile).find("(graph input),0,"), std::string::npos);
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
