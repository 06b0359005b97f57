// The test interface: introspection of graphs and nodes, the power-save history, call
// counts and faults. These symbols are exported beside the library's own and never used by
// the plug-in.
#include <cstring>
#include <mutex>

#include "Graph.h"
#include "GraphStore.h"
#include "Isa.h"
#include "Workers.h"
#include "LibraryState.h"
#include "osprin_nn_test.h"

// Each exported function is a thin C entry point that copies answers into memory the caller owns,
// or passes a setting on to the library's shared state. Graph queries find the graph by id in the
// store and read it under its own mutex, mostly through the nested helpers below, where the graph
// helper locks and the node helpers pick one node. Status-returning queries answer 0 on success
// and 1 on a refused argument or a failed lookup, while counts and text lengths are returned
// directly.
#define OSPRIN_TEST_API extern "C" __attribute__((visibility("default")))

using namespace osprin;

// Node queries report the interface's constant marker while the library uses its own, so a
// mismatch stops the build instead of misreporting nodes.
static_assert(OSPRIN_TEST_CONST_NODE == kConstNodeType, "one id marks constant nodes");

namespace {

// Runs `read` on a live or retained graph under its lock; `read` answers 0 or 1 as the call
// does.
template <typename Read>
int withGraph(uint32_t graphId, Read read) {
  // Declared before the lock so that it is destroyed after it: the mutex lives inside the graph,
  // and this reference keeps both alive until the unlock, even if the store drops the graph
  // meanwhile.
  std::shared_ptr<Graph> graph = GraphStore::instance().findForInspection(graphId);
  if (!graph) return 1;
  std::lock_guard<std::mutex> lock(graph->mutex());
  return read(static_cast<const Graph&>(*graph));
}

// Runs `read` on the node at `index` of such a graph.
template <typename Read>
int withNodeAt(uint32_t graphId, uint32_t index, Read read) {
  return withGraph(graphId, [&](const Graph& graph) {
    // Index is a position in the node list, not a node id; with 3 nodes, 0 to 2 are accepted and 3
    // answers 1 without calling `read`.
    if (index >= graph.nodes().size()) return 1;
    read(graph.nodes()[index]);
    return 0;
  });
}

// Runs `read` on the constant node of that id in such a graph.
template <typename Read>
int withConstant(uint32_t graphId, uint32_t nodeId, Read read) {
  return withGraph(graphId, [&](const Graph& graph) {
    const GraphNode* node = graph.findNode(nodeId);
    // A missing node and a node that is not constant give the same answer, 1, so callers cannot
    // tell them apart.
    if (node == nullptr || !node->isConst) return 1;
    read(*node);
    return 0;
  });
}

}  // namespace

OSPRIN_TEST_API uint32_t osprin_test_graph_ids(uint32_t* ids, uint32_t capacity) {
  const std::vector<uint32_t> all = GraphStore::instance().ids();
  // Fills at most `capacity` entries but returns the full count: with 5 graphs and room for 2, two
  // ids are written and 5 is returned. A null `ids` just asks for the count.
  for (uint32_t i = 0; ids != nullptr && i < capacity && i < all.size(); ++i) ids[i] = all[i];
  return static_cast<uint32_t>(all.size());
}

OSPRIN_TEST_API void osprin_test_retain_graphs(int enable) {
  GraphStore::instance().retainTornDown(enable != 0);
}

OSPRIN_TEST_API int osprin_test_node_count(uint32_t graph_id) {
  std::shared_ptr<Graph> graph = GraphStore::instance().findForInspection(graph_id);
  // An unknown graph answers -1, because 0 is a valid count for a graph without nodes.
  if (!graph) return -1;
  std::lock_guard<std::mutex> lock(graph->mutex());
  return static_cast<int>(graph->nodes().size());
}

OSPRIN_TEST_API int osprin_test_node_at(uint32_t graph_id, uint32_t index,
                                        osprin_test_node* node) {
  if (node == nullptr) return 1;
  return withNodeAt(graph_id, index, [node](const GraphNode& n) {
    *node = osprin_test_node{};
    node->node_id = n.id;
    // Constants are reported under the marker whatever their `operation` field holds. Shape and
    // data length are filled for them alone and stay at their initial values for other nodes.
    node->operation = n.isConst ? OSPRIN_TEST_CONST_NODE : n.operation;
    node->padding = n.padding;
    node->num_inputs = static_cast<uint32_t>(n.inputs.size());
    node->num_outputs = static_cast<uint32_t>(n.outputs.size());
    if (n.isConst) {
      // The byte count comes from the destination, so `node->shape` must not outgrow the four
      // 32-bit extents it is copied from.
      std::memcpy(node->shape, n.constShape.dims, sizeof node->shape);
      node->data_len = static_cast<uint32_t>(n.constData.size());
    }
  });
}

