// Each DSP library call the plug-in makes fails in turn: compilation, execution and the
// compilation cache answer with their codes, leave no graph behind, and the next attempt
// succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace e2e {
namespace {

Model reluModel() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

// One value at the bottom of the range, the zero point itself and two above it. With zero point
// 128 just the 0 is clamped, so kOutput differs from kInput in its first byte alone.
const std::vector<uint8_t> kInput = {0, 128, 200, 255};
const std::vector<uint8_t> kOutput = {128, 128, 200, 255};

// The parameter is the name of the library call to fail, so one test body covers each step of a
// build. Clearing the faults in TearDown matters here because the test arms one that does not run
// out by itself.
class CompileFaultTest : public EndToEndTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override { osprin_test_clear_faults(); }
};

TEST_P(CompileFaultTest, CompilationFailsCleanlyAndTheNextOneWorks) {
  const Model model = reluModel();
  const uint32_t graphsBefore = osprin_test_graph_ids(nullptr, 0);
  // Failing until cleared: a constant that fails once is simply created again when a node
  // asks for it, so a single failure need not fail the build.
  osprin_test_fail_call(GetParam(), 9, -1);
  ExecutorContext context;
  // Preset to success, so the failure checked below must come from the compile.
  vorn::tessel::ResultCode code = vorn::tessel::RESULT_SUCCESS;
  ExecutorHandle failed = compile(model, &context, &code);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
  EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore);
  // The fault was armed without a limit, so the second compile would fail as well if it were not
  // cleared first.
  osprin_test_clear_faults();

  ExecutorContext again;
  ExecutorHandle executor = compile(model, &again);
  ASSERT_NE(executor, nullptr);
  request().setInputBytes(0, kInput.data(), kInput.size());
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  EXPECT_EQ(request().outputBytes(0), kOutput);
}

// The call's name becomes the suffix of the test's name, which works because these names hold just
// letters and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Calls, CompileFaultTest,
                         ::testing::Values("init_with_info", "append_const_node", "append_node",
                                           "prepare"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

class CacheFaultTest : public EndToEndTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override { osprin_test_clear_faults(); }
};

TEST_P(CacheFaultTest, SavingFailsCleanlyAndTheNextSaveLoads) {
  const Model model = reluModel();
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  auto* serializer =
      static_cast<IGraphSerializer*>(executor->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  ASSERT_NE(serializer, nullptr);

  // Armed for one call, after the compile. Whichever of the two calls is named fails once, and the
  // save below then works without clearing anything.
  osprin_test_fail_call(GetParam(), 9, 1);
  uint32_t size = 0;
  // Allocated before the size is known, so that the buffer plays no part in the failure. When
  // serialize_size is the failing call, the && stops there and serialize is not called.
  std::vector<uint8_t> blob(4096);
  const bool saved = serializer->serialize_size(&size) &&
                     serializer->serialize(blob.data(), static_cast<int>(blob.size()));
  EXPECT_FALSE(saved);

  ASSERT_TRUE(serializer->serialize_size(&size));
  // The blob is cut to the size just reported, because its length is what the cached context
  // passes on as the length of the graph.
  blob.assign(size, 0);
  ASSERT_TRUE(serializer->serialize(blob.data(), static_cast<int>(blob.size())));
  ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  ExecutorHandle loaded = compile(model, &cached);
  ASSERT_NE(loaded, nullptr);
  request().setInputBytes(0, kInput.data(), kInput.size());
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(loaded->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  EXPECT_EQ(request().outputBytes(0), kOutput);
}

INSTANTIATE_TEST_SUITE_P(Calls, CacheFaultTest, ::testing::Values("serialize_size", "serialize"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(EndToEndTest, FailingCacheLoadGivesNoExecutorAndNoGraph) {
  const Model model = reluModel();
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  auto* serializer =
      static_cast<IGraphSerializer*>(executor->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  uint32_t size = 0;
  ASSERT_TRUE(serializer->serialize_size(&size));
  std::vector<uint8_t> blob(size);
  ASSERT_TRUE(serializer->serialize(blob.data(), static_cast<int>(blob.size())));

  // Counted while the first executor is alive, so its graph is part of the figure and a graph left
  // over from the failed load would show as one more.
  const uint32_t graphsBefore = osprin_test_graph_ids(nullptr, 0);
  osprin_test_fail_call("deserialize", 9, 1);
  ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  ExecutorHandle failed = compile(model, &cached);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(osprin_test_graph_ids(nullptr, 0), graphsBefore);
  // This test uses the plain fixture, which has no clearing TearDown of its own in this file, so
  // the fault is cleared here.
  osprin_test_clear_faults();
  // The same context and blob are used again, so the earlier failure can have come from the
  // injected fault alone and must have left both usable.
  ExecutorHandle loaded = compile(model, &cached);
  EXPECT_NE(loaded, nullptr);
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
