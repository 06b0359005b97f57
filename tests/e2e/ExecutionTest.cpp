// Compiling and running through the plug-in: unknown batches, buffers too small, deadlines,
// per-layer timing, a failing DSP run, a failed build, and the compilation cache.
#include <gtest/gtest.h>
#include <utils/SystemClock.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "EndToEnd.h"
#include "kreo/runtime/LogTap.h"
#include "kreo/testing/LogCapture.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace e2e {
namespace {

using vorn::tessel::ResultCode;

// Sets an environment variable for the length of a scope. The destructor unsets the variable
// instead of restoring an earlier value, so when two objects for one name overlap, the first to be
// destroyed removes it for both. The name is kept as a bare pointer and must outlive the object;
// the callers here pass string literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// RELU over TENSOR_QUANT8 with scale 0.5 and zero point 128, input and output alike.
Model reluModel(const std::vector<uint32_t>& dims) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, dims, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, dims, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

// Computes the expected bytes in the quantized domain. With zero point 128 and scale 0.5 the byte
// 128 stands for the real value 0, so a RELU is a clamp from below at 128: 100 is (100 - 128) *
// 0.5 = -14 and becomes 128, while 200 is 36 and stays 200.
std::vector<uint8_t> reluOf(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> out;
  for (uint8_t v : values) out.push_back(v < 128 ? 128 : v);
  return out;
}

class ExecutionTest : public EndToEndTest {
 protected:
  // Injected faults live in the library, not in the fixture. Clearing them here keeps a fault
  // armed by one test from reaching the next, even when a failed ASSERT leaves the test body
  // early.
  void TearDown() override { osprin_test_clear_faults(); }
};

TEST_F(ExecutionTest, UnknownBatchRunsAtTheRequestsBatchAndReportsItsShape) {
  // Must be set before the compile: the graph's batch extent of 0 is unknown, and the graph is
  // built for this default instead, here 4.
  ScopedEnv batch("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", "4");
  const Model model = reluModel({0, 2, 2, 1});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);

  // Twelve values for the request's own batch of 3: 3 * 2 * 2 * 1. They include 127, 128 and 129,
  // the bytes on both sides of the clamp.
  const std::vector<uint8_t> values = {0, 100, 127, 128, 129, 200, 255, 1, 2, 130, 140, 150};
  request().setInputDimensions(0, {3, 2, 2, 1});
  request().setInputBytes(0, values.data(), values.size());
  request().setOutputSize(0, 16);  // room for the configured batch of 4
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  const uint32_t out = model.outputs[0];
  ASSERT_EQ(result.shapes().size(), 1u);
  // The first field is the operand's index in the model, not its position among the outputs. The
  // flag is true because the buffer was large enough; the shape is reported because the batch of 3
  // was not known from the model.
  EXPECT_EQ(result.shapes()[0], (ExecuteResult::OutputShape{out, true, {3, 2, 2, 1}}));
  std::vector<uint8_t> got = request().outputBytes(0);
  // The buffer has 16 bytes but the request's batch fills 12, so the comparison is cut to those 12
  // and nothing is expected of the tail.
  got.resize(values.size());
  EXPECT_EQ(got, reluOf(values));
}

TEST_F(ExecutionTest, OutputBufferTooSmallGivesCode8AndTheNeededShape) {
  const Model model = reluModel({1, 2, 2, 1});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, {1, 2, 3, 4});
  // The output shape {1, 2, 2, 1} needs 4 bytes, so 2 is too small although the model's extents
  // are fully known.
  request().setOutputSize(0, 2);
  ExecuteParameters params;
  ExecuteResult result;
  EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_OUTPUT_INSUFFICIENT);
  ASSERT_EQ(result.shapes().size(), 1u);
  // The false flag marks the buffer as insufficient, and the shape tells the host how much to
  // allocate: 1 * 2 * 2 * 1 = 4 bytes, which is what the second run gets.
  EXPECT_EQ(result.shapes()[0],
            (ExecuteResult::OutputShape{model.outputs[0], false, {1, 2, 2, 1}}));

  // With room again the same executor runs normally and reports nothing.
  request().setOutputSize(0, 4);
  // The shape from the first run is still in the result. Without the clear, the check for an empty
  // list below could not tell an old entry from a new one.
  result.clear();
  EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  EXPECT_TRUE(result.shapes().empty());
  EXPECT_EQ(request().outputBytes(0), (std::vector<uint8_t>{128, 128, 128, 128}));
}