OSPRIN_TEST_API int osprin_test_node_inputs(uint32_t graph_id, uint32_t index,
                                            osprin_nn_input* inputs, uint32_t capacity) {
  // Null is accepted only with zero capacity, when the loop below writes nothing and the call
  // merely tells whether the node exists. The number of inputs comes from osprin_test_node_at.
  if (inputs == nullptr && capacity != 0) return 1;
  return withNodeAt(graph_id, index, [&](const GraphNode& n) {
    for (uint32_t i = 0; i < capacity && i < n.inputs.size(); ++i) inputs[i] = n.inputs[i];
  });
}

OSPRIN_TEST_API int osprin_test_node_outputs(uint32_t graph_id, uint32_t index,
                                             osprin_nn_output* outputs, uint32_t capacity) {
  if (outputs == nullptr && capacity != 0) return 1;
  return withNodeAt(graph_id, index, [&](const GraphNode& n) {
    for (uint32_t i = 0; i < capacity && i < n.outputs.size(); ++i) outputs[i] = n.outputs[i];
  });
}

OSPRIN_TEST_API int osprin_test_node_execution(uint32_t graph_id, uint32_t index,
                                               uint32_t* execution, uint32_t* layer_node_id) {
  if (execution == nullptr) return 1;
  return withNodeAt(graph_id, index, [&](const GraphNode& n) {
    *execution = n.elided                 ? OSPRIN_TEST_NODE_ELIDED
                 : n.fusedInto != nullptr ? OSPRIN_TEST_NODE_FUSED
                                          : OSPRIN_TEST_NODE_RUNS;
    // Written from `fusedInto` alone, so a node reported as elided still gives a layer id if that
    // pointer is set; 0 means it is null.
    if (layer_node_id != nullptr) *layer_node_id = n.fusedInto != nullptr ? n.fusedInto->id : 0;
  });
}

OSPRIN_TEST_API int osprin_test_const_data(uint32_t graph_id, uint32_t node_id, uint8_t* buffer,
                                           uint32_t capacity, uint32_t* length) {
  if (buffer == nullptr && capacity != 0) return 1;
  return withConstant(graph_id, node_id, [&](const GraphNode& node) {
    const size_t size = node.constData.size();
    // The full size is stored before any copying, so a call with a null buffer and zero capacity
    // learns how much room to provide.
    if (length != nullptr) *length = static_cast<uint32_t>(size);
    const size_t copied = size < capacity ? size : capacity;
    if (copied == size) {
      node.constData.copyTo(buffer);
    } else if (copied != 0) {
      // copyTo takes no length and writes the whole constant, so a short buffer must go through a
      // temporary. For 10 bytes and a capacity of 4, all 10 land here and the first 4 are passed
      // on.
      std::vector<uint8_t> bytes(size);
      node.constData.copyTo(bytes.data());
      std::memcpy(buffer, bytes.data(), copied);
    }
  });
}

OSPRIN_TEST_API int osprin_test_const_held(uint32_t graph_id, uint32_t node_id, int* held) {
  if (held == nullptr) return 1;
  return withConstant(graph_id, node_id,
                      [&](const GraphNode& node) { *held = node.constData.heldByPacking() ? 1 : 0; });
}

OSPRIN_TEST_API int osprin_test_const_bytes(uint32_t graph_id, uint64_t* kept, uint64_t* held) {
  if (kept == nullptr || held == nullptr) return 1;
  return withGraph(graph_id, [&](const Graph& graph) {
    *kept = *held = 0;
    for (const GraphNode& node : graph.nodes()) {
      // The conditional picks which total to add to: a held constant of 40 bytes and another of
      // 100 not held give *held = 40 and *kept = 100.
      if (node.isConst) (node.constData.heldByPacking() ? *held : *kept) += node.constData.size();
    }
    return 0;
  });
}

