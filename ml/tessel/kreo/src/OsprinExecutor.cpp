// The graph executor the host receives for one compiled graph, and the serializer extension
// through which the host saves the prepared graph to its compilation cache.
#include "OsprinExecutor.h"

#include <android-base/logging.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// Executor context keys.
constexpr uint32_t kKeyPerformance = 0;
constexpr uint32_t kKeyPriority = 1;
constexpr uint32_t kKeyCachedGraph = 3;
constexpr uint32_t kKeyCachedGraphLength = 4;

}  // namespace

bool OsprinSerializer::serialize(uint8_t* buffer, int size) {
  return executor->serialize(buffer, size);
}

bool OsprinSerializer::serialize_size(uint32_t* size) { return executor->serialize_size(size); }

OsprinExecutor* OsprinExecutor::create(IGraph* graph, v2_0::IExecutorContext* context) {
  OsprinExecutor* executor = nullptr;
  try {
    executor = new OsprinExecutor(graph);
    executor->model = new OsprinModel(graph);
    if (executor->bringToPreparedState(context)) {
      executor->graphId = executor->model->getGraphId();
      return executor;
    }
  } catch (const std::exception& error) {
    // Any standard exception, not only a runtime error: a failed allocation or a host graph
    // that throws must neither leave the executor behind nor reach the host.
    LOG(ERROR) << "create"
               << " failed with: " << error.what();
  }
  if (executor != nullptr) executor->destroy();
  return nullptr;
}

bool OsprinExecutor::bringToPreparedState(v2_0::IExecutorContext* context) {
  if (context == nullptr) {
    performance = EXECUTION_PERFORMANCE_FAST;
    return model->prepare(performance, 0);
  }
  performance = static_cast<ExecutionPerformance>(context->getValue(kKeyPerformance));
  const int length = static_cast<int>(context->getValue(kKeyCachedGraphLength));
  const uint8_t* cached = length >= 1 ? reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(
                                            context->getValue(kKeyCachedGraph)))
                                      : nullptr;
  const int priority = static_cast<int>(context->getValue(kKeyPriority));
  // A cached graph replaces the build entirely; a cache that fails to load is a failure, so
  // a damaged cache never silently costs a full compilation. One that loads but holds another
  // graph than this one is refused too: it would run, and give that graph's answers.
  if (static_cast<uint32_t>(length) != 0 && cached != nullptr)
    return model->operationPreProcess() && model->deserializeChecked(graph, cached, length);
  return model->prepare(performance, priority);
}

void OsprinExecutor::destroy() {
  delete model;
  model = nullptr;
  delete serializer;
  serializer = nullptr;
  for (OsprinSerializer* old : retiredSerializers) delete old;
  retiredSerializers.clear();
  delete this;
}

ResultCode OsprinExecutor::execute(IExecuteResult*) { return RESULT_FAILURE; }

ResultCode OsprinExecutor::execute(v2_0::IExecuteParameters* params, v2_0::IExecuteResult* result) {
  const ResultCode code = model->execute(graph, performance, params);
  if (code == RESULT_DSP_NOT_AVAILABLE) return code;
  bool sufficient = true;
  const std::vector<uint64_t>& outputs = model->getGraphOutputs();
  for (const auto& [position, flag] : model->getOutputShapeFlags()) {
    if (position < 0 || static_cast<size_t>(position) >= outputs.size()) continue;
    const uint32_t k = static_cast<uint32_t>(outputs[static_cast<size_t>(position)]);
    if (!model->isValidOperand(k)) continue;
    const OperandInfo& row = model->getOperandInfo(k);
    const size_t rank = std::min(row.originalDimensions.size(), row.dimensions.size());
    std::vector<uint64_t> dims(row.dimensions.begin(),
                               row.dimensions.begin() + static_cast<std::ptrdiff_t>(rank));
    if (result != nullptr) result->setOutputShape(k, flag, rank, dims.data());
    if (!flag) sufficient = false;
  }
  return sufficient ? code : RESULT_OUTPUT_INSUFFICIENT;
}

void OsprinExecutor::release() {
  graph = nullptr;
  destroy();
}

void* OsprinExecutor::getExtension(PlexaExtension id) {
  if (id != EXTENSION_SERIALIZER) return nullptr;
  // The host may still hold the serializer handed out before: it stays alive until the
  // executor goes.
  if (serializer != nullptr) retiredSerializers.push_back(serializer);
  serializer = new OsprinSerializer(this);
  return static_cast<IGraphSerializer*>(serializer);
}

bool OsprinExecutor::serialize(uint8_t* buffer, int size) { return model->serialize(buffer, size); }

bool OsprinExecutor::serialize_size(uint32_t* size) { return model->serialize_size(size); }

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
