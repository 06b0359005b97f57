// Whatever a caller passes, the library answers with a status: each bad call below is refused
// with a non-zero status and a line in the graph's log (or the library log when the call
// names no live graph), and the sanitizer build runs every one of them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

// What each case gets to work with. The references point at graphs local to the test body, made
// new for each case, so a call may wreck `draft` at will but must leave `ready` able to run: the
// test runs it again after the call.
struct Context {
  osprin_nn_handle handle;
  GraphBuilder& ready;  // prepared: u8 1x1x1x4 in [-2, 2] -> relu -> output with range
  GraphBuilder& draft;  // empty, for cases that build a wrong graph
};

// One row of the table: `call` makes a single bad call and returns its status, and `line` is a
// fragment looked up as a plain substring, so numbers that vary can be left out of it. `name`
// becomes part of the gtest name, which must be unique and may hold only letters, digits and
// underscores.
struct BadCall {
  const char* name;
  std::function<int(Context&)> call;
  const char* line;  // expected in the logs afterwards
};

// The length is given apart from the vector's size so that a case can lie about it, as in -1 for
// four real bytes. The record keeps a pointer into `data`, so the vector has to outlive the run.
std::vector<osprin_nn_tensordef> readyInputs(std::vector<uint8_t>& data, int32_t length) {
  return {record(data.data(), length, 1, 1, 1, 4)};
}

// Runs the ready graph with the given input records and fresh output records.
int runReady(Context& c, std::vector<osprin_nn_tensordef> ins) {
  // Twelve bytes hold the three outputs one after another: four u8 values, then the two ends of
  // the range as 4-byte floats. Cases using this helper look at the status and the log, not at
  // these bytes.
  static uint8_t out[12];
  std::vector<osprin_nn_tensordef> outs = {record(out, 4, 0, 0, 0, 0), record(out + 4, 4, 0, 0, 0, 0),
                                           record(out + 8, 4, 0, 0, 0, 0)};
  uint32_t status = 0;
  // Only the call's own result is passed on. The separate run status is dropped, so a refusal
  // counts here only when the call itself returns it.
  return c.ready.run(ins, outs, &status);
}

// Appends a u8 1x1x1x4 input node and returns a reference to its output 0, ready to be used as
// another node's input. In an empty draft it becomes node 1.
osprin_nn_input inputOf(GraphBuilder& g) {
  return {g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 4, 1)}), 0};
}

