// Stacks of the layers the plug-in builds (convolutions, depthwise convolutions, fully
// connected layers, each with its output stage: channel scale, bias add, requantization,
// activation) run on every kernel path this processor has, on 1 to 7 worker threads, with the
// output stages fused and not: every run gives the bytes of the portable loops on one thread
// with every stage run as its own node.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "KernelPathTest.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

enum class Activation { kNone, kRelu, kReluMax, kClamp };

struct LayerCase {
  uint32_t operation;  // convolution, depthwise, fully connected, or an addition of the data to itself
  uint32_t window, stride, outDepth;
  bool scaled;
  int32_t biasSpread;  // 0: no bias add
  float outMin, outMax;
  Activation activation;
};

struct StackCase {
  const char* name;
  uint32_t height, width, depth;
  std::vector<LayerCase> layers;
};

uint32_t outExtent(uint32_t in, uint32_t window, uint32_t stride, uint32_t padding) {
  return padding == NN_PAD_SAME ? (in + stride - 1) / stride : (in - window) / stride + 1;
}

// What one run gives back: the last layer's codes, then every layer's sums kept as outputs.
struct StackRun {
  std::vector<uint8_t> codes;
  std::vector<std::vector<int32_t>> sums;
};

class Stack {
 public:
  Stack(osprin_nn_handle handle, const StackCase& c, bool keepSums, uint32_t seed)
      : g_(handle), c_(c) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> code(0, 255);
    input_.resize(uint64_t{c.height} * c.width * c.depth);
    for (uint8_t& v : input_) v = static_cast<uint8_t>(code(random));
    uint32_t h = c.height, w = c.width, d = c.depth;
    osprin_nn_input data{g_.node(OP_INPUT, {}, {descriptor(1, h, w, d, 1)}), 0};
    osprin_nn_input dataMin = g_.scalar(-1.0f), dataMax = g_.scalar(1.5f);
    std::vector<osprin_nn_input> outputs;
    const uint8_t none[4] = {};
    for (const LayerCase& l : c.layers) {
      const bool dense = l.operation == OP_QuantizedFullyConnected_8;
      const bool depthwise = l.operation == OP_QuantizedDepthwiseConv2d_8;
      if (l.operation == OP_QuantizedAdd_8) {
        const std::vector<osprin_nn_output> sumsOut = {descriptor(1, h, w, d, 4), rangeDescriptor(),
                                                        rangeDescriptor()};
        uint32_t node = g_.node(OP_QuantizedAdd_8, {data, data, dataMin, dataMax, dataMin, dataMax}, sumsOut);
        if (keepSums) outputs.push_back({node, 0});
        dataMin = g_.scalar(l.outMin);
        dataMax = g_.scalar(l.outMax);
        node = g_.node(OP_Requantize_32to8, {{node, 0}, {node, 1}, {node, 2}, dataMin, dataMax},
                       quantizedOutputs(1, h, w, d));
        data = {node, 0};
        sumCounts_.push_back(uint64_t{h} * w * d);
        continue;
      }
      const uint32_t oh = dense ? 1 : outExtent(h, l.window, l.stride, NN_PAD_SAME);
      const uint32_t ow = dense ? h * w : outExtent(w, l.window, l.stride, NN_PAD_SAME);
      const uint32_t od = depthwise ? d : l.outDepth;
      std::vector<uint8_t> filter(dense ? uint64_t{d} * od : uint64_t{l.window} * l.window * d * (depthwise ? 1 : od));
      for (uint8_t& v : filter) v = static_cast<uint8_t>(code(random));
      const osprin_nn_input f =
          dense ? g_.constant(1, 1, d, od, filter.data(), static_cast<uint32_t>(filter.size()))
                : g_.constant(l.window, l.window, d, depthwise ? 1 : od, filter.data(),
                              static_cast<uint32_t>(filter.size()));
      std::vector<osprin_nn_input> inputs = {data, f, dataMin, dataMax, g_.scalar(-0.7f), g_.scalar(0.9f)};
      if (!dense) inputs.push_back(g_.constant(1, l.stride, l.stride, 1, none, sizeof none));
      const std::vector<osprin_nn_output> sumsOut = {descriptor(1, oh, ow, od, 4), rangeDescriptor(),
                                                      rangeDescriptor()};
      uint32_t node = g_.node(l.operation, inputs, sumsOut, dense ? NN_PAD_NA : NN_PAD_SAME);
      if (keepSums) outputs.push_back({node, 0});
      if (l.scaled) {
        std::vector<float> scales(od);
        std::uniform_real_distribution<float> share(0.05f, 1.0f);
        for (float& s : scales) s = share(random);
        node = g_.node(OP_QuantizedChannelScale_32,
                       {{node, 0}, g_.constant(1, 1, 1, od, scales.data(), od * 4), {node, 1}, {node, 2}},
                       sumsOut);
      }
      if (l.biasSpread != 0) {
        std::vector<int32_t> bias(od);
        std::uniform_int_distribution<int32_t> value(-l.biasSpread, l.biasSpread);
        for (int32_t& b : bias) b = value(random);
        node = g_.node(OP_QuantizedBiasAdd_32,
                       {{node, 0}, g_.int32s(bias), {node, 1}, {node, 2}, g_.scalar(-3.0f), g_.scalar(3.0f)},
                       sumsOut);
      }
      dataMin = g_.scalar(l.outMin);
      dataMax = g_.scalar(l.outMax);
      node = g_.node(OP_Requantize_32to8, {{node, 0}, {node, 1}, {node, 2}, dataMin, dataMax},
                     quantizedOutputs(1, oh, ow, od));
      switch (l.activation) {
        case Activation::kNone: break;
        case Activation::kRelu:
          node = g_.node(OP_QuantizedRelu_8, {{node, 0}, {node, 1}, {node, 2}}, quantizedOutputs(1, oh, ow, od));
          break;
        case Activation::kReluMax:
          node = g_.node(OP_QuantizedReluMax_8, {{node, 0}, {node, 1}, {node, 2}, g_.scalar(l.outMax * 0.6f)},
                         quantizedOutputs(1, oh, ow, od));
          break;
        case Activation::kClamp:
          node = g_.node(OP_QuantizedClamp_8,
                         {{node, 0}, {node, 1}, {node, 2}, g_.scalar(l.outMin * 0.5f), g_.scalar(l.outMax * 0.7f)},
                         quantizedOutputs(1, oh, ow, od));
          break;
      }
      data = {node, 0};
      sumCounts_.push_back(uint64_t{oh} * ow * od);
      h = oh;
      w = ow;
      d = od;
    }
    codeCount_ = uint64_t{h} * w * d;
    outputs.insert(outputs.begin(), data);
    g_.node(OP_OUTPUT, outputs, {});
    EXPECT_EQ(0, g_.prepare()) << g_.log();
    keepSums_ = keepSums;
  }

  StackRun run() {
    StackRun result;
    result.codes.assign(codeCount_, 0x5a);
    std::vector<osprin_nn_tensordef> ins = {record(input_.data(), static_cast<int32_t>(input_.size()), 1,
                                                   c_.height, c_.width, c_.depth)};
    std::vector<osprin_nn_tensordef> outs = {
        record(result.codes.data(), static_cast<int32_t>(result.codes.size()), 0, 0, 0, 0)};
    if (keepSums_) {
      result.sums.resize(sumCounts_.size());
      for (size_t k = 0; k < sumCounts_.size(); ++k) {
        result.sums[k].assign(sumCounts_[k], 0x5a5a5a5a);
        outs.push_back(record(result.sums[k].data(), static_cast<int32_t>(sumCounts_[k] * 4), 0, 0, 0, 0));
      }
    }
    uint32_t status = 1;
    EXPECT_EQ(0, g_.run(ins, outs, &status)) << g_.log();
    EXPECT_EQ(0u, status) << g_.log();
    return result;
  }

  GraphBuilder& graph() { return g_; }

 private:
  GraphBuilder g_;
  const StackCase& c_;
  std::vector<uint8_t> input_;
  std::vector<uint64_t> sumCounts_;
  uint64_t codeCount_ = 0;
  bool keepSums_ = false;
};

