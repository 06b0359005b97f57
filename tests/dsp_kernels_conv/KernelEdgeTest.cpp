// Kernel cases the plug-in cannot reach: sums too large for 32 bits saturate instead of
// wrapping, a bias whose range is unusable fails the run, and malformed node inputs are
// refused at prepare with the reason in the graph log.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

class KernelEdgeTest : public DspTest {};

// 40000 products of 255 x 255 (zero points 0) sum to 2.6e9, beyond int32: the result is the
// largest int32, and a sum of the opposite sign the smallest.
TEST_F(KernelEdgeTest, FullyConnectedSumsBeyond32BitsSaturate) {
  constexpr uint32_t kInputs = 40000;
  struct Row {
    uint8_t weight;
    int32_t expected;
  };
  // Range [0, 255] has zero point 0; range [-255, 0] has zero point 255, so code 0 is -255.
  const Row rows[] = {{255, INT32_MAX}, {0, INT32_MIN}};
  for (const Row& row : rows) {
    GraphBuilder g(handle_);
    const std::vector<uint8_t> weights(kInputs, row.weight);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, kInputs, 1)});
    const float weightMin = row.weight == 255 ? 0.0f : -255.0f;
    const float weightMax = row.weight == 255 ? 255.0f : 0.0f;
    const osprin_nn_input w = g.constant(1, 1, kInputs, 1, weights.data(), kInputs);
    const uint32_t fc = g.node(OP_QuantizedFullyConnected_8,
                               {{in, 0}, w, g.scalar(0.0f), g.scalar(255.0f), g.scalar(weightMin),
                                g.scalar(weightMax)},
                               {descriptor(1, 1, 1, 1, 4), rangeDescriptor(), rangeDescriptor()});
    g.node(OP_OUTPUT, {{fc, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    std::vector<uint8_t> input(kInputs, 255);
    int32_t result = 0;
    std::vector<osprin_nn_tensordef> ins = {record(input.data(), kInputs, 1, 1, 1, kInputs)};
    std::vector<osprin_nn_tensordef> outs = {record(&result, 4, 0, 0, 0, 0)};
    uint32_t status = 1;
    ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
    EXPECT_EQ(0u, status);
    EXPECT_EQ(row.expected, result) << "weights of code " << int(row.weight);
  }
}

// A bias range of width 0 that does not hold 0 ([3, 3]) has no step to convert the bias with:
// the run is refused, naming it.
TEST_F(KernelEdgeTest, BiasAddWithAnUnusableRangeFailsTheRun) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 2, 4)});
  const osprin_nn_input bias = g.int32s({5, -5});
  const uint32_t add = g.node(OP_QuantizedBiasAdd_32,
                              {{in, 0}, bias, g.scalar(-1.0f), g.scalar(1.0f), g.scalar(3.0f),
                               g.scalar(3.0f)},
                              {descriptor(1, 1, 1, 2, 4), rangeDescriptor(), rangeDescriptor()});
  g.node(OP_OUTPUT, {{add, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  int32_t input[2] = {1, 2}, output[2] = {0, 0};
  std::vector<osprin_nn_tensordef> ins = {record(input, 8, 1, 1, 1, 2)};
  std::vector<osprin_nn_tensordef> outs = {record(output, 8, 0, 0, 0, 0)};
  uint32_t status = 0;
  EXPECT_EQ(0, g.run(ins, outs, &status));
  EXPECT_EQ(9u, status);
  EXPECT_NE(std::string::npos, g.log().find("unusable 32-bit range")) << g.log();
}

// Malformed inputs of each family, refused at prepare with the reason in the log.
struct Refusal {
  const char* name;
  // Appends the refused node after an input node of 1x4x4x4 8-bit data (node 1); returns
  // nothing, the builder keeps the nodes.
  std::function<void(GraphBuilder&)> build;
  const char* line;
};

std::vector<osprin_nn_input> dataAndRange(GraphBuilder& g) {
  return {{1, 0}, g.scalar(-1.0f), g.scalar(1.0f)};
}

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> table = {
      {"pad_negative",
       [](GraphBuilder& g) {
         auto in = dataAndRange(g);
         in.push_back(g.int32s({0, 0, -1, 0, 0, 0, 0, 0}));
         g.append(OP_QuantizedPad_8, in, quantizedOutputs(1, 3, 4, 4));
       },
       "pads must not be negative"},
      {"split_unequal",
       [](GraphBuilder& g) {
         const osprin_nn_input axis = g.int32s({3});
         g.append(OP_QuantizedSplit_8, {axis, {1, 0}, g.scalar(-1.0f), g.scalar(1.0f)},
                  {descriptor(1, 4, 4, 1, 1), descriptor(1, 4, 4, 1, 1), descriptor(1, 4, 4, 1, 1),
                   rangeDescriptor(), rangeDescriptor()});
       },
       "does not split in 3 equal parts"},
      {"transpose_repeated_axis",
       [](GraphBuilder& g) {
         const osprin_nn_input perm = g.int32s({0, 1, 1, 3});
         g.append(OP_QuantizedTranspose_8, {{1, 0}, perm, g.scalar(-1.0f), g.scalar(1.0f)},
                  quantizedOutputs(1, 4, 4, 4));
       },
       "not a reordering"},
      {"conv_filter_channels_differ",
       [](GraphBuilder& g) {
         const uint8_t filter[3 * 3 * 2 * 5] = {};
         const osprin_nn_input f = g.constant(3, 3, 2, 5, filter, sizeof filter);
         const uint8_t none[4] = {};
         const osprin_nn_input stride = g.constant(1, 1, 1, 1, none, 4);
         auto in = dataAndRange(g);
         g.append(OP_QuantizedConv2d_8,
                  {in[0], f, in[1], in[2], g.scalar(-1.0f), g.scalar(1.0f), stride},
                  {descriptor(1, 4, 4, 5, 4), rangeDescriptor(), rangeDescriptor()}, NN_PAD_SAME);
       },
       "the filter has 2 input channels, the data 4"},
      {"pool_window_larger_than_input",
       [](GraphBuilder& g) {
         const uint8_t none[4] = {};
         const osprin_nn_input window = g.constant(1, 5, 5, 1, none, 4);
         const osprin_nn_input stride = g.constant(1, 1, 1, 1, none, 4);
         auto in = dataAndRange(g);
         g.append(OP_QuantizedMaxPool_8, {in[0], in[1], in[2], window, stride},
                  quantizedOutputs(1, 1, 1, 4), NN_PAD_VALID);
       },
       "does not fit"},
      {"mean_axis_out_of_range",
       [](GraphBuilder& g) {
         auto in = dataAndRange(g);
         in.push_back(g.int32s({4}));
         g.append(OP_QuantizedMean_8, in, quantizedOutputs(1, 4, 4, 1));
       },
       "axis 4 is outside"},
      {"concat_extents_differ",
       [](GraphBuilder& g) {
         const uint8_t other[1 * 3 * 4 * 4] = {};
         const osprin_nn_input second = g.constant(1, 3, 4, 4, other, sizeof other);
         const osprin_nn_input axis = g.int32s({3});
         g.append(OP_QuantizedConcat_8,
                  {axis, {1, 0}, second, g.scalar(-1.0f), g.scalar(-1.0f), g.scalar(1.0f),
                   g.scalar(1.0f), g.scalar(-1.0f), g.scalar(1.0f)},
                  quantizedOutputs(1, 4, 4, 8));
       },
       "differs on axis 1"},
  };
  return table;
}

class KernelRefusalTest : public DspTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(KernelRefusalTest, PrepareRefusesWithTheReason) {
  const Refusal& r = refusals()[GetParam()];
  GraphBuilder g(handle_);
  g.node(OP_INPUT, {}, {descriptor(1, 4, 4, 4, 1)});
  r.build(g);
  EXPECT_EQ(5, g.prepare());
  EXPECT_NE(std::string::npos, g.log().find(r.line)) << g.log();
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelRefusalTest, ::testing::Range<size_t>(0, refusals().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(refusals()[info.param].name);
                         });

}  // namespace
}  // namespace dsptest
