// An accelerator released while another thread's run is inside the DSP library: the release
// closes and reopens the connection, and since only the plug-in holds the library here, that
// unloads it. The release waits for the library call to return, so the run gives its full,
// right output and no thread runs library code while it is unmapped.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"

namespace kreo {
namespace {

using vorn::tessel::IAccelerator;

// Long enough that a run outlasts the release by far: a chain of activations over many values.
constexpr uint32_t kValues = 1u << 23;
constexpr int kChain = 8;

// Calls of one DSP library function so far, read without keeping the library loaded; -1 when
// the library is not loaded.
long dspCallCount(const char* name) {
  void* library = dlopen("libosprin_nn_stub.so", RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return -1;
  auto count = reinterpret_cast<uint32_t (*)(const char*)>(dlsym(library, "osprin_test_call_count"));
  const long calls = count != nullptr ? static_cast<long>(count(name)) : -1;
  dlclose(library);
  return calls;
}

TEST(ReleaseDuringRunTest, TheRunFinishesWithItsOutputBeforeTheLibraryGoes) {
  ASSERT_EQ(dlopen("libosprin_nn_stub.so", RTLD_LAZY | RTLD_NOLOAD), nullptr)
      << "this test must not link the DSP library";
  std::string error;
  std::unique_ptr<runtime::PluginHost> plugin =
      runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;

  runtime::GraphBuilder b;
  auto tensor = [&] {
    return b.addOperand(vorn::tessel::OperandType::TENSOR_QUANT8, {1, kValues}, 0.5f, 128);
  };
  const uint32_t in = tensor();
  uint32_t out = in;
  for (int i = 0; i < kChain; ++i) {
    const uint32_t next = tensor();
    b.addOperation(vorn::tessel::OperationType::RELU, {out}, {next});
    out = next;
  }
  b.inputs({in}).outputs({out});
  runtime::Request request(b.build());
  runtime::ExecutorContext context;
  vorn::tessel::IGraphExecutor* executor =
      plugin->accelerator()->createGraphExecutor(&request, &context).executor;
  ASSERT_NE(executor, nullptr);
  std::vector<uint8_t> input(kValues);
  for (uint32_t i = 0; i < kValues; ++i) input[i] = static_cast<uint8_t>(i * 7);
  request.setInputBytes(0, input.data(), input.size());

  const long runsBefore = dspCallCount("execute_with_info");
  ASSERT_GE(runsBefore, 0);
  vorn::tessel::ResultCode code = vorn::tessel::RESULT_FAILURE;
  std::thread runner([&] {
    runtime::ExecuteParameters params;
    runtime::ExecuteResult result;
    code = executor->execute(&params, &result);
  });
  // Release as soon as the run is inside the library.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dspCallCount("execute_with_info") == runsBefore &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  auto create = reinterpret_cast<IAccelerator* (*)(vorn::tessel::IAcceleratorContext*)>(
      plugin->symbol(runtime::kPluginEntryName));
  ASSERT_NE(create, nullptr);
  IAccelerator* other = create(plugin->context());
  ASSERT_NE(other, nullptr);
  other->release();
  // The release came back only after the library call did: the output is complete already,
  // though the runner may not have returned from the plug-in yet.
  const std::vector<uint8_t> output = request.outputBytes(0);
  runner.join();

  EXPECT_EQ(code, vorn::tessel::RESULT_SUCCESS);
  ASSERT_EQ(output.size(), input.size());
  size_t wrong = 0;
  for (uint32_t i = 0; i < kValues; ++i) {
    if (output[i] != std::max<uint8_t>(input[i], 128)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "values not yet written when the release returned";
  executor->release();
}

}  // namespace
}  // namespace kreo
