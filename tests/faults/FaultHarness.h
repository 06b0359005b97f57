// The plug-in loaded as a host loads it, one small model compiled over a request, and the
// reference output of its single run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace faults {

using runtime::ExecuteParameters;
using runtime::ExecuteResult;
using runtime::ExecutorContext;
using runtime::Model;
using runtime::Request;
using vorn::tessel::IGraphExecutor;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;
using vorn::tessel::ResultCode;

struct ExecutorReleaser {
  void operator()(IGraphExecutor* executor) const {
    if (executor != nullptr) executor->release();
  }
};
using ExecutorHandle = std::unique_ptr<IGraphExecutor, ExecutorReleaser>;

// RELU over eight values: quantized with zero point 128, so it clamps everything below 128.
inline Model reluModel() {
  runtime::GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

inline const std::vector<uint8_t> kInput = {0, 50, 127, 128, 129, 200, 254, 255};
inline const std::vector<uint8_t> kOutput = {128, 128, 128, 128, 129, 200, 254, 255};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin_ = runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
    ASSERT_NE(plugin_, nullptr) << error;
    // The connection opens on first use; open it now, before any fault is set.
    runtime::HostGraph graph(reluModel());
    runtime::SupportLevelRecorder recorder;
    accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
    ASSERT_EQ(recorder.levels(), std::vector<uint32_t>{0});
  }
  void TearDown() override { osprin_test_clear_faults(); }

  vorn::tessel::IAccelerator* accelerator() { return plugin_->accelerator(); }

  // Compiles the model over a fresh request (kept for the executor's runs).
  ExecutorHandle compile(ExecutorContext* context, ResultCode* code = nullptr) {
    requests_.push_back(std::make_unique<Request>(reluModel()));
    const vorn::tessel::CreateExecutorResult result =
        accelerator()->createGraphExecutor(requests_.back().get(), context);
    if (code != nullptr) *code = result.code;
    return ExecutorHandle(result.executor);
  }
  Request& request() { return *requests_.back(); }

  ResultCode runReference(IGraphExecutor* executor, ExecuteParameters* params) {
    request().setInputBytes(0, kInput.data(), kInput.size());
    ExecuteResult result;
    return executor->execute(params, &result);
  }

  std::unique_ptr<runtime::PluginHost> plugin_;
  std::vector<std::unique_ptr<Request>> requests_;
};

inline uint32_t liveGraphs() { return osprin_test_graph_ids(nullptr, 0); }

}  // namespace faults
}  // namespace kreo
