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
};

const HeldCase kHeld[] = {
    {"depthwise_3x3", OP_QuantizedDepthwiseConv2d_8, 6, 5, 35, {3, 3, 35, 1}, 35, false},
    {"depthwise_multiplier_2", OP_QuantizedDepthwiseConv2d_8, 4, 4, 3, {3, 3, 3, 2}, 6, false},
    {"conv_3x3_odd_channels", OP_QuantizedConv2d_8, 5, 6, 13, {3, 3, 13, 19}, 19, false},
    {"conv_pointwise", OP_QuantizedConv2d_8, 3, 3, 67, {1, 1, 67, 33}, 33, false},
    {"fully_connected", OP_QuantizedFullyConnected_8, 1, 2, 129, {1, 1, 129, 17}, 17, false},
    {"depthwise_read_twice", OP_QuantizedDepthwiseConv2d_8, 6, 5, 35, {3, 3, 35, 1}, 35, true},
    {"conv_read_twice", OP_QuantizedConv2d_8, 5, 6, 13, {3, 3, 13, 19}, 19, true},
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
  const uint32_t rows = dense ? c.height * c.width : 1;
  std::vector<osprin_nn_output> sums = {descriptor(1, 1, rows, c.outDepth, 4), rangeDescriptor(),
                                        rangeDescriptor()};
  if (!dense) {
    const uint8_t none[4] = {};
    inputs.push_back(g.constant(1, 1, 1, 1, none, sizeof none));
    sums[0] = descriptor(1, c.height, c.width, c.outDepth, 4);
  }
  const uint32_t layer = g.node(c.operation, inputs, sums, dense ? 0 : NN_PAD_SAME);
  std::vector<osprin_nn_input> out = {{layer, 0}};
  if (c.secondReader) out.push_back(weights);
  g.node(OP_OUTPUT, out, {});
  return h;
}

class HeldWeightsTest : public KernelPathTest {};

TEST_P(HeldWeightsTest, PackingGivesBackTheBytesOfWeightsReadOnce) {
  uint32_t seed = 3;
  for (const HeldCase& c : kHeld) {
    SCOPED_TRACE(c.name);
    HeldGraph h = build(handle_, c, seed++);
    ASSERT_EQ(0, h.g->prepare()) << h.g->log();
    const uint32_t graph = h.g->graph();
    EXPECT_EQ(!c.secondReader, constantHeld(graph, h.weightsNode));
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
    EXPECT_EQ(!c.secondReader, constantHeld(copy, h.weightsNode));
    EXPECT_EQ(h.weights, constantBytes(copy, h.weightsNode));
    EXPECT_EQ(blob, serialized(handle_, copy));
    uint64_t kept = 0, held = 0;
    ASSERT_EQ(0, osprin_test_const_bytes(copy, &kept, &held));
    EXPECT_EQ(c.secondReader ? 0 : h.weights.size(), held);
    EXPECT_EQ(0, osprin_nn_domains_teardown(handle_, copy));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, HeldWeightsTest, kEveryKernelPath, kernelPathName);

}  // namespace
}  // namespace dsptest
