// Compiled graphs of one session run on different threads at once, each on its own memory;
// a compilation through the cache hashes the model on another thread while the plug-in reads
// it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/Session.h"
#include "kreo/testing/TempDir.h"

namespace kreo {
namespace runtime {
namespace {

using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

constexpr int kRuns = 40;

// real -> QUANTIZE (scale 1/4) -> DEQUANTIZE -> real, on 64 values.
Model roundTrip() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_FP32, {1, 4, 4, 4});
  const uint32_t q = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4, 4, 4}, 0.25f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, 4, 4, 4});
  b.addOperation(OperationType::QUANTIZE, {in}, {q})
      .addOperation(OperationType::DEQUANTIZE, {q}, {out})
      .inputs({in})
      .outputs({out});
  return b.build();
}

TEST(SessionThreads, GraphsRunOnDifferentThreadsAtOnce) {
  std::string error;
  std::unique_ptr<PluginHost> plugin = PluginHost::load(defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  Session session(*plugin);
  CompileOptions shared;
  shared.sharedBuffers = true;
  std::unique_ptr<CompiledGraph> graphs[] = {session.compile(roundTrip()),
                                             session.compile(roundTrip(), shared)};
  int mismatches[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int g = 0; g < 2; ++g) {
    threads.emplace_back([&, g] {
      for (int run = 0; run < kRuns; ++run) {
        // Each thread's values differ from the other's and from run to run: a run reading the
        // other graph's memory, or a stale run, shows as a mismatch.
        std::vector<float> values(64);
        for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * (g * 20 + run + i % 7);  // within the range [-32, 31.75]
        std::vector<uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        graphs[g]->setInput(0, bytes);
        if (graphs[g]->run().code != vorn::tessel::RESULT_SUCCESS ||
            graphs[g]->outputBytes(0) != bytes) {
          ++mismatches[g];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

TEST(SessionThreads, TheModelIsHashedBesideTheCompilationAndTheLoad) {
  std::string error;
  std::unique_ptr<PluginHost> plugin = PluginHost::load(defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  Session session(*plugin);
  kreo::testing::TempDir scratch;
  CompileOptions cached;
  cached.cacheFolder = scratch.path();
  const std::vector<float> values = {0.25f, -1.5f, 3.0f, 7.75f};
  std::vector<uint8_t> bytes(64 * sizeof(float), 0);
  std::memcpy(bytes.data(), values.data(), values.size() * sizeof(float));
  for (const CacheOutcome expected : {CacheOutcome::kMiss, CacheOutcome::kHit}) {
    std::unique_ptr<CompiledGraph> graph = session.compile(roundTrip(), cached);
    EXPECT_EQ(graph->cacheOutcome(), expected);
    graph->setInput(0, bytes);
    ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
    EXPECT_EQ(graph->outputBytes(0), bytes);
  }
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
