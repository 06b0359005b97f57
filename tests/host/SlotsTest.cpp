// The interfaces keep the host's slot layout: each operation is called here through its slot
// number in the object's virtual table, as the plug-in (compiled against the host's own
// declarations) calls it. Slot numbers count the two destructor slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Recorders.h"
#include "vorn/tessel/Interfaces.h"

namespace {

using namespace vorn::tessel;
using kreo::runtime::GraphBuilder;
using kreo::runtime::HostGraph;

// Calls virtual slot `slot` of `object` as a function taking the object and `args`.
template <typename Result, typename Interface, typename... Args>
#if defined(__clang__)
__attribute__((no_sanitize("function")))  // the table holds member functions, called as such
#endif
Result callSlot(Interface* object, size_t slot, Args... args) {
  // The first word of the object is read as its table pointer, so `object` must already point at
  // the interface whose table is meant. Callers holding a concrete class convert to the interface
  // first.
  void** table = *reinterpret_cast<void***>(object);
  using Function = Result (*)(Interface*, Args...);
  // Only the bytes of the table entry are copied, because a cast from a data pointer to a function
  // pointer is only conditionally supported in C++. The two must have the same size.
  Function function;
  std::memcpy(&function, &table[slot], sizeof(function));
  // The object goes first, where the Itanium C++ ABI passes `this`. `Args` is deduced from the
  // call, so each argument must have exactly the declared parameter's type: a plain `1` where a
  // `size_t` is expected would form a different signature.
  return function(object, args...);
}

// Input 0 (quantized, [1, 2, 2, 1]), a constant scalar 1, output 2; two operations.
HostGraph makeGraph() {
  // The builder hands out operand numbers in the order of the add calls: `in` is 0, `act` is 1 and
  // `out` is 2. The tests below rely on these numbers and on RELU being operation 0 and ADD
  // operation 1.
  GraphBuilder b;
  // The current batch extent is 1 while the declared one is 0, so that a mix-up of the slot for
  // current extents with the slot for declared ones shows up.
  uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 1}, 0.5f, 3)
                    .originalDimensions({0, 2, 2, 1});
  uint32_t act = b.scalarInt32(0);
  uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 1}, 0.5f, 3);
  b.addOperation(OperationType::RELU, {in}, {out})
      .addOperation(OperationType::ADD, {in, in, act}, {out})
      .inputs({in})
      .outputs({out});
  return HostGraph(b.build());
}

// Answers are compared either with numbers fixed by `makeGraph` or with what the ordinary virtual
// call returns. Slots 7 and 9 map a position to an operand number: input 0 is operand 0, output 0
// is operand 2.
TEST(InterfaceSlots, GraphOperationsSitInTheirSlots) {
  HostGraph host = makeGraph();
  IGraph* graph = &host;
  EXPECT_EQ(callSlot<size_t>(graph, 2), 3u);
  EXPECT_EQ(callSlot<IOperand*>(graph, 3, size_t{1}), host.getOperand(1));
  EXPECT_EQ(callSlot<size_t>(graph, 4), 2u);
  EXPECT_EQ(callSlot<IOperation*>(graph, 5, size_t{1}), host.getOperation(1));
  EXPECT_EQ(callSlot<size_t>(graph, 6), 1u);
  EXPECT_EQ(callSlot<size_t>(graph, 7, size_t{0}), 0u);
  EXPECT_EQ(callSlot<size_t>(graph, 8), 1u);
  EXPECT_EQ(callSlot<size_t>(graph, 9, size_t{0}), 2u);
  EXPECT_EQ(callSlot<size_t>(graph, 10), 0u);
  // The size matters for the call itself: common 64-bit ABIs return a trivially copyable pair of
  // 16 bytes in registers, but a larger struct through a hidden pointer.
  static_assert(sizeof(GraphBuffer) == 16, "getBuffer returns a 16-byte pair");
  const GraphBuffer buffer = callSlot<GraphBuffer>(graph, 11, size_t{0});
  EXPECT_EQ(buffer.buffer, nullptr);
}

// Uses operation 1, the ADD over {in, in, act}, because its three inputs and one output tell the
// two counts apart. Its input 2 is operand 1 (the activation scalar) and its output 0 is operand
// 2.
TEST(InterfaceSlots, OperationOperationsSitInTheirSlots) {
  HostGraph host = makeGraph();
  IOperation* operation = host.getOperation(1);
  EXPECT_EQ(callSlot<OperationType>(operation, 2), OperationType::ADD);
  EXPECT_EQ(callSlot<uint32_t>(operation, 3), 3u);
  EXPECT_EQ(callSlot<uint32_t>(operation, 4, uint32_t{2}), 1u);
  EXPECT_EQ(callSlot<uint32_t>(operation, 5), 1u);
  EXPECT_EQ(callSlot<uint32_t>(operation, 6, uint32_t{0}), 2u);
}

