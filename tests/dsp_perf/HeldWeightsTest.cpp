// A layer that alone reads its constant weights, packed whole at prepare, holds them once: the
// graph lets the bytes go and the packing gives them back, exactly, to the node view and to a
// blob, on every kernel path. Weights that something else reads as well keep their bytes.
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

struct HeldCase {
  const char* name;
  uint32_t operation;
  uint32_t height, width, inDepth;        // the data
  uint32_t filter[4];                     // the constant's extents, as the layer reads them
  uint32_t outDepth;
  bool secondReader;                      // the graph output reads the weights too
  bool rangeComputed = false;             // the filter's range comes from a node: packed at run
};

// Held when the layer alone reads them and packs them once, at prepare.
bool heldExpected(const HeldCase& c) { return !c.secondReader && !c.rangeComputed; }

const HeldCase kHeld[] = {
    {"depthwise_3x3", OP_QuantizedDepthwiseConv2d_8, 6, 5, 35, {3, 3, 35, 1}, 35, false},
    {"depthwise_multiplier_2", OP_QuantizedDepthwiseConv2d_8, 4, 4, 3, {3, 3, 3, 2}, 6, false},
    {"conv_3x3_odd_channels", OP_QuantizedConv2d_8, 5, 6, 13, {3, 3, 13, 19}, 19, false},
    {"conv_pointwise", OP_QuantizedConv2d_8, 3, 3, 67, {1, 1, 67, 33}, 33, false},
    {"fully_connected", OP_QuantizedFullyConnected_8, 1, 2, 129, {1, 1, 129, 17}, 17, false},
    // Weights of 4 KiB and more, whose bytes the graph keeps in blocks until it lets them go.
    {"depthwise_wide", OP_QuantizedDepthwiseConv2d_8, 3, 3, 512, {3, 3, 512, 1}, 512, false},
    {"conv_wide", OP_QuantizedConv2d_8, 4, 4, 32, {3, 3, 32, 19}, 19, false},
    {"depthwise_read_twice", OP_QuantizedDepthwiseConv2d_8, 6, 5, 35, {3, 3, 35, 1}, 35, true},
    {"conv_wide_read_twice", OP_QuantizedConv2d_8, 4, 4, 32, {3, 3, 32, 19}, 19, true},
    {"conv_read_twice", OP_QuantizedConv2d_8, 5, 6, 13, {3, 3, 13, 19}, 19, true},
    // Weights of 64 KiB and more, which a load copies on the workers when it copies them.
    {"conv_wider", OP_QuantizedConv2d_8, 3, 3, 128, {3, 3, 128, 64}, 64, false},
    {"conv_wider_read_twice", OP_QuantizedConv2d_8, 3, 3, 128, {3, 3, 128, 64}, 64, true},
    // Packed at every run from the constant's own bytes, which the graph keeps.
    {"conv_range_computed", OP_QuantizedConv2d_8, 5, 6, 13, {3, 3, 13, 19}, 19, false, true},
    {"depthwise_range_computed", OP_QuantizedDepthwiseConv2d_8, 6, 5, 35, {3, 3, 35, 1}, 35, false, true},
    {"fully_connected_range_computed", OP_QuantizedFullyConnected_8, 1, 2, 129, {1, 1, 129, 17}, 17, false, true},
    {"conv_wider_range_computed", OP_QuantizedConv2d_8, 3, 3, 128, {3, 3, 128, 64}, 64, false, true},
};

struct HeldGraph {
  std::unique_ptr<GraphBuilder> g;
  uint32_t weightsNode = 0;
  std::vector<uint8_t> weights;
};

HeldGraph build(osprin_nn_handle handle, const HeldCase& c, uint32_t seed) {
  HeldGraph h;
  h.g.reset(new GraphBuilder(handle));
  GraphBuilder& g = *h.g;
  std::mt19937 random(seed);
  h.weights.resize(uint64_t{c.filter[0]} * c.filter[1] * c.filter[2] * c.filter[3]);
  for (uint8_t& code : h.weights) code = static_cast<uint8_t>(random());
  const bool dense = c.operation == OP_QuantizedFullyConnected_8;
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, c.height, c.width, c.inDepth, 1)});
  const osprin_nn_input weights = g.constant(c.filter[0], c.filter[1], c.filter[2], c.filter[3],
                                             h.weights.data(), static_cast<uint32_t>(h.weights.size()));
  h.weightsNode = weights.src_id;
  std::vector<osprin_nn_input> inputs = {{in, 0}, weights, g.scalar(-1.0f), g.scalar(2.0f),
                                         g.scalar(-3.0f), g.scalar(5.0f)};
  if (c.rangeComputed) {
    // The range a clamp of the data gives out, known only when it runs.
    const uint32_t clamp = g.node(OP_QuantizedClamp_8,
                                  {{in, 0}, g.scalar(-1.0f), g.scalar(2.0f), g.scalar(-3.0f), g.scalar(5.0f)},
                                  quantizedOutputs(1, c.height, c.width, c.inDepth));
    inputs[4] = {clamp, 1};
    inputs[5] = {clamp, 2};
  }
  const uint32_t rows = dense ? c.height * c.width : 1;
  std::vector<osprin_nn_output> sums = {descriptor(1, 1, rows, c.outDepth, 4), rangeDescriptor(),
                                        rangeDescriptor()};
  if (!dense) {
    const uint8_t none[4] = {};
    inputs.push_back(g.constant(1, 1, 1, 1, none, sizeof none));
    sums[0] = descriptor(1, c.height, c.width, c.outDepth, 4);
  }
  const uint32_t layer = g.node(c.operation, inputs, sums, dense ? 0u : static_cast<uint32_t>(NN_PAD_SAME));
  std::vector<osprin_nn_input> out = {{layer, 0}};
  if (c.secondReader) out.push_back(weights);
  g.node(OP_OUTPUT, out, {});
  return h;
}

