// The host framework's interfaces. Every interface starts with its two destructor slots
// (complete and deleting: one virtual destructor), then its operations in slot order. Slots
// the plug-in never calls are kept as reserved placeholders so that the slot numbers of the
// operations it does call stay where the host puts them. Slot numbers below count the two
// destructor slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorn/tessel/Types.h"

// The host provides these declarations: the runtime, our host, exports them from its shared
// library; the plug-in keeps its own copy local through its export map.
#pragma GCC visibility push(default)

namespace vorn {
namespace tessel {

class IBuffer {
 public:
  virtual ~IBuffer() = default;
};

class IAcceleratorContext {
 public:
  virtual ~IAcceleratorContext() = default;
};

class IQuantization {
 public:
  virtual ~IQuantization() = default;
  virtual void reserved2() {}
  virtual void reserved3() {}
  virtual void reserved4() {}
  virtual void reserved5() {}
  virtual void reserved6() {}
  virtual void reserved7() {}
  virtual void reserved8() {}
  virtual void reserved9() {}
  virtual float getScale() = 0;                         // slot 10
  virtual int32_t getZeroPoint() = 0;                   // slot 11
  virtual std::vector<float> getChannelScales() = 0;    // slot 12 (per-channel types only)
};

struct OperandData {
  uint32_t status;  // 0: the operand carries data
  const void* data;
  size_t length;
};

struct OperandQuantization {
  uint32_t status;  // 0: quantization present
  IQuantization* quantization;
};

class IOperand {
 public:
  virtual ~IOperand() = default;
  virtual OperandType getType() = 0;                       // slot 2
  virtual uint32_t getNumDimensions() = 0;                 // slot 3
  virtual uint32_t getDimension(uint32_t i) = 0;           // slot 4; 0 marks an unknown extent
  virtual uint32_t getOriginalDimension(uint32_t i) = 0;   // slot 5
  virtual void reserved6() {}
  virtual OperandData getData() = 0;                       // slot 7
  virtual void reserved8() {}
  virtual OperandQuantization getQuantization() = 0;       // slot 9
};

class IOperation {
 public:
  virtual ~IOperation() = default;
  virtual OperationType getType() = 0;           // slot 2
  virtual uint32_t getNumInputs() = 0;           // slot 3
  virtual uint32_t getInput(uint32_t i) = 0;     // slot 4
  virtual uint32_t getNumOutputs() = 0;          // slot 5
  virtual uint32_t getOutput(uint32_t i) = 0;    // slot 6
};

struct GraphBuffer {
  uint64_t id;
  IBuffer* buffer;
};

class IGraph {
 public:
  virtual ~IGraph() = default;
  virtual size_t getNumOperands() = 0;              // slot 2
  virtual IOperand* getOperand(size_t index) = 0;   // slot 3
  virtual size_t getNumOperations() = 0;            // slot 4
  virtual IOperation* getOperation(size_t i) = 0;   // slot 5
  virtual size_t getNumInputs() = 0;                // slot 6
  virtual size_t getInput(size_t i) = 0;            // slot 7
  virtual size_t getNumOutputs() = 0;               // slot 8
  virtual size_t getOutput(size_t i) = 0;           // slot 9
  virtual size_t getNumBuffers() = 0;               // slot 10
  virtual GraphBuffer getBuffer(size_t i) = 0;      // slot 11
};

class IGraphOperationSupportLevelQuery {
 public:
  virtual ~IGraphOperationSupportLevelQuery() = default;
  virtual void setSupportLevel(size_t operationIndex, uint32_t level) = 0;  // slot 2
};

class IExecutorContext {
 public:
  virtual ~IExecutorContext() = default;
};

class IExecuteResult {
 public:
  virtual ~IExecuteResult() = default;
};

namespace v2_0 {

class IExecutorContext {
 public:
  virtual ~IExecutorContext() = default;
  virtual int64_t getValue(uint32_t key) = 0;  // slot 2
};

class IExecuteParameters {
 public:
  virtual ~IExecuteParameters() = default;
  // Key 0, index 0: the 64-bit deadline (elapsed real time in nanoseconds), 0 for none.
  virtual bool getParameter(uint32_t key, uint32_t index, void* out) = 0;  // slot 2
};

class IExecuteResult {
 public:
  virtual ~IExecuteResult() = default;
  virtual void setOutputShape(size_t operandIndex, bool sufficient, size_t rank,
                              const uint64_t* dims) = 0;  // slot 2
};

class IAcceleratorBufferParameters {
 public:
  virtual ~IAcceleratorBufferParameters() = default;
  // Key 0: rank (u32), key 1: extent of dimension `index` (u32), key 2: element type (u32).
  virtual bool getParameter(uint32_t key, uint32_t index, void* out) = 0;  // slot 2
};

class IAcceleratorBuffer {
 public:
  virtual ~IAcceleratorBuffer() = default;
  virtual void* map() = 0;                     // slot 2
  virtual void unmap() = 0;                    // slot 3
  virtual int setData(const void* source) = 0; // slot 4
  virtual int getData(void* target) = 0;       // slot 5
  virtual void release() = 0;                  // slot 6
};

}  // namespace v2_0

struct AllocateResult {
  ResultCode code;
  v2_0::IAcceleratorBuffer* buffer;
};

class IAcceleratorBufferAllocator {
 public:
  virtual ~IAcceleratorBufferAllocator() = default;
  virtual AllocateResult allocate(v2_0::IAcceleratorBufferParameters* params) = 0;  // slot 2
  virtual int deallocate(v2_0::IAcceleratorBuffer* buffer) = 0;                     // slot 3
};

class IGraphSerializer {
 public:
  virtual ~IGraphSerializer() = default;
  virtual bool serialize(uint8_t* buffer, int size) = 0;  // slot 2
  virtual bool serialize_size(uint32_t* size) = 0;        // slot 3
};

class IGraphExecutor {
 public:
  virtual ~IGraphExecutor() = default;
  virtual ResultCode execute(IExecuteResult* result) = 0;                   // slot 2 (version 1)
  virtual void release() = 0;                                               // slot 3
  virtual void* getExtension(PlexaExtension id) = 0;                        // slot 4
  virtual ResultCode execute(v2_0::IExecuteParameters* params,
                             v2_0::IExecuteResult* result) = 0;             // slot 5
};

struct CreateExecutorResult {
  ResultCode code;
  IGraphExecutor* executor;
};

class IAccelerator {
 public:
  virtual ~IAccelerator() = default;
  virtual const char* getUniqueIdentifier() = 0;                            // slot 2
  virtual uint32_t getVersion() = 0;                                        // slot 3
  virtual bool getCapability(AcceleratorCapability capability) = 0;         // slot 4
  virtual void isGraphSupported(IGraph* graph, ExecutionPerformance performance,
                                IGraphOperationSupportLevelQuery* query) = 0;  // slot 5
  virtual CreateExecutorResult createGraphExecutor(IGraph* graph,
                                                   IExecutorContext* context) = 0;  // slot 6
  virtual void release() = 0;                                               // slot 7
  virtual void* getExtension(PlexaExtension id) = 0;                        // slot 8
  virtual CreateExecutorResult createGraphExecutor(IGraph* graph,
                                                   v2_0::IExecutorContext* context) = 0;  // slot 9
};

}  // namespace tessel
}  // namespace vorn

// The plug-in's one exported entry.
extern "C" {
typedef vorn::tessel::IAccelerator* (*CreateAcceleratorFunction)(
    vorn::tessel::IAcceleratorContext* context);
}

#pragma GCC visibility pop
