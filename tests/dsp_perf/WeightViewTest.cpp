// Fully connected nodes whose constant weights reach them through a transpose (and, for
// signed codes, the cast to unsigned ones) read the constant directly; prepare leaves those
// nodes out. The sums must be the very integers of the path that runs them, the left-out nodes
// must cost no buffer and no time, and any other reader of the re-laid weights keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "KernelPathTest.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

constexpr const char* kLeftOut = " left out: ";

// What else reads the re-laid weights besides the fully connected node.
enum class Also {
  kNothing,           // left out
  kSecondLayer,       // a second fully connected node over the same weights: left out
  kOutputReadsData,   // the graph output: run
  kOutputReadsRange,  // the graph output reads the transpose's range: run
  kReluReadsData,     // another kind of node: run
};

bool leftOut(Also also) { return also == Also::kNothing || also == Also::kSecondLayer; }

enum class Fill {
  kRandom,
  // Data rows alternately all 255 and all 0, unit 0's weights all 255: with the data zero
  // point 128 and the weights' 0 and enough inputs, unit 0's sums pass both int32 bounds.
  kPastInt32,
};

struct Layer {
  const char* name;
  uint32_t rows, inputs, units;
  int32_t dataZero, weightZero;
  bool signedWeights;
  Also also = Also::kNothing;
  Fill fill = Fill::kRandom;
};

// Ranges of step 1/16 with the given zero point.
float rangeMin(int32_t zero) { return -static_cast<float>(zero) / 16.0f; }
float rangeMax(int32_t zero) { return static_cast<float>(255 - zero) / 16.0f; }

struct LayerData {
  std::vector<uint8_t> data;     // rows x inputs
  std::vector<uint8_t> weights;  // units x inputs, as the host gives them (signed codes as bytes)
};

LayerData makeData(const Layer& c, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> code(0, 255);
  LayerData d;
  d.data.resize(uint64_t{c.rows} * c.inputs);
  d.weights.resize(uint64_t{c.units} * c.inputs);
  for (uint8_t& v : d.data) v = static_cast<uint8_t>(code(random));
  for (uint8_t& v : d.weights) v = static_cast<uint8_t>(code(random));
  if (c.fill == Fill::kPastInt32) {
    for (uint32_t r = 0; r < c.rows; ++r) {
      std::fill_n(d.data.begin() + uint64_t{r} * c.inputs, c.inputs, r % 2 == 0 ? 255 : 0);
    }
    // Unsigned code 255 whichever way the bytes are read.
    std::fill_n(d.weights.begin(), c.inputs, c.signedWeights ? 0x7f : 0xff);
  }
  return d;
}

// The sums by the formula, in 64 bits, saturated to int32.
std::vector<int32_t> directSums(const Layer& c, const LayerData& d) {
  std::vector<int32_t> sums;
  for (uint32_t r = 0; r < c.rows; ++r) {
    for (uint32_t u = 0; u < c.units; ++u) {
      int64_t sum = 0;
      for (uint32_t i = 0; i < c.inputs; ++i) {
        const int32_t x = d.data[uint64_t{r} * c.inputs + i] - c.dataZero;
        const uint8_t byte = d.weights[uint64_t{u} * c.inputs + i];
        const int32_t w = (c.signedWeights ? byte ^ 0x80 : byte) - c.weightZero;
        sum += int64_t{x} * w;
      }
      sums.push_back(static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, sum))));
    }
  }
  return sums;
}

// The graph the plug-in builds for a fully connected layer over constant weights: the weights
// as given (units x inputs), a transpose to inputs x units, for signed codes the cast, then the
// layer. Node ids in append order from 1.
struct LayerGraph {
  std::unique_ptr<GraphBuilder> g;
  uint32_t weightsNode = 0, transpose = 0, cast = 0, layer = 0, secondLayer = 0;
  uint32_t outputs = 1;  // records the output node takes

