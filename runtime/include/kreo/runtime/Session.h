// The runtime's entry point for a program that embeds the plug-in: a Session loads the
// plug-in the way a host does, asks which operations of a model the DSP runs (and the check's
// reason for any it refuses), compiles the model (through the compilation cache when asked),
// and hands out compiled graphs that run with plain or shared memory.
//
//   kreo::runtime::Session session;                       // libkreo.so beside the runtime
//   kreo::runtime::Model model = kreo::runtime::readTfliteModel("net.tflite");
//   kreo::runtime::SupportReport report = session.querySupport(model);
//   std::unique_ptr<kreo::runtime::CompiledGraph> graph = session.compile(model);
//   graph->setInput(0, bytes);                            // exactly the input's byte size
//   kreo::runtime::RunOutcome outcome = graph->run();     // outcome.code 0 is success
//   std::vector<uint8_t> scores = graph->outputBytes(0);
//
// Failures of loading, presenting a chip and compiling are SessionError exceptions with one
// line of text; a run reports the plug-in's result code instead. docs/embedding.md has the
// whole walk through, the threading rules and how to build against the installed package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Model.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Support levels as the plug-in reports them.
constexpr uint32_t kLevelSupported = 0;
constexpr uint32_t kLevelUnsupported = 1;
constexpr uint32_t kLevelShapeUnsupported = 2;

struct OperationSupport {
  size_t index = 0;
  OperationType type = OperationType::ADD;
  std::optional<OperandType> inputType;  // type of input 0; none without inputs
  std::optional<uint32_t> level;         // none: the plug-in reported no level for it
  // Why a rejected operation is refused: the check's own words (the text after " -- " of the
  // first check-failure line the plug-in logged while deciding it); where the plug-in said
  // nothing (no check for the operation and input type, outputs without extents, operand
  // shapes refused after the check) or only "Error getting shape" for a rank beyond the DSP's,
  // what the model shows ("input 0 (operand 0) has 5 dimensions, and DSP tensors have at most
  // 4"). Empty for a supported one.
  std::string reason;
  std::vector<std::string> checkLines;  // every check-failure text logged for it, in order
};

struct SupportReport {
  std::vector<OperationSupport> operations;
  size_t supportedCount() const;
  bool allSupported() const { return supportedCount() == operations.size(); }
};

// The partitions a host forms from a support report: the groups of supported operations it
// hands the plug-in as graphs of their own, each a list of operation indices in execution
// order. The host places operations as it runs them, alternating between the DSP and its
// own processor: a group takes every operation of its side whose inputs are ready, until none
// is, then the other side goes on. So operations of one partition never wait on an operation
// of another partition or of the host in between, and a fully supported model is one
// partition. Operands no operation of the model writes (graph inputs, constants, and the
// outputs of operators a reader left out) count as ready from the start.
std::vector<std::vector<size_t>> dspPartitions(const Model& model, const SupportReport& report);

// "code 7 (DSP not available)": a result code's number and meaning.
std::string describeResultCode(vorn::tessel::ResultCode code);

// The DSP nodes one host operation was lowered to: the ids `first` to `last` (the plug-in
// appends nodes in order, so an operation's nodes are one range). first == 0: no node.
struct OperationNodes {
  uint32_t first = 0;
  uint32_t last = 0;
  bool contains(uint32_t node) const { return first != 0 && first <= node && node <= last; }
  bool operator==(const OperationNodes& other) const {
    return first == other.first && last == other.last;
  }
};

// What the compilation cache did for one compile.
enum class CacheOutcome {
  kNotUsed,  // no cache folder given
  kMiss,     // no entry: compiled and stored
  kHit,      // the entry was loaded
  kRefused,  // the plug-in refused the entry: compiled and stored again
};
const char* cacheOutcomeName(CacheOutcome outcome);

struct CompileOptions {
  std::string cacheFolder;  // empty: no cache
  vorn::tessel::ExecutionPerformance performance = vorn::tessel::EXECUTION_PERFORMANCE_FAST;
  int64_t priority = 0;  // executor context key 1
  bool sharedBuffers = false;  // graph inputs and outputs in the accelerator's shared memory
  // The plug-in times every DSP node of every run (its property "debug.tessel.perfinfo"),
  // for profiles (Benchmark.h). Off Android the runtime sets the property's environment form
  // DEBUG_TESSEL_PERFINFO while compiling; on Android the property must be set beforehand.
  // Each run of such a graph then logs one info line a node. The plug-in times only graphs
  // it builds: with a cache, a hit gives a graph without per-layer timing.
  bool perLayerTiming = false;
};