TEST(InterfaceSlots, OperandAndQuantizationOperationsSitInTheirSlots) {
  HostGraph host = makeGraph();
  IOperand* input = host.getOperand(0);
  EXPECT_EQ(callSlot<OperandType>(input, 2), OperandType::TENSOR_QUANT8);
  EXPECT_EQ(callSlot<uint32_t>(input, 3), 4u);
  EXPECT_EQ(callSlot<uint32_t>(input, 4, uint32_t{1}), 2u);
  EXPECT_EQ(callSlot<uint32_t>(input, 5, uint32_t{0}), 0u);  // declared unknown
  EXPECT_EQ(callSlot<uint32_t>(input, 4, uint32_t{0}), 1u);  // currently known

  // Operand 1 is the INT32 scalar from `scalarInt32(0)`, so its data is four bytes long and holds
  // 0.
  const OperandData constant = callSlot<OperandData>(host.getOperand(1), 7);
  EXPECT_EQ(constant.status, 0u);
  ASSERT_EQ(constant.length, 4u);
  // Starts at -1 so that the expected 0 can only come from the copied bytes.
  int32_t value = -1;
  std::memcpy(&value, constant.data, sizeof(value));
  EXPECT_EQ(value, 0);
  EXPECT_NE(callSlot<OperandData>(input, 7).status, 0u);  // a graph input has no data

  // Slot 9 returns a status together with a pointer. The pointer is used only after the status is
  // known to be 0, hence the ASSERT.
  const OperandQuantization quantization = callSlot<OperandQuantization>(input, 9);
  ASSERT_EQ(quantization.status, 0u);
  IQuantization* q = quantization.quantization;
  EXPECT_EQ(callSlot<float>(q, 10), 0.5f);
  EXPECT_EQ(callSlot<int32_t>(q, 11), 3);
  // This operand has one scale for the whole tensor, so the per-channel list is empty. A vector is
  // returned through a hidden pointer, and `callSlot` reproduces that because its function type
  // names the same result type.
  EXPECT_TRUE(callSlot<std::vector<float>>(q, 12).empty());
  // The scalar has no quantization, which is reported as a nonzero status.
  EXPECT_NE(callSlot<OperandQuantization>(host.getOperand(1), 9).status, 0u);
}

// Complements the empty list seen for a per-tensor operand: with two channels in the first extent,
// slot 12 gives back both scales in channel order.
TEST(InterfaceSlots, PerChannelScalesComeFromSlotTwelve) {
  GraphBuilder b;
  b.addOperand(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {2, 1, 1, 1})
      .channelScales({0.25f, 0.5f})
      .int8Data({1, -1});
  HostGraph host(b.build());
  const OperandQuantization quantization =
      callSlot<OperandQuantization>(host.getOperand(0), 9);
  ASSERT_EQ(quantization.status, 0u);
  EXPECT_EQ(callSlot<std::vector<float>>(quantization.quantization, 12),
            (std::vector<float>{0.25f, 0.5f}));
}

// Each of these interfaces is reached through slot 2, the first after the destructor pair. The
// casts to the interface choose the table to read and adjust the pointer if the base does not sit
// at the start of the object.
TEST(InterfaceSlots, RuntimeParameterAndResultObjectsAnswerInSlotTwo) {
  kreo::runtime::SupportLevelRecorder levels;
  callSlot<void>(static_cast<IGraphOperationSupportLevelQuery*>(&levels), 2, size_t{4},
                 uint32_t{2});
  ASSERT_EQ(levels.entries().size(), 1u);
  EXPECT_EQ(levels.entries()[0].operationIndex, 4u);
  EXPECT_EQ(levels.entries()[0].level, 2u);

  // The context is built from the pair {1, 7}; asking for key 1 must give the value 7.
  kreo::runtime::ExecutorContext context{{1, 7}};
  EXPECT_EQ(callSlot<int64_t>(static_cast<v2_0::IExecutorContext*>(&context), 2, uint32_t{1}),
            7);

  kreo::runtime::ExecuteParameters parameters(123456789ULL);
  // The answer is written through an untyped pointer, so the variable behind it must have the
  // width the callee writes: 64 bits for the deadline here, 32 bits for the extent further down.
  uint64_t deadline = 0;
  EXPECT_TRUE(callSlot<bool>(static_cast<v2_0::IExecuteParameters*>(&parameters), 2,
                             uint32_t{0}, uint32_t{0}, static_cast<void*>(&deadline)));
  EXPECT_EQ(deadline, 123456789ULL);

  kreo::runtime::ExecuteResult result;
  // The extents cross the interface as a count and a pointer, so the count of 2 passed below must
  // match this array's length.
  const uint64_t dims[] = {1, 5};
  callSlot<void>(static_cast<v2_0::IExecuteResult*>(&result), 2, size_t{9}, true, size_t{2},
                 static_cast<const uint64_t*>(dims));
  ASSERT_EQ(result.shapes().size(), 1u);
  EXPECT_EQ(result.shapes()[0].dimensions, (std::vector<uint64_t>{1, 5}));

  // The extent asked for is the second one, 224, which differs from the first so that a wrong
  // position would be noticed.
  kreo::runtime::BufferParameters buffer(OperandType::TENSOR_QUANT8, {1, 224});
  uint32_t extent = 0;
  EXPECT_TRUE(callSlot<bool>(static_cast<v2_0::IAcceleratorBufferParameters*>(&buffer), 2,
                             uint32_t{1}, uint32_t{1}, static_cast<void*>(&extent)));
  EXPECT_EQ(extent, 224u);
}

