// The test interface other areas' tests rely on: node introspection (also of graphs kept
// after teardown), call counts, faults, forced run statuses and the power-save history.
#include <gtest/gtest.h>

#include <utils/SystemClock.h>

#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

// Builds small graphs, drives them through the osprin_nn_domains calls and checks what the
// osprin_test calls report or change. Those test calls take no session handle: retention, call
// counts, faults, forced run statuses and the power-save history are set apart from any one graph,
// so a test sets one, uses it, then resets it or lets its count run out. Graph introspection goes
// by graph id, which listed looks up among the ids the library reports.
class TestInterfaceTest : public DspTest {
 protected:
  void TearDown() override {
    // Switched off here as well, since an ASSERT that fails between the two retain calls of a test
    // returns before the second one.
    osprin_test_retain_graphs(0);
    DspTest::TearDown();
  }

  // Input, a constant, and a convolution, which has no kernel yet: prepare refuses it.
  static void buildRefusedGraph(GraphBuilder& g) {
    // The order of appending fixes the ids the tests count on: input 1, constant 2, convolution 3.
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 2, 2, 3, 1)});
    const uint8_t filter[6] = {1, 2, 3, 4, 5, 6};
    const osprin_nn_input k = g.constant(2, 1, 1, 3, filter, sizeof filter);
    g.node(OP_QuantizedConv2d_8, {{in, 0}, k}, quantizedOutputs(1, 2, 2, 2), NN_PAD_SAME);
    EXPECT_NE(0, g.prepare());
  }

  static bool listed(uint32_t graph) {
    // Called twice: with no buffer it only gives the number of ids, which sizes the vector for the
    // second call.
    std::vector<uint32_t> ids(osprin_test_graph_ids(nullptr, 0));
    osprin_test_graph_ids(ids.data(), ids.size());
    for (uint32_t id : ids) {
      if (id == graph) return true;
    }
    return false;
  }
};

// node_at, node_inputs and node_outputs take a position from 0, while const_data and get_nodetype
// take a node id from 1: the constant is position 1 and id 2.
TEST_F(TestInterfaceTest, NodesAreReadableInAppendOrder) {
  GraphBuilder g(handle_);
  buildRefusedGraph(g);
  ASSERT_EQ(3, osprin_test_node_count(g.graph()));

  osprin_test_node node{};
  ASSERT_EQ(0, osprin_test_node_at(g.graph(), 1, &node));
  EXPECT_EQ(2u, node.node_id);
  EXPECT_EQ(OSPRIN_TEST_CONST_NODE, node.operation);
  EXPECT_EQ(6u, node.data_len);
  EXPECT_EQ(2u, node.shape[0]);
  EXPECT_EQ(3u, node.shape[3]);
  uint8_t bytes[8] = {};
  uint32_t length = 0;
  ASSERT_EQ(0, osprin_test_const_data(g.graph(), 2, bytes, sizeof bytes, &length));
  EXPECT_EQ(6u, length);
  EXPECT_EQ(6, bytes[5]);

  ASSERT_EQ(0, osprin_test_node_at(g.graph(), 2, &node));
  EXPECT_EQ(OP_QuantizedConv2d_8, node.operation);
  EXPECT_EQ(uint32_t{NN_PAD_SAME}, node.padding);
  EXPECT_EQ(2u, node.num_inputs);
  EXPECT_EQ(3u, node.num_outputs);
  osprin_nn_input inputs[2] = {};
  ASSERT_EQ(0, osprin_test_node_inputs(g.graph(), 2, inputs, 2));
  EXPECT_EQ(1u, inputs[0].src_id);
  EXPECT_EQ(2u, inputs[1].src_id);
  osprin_nn_output outputs[3] = {};
  ASSERT_EQ(0, osprin_test_node_outputs(g.graph(), 2, outputs, 3));
  EXPECT_EQ(2u, outputs[0].max_sizes[3]);
  EXPECT_EQ(4u, outputs[2].elementsize);

  uint32_t type = 0;
  ASSERT_EQ(0, osprin_nn_domains_get_nodetype(handle_, g.graph(), 3, &type));
  EXPECT_EQ(OP_QuantizedConv2d_8, type);
  ASSERT_EQ(0, osprin_nn_domains_get_nodetype(handle_, g.graph(), 2, &type));
  EXPECT_EQ(OSPRIN_TEST_CONST_NODE, type);

  // Position 3 is one past the end, id 3 is a node but not a constant, and an unknown graph counts
  // as -1 and not as 0.
  EXPECT_NE(0, osprin_test_node_at(g.graph(), 3, &node));
  EXPECT_NE(0, osprin_test_const_data(g.graph(), 3, bytes, sizeof bytes, &length));
  EXPECT_EQ(-1, osprin_test_node_count(987654));
}

