#include "kreo/runtime/Session.h"

#include <android-base/properties.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdlib>
#include <map>

#include "PresentedChip.h"
#include "SupportReasons.h"
#include "ValueOnThread.h"
#include "kreo/runtime/CompilationCache.h"
#include "kreo/runtime/DspGraph.h"
#include "kreo/runtime/LogTap.h"

namespace kreo {
namespace runtime {

using vorn::tessel::IGraphExecutor;
using vorn::tessel::ResultCode;

namespace {

// Executor context keys the host sets.
constexpr uint32_t kPerformanceKey = 0;
constexpr uint32_t kPriorityKey = 1;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

std::string describeResultCode(ResultCode code) {
  static const std::map<uint32_t, const char*> kMeanings = {
      {vorn::tessel::RESULT_SUCCESS, "success"},
      {vorn::tessel::RESULT_FAILURE, "failure"},
      {vorn::tessel::RESULT_SHARED_MEMORY_NOT_ALLOCATED, "shared memory not allocated"},
      {vorn::tessel::RESULT_DSP_NOT_AVAILABLE, "DSP not available"},
      {vorn::tessel::RESULT_OUTPUT_INSUFFICIENT, "an output buffer is too small"},
      {vorn::tessel::RESULT_DEADLINE, "deadline passed"},
  };
  auto it = kMeanings.find(code);
  return "code " + std::to_string(code) + " (" + (it != kMeanings.end() ? it->second : "unknown") +
         ")";
}

namespace {

// The first check-failure text among the lines, else the last error line, else the plug-in's
// verbose word on an unsuccessful DSP prepare, else nothing.
std::string firstReason(const std::vector<LogTap::Line>& lines) {
  for (const LogTap::Line& line : lines) {
    std::string text = checkLineText(line.message);
    if (!text.empty()) return text;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->severity >= android::base::ERROR) return it->message;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->message.find("UNSUCCESSFUL") != std::string::npos) return it->message;
  }
  return {};
}

// Hands each reported level the check lines logged since the previous one: the plug-in
// decides the operations one after another on this thread, reporting each when decided.
class SupportCollector : public vorn::tessel::IGraphOperationSupportLevelQuery {
 public:
  SupportCollector(LogTap& tap, SupportReport& report) : tap_(tap), report_(report) {}

  void setSupportLevel(size_t operationIndex, uint32_t level) override {
    const std::vector<LogTap::Line> lines = tap_.take();
    if (operationIndex >= report_.operations.size()) return;  // nothing the host asked about
    OperationSupport& entry = report_.operations[operationIndex];
    entry.level = level;
    for (const LogTap::Line& line : lines) {
      std::string text = checkLineText(line.message);
      if (!text.empty()) entry.checkLines.push_back(std::move(text));
    }
    if (level != kLevelSupported && !entry.checkLines.empty()) entry.reason = entry.checkLines[0];
  }

 private:
  LogTap& tap_;
  SupportReport& report_;
};

// The per-layer timing property, and its environment form off Android.
constexpr const char* kPerLayerProperty = "debug.tessel.perfinfo";
constexpr const char* kPerLayerVariable = "DEBUG_TESSEL_PERFINFO";

bool perLayerPropertySet() {
  const std::string value = android::base::GetProperty(kPerLayerProperty, "");
  return value == "1" || value == "on";
}

// Sets the per-layer property's environment form while it lives (the plug-in reads it when
// it builds its model), and puts back what was there.
class PerLayerTimingDuringCompile {
 public:
  explicit PerLayerTimingDuringCompile(bool wanted) {
#ifndef __ANDROID__
    if (!wanted || perLayerPropertySet()) return;
    const char* previous = std::getenv(kPerLayerVariable);
    if (previous != nullptr) previous_ = previous;
    setenv(kPerLayerVariable, "1", 1);
    changed_ = true;
#else
    (void)wanted;
#endif
  }
  ~PerLayerTimingDuringCompile() {
    if (!changed_) return;
    if (previous_) {
      setenv(kPerLayerVariable, previous_->c_str(), 1);
    } else {
      unsetenv(kPerLayerVariable);
    }
  }
  PerLayerTimingDuringCompile(const PerLayerTimingDuringCompile&) = delete;
  PerLayerTimingDuringCompile& operator=(const PerLayerTimingDuringCompile&) = delete;