TEST_F(ExecutionTest, DeadlinesAheadRunAndDeadlinesPassedStopTheRun) {
  const Model model = reluModel({1, 4});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, {0, 128, 200, 255});
  ExecuteResult result;

  // The counts are reset after the compile, so the figures checked below belong to the three runs
  // of this test.
  osprin_test_reset_call_counts();
  // A deadline is an absolute time in nanoseconds on the elapsedRealtimeNano clock, not a
  // duration. This one lies 60 seconds ahead, far more than the run needs even on a slow machine.
  ExecuteParameters ahead(static_cast<uint64_t>(android::elapsedRealtimeNano()) + 60000000000ull);
  EXPECT_EQ(executor->execute(&ahead, &result), vorn::tessel::RESULT_SUCCESS);
  EXPECT_EQ(request().outputBytes(0), (std::vector<uint8_t>{128, 128, 200, 255}));
  EXPECT_EQ(osprin_test_call_count("execute_with_option"), 1u);

  // One second in the past, so the deadline has already expired when execute is entered and the
  // result does not depend on how fast the run is.
  ExecuteParameters passed(static_cast<uint64_t>(android::elapsedRealtimeNano()) - 1000000000ull);
  EXPECT_EQ(executor->execute(&passed, &result), vorn::tessel::RESULT_DEADLINE);

  // No deadline uses the plain run call.
  ExecuteParameters none;
  EXPECT_EQ(executor->execute(&none, &result), vorn::tessel::RESULT_SUCCESS);
  // Counted since the reset above, so the 1 also shows that neither of the two runs with a
  // deadline went through the plain call.
  EXPECT_EQ(osprin_test_call_count("execute_with_info"), 1u);
}

TEST_F(ExecutionTest, PerLayerTimingIsLoggedWhenThePropertyAsksForIt) {
  // Set ahead of the compile and kept until the end of the test, so the setting holds both when
  // the graph is built and when it runs.
  ScopedEnv perf("DEBUG_TESSEL_PERFINFO", "on");
  kreo::testing::LogCapture logs(android::base::INFO);
  const Model model = reluModel({1, 4});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, {0, 128, 200, 255});
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  // The op name is that of the library's node, not the host's RELU. The expected text stops before
  // the figure because the measured time differs from run to run.
  EXPECT_TRUE(logs.contains(android::base::INFO, "op_name: OP_QuantizedRelu_8; time: "))
      << logs.dump();
  EXPECT_TRUE(logs.contains(android::base::INFO, "PERLAYERDEBUG: totalTimeUs: "));
  // One run prints one report, so a second closing line would mean that the timing was logged
  // twice.
  EXPECT_EQ(logs.countExact("END OF PERLAYERDEBUG"), 1u);
}

// The counterpart of the test above, with the property left unset. No input values are given
// because just the result code and the log matter here.
TEST_F(ExecutionTest, PerLayerTimingStaysQuietByDefault) {
  kreo::testing::LogCapture logs(android::base::INFO);
  const Model model = reluModel({1, 4});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  EXPECT_FALSE(logs.contains("PERLAYERDEBUG")) << logs.dump();
}

TEST_F(ExecutionTest, FailingRunCallGivesCode7AndKeepsTheGraph) {
  const Model model = reluModel({1, 4});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, {0, 128, 200, 255});
  ExecuteParameters params;
  ExecuteResult result;
  // The fault is armed after the compile and for a single call, so the first execute meets the
  // library's code 3 and the second runs normally without the fault being cleared.
  osprin_test_fail_call("execute_with_info", 3, 1);
  EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_DSP_NOT_AVAILABLE);
  EXPECT_TRUE(result.shapes().empty());
  // The same executor is used again without a new compile, which is what proves that the graph
  // outlived the failed run.
  EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  EXPECT_EQ(request().outputBytes(0), (std::vector<uint8_t>{128, 128, 200, 255}));
}

