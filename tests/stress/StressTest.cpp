// Many host threads at once, each with its own executors running requests, while other
// threads run support queries and one thread keeps creating and releasing accelerators
// (every release closes and reopens the process-wide DSP library connection). Every output
// of every run must equal the single-threaded run of the same model and input. A run whose
// connection went away under it answers 7, and its thread compiles again, as a host would.
// Only the plug-in holds the DSP library here, so each release unloads and reloads it while
// other threads are inside library calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"

namespace kreo {
namespace {

using runtime::ExecuteParameters;
using runtime::ExecuteResult;
using runtime::ExecutorContext;
using runtime::GraphBuilder;
using runtime::Model;
using runtime::Request;
using vorn::tessel::IAccelerator;
using vorn::tessel::IGraphExecutor;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

constexpr int kWorkers = 4;
constexpr int kQueryThreads = 2;
constexpr int kInputsPerModel = 6;

double stressSeconds() {
  const char* text = std::getenv("KREO_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return seconds > 0.0 ? seconds : 5.0;
}

// One unknown batch (the request states it), one fixed shape, one chain of two operations.
Model unknownBatchRelu6() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {0, 8}, 0.0625f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {0, 8}, 0.0625f, 128);
  b.addOperation(OperationType::RELU6, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

Model logistic() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 4}, 0.125f, 100);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 4}, 1.0f / 256, 0);
  b.addOperation(OperationType::LOGISTIC, {in}, {out}).inputs({in}).outputs({out});
  return b.build();
}

Model reluThenRelu1() {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 12}, 0.01f, 120);
  const uint32_t mid = b.addOperand(OperandType::TENSOR_QUANT8, {1, 12}, 0.01f, 120);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 12}, 0.01f, 120);
  b.addOperation(OperationType::RELU, {in}, {mid});
  b.addOperation(OperationType::RELU1, {mid}, {out}).inputs({in}).outputs({out});
  return b.build();
}

struct Case {
  Model model;
  std::vector<uint32_t> extents;  // what a request states for its input and output
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<std::vector<uint8_t>> expected;  // from the single-threaded run
};

size_t bytesOf(const std::vector<uint32_t>& extents) {
  size_t n = 1;
  for (uint32_t e : extents) n *= e;
  return n;
}

std::vector<uint8_t> pattern(size_t length, int seed) {
  std::vector<uint8_t> values(length);
  for (size_t i = 0; i < length; ++i) values[i] = static_cast<uint8_t>(seed * 53 + 29 * i + i * i);
  return values;
}

struct ExecutorReleaser {
  void operator()(IGraphExecutor* executor) const {
    if (executor != nullptr) executor->release();
  }
};
using ExecutorHandle = std::unique_ptr<IGraphExecutor, ExecutorReleaser>;

// One executor over its own request.
struct Compiled {
  std::unique_ptr<Request> request;
  ExecutorHandle executor;
};

Compiled compile(IAccelerator* accelerator, const Case& c) {
  Compiled compiled;
  compiled.request = std::make_unique<Request>(c.model);
  ExecutorContext context;
  compiled.executor.reset(
      accelerator->createGraphExecutor(compiled.request.get(), &context).executor);
  return compiled;
}

// Runs input k; the code, with the output in *output.
vorn::tessel::ResultCode run(Compiled& compiled, const Case& c, size_t k,
                             std::vector<uint8_t>* output) {
  compiled.request->setInputDimensions(0, c.extents);
  compiled.request->setInputBytes(0, c.inputs[k].data(), c.inputs[k].size());
  compiled.request->setOutputDimensions(0, c.extents);
  compiled.request->setOutputSize(0, bytesOf(c.extents));
  ExecuteParameters params;
  ExecuteResult result;
  const vorn::tessel::ResultCode code = compiled.executor->execute(&params, &result);
  *output = compiled.request->outputBytes(0);
  return code;
}

