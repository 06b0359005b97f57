// The executor and the model's run and serialization paths at the edges the host cannot
// reach through the plug-in's exports: deadlines the counter cannot represent, run statuses
// the library reports, the accelerator's serialization calls, and malformed arguments.
#include <gtest/gtest.h>
#include <utils/SystemClock.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DspGraphInspector.h"
#include "ModelFixture.h"
#include "OsprinAccelerator.h"
#include "OsprinExecutor.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace model_test {
namespace {

using namespace vorn::tessel::kreo;
using runtime::ExecuteParameters;
using runtime::ExecuteResult;
using runtime::ExecutorContext;
using runtime::Request;

constexpr const char* kModelSource = "ml/tessel/kreo/src/OsprinModel";

runtime::Model reluModel() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_ = std::make_unique<Request>(reluModel());
    request_->setInputValues<uint8_t>(0, {0, 128, 200, 255});
    executor_ = OsprinExecutor::create(request_.get(), nullptr);
    ASSERT_NE(executor_, nullptr);
  }
  void TearDown() override {
    osprin_test_clear_faults();
    if (executor_ != nullptr) executor_->release();
  }

  std::unique_ptr<Request> request_;
  OsprinExecutor* executor_ = nullptr;
};

TEST_F(ExecutorTest, DeadlineTheCounterCannotRepresentFailsAndDiscardsTheGraph) {
  const int64_t offset = counterClockOffset();
  // A deadline before the offset lies before the counter's zero; past the top of the 64-bit
  // range after the shift, it cannot be carried either.
  uint64_t deadline = 0;
  if (offset > 1) {
    deadline = 1;
  } else if (offset < 0) {
    deadline = UINT64_MAX;
  } else {
    GTEST_SKIP() << "the clocks agree exactly; no deadline is out of range";
  }
  kreo::testing::LogCapture logs(android::base::ERROR);
  ExecuteParameters params(deadline);
  ExecuteResult result;
  EXPECT_EQ(executor_->execute(&params, &result), vorn::tessel::RESULT_FAILURE);
  EXPECT_TRUE(logs.contains("invalid timeout timestamp")) << logs.dump();
  EXPECT_EQ(osprin_test_node_count(executor_->getModel()->getGraphId()), -1);
}

TEST_F(ExecutorTest, RunStatusesMapToResultCodes) {
  struct Case {
    uint32_t status;
    vorn::tessel::ResultCode code;
  };
  // Status 2 with every buffer large enough is still a good run and flags nothing.
  for (const Case& c :
       {Case{2, vorn::tessel::RESULT_SUCCESS}, Case{13, vorn::tessel::RESULT_DEADLINE},
        Case{5, vorn::tessel::RESULT_FAILURE}}) {
    osprin_test_force_run_status(c.status, 1);
    ExecuteParameters params;
    ExecuteResult result;
    EXPECT_EQ(executor_->execute(&params, &result), c.code) << "status " << c.status;
    EXPECT_TRUE(result.shapes().empty()) << "status " << c.status;
  }
  // The graph survives them all.
  ExecuteParameters params;
  ExecuteResult result;
  EXPECT_EQ(executor_->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  EXPECT_EQ(request_->outputBytes(0), (std::vector<uint8_t>{128, 128, 200, 255}));
}

TEST_F(ExecutorTest, ARunThatStopsEarlyReportsNoShapesOfTheRunBefore) {
  request_->setOutputSize(0, 1);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor_->execute(&params, &result), vorn::tessel::RESULT_OUTPUT_INSUFFICIENT);
  ASSERT_EQ(result.shapes().size(), 1u);
  result.clear();
  // The library's run call fails before any output is written.
  osprin_test_fail_call("execute_with_info", 4, 1);
  EXPECT_EQ(executor_->execute(&params, &result), vorn::tessel::RESULT_DSP_NOT_AVAILABLE);
  EXPECT_TRUE(result.shapes().empty());
  // A request the model cannot describe stops before the run.
  Request other(reluModel());
  other.setInputDimensions(0, {1, 1, 1, 1, 4});
  EXPECT_EQ(
      executor_->getModel()->execute(&other, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &params),
      vorn::tessel::RESULT_FAILURE);
  EXPECT_TRUE(executor_->getModel()->getOutputShapeFlags().empty());
}