// A node that refuses the run's data (a gather index outside its axis) fails the run, not
// the DSP: code 1, never 7, and the graph stays for the next request.
TEST_F(ExecutionTest, DataTheDspRefusesGivesCode1AndKeepsTheGraph) {
  GraphBuilder b;
  const uint32_t data = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  // The indices are a graph input rather than constant data, so their values are not known until a
  // request arrives and a bad one cannot be turned down at compile time.
  const uint32_t indices = b.addOperand(OperandType::TENSOR_INT32, {2});
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2}, 0.5f, 128);
  b.addOperation(OperationType::GATHER, {data, b.scalarInt32(1), indices}, {out})
      .inputs({data, indices})
      .outputs({out});
  const Model model = b.build();
  ASSERT_EQ(supportLevels(model), std::vector<uint32_t>{0});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, {10, 20, 30, 40});
  // Axis 1 of the data has 4 entries, so indices 0 to 3 are valid. The 3 is fine and the 7 is not:
  // one bad index among good ones is enough to fail the run.
  request().setInputValues<int32_t>(1, {3, 7});
  ExecuteParameters params;
  ExecuteResult result;
  EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_FAILURE);
  request().setInputValues<int32_t>(1, {3, 0});
  EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  // Index 3 picks 40 and index 0 picks 10, in the order of the indices rather than of the data.
  EXPECT_EQ(request().outputBytes(0), (std::vector<uint8_t>{40, 10}));
}

// The vendor split's axis may count from the end: -1 of a rank-2 tensor splits its rows.
TEST_F(ExecutionTest, OemSplitAlongANegativeAxisCompilesAndSplitsTheLastAxis) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {2, 4}, 0.5f, 128);
  const uint32_t left = b.addOperand(OperandType::TENSOR_QUANT8, {2, 2}, 0.5f, 128);
  const uint32_t right = b.addOperand(OperandType::TENSOR_QUANT8, {2, 2}, 0.5f, 128);
  // The 2 is the number of parts and the -1 the axis. Counted from the end of a rank-2 tensor, -1
  // is axis 1, so each row of 4 is cut into two pieces of 2.
  b.addOperation(OperationType::OEM_SPLIT, {b.scalarInt32(0), in, b.scalarInt32(2), b.scalarInt32(-1)},
                 {left, right})
      .inputs({in})
      .outputs({left, right});
  const Model model = b.build();
  ASSERT_EQ(supportLevels(model), std::vector<uint32_t>{0});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, {1, 2, 3, 4, 5, 6, 7, 8});
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  // The input rows are 1 2 3 4 and 5 6 7 8. The left output takes the first half of each row; a
  // split along axis 0 would have given 1 2 3 4 here instead.
  EXPECT_EQ(request().outputBytes(0), (std::vector<uint8_t>{1, 2, 5, 6}));
  EXPECT_EQ(request().outputBytes(1), (std::vector<uint8_t>{3, 4, 7, 8}));
}

// A convolution over an image of no columns has an output of no pixels. The support query
// takes the 0 for an extent not known yet; a host that compiles it anyway gets a graph that
// runs and writes nothing (a strided window over it once divided by the output's pixel count).
TEST_F(ExecutionTest, AConvolutionOfNoOutputPixelsRunsAndWritesNothing) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 0, 3}, 0.1f, 128);
  const uint32_t w = b.addOperand(OperandType::TENSOR_QUANT8, {2, 1, 1, 3}, 0.25f, 128)
                         .uint8Data({255, 4, 130, 49, 130, 130});
  // The bias scale is the product of the input and weight scales, 0.1 * 0.25 = 0.025, as a
  // quantized convolution requires. It has one entry for each of the two filters.
  const uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {2}, 0.025f, 0).int32Data({246, 0});
  const uint32_t same = b.scalarInt32(1), stride = b.scalarInt32(2), none = b.scalarInt32(0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 1, 0, 2}, 1.0f, 128);
  b.addOperation(OperationType::CONV_2D, {in, w, bias, same, stride, stride, none}, {out})
      .inputs({in})
      .outputs({out});
  const Model model = b.build();
  ASSERT_EQ(supportLevels(model), std::vector<uint32_t>{2});
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  // The second pass shows that a run with nothing to write leaves the graph usable.
  for (int run = 0; run < 2; ++run) {
    ExecuteParameters params;
    ExecuteResult result;
    ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
    EXPECT_TRUE(request().outputBytes(0).empty());
  }
}

