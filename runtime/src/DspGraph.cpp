/*
 * Reads back the graphs held by the DSP library, through introspection functions looked up by name
 * in the copy already loaded in this process. Each question put to the library builds its own
 * Introspection, checks that the functions it needs were found, and drops its handle on return. A
 * graph is copied node by node into plain structures, so the result doesn't depend on the library
 * staying open. The functions that turn numbers into names use fixed tables and need no library.
 */
#include "kreo/runtime/DspGraph.h"

#include <dlfcn.h>

#include <map>

#include "OsprinOps.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace runtime {
namespace {

// The name the plug-in opens its DSP library by.
constexpr const char* kDspLibrary = "libosprin_nn_stub.so";
// More inputs or outputs than any DSP operation takes are not read.
constexpr uint32_t kMostInputs = 64;
constexpr uint32_t kMostOutputs = 16;

// The introspection calls of the loaded library, resolved afresh for each question: the
// plug-in may close and reopen the library between two of them.
class Introspection {
 public:
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking never loads it.
  // The handle counts as a reference: it keeps the function pointers valid while this object
  // lives, and must be closed.
  Introspection() : library_(dlopen(kDspLibrary, RTLD_NOW | RTLD_NOLOAD)) {
    if (library_ == nullptr) return;
    resolve("osprin_test_graph_ids", graphIds);
    resolve("osprin_test_node_count", nodeCount);
    resolve("osprin_test_node_at", nodeAt);
    resolve("osprin_test_node_inputs", nodeInputs);
    resolve("osprin_test_node_outputs", nodeOutputs);
    resolve("osprin_test_node_execution", nodeExecution);
    resolve("osprin_test_retain_graphs", retainGraphs);
  }
  ~Introspection() {
    if (library_ != nullptr) dlclose(library_);
  }
  // A copy would close the same handle twice.
  Introspection(const Introspection&) = delete;
  Introspection& operator=(const Introspection&) = delete;

  bool loaded() const { return library_ != nullptr; }
  // Also false when the library isn't loaded, as the pointers then stay null. graphIds and
  // retainGraphs are left to the callers that use them.
  bool readsNodes() const {
    return nodeCount && nodeAt && nodeInputs && nodeOutputs && nodeExecution;
  }

  decltype(&osprin_test_graph_ids) graphIds = nullptr;
  decltype(&osprin_test_node_count) nodeCount = nullptr;
  decltype(&osprin_test_node_at) nodeAt = nullptr;
  decltype(&osprin_test_node_inputs) nodeInputs = nullptr;
  decltype(&osprin_test_node_outputs) nodeOutputs = nullptr;
  decltype(&osprin_test_node_execution) nodeExecution = nullptr;
  decltype(&osprin_test_retain_graphs) retainGraphs = nullptr;

 private:
  template <typename F>
  void resolve(const char* name, F& function) {
    // A name the library doesn't export leaves the pointer null, so test it before calling.
    function = reinterpret_cast<F>(dlsym(library_, name));
  }
  void* library_;
};

NodeExecution executionOf(uint32_t state) {
  static const std::map<uint32_t, NodeExecution> kStates = {
      {OSPRIN_TEST_NODE_RUNS, NodeExecution::kRan},
      {OSPRIN_TEST_NODE_ELIDED, NodeExecution::kElided},
      {OSPRIN_TEST_NODE_FUSED, NodeExecution::kFused},
  };
  auto it = kStates.find(state);
  return it != kStates.end() ? it->second : NodeExecution::kUnknown;
}

// One node at `index`; false when the graph went meanwhile.
bool readNode(const Introspection& calls, uint32_t graphId, uint32_t index, DspNode& node) {
  osprin_test_node info{};
  uint32_t state = 0;
  uint32_t layer = 0;
  if (calls.nodeAt(graphId, index, &info) != 0 ||
      calls.nodeExecution(graphId, index, &state, &layer) != 0) {
    return false;
  }
  node.id = info.node_id;
  node.constant = info.operation == OSPRIN_TEST_CONST_NODE;
  // A constant reports operation 0, so look at `constant` first.
  node.operation = node.constant ? 0 : info.operation;
  node.padding = info.padding;
  // The capped size is also the capacity passed to the call: a node with 100 inputs has 64 asked
  // for. With none, the call is skipped.
  std::vector<osprin_nn_input> inputs(std::min(info.num_inputs, kMostInputs));
  std::vector<osprin_nn_output> outputs(std::min(info.num_outputs, kMostOutputs));
  if ((!inputs.empty() && calls.nodeInputs(graphId, index, inputs.data(),
                                           static_cast<uint32_t>(inputs.size())) != 0) ||
      (!outputs.empty() && calls.nodeOutputs(graphId, index, outputs.data(),
                                             static_cast<uint32_t>(outputs.size())) != 0)) {
    return false;
  }
  for (const osprin_nn_input& input : inputs) node.inputs.push_back({input.src_id, input.output_idx});
  for (const osprin_nn_output& output : outputs) {
    node.outputs.emplace_back(output.max_sizes, output.max_sizes + std::min(output.rank, 8u));
  }
  if (node.constant) {
    node.constantShape.assign(info.shape, info.shape + 4);
    node.constantBytes = info.data_len;
  }
  node.execution = executionOf(state);
  // The layer is kept for a fused node only.
  if (node.execution == NodeExecution::kFused) node.fusedInto = layer;
  return true;
}

}  // namespace