// The interfaces the plug-in implements: a recording implementation of each shows which
// operation answers each slot.
struct Calls {
  // Method names in the order of the calls. Several recorders may append to the same list.
  std::vector<std::string> names;
};

// The slot of each method follows from the order of declaration in `IAccelerator`, not from the
// order of the overrides here, so these may be rearranged freely.
class RecordingAccelerator : public IAccelerator {
 public:
  // The list is borrowed and must outlive the recorder.
  explicit RecordingAccelerator(Calls* calls) : calls_(calls) {}
  // The comma operator records the call first and then yields the value after it.
  const char* getUniqueIdentifier() override { return note("getUniqueIdentifier"), "id"; }
  uint32_t getVersion() override { return note("getVersion"), 1; }
  bool getCapability(AcceleratorCapability) override { return note("getCapability"), true; }
  void isGraphSupported(IGraph*, ExecutionPerformance, IGraphOperationSupportLevelQuery*) override {
    note("isGraphSupported");
  }
  // The two overloads share a name, so their notes carry a version suffix. Without it, swapped
  // slots 6 and 9 would give the same list.
  CreateExecutorResult createGraphExecutor(IGraph*, IExecutorContext*) override {
    return note("createGraphExecutor(v1)"), CreateExecutorResult{RESULT_FAILURE, nullptr};
  }
  void release() override { note("release"); }
  void* getExtension(PlexaExtension) override { return note("getExtension"), nullptr; }
  CreateExecutorResult createGraphExecutor(IGraph*, v2_0::IExecutorContext*) override {
    return note("createGraphExecutor(v2.0)"), CreateExecutorResult{RESULT_SUCCESS, nullptr};
  }

 private:
  void note(const char* name) { calls_->names.push_back(name); }
  Calls* calls_;
};

// Both `execute` overloads are told apart by the suffix in their notes, as in the accelerator
// recorder.
class RecordingExecutor : public IGraphExecutor {
 public:
  explicit RecordingExecutor(Calls* calls) : calls_(calls) {}
  ResultCode execute(IExecuteResult*) override { return note("execute(v1)"), RESULT_FAILURE; }
  void release() override { note("release"); }
  void* getExtension(PlexaExtension) override { return note("getExtension"), nullptr; }
  ResultCode execute(v2_0::IExecuteParameters*, v2_0::IExecuteResult*) override {
    return note("execute(v2.0)"), RESULT_SUCCESS;
  }

 private:
  void note(const char* name) { calls_->names.push_back(name); }
  Calls* calls_;
};

class RecordingBuffer : public v2_0::IAcceleratorBuffer {
 public:
  explicit RecordingBuffer(Calls* calls) : calls_(calls) {}
  void* map() override { return note("map"), nullptr; }
  void unmap() override { note("unmap"); }
  int setData(const void*) override { return note("setData"), 0; }
  int getData(void*) override { return note("getData"), 0; }
  void release() override { note("release"); }

 private:
  void note(const char* name) { calls_->names.push_back(name); }
  Calls* calls_;
};

class RecordingAllocator : public IAcceleratorBufferAllocator {
 public:
  explicit RecordingAllocator(Calls* calls) : calls_(calls) {}
  AllocateResult allocate(v2_0::IAcceleratorBufferParameters*) override {
    return note("allocate"), AllocateResult{RESULT_FAILURE, nullptr};
  }
  int deallocate(v2_0::IAcceleratorBuffer*) override { return note("deallocate"), 1; }