OSPRIN_TEST_API uint32_t osprin_test_library_log(char* buffer, uint32_t size) {
  const std::string text = libraryLogText();
  if (buffer != nullptr && size != 0) {
    // One byte is reserved for the terminator. A 20-character log read into 8 bytes yields 7
    // characters and a zero, yet 20 is returned, so a caller needs the returned length plus one to
    // get everything.
    const size_t count = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = 0;
  }
  return static_cast<uint32_t>(text.size());
}

OSPRIN_TEST_API void osprin_test_clear_library_log(void) { clearLibraryLog(); }

OSPRIN_TEST_API uint32_t osprin_test_graph_log(uint32_t graph_id, char* buffer, uint32_t size) {
  std::shared_ptr<Graph> graph = GraphStore::instance().findForInspection(graph_id);
  std::string text;
  if (graph) {
    // The lock covers only taking the text; the copy to the caller's buffer works on the local
    // string. An unknown graph leaves that string empty and reads as an empty log of length 0.
    std::lock_guard<std::mutex> lock(graph->mutex());
    text = graph->logText();
  }
  if (buffer != nullptr && size != 0) {
    const size_t count = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = 0;
  }
  return static_cast<uint32_t>(text.size());
}

OSPRIN_TEST_API uint32_t osprin_test_powersave_count(void) { return powersaveCount(); }

OSPRIN_TEST_API int osprin_test_powersave_event(uint32_t index, uint32_t* level,
                                                int64_t* time_ns) {
  PowersaveEvent event;
  // An index without an event answers 1 and leaves both outputs untouched; either output may be
  // null when the caller doesn't want it.
  if (!powersaveEvent(index, event)) return 1;
  if (level != nullptr) *level = event.level;
  if (time_ns != nullptr) *time_ns = event.timeNs;
  return 0;
}

OSPRIN_TEST_API void osprin_test_powersave_clear(void) { clearPowersave(); }

OSPRIN_TEST_API uint32_t osprin_test_call_count(const char* name) {
  return name == nullptr ? 0 : callCount(name);
}

OSPRIN_TEST_API void osprin_test_reset_call_counts(void) { resetCallCounts(); }

OSPRIN_TEST_API int osprin_test_fast_kernels_available(void) {
  return bestIsa() != Isa::kPortable ? 1 : 0;
}

OSPRIN_TEST_API void osprin_test_force_portable_kernels(int enable) { forcePortable(enable != 0); }

OSPRIN_TEST_API int osprin_test_portable_kernels_forced(void) { return portableForced() ? 1 : 0; }

OSPRIN_TEST_API int osprin_test_kernel_path_available(const char* name) {
  Isa isa;
  // `&&` binds tighter than `?:`, so the name must be recognised and the processor must have that
  // path. The processor check is skipped for an unrecognised name, when `isa` may be unset.
  return isaFromName(name, isa) && processorHas(isa) ? 1 : 0;
}

OSPRIN_TEST_API int osprin_test_force_kernel_path(const char* name) {
  // A null name undoes the forcing and always succeeds. Otherwise 1 means the name was not
  // recognised or forceIsa declined it.
  if (name == nullptr) {
    resetIsa();
    return 0;
  }
  Isa isa;
  return isaFromName(name, isa) && forceIsa(isa) ? 0 : 1;
}

OSPRIN_TEST_API const char* osprin_test_kernel_path(void) { return isaName(isaInForce()); }

OSPRIN_TEST_API void osprin_test_set_threads(uint32_t count) { setWorkerCount(count); }

OSPRIN_TEST_API uint32_t osprin_test_threads(void) { return workerCount(); }

OSPRIN_TEST_API void osprin_test_fail_call(const char* name, int status, int times) {
  if (name != nullptr) failCall(name, status, times);
}

OSPRIN_TEST_API void osprin_test_fail_call_after(const char* name, int skip, int status,
                                                 int times) {
  // `skip` moves to the last place in failCall, unlike its position in this signature;
  // osprin_test_fail_call omits it and takes the default.
  if (name != nullptr) failCall(name, status, times, skip);
}

OSPRIN_TEST_API void osprin_test_force_run_status(uint32_t status, int times) {
  forceRunStatus(status, times);
}

OSPRIN_TEST_API void osprin_test_deserialize_zero_id(int enable) {
  setDeserializeZeroId(enable != 0);
}

OSPRIN_TEST_API void osprin_test_clear_faults(void) { clearFaults(); }