TEST_F(TestInterfaceTest, RetainedGraphsStayReadableButAreGone) {
  osprin_test_retain_graphs(1);
  uint32_t graph = 0;
  {
    GraphBuilder g(handle_);
    buildRefusedGraph(g);
    graph = g.graph();
  }  // torn down here
  EXPECT_TRUE(listed(graph));
  ASSERT_EQ(3, osprin_test_node_count(graph));
  osprin_test_node node{};
  ASSERT_EQ(0, osprin_test_node_at(graph, 2, &node));
  EXPECT_EQ(OP_QuantizedConv2d_8, node.operation);
  // A kept graph can be inspected but no longer used: prepare and a second teardown both fail.
  EXPECT_NE(0, osprin_nn_domains_prepare(handle_, graph));
  EXPECT_NE(0, osprin_nn_domains_teardown(handle_, graph));

  // Turning retention off also drops the graphs kept so far.
  osprin_test_retain_graphs(0);
  EXPECT_FALSE(listed(graph));
  EXPECT_EQ(-1, osprin_test_node_count(graph));

  // Not retaining: a torn-down graph is gone at once.
  {
    GraphBuilder g(handle_);
    buildRefusedGraph(g);
    graph = g.graph();
    EXPECT_TRUE(listed(graph));
  }
  EXPECT_FALSE(listed(graph));
  EXPECT_EQ(-1, osprin_test_node_count(graph));
}

TEST_F(TestInterfaceTest, CallsAreCountedByName) {
  // Calls made before this point must not add to the counts checked below.
  osprin_test_reset_call_counts();
  int version = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, osprin_nn_domains_version(handle_, &version));
  EXPECT_NE(0, version);
  EXPECT_EQ(3u, osprin_test_call_count("version"));
  EXPECT_EQ(0u, osprin_test_call_count("prepare"));
  osprin_test_reset_call_counts();
  EXPECT_EQ(0u, osprin_test_call_count("version"));
}

TEST_F(TestInterfaceTest, FailedCallReturnsTheGivenStatusForTheGivenTimes) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 1, 4)});
  g.node(OP_OUTPUT, {{in, 0}}, {});
  // Calls 1 and 2 return 42 without spoiling the graph, so the third does the real work and
  // succeeds.
  osprin_test_fail_call("prepare", 42, 2);
  EXPECT_EQ(42, g.prepare());
  EXPECT_EQ(42, g.prepare());
  EXPECT_EQ(0, g.prepare()) << g.log();

  // For the serialize family the error word carries the status; times < 0 lasts until cleared.
  osprin_test_fail_call("serialize_size", 9, -1);
  for (int i = 0; i < 3; ++i) {
    uint32_t size = 0, error = 0;
    EXPECT_EQ(9, osprin_nn_domains_serialize_size(handle_, g.graph(), &size, &error));
    EXPECT_EQ(9u, error);
  }
  osprin_test_clear_faults();
  // Starts at 1 so that the 0 below must come from the call.
  uint32_t size = 0, error = 1;
  EXPECT_EQ(0, osprin_nn_domains_serialize_size(handle_, g.graph(), &size, &error));
  EXPECT_EQ(0u, error);
}

TEST_F(TestInterfaceTest, AFaultAfterSomeCallsLetsThoseRunFirst) {
  GraphBuilder g(handle_);
  // Arguments are the name, the calls to let through, the status and how many times to fail:
  // appends 1 and 2 work, the third returns 7, the fourth works again.
  osprin_test_fail_call_after("append_node", 2, 7, 1);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 1, 4)});
  const uint32_t relu = g.node(OP_Relu_f, {{in, 0}}, {descriptor(1, 1, 1, 1, 4)});
  EXPECT_EQ(7, g.append(OP_Relu_f, {{relu, 0}}, {descriptor(1, 1, 1, 1, 4)}));
  EXPECT_EQ(0, g.append(OP_OUTPUT, {{relu, 0}}, {}));
  EXPECT_EQ(0, g.prepare()) << g.log();
}