  LayerGraph(osprin_nn_handle handle, const Layer& c, const LayerData& d)
      : g(new GraphBuilder(handle)) {
    const uint32_t in = g->node(OP_INPUT, {}, {descriptor(1, 1, c.rows, c.inputs, 1)});
    const osprin_nn_input weights = g->constant(1, 1, c.units, c.inputs, d.weights.data(),
                                                static_cast<uint32_t>(d.weights.size()));
    weightsNode = weights.src_id;
    const osprin_nn_input wMin = g->scalar(rangeMin(c.weightZero));
    const osprin_nn_input wMax = g->scalar(rangeMax(c.weightZero));
    transpose = g->node(OP_QuantizedTranspose_8, {weights, g->int32s({1, 0}), wMin, wMax},
                        quantizedOutputs(1, 1, c.inputs, c.units));
    osprin_nn_input relaid{transpose, 0};
    if (c.signedWeights) {
      cast = g->node(OP_CastSignedToUnsigned8, {relaid, wMin, wMax},
                     quantizedOutputs(1, 1, c.inputs, c.units));
      relaid = {cast, 0};
    }
    const osprin_nn_input dMin = g->scalar(rangeMin(c.dataZero));
    const osprin_nn_input dMax = g->scalar(rangeMax(c.dataZero));
    const std::vector<osprin_nn_output> sums = {descriptor(1, 1, c.rows, c.units, 4),
                                                rangeDescriptor(), rangeDescriptor()};
    layer = g->node(OP_QuantizedFullyConnected_8, {{in, 0}, relaid, dMin, dMax, wMin, wMax}, sums);
    std::vector<osprin_nn_input> out = {{layer, 0}};
    switch (c.also) {
      case Also::kNothing: break;
      case Also::kSecondLayer:
        secondLayer = g->node(OP_QuantizedFullyConnected_8, {{in, 0}, relaid, dMin, dMax, wMin, wMax}, sums);
        out.push_back({secondLayer, 0});
        break;
      case Also::kOutputReadsData: out.push_back(relaid); break;
      case Also::kOutputReadsRange: out.push_back({transpose, 1}); break;
      case Also::kReluReadsData:
        g->node(OP_QuantizedRelu_8, {relaid, wMin, wMax}, quantizedOutputs(1, 1, c.inputs, c.units));
        break;
    }
    g->node(OP_OUTPUT, out, {});
    outputs = static_cast<uint32_t>(out.size());
  }
};

// Runs the graph once; the second record gets what the output node reads besides the sums.
ViewRun runLayer(osprin_nn_handle handle, uint32_t graph, const Layer& c, const LayerData& d,
                 uint32_t outputs) {
  return runViewGraph(handle, graph, d.data, {1, 1, c.rows, c.inputs}, uint64_t{c.rows} * c.units,
                      uint64_t{c.inputs} * c.units, outputs, c.also == Also::kSecondLayer);
}

class WeightViewTest : public KernelPathTest {};

// Odd input and unit counts leave partial vector steps and unit tiles; rows of 5, 6, 7 and 9
// leave every remainder of the four-row tiles; 70001 inputs cross two int32 blocks.
const Layer kLayers[] = {
    {"one_row_odd_sizes", 1, 37, 21, 64, 120, false},
    {"one_row_odd_sizes_signed", 1, 37, 21, 64, 120, true},
    {"zero_points_0", 5, 17, 5, 0, 0, false},
    {"zero_points_128_signed", 6, 100, 9, 128, 128, true},
    {"zero_points_255", 7, 33, 7, 255, 255, false},
    {"zero_points_255_signed", 9, 64, 13, 255, 255, true},
    {"one_input", 3, 1, 3, 0, 128, false},
    {"wide_rows", 2, 70001, 3, 200, 30, false},
    {"past_int32_bounds", 2, 70000, 3, 128, 0, false, Also::kNothing, Fill::kPastInt32},
    {"past_int32_bounds_signed", 2, 70000, 3, 128, 0, true, Also::kNothing, Fill::kPastInt32},
    {"second_layer", 3, 40, 11, 10, 20, false, Also::kSecondLayer},
    {"second_layer_signed", 3, 40, 11, 10, 20, true, Also::kSecondLayer},
    {"output_reads_relaid", 3, 40, 11, 10, 20, false, Also::kOutputReadsData},
    {"output_reads_cast", 3, 40, 11, 10, 20, true, Also::kOutputReadsData},
    {"output_reads_range", 3, 40, 11, 10, 20, false, Also::kOutputReadsRange},
    {"relu_reads_relaid", 3, 40, 11, 10, 20, false, Also::kReluReadsData},
    {"relu_reads_cast", 3, 40, 11, 10, 20, true, Also::kReluReadsData},
};

