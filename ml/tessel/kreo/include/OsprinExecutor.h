// The graph executor handed to the host, and its serializer extension.
#pragma once

#include <cstdint>
#include <vector>

#include "OsprinModel.h"
#include "vorn/tessel/Interfaces.h"

namespace vorn {
namespace tessel {
namespace kreo {

class OsprinExecutor;

class OsprinSerializer : public IGraphSerializer {
 public:
  explicit OsprinSerializer(OsprinExecutor* executor) : executor(executor) {}
  bool serialize(uint8_t* buffer, int size) override;
  bool serialize_size(uint32_t* size) override;

 private:
  OsprinExecutor* executor;
};

class OsprinExecutor : public IGraphExecutor {
 public:
  // Builds the DSP graph (or loads it from the cached blob the context names); null on failure.
  static OsprinExecutor* create(IGraph* graph, v2_0::IExecutorContext* context);

  ResultCode execute(IExecuteResult* result) override;
  void release() override;
  void* getExtension(PlexaExtension id) override;
  ResultCode execute(v2_0::IExecuteParameters* params, v2_0::IExecuteResult* result) override;

  bool serialize(uint8_t* buffer, int size);
  bool serialize_size(uint32_t* size);

  OsprinModel* getModel() const { return model; }

 private:
  explicit OsprinExecutor(IGraph* graph) : graph(graph) {}
  ~OsprinExecutor() override = default;
  bool bringToPreparedState(v2_0::IExecutorContext* context);
  // Frees the model, the serializers and the executor itself.
  void destroy();

  IGraph* graph = nullptr;
  OsprinModel* model = nullptr;
  uint32_t graphId = 0;
  ExecutionPerformance performance = EXECUTION_PERFORMANCE_FAST;
  OsprinSerializer* serializer = nullptr;
  std::vector<OsprinSerializer*> retiredSerializers;  // handed out earlier, kept alive
};

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