TEST_F(TestInterfaceTest, ForcedRunStatusesReachTheInfoRecord) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 1, 4)});
  g.node(OP_OUTPUT, {{in, 0}}, {});
  ASSERT_EQ(0, g.prepare());
  float input = 3.0f, output = 0.0f;
  std::vector<osprin_nn_tensordef> ins = {record(&input, 4, 1, 1, 1, 1)};
  std::vector<osprin_nn_tensordef> outs = {record(&output, 4, 0, 0, 0, 0)};
  uint32_t status = 0;

  // Status 2 for one run only; the second run below reports 0 again. run itself returns 0 both
  // times, as the forced value travels in the status word.
  osprin_test_force_run_status(2, 1);
  ASSERT_EQ(0, g.run(ins, outs, &status));
  EXPECT_EQ(2u, status);
  EXPECT_EQ(3.0f, output) << "a forced status 2 still runs the graph";
  ASSERT_EQ(0, g.run(ins, outs, &status));
  EXPECT_EQ(0u, status);

  // The runs above left 3 here, which would hide whether the stopped run wrote anything.
  output = 0.0f;
  osprin_test_force_run_status(13, 1);
  ASSERT_EQ(0, g.run(ins, outs, &status));
  EXPECT_EQ(13u, status);
  EXPECT_EQ(0.0f, output) << "a forced deadline stops the run";
}

TEST_F(TestInterfaceTest, DeserializeCanBeMadeToWriteGraphIdZero) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 1, 4)});
  g.node(OP_OUTPUT, {{in, 0}}, {});
  ASSERT_EQ(0, g.prepare());
  uint32_t size = 0, error = 0;
  ASSERT_EQ(0, osprin_nn_domains_serialize_size(handle_, g.graph(), &size, &error));
  std::vector<uint8_t> blob(size);
  ASSERT_EQ(0, osprin_nn_domains_serialize(handle_, g.graph(), blob.data(), size, &error));

  osprin_test_deserialize_zero_id(1);
  // 77 and 5 are preset so that the zeros read back must have been written by the call.
  uint32_t graph = 77;
  error = 5;
  EXPECT_EQ(0, osprin_nn_domains_deserialize(handle_, blob.data(), size, &graph, &error));
  EXPECT_EQ(0u, error);
  EXPECT_EQ(0u, graph);
  osprin_test_deserialize_zero_id(0);
  ASSERT_EQ(0, osprin_nn_domains_deserialize(handle_, blob.data(), size, &graph, &error));
  EXPECT_NE(0u, graph);
  // This graph came from the blob and not from g, so it is torn down by hand.
  osprin_nn_domains_teardown(handle_, graph);
}

TEST_F(TestInterfaceTest, PowersaveHistoryKeepsEveryLevelWithItsTime) {
  osprin_test_powersave_clear();
  const int64_t before = android::elapsedRealtimeNano();
  ASSERT_EQ(0, osprin_nn_domains_set_powersave_level(handle_, 0));
  // The same level twice in a row, as the history must hold both calls and not just changes.
  ASSERT_EQ(0, osprin_nn_domains_set_powersave_level(handle_, 0x7fffffff));
  ASSERT_EQ(0, osprin_nn_domains_set_powersave_level(handle_, 0x7fffffff));
  const int64_t after = android::elapsedRealtimeNano();

  ASSERT_EQ(3u, osprin_test_powersave_count());
  const uint32_t levels[] = {0, 0x7fffffff, 0x7fffffff};
  // Each time is checked against the one before it, so the events must be in order and on the
  // elapsedRealtimeNano clock.
  int64_t previous = before;
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t level = 1;
    int64_t time = 0;
    ASSERT_EQ(0, osprin_test_powersave_event(i, &level, &time));
    EXPECT_EQ(levels[i], level);
    EXPECT_GE(time, previous);
    EXPECT_LE(time, after);
    previous = time;
  }
  EXPECT_NE(0, osprin_test_powersave_event(3, nullptr, nullptr));
  osprin_test_powersave_clear();
  EXPECT_EQ(0u, osprin_test_powersave_count());
}

TEST_F(TestInterfaceTest, EveryOpenGivesItsOwnHandleUntilClosed) {
  osprin_nn_handle other = 0;
  ASSERT_EQ(0, osprin_nn_domains_open(
                   "file:///libosprin_nn_skel_secondary.so?osprin_nn_domains_skel_handle_invoke"
                   "&_modver=1.0&_dom=vexu",
                   &other));
  EXPECT_NE(handle_, other);
  int version = 0;
  // The handle works for version right after open, without config; once closed, the calls tried on
  // it fail, a second close included.
  EXPECT_EQ(0, osprin_nn_domains_version(other, &version));
  EXPECT_EQ(0, osprin_nn_domains_close(other));
  EXPECT_NE(0, osprin_nn_domains_version(other, &version));
  EXPECT_NE(0, osprin_nn_domains_config(other));
  EXPECT_NE(0, osprin_nn_domains_close(other));
}

}  // namespace
}  // namespace dsptest
