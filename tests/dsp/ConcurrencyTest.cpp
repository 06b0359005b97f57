// Two graphs built and run from two threads at once, while a third thread casts power votes
// and asks for the version, as the plug-in's voting thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DspTestSupport.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

constexpr int kRuns = 60;
constexpr uint32_t kElements = 256;

// Builds u8 -> relu bounded at `bound` in [-2, 2] -> dequantize, and runs it repeatedly,
// counting the runs whose every value was right.
void buildAndRun(osprin_nn_handle handle, float bound, std::atomic<int>& start,
                 std::atomic<int>& good) {
  GraphBuilder g(handle);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, kElements, 1)});
  const uint32_t relu = g.node(OP_QuantizedReluMax_8,
                               {{in, 0}, g.scalar(-2.0f), g.scalar(2.0f), g.scalar(bound)},
                               quantizedOutputs(1, 1, 1, kElements));
  const uint32_t dq = g.node(OP_Dequantize, {{relu, 0}, {relu, 1}, {relu, 2}},
                             {descriptor(1, 1, 1, kElements, 4)});
  g.node(OP_OUTPUT, {{dq, 0}}, {});
  if (g.prepare() != 0) return;

  std::vector<uint8_t> input(kElements);
  for (uint32_t i = 0; i < kElements; ++i) input[i] = static_cast<uint8_t>(i);
  std::vector<float> output(kElements);
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), kElements, 1, 1, 1, kElements)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), kElements * 4, 0, 0, 0, 0)};
  const double scale = 4.0 / 255.0;
  start.fetch_add(1);
  while (start.load() < 2) std::this_thread::yield();  // both graphs run at the same time
  for (int run = 0; run < kRuns; ++run) {
    uint32_t status = 99;
    if (g.run(ins, outs, &status) != 0 || status != 0) continue;
    bool right = true;
    for (uint32_t i = 0; i < kElements; ++i) {
      const double real = scale * (static_cast<int>(i) - 128);
      const double expected = real < 0 ? 0 : real > bound + scale / 2 ? output[255] : real;
      right = right && std::abs(output[i] - expected) < 1e-5 && output[i] <= bound + scale / 2;
    }
    if (right) good.fetch_add(1);
  }
}

TEST(ConcurrencyTest, TwoGraphsRunFromTwoThreadsAtOnce) {
  osprin_nn_handle handle = 0;
  ASSERT_EQ(0, osprin_nn_domains_open(kPrimaryUri, &handle));
  std::atomic<int> start{0}, goodA{0}, goodB{0};
  std::atomic<bool> done{false};
  std::thread a(buildAndRun, handle, 1.0f, std::ref(start), std::ref(goodA));
  std::thread b(buildAndRun, handle, 0.5f, std::ref(start), std::ref(goodB));
  std::thread voter([&] {
    int version = 0;
    for (uint32_t i = 0; !done.load(); ++i) {
      osprin_nn_domains_set_powersave_level(handle, i % 2 ? 0x7fffffffu : 0u);
      osprin_nn_domains_version(handle, &version);
    }
  });
  a.join();
  b.join();
  done = true;
  voter.join();
  EXPECT_EQ(kRuns, goodA.load());
  EXPECT_EQ(kRuns, goodB.load());
  EXPECT_EQ(0, osprin_nn_domains_close(handle));
}

// Tearing a graph down while another thread runs it: the run in progress finishes with the
// graph it started with, later runs are refused as naming no graph.
TEST(ConcurrencyTest, TeardownDuringRunsIsSafe) {
  osprin_nn_handle handle = 0;
  ASSERT_EQ(0, osprin_nn_domains_open(kPrimaryUri, &handle));
  uint32_t graph = 0;
  osprin_nn_initinfo info{0, 0};
  ASSERT_EQ(0, osprin_nn_domains_init_with_info(handle, &graph, &info));
  const osprin_nn_output d = descriptor(1, 1, 1, kElements, 4);
  const osprin_nn_input fromInput = {1, 0}, fromRelu = {2, 0};
  ASSERT_EQ(0, osprin_nn_domains_append_node(handle, graph, 1, OP_INPUT, NN_PAD_NA, nullptr, 0, &d, 1));
  ASSERT_EQ(0, osprin_nn_domains_append_node(handle, graph, 2, OP_Relu_f, NN_PAD_NA, &fromInput, 1, &d, 1));
  ASSERT_EQ(0, osprin_nn_domains_append_node(handle, graph, 3, OP_OUTPUT, NN_PAD_NA, &fromRelu, 1, nullptr, 0));
  ASSERT_EQ(0, osprin_nn_domains_prepare(handle, graph));

  std::atomic<int> ran{0}, refused{0}, other{0};
  std::atomic<bool> started{false};
  std::thread runner([&] {
    std::vector<float> input(kElements, -1.0f), output(kElements);
    osprin_nn_tensordef in = record(input.data(), kElements * 4, 1, 1, 1, kElements);
    osprin_nn_tensordef out = record(output.data(), kElements * 4, 0, 0, 0, 0);
    // Runs until the teardown shows, however late the main thread gets to it.
    for (int i = 0; i < 1000000 && refused.load() < 10; ++i) {
      osprin_nn_execute_info runInfo{};
      const int status = osprin_nn_domains_execute_with_info(handle, graph, &in, 1, &out, 1, &runInfo);
      (status == 0 ? ran : status == 3 ? refused : other).fetch_add(1);
      started = true;
    }
  });
  while (!started.load()) std::this_thread::yield();
  EXPECT_EQ(0, osprin_nn_domains_teardown(handle, graph));
  runner.join();
  EXPECT_GT(ran.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(0, other.load());
  EXPECT_EQ(0, osprin_nn_domains_close(handle));
}

}  // namespace
}  // namespace dsptest