std::vector<uint32_t> levelsOf(IAccelerator* accelerator, const Model& model) {
  runtime::HostGraph graph(model);
  runtime::SupportLevelRecorder recorder;
  accelerator->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
  return recorder.levels();
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin_ = runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
    ASSERT_NE(plugin_, nullptr) << error;
    create_ = reinterpret_cast<IAccelerator* (*)(vorn::tessel::IAcceleratorContext*)>(
        plugin_->symbol(runtime::kPluginEntryName));
    ASSERT_NE(create_, nullptr);
    cases_.push_back({unknownBatchRelu6(), {3, 8}, {}, {}});
    cases_.push_back({logistic(), {1, 2, 2, 4}, {}, {}});
    cases_.push_back({reluThenRelu1(), {1, 12}, {}, {}});
    // The reference: each input run once, alone, on an executor of its own.
    for (size_t m = 0; m < cases_.size(); ++m) {
      Case& c = cases_[m];
      Compiled compiled = compile(plugin_->accelerator(), c);
      ASSERT_NE(compiled.executor, nullptr) << "case " << m;
      for (int k = 0; k < kInputsPerModel; ++k) {
        c.inputs.push_back(pattern(bytesOf(c.extents), static_cast<int>(m) * 17 + k));
        std::vector<uint8_t> output;
        ASSERT_EQ(run(compiled, c, static_cast<size_t>(k), &output), vorn::tessel::RESULT_SUCCESS);
        c.expected.push_back(output);
      }
      // Distinct inputs give distinct outputs here, so a mixed-up buffer cannot pass.
      ASSERT_NE(c.expected.front(), c.expected.back()) << "case " << m;
    }
  }

  std::unique_ptr<runtime::PluginHost> plugin_;
  IAccelerator* (*create_)(vorn::tessel::IAcceleratorContext*) = nullptr;
  std::vector<Case> cases_;
};

TEST_F(StressTest, EveryOutputMatchesTheSingleThreadedRunWhileAcceleratorsComeAndGo) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(stressSeconds());
  auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<long> checked{0}, mismatches{0}, unexpected{0}, recompiles{0};
  std::atomic<long> queries{0}, badLevels{0}, releases{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<Compiled> own;
      for (const Case& c : cases_) own.push_back(compile(plugin_->accelerator(), c));
      for (long i = 0; running(); ++i) {
        const size_t m = static_cast<size_t>(i + w) % cases_.size();
        const size_t k = static_cast<size_t>(i * 7 + w) % kInputsPerModel;
        if (own[m].executor == nullptr) {
          // The connection was being replaced when this compile ran; try again.
          own[m] = compile(plugin_->accelerator(), cases_[m]);
          recompiles.fetch_add(1);
          continue;
        }
        std::vector<uint8_t> output;
        const vorn::tessel::ResultCode code = run(own[m], cases_[m], k, &output);
        if (code == vorn::tessel::RESULT_DSP_NOT_AVAILABLE) {
          own[m].executor.reset();  // its graph went with the old connection
          continue;
        }
        if (code != vorn::tessel::RESULT_SUCCESS) {
          unexpected.fetch_add(1);
          continue;
        }
        checked.fetch_add(1);
        if (output != cases_[m].expected[k]) mismatches.fetch_add(1);
      }
    });
  }
  for (int q = 0; q < kQueryThreads; ++q) {
    threads.emplace_back([&, q] {
      for (long i = 0; running(); ++i) {
        const Case& c = cases_[static_cast<size_t>(i + q) % cases_.size()];
        const std::vector<uint32_t> levels = levelsOf(plugin_->accelerator(), c.model);
        queries.fetch_add(1);
        // While the connection is replaced the query may report nothing, never a wrong level.
        if (!levels.empty() && levels != std::vector<uint32_t>(c.model.operations.size(), 0u))
          badLevels.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    runtime::AcceleratorContext context;
    while (running()) {
      IAccelerator* accelerator = create_(&context);
      if (accelerator == nullptr) {
        unexpected.fetch_add(1);
        continue;
      }
      levelsOf(accelerator, cases_[0].model);
      accelerator->release();
      releases.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  for (std::thread& t : threads) t.join();

  std::cout << "stress: " << stressSeconds() << " s, " << checked.load()
            << " outputs checked, " << recompiles.load() << " recompiles, " << queries.load()
            << " support queries, " << releases.load() << " accelerator releases\n";
  RecordProperty("outputs_checked", std::to_string(checked.load()));
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(badLevels.load(), 0);
  EXPECT_GT(checked.load(), 0);
  EXPECT_GT(releases.load(), 0);

  // After the storm, a fresh compile on the surviving accelerator still gives the reference.
  for (const Case& c : cases_) {
    Compiled compiled = compile(plugin_->accelerator(), c);
    ASSERT_NE(compiled.executor, nullptr);
    std::vector<uint8_t> output;
    ASSERT_EQ(run(compiled, c, 0, &output), vorn::tessel::RESULT_SUCCESS);
    EXPECT_EQ(output, c.expected[0]);
  }
}

}  // namespace
}  // namespace kreo