TEST_F(ExecutorTest, FailingPerLayerResetDiscardsTheGraph) {
  setenv("DEBUG_TESSEL_PERFINFO", "1", 1);
  Request request(reluModel());
  OsprinExecutor* timed = OsprinExecutor::create(&request, nullptr);
  unsetenv("DEBUG_TESSEL_PERFINFO");
  ASSERT_NE(timed, nullptr);
  kreo::testing::LogCapture logs(android::base::ERROR);
  osprin_test_fail_call("reset_perfinfo", 1, 1);
  ExecuteParameters params;
  ExecuteResult result;
  EXPECT_EQ(timed->execute(&params, &result), vorn::tessel::RESULT_FAILURE);
  EXPECT_EQ(logs.countExact(android::base::ERROR, "PERLAYERDEBUG: resetPerfInfo has non-0 return value"),
            1u);
  EXPECT_EQ(osprin_test_node_count(timed->getModel()->getGraphId()), -1);
  timed->release();
}

TEST_F(ExecutorTest, GraphAndLogTextsComeFromTheLibrary) {
  OsprinModel* model = executor_->getModel();
  const std::string graph = model->getGraph();
  // One line per node: the relu is among them.
  EXPECT_NE(graph.find("OP_QuantizedRelu_8"), std::string::npos) << graph;
  EXPECT_EQ(graph.find('\0'), std::string::npos);

  kreo::testing::LogCapture logs(android::base::DEBUG);
  osprin_test_fail_call("snpprint", 3, 1);
  EXPECT_EQ(model->getGraph(), "");
  EXPECT_TRUE(logs.contains("failed 0 == err (0 == 3): failed getGraph")) << logs.dump();
  osprin_test_fail_call("getlog", 4, 1);
  EXPECT_EQ(model->getLog(), "");
  EXPECT_TRUE(logs.contains("failed 0 == err (0 == 4): failed getLog")) << logs.dump();
}

TEST_F(ExecutorTest, AcceleratorSerializesThroughTheExecutor) {
  // The accelerator goes the way the host lets it go: through its own release.
  struct Releaser {
    void operator()(OsprinAccelerator* a) const { a->release(); }
  };
  std::unique_ptr<OsprinAccelerator, Releaser> accelerator(new OsprinAccelerator(nullptr));
  uint32_t size = 0;
  EXPECT_FALSE(accelerator->getSerializeSize(nullptr, &size));
  ASSERT_TRUE(accelerator->getSerializeSize(executor_, &size));
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> blob(size);
  EXPECT_FALSE(accelerator->getSerializeModel(nullptr, blob.data(), static_cast<int>(size)));
  ASSERT_TRUE(accelerator->getSerializeModel(executor_, blob.data(), static_cast<int>(size)));

  // The blob is the library's own: a model loads it back into a runnable graph.
  Request request(reluModel());
  OsprinModel model(&request);
  ASSERT_TRUE(model.deserialize(blob.data(), static_cast<int>(blob.size())));
  EXPECT_NE(model.getGraphId(), 0u);
  EXPECT_NE(model.getGraphId(), executor_->getModel()->getGraphId());
}

