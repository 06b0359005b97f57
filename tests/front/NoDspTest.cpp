// The plug-in in a process where the DSP library cannot be loaded (the plug-in's folder holds
// the platform libraries alone): the accelerator still answers, but compiling is refused as
// "DSP not available" before any graph work starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/testing/LogCapture.h"

namespace {

using kreo::runtime::PluginHost;
using kreo::runtime::ExecutorContext;
using kreo::runtime::GraphBuilder;
using kreo::runtime::HostGraph;
using kreo::testing::LogCapture;
using namespace vorn::tessel;

HostGraph addGraph() {
  GraphBuilder b;
  const uint32_t a = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 1}, 0.5f, 128);
  const uint32_t c = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 1}, 0.5f, 128);
  const uint32_t act = b.scalarInt32(0);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 1}, 1.0f, 128);
  b.addOperation(OperationType::ADD, {a, c, act}, {out}).inputs({a, c}).outputs({out});
  return HostGraph(b.build());
}

TEST(NoDspLibrary, CompilingIsRefusedAsUnavailableWhileSupportQueriesRun) {
  // The chip is supported: the entry does not need the DSP library.
  std::string error;
  std::unique_ptr<PluginHost> host = PluginHost::load(kreo::runtime::defaultPluginPath(), &error);
  ASSERT_TRUE(host) << error;
  IAccelerator* accelerator = host->accelerator();
  EXPECT_STREQ("kreo", accelerator->getUniqueIdentifier());

  HostGraph graph = addGraph();
  ExecutorContext executorContext;
  LogCapture logs;
  const CreateExecutorResult result = accelerator->createGraphExecutor(
      &graph, static_cast<v2_0::IExecutorContext*>(&executorContext));
  // The fixture really lacks the library: the first use of the controller failed to load it.
  EXPECT_TRUE(logs.contains(android::base::ERROR, "FAILED TO LOAD LIBRARY ")) << logs.dump();
  EXPECT_EQ(RESULT_DSP_NOT_AVAILABLE, result.code);
  EXPECT_EQ(nullptr, result.executor);
  // Refused before the executor is made: the context was never read.
  EXPECT_TRUE(executorContext.keysRead().empty());
  EXPECT_FALSE(logs.contains("create failed with: ")) << logs.dump();

  // The support query needs no DSP: it still answers for every operation.
  kreo::runtime::SupportLevelRecorder query;
  accelerator->isGraphSupported(&graph, EXECUTION_PERFORMANCE_FAST, &query);
  const std::vector<kreo::runtime::SupportLevelRecorder::Entry> expected = {{0, 0}};
  EXPECT_EQ(expected, query.entries()) << logs.dump();
  EXPECT_FALSE(logs.contains("isGraphSupported failed with: ")) << logs.dump();

  // Releasing without a library to reopen is safe.
  host.reset();
}

}  // namespace
