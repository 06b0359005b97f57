// What the benchmarks share: the process environment a host would give the plug-in, the
// plug-in loaded once by path, the graphs the benchmarks measure, and host result objects that
// keep the host's own heap work out of the plug-in's figures.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Model.h"
#include "kreo/runtime/PluginHost.h"
#include "vorn/tessel/Interfaces.h"

namespace kreo {
namespace bench {

using runtime::Model;
using vorn::tessel::IGraphExecutor;

// Sets, where the caller left them unset, the variables the plug-in and the runtime read: the
// system-file root presenting a supported chip, the library folder and the shared networks.
void setDefaultEnvironment();

// The shared networks folder ($KREO_MODELS).
std::string modelsFolder();
// Reads a shared network (a file in that folder) into *model; false, with the benchmark
// skipped and the reader's words, when it cannot be read.
bool readNetworkOrSkip(benchmark::State& state, const std::string& file, Model* model);

// The plug-in, loaded on first use and kept for the life of the process. Null (with the
// loader's words in *error) when it cannot be loaded.
runtime::PluginHost* plugin(std::string* error);
// Releases the plug-in while the process is still whole, so that its teardown does not run
// among the static destructors at exit; plugin() gives null afterwards.
void releasePlugin();

// Releases an executor the way a host does.
struct ExecutorReleaser {
  void operator()(IGraphExecutor* executor) const {
    if (executor != nullptr) executor->release();
  }
};
using ExecutorHandle = std::unique_ptr<IGraphExecutor, ExecutorReleaser>;

// A fresh folder under the system's temporary folder (for a compilation cache), removed with
// everything in it; its path is empty when it could not be made.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Graphs -------------------------------------------------------------------------------

// A chain of `operations` 8-bit operations over [1, 8, 8, 8] tensors, cycling through
// convolution, activation, depthwise convolution, element-wise, pooling, reshape and
// logistic families, so every check family the plug-in runs is in the query.
Model mixedFamilyGraph(size_t operations);

// One FULLY_CONNECTED operation [1, depth] -> [1, units] whose weights hold units x depth
// bytes (pseudo-random, so no layer of the stack can shortcut constant data).
Model fullyConnectedGraph(uint32_t depth, uint32_t units);

// One CONV_2D (implicit SAME padding, stride 1) over [1, size, size, depth] with `filters`
// filters of kernel x kernel.
Model convolutionGraph(uint32_t size, uint32_t depth, uint32_t filters, uint32_t kernel);

// One DEPTHWISE_CONV_2D (SAME, stride 1, multiplier 1) over [1, size, size, depth].
Model depthwiseGraph(uint32_t size, uint32_t depth, uint32_t kernel);

// One RELU over [1, elements]: a graph whose DSP work is a copy of the elements.
Model reluGraph(uint32_t elements);

// Bytes of every constant tensor of the model.
size_t constantBytes(const Model& model);

// ---- Host objects -------------------------------------------------------------------------

// An execute result that records nothing: the plug-in's calls into it cost a virtual call
// and no heap work, so the allocation counts per request are the plug-in's and the DSP
// library's alone.
class DiscardingExecuteResult : public vorn::tessel::v2_0::IExecuteResult {
 public:
  void setOutputShape(size_t, bool sufficient, size_t, const uint64_t*) override {
    ++calls_;
    if (!sufficient) ++insufficient_;
  }
  size_t calls() const { return calls_; }
  size_t insufficient() const { return insufficient_; }

 private:
  size_t calls_ = 0;
  size_t insufficient_ = 0;
};

// Compiles `model` over `request` (which must outlive the executor). Null with the result
// code in *code when the plug-in yields no executor.
ExecutorHandle compileOver(runtime::PluginHost& host, runtime::Request& request,
                           vorn::tessel::ResultCode* code);

// ---- Timing -------------------------------------------------------------------------------

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
inline double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return secondsSince(start) * 1e3;
}

// The median of the samples (which it sorts); 0 for none.
double median(std::vector<double>& samples);

// Skips the benchmark with `message` when `ok` is false; returns `ok`.
bool requireOrSkip(benchmark::State& state, bool ok, const std::string& message);

}  // namespace bench
}  // namespace kreo