 private:
  void note(const char* name) { calls_->names.push_back(name); }
  Calls* calls_;
};

class RecordingSerializer : public IGraphSerializer {
 public:
  explicit RecordingSerializer(Calls* calls) : calls_(calls) {}
  bool serialize(uint8_t*, int) override { return note("serialize"), true; }
  bool serialize_size(uint32_t*) override { return note("serialize_size"), true; }

 private:
  void note(const char* name) { calls_->names.push_back(name); }
  Calls* calls_;
};

// The recorders ignore their arguments, so null pointers will do. They are cast to the parameter
// types because a bare `nullptr` would be deduced as `std::nullptr_t`. Slots are called in rising
// order from 2 to 9, which makes the recorded list the slot table itself.
TEST(InterfaceSlots, AcceleratorOperationsSitInTheirSlots) {
  Calls calls;
  RecordingAccelerator recording(&calls);
  IAccelerator* accelerator = &recording;
  callSlot<const char*>(accelerator, 2);
  callSlot<uint32_t>(accelerator, 3);
  callSlot<bool>(accelerator, 4, AcceleratorCapability{1});
  callSlot<void>(accelerator, 5, static_cast<IGraph*>(nullptr), EXECUTION_PERFORMANCE_FAST,
                 static_cast<IGraphOperationSupportLevelQuery*>(nullptr));
  callSlot<CreateExecutorResult>(accelerator, 6, static_cast<IGraph*>(nullptr),
                                 static_cast<IExecutorContext*>(nullptr));
  callSlot<void>(accelerator, 7);
  callSlot<void*>(accelerator, 8, EXTENSION_BUFFER_ALLOCATOR);
  callSlot<CreateExecutorResult>(accelerator, 9, static_cast<IGraph*>(nullptr),
                                 static_cast<v2_0::IExecutorContext*>(nullptr));
  EXPECT_EQ(calls.names, (std::vector<std::string>{
                             "getUniqueIdentifier", "getVersion", "getCapability",
                             "isGraphSupported", "createGraphExecutor(v1)", "release",
                             "getExtension", "createGraphExecutor(v2.0)"}));
}

// Four recorders share one list, so the expected names are the four slot tables one after another.
// "release" appears twice: from slot 3 of the executor and from slot 6 of the buffer.
TEST(InterfaceSlots, ExecutorBufferAllocatorAndSerializerOperationsSitInTheirSlots) {
  Calls calls;
  RecordingExecutor executor(&calls);
  callSlot<ResultCode>(static_cast<IGraphExecutor*>(&executor), 2,
                       static_cast<IExecuteResult*>(nullptr));
  callSlot<void>(static_cast<IGraphExecutor*>(&executor), 3);
  callSlot<void*>(static_cast<IGraphExecutor*>(&executor), 4, EXTENSION_SERIALIZER);
  callSlot<ResultCode>(static_cast<IGraphExecutor*>(&executor), 5,
                       static_cast<v2_0::IExecuteParameters*>(nullptr),
                       static_cast<v2_0::IExecuteResult*>(nullptr));

  RecordingBuffer buffer(&calls);
  // The conversion to the interface pointer does here what the casts do in the other calls.
  v2_0::IAcceleratorBuffer* shared = &buffer;
  callSlot<void*>(shared, 2);
  callSlot<void>(shared, 3);
  callSlot<int>(shared, 4, static_cast<const void*>(nullptr));
  callSlot<int>(shared, 5, static_cast<void*>(nullptr));
  callSlot<void>(shared, 6);

  RecordingAllocator allocator(&calls);
  callSlot<AllocateResult>(static_cast<IAcceleratorBufferAllocator*>(&allocator), 2,
                           static_cast<v2_0::IAcceleratorBufferParameters*>(nullptr));
  callSlot<int>(static_cast<IAcceleratorBufferAllocator*>(&allocator), 3,
                static_cast<v2_0::IAcceleratorBuffer*>(nullptr));

  RecordingSerializer serializer(&calls);
  callSlot<bool>(static_cast<IGraphSerializer*>(&serializer), 2, static_cast<uint8_t*>(nullptr),
                 0);
  callSlot<bool>(static_cast<IGraphSerializer*>(&serializer), 3,
                 static_cast<uint32_t*>(nullptr));

  EXPECT_EQ(calls.names,
            (std::vector<std::string>{"execute(v1)", "release", "getExtension", "execute(v2.0)",
                                      "map", "unmap", "setData", "getData", "release",
                                      "allocate", "deallocate", "serialize",
                                      "serialize_size"}));
}

}  // namespace