using A = Activation;

// Window listings with odd depths and partial channel blocks, 1x1 rows of short depth, a 3x3
// depthwise window (held in registers) and a 5x5 one, strides, biases that saturate, channel
// scales, an addition (whose requantization's factor is too small for the integer form) and a
// fully connected layer; depthwise layers on images of a few pixels, whose rows are mostly
// border.
const StackCase kStacks[] = {
    {"plug_in_layers", 19, 17, 3,
     {{OP_QuantizedConv2d_8, 3, 2, 19, true, 20000, -1.0f, 3.0f, A::kReluMax},
      {OP_QuantizedConv2d_8, 1, 1, 40, false, 2000000000, -2.0f, 2.0f, A::kRelu},
      {OP_QuantizedDepthwiseConv2d_8, 3, 1, 0, false, 30000, -1.5f, 2.5f, A::kClamp},
      {OP_QuantizedDepthwiseConv2d_8, 5, 2, 0, true, 500, -1.0f, 3.0f, A::kReluMax},
      {OP_QuantizedAdd_8, 1, 1, 0, false, 0, -2.0f, 3.0f, A::kNone},
      {OP_QuantizedFullyConnected_8, 1, 1, 21, false, 100, -4.0f, 4.0f, A::kNone}}},
    {"wide_and_deep", 9, 11, 70,
     {{OP_QuantizedConv2d_8, 3, 1, 67, false, 40000, -2.0f, 2.0f, A::kReluMax},
      {OP_QuantizedConv2d_8, 1, 1, 130, true, 1000, -1.0f, 1.0f, A::kRelu},
      {OP_QuantizedDepthwiseConv2d_8, 3, 2, 0, false, 0, -3.0f, 3.0f, A::kNone}}},
    {"narrow_depthwise", 6, 7, 21,
     {{OP_QuantizedDepthwiseConv2d_8, 3, 1, 0, false, 3000, -1.0f, 2.0f, A::kReluMax},
      {OP_QuantizedDepthwiseConv2d_8, 3, 2, 0, false, 0, -1.5f, 1.5f, A::kClamp},
      {OP_QuantizedConv2d_8, 1, 1, 70, false, 500, -2.0f, 2.0f, A::kRelu},
      {OP_QuantizedDepthwiseConv2d_8, 3, 1, 0, false, 9000, -1.0f, 3.0f, A::kNone}}},
};

