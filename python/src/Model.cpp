/*
 * Carries one model file from disk to the DSP and back for Python: reads it, opens a plug-in
 * session, compiles a graph when one is first needed, and turns arrays into input bytes and output
 * bytes into arrays. Calls unpack their Python arguments first, give up the GIL for the work, and
 * build results and warnings once they have it back. Locks nest in the order session, graph,
 * process; a call may skip some but must not reverse them. Compiling and running are separate
 * locked steps, so a release can fall between them and each run checks for it again.
 */
#include "Model.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "Errors.h"
#include "Process.h"
#include "kreo/runtime/ModelReader.h"

namespace kreo {
namespace python {

namespace {

// A missing model file is the error Python code expects for one; every other problem with it
// is the reader's own one-line error.
void requireExisting(const std::string& path) {
  struct stat info;
  // Other stat failures, such as a directory without search permission, pass here and are left to
  // readModelFile. Setting a Python error needs the GIL, so the constructor calls this before its
  // first PluginWork.
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    errno = ENOENT;
    PyErr_SetFromErrnoWithFilename(PyExc_FileNotFoundError, path.c_str());
    throw py::error_already_set();
  }
}

// Position counts within the given list, index points into model.operands: indices {4, 0} give
// position 0 with index 4, then position 1 with index 0. at() throws std::out_of_range for an
// index beyond the operands.
std::vector<Operand> describe(const runtime::Model& model, const std::vector<uint32_t>& indices,
                              bool isInput) {
  std::vector<Operand> operands;
  for (size_t i = 0; i < indices.size(); ++i) {
    operands.push_back({i, isInput, indices[i], model.operands.at(indices[i])});
  }
  return operands;
}

runtime::SessionOptions sessionOptions(const ModelOptions& options) {
  runtime::SessionOptions session;
  if (options.plugin) session.pluginPath = *options.plugin;
  if (options.socId) {
    session.chip = runtime::ChipSource::kPresented;
    session.socId = *options.socId;
  }
  return session;
}

SupportRecord recordOf(const runtime::OperationSupport& entry) {
  SupportRecord record;
  record.index = entry.index;
  const char* operation = vorn::tessel::operationTypeName(entry.type);
  // A type without a name is shown as its number, so that the record still tells which one it was.
  record.operation = operation ? operation : std::to_string(static_cast<uint32_t>(entry.type));
  if (entry.inputType) {
    const char* type = vorn::tessel::operandTypeName(*entry.inputType);
    record.inputType = type ? type : std::to_string(static_cast<uint32_t>(*entry.inputType));
  }
  record.level = entry.level;
  if (!entry.reason.empty()) record.reason = entry.reason;
  return record;
}

std::string plural(size_t count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// "the model cannot be compiled: the DSP does not run 1 of its 5 operations (see support()):
// operation 2 (ADD of TENSOR_FP32): <reason>; ...".
std::string refusals(const runtime::SupportReport& report) {
  constexpr size_t kNamed = 5;
  std::string text;
  size_t refused = 0;
  for (const runtime::OperationSupport& entry : report.operations) {
    if (entry.level == runtime::kLevelSupported) continue;
    // Counting goes on after the fifth refusal because the total is part of the message: with 7 of
    // 9 refused, five are spelled out, "; and 2 more" follows, and the opening says 7 of its 9
    // operations.
    if (++refused > kNamed) continue;
    const SupportRecord record = recordOf(entry);
    text += std::string(refused > 1 ? "; " : "") + "operation " + std::to_string(entry.index) +
            " (" + record.operation + (record.inputType ? " of " + *record.inputType : "") +
            "): " + (record.reason ? *record.reason : "refused without a reason");
  }
  if (refused > kNamed) text += "; and " + std::to_string(refused - kNamed) + " more";
  return "the model cannot be compiled: the DSP does not run " + std::to_string(refused) +
         " of its " + plural(report.operations.size(), "operation") + " (see support()): " + text;
}

// The tool's bounds: a count beyond them is a mistake, not a measurement.
constexpr int64_t kMostRuns = 100000;

void requireCount(const char* name, int64_t value, int64_t lowest) {
  // Tested while still signed: benchmarkOptions casts to size_t afterwards, where -1 would become
  // a huge count. Both ends are allowed, so runs takes 1 to 100000 and warmup 0 to 100000.
  if (value < lowest || value > kMostRuns) {
    throw py::value_error(std::string(name) + " must be a count from " + std::to_string(lowest) +
                          " to " + std::to_string(kMostRuns) + ", not " + std::to_string(value));
  }
}

runtime::BenchmarkOptions benchmarkOptions(const BenchArguments& arguments, bool perLayer) {
  requireCount("runs", arguments.runs, 1);
  requireCount("warmup", arguments.warmup, 0);
  runtime::BenchmarkOptions options;
  options.runs = static_cast<size_t>(arguments.runs);
  options.warmupRuns = static_cast<size_t>(arguments.warmup);
  options.perLayer = perLayer;
  if (arguments.maxSeconds) {
    // The negated comparison also refuses NaN, for which x > 0.0 is false. Positive infinity
    // passes it and needs the second test.
    if (!(*arguments.maxSeconds > 0.0) || std::isinf(*arguments.maxSeconds)) {
      throw py::value_error("max_seconds must be a number of seconds above 0, not " +
                            std::to_string(*arguments.maxSeconds));
    }
    options.maxSeconds = *arguments.maxSeconds;
  }
  return options;
}

}  // namespace

Model::Model(ModelOptions options) : options_(std::move(options)) {
  if (options_.socId && *options_.socId < 0) {
    throw py::value_error("soc_id must not be negative, given " +
                          std::to_string(*options_.socId));
  }
  requireExisting(options_.path);
  {
    PluginWork unlocked;
    runtime::TfliteSkipped skipped;
    // The readers' errors say what and where inside the file; the path says which file.
    try {
      file_ = runtime::readModelFile(options_.path, &skipped);
    } catch (const runtime::TfliteModelError& error) {
      // Thrown again as the same type, because the module's translator chooses ModelError by type;
      // only the text gains the path.
      throw runtime::TfliteModelError(options_.path + ": " + error.what());
    } catch (const runtime::JsonModelError& error) {
      throw runtime::JsonModelError(options_.path + ": " + error.what());
    }
    // Skipped operators do not fail the constructor: support() lists them, and compileGraph()
    // refuses the model while there are any.
    unread_ = skipped.operators;
  }
  inputs_ = describe(file_.model, file_.model.inputs, true);
  outputs_ = describe(file_.model, file_.model.outputs, false);
  // Declared before the lock, so it is destroyed after it: the lock is free before this thread
  // waits for the GIL again, also when an exception leaves the scope. In the other order, this
  // thread could wait for the GIL while its holder waits for the lock.
  PluginWork unlocked;
  std::lock_guard<std::mutex> process(processLock());
  requestWorkerThreads(options_.threads);
  ErrorLineCatcher catcher;
  try {
    session_ = sharedSession(sessionOptions(options_), options_.socId);
  } catch (const runtime::SessionError& error) {
    throw Error(catcher.withReason(error.what()));
  }
  noteWorkerThreadsFixed();
  chip_ = session_->chipDescription();
  pluginPath_ = session_->plugin().path();
}

Model::~Model() { dropGraphAndSession(); }

runtime::Session& Model::session() {
  // The flag is tested as well as the pointer because release() sets it before waiting for
  // sessionLock_: a call that gets the lock first is turned away although session_ still exists.
  if (released_ || !session_) throw ReleasedError("the model was released");
  return *session_;
}

SupportReport Model::support() {
  PluginWork unlocked;
  std::lock_guard<std::mutex> lock(sessionLock_);
  runtime::Session& host = session();
  runtime::SupportReport report;
  {
    std::lock_guard<std::mutex> process(processLock());
    ErrorLineCatcher catcher;
    try {
      report = host.querySupport(file_.model);
    } catch (const runtime::SessionError& error) {
      throw Error(catcher.withReason(error.what()));
    }
  }
  SupportReport result;
  for (const runtime::OperationSupport& entry : report.operations) {
    result.operations.push_back(recordOf(entry));
  }
  result.partitions = runtime::dspPartitions(file_.model, report);
  result.unread = unread_;
  result.supported = report.supportedCount();
  return result;
}

std::unique_ptr<runtime::CompiledGraph> Model::compileGraph(
    const runtime::CompileOptions& compileOptions) {
  runtime::Session& host = session();
  if (!unread_.empty()) {
    std::string list;
    for (const std::string& text : unread_) list += (list.empty() ? "" : "; ") + text;
    throw Error("the model cannot be compiled: " + plural(unread_.size(), "operator") +
                " of the file could not be read: " + list);
  }
  std::lock_guard<std::mutex> process(processLock());
  ErrorLineCatcher catcher;
  try {
    // The plug-in compiles whole graphs only: a refused operation is named with the check's
    // reason rather than left to fail the DSP's prepare.
    const runtime::SupportReport report = host.querySupport(file_.model);
    // Error is not a SessionError, so it passes the catch below with its text unchanged.
    if (!report.allSupported()) throw Error(refusals(report));
    return host.compile(file_.model, compileOptions);
  } catch (const runtime::SessionError& error) {
    throw Error(catcher.withReason(error.what()));
  }
}

std::string Model::compileLocked() {
  // Called for its ReleasedError alone, and before compiled_ is read: until release() gets its
  // locks, compiled_ can still be true.
  session();
  if (compiled_) return {};
  runtime::CompileOptions compileOptions;
  if (options_.cache) compileOptions.cacheFolder = *options_.cache;
  std::unique_ptr<runtime::CompiledGraph> graph = compileGraph(compileOptions);
  // These are stored before compiled_ turns true because compileMilliseconds() and cacheOutcome()
  // take no lock and go by that flag.
  compileMilliseconds_ = graph->compileMilliseconds();
  cacheOutcome_ = graph->cacheOutcome();
  const std::string warning = graph->cacheWarning();
  // compileGraph has given back the process lock by now. Waiting for graphLock_ with it held could
  // deadlock against runBenchmark, which takes the process lock while graphLock_ is held.
  std::lock_guard<std::mutex> lock(graphLock_);
  graph_ = std::move(graph);
  compiled_ = true;
  return warning;
}

void Model::compile() {
  std::string warning;
  {
    PluginWork unlocked;
    std::lock_guard<std::mutex> lock(sessionLock_);
    warning = compileLocked();
  }
  warnAboutCache(warning);
}

void Model::warnAboutCache(const std::string& warning) const {
  if (warning.empty()) return;
  // Nonzero means the warning filters made the warning an exception, which is then already set.
  // run() warns after its work, so it can raise although the run succeeded; a repeat finds the
  // model compiled and has no warning to give.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
}

std::vector<InputBytes> Model::inputBytesOf(const py::object& inputs) const {
  const size_t count = inputs_.size();
  const std::string takes = "the model takes " + plural(count, "input");
  std::vector<InputBytes> bytes;
  if (py::isinstance<py::dict>(inputs)) {
    std::vector<py::object> byPosition(count);
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(inputs)) {
      // bool is a subclass of int in Python, so without the second test True would pass as
      // position 1.
      if (!py::isinstance<py::int_>(key) || py::isinstance<py::bool_>(key)) {
        throw py::type_error("run's dict is keyed by input position (an int), not " +
                             std::string(py::repr(key)));
      }
      const long long position = key.cast<long long>();
      if (position < 0 || static_cast<size_t>(position) >= count) {
        throw py::value_error(takes + ", so it has no input " + std::to_string(position));
      }
      byPosition[static_cast<size_t>(position)] = py::reinterpret_borrow<py::object>(value);
    }
    // Slots start out null, so one that is still null had no key: for a model with two inputs, {0:
    // a} ends in "the model takes 2 inputs, and input 1 is missing".
    for (size_t i = 0; i < count; ++i) {
      if (!byPosition[i]) throw py::value_error(takes + ", and input " + std::to_string(i) +
                                                " is missing");
      bytes.push_back(inputBytes(inputs_[i], byPosition[i]));
    }
    return bytes;
  }
  if (py::isinstance<py::list>(inputs) || py::isinstance<py::tuple>(inputs)) {
    const py::sequence sequence = py::reinterpret_borrow<py::sequence>(inputs);
    if (sequence.size() != count) {
      throw py::value_error(takes + ", given " + std::to_string(sequence.size()));
    }
    for (size_t i = 0; i < count; ++i) bytes.push_back(inputBytes(inputs_[i], sequence[i]));
    return bytes;
  }
  if (py::isinstance<py::array>(inputs) && count == 1) {
    bytes.push_back(inputBytes(inputs_[0], inputs));
    return bytes;
  }
  throw py::type_error("run takes a list of arrays, one per input, or a dict of them by input "
                       "position" + std::string(count == 1 ? " (or the one array)" : "") +
                       ", not " + std::string(py::str(py::type::handle_of(inputs).attr("__name__"))));
}

py::list Model::run(const py::object& inputs) {
  // Done with the GIL held, as it reads Python objects, and before compiling, so a wrong argument
  // fails without the cost of a compilation.
  const std::vector<InputBytes> given = inputBytesOf(inputs);
  std::vector<std::pair<std::vector<uint32_t>, std::vector<uint8_t>>> results;
  std::string warning;
  {
    PluginWork unlocked;
    {
      std::lock_guard<std::mutex> lock(sessionLock_);
      warning = compileLocked();
    }
    std::lock_guard<std::mutex> lock(graphLock_);
    if (released_ || !graph_) throw ReleasedError("the model was released");
    setInputs(*graph_, given);
    ErrorLineCatcher catcher;
    const runtime::RunOutcome outcome = graph_->runToFit();
    if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
      throw Error(catcher.withReason("the run failed: " + runtime::describeResultCode(outcome.code)));
    }
    for (size_t j = 0; j < outputs_.size(); ++j) {
      // Copied out under graphLock_, since another thread's run may follow as soon as it is free;
      // the NumPy arrays are made from these copies once the GIL is back.
      results.emplace_back(graph_->outputDimensions(j), graph_->outputBytes(j));
    }
  }
  warnAboutCache(warning);
  py::list outputs;
  for (size_t j = 0; j < results.size(); ++j) {
    outputs.append(outputArray(outputs_[j], results[j].first, results[j].second));
  }
  return outputs;
}

