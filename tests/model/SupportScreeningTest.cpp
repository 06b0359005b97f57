// Output screening of the support query against the model's batch size: an unknown first
// extent counts as known once a batch size is configured.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ModelFixture.h"

namespace kreo {
namespace model_test {
namespace {

using SupportScreeningTest = ModelFixture;

TEST_F(SupportScreeningTest, AllUnknownOutputPassesOnlyWithABatchSize) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {0, 0}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});

  OsprinModel& query = makeModel(b);
  EXPECT_EQ(query.getOperationSupportLevel(graph_->getOperation(0)), 1u);

  setenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE", "8", 1);
  OsprinModel& batched = makeAllocatedModel(b);
  ASSERT_TRUE(batched.addBatchSeqConfig());
  unsetenv("DEBUG_TESSEL_DEFAULT_BATCH_SIZE");
  ASSERT_EQ(batched.getBatchSize(), 8u);
  // [8, 0] now has a known extent; the check then infers the output from the input.
  EXPECT_EQ(batched.getOperationSupportLevel(graph_->getOperation(0)), 0u);
  EXPECT_EQ(batched.getOperandInfo(out).originalDimensions, (std::vector<uint32_t>{0, 4}));
}

TEST_F(SupportScreeningTest, ShapeScreeningLooksAtDeclaredExtentsAfterTheCheck) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 8, 8, 3}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8, 8, 3}, 0.5f, 128);
  const uint32_t scalar = b.scalarInt32(0);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  OsprinModel& model = makeModel(b);
  vorn::tessel::IOperation* operation = graph_->getOperation(0);
  // Only the batch is unknown: accepted.
  EXPECT_TRUE(model.supportedParameters(operation));
  // An unknown inner extent, or a rank the DSP cannot hold, is not.
  model.getOperandInfo(in).originalDimensions = {1, 0, 8, 3};
  EXPECT_FALSE(model.supportedParameters(operation));
  model.getOperandInfo(in).originalDimensions = {1, 1, 8, 8, 3};
  EXPECT_FALSE(model.supportedParameters(operation));
  model.getOperandInfo(in).originalDimensions = {1, 8, 8, 3};
  model.getOperandInfo(out).originalDimensions = {1, 1, 8, 8, 3};
  EXPECT_FALSE(model.supportedParameters(operation));
  // Outputs are not screened for zero extents; a rank-0 operand counts as 1x1x1x1.
  model.getOperandInfo(out).originalDimensions = {1, 0, 0, 3};
  EXPECT_TRUE(model.supportedParameters(operation));
  model.getOperandInfo(in).originalDimensions = model.getOperandInfo(scalar).originalDimensions;
  EXPECT_TRUE(model.supportedParameters(operation));
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