// Each layer is run as built and, as the path that runs the transpose, with the graph output
// also reading the re-laid weights: both give the formula's sums, and that path's re-laid
// bytes are the transpose of the constant.
TEST_P(WeightViewTest, SumsAreThoseOfThePathThatRunsTheRelayout) {
  uint32_t seed = 1;
  for (const Layer& c : kLayers) {
    SCOPED_TRACE(c.name);
    const LayerData d = makeData(c, seed++);
    const std::vector<int32_t> expected = directSums(c, d);
    if (c.fill == Fill::kPastInt32) {
      EXPECT_EQ(INT32_MAX, expected[0]);
      EXPECT_EQ(INT32_MIN, expected[c.units]);
    }

    LayerGraph built(handle_, c, d);
    ASSERT_EQ(0, built.g->prepare()) << built.g->log();
    EXPECT_EQ(leftOut(c.also), built.g->log().find(kLeftOut) != std::string::npos) << built.g->log();
    // Only weights the layer alone reads are held by its packing alone; either way the node
    // view gives back the bytes appended.
    EXPECT_EQ(c.also == Also::kNothing, constantHeld(built.g->graph(), built.weightsNode));
    EXPECT_EQ(d.weights, constantBytes(built.g->graph(), built.weightsNode));
    const ViewRun got = runLayer(handle_, built.g->graph(), c, d, built.outputs);
    expectSums(expected, got.sums);
    if (c.also == Also::kSecondLayer) expectSums(expected, got.secondSums);

    Layer running = c;
    running.also = Also::kOutputReadsData;
    LayerGraph reference(handle_, running, d);
    ASSERT_EQ(0, reference.g->prepare()) << reference.g->log();
    ASSERT_EQ(std::string::npos, reference.g->log().find(kLeftOut));
    const ViewRun ran = runLayer(handle_, reference.g->graph(), running, d, reference.outputs);
    EXPECT_EQ(ran.sums, got.sums);
    for (uint32_t u = 0; u < c.units; ++u) {
      for (uint32_t i = 0; i < c.inputs; ++i) {
        const uint8_t byte = d.weights[uint64_t{u} * c.inputs + i];
        ASSERT_EQ(c.signedWeights ? byte ^ 0x80 : byte, ran.relaid[uint64_t{i} * c.units + u])
            << "input " << i << " unit " << u;
      }
    }
  }
}

// The left-out nodes hold no buffer (the plan is far below the weights' size) and report their
// runs with no counter ticks; the test interface still shows every node as appended.
TEST_P(WeightViewTest, LeftOutNodesHoldNoBufferAndTakeNoTime) {
  for (const bool signedWeights : {false, true}) {
    SCOPED_TRACE(signedWeights ? "signed" : "unsigned");
    const Layer c{"buffers", 2, 1000, 64, 3, 250, signedWeights};
    const uint64_t weightBytes = uint64_t{c.units} * c.inputs;
    const LayerData d = makeData(c, 77);
    LayerGraph built(handle_, c, d);
    ASSERT_EQ(0, built.g->prepare()) << built.g->log();
    EXPECT_LT(plannedBytes(built.g->log()), weightBytes / 4) << built.g->log();

    Layer running = c;
    running.also = Also::kOutputReadsData;
    LayerGraph reference(handle_, running, d);
    ASSERT_EQ(0, reference.g->prepare()) << reference.g->log();
    EXPECT_GE(plannedBytes(reference.g->log()), weightBytes) << reference.g->log();

    for (int run = 0; run < 3; ++run) runLayer(handle_, built.g->graph(), c, d, built.outputs);
    const int nodes = osprin_test_node_count(built.g->graph());
    std::vector<osprin_nn_perfinfo> perf(static_cast<size_t>(nodes));
    uint32_t count = 0;
    ASSERT_EQ(0, osprin_nn_domains_get_perfinfo(handle_, built.g->graph(), perf.data(),
                                                static_cast<uint32_t>(perf.size()), &count));
    bool sawTranspose = false, sawLayer = false;
    for (uint32_t i = 0; i < count; ++i) {
      const osprin_nn_perfinfo& p = perf[i];
      const uint64_t ticks = uint64_t{p.counter_hi} << 32 | p.counter_lo;
      EXPECT_EQ(3u, p.executions) << "node " << p.node_id;
      if (p.node_id == built.transpose || (built.cast != 0 && p.node_id == built.cast)) {
        sawTranspose = true;
        EXPECT_EQ(0u, ticks) << "node " << p.node_id;
      }
      sawLayer = sawLayer || p.node_id == built.layer;
    }
    EXPECT_TRUE(sawTranspose && sawLayer);

    osprin_test_node node{};
    ASSERT_EQ(0, osprin_test_node_at(built.g->graph(), built.transpose - 1, &node));
    EXPECT_EQ(built.transpose, node.node_id);
    EXPECT_EQ(uint32_t{OP_QuantizedTranspose_8}, node.operation);
    std::vector<uint8_t> constant(weightBytes);
    uint32_t length = 0;
    ASSERT_EQ(0, osprin_test_const_data(built.g->graph(), 2, constant.data(),
                                        static_cast<uint32_t>(constant.size()), &length));
    EXPECT_EQ(weightBytes, length);
    EXPECT_EQ(d.weights, constant);
  }
}

