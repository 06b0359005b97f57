/*
 * Asks the already loaded DSP library which graphs it holds and how their nodes were arranged to
 * run. An Introspection object takes a handle and looks the calls up by name, and lives only as
 * long as one question, so no function pointer outlasts the handle. A caller can list the graph
 * ids before and after preparing, pass both lists to newDspGraph, and use the id it finds to ask
 * for node executions.
 */
#include "DspIntrospection.h"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>

#include "osprin_nn_test.h"

namespace kreo {
namespace runtime {
namespace {

// The name the plug-in opens its DSP library by.
constexpr const char* kDspLibrary = "libosprin_nn_stub.so";

// The introspection calls of the loaded library, resolved afresh for each question: the
// plug-in may close and reopen the library between two of them.
class Introspection {
 public:
  // RTLD_NOLOAD yields a handle only when the library is already in the process, so asking never
  // loads it. The handle also counts as a reference, which keeps the code mapped while this object
  // lives.
  Introspection() : library_(dlopen(kDspLibrary, RTLD_NOW | RTLD_NOLOAD)) {
    if (library_ == nullptr) return;
    resolve("osprin_test_graph_ids", graphIds);
    resolve("osprin_test_node_count", nodeCount);
    resolve("osprin_test_node_at", nodeAt);
    resolve("osprin_test_node_execution", nodeExecution);
  }
  bool loaded() const { return library_ != nullptr; }
  // Gives back the reference that dlopen added; without this the plug-in's own dlclose could not
  // unload the library.
  ~Introspection() {
    if (library_ != nullptr) dlclose(library_);
  }
  // A copy would close the same handle twice.
  Introspection(const Introspection&) = delete;
  Introspection& operator=(const Introspection&) = delete;

  // These stay null when the library is not loaded or lacks the symbol, so they are tested before
  // use.
  decltype(&osprin_test_graph_ids) graphIds = nullptr;
  decltype(&osprin_test_node_count) nodeCount = nullptr;
  decltype(&osprin_test_node_at) nodeAt = nullptr;
  decltype(&osprin_test_node_execution) nodeExecution = nullptr;

 private:
  template <typename F>
  void resolve(const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library_, name));
  }
  void* library_;
};

NodeExecution executionOf(uint32_t state) {
  switch (state) {
    case OSPRIN_TEST_NODE_RUNS: return NodeExecution::kRan;
    case OSPRIN_TEST_NODE_ELIDED: return NodeExecution::kElided;
    case OSPRIN_TEST_NODE_FUSED: return NodeExecution::kFused;
    default: return NodeExecution::kUnknown;
  }
}

}  // namespace

std::optional<std::vector<uint32_t>> dspGraphIds() {
  Introspection calls;
  if (!calls.loaded()) return std::vector<uint32_t>();  // a library not loaded holds none
  if (calls.graphIds == nullptr) return std::nullopt;
  // Graphs may come and go between the two calls: ask until the list fits.
  std::vector<uint32_t> ids(calls.graphIds(nullptr, 0));
  for (;;) {
    // With room for 2 ids and 3 graphs held, the count is 3: the list grows to 3 and the question
    // is repeated. A smaller count trims the list instead.
    const uint32_t count = calls.graphIds(ids.data(), static_cast<uint32_t>(ids.size()));
    if (count <= ids.size()) {
      ids.resize(count);
      return ids;
    }
    ids.resize(count);
  }
}

std::optional<uint32_t> newDspGraph(const std::optional<std::vector<uint32_t>>& before,
                                    const std::optional<std::vector<uint32_t>>& after) {
  if (!before || !after) return std::nullopt;
  std::vector<uint32_t> added;
  // Both lists must be sorted. From {1, 2} to {2, 5} this gives {5}: ids that went away are
  // ignored.
  std::set_difference(after->begin(), after->end(), before->begin(), before->end(),
                      std::back_inserter(added));
  if (added.size() != 1) return std::nullopt;
  return added[0];
}

std::map<uint32_t, DspNodeExecution> dspNodeExecutions(uint32_t graphId) {
  Introspection calls;
  std::map<uint32_t, DspNodeExecution> nodes;
  // Covers a library that is not loaded as well, since the pointers are then still null.
  if (calls.nodeCount == nullptr || calls.nodeAt == nullptr || calls.nodeExecution == nullptr) {
    return nodes;
  }
  const int count = calls.nodeCount(graphId);
  for (int i = 0; i < count; ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    osprin_test_node node{};
    uint32_t state = 0;
    uint32_t layer = 0;
    if (calls.nodeAt(graphId, index, &node) != 0 ||
        calls.nodeExecution(graphId, index, &state, &layer) != 0) {
      return {};  // the graph went meanwhile: nothing half-read
    }
    DspNodeExecution& entry = nodes[node.node_id];
    entry.execution = executionOf(state);
    // The layer is passed on for fused nodes alone; for other states fusedInto stays empty.
    if (entry.execution == NodeExecution::kFused) entry.fusedInto = layer;
  }
  return nodes;
}

}  // namespace runtime
}  // namespace kreo
