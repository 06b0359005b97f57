// The accelerator handed to the host by the plug-in's entry, and the shared-buffer allocator
// it offers as an extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KreoExport.h"
#include "vorn/tessel/Interfaces.h"

namespace vorn {
namespace tessel {
namespace kreo {

// A block of memory the DSP reaches without copying. The host sizes it through the allocator
// and fills or reads it here; it never deletes it, it calls release.
class OsprinAcceleratorBuffer : public v2_0::IAcceleratorBuffer {
 public:
  OsprinAcceleratorBuffer(void* data, uint64_t size) : data(data), size(size) {}

  void* map() override;
  void unmap() override;
  int setData(const void* source) override;
  int getData(void* target) override;
  void release() override;

 private:
  // Freeing is release's job: the destructor runs after the memory is already returned.
  ~OsprinAcceleratorBuffer() override = default;

  void* data;
  uint64_t size;
};

class OsprinAcceleratorBufferAllocator : public IAcceleratorBufferAllocator {
 public:
  AllocateResult allocate(v2_0::IAcceleratorBufferParameters* params) override;
  int deallocate(v2_0::IAcceleratorBuffer* buffer) override;
};

class OsprinAccelerator : public IAccelerator {
 public:
  explicit OsprinAccelerator(IAcceleratorContext* context) : context(context) {}

  const char* getUniqueIdentifier() override;
  uint32_t getVersion() override;
  bool getCapability(AcceleratorCapability capability) override;
  void isGraphSupported(IGraph* graph, ExecutionPerformance performance,
                        IGraphOperationSupportLevelQuery* query) override;
  CreateExecutorResult createGraphExecutor(IGraph* graph, IExecutorContext* context) override;
  void release() override;
  void* getExtension(PlexaExtension id) override;
  CreateExecutorResult createGraphExecutor(IGraph* graph,
                                           v2_0::IExecutorContext* context) override;

  bool getSerializeSize(IGraphExecutor* executor, uint32_t* size);
  bool getSerializeModel(IGraphExecutor* executor, uint8_t* buffer, int size);

  // The host's context, kept as given; the plug-in itself never calls it.
  IAcceleratorContext* getContext() const { return context; }

 private:
  // Only release destroys the accelerator: the host never deletes what the plug-in hands out.
  ~OsprinAccelerator() override;

  static bool isOsprinAvailable();

  std::string name = "kreo";
  IAcceleratorContext* context;
  OsprinAcceleratorBufferAllocator* allocator = nullptr;
  // Allocators handed out before the last one. The host may still be using them, so they
  // live until the accelerator is released instead of being freed under its feet.
  std::vector<OsprinAcceleratorBufferAllocator*> retiredAllocators;
};

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn

extern "C" KREO_EXPORT vorn::tessel::IAccelerator* CreateAccelerator_kreo_v2(
    vorn::tessel::IAcceleratorContext* context);