// A serialized graph holds the nodes as appended; the loaded one prepares them again, leaves
// the same nodes out and gives the same sums.
TEST_P(WeightViewTest, LoadedGraphLeavesTheRelayoutOutAgain) {
  for (const bool signedWeights : {false, true}) {
    SCOPED_TRACE(signedWeights ? "signed" : "unsigned");
    const Layer c{"serialized", 3, 300, 40, 90, 140, signedWeights};
    const LayerData d = makeData(c, 5);
    LayerGraph built(handle_, c, d);
    ASSERT_EQ(0, built.g->prepare()) << built.g->log();
    const ViewRun original = runLayer(handle_, built.g->graph(), c, d, built.outputs);

    // The blob carries the weights as appended, though the graph holds them only in its
    // packing, and the loaded graph, holding them the same way, serializes to the same blob.
    std::vector<uint8_t> blob = serialized(handle_, built.g->graph());
    ASSERT_TRUE(constantHeld(built.g->graph(), built.weightsNode));
    EXPECT_NE(blob.end(), std::search(blob.begin(), blob.end(), d.weights.begin(), d.weights.end()));
    const uint32_t size = static_cast<uint32_t>(blob.size());
    uint32_t copy = 0, error = 99;
    ASSERT_EQ(0, osprin_nn_domains_deserialize(handle_, blob.data(), size, &copy, &error)) << libraryLog();
    ASSERT_NE(0u, copy);
    EXPECT_TRUE(constantHeld(copy, built.weightsNode));
    EXPECT_EQ(d.weights, constantBytes(copy, built.weightsNode));
    EXPECT_EQ(blob, serialized(handle_, copy));
    const std::string log = graphLog(handle_, copy);
    EXPECT_NE(std::string::npos, log.find(kLeftOut)) << log;
    EXPECT_LT(plannedBytes(log), uint64_t{c.units} * c.inputs) << log;
    const ViewRun loaded = runLayer(handle_, copy, c, d, built.outputs);
    EXPECT_EQ(original.sums, loaded.sums);
    expectSums(directSums(c, d), loaded.sums);
    EXPECT_EQ(0, osprin_nn_domains_teardown(handle_, copy));
  }
}

// Weights given at run time (a graph input) are re-laid by a transpose that runs on every
// request, read by the node for weights computed in the graph.
TEST_P(WeightViewTest, WeightsGivenAtRunTimeKeepTheirTranspose) {
  const Layer c{"run_time_weights", 3, 45, 7, 33, 200, false};
  const LayerData d = makeData(c, 9);
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, c.rows, c.inputs, 1),
                                            descriptor(1, 1, c.units, c.inputs, 1)});
  const osprin_nn_input wMin = g.scalar(rangeMin(c.weightZero));
  const osprin_nn_input wMax = g.scalar(rangeMax(c.weightZero));
  const uint32_t transpose = g.node(OP_QuantizedTranspose_8, {{in, 1}, g.int32s({1, 0}), wMin, wMax},
                                    quantizedOutputs(1, 1, c.inputs, c.units));
  const uint32_t layer = g.node(
      OP_QuantizedFullyConnectedDynamic_8,
      {{in, 0}, {transpose, 0}, g.scalar(rangeMin(c.dataZero)), g.scalar(rangeMax(c.dataZero)), wMin, wMax},
      {descriptor(1, 1, c.rows, c.units, 4), rangeDescriptor(), rangeDescriptor()});
  g.node(OP_OUTPUT, {{layer, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  EXPECT_EQ(std::string::npos, g.log().find(kLeftOut)) << g.log();

  std::vector<uint8_t> data = d.data, weights = d.weights;
  std::vector<int32_t> sums(uint64_t{c.rows} * c.units, 0x5a5a5a5a);
  std::vector<osprin_nn_tensordef> ins = {
      record(data.data(), static_cast<int32_t>(data.size()), 1, 1, c.rows, c.inputs),
      record(weights.data(), static_cast<int32_t>(weights.size()), 1, 1, c.units, c.inputs)};
  std::vector<osprin_nn_tensordef> outs = {
      record(sums.data(), static_cast<int32_t>(sums.size() * 4), 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  ASSERT_EQ(0u, status);
  expectSums(directSums(c, d), sums);
}

INSTANTIATE_TEST_SUITE_P(EveryPath, WeightViewTest, kEveryKernelPath, kernelPathName);

}  // namespace
}  // namespace dsptest