struct RunOutcome {
  vorn::tessel::ResultCode code = vorn::tessel::RESULT_FAILURE;
  std::vector<ExecuteResult::OutputShape> shapes;  // as the plug-in reported them
  double milliseconds = 0.0;                       // wall time of the execute call
};

// Which chip the plug-in is shown. The plug-in reads the SoC identification files (off
// Android under the folder KREO_SYSFS_ROOT names, default /) and refuses to start on a chip
// it does not support, or on a machine without those files, as every development machine is.
enum class ChipSource {
  // The machine's own files, or those under KREO_SYSFS_ROOT, when there are any; else
  // SessionOptions::socId is presented. What the kreo tool does without --soc-id.
  kMachineOrPresented,
  // The machine's files only: without them the plug-in refuses to start.
  kMachine,
  // SessionOptions::socId is presented, whatever the machine has.
  kPresented,
};

// SoC id presented when none is chosen: one the plug-in supports.
constexpr int kDefaultPresentedSocId = 415;

struct SessionOptions {
  std::string pluginPath;  // empty: defaultPluginPath()
  ChipSource chip = ChipSource::kMachineOrPresented;
  int socId = kDefaultPresentedSocId;  // the id a presented chip carries
};

class PresentedChip;
class SharedBuffer;

// One compiled graph: the executor, and the request whose memory every run reads and writes
// (the plug-in keeps the graph it compiled and runs on that one, so a run's memory must live
// in the graph given at compilation).
class CompiledGraph {
 public:
  ~CompiledGraph();
  CompiledGraph(const CompiledGraph&) = delete;
  CompiledGraph& operator=(const CompiledGraph&) = delete;

  const Model& model() const { return request_->model(); }
  size_t inputCount() const { return model().inputs.size(); }
  size_t outputCount() const { return model().outputs.size(); }

  // Copies an input's values into its memory; the length must be the input's byte size.
  void setInput(size_t position, const std::vector<uint8_t>& bytes);
  // The output's bytes as the last run left them.
  std::vector<uint8_t> outputBytes(size_t position) const;
  // Extents of an output: those the last run reported for it, else the declared ones.
  std::vector<uint32_t> outputDimensions(size_t position) const;

  // One run (deadline: the host's elapsed-realtime nanoseconds, 0 for none).
  RunOutcome run(uint64_t deadline = 0);
  // A run that, when an output buffer was too small, grows each such buffer (of the
  // request's own memory) to the extents the run reported and runs once more: how a host
  // serves outputs whose size only the run knows.
  RunOutcome runToFit(uint64_t deadline = 0);

  // The prepared graph as the serializer extension gives it. Throws SessionError.
  std::vector<uint8_t> serialize();

  double compileMilliseconds() const { return compileMilliseconds_; }
  CacheOutcome cacheOutcome() const { return cacheOutcome_; }
  const std::string& cacheEntry() const { return cacheEntry_; }  // path, when a cache is used
  // The cache folder did not exist and this compile made it (with its parents).
  bool cacheFolderCreated() const { return cacheFolderCreated_; }
  // Set when the cache could not be written; the graph itself is fine.
  const std::string& cacheWarning() const { return cacheWarning_; }
  // Whether the plug-in times every node of each run of this graph: asked for (or set in the
  // property), and built by the plug-in here; a graph loaded from the cache reports no nodes.
  bool perLayerTiming() const { return perLayerTiming_; }
  // The DSP nodes of each host operation, by operation index, as the plug-in said while
  // building the graph; empty when it did not say (and for a graph loaded from the cache).
  const std::vector<OperationNodes>& operationNodes() const { return operationNodes_; }
  // The DSP library's id of this graph, when the project's DSP library tells which graph
  // the compile made (its introspection interface); none with another library, or when
  // another thread made a graph at the same moment.
  std::optional<uint32_t> dspGraphId() const { return dspGraphId_; }
  bool usesSharedBuffers() const { return !inputBuffers_.empty() || !outputBuffers_.empty(); }

  vorn::tessel::IGraphExecutor* executor() const { return executor_; }
  Request& request() { return *request_; }