void Model::setInputs(runtime::CompiledGraph& graph, const std::vector<InputBytes>& given) const {
  try {
    for (size_t i = 0; i < given.size(); ++i) {
      if (given[i].dimensions != inputs_[i].operand.dimensions) {
        graph.request().setInputDimensions(i, given[i].dimensions);
      }
      graph.setInput(i, given[i].bytes);
    }
  } catch (const runtime::SessionError& error) {
    throw Error(error.what());
  }
}

std::string Model::runBenchmark(runtime::CompiledGraph& graph,
                                 const std::optional<std::vector<InputBytes>>& given,
                                 const runtime::BenchmarkOptions& options) const {
  try {
    if (given) {
      setInputs(graph, *given);
    } else {
      runtime::fillRandomInputs(graph);
    }
    // The benchmark catches the plug-in's lines on this thread, as a compilation does.
    std::lock_guard<std::mutex> process(processLock());
    runtime::BenchmarkOptions stoppable = options;
    // A benchmark may have 100000 runs ahead of it, so each progress call is a chance to stop it
    // at interpreter shutdown. The Error is no BenchmarkError and leaves through the catch below
    // untouched.
    stoppable.progress = [](size_t, size_t) {
      if (PluginWork::interpreterFinishing()) throw Error("the interpreter is finishing");
    };
    return runtime::benchmarkJson(runtime::benchmark(graph, stoppable));
  } catch (const runtime::BenchmarkError& error) {
    throw Error(error.what());
  }
}

