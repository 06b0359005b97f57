// The accelerator's operations that a host reaches only through the plug-in's own class:
// the serialized-graph forwarding, and compilation through the accelerator with the DSP
// library present.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "OsprinAccelerator.h"
#include "OsprinController.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/testing/LogCapture.h"

namespace {

using kreo::runtime::ExecutorContext;
using kreo::runtime::GraphBuilder;
using kreo::runtime::HostGraph;
using kreo::testing::LogCapture;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;
using vorn::tessel::kreo::OsprinAccelerator;
using namespace vorn::tessel;

// Tests the accelerator object directly: the fixture gets it from the plug-in's entry function,
// and its pointer is the state the tests share. The two graph builders supply the compile tests, a
// quantized RELU that must compile and a float ADD that must fail with an ordinary failure code. A
// compiled executor is then serialized by two routes and the bytes are compared. The last test
// releases the accelerator itself and looks at the process-wide controller before and after.
HostGraph reluGraph() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 3}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 3}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return HostGraph(b.build());
}

// A float ADD: no check and no lowering take it.
HostGraph floatAddGraph() {
  GraphBuilder b;
  const uint32_t a = b.addOperand(OperandType::TENSOR_FP32, {1, 2, 2, 3});
  const uint32_t c = b.addOperand(OperandType::TENSOR_FP32, {1, 2, 2, 3});
  // ADD takes this scalar as its third operand, but it is left out of the graph's inputs, which
  // are only the two tensors.
  const uint32_t none = b.scalarInt32(0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, 2, 2, 3});
  b.addOperation(OperationType::ADD, {a, c, none}, {out}).inputs({a, c}).outputs({out});
  return HostGraph(b.build());
}

class AcceleratorInternals : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry returns the interface type, so this unchecked downcast relies on it making an
    // OsprinAccelerator.
    accelerator = static_cast<OsprinAccelerator*>(CreateAccelerator_kreo_v2(&context));
    ASSERT_NE(nullptr, accelerator);
  }
  void TearDown() override {
    // Null when the entry returned nothing, since gtest runs TearDown even after a fatal failure
    // in SetUp, or when a test has already released the accelerator.
    if (accelerator != nullptr) accelerator->release();
  }

  // The accelerator keeps this address, so the context has to outlive it; TearDown releases the
  // accelerator before the fixture's members are destroyed.
  IAcceleratorContext context;
  OsprinAccelerator* accelerator = nullptr;
};

TEST_F(AcceleratorInternals, KeepsTheHostsContext) {
  EXPECT_EQ(&context, accelerator->getContext());
}

TEST_F(AcceleratorInternals, SerializationWithoutExecutorIsRefused) {
  // An arbitrary nonzero value: finding 77 again after the refusal shows that the size was not
  // written.
  uint32_t size = 77;
  uint8_t buffer[8] = {};
  EXPECT_FALSE(accelerator->getSerializeSize(nullptr, &size));
  EXPECT_EQ(77u, size);
  EXPECT_FALSE(accelerator->getSerializeModel(nullptr, buffer, sizeof buffer));
}

TEST_F(AcceleratorInternals, CompiledGraphSerializesAsItsExecutorDoes) {
  HostGraph graph = reluGraph();
  ExecutorContext executorContext;
  // The cast selects the overload for version 2 contexts; the one for the older context type
  // refuses to compile.
  const CreateExecutorResult created = accelerator->createGraphExecutor(
      &graph, static_cast<v2_0::IExecutorContext*>(&executorContext));
  ASSERT_EQ(RESULT_SUCCESS, created.code);
  ASSERT_NE(nullptr, created.executor);

  uint32_t size = 0;
  ASSERT_TRUE(accelerator->getSerializeSize(created.executor, &size));
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> blob(size);
  ASSERT_TRUE(accelerator->getSerializeModel(created.executor, blob.data(),
                                             static_cast<int>(blob.size())));

  // The same bytes the executor's own serializer extension gives the host.
  auto* serializer = static_cast<IGraphSerializer*>(
      created.executor->getExtension(EXTENSION_SERIALIZER));
  ASSERT_NE(nullptr, serializer);
  uint32_t serializerSize = 0;
  ASSERT_TRUE(serializer->serialize_size(&serializerSize));
  EXPECT_EQ(size, serializerSize);
  std::vector<uint8_t> serializerBlob(serializerSize);
  ASSERT_TRUE(serializer->serialize(serializerBlob.data(), static_cast<int>(serializerSize)));
  EXPECT_EQ(serializerBlob, blob);
  // The result carries a raw pointer, so the test releases the executor itself, after the last use
  // of the serializer obtained from it.
  created.executor->release();
}

TEST_F(AcceleratorInternals, GraphTheDspCannotBuildIsAFailureNotUnavailable) {
  // The executor cannot be made while the DSP still answers.
  HostGraph graph = floatAddGraph();
  ExecutorContext executorContext;
  LogCapture logs;
  const CreateExecutorResult created = accelerator->createGraphExecutor(
      &graph, static_cast<v2_0::IExecutorContext*>(&executorContext));
  EXPECT_EQ(RESULT_FAILURE, created.code) << logs.dump();
  EXPECT_EQ(nullptr, created.executor);
}

TEST_F(AcceleratorInternals, ReleaseLeavesAFreshDspConnectionBehind) {
  // Holding this reference keeps the old library object alive through the release, so a new one
  // cannot reuse its address and the pointer comparison below is meaningful.
  const std::shared_ptr<NnLib> before = Controller::getInstance().getNnLib();
  ASSERT_TRUE(before);
  // Allocators handed out are the accelerator's to destroy; the leak checker sees if not.
  ASSERT_NE(nullptr, accelerator->getExtension(EXTENSION_BUFFER_ALLOCATOR));
  // Each call hands out a separate allocator, so the release has two to destroy.
  ASSERT_NE(nullptr, accelerator->getExtension(EXTENSION_BUFFER_ALLOCATOR));
  accelerator->release();
  // Stops TearDown from releasing the same accelerator a second time.
  accelerator = nullptr;

  const std::shared_ptr<NnLib> after = Controller::getInstance().getNnLib();
  ASSERT_TRUE(after);
  EXPECT_NE(before.get(), after.get());
  // A different object alone would not show a working connection; the heartbeat checks that the
  // DSP answers through it.
  EXPECT_TRUE(Controller::getInstance().heartBeat());
}

}  // namespace