// The table is a function-local static, built on first use, so it is ready when the suite is
// instantiated during static initialisation, whatever the order of other globals. The lambdas
// capture nothing: what a case needs comes through Context or is made inside the call.
const std::vector<BadCall>& badCalls() {
  static const std::vector<BadCall> calls = {
      // Graph ids and handles.
      {"unknown_graph_prepare", [](Context& c) { return osprin_nn_domains_prepare(c.handle, 9999); },
       "prepare: no graph 9999"},
      {"unknown_graph_execute",
       [](Context& c) {
         osprin_nn_execute_info info{};
         return osprin_nn_domains_execute_with_info(c.handle, 9999, nullptr, 0, nullptr, 0, &info);
       },
       "execute_with_info: no graph 9999"},
      {"unknown_graph_teardown", [](Context& c) { return osprin_nn_domains_teardown(c.handle, 0); },
       "teardown: no graph 0"},
      {"unknown_graph_append",
       [](Context& c) {
         float v = 1;
         return osprin_nn_domains_append_const_node(c.handle, 4242, 1, 1, 1, 1, 1,
                                                    reinterpret_cast<uint8_t*>(&v), 4);
       },
       "append_const_node: no graph 4242"},
      {"closed_handle",
       [](Context& c) { return osprin_nn_domains_prepare(c.handle + 1, c.ready.graph()); },
       "prepare: handle"},
      {"open_unknown_uri",
       [](Context&) {
         // No handle or graph is involved here, so the message can only be found in the library
         // log.
         osprin_nn_handle h = 0;
         return osprin_nn_domains_open("file:///other.so", &h);
       },
       "open: unknown skeleton file:///other.so"},
      // Null pointers.
      {"null_graph_id",
       [](Context& c) {
         // The init info is well-formed, leaving the null id pointer as the one thing wrong.
         osprin_nn_initinfo info{0, 0};
         return osprin_nn_domains_init_with_info(c.handle, nullptr, &info);
       },
       "init_with_info: null graph id"},
      {"priority_out_of_range",
       [](Context& c) {
         osprin_nn_initinfo info{7, 0};
         uint32_t id = 0;
         return osprin_nn_domains_init_with_info(c.handle, &id, &info);
       },
       "priority 7"},
      {"null_execute_info",
       [](Context& c) {
         return osprin_nn_domains_execute_with_info(c.handle, c.ready.graph(), nullptr, 0, nullptr,
                                                    0, nullptr);
       },
       "execute_with_info: null info"},
      {"null_input_array",
       [](Context& c) {
         // Claims three inputs at a null array. Node id 50 is unused in the empty draft, so the id
         // gives no reason to refuse.
         auto outs = quantizedOutputs(1, 1, 1, 4);
         return osprin_nn_domains_append_node(c.handle, c.draft.graph(), 50, OP_QuantizedRelu_8, NN_PAD_NA,
                                              nullptr, 3, outs.data(), 3);
       },
       "null input or output array"},
      {"null_const_data",
       [](Context& c) {
         return osprin_nn_domains_append_const_node(c.handle, c.draft.graph(), 50, 1, 1, 1, 1,
                                                    nullptr, 4);
       },
       "null data with length 4"},
      {"null_log_buffer",
       [](Context& c) { return osprin_nn_domains_getlog(c.handle, c.ready.graph(), nullptr, 10); },
       "getlog: no buffer"},
      {"null_perf_count",
       [](Context& c) {
         osprin_nn_perfinfo perf[4];
         return osprin_nn_domains_get_perfinfo(c.handle, c.ready.graph(), perf, 4, nullptr);
       },
       "get_perfinfo: null records or count"},
      {"null_options",
       [](Context& c) {
         osprin_nn_execute_info info{};
         return osprin_nn_domains_execute_with_option(c.handle, c.ready.graph(), nullptr, 0,
                                                      nullptr, 0, &info, nullptr, 1);
       },
       "1 options at null"},
      // Lengths and counts.
      {"const_length_huge",
       [](Context& c) {
         // The buffer has 4 bytes and the claimed length is 2^32 - 1. The refusal has to come
         // before the data is copied, or the read would run far past the array.
         uint8_t small[4] = {};
         return osprin_nn_domains_append_const_node(c.handle, c.draft.graph(), 50, 1, 1, 1, 1,
                                                    small, 0xffffffffu);
       },
       "length 4294967295 is too large"},
      {"input_count_huge",
       [](Context& c) {
         // Three real entries against a claimed 1 << 24 = 16777216: the count must be checked
         // before the array is walked.
         osprin_nn_input in[3] = {};
         auto outs = quantizedOutputs(1, 1, 1, 4);
         return osprin_nn_domains_append_node(c.handle, c.draft.graph(), 50, OP_QuantizedRelu_8, NN_PAD_NA,
                                              in, 1u << 24, outs.data(), 3);
       },
       "wrong count: 16777216 inputs"},
      {"descriptor_too_large",
       [](Context& c) {
         // 65536 x 65536 x 65536 x 16 elements of 4 bytes make 2^54 bytes. In 32-bit arithmetic
         // the first two extents alone already wrap to 0, so a narrow product would look small.
         return c.draft.append(OP_INPUT, {}, {descriptor(65536, 65536, 65536, 16, 4)});
       },
       "is too large"},
      {"descriptor_rank_9",
       [](Context& c) {
         osprin_nn_output d = descriptor(1, 1, 1, 4, 1);
         d.rank = 9;
         return c.draft.append(OP_INPUT, {}, {d});
       },
       "not a 4-D tensor"},
      {"descriptor_rank_5_with_a_real_fifth_extent",
       [](Context& c) {
         // The fifth extent multiplies the size: 2x1x1x4 is 8 elements, with the 3 it is 24.
         // Dropping it to get a 4-D tensor would lose data.
         osprin_nn_output d = descriptor(2, 1, 1, 4, 1);
         d.rank = 5;
         d.max_sizes[4] = 3;
         return c.draft.append(OP_INPUT, {}, {d});
       },
       "not a 4-D tensor"},
      {"negative_input_length",
       [](Context& c) {
         // Converted to unsigned, -1 would pass as a huge length and satisfy a plain "at least 4
         // bytes" test, so the sign has to be looked at first.
         std::vector<uint8_t> data(4);
         return runReady(c, readyInputs(data, -1));
       },
       "negative length -1"},
      {"short_input_buffer",
       [](Context& c) {
         std::vector<uint8_t> data(3);
         return runReady(c, readyInputs(data, 3));
       },
       "holds 3 bytes, 1x1x1x4 needs 4"},
      {"null_input_data",
       [](Context& c) { return runReady(c, {record(nullptr, 4, 1, 1, 1, 4)}); },
       "holds 0 bytes"},
      {"wrong_input_extents",
       [](Context& c) {
         // Eight bytes do fit 1x1x2x4, so the length is consistent and only the shape differs from
         // the graph's.
         std::vector<uint8_t> data(8);
         return runReady(c, {record(data.data(), 8, 1, 1, 2, 4)});
       },
       "input 0 is 1x1x2x4, the graph takes 1x1x1x4"},
      {"wrong_record_count",
       [](Context& c) {
         // The second record is a copy of the first and points at the same data. Both are valid by
         // themselves; only the number of inputs is wrong.
         std::vector<uint8_t> data(4);
         auto ins = readyInputs(data, 4);
         ins.push_back(ins[0]);
         return runReady(c, ins);
       },
       "2 inputs and 3 outputs given, the graph has 1 and 3"},
      {"unknown_option",
       [](Context& c) {
         // The pointer and the size of 8 match the uint64_t, which leaves the id 7 as the reason
         // for refusal.
         uint64_t value = 0;
         osprin_nn_execute_option option{7, &value, 8};
         osprin_nn_execute_info info{};
         return osprin_nn_domains_execute_with_option(c.handle, c.ready.graph(), nullptr, 0,
                                                      nullptr, 0, &info, &option, 1);
       },
       "(id 7, 8 bytes) is not a deadline"},
      // Node ids, operations and values.
      {"node_id_zero",
       [](Context& c) {
         return osprin_nn_domains_append_const_node(c.handle, c.draft.graph(), 0, 1, 1, 1, 1,
                                                    nullptr, 0);
       },
       "node id 0 is reserved"},
      {"node_id_twice",
       [](Context& c) {
         // The scalar takes id 1 in the empty draft, since the builder numbers nodes from 1, and
         // the direct append then asks for id 1 again.
         c.draft.scalar(1.0f);
         return osprin_nn_domains_append_const_node(c.handle, c.draft.graph(), 1, 1, 1, 1, 1,
                                                    nullptr, 0);
       },
       "node id already used"},
      {"unknown_operation", [](Context& c) { return c.draft.append(9999, {}, {}); },
       "unknown operation id 9999"},
      {"unknown_padding",
       [](Context& c) { return c.draft.append(OP_INPUT, {}, {descriptor(1, 1, 1, 1, 1)}, 6); },
       "unknown padding type 6"},
      {"unknown_node_in_get_nodetype",
       [](Context& c) {
         uint32_t op = 0;
         return osprin_nn_domains_get_nodetype(c.handle, c.ready.graph(), 77, &op);
       },
       "get_nodetype: no node 77"},
      {"unknown_perf_event",
       [](Context& c) { return osprin_nn_domains_reset_perfinfo(c.handle, c.ready.graph(), 4); },
       "unknown event 4"},
      {"unknown_powersave_level",
       [](Context& c) { return osprin_nn_domains_set_powersave_level(c.handle, 3); },
       "unknown level 3"},
      // Graph states.
      {"append_after_prepare", [](Context& c) { return c.ready.append(OP_OUTPUT, {}, {}); },
       "append_node 6: the graph is already prepared"},
      {"prepare_twice", [](Context& c) { return c.ready.prepare(); },
       "prepare: the graph is already prepared"},
      {"run_unprepared",
       [](Context& c) {
         osprin_nn_execute_info info{};
         return osprin_nn_domains_execute_with_info(c.handle, c.draft.graph(), nullptr, 0, nullptr,
                                                    0, &info);
       },
       "execute: the graph is not prepared"},
      // What prepare refuses.
      {"dangling_reference",
       [](Context& c) {
         // The status of the append is not looked at: references are resolved at prepare, whose
         // status is the one returned. The cases below that build a wrong draft work the same way.
         c.draft.append(OP_OUTPUT, {{99, 0}}, {});
         return c.draft.prepare();
       },
       "node 1 (OP_OUTPUT) input 0: refers to node 99, which does not exist"},
      {"reference_to_a_later_node",
       [](Context& c) {
         // Node 2 does exist by the time of prepare, but it was appended after node 1, which uses
         // it. References may only point backwards.
         c.draft.append(OP_OUTPUT, {{2, 0}}, {});
         c.draft.scalar(1.0f);
         return c.draft.prepare();
       },
       "refers to node 2, appended after it"},
      {"output_index_out_of_range",
       [](Context& c) {
         // A constant has one output, index 0, so index 1 is the first one out of range.
         const osprin_nn_input k = c.draft.scalar(1.0f);
         c.draft.append(OP_OUTPUT, {{k.src_id, 1}}, {});
         return c.draft.prepare();
       },
       "refers to output 1 of node 1 (constant), which has 1"},
      {"missing_inputs",
       [](Context& c) {
         const osprin_nn_input in = inputOf(c.draft);
         c.draft.append(OP_QuantizedRelu_8, {in}, quantizedOutputs(1, 1, 1, 4));
         return c.draft.prepare();
       },
       "1 inputs and 3 outputs; the operation takes 3..3 inputs"},
      {"descriptor_disagrees",
       [](Context& c) {
         // Relu keeps the shape of its input, so prepare works out 1x1x1x4 and finds the
         // descriptor's depth of 5 in conflict with it.
         const osprin_nn_input in = inputOf(c.draft);
         c.draft.append(OP_QuantizedRelu_8, {in, c.draft.scalar(-1), c.draft.scalar(1)},
                        quantizedOutputs(1, 1, 1, 5));
         return c.draft.prepare();
       },
       "gives 1x1x1x4 of 1-byte elements but the descriptor says 1x1x1x5 of 1-byte elements"},
      {"wrong_element_size",
       [](Context& c) {
         // Quantize reads floats, 4 bytes each, but the input node declares 1-byte elements.
         const osprin_nn_input in = inputOf(c.draft);
         c.draft.append(OP_Quantize, {in, c.draft.scalar(-1), c.draft.scalar(1)},
                        quantizedOutputs(1, 1, 1, 4));
         return c.draft.prepare();
       },
       "input 0 (float values) has elements of 1 bytes, expected 4"},
      {"range_not_a_scalar",
       [](Context& c) {
         const osprin_nn_input in = inputOf(c.draft);
         c.draft.append(OP_QuantizedRelu_8, {in, c.draft.int32s({1, 2}), c.draft.scalar(1)},
                        quantizedOutputs(1, 1, 1, 4));
         return c.draft.prepare();
       },
       "input 1 (range or bound) must be a 1x1x1x1 float tensor"},
      {"two_input_nodes",
       [](Context& c) {
         inputOf(c.draft);
         inputOf(c.draft);
         return c.draft.prepare();
       },
       "node 2 (OP_INPUT): the graph already has node 1 (OP_INPUT) in this role"},
      {"batch_axes_for_other_inputs",
       [](Context& c) {
         // The two axis lists have 2 and 0 entries, while the graph ends up with one input and no
         // outputs. The config node comes before the input node, so the counts can be compared
         // only at prepare.
         c.draft.append(OP_BatchSeqConfig,
                        {c.draft.int32s({4}), c.draft.int32s({0, 0}), c.draft.int32s({})}, {});
         inputOf(c.draft);
         return c.draft.prepare();
       },
       "2 input axes and 0 output axes for a graph of 1 inputs and 0 outputs"},
      {"batch_axis_out_of_range",
       [](Context& c) {
         // One axis for one input, so the count agrees and the value 5 is what gets refused.
         c.draft.append(OP_BatchSeqConfig,
                        {c.draft.int32s({4}), c.draft.int32s({5}), c.draft.int32s({})}, {});
         return c.draft.prepare();
       },
       "a batch axis must be -1 (none) or 0 to 3"},
      // Two inputs of 600 MB each are alive together: more than one graph may reserve.
      {"planned_buffers_too_large",
       [](Context& c) {
         // Each tensor takes 150000000 x 4 = 600000000 bytes, and the total of 1200000000 is what
         // the plan refuses.
         c.draft.append(OP_INPUT, {},
                        {descriptor(1, 1, 1, 150000000, 4), descriptor(1, 1, 1, 150000000, 4)});
         return c.draft.prepare();
       },
       "bytes of buffers is too much"},
      // A range with no width cannot be divided by: the run fails instead.
      {"unusable_range_at_run",
       [](Context& c) {
         // With both ends at 1.0 the width is 0, and so is the step between codes, (1 - 1) / 255.
         // Prepare is expected to accept this graph; the kernel meets the range only when it runs.
         const osprin_nn_input in = inputOf(c.draft);
         const uint32_t relu = c.draft.node(
             OP_QuantizedRelu_8, {in, c.draft.scalar(1.0f), c.draft.scalar(1.0f)},
             quantizedOutputs(1, 1, 1, 4));
         c.draft.node(OP_OUTPUT, {{relu, 0}}, {});
         // Returning 0 makes the case fail, because the test expects non-zero: a refusal at
         // prepare is not the one wanted here.
         if (c.draft.prepare() != 0) return 0;
         std::vector<uint8_t> data(4), out(4);
         std::vector<osprin_nn_tensordef> ins = {record(data.data(), 4, 1, 1, 1, 4)};
         std::vector<osprin_nn_tensordef> outs = {record(out.data(), 4, 0, 0, 0, 0)};
         uint32_t status = 0;
         // The call is sound; the kernel's refusal is the run's status.
         if (c.draft.run(ins, outs, &status) != 0) return -1;
         // The refusal arrives in `status` while the call returns 0, so it is turned into this
         // case's result. Any other run status becomes 0 and fails the case.
         return status == OSPRIN_NN_RUN_REFUSED ? static_cast<int>(status) : 0;
       },
       "unusable range [1.000000, 1.000000]"},
  };
  return calls;
}

// DspTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class BadInputTest : public DspTest, public ::testing::WithParamInterface<BadCall> {};

// Builds a working graph and an empty one, makes the bad call, looks for its message in the logs,
// then runs the working graph to show that the refusal left it intact.
TEST_P(BadInputTest, IsRefusedWithAStatusAndALogLine) {
  GraphBuilder ready(handle_);
  const uint32_t in = ready.node(OP_INPUT, {}, {descriptor(1, 1, 1, 4, 1)});
  // Braced lists are evaluated left to right, so the input is node 1, the two scalars are 2 and 3,
  // relu is 4 and the output node 5. The append_after_prepare case relies on this when it expects
  // "append_node 6".
  const uint32_t relu = ready.node(OP_QuantizedRelu_8, {{in, 0}, ready.scalar(-2), ready.scalar(2)},
                                   quantizedOutputs(1, 1, 1, 4));
  ready.node(OP_OUTPUT, {{relu, 0}, {relu, 1}, {relu, 2}}, {});
  ASSERT_EQ(0, ready.prepare()) << ready.log();
  GraphBuilder draft(handle_);
  // Cleared after the setup and just before the call, so a line left by an earlier case or by
  // building the graphs cannot satisfy the search.
  osprin_test_clear_library_log();

  Context context{handle_, ready, draft};
  EXPECT_NE(0, GetParam().call(context));
  // The message lands in a graph's log or in the library's, depending on what the call named, so
  // all three are searched together.
  const std::string logs = ready.log() + draft.log() + libraryLog();
  EXPECT_NE(std::string::npos, logs.find(GetParam().line)) << logs;

  // The graph still runs afterwards.
  std::vector<uint8_t> data = {0, 100, 128, 255};
  uint8_t out[12] = {};
  std::vector<osprin_nn_tensordef> ins = {record(data.data(), 4, 1, 1, 1, 4)};
  std::vector<osprin_nn_tensordef> outs = {record(out, 4, 0, 0, 0, 0), record(out + 4, 4, 0, 0, 0, 0),
                                           record(out + 8, 4, 0, 0, 0, 0)};
  // Starts at a value other than 0, so the check below fails if the run never writes it.
  uint32_t status = 99;
  ASSERT_EQ(0, ready.run(ins, outs, &status)) << ready.log();
  EXPECT_EQ(0u, status);
  // In [-2, 2] a step is 4 / 255 and real zero sits at 127.5, rounded to code 128. Input 100
  // stands for about -0.44, which relu raises to zero, hence 128.
  EXPECT_EQ(128, out[1]);
  // Code 255 is 2.0, the top of the range, and passes through relu unchanged.
  EXPECT_EQ(255, out[3]);
}

INSTANTIATE_TEST_SUITE_P(Calls, BadInputTest, ::testing::ValuesIn(badCalls()),
                         [](const ::testing::TestParamInfo<BadCall>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace dsptest