TEST_F(ExecutionTest, FailedBuildIsTornDownAndReportedAsFailure) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  GraphBuilder b;
  // Float operands make this RELU one that the build cannot map to a library operation, so the
  // failure comes from the model itself and needs no injected fault.
  const uint32_t in = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, 4});
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  // Called with no array and a capacity of 0, this just returns how many graphs exist. The tests
  // compare with this figure instead of with 0, so graphs alive for other reasons do not matter.
  const uint32_t graphsBefore = osprin_test_graph_ids(nullptr, 0);
  ExecutorContext context;
  // Starts as success so that the failure expected below can only have been written by the
  // compile.
  ResultCode code = vorn::tessel::RESULT_SUCCESS;
  ExecutorHandle executor = compile(b.build(), &context, &code);
  EXPECT_EQ(executor, nullptr);
  EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
  EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore);
  EXPECT_TRUE(logs.containsAt("ml/tessel/kreo/src/OsprinModel", "Operation not found")) << logs.dump();
  EXPECT_EQ(logs.countExact(android::base::ERROR,
                            "Something went wrong. Clearing the model and aborting."),
            1u);
}

TEST_F(ExecutionTest, ReleasedExecutorLeavesNoGraphBehind) {
  // Taken before the compile, so the executor's own graph shows up as exactly one more and its
  // release as a return to this figure.
  const uint32_t graphsBefore = osprin_test_graph_ids(nullptr, 0);
  ExecutorContext context;
  ExecutorHandle executor = compile(reluModel({1, 4}), &context);
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore + 1);
  // The executor owns its graph: destroying it must release the graph at once, while the context
  // is still alive.
  executor.reset();
  EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore);
}

// ---- The compilation cache ---------------------------------------------------------------------