const uint32_t kThreadCounts[] = {1, 2, 3, 4, 7};

class PathAgreementTest : public DspTest {
 protected:
  void TearDown() override {
    osprin_test_set_threads(0);
    DspTest::TearDown();
  }
};

TEST_F(PathAgreementTest, EveryPathThreadCountAndFusionGivesThePortableBytes) {
  for (const StackCase& c : kStacks) {
    SCOPED_TRACE(c.name);
    StackRun reference;
    {
      ForcedKernelPath portable("portable");
      osprin_test_set_threads(1);
      Stack stack(handle_, c, true, 7);
      reference = stack.run();
    }
    // The codes do not collapse to a few values, so equal bytes say something.
    EXPECT_GT(std::set<uint8_t>(reference.codes.begin(), reference.codes.end()).size(), 8u);
    for (const std::string& path : kernelPathsHere()) {
      ForcedKernelPath forced(path);
      for (uint32_t threads : kThreadCounts) {
        osprin_test_set_threads(threads);
        ASSERT_EQ(threads, osprin_test_threads());
        SCOPED_TRACE(path + " on " + std::to_string(threads) + " threads");
        Stack fused(handle_, c, false, 7);
        EXPECT_EQ(reference.codes, fused.run().codes) << "fused";
        Stack separate(handle_, c, true, 7);
        const StackRun run = separate.run();
        EXPECT_EQ(reference.codes, run.codes) << "separate";
        ASSERT_EQ(reference.sums.size(), run.sums.size());
        for (size_t k = 0; k < run.sums.size(); ++k) EXPECT_EQ(reference.sums[k], run.sums[k]) << "layer " << k;
      }
    }
  }
}