 private:
  friend class Session;
  CompiledGraph(std::unique_ptr<Request> request, vorn::tessel::IGraphExecutor* executor);
  void attachSharedBuffers(vorn::tessel::IAcceleratorBufferAllocator* allocator);

  std::unique_ptr<Request> request_;
  vorn::tessel::IGraphExecutor* executor_;
  std::vector<std::unique_ptr<SharedBuffer>> inputBuffers_;
  std::vector<std::unique_ptr<SharedBuffer>> outputBuffers_;
  std::vector<std::optional<std::vector<uint32_t>>> reportedDimensions_;
  double compileMilliseconds_ = 0.0;
  CacheOutcome cacheOutcome_ = CacheOutcome::kNotUsed;
  std::string cacheEntry_;
  bool cacheFolderCreated_ = false;
  std::string cacheWarning_;
  bool perLayerTiming_ = false;
  std::vector<OperationNodes> operationNodes_;
  std::optional<uint32_t> dspGraphId_;
};

// One thread at a time: the support query and compilation catch the plug-in's log lines with
// a tap on the process-wide logger. Compiled graphs are independent of each other: different
// graphs may run on different threads at once, each graph on one thread at a time. Every
// graph must be destroyed before the session that compiled it.
class Session {
 public:
  // Presents the chip the options ask for, then loads the plug-in; the session owns both.
  // A presented chip is a temporary tree of identification files that KREO_SYSFS_ROOT names
  // while any session of the process uses it (sessions share it, and may only present one SoC
  // id at a time); since that changes the environment, make and drop such sessions while no
  // other thread loads the plug-in. Throws SessionError when the chip cannot be presented or
  // the plug-in cannot be loaded (naming the path, with the loader's or the plug-in's word).
  explicit Session(const SessionOptions& options = {});
  // Over a plug-in the caller loaded, on whatever chip it saw; the plug-in must outlive the
  // session and every graph it compiled.
  explicit Session(PluginHost& plugin);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  PluginHost& plugin() const { return plugin_; }
  // Where the plug-in's chip identity comes from: "presented SoC id 415", "this machine's
  // system files", "system files under DIR"; empty for a session over a caller's plug-in.
  const std::string& chipDescription() const { return chipDescription_; }

  // Throws SessionError when the model is malformed (Model::validate with kPartial: operations
  // a reader left out may leave operands without a writer).
  SupportReport querySupport(const Model& model);

  // Compiles (or loads from the cache) the model. Throws SessionError when the model is
  // malformed (Model::validate, or a constant whose bytes do not fill its extents), and naming
  // the result code when the plug-in yields no executor.
  std::unique_ptr<CompiledGraph> compile(const Model& model, const CompileOptions& options = {});
  // The same, taking the model over: the compiled graph's request holds it, so its constants
  // are not copied.
  std::unique_ptr<CompiledGraph> compile(Model&& model, const CompileOptions& options = {});

  // The accelerator's shared-buffer allocator, asked for once (the accelerator keeps only the
  // last one it handed out). Throws SessionError when the accelerator has none.
  vorn::tessel::IAcceleratorBufferAllocator& allocator();

 private:
  vorn::tessel::IGraphExecutor* createExecutor(Request& request, ExecutorContext& context,
                                               vorn::tessel::ResultCode* code);

  // In this order: the chip is presented before the plug-in loads and stays until it is gone.
  std::unique_ptr<PresentedChip> chip_;
  std::unique_ptr<PluginHost> ownedPlugin_;
  PluginHost& plugin_;
  std::string chipDescription_;
  vorn::tessel::IAcceleratorBufferAllocator* allocator_ = nullptr;
};

// A buffer in the DSP's shared memory from the accelerator's allocator, given back to it on
// destruction.
class SharedBuffer {
 public:
  // Throws SessionError with the allocator's code when it refuses.
  SharedBuffer(vorn::tessel::IAcceleratorBufferAllocator& allocator, OperandType type,
               const std::vector<uint32_t>& dimensions);
  ~SharedBuffer();
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;

  void* data() const { return data_; }
  size_t size() const { return size_; }
  // Through the buffer's own copy operations: exactly size() bytes.
  void write(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> read() const;

 private:
  vorn::tessel::IAcceleratorBufferAllocator& allocator_;
  vorn::tessel::v2_0::IAcceleratorBuffer* buffer_ = nullptr;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