std::vector<uint8_t> serializeThroughExtension(IGraphExecutor* executor) {
  auto* serializer =
      static_cast<IGraphSerializer*>(executor->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  if (serializer == nullptr) return {};
  uint32_t size = 0;
  if (!serializer->serialize_size(&size) || size == 0) return {};
  std::vector<uint8_t> blob(size);
  if (!serializer->serialize(blob.data(), static_cast<int>(blob.size()))) return {};
  return blob;
}

// Adds a fixed input and a run helper to the execution fixture, so a built executor and one loaded
// from a blob can be compared on the same bytes. The input has 8 values and therefore fits models
// of extents {1, 8}.
class CacheTest : public ExecutionTest {
 protected:
  const std::vector<uint8_t> values_ = {0, 64, 127, 128, 129, 200, 255, 3};

  std::vector<uint8_t> run(IGraphExecutor* executor) {
    request().setInputBytes(0, values_.data(), values_.size());
    ExecuteParameters params;
    ExecuteResult result;
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one. After a failure the bytes are still returned and the test
    // goes on.
    EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
    return request().outputBytes(0);
  }
};

TEST_F(CacheTest, ExecutorFromTheBlobGivesTheSameOutputsWithoutBuilding) {
  const Model model = reluModel({1, 8});
  ExecutorContext first;
  ExecutorHandle built = compile(model, &first);
  ASSERT_NE(built, nullptr);
  const std::vector<uint8_t> expected = run(built.get());
  EXPECT_EQ(expected, reluOf(values_));
  const std::vector<uint8_t> blob = serializeThroughExtension(built.get());
  ASSERT_FALSE(blob.empty());

  // Drops the calls made by the first compile, so the zeros below speak for the compile from the
  // blob alone.
  osprin_test_reset_call_counts();
  ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  ExecutorHandle loaded = compile(model, &cached);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(osprin_test_call_count("deserialize"), 1u);
  // Together the three zeros show that the graph came from the blob. Checking the blob against the
  // model also builds a graph to compare with, but that build must not reach the library through
  // these calls.
  EXPECT_EQ(osprin_test_call_count("init_with_info"), 0u);
  EXPECT_EQ(osprin_test_call_count("append_node"), 0u);
  EXPECT_EQ(osprin_test_call_count("prepare"), 0u);
  EXPECT_EQ(run(loaded.get()), expected);
}

// Serializing must not lose the fact that the batch is unknown. The blob holds a graph built for
// batch 4, and the executor loaded from it must still accept a request of batch 3 and report the
// real shape.
TEST_F(CacheTest, CachedGraphWithUnknownBatchRunsAtTheRequestsBatch) {
  ScopedEnv batch("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", "4");
  const Model model = reluModel({0, 2});
  ExecutorContext first;
  ExecutorHandle built = compile(model, &first);
  ASSERT_NE(built, nullptr);
  const std::vector<uint8_t> blob = serializeThroughExtension(built.get());
  ASSERT_FALSE(blob.empty());
  ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  ExecutorHandle loaded = compile(model, &cached);
  ASSERT_NE(loaded, nullptr);

  const std::vector<uint8_t> values = {0, 1, 200, 201, 130, 140};
  request().setInputDimensions(0, {3, 2});
  request().setInputBytes(0, values.data(), values.size());
  // Room for the default batch: 4 * 2 = 8 bytes, of which the request's 3 * 2 = 6 are compared
  // below.
  request().setOutputSize(0, 8);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(loaded->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  ASSERT_EQ(result.shapes().size(), 1u);
  EXPECT_EQ(result.shapes()[0], (ExecuteResult::OutputShape{model.outputs[0], true, {3, 2}}));
  std::vector<uint8_t> got = request().outputBytes(0);
  got.resize(values.size());
  EXPECT_EQ(got, reluOf(values));
}

// x + c for a constant c of the input's extents: two of them differ only in c.
Model addConstantModel(const std::vector<uint32_t>& dims, uint8_t constant) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, dims, 0.5f, 128);
  // The constant needs one byte per element, so the extents are multiplied: {1, 4} gives 4 copies.
  // With zero point 128 and scale 0.5 the constants 130 and 131 used below stand for 1.0 and 1.5.
  size_t count = 1;
  for (uint32_t d : dims) count *= d;
  const uint32_t c = b.addOperand(OperandType::TENSOR_QUANT8, dims, 0.5f, 128)
                         .uint8Data(std::vector<uint8_t>(count, constant));
  const uint32_t none = b.scalarInt32(0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, dims, 0.5f, 128);
  b.addOperation(OperationType::ADD, {in, c, none}, {out}).inputs({in}).outputs({out});
  return b.build();
}

