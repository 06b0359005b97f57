// kreo graph MODEL [--dot]: the DSP graph the plug-in built for a model, node by node.
//
// The plug-in keeps its DSP graph to itself, so the listing comes from the DSP library's
// introspection interface: after compiling, the tool reaches the library instance the plug-in
// loaded (the same process, the same library) and reads the nodes of the graph just made.
// A DSP library without that interface (a device's own) makes the command fail with one line.
// When the DSP library refuses to prepare the graph (an operation it has no kernel for), the
// graph is still listed as the plug-in built it, and the command then fails with the reason.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "OsprinOps.h"
#include "ToolSupport.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace tool {
namespace {

constexpr const char* kDspLibrary = "libosprin_nn_stub.so";
constexpr uint32_t kMaxInputs = 64;
constexpr uint32_t kMaxOutputs = 16;

struct GraphOptions {
  PluginOptions plugin;
  std::string modelPath;
  bool dot = false;
};

// The introspection calls, resolved from the loaded DSP library.
struct Introspection {
  decltype(&osprin_test_graph_ids) graphIds = nullptr;
  decltype(&osprin_test_node_count) nodeCount = nullptr;
  decltype(&osprin_test_node_at) nodeAt = nullptr;
  decltype(&osprin_test_node_inputs) nodeInputs = nullptr;
  decltype(&osprin_test_node_outputs) nodeOutputs = nullptr;
  decltype(&osprin_test_retain_graphs) retainGraphs = nullptr;
};

// Keeps torn-down graphs readable while it lives, so a graph whose prepare was refused can
// still be listed.
class RetainedGraphs {
 public:
  explicit RetainedGraphs(const Introspection& calls) : calls_(calls) { calls_.retainGraphs(1); }
  ~RetainedGraphs() { calls_.retainGraphs(0); }
  RetainedGraphs(const RetainedGraphs&) = delete;
  RetainedGraphs& operator=(const RetainedGraphs&) = delete;

 private:
  const Introspection& calls_;
};

struct Node {
  osprin_test_node info{};
  std::vector<osprin_nn_input> inputs;
  std::vector<osprin_nn_output> outputs;
};

template <typename F>
void resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) {
    throw ToolError(std::string("the DSP library offers no graph listing (") + name +
                    " is missing)");
  }
}

Introspection openIntrospection() {
  // The plug-in loaded the library while compiling; this only finds that instance.
  void* library = dlopen(kDspLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) throw ToolError(std::string("the DSP library is not loaded: ") + dlerror());
  Introspection calls;
  resolve(library, "osprin_test_graph_ids", calls.graphIds);
  resolve(library, "osprin_test_node_count", calls.nodeCount);
  resolve(library, "osprin_test_node_at", calls.nodeAt);
  resolve(library, "osprin_test_node_inputs", calls.nodeInputs);
  resolve(library, "osprin_test_node_outputs", calls.nodeOutputs);
  resolve(library, "osprin_test_retain_graphs", calls.retainGraphs);
  dlclose(library);  // the plug-in's reference keeps it loaded
  return calls;
}

const char* operationName(uint32_t id) {
  static const std::map<uint32_t, const char*> kNames = {
#define KREO_OP_NAME(number, name) {number, #name},
      OSPRIN_NN_OPS(KREO_OP_NAME)
#undef KREO_OP_NAME
  };
  if (id == OSPRIN_TEST_CONST_NODE) return "const";
  auto it = kNames.find(id);
  return it != kNames.end() ? it->second : "unknown";
}

const char* paddingName(uint32_t padding) {
  static const char* const kNames[] = {"NA", "SAME", "VALID", "MIRROR_REFLECT",
                                       "MIRROR_SYMMETRIC", "SAME_CAFFE"};
  return padding < sizeof(kNames) / sizeof(kNames[0]) ? kNames[padding] : "?";
}

std::string shapeText(const osprin_nn_output& output) {
  std::vector<uint32_t> extents(output.max_sizes,
                                output.max_sizes + (output.rank < 8 ? output.rank : 8));
  return dimensionsText(extents);
}

std::vector<Node> readGraph(const Introspection& calls, uint32_t graphId) {
  const int count = calls.nodeCount(graphId);
  if (count < 0) throw ToolError("the DSP library does not know graph " + std::to_string(graphId));
  std::vector<Node> nodes(static_cast<size_t>(count));
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    if (calls.nodeAt(graphId, i, &node.info) != 0) {
      throw ToolError("cannot read node " + std::to_string(i) + " of the DSP graph");
    }
    node.inputs.resize(std::min(node.info.num_inputs, kMaxInputs));
    node.outputs.resize(std::min(node.info.num_outputs, kMaxOutputs));
    if (!node.inputs.empty()) {
      calls.nodeInputs(graphId, i, node.inputs.data(), static_cast<uint32_t>(node.inputs.size()));
    }
    if (!node.outputs.empty()) {
      calls.nodeOutputs(graphId, i, node.outputs.data(),
                        static_cast<uint32_t>(node.outputs.size()));
    }
  }
  return nodes;
}

