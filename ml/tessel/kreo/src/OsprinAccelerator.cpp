#define LOG_TAG "OsprinAccelerator"

#include "OsprinAccelerator.h"

#include <android-base/logging.h>
#include <rpcmem.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "OsprinController.h"
#include "OsprinExecutor.h"
#include "OsprinModel.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// Heap and flags of the RPC layer's memory shared with the DSP; passed through unchanged.
constexpr int kSharedMemoryHeapId = 25;
constexpr uint32_t kSharedMemoryFlags = 1;

// Keys of the host's buffer parameters.
constexpr uint32_t kKeyRank = 0;
constexpr uint32_t kKeyExtent = 1;
constexpr uint32_t kKeyElementType = 2;

// The capabilities the host may rely on; every other number is absent.
constexpr AcceleratorCapability kCapabilities[] = {1, 2, 3, 8};

// The largest byte count rpcmem_alloc can be asked for: its size is an int.
constexpr uint64_t kMaxSharedBytes = static_cast<uint64_t>(INT_MAX);

}  // namespace

// ---- Shared buffers -----------------------------------------------------------------------

void* OsprinAcceleratorBuffer::map() { return data; }

void OsprinAcceleratorBuffer::unmap() {}

int OsprinAcceleratorBuffer::setData(const void* source) {
  if (source == nullptr) return 1;
  if (size != 0) std::memcpy(data, source, size);
  return 0;
}

int OsprinAcceleratorBuffer::getData(void* target) {
  if (target == nullptr) return 1;
  if (size != 0) std::memcpy(target, data, size);
  return 0;
}

void OsprinAcceleratorBuffer::release() {
  if (data != nullptr) {
    rpcmem_free(data);
    data = nullptr;
  }
  delete this;
}

AllocateResult OsprinAcceleratorBufferAllocator::allocate(
    v2_0::IAcceleratorBufferParameters* params) {
  const AllocateResult failed{RESULT_FAILURE, nullptr};
  if (params == nullptr) return failed;

  uint32_t type = 0;
  uint32_t rank = 0;
  if (!params->getParameter(kKeyElementType, 0, &type)) return failed;
  if (!params->getParameter(kKeyRank, 0, &rank)) return failed;

  // The byte count is handed to an int: a count that does not fit would wrap and give the
  // host a block smaller than what it is about to write, so it is refused instead.
  uint64_t count = 1;
  bool tooLarge = false;
  for (uint32_t i = 0; i < rank; ++i) {
    uint32_t extent = 0;
    if (!params->getParameter(kKeyExtent, i, &extent)) return failed;
    count *= extent;
    if (count > kMaxSharedBytes) {
      tooLarge = true;
      count = kMaxSharedBytes + 1;  // keeps the product from growing past 64 bits
    }
  }
  const uint64_t bytes = static_cast<uint64_t>(getSize(static_cast<OperandType>(type))) * count;
  if (tooLarge || bytes > kMaxSharedBytes) return failed;

  void* data = rpcmem_alloc(kSharedMemoryHeapId, kSharedMemoryFlags, static_cast<int>(bytes));
  if (data == nullptr) return {RESULT_SHARED_MEMORY_NOT_ALLOCATED, nullptr};
  return {RESULT_SUCCESS, new OsprinAcceleratorBuffer(data, bytes)};
}

int OsprinAcceleratorBufferAllocator::deallocate(v2_0::IAcceleratorBuffer* buffer) {
  if (buffer != nullptr) buffer->release();
  return 1;
}

// ---- Accelerator ----------------------------------------------------------------------------

OsprinAccelerator::~OsprinAccelerator() = default;

const char* OsprinAccelerator::getUniqueIdentifier() { return name.c_str(); }

uint32_t OsprinAccelerator::getVersion() { return 1; }

bool OsprinAccelerator::getCapability(AcceleratorCapability capability) {
  for (AcceleratorCapability present : kCapabilities) {
    if (present == capability) return true;
  }
  return false;
}

void OsprinAccelerator::isGraphSupported(IGraph* graph, ExecutionPerformance,
                                         IGraphOperationSupportLevelQuery* query) {
  if (graph == nullptr || query == nullptr) {
    LOG(ERROR) << "isGraphSupported" << " failed with: " << "no graph or no query";
    return;
  }
  try {
    // The model only fills its operand table here; no DSP graph is built for a query.
    OsprinModel model(graph);
    // The count is read on every pass, as the host may answer it differently over time.
    for (size_t i = 0; i < graph->getNumOperations(); ++i) {
      query->setSupportLevel(i, model.getOperationSupportLevel(graph->getOperation(i)));
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "isGraphSupported" << " failed with: " << e.what();
  }
}

CreateExecutorResult OsprinAccelerator::createGraphExecutor(IGraph*, IExecutorContext*) {
  return {RESULT_FAILURE, nullptr};
}

CreateExecutorResult OsprinAccelerator::createGraphExecutor(IGraph* graph,
                                                            v2_0::IExecutorContext* context) {
  // Nothing to compile: the model would read operands through the missing graph.
  if (graph == nullptr) return {RESULT_FAILURE, nullptr};
  if (!isOsprinAvailable()) return {RESULT_DSP_NOT_AVAILABLE, nullptr};
  OsprinExecutor* executor = OsprinExecutor::create(graph, context);
  if (executor != nullptr) return {RESULT_SUCCESS, executor};
  // Tell the host whether the DSP went away while compiling or the graph itself failed.
  return {isOsprinAvailable() ? RESULT_FAILURE : RESULT_DSP_NOT_AVAILABLE, nullptr};
}

void OsprinAccelerator::release() {
  // A fresh connection for whoever loads the plug-in next; none when the process is already
  // tearing its statics down (a host releasing from a static destructor of its own).
  if (!Controller::isShutDown()) Controller::getInstance().resetNnLib();
  delete allocator;
  allocator = nullptr;
  for (OsprinAcceleratorBufferAllocator* retired : retiredAllocators) delete retired;
  retiredAllocators.clear();
  delete this;
}

void* OsprinAccelerator::getExtension(PlexaExtension id) {
  if (id != EXTENSION_BUFFER_ALLOCATOR) return nullptr;
  if (allocator != nullptr) retiredAllocators.push_back(allocator);
  allocator = new OsprinAcceleratorBufferAllocator();
  return static_cast<IAcceleratorBufferAllocator*>(allocator);
}

bool OsprinAccelerator::getSerializeSize(IGraphExecutor* executor, uint32_t* size) {
  if (executor == nullptr) return false;
  return static_cast<OsprinExecutor*>(executor)->serialize_size(size);
}

bool OsprinAccelerator::getSerializeModel(IGraphExecutor* executor, uint8_t* buffer, int size) {
  if (executor == nullptr) return false;
  return static_cast<OsprinExecutor*>(executor)->serialize(buffer, size);
}

bool OsprinAccelerator::isOsprinAvailable() { return Controller::getInstance().heartBeat(); }

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn

extern "C" KREO_EXPORT vorn::tessel::IAccelerator* CreateAccelerator_kreo_v2(
    vorn::tessel::IAcceleratorContext* context) {
  try {
    // Refuses an unsupported chip before the host builds anything on us.
    if (vorn::tessel::kreo::getSkelUriIfSupported() == nullptr) return nullptr;
    return new vorn::tessel::kreo::OsprinAccelerator(context);
  } catch (const std::exception& e) {
    LOG(ERROR) << "CreateAccelerator_kreo_v2" << " failed with: " << e.what();
    return nullptr;
  }
}