TEST_F(CacheTest, ABlobBuiltFromAnotherGraphIsRefusedWithOneLine) {
  struct Case {
    const char* what;
    Model cachedFrom;
    Model compiled;
    const char* batch;  // the default batch while compiling `compiled`
    const char* line;
  };
  // The blob is built with default batch 4 in every case. Extents in the messages are padded with
  // ones in front to four, so {1, 8} reads 1x1x1x8. In the last case the model is the same, but
  // its unknown batch becomes 4 in the blob and 8 in the compile. The two middle cases agree in
  // their extents, so the operations and constants must tell them apart.
  const Case cases[] = {
      {"other extents", reluModel({1, 8}), reluModel({1, 4}), "4",
       "the cached graph's input 0 is 1x1x1x8 of 1-byte elements, this graph's is 1x1x1x4"},
      {"another operation", addConstantModel({1, 4}, 130), reluModel({1, 4}), "4",
       "built from other operations or constants"},
      {"equal extents, another constant", addConstantModel({1, 4}, 130),
       addConstantModel({1, 4}, 131), "4", "built from other operations or constants"},
      {"another default batch", reluModel({0, 2}), reluModel({0, 2}), "8",
       "the cached graph's input 0 is 1x1x4x2 of 1-byte elements, this graph's is 1x1x8x2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> blob;
    {
      // The inner scope matters: this object must be gone before the variable is set again for the
      // compile, or its destructor would unset the case's own value. The scope also releases the
      // first executor before the graphs are counted.
      ScopedEnv batch("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", "4");
      ExecutorContext first;
      ExecutorHandle built = compile(c.cachedFrom, &first);
      ASSERT_NE(built, nullptr);
      blob = serializeThroughExtension(built.get());
    }
    ASSERT_FALSE(blob.empty());
    ScopedEnv batch("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", c.batch);
    // Opened after the blob was made, so just the lines of the compile that must refuse it are
    // counted.
    kreo::testing::LogCapture logs(android::base::ERROR);
    ExecutorContext cached;
    cached.setCachedGraph(blob.data(), blob.size());
    ResultCode code = vorn::tessel::RESULT_SUCCESS;
    const int graphsBefore = osprin_test_graph_ids(nullptr, 0);
    ExecutorHandle loaded = compile(c.compiled, &cached, &code);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
    // The graph the library loaded from the refused blob is gone with the refusal.
    EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore);
    EXPECT_EQ(logs.count("refusing the cached graph"), 1u) << logs.dump();
    EXPECT_TRUE(logs.contains(c.line)) << logs.dump();
    // The same graph with the same blob still loads.
    ScopedEnv same("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", "4");
    ExecutorHandle again = compile(c.cachedFrom, &cached);
    EXPECT_NE(again, nullptr);
  }
}

// Copies the message texts out of the tapped lines, in order, for countContaining to search.
std::vector<std::string> messagesOf(const std::vector<runtime::LogTap::Line>& lines) {
  std::vector<std::string> messages;
  for (const runtime::LogTap::Line& line : lines) messages.push_back(line.message);
  return messages;
}

size_t countContaining(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find(text) != std::string::npos;
  }));
}

// The check of a blob runs beside the library's load, yet its lines are the compiling
// thread's, as a host that collects its own thread's lines (the runtime does) expects.
TEST_F(CacheTest, TheChecksLinesAreTheCompilingThreads) {
  const Model cachedFrom = addConstantModel({1, 4}, 130);
  std::vector<uint8_t> blob;
  {
    ExecutorContext first;
    ExecutorHandle built = compile(cachedFrom, &first);
    ASSERT_NE(built, nullptr);
    blob = serializeThroughExtension(built.get());
  }
  ASSERT_FALSE(blob.empty());
  ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  {
    // The tap lives in its own block, so the lines of the refused compile are not mixed with those
    // of the successful one, which has a tap of its own.
    runtime::LogTap tap(android::base::VERBOSE);
    ExecutorHandle refused = compile(reluModel({1, 4}), &cached);
    EXPECT_EQ(refused, nullptr);
    const std::vector<std::string> messages = messagesOf(tap.lines());
    EXPECT_EQ(countContaining(messages, "refusing the cached graph: the cached graph was built "
                                        "from other operations or constants"),
              1u);
  }
  runtime::LogTap tap(android::base::VERBOSE);
  ExecutorHandle loaded = compile(cachedFrom, &cached);
  ASSERT_NE(loaded, nullptr);
  const std::vector<std::string> messages = messagesOf(tap.lines());
  // The check's own build of the graph it compares with.
  EXPECT_EQ(countContaining(messages, "OsprinModel::addOperations: operation 0 appended nodes"),
            1u);
  EXPECT_EQ(countContaining(messages, "refusing the cached graph"), 0u);
}