py::dict Model::bench(const BenchArguments& arguments) {
  const runtime::BenchmarkOptions options = benchmarkOptions(arguments, false);
  std::optional<std::vector<InputBytes>> given;
  if (!arguments.inputs.is_none()) given = inputBytesOf(arguments.inputs);
  std::string json, warning;
  {
    PluginWork unlocked;
    {
      std::lock_guard<std::mutex> lock(sessionLock_);
      warning = compileLocked();
    }
    std::lock_guard<std::mutex> lock(graphLock_);
    if (released_ || !graph_) throw ReleasedError("the model was released");
    json = runBenchmark(*graph_, given, options);
  }
  warnAboutCache(warning);
  return py::module_::import("json").attr("loads")(json);
}

py::dict Model::profile(const BenchArguments& arguments) {
  const runtime::BenchmarkOptions options = benchmarkOptions(arguments, true);
  std::optional<std::vector<InputBytes>> given;
  if (!arguments.inputs.is_none()) given = inputBytesOf(arguments.inputs);
  std::string json;
  {
    PluginWork unlocked;
    {
      // A graph of its own: the plug-in times every node of every run of it, and only of a
      // graph it built (never one from the cache).
      std::lock_guard<std::mutex> lock(sessionLock_);
      session();
      // Kept for later profile() calls. compiled_ stays as it is, so a model that was only
      // profiled still reads as not compiled, and run() builds its own graph.
      if (!profiled_) {
        runtime::CompileOptions compileOptions;
        compileOptions.perLayerTiming = true;
        std::unique_ptr<runtime::CompiledGraph> graph = compileGraph(compileOptions);
        std::lock_guard<std::mutex> running(graphLock_);
        profiled_ = std::move(graph);
      }
    }
    std::lock_guard<std::mutex> lock(graphLock_);
    if (released_ || !profiled_) throw ReleasedError("the model was released");
    json = runBenchmark(*profiled_, given, options);
  }
  const py::dict all = py::module_::import("json").attr("loads")(json);
  py::dict layers;
  for (const char* key : {"layers", "operation_types", "per_layer"}) layers[key] = all[key];
  return layers;
}