 private:
  bool changed_ = false;
  std::optional<std::string> previous_;
};

// The plug-in's word, while building, of the nodes each host operation became:
// "OsprinModel::addOperations: operation 3 appended nodes 12 to 17" (or "appended no node").
// Empty unless every operation of the model is named exactly once.
std::vector<OperationNodes> operationNodesOf(const std::vector<LogTap::Line>& lines,
                                             size_t operationCount) {
  static const std::string kPrefix = "OsprinModel::addOperations: operation ";
  std::vector<OperationNodes> nodes(operationCount);
  std::vector<bool> named(operationCount, false);
  size_t namedCount = 0;
  for (const LogTap::Line& line : lines) {
    if (line.message.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    unsigned long index = 0;
    unsigned long first = 0;
    unsigned long last = 0;
    int end = 0;
    const char* text = line.message.c_str() + kPrefix.size();
    if (std::sscanf(text, "%lu appended nodes %lu to %lu%n", &index, &first, &last, &end) == 3 &&
        text[end] == '\0' && first != 0 && first <= last && last <= UINT32_MAX) {
      // a range
    } else if (std::sscanf(text, "%lu appended no node%n", &index, &end) == 1 &&
               text[end] == '\0') {
      first = last = 0;
    } else {
      return {};
    }
    if (index >= operationCount || named[index]) return {};
    named[index] = true;
    ++namedCount;
    nodes[index] = {static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
  }
  if (namedCount != operationCount) return {};
  return nodes;
}

// The one id in `after` that is not in `before`; none when there is not exactly one.
std::optional<uint32_t> newDspGraph(const std::optional<std::vector<uint32_t>>& before,
                                    const std::optional<std::vector<uint32_t>>& after) {
  if (!before || !after) return std::nullopt;
  std::vector<uint32_t> added;
  std::set_difference(after->begin(), after->end(), before->begin(), before->end(),
                      std::back_inserter(added));
  if (added.size() != 1) return std::nullopt;
  return added[0];
}

bool folderExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<PluginHost> loadPlugin(const SessionOptions& options) {
  const std::string path = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
  std::string error;
  std::unique_ptr<PluginHost> plugin = PluginHost::load(path, &error);
  if (!plugin) throw SessionError(error);
  return plugin;
}

}  // namespace

Session::Session(const SessionOptions& options)
    : chip_(std::make_unique<PresentedChip>(options.chip, options.socId)),
      ownedPlugin_(loadPlugin(options)),
      plugin_(*ownedPlugin_),
      chipDescription_(chip_->description()) {}

Session::Session(PluginHost& plugin) : plugin_(plugin) {}

Session::~Session() = default;

size_t SupportReport::supportedCount() const {
  size_t count = 0;
  for (const OperationSupport& entry : operations) count += entry.level == kLevelSupported;
  return count;
}

const char* cacheOutcomeName(CacheOutcome outcome) {
  static const std::map<CacheOutcome, const char*> kNames = {
      {CacheOutcome::kNotUsed, "not used"},
      {CacheOutcome::kMiss, "miss"},
      {CacheOutcome::kHit, "hit"},
      {CacheOutcome::kRefused, "refused"},
  };
  auto it = kNames.find(outcome);
  return it != kNames.end() ? it->second : "unknown";
}

SupportReport Session::querySupport(const Model& model) {
  // A model a reader left operations out of may still be asked about; one that is malformed
  // otherwise would get levels the plug-in cannot stand behind.
  const std::string problem = model.validate(Completeness::kPartial);
  if (!problem.empty()) throw SessionError("the model is malformed: " + problem);
  SupportReport report;
  for (size_t i = 0; i < model.operations.size(); ++i) {
    OperationSupport entry;
    entry.index = i;
    entry.type = model.operations[i].type;
    const std::vector<uint32_t>& inputs = model.operations[i].inputs;
    if (!inputs.empty() && inputs[0] < model.operands.size()) {
      entry.inputType = model.operands[inputs[0]].type;
    }
    report.operations.push_back(entry);
  }
  HostGraph graph(model);
  // The check lines are debug lines: they are formatted only while the tap lowers the minimum.
  LogTap tap(android::base::DEBUG);
  SupportCollector collector(tap, report);
  plugin_->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &collector);
  for (OperationSupport& entry : report.operations) entry.reason = hostReason(model, entry);
  return report;
}

IGraphExecutor* Session::createExecutor(Request& request, ExecutorContext& context,
                                        ResultCode* code) {
  const vorn::tessel::CreateExecutorResult result =
      plugin_->createGraphExecutor(static_cast<vorn::tessel::IGraph*>(&request), &context);
  *code = result.code;
  if (result.code != vorn::tessel::RESULT_SUCCESS && result.executor != nullptr) {
    result.executor->release();  // a failure hands nothing over
    return nullptr;
  }
  return result.executor;
}

std::unique_ptr<CompiledGraph> Session::compile(const Model& model,
                                                const CompileOptions& options) {
  return compile(Model(model), options);
}

std::unique_ptr<CompiledGraph> Session::compile(Model&& given, const CompileOptions& options) {
  std::string problem = given.validate();
  for (size_t i = 0; problem.empty() && i < given.operands.size(); ++i) {
    const std::string data = dataProblem(given.operands[i]);
    if (!data.empty()) problem = "operand " + std::to_string(i) + " " + data;
  }
  if (!problem.empty()) throw SessionError("the model is malformed: " + problem);
  auto request = std::make_unique<Request>(std::move(given));
  std::unique_ptr<CompiledGraph> compiled(new CompiledGraph(std::move(request), nullptr));
  const Model& model = compiled->model();
  // Shared memory is in place before compiling: the graph compiled is the graph that runs.
  if (options.sharedBuffers) compiled->attachSharedBuffers(&allocator());

  PerLayerTimingDuringCompile perLayer(options.perLayerTiming);
  compiled->perLayerTiming_ = perLayerPropertySet();
  const std::optional<std::vector<uint32_t>> graphsBefore = dspGraphIds();
  const auto start = std::chrono::steady_clock::now();
  std::optional<CompilationCache> cache;
  // The entry is found by a cheap key of the model. The model's full digest, which binds the
  // entry to this model in its fingerprint, is hashed on another thread meanwhile, with what
  // the system says of the environment, while the entry is read and the plug-in loads it;
  // they are waited for only to compare.
  struct Hashed {
    Fingerprint digest;
    CompileEnvironment environment;
  };
  std::optional<ValueOnThread<Hashed>> hashed;
  std::string key;
  if (!options.cacheFolder.empty()) {
    cache.emplace(options.cacheFolder);
    // The key first: the digest's threads would share the memory's bandwidth with it.
    key = modelKey(model);
    hashed.emplace([&model, &plugin = plugin_, described = pluginDescription(plugin_)] {
      return Hashed{modelDigest(model), environmentBeforeLoad(plugin, described)};
    });
    compiled->cacheEntry_ = cache->entryPath(key);
    compiled->cacheOutcome_ = CacheOutcome::kMiss;
  }
  // Taken after the plug-in's load or build, which has loaded the DSP library by then.
  std::optional<Fingerprint> wanted;
  auto fingerprint = [&] {
    if (!wanted) {
      const Hashed& done = hashed->get();
      CompileEnvironment environment = done.environment;
      environment.dspLibrary = dspLibraryIdentity(plugin_);
      wanted = compilationFingerprint(done.digest, environment);
    }
    return *wanted;
  };
  ResultCode code = vorn::tessel::RESULT_FAILURE;
  if (cache) {
    if (std::optional<CacheEntry> entry = cache->load(key)) {
      // An entry of another compilation (another model under this key, another batch property,
      // chip or build of the plug-in or DSP library) is refused: loaded while the digest is
      // hashed (the plug-in's own checks refuse what is not a whole graph of this model), it
      // is released before anything runs it.
      compiled->cacheOutcome_ = CacheOutcome::kRefused;
      if (entry->wellFormed) {
        ExecutorContext context;
        context.set(kPerformanceKey, options.performance).set(kPriorityKey, options.priority);
        context.setCachedGraph(entry->graph.data(), entry->graph.size());
        LogTap quiet(android::base::GetMinimumLogSeverity());  // a refusal is expected here
        compiled->executor_ = createExecutor(compiled->request(), context, &code);
      }
      if (compiled->executor_ != nullptr && entry->fingerprint == fingerprint()) {
        compiled->cacheOutcome_ = CacheOutcome::kHit;
      } else if (compiled->executor_ != nullptr) {
        compiled->executor_->release();
        compiled->executor_ = nullptr;
      }
    }
  }
  if (compiled->executor_ == nullptr) {
    ExecutorContext context;
    context.set(kPerformanceKey, options.performance).set(kPriorityKey, options.priority);
    // Verbose: a refused DSP prepare shows only in the plug-in's verbose line.
    LogTap tap(android::base::VERBOSE);
    compiled->executor_ = createExecutor(compiled->request(), context, &code);
    if (compiled->executor_ == nullptr) {
      const std::string reason = firstReason(tap.lines());
      throw SessionError("the plug-in could not compile the model: " + describeResultCode(code) +
                         (reason.empty() ? "" : ": " + reason));
    }
    compiled->operationNodes_ = operationNodesOf(tap.lines(), model.operations.size());
  }
  compiled->compileMilliseconds_ = millisecondsSince(start);
  compiled->dspGraphId_ = newDspGraph(graphsBefore, dspGraphIds());
  // The plug-in times the nodes of graphs it built: one loaded from a blob has no node count
  // of its own, and reports none.
  if (compiled->cacheOutcome_ == CacheOutcome::kHit) compiled->perLayerTiming_ = false;
  if (cache && compiled->cacheOutcome_ != CacheOutcome::kHit) {
    const bool folderWasThere = folderExists(cache->folder());
    try {
      cache->store(key, fingerprint(), compiled->serialize());
    } catch (const std::exception& error) {
      compiled->cacheWarning_ = std::string("the compiled graph was not cached: ") + error.what();
    }
    compiled->cacheFolderCreated_ = !folderWasThere && folderExists(cache->folder());
  }
  return compiled;
}

vorn::tessel::IAcceleratorBufferAllocator& Session::allocator() {
  if (allocator_ == nullptr) {
    allocator_ = static_cast<vorn::tessel::IAcceleratorBufferAllocator*>(
        plugin_->getExtension(vorn::tessel::EXTENSION_BUFFER_ALLOCATOR));
    if (allocator_ == nullptr) {
      throw SessionError("the accelerator offers no shared-buffer allocator");
    }
  }
  return *allocator_;
}

CompiledGraph::CompiledGraph(std::unique_ptr<Request> request, IGraphExecutor* executor)
    : request_(std::move(request)),
      executor_(executor),
      reportedDimensions_(request_->model().outputs.size()) {}

CompiledGraph::~CompiledGraph() {
  // The executor goes first: it may still refer to the memory of the request and buffers.
  if (executor_ != nullptr) executor_->release();
  executor_ = nullptr;
}

void CompiledGraph::attachSharedBuffers(vorn::tessel::IAcceleratorBufferAllocator* allocator) {
  const Model& m = model();
  auto allocate = [&](const char* what, size_t position, uint32_t index) {
    const ModelOperand& operand = m.operands[index];
    if (elementCount(operand.dimensions) == 0) {
      throw SessionError(std::string("shared buffers need known extents, and graph ") + what +
                         " " + std::to_string(position) + " has an unknown one");
    }
    return std::make_unique<SharedBuffer>(*allocator, operand.type, operand.dimensions);
  };
  for (size_t i = 0; i < m.inputs.size(); ++i) {
    inputBuffers_.push_back(allocate("input", i, m.inputs[i]));
    request_->lendInputMemory(i, inputBuffers_.back()->data(), inputBuffers_.back()->size());
  }
  for (size_t i = 0; i < m.outputs.size(); ++i) {
    // An output that is an input is read from the input's buffer.
    if (request_->outputAlias(i)) {
      outputBuffers_.push_back(nullptr);
      continue;
    }
    outputBuffers_.push_back(allocate("output", i, m.outputs[i]));
    request_->lendOutputMemory(i, outputBuffers_.back()->data(), outputBuffers_.back()->size());
  }
}

void CompiledGraph::setInput(size_t position, const std::vector<uint8_t>& bytes) {
  if (position >= inputCount()) {
    throw SessionError("the model has no graph input " + std::to_string(position));
  }
  const ModelOperand& operand = model().operands[model().inputs[position]];
  const size_t expected = byteSize(operand.type, operand.dimensions);
  if (expected != 0 && bytes.size() != expected) {
    throw SessionError("graph input " + std::to_string(position) + " takes " +
                       std::to_string(expected) + " bytes, not " + std::to_string(bytes.size()));
  }
  if (!inputBuffers_.empty()) {
    inputBuffers_[position]->write(bytes);
  } else {
    request_->setInputBytes(position, bytes.data(), bytes.size());
  }
}

std::vector<uint32_t> CompiledGraph::outputDimensions(size_t position) const {
  if (position < reportedDimensions_.size() && reportedDimensions_[position]) {
    return *reportedDimensions_[position];
  }
  return model().operands.at(model().outputs.at(position)).dimensions;
}

std::vector<uint8_t> CompiledGraph::outputBytes(size_t position) const {
  if (position >= outputCount()) {
    throw SessionError("the model has no graph output " + std::to_string(position));
  }
  const std::optional<size_t> alias = request_->outputAlias(position);
  std::vector<uint8_t> bytes;
  if (outputBuffers_.empty()) {
    bytes = request_->outputBytes(position);
  } else {
    bytes = alias ? inputBuffers_[*alias]->read() : outputBuffers_[position]->read();
  }
  // An output whose extents the run reported holds only that many valid bytes.
  const OperandType type = model().operands[model().outputs[position]].type;
  const size_t valid = byteSize(type, outputDimensions(position));
  if (reportedDimensions_[position] && valid < bytes.size()) bytes.resize(valid);
  return bytes;
}

RunOutcome CompiledGraph::run(uint64_t deadline) {
  ExecuteParameters parameters(deadline);
  ExecuteResult result;
  const auto start = std::chrono::steady_clock::now();
  RunOutcome outcome;
  outcome.code = executor_->execute(&parameters, &result);
  outcome.milliseconds = millisecondsSince(start);
  outcome.shapes = result.shapes();
  for (auto& reported : reportedDimensions_) reported.reset();
  for (const ExecuteResult::OutputShape& shape : outcome.shapes) {
    for (size_t j = 0; j < model().outputs.size(); ++j) {
      if (model().outputs[j] != shape.operandIndex) continue;
      std::vector<uint32_t> dims;
      for (uint64_t extent : shape.dimensions) {
        dims.push_back(extent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(extent));
      }
      reportedDimensions_[j] = std::move(dims);
    }
  }
  return outcome;
}

RunOutcome CompiledGraph::runToFit(uint64_t deadline) {
  RunOutcome first = run(deadline);
  if (first.code != vorn::tessel::RESULT_OUTPUT_INSUFFICIENT || !outputBuffers_.empty()) {
    return first;  // shared buffers have the size the allocator gave them
  }
  bool grown = false;
  for (const ExecuteResult::OutputShape& shape : first.shapes) {
    if (shape.sufficient) continue;
    for (size_t j = 0; j < outputCount(); ++j) {
      if (model().outputs[j] != shape.operandIndex || !reportedDimensions_[j]) continue;
      const OperandType type = model().operands[model().outputs[j]].type;
      request_->setOutputSize(j, byteSize(type, *reportedDimensions_[j]));
      grown = true;
    }
  }
  if (!grown) return first;
  RunOutcome second = run(deadline);
  second.milliseconds += first.milliseconds;
  return second;
}

std::vector<uint8_t> CompiledGraph::serialize() {
  auto* serializer = static_cast<vorn::tessel::IGraphSerializer*>(
      executor_->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  if (serializer == nullptr) throw SessionError("the executor offers no serializer");
  uint32_t size = 0;
  if (!serializer->serialize_size(&size) || size == 0) {
    throw SessionError("the executor could not size its serialized graph");
  }
  if (size > static_cast<uint32_t>(INT32_MAX)) {
    throw SessionError("the serialized graph is too large: " + std::to_string(size) + " bytes");
  }
  std::vector<uint8_t> bytes(size);
  if (!serializer->serialize(bytes.data(), static_cast<int>(size))) {
    throw SessionError("the executor could not serialize its graph");
  }
  return bytes;
}

SharedBuffer::SharedBuffer(vorn::tessel::IAcceleratorBufferAllocator& allocator, OperandType type,
                           const std::vector<uint32_t>& dimensions)
    : allocator_(allocator), size_(byteSize(type, dimensions)) {
  BufferParameters parameters(type, dimensions);
  const vorn::tessel::AllocateResult result = allocator_.allocate(&parameters);
  if (result.code != vorn::tessel::RESULT_SUCCESS || result.buffer == nullptr) {
    if (result.buffer != nullptr) allocator_.deallocate(result.buffer);
    throw SessionError("the accelerator could not allocate a shared buffer of " +
                       std::to_string(size_) + " bytes: " + describeResultCode(result.code));
  }
  buffer_ = result.buffer;
  data_ = buffer_->map();
}

SharedBuffer::~SharedBuffer() {
  if (buffer_ != nullptr) {
    buffer_->unmap();
    allocator_.deallocate(buffer_);
  }
}

void SharedBuffer::write(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != size_) {
    throw SessionError("a shared buffer of " + std::to_string(size_) + " bytes cannot take " +
                       std::to_string(bytes.size()));
  }
  if (buffer_->setData(bytes.data()) != 0) throw SessionError("the shared buffer refused data");
}

std::vector<uint8_t> SharedBuffer::read() const {
  std::vector<uint8_t> bytes(size_);
  if (buffer_->getData(bytes.data()) != 0) throw SessionError("the shared buffer gave no data");
  return bytes;
}

}  // namespace runtime
}  // namespace kreo