// A blob the library refuses is refused for that alone: the check beside the load says
// nothing, though this blob also holds another graph.
TEST_F(CacheTest, ABlobTheLibraryRefusesIsNotReportedByTheCheck) {
  std::vector<uint8_t> blob;
  {
    ExecutorContext first;
    ExecutorHandle built = compile(addConstantModel({1, 4}, 130), &first);
    ASSERT_NE(built, nullptr);
    blob = serializeThroughExtension(built.get());
  }
  ASSERT_GT(blob.size(), 8u);
  // XOR with a nonzero value is certain to change the byte, and the middle of the blob keeps the
  // damage away from both ends.
  blob[blob.size() / 2] ^= 0x5a;
  // Opened after the blob was built, because that build logs its own appended nodes and would
  // spoil the last check. The lowest level is captured so that even a verbose line from the check
  // would be seen.
  kreo::testing::LogCapture logs(android::base::VERBOSE);
  ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  ResultCode code = vorn::tessel::RESULT_SUCCESS;
  const int graphsBefore = osprin_test_graph_ids(nullptr, 0);
  ExecutorHandle loaded = compile(reluModel({1, 4}), &cached, &code);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
  EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore);
  EXPECT_TRUE(logs.contains("Osprin could not deserialize the graph")) << logs.dump();
  EXPECT_FALSE(logs.contains("cached graph")) << logs.dump();
  EXPECT_FALSE(logs.contains("appended nodes")) << logs.dump();
}

// The blob comes from the very model being compiled, so the damaged byte is the one reason for the
// refusal. The host gets a failure and must decide for itself to compile again without a cache.
TEST_F(CacheTest, CorruptBlobGivesNoExecutorAndNoRebuild) {
  const Model model = reluModel({1, 8});
  ExecutorContext first;
  ExecutorHandle built = compile(model, &first);
  ASSERT_NE(built, nullptr);
  std::vector<uint8_t> blob = serializeThroughExtension(built.get());
  ASSERT_GT(blob.size(), 8u);
  blob[blob.size() / 2] ^= 0x5a;

  osprin_test_reset_call_counts();
  ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  ResultCode code = vorn::tessel::RESULT_SUCCESS;
  ExecutorHandle loaded = compile(model, &cached, &code);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
  // Zero calls to start a graph or append a node mean that the plug-in did not quietly fall back
  // to building from the model.
  EXPECT_EQ(osprin_test_call_count("init_with_info"), 0u);
  EXPECT_EQ(osprin_test_call_count("append_node"), 0u);
}

TEST_F(CacheTest, ZeroLengthBuildsFromScratchEvenWithAPointer) {
  const Model model = reluModel({1, 8});
  const std::vector<uint8_t> garbage(64, 0xee);
  osprin_test_reset_call_counts();
  ExecutorContext context;
  // The length decides whether there is a cache. The pointer is valid but its bytes are not a
  // graph, and the deserialize count of 0 below shows that they are not handed to the library.
  context.setCachedGraph(garbage.data(), 0);
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(osprin_test_call_count("deserialize"), 0u);
  EXPECT_EQ(osprin_test_call_count("init_with_info"), 1u);
  EXPECT_EQ(run(executor.get()), reluOf(values_));
}

TEST_F(CacheTest, ExecutorReadsThePerformanceAndCacheKeys) {
  ExecutorContext context;
  context.set(0, 0).set(1, 1);
  ExecutorHandle executor = compile(reluModel({1, 8}), &context);
  ASSERT_NE(executor, nullptr);
  const std::vector<uint32_t>& keys = context.keysRead();
  // Key 4 was not set above, yet it must be asked for: it is the length that tells whether a
  // cached graph exists.
  for (uint32_t key : {0u, 1u, 4u})
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << "key " << key;
  EXPECT_EQ(std::find(keys.begin(), keys.end(), 2u), keys.end());
  // Without a length the pointer is not consulted.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), 3u), keys.end());
  EXPECT_EQ(executor->getExtension(vorn::tessel::EXTENSION_BUFFER_ALLOCATOR), nullptr);
  // The cast gives the null its pointer type and so selects the execute overload that takes just a
  // result. A null there must be answered with a code and not be dereferenced.
  EXPECT_EQ(executor->execute(static_cast<vorn::tessel::IExecuteResult*>(nullptr)),
            vorn::tessel::RESULT_FAILURE);
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