void Model::release() {
  PluginWork unlocked;
  dropGraphAndSession();
}

void Model::dropGraphAndSession() {
  // Calls already waiting for a lock find the model released; the one in progress finishes.
  released_ = true;
  std::lock_guard<std::mutex> lock(sessionLock_);
  std::unique_ptr<runtime::CompiledGraph> graph;
  std::unique_ptr<runtime::CompiledGraph> profiled;
  {
    std::lock_guard<std::mutex> running(graphLock_);
    // Moving the pointers out under graphLock_ makes a run that was waiting for it find null and
    // raise ReleasedError. A second release finds null here too and has nothing to free.
    graph = std::move(graph_);
    profiled = std::move(profiled_);
    compiled_ = false;
  }
  // Every graph goes before the session that compiled it.
  graph.reset();
  profiled.reset();
  // This may be the last reference to a session shared with other models, so it is dropped under
  // the same lock that the constructor holds while it obtains one.
  std::lock_guard<std::mutex> process(processLock());
  session_.reset();
}

std::optional<double> Model::compileMilliseconds() const {
  // release() clears compiled_, so the time reads as None again afterwards, even though the member
  // keeps its value.
  if (!compiled_) return std::nullopt;
  return compileMilliseconds_;
}

std::optional<std::string> Model::cacheOutcome() const {
  if (!compiled_) return std::nullopt;
  return std::string(runtime::cacheOutcomeName(cacheOutcome_));
}

std::string Model::repr() const {
  std::string state = released_ ? "released" : compiled_ ? "compiled" : "not compiled";
  return "<kreo.Model '" + options_.path + "': " + plural(inputs_.size(), "input") + ", " +
         plural(outputs_.size(), "output") + ", " + state + ">";
}

}  // namespace python
}  // namespace kreo