TEST_F(ExecutorTest, SerializersHandedOutEarlierStayUsable) {
  auto* first = static_cast<vorn::tessel::IGraphSerializer*>(
      executor_->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  auto* second = static_cast<vorn::tessel::IGraphSerializer*>(
      executor_->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  uint32_t a = 0;
  uint32_t b = 0;
  EXPECT_TRUE(first->serialize_size(&a));
  EXPECT_TRUE(second->serialize_size(&b));
  EXPECT_EQ(a, b);
}

TEST_F(ExecutorTest, SerializationRefusesBadArgumentsWithItsLine) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  OsprinModel* model = executor_->getModel();
  EXPECT_FALSE(model->serialize_size(nullptr));
  // The library writes its status (1, a null pointer) into the error word.
  EXPECT_TRUE(logs.containsAt(kModelSource, "failed 0 == err (0 == 1): Osprin could not get the "
                                            "space needed to serialize graph"))
      << logs.dump();

  std::vector<uint8_t> buffer(8, 0xff);
  EXPECT_FALSE(model->serialize(buffer.data(), 0));
  EXPECT_EQ(buffer[0], 0xff);  // nothing was written for a zero size
  EXPECT_TRUE(logs.containsAt(kModelSource,
                              "failed 0 == err (0 == 10): Osprin could not serialize the graph"))
      << logs.dump();
  logs.clear();
  osprin_test_reset_call_counts();
  EXPECT_FALSE(model->serialize(buffer.data(), -5));
  EXPECT_FALSE(model->serialize(nullptr, 100));
  EXPECT_EQ(osprin_test_call_count("serialize"), 0u);
  EXPECT_TRUE(logs.containsAt(kModelSource,
                              "failed 0 <= size (0 <= -5): Osprin could not serialize the graph"))
      << logs.dump();
  EXPECT_TRUE(logs.containsAt(kModelSource,
                              "Osprin could not serialize the graph: no buffer for 100 bytes"))
      << logs.dump();

  // Too small a buffer is the library's to refuse; the first byte was cleared beforehand.
  EXPECT_FALSE(model->serialize(buffer.data(), 2));
  EXPECT_EQ(osprin_test_call_count("serialize"), 1u);
}

TEST(DeserializeTest, ZeroGraphIdAndLibraryErrorsFailWithTheirLines) {
  kreo::testing::LogCapture logs(android::base::DEBUG);
  Request request(reluModel());
  const std::vector<uint8_t> blob(32, 1);
  {
    OsprinModel model(&request);
    EXPECT_FALSE(model.deserialize(blob.data(), static_cast<int>(blob.size())));
    // The library's status for a blob that is not one of its graphs: 12.
    EXPECT_TRUE(logs.containsAt(kModelSource,
                                "failed 0 == err (0 == 12): Osprin could not deserialize the graph"))
        << logs.dump();
    EXPECT_EQ(model.getGraphId(), 0u);
  }
  {
    OsprinModel model(&request);
    EXPECT_FALSE(model.deserialize(nullptr, 10));
    EXPECT_FALSE(model.deserialize(blob.data(), -1));
  }
  {
    // A blob the library accepts but names no graph for.
    Request source(reluModel());
    OsprinExecutor* executor = OsprinExecutor::create(&source, nullptr);
    ASSERT_NE(executor, nullptr);
    uint32_t size = 0;
    ASSERT_TRUE(executor->serialize_size(&size));
    std::vector<uint8_t> good(size);
    ASSERT_TRUE(executor->serialize(good.data(), static_cast<int>(size)));
    executor->release();
    osprin_test_deserialize_zero_id(1);
    OsprinModel model(&request);
    logs.clear();
    EXPECT_FALSE(model.deserialize(good.data(), static_cast<int>(good.size())));
    osprin_test_deserialize_zero_id(0);
    EXPECT_TRUE(logs.containsAt(
        kModelSource, "failed 0 != mGraphId (0 != 0): Osprin could not deserialize the graph"))
        << logs.dump();
  }
}

TEST(LstmBatchRuleTest, FiftySixLstmOperationsSelectBatch128) {
  unsetenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE");
  for (const uint32_t count : {56u, 55u}) {
    GraphBuilder b;
    const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 4}, 0.5f, 128);
    const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {0, 4}, 0.5f, 128);
    for (uint32_t i = 0; i < count; ++i)
      b.addOperation(OperationType::QUANTIZED_16BIT_LSTM, {in}, {out});
    b.inputs({in}).outputs({out});
    runtime::HostGraph graph(b.build());
    OsprinModel model(&graph);
    ASSERT_TRUE(model.allocateGraph(0));
    ASSERT_TRUE(model.operationPreProcess());
    EXPECT_EQ(model.getLstmOpCount(), count);
    ASSERT_TRUE(model.addBatchSeqConfig());
    if (count == 56) {
      EXPECT_EQ(model.getBatchSize(), 128u);
    } else {
      // Any other count follows the process-wide last batch, which the rule does not change.
      EXPECT_NE(model.getBatchSize(), 128u);
    }
  }
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