void printText(uint32_t graphId, const std::vector<Node>& nodes) {
  std::printf("DSP graph %u: %zu nodes\n", graphId, nodes.size());
  for (const Node& node : nodes) {
    const osprin_test_node& info = node.info;
    if (info.operation == OSPRIN_TEST_CONST_NODE) {
      std::printf("%u: const %ux%ux%ux%u, %u bytes\n", info.node_id, info.shape[0], info.shape[1],
                  info.shape[2], info.shape[3], info.data_len);
      continue;
    }
    std::string inputs;
    for (const osprin_nn_input& input : node.inputs) {
      inputs += " " + std::to_string(input.src_id) + ":" + std::to_string(input.output_idx);
    }
    std::string outputs;
    for (const osprin_nn_output& output : node.outputs) outputs += " " + shapeText(output);
    std::printf("%u: %s (%u) padding %s; inputs%s; outputs%s\n", info.node_id,
                operationName(info.operation), info.operation, paddingName(info.padding),
                inputs.empty() ? " none" : inputs.c_str(),
                outputs.empty() ? " none" : outputs.c_str());
  }
}

void printDot(uint32_t graphId, const std::vector<Node>& nodes) {
  std::printf("digraph dsp_graph_%u {\n  rankdir=TB;\n  node [shape=box];\n", graphId);
  for (const Node& node : nodes) {
    const osprin_test_node& info = node.info;
    if (info.operation == OSPRIN_TEST_CONST_NODE) {
      std::printf("  n%u [label=\"%u const\\n%ux%ux%ux%u\", style=dashed];\n", info.node_id,
                  info.node_id, info.shape[0], info.shape[1], info.shape[2], info.shape[3]);
    } else {
      std::string shapes;
      for (const osprin_nn_output& output : node.outputs) shapes += "\\n" + shapeText(output);
      std::printf("  n%u [label=\"%u %s%s\"];\n", info.node_id, info.node_id,
                  operationName(info.operation), shapes.c_str());
    }
  }
  for (const Node& node : nodes) {
    for (size_t k = 0; k < node.inputs.size(); ++k) {
      const osprin_nn_input& input = node.inputs[k];
      if (input.src_id == 0) continue;  // an absent optional input
      std::printf("  n%u -> n%u [label=\"%u\"];\n", input.src_id, node.info.node_id,
                  static_cast<uint32_t>(k));
    }
  }
  std::printf("}\n");
}

void runGraph(const GraphOptions& options) {
  const kreo::runtime::ModelFile file = readModelFile(options.modelPath);
  LoadedPlugin plugin = loadPlugin(options.plugin);
  // The support query brings the DSP library in, so its introspection can be reached before
  // compiling.
  plugin.session->querySupport(file.model);
  const Introspection calls = openIntrospection();
  RetainedGraphs retained(calls);
  std::unique_ptr<kreo::runtime::CompiledGraph> graph;
  std::string refusal;
  try {
    graph = compileWithProgress(plugin, file.model);
  } catch (const kreo::runtime::SessionError& error) {
    refusal = error.what();
  }
  // This process compiled nothing else, so the newest graph the library holds is this one.
  const uint32_t count = calls.graphIds(nullptr, 0);
  std::vector<uint32_t> ids(count);
  ids.resize(std::min(count, calls.graphIds(ids.data(), count)));
  if (ids.empty()) throw ToolError(refusal.empty() ? "the DSP library holds no graph" : refusal);
  const uint32_t graphId = ids.back();
  const std::vector<Node> nodes = readGraph(calls, graphId);
  if (options.dot) {
    printDot(graphId, nodes);
  } else {
    printText(graphId, nodes);
  }
  std::fflush(stdout);
  if (!refusal.empty()) throw ToolError(refusal + " (the graph as built is listed above)");
}

}  // namespace

std::function<void()> setUpGraph(CLI::App& command) {
  auto options = std::make_shared<GraphOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite)")->required();
  command.add_flag("--dot", options->dot, "Print the graph as Graphviz DOT");
  addPluginOptions(command, options->plugin);
  return [options] { runGraph(*options); };
}

}  // namespace tool
}  // namespace kreo
