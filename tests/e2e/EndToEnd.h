// End-to-end harness: the plug-in loaded by path the way a host loads it, graphs made with the
// graph builder, executors compiled over a Request so that runs carry real memory, and the
// host operations' meaning on real values to check the DSP's answers against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"

namespace kreo {
namespace e2e {

using runtime::ExecuteParameters;
using runtime::ExecuteResult;
using runtime::ExecutorContext;
using runtime::GraphBuilder;
using runtime::Model;
using runtime::Request;
using vorn::tessel::IGraphExecutor;
using vorn::tessel::IGraphSerializer;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// Releases an executor the way a host does: through its own release.
struct ExecutorReleaser {
  void operator()(IGraphExecutor* executor) const {
    if (executor != nullptr) executor->release();
  }
};
using ExecutorHandle = std::unique_ptr<IGraphExecutor, ExecutorReleaser>;

// The quantized value the host means for `real` in a type's range, rounded half away from zero.
inline int32_t quantizeReal(double real, float scale, int32_t zeroPoint, bool isSigned) {
  const double q = std::round(real / scale) + zeroPoint;
  const double low = isSigned ? -128 : 0;
  const double high = isSigned ? 127 : 255;
  return static_cast<int32_t>(std::min(high, std::max(low, q)));
}

inline double dequantizeValue(int32_t q, float scale, int32_t zeroPoint) {
  return static_cast<double>(scale) * (q - zeroPoint);
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin_ = runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
    ASSERT_NE(plugin_, nullptr) << error;
  }

  // Compiles the model over a fresh request; the result code of the accelerator lands in *code.
  ExecutorHandle compile(const Model& model, ExecutorContext* context,
                         vorn::tessel::ResultCode* code = nullptr) {
    requests_.push_back(std::make_unique<Request>(model));
    vorn::tessel::CreateExecutorResult result =
        plugin_->accelerator()->createGraphExecutor(requests_.back().get(), context);
    if (code != nullptr) *code = result.code;
    return ExecutorHandle(result.executor);
  }
  // The request the last compile was made over: its memory is what the executor runs on.
  Request& request() { return *requests_.back(); }

  std::vector<uint32_t> supportLevels(const Model& model) {
    runtime::HostGraph graph(model);
    runtime::SupportLevelRecorder recorder;
    plugin_->accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST,
                                             &recorder);
    std::vector<uint32_t> levels;
    for (size_t i = 0; i < recorder.entries().size(); ++i) {
      EXPECT_EQ(recorder.entries()[i].operationIndex, i) << "levels come in operation order";
      levels.push_back(recorder.entries()[i].level);
    }
    return levels;
  }

  std::unique_ptr<runtime::PluginHost> plugin_;
  std::vector<std::unique_ptr<Request>> requests_;
};

}  // namespace e2e
}  // namespace kreo