// The layer's sums (and the weights, when the graph gives them out too) for a fixed input.
std::vector<uint8_t> runLayer(osprin_nn_handle handle, uint32_t graph, const HeldCase& c) {
  std::vector<uint8_t> input(uint64_t{c.height} * c.width * c.inDepth);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint32_t sumBytes = c.height * c.width * c.outDepth * 4;
  const uint32_t weightBytes = c.filter[0] * c.filter[1] * c.filter[2] * c.filter[3];
  std::vector<uint8_t> output(sumBytes + (c.secondReader ? weightBytes : 0), 0);
  std::vector<osprin_nn_tensordef> ins = {
      record(input.data(), static_cast<int32_t>(input.size()), 1, c.height, c.width, c.inDepth)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), static_cast<int32_t>(sumBytes), 0, 0, 0, 0)};
  if (c.secondReader) outs.push_back(record(output.data() + sumBytes, static_cast<int32_t>(weightBytes), 0, 0, 0, 0));
  osprin_nn_execute_info info{};
  EXPECT_EQ(0, osprin_nn_domains_execute_with_info(handle, graph, ins.data(), 1, outs.data(),
                                                   static_cast<uint32_t>(outs.size()), &info))
      << libraryLog();
  EXPECT_EQ(0u, info.result);
  return output;
}

class HeldWeightsTest : public KernelPathTest {};

TEST_P(HeldWeightsTest, PackingGivesBackTheBytesOfWeightsReadOnce) {
  uint32_t seed = 3;
  for (const HeldCase& c : kHeld) {
    SCOPED_TRACE(c.name);
    HeldGraph h = build(handle_, c, seed++);
    ASSERT_EQ(0, h.g->prepare()) << h.g->log();
    const uint32_t graph = h.g->graph();
    EXPECT_EQ(heldExpected(c), constantHeld(graph, h.weightsNode));
    EXPECT_EQ(h.weights, constantBytes(graph, h.weightsNode));
    // A buffer shorter than the constant gets its first bytes.
    std::vector<uint8_t> prefix(5, 0);
    uint32_t length = 0;
    ASSERT_EQ(0, osprin_test_const_data(graph, h.weightsNode, prefix.data(), 5, &length));
    EXPECT_EQ(h.weights.size(), length);
    EXPECT_EQ(std::vector<uint8_t>(h.weights.begin(), h.weights.begin() + 5), prefix);

    const std::vector<uint8_t> blob = serialized(handle_, graph);
    EXPECT_NE(blob.end(), std::search(blob.begin(), blob.end(), h.weights.begin(), h.weights.end()));
    uint32_t copy = 0, error = 99;
    ASSERT_EQ(0, osprin_nn_domains_deserialize(handle_, blob.data(), static_cast<uint32_t>(blob.size()),
                                               &copy, &error)) << libraryLog();
    EXPECT_EQ(heldExpected(c), constantHeld(copy, h.weightsNode));
    EXPECT_EQ(h.weights, constantBytes(copy, h.weightsNode));
    EXPECT_EQ(blob, serialized(handle_, copy));
    uint64_t kept = 0, held = 0;
    ASSERT_EQ(0, osprin_test_const_bytes(copy, &kept, &held));
    EXPECT_EQ(heldExpected(c) ? h.weights.size() : 0, held);
    EXPECT_EQ(0, osprin_nn_domains_teardown(handle_, copy));
  }
}

// A load reads the weights a packing comes to hold straight from the blob, and copies the
// others: once loaded, the graph needs none of the blob. Overwritten and freed right after the
// load (the address sanitizer sees any later read), it leaves the graph running as the one it
// came from, with the same weights.
TEST_P(HeldWeightsTest, ALoadedGraphNeedsNoneOfTheBlob) {
  uint32_t seed = 29;
  for (const HeldCase& c : kHeld) {
    SCOPED_TRACE(c.name);
    HeldGraph h = build(handle_, c, seed++);
    ASSERT_EQ(0, h.g->prepare()) << h.g->log();
    const std::vector<uint8_t> expected = runLayer(handle_, h.g->graph(), c);
    const std::vector<uint8_t> blob = serialized(handle_, h.g->graph());
    auto lent = std::make_unique<std::vector<uint8_t>>(blob);
    uint32_t copy = 0, error = 99;
    ASSERT_EQ(0, osprin_nn_domains_deserialize(handle_, lent->data(), static_cast<uint32_t>(lent->size()),
                                               &copy, &error)) << libraryLog();
    std::fill(lent->begin(), lent->end(), 0xA5);
    lent.reset();
    EXPECT_EQ(heldExpected(c), constantHeld(copy, h.weightsNode));
    EXPECT_EQ(h.weights, constantBytes(copy, h.weightsNode));
    EXPECT_EQ(expected, runLayer(handle_, copy, c));
    EXPECT_EQ(blob, serialized(handle_, copy));
    EXPECT_EQ(0, osprin_nn_domains_teardown(handle_, copy));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, HeldWeightsTest, kEveryKernelPath, kernelPathName);

}  // namespace
}  // namespace dsptest
