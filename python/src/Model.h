// kreo.Model: one model file, the session that loaded the plug-in for it, and the graph it
// compiled.
//
// Threads: every method may be called from any Python thread, and the GIL is released while
// the plug-in works. The session answers one query or compilation at a time (sessionLock_),
// the compiled graph one run at a time (graphLock_): calls from several threads queue there.
// release() waits for the call in progress, after which every call raises ReleasedError.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Arrays.h"
#include "kreo/runtime/Benchmark.h"
#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/Session.h"

namespace kreo {
namespace python {

namespace py = pybind11;

struct ModelOptions {
  std::string path;
  std::optional<std::string> plugin;
  std::optional<int> socId;
  std::optional<std::string> cache;
  std::optional<int> threads;
};

// One operation's support, as kreo.SupportRecord.
struct SupportRecord {
  size_t index = 0;
  std::string operation;
  std::optional<std::string> inputType;
  std::optional<uint32_t> level;
  std::optional<std::string> reason;
};

// kreo.SupportReport: the records, and the partitions a host would form of them.
struct SupportReport {
  std::vector<SupportRecord> operations;
  std::vector<std::vector<size_t>> partitions;
  std::vector<std::string> unread;  // operators of the file the reader left out
  size_t supported = 0;
};

// bench() and profile(): measured runs, warm-up runs, the inputs (None: the benchmark's
// random ones), a time bound.
struct BenchArguments {
  int64_t runs = 20;
  int64_t warmup = 3;
  py::object inputs = py::none();
  std::optional<double> maxSeconds;
};

class Model {
 public:
  // Reads the model and loads the plug-in (GIL released). Throws FileNotFoundError, ModelError,
  // ValueError or Error.
  explicit Model(ModelOptions options);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const std::string& path() const { return options_.path; }
  const std::vector<Operand>& inputs() const { return inputs_; }
  const std::vector<Operand>& outputs() const { return outputs_; }
  const std::string& chip() const { return chip_; }
  const std::string& pluginPath() const { return pluginPath_; }

  SupportReport support();
  void compile();
  // A list (one array per input), a dict by input position, or one array for a model with
  // one input; returns the outputs.
  py::list run(const py::object& inputs);
  void release();

  // The figures of `kreo bench --json`, as a dict.
  py::dict bench(const BenchArguments& arguments);
  // The per-layer part of `kreo bench --per-layer --json`, from a graph of its own compiled
  // with per-layer timing: "layers", "operation_types" and "per_layer".
  py::dict profile(const BenchArguments& arguments);

  bool compiled() const { return compiled_; }
  bool released() const { return released_; }
  std::optional<double> compileMilliseconds() const;
  std::optional<std::string> cacheOutcome() const;

  std::string repr() const;

 private:
  // The session, or ReleasedError. Caller holds sessionLock_.
  runtime::Session& session();
  // Compiles unless compiled; caller holds sessionLock_. Returns the cache's warning, if any.
  std::string compileLocked();
  // A graph of the whole model, or Error with the refused operations; caller holds
  // sessionLock_.
  std::unique_ptr<runtime::CompiledGraph> compileGraph(const runtime::CompileOptions& options);
  void setInputs(runtime::CompiledGraph& graph, const std::vector<InputBytes>& given) const;
  // Caller holds graphLock_.
  std::string runBenchmark(runtime::CompiledGraph& graph,
                           const std::optional<std::vector<InputBytes>>& given,
                           const runtime::BenchmarkOptions& options) const;
  // A RuntimeWarning (GIL held).
  void warnAboutCache(const std::string& warning) const;
  std::vector<InputBytes> inputBytesOf(const py::object& inputs) const;
  void dropGraphAndSession();

  ModelOptions options_;
  runtime::ModelFile file_;
  std::vector<std::string> unread_;
  std::vector<Operand> inputs_;
  std::vector<Operand> outputs_;

  mutable std::mutex sessionLock_;
  mutable std::mutex graphLock_;  // taken after sessionLock_ when both are held
  std::shared_ptr<runtime::Session> session_;  // shared with the process's other Models
  std::unique_ptr<runtime::CompiledGraph> graph_;     // set and dropped under both locks
  std::unique_ptr<runtime::CompiledGraph> profiled_;  // with per-layer timing; the same
  std::atomic<bool> released_{false};
  std::atomic<bool> compiled_{false};
  double compileMilliseconds_ = 0.0;  // set before compiled_
  runtime::CacheOutcome cacheOutcome_ = runtime::CacheOutcome::kNotUsed;
  std::string chip_;
  std::string pluginPath_;
};

}  // namespace python
}  // namespace kreo
