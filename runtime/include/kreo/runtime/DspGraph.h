// The DSP graph the plug-in built for a model, node by node, as the project's own DSP library
// tells it through its introspection interface (symbols beside the library's own, which a
// device's library lacks): every node's operation, inputs, output extents and constant
// bytes, and how the library's prepare arranged it to run. The plug-in keeps its DSP graph to
// itself; these calls reach the library instance it loaded, in the same process.
//
//   std::unique_ptr<CompiledGraph> graph = session.compile(model);
//   if (graph->dspGraphId()) {
//     std::optional<DspGraph> dsp = readDspGraph(*graph->dspGraphId());
//     for (const DspNode& node : dsp->nodes) ... dspOperationName(node.operation) ...
//   }
//
// Every answer is empty (none) when the DSP library is not loaded or lacks the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

// How the DSP library arranged a node to run once it prepared the graph.
enum class NodeExecution {
  kRan,      // by its own kernel
  kElided,   // never run: its readers take a constant in place of its output
  kFused,    // its work is done by another node's kernel (the layer it is fused into)
  kUnknown,  // the DSP library does not say (only the project's own library does)
};
const char* nodeExecutionName(NodeExecution execution);  // "ran", "elided", "fused", "unknown"

struct DspInput {
  uint32_t node = 0;    // the producing node; 0 for an absent optional input
  uint32_t output = 0;  // which of its outputs
};

struct DspNode {
  uint32_t id = 0;
  bool constant = false;
  uint32_t operation = 0;  // the DSP operation id (not meaningful for a constant)
  uint32_t padding = 0;    // the padding type
  std::vector<DspInput> inputs;
  std::vector<std::vector<uint32_t>> outputs;  // each output's extents, outermost first
  std::vector<uint32_t> constantShape;         // batches, height, width, depth
  uint32_t constantBytes = 0;
  NodeExecution execution = NodeExecution::kUnknown;
  std::optional<uint32_t> fusedInto;  // for kFused: the node whose kernel does its work
};

struct DspGraph {
  uint32_t id = 0;
  std::vector<DspNode> nodes;  // in append order
};

// Ids of the graphs the DSP library holds, in increasing order (none while it is not loaded);
// none at all when the loaded library lacks the interface.
std::optional<std::vector<uint32_t>> dspGraphIds();

// The graph with this id; none without the interface, or for an id the library does not know.
std::optional<DspGraph> readDspGraph(uint32_t graphId);

// The operation's name in the DSP library's register ("OP_QuantizedConv2d_8"), "const" for a
// constant node's marker, "unknown" for an id not in the register.
const char* dspOperationName(uint32_t operation);
// The padding type's name: "NA", "SAME", "VALID", "MIRROR_REFLECT", ...; "?" past the list.
const char* dspPaddingName(uint32_t padding);

// While it lives, graphs the plug-in tears down stay readable (they can no longer run), so a
// graph whose prepare the DSP refused can still be read. Does nothing without the interface.
class RetainedDspGraphs {
 public:
  RetainedDspGraphs();
  ~RetainedDspGraphs();
  RetainedDspGraphs(const RetainedDspGraphs&) = delete;
  RetainedDspGraphs& operator=(const RetainedDspGraphs&) = delete;

 private:
  bool retained_ = false;
};

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