// The nodes of a fused stage still count their runs, in no ticks of their own, and their 32-bit
// tensors take no buffer.
TEST_F(PathAgreementTest, FusedStageNodesCountTheirRunsAndTakeNoBuffers) {
  const StackCase& c = kStacks[1];
  Stack fused(handle_, c, false, 3);
  Stack separate(handle_, c, true, 3);
  for (int i = 0; i < 3; ++i) fused.run();
  // Unfused, the first layer's 9 x 11 x 67 sums alone take 26 KB more than its codes.
  EXPECT_LT(plannedBytes(fused.graph().log()) + 9 * 11 * 67 * 3, plannedBytes(separate.graph().log()))
      << fused.graph().log();
  std::vector<osprin_nn_perfinfo> records(64);
  uint32_t count = 0;
  ASSERT_EQ(0, osprin_nn_domains_get_perfinfo(handle_, fused.graph().graph(), records.data(),
                                              static_cast<uint32_t>(records.size()), &count));
  std::map<uint32_t, uint32_t> operationOf;
  const int nodes = osprin_test_node_count(fused.graph().graph());
  for (int k = 0; k < nodes; ++k) {
    osprin_test_node node{};
    ASSERT_EQ(0, osprin_test_node_at(fused.graph().graph(), static_cast<uint32_t>(k), &node));
    operationOf[node.node_id] = node.operation;
  }
  const std::set<uint32_t> steps = {OP_QuantizedChannelScale_32, OP_QuantizedBiasAdd_32,
                                    OP_Requantize_32to8, OP_QuantizedRelu_8, OP_QuantizedReluMax_8};
  const std::set<uint32_t> layers = {OP_QuantizedConv2d_8, OP_QuantizedDepthwiseConv2d_8};
  uint32_t stepsSeen = 0, layersSeen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(3u, records[i].executions) << "node " << records[i].node_id;
    const uint64_t ticks = (uint64_t{records[i].counter_hi} << 32) | records[i].counter_lo;
    const uint32_t operation = operationOf[records[i].node_id];
    if (steps.count(operation)) {
      EXPECT_EQ(0u, ticks) << "node " << records[i].node_id;
      ++stepsSeen;
    }
    if (layers.count(operation)) {
      EXPECT_GT(ticks, 0u) << "node " << records[i].node_id;
      ++layersSeen;
    }
  }
  // Bias, requantization and relu-max; scale, bias, requantization and relu; requantization.
  EXPECT_EQ(8u, stepsSeen);
  EXPECT_EQ(3u, layersSeen);
}

// A fused stage fails where the unfused one does: the requantization's unusable range fails
// the run (run status 9), and the log names the requantization, not the layer.
TEST_F(PathAgreementTest, AFusedStepRefusesItsRangeAsItsNodeWould) {
  for (bool keepSums : {false, true}) {
    StackCase c{"empty_range", 6, 6, 4, {{OP_QuantizedConv2d_8, 3, 1, 8, false, 10, 1.0f, 0.5f, A::kRelu}}};
    Stack stack(handle_, c, keepSums, 5);
    std::vector<uint8_t> input(6 * 6 * 4, 9), codes(6 * 6 * 8);
    std::vector<int32_t> sums(6 * 6 * 8);
    std::vector<osprin_nn_tensordef> ins = {record(input.data(), static_cast<int32_t>(input.size()), 1, 6, 6, 4)};
    std::vector<osprin_nn_tensordef> outs = {record(codes.data(), static_cast<int32_t>(codes.size()), 0, 0, 0, 0)};
    if (keepSums) outs.push_back(record(sums.data(), static_cast<int32_t>(sums.size() * 4), 0, 0, 0, 0));
    uint32_t status = 0;
    EXPECT_EQ(0, stack.graph().run(ins, outs, &status));
    EXPECT_EQ(uint32_t{OSPRIN_NN_RUN_REFUSED}, status);
    EXPECT_NE(std::string::npos, stack.graph().log().find("(OP_Requantize_32to8): unusable range"))
        << stack.graph().log();
  }
}

}  // namespace
}  // namespace dsptest