const char* nodeExecutionName(NodeExecution execution) {
  static const std::map<NodeExecution, const char*> kNames = {
      {NodeExecution::kRan, "ran"},
      {NodeExecution::kElided, "elided"},
      {NodeExecution::kFused, "fused"},
      {NodeExecution::kUnknown, "unknown"},
  };
  // at() throws for a value without a row, so a new enumerator needs one here.
  return kNames.at(execution);
}

std::optional<std::vector<uint32_t>> dspGraphIds() {
  Introspection calls;
  if (!calls.loaded()) return std::vector<uint32_t>();  // a library not loaded holds none
  if (calls.graphIds == nullptr) return std::nullopt;
  // Graphs may come and go between the two calls: ask until the list fits.
  std::vector<uint32_t> ids(calls.graphIds(nullptr, 0));
  // If the first call said 3 and a graph was then added, this one returns 4: the list grows to 4
  // and is asked for again. A return of 2 fits, and the list is cut to 2.
  for (;;) {
    const uint32_t count = calls.graphIds(ids.data(), static_cast<uint32_t>(ids.size()));
    if (count <= ids.size()) {
      ids.resize(count);
      return ids;
    }
    ids.resize(count);
  }
}

std::optional<DspGraph> readDspGraph(uint32_t graphId) {
  Introspection calls;
  if (!calls.readsNodes()) return std::nullopt;
  const int count = calls.nodeCount(graphId);
  if (count < 0) return std::nullopt;
  DspGraph graph;
  graph.id = graphId;
  graph.nodes.resize(static_cast<size_t>(count));
  for (uint32_t i = 0; i < graph.nodes.size(); ++i) {
    if (!readNode(calls, graphId, i, graph.nodes[i])) return std::nullopt;  // nothing half-read
  }
  return graph;
}

const char* dspOperationName(uint32_t operation) {
  static const std::map<uint32_t, const char*> kNames = {
#define KREO_OP_NAME(number, name) {number, #name},
      OSPRIN_NN_OPS(KREO_OP_NAME)
#undef KREO_OP_NAME
  };
  // Tested first, so it wins over any table row with the same number.
  if (operation == OSPRIN_TEST_CONST_NODE) return "const";
  auto it = kNames.find(operation);
  return it != kNames.end() ? it->second : "unknown";
}

const char* dspPaddingName(uint32_t padding) {
  static const char* const kNames[] = {"NA", "SAME", "VALID", "MIRROR_REFLECT",
                                       "MIRROR_SYMMETRIC", "SAME_CAFFE"};
  // The padding value is the index, so the order of the names matters: 1 gives "SAME", 6 and above
  // "?".
  return padding < sizeof(kNames) / sizeof(kNames[0]) ? kNames[padding] : "?";
}

// Has an effect only if the library is already loaded at this point; otherwise the destructor does
// nothing either.
RetainedDspGraphs::RetainedDspGraphs() {
  Introspection calls;
  if (calls.retainGraphs == nullptr) return;
  calls.retainGraphs(1);
  retained_ = true;
}

RetainedDspGraphs::~RetainedDspGraphs() {
  if (!retained_) return;
  // Looked up again, since the library may have been closed since the constructor ran.
  Introspection calls;
  if (calls.retainGraphs != nullptr) calls.retainGraphs(0);
}

}  // namespace runtime
}  // namespace kreo
