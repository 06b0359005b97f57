// Releasing an accelerator closes and reopens the DSP library connection while other threads
// may still be inside a library call. The library therefore stays mapped through the reset:
// its state (here its call counts) is the same instance before and after. This executable
// does not link the DSP library, so only the plug-in's own loading keeps it in the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"

namespace kreo {
namespace {

using CallCount = uint32_t (*)(const char*);

// The call counter of the DSP library the process holds now; null when none is loaded.
CallCount loadedCallCounter() {
  void* library = dlopen("libosprin_nn_stub.so", RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto count = reinterpret_cast<CallCount>(dlsym(library, "osprin_test_call_count"));
  dlclose(library);
  return count;
}

void querySupport(vorn::tessel::IAccelerator* accelerator) {
  runtime::GraphBuilder b;
  const uint32_t in = b.addOperand(vorn::tessel::OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(vorn::tessel::OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(vorn::tessel::OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  runtime::HostGraph graph(b.build());
  runtime::SupportLevelRecorder recorder;
  accelerator->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
  ASSERT_EQ(recorder.levels(), std::vector<uint32_t>{0});
}

TEST(LibraryLifetimeTest, ReleasingAnAcceleratorKeepsTheDspLibraryMapped) {
  std::string error;
  std::unique_ptr<runtime::PluginHost> plugin =
      runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  querySupport(plugin->accelerator());  // the controller loads the library on first use
  const CallCount before = loadedCallCounter();
  ASSERT_NE(before, nullptr) << "the plug-in should have loaded the DSP library";
  const uint32_t opens = before("open");
  ASSERT_GE(opens, 1u);

  auto create = reinterpret_cast<vorn::tessel::IAccelerator* (*)(vorn::tessel::IAcceleratorContext*)>(
      plugin->symbol(runtime::kPluginEntryName));
  ASSERT_NE(create, nullptr);
  runtime::AcceleratorContext context;
  for (int round = 1; round <= 3; ++round) {
    vorn::tessel::IAccelerator* second = create(&context);
    ASSERT_NE(second, nullptr);
    second->release();  // closes and reopens the connection
    const CallCount after = loadedCallCounter();
    ASSERT_NE(after, nullptr);
    // One instance throughout: the counter has seen every reopen, it did not start afresh.
    EXPECT_EQ(after, before);
    EXPECT_EQ(after("open"), opens + static_cast<uint32_t>(round));
    EXPECT_EQ(after("close"), static_cast<uint32_t>(round));
  }
  querySupport(plugin->accelerator());
}

}  // namespace
}  // namespace kreo
