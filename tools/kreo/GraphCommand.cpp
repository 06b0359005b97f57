// kreo graph MODEL [--dot] [--constants] [--host]: the DSP graph the plug-in built for a
// model, node by node, or with --host the host graph with each operation's placement.
//
// The plug-in keeps its DSP graph to itself, so the listing comes from the DSP library's
// introspection interface, through the runtime's DSP graph view: after compiling, the tool
// reads the nodes of the graph just made in the library instance the plug-in loaded. A DSP
// library without that interface (a device's own) makes the command fail with one line.
// When the DSP library refuses to prepare the graph (an operation it has no kernel for), the
// graph is still listed as the plug-in built it, and the command then fails with the reason.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "GraphDot.h"
#include "Placement.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::DspGraph;
using kreo::runtime::DspNode;

struct GraphOptions {
  PluginOptions plugin;
  std::string modelPath;
  bool dot = false;
  bool constants = false;
  bool host = false;
};

// Where a node came from, for the text listing: "; operation 3 CONV_2D", the graph's input
// or output side, or nothing when the plug-in did not say.
std::string originText(uint32_t node, const kreo::runtime::CompiledGraph* graph) {
  if (graph == nullptr || graph->operationNodes().empty()) return "";
  const std::vector<kreo::runtime::OperationNodes>& ranges = graph->operationNodes();
  uint32_t last = 0;
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (ranges[k].contains(node)) {
      return "; operation " + std::to_string(k) + " " +
             operationTypeText(graph->model().operations[k].type);
    }
    last = std::max(last, ranges[k].last);
  }
  return last != 0 && node > last ? "; graph output" : "; graph input";
}

std::string executionText(const DspNode& node) {
  if (node.execution == kreo::runtime::NodeExecution::kElided) return "; elided";
  if (node.execution == kreo::runtime::NodeExecution::kFused && node.fusedInto) {
    return "; fused into " + std::to_string(*node.fusedInto);
  }
  return "";
}

void printText(const DspGraph& dsp, const kreo::runtime::CompiledGraph* graph) {
  std::printf("DSP graph %u: %zu nodes\n", dsp.id, dsp.nodes.size());
  for (const DspNode& node : dsp.nodes) {
    if (node.constant) {
      std::printf("%u: const %s, %u bytes\n", node.id, dimensionsText(node.constantShape).c_str(),
                  node.constantBytes);
      continue;
    }
    std::string inputs;
    for (const kreo::runtime::DspInput& input : node.inputs) {
      inputs += " " + std::to_string(input.node) + ":" + std::to_string(input.output);
    }
    std::string outputs;
    for (const std::vector<uint32_t>& output : node.outputs) outputs += " " + dimensionsText(output);
    std::printf("%u: %s (%u) padding %s; inputs%s; outputs%s%s%s\n", node.id,
                kreo::runtime::dspOperationName(node.operation), node.operation,
                kreo::runtime::dspPaddingName(node.padding),
                inputs.empty() ? " none" : inputs.c_str(),
                outputs.empty() ? " none" : outputs.c_str(), originText(node.id, graph).c_str(),
                executionText(node).c_str());
  }
}

void printHostText(const kreo::runtime::Model& model, const kreo::runtime::SupportReport& report,
                   const std::vector<std::vector<size_t>>& partitions) {
  std::vector<size_t> partitionOf(model.operations.size(), 0);
  for (size_t p = 0; p < partitions.size(); ++p) {
    for (size_t k : partitions[p]) partitionOf[k] = p + 1;
  }
  auto operands = [](const std::vector<uint32_t>& indices) {
    std::string text;
    for (uint32_t index : indices) text += " " + std::to_string(index);
    return text.empty() ? std::string(" none") : text;
  };
  for (size_t k = 0; k < model.operations.size(); ++k) {
    const kreo::runtime::OperationSupport& entry = report.operations[k];
    std::string placement = partitionOf[k] ? "DSP partition " + std::to_string(partitionOf[k])
                                           : levelName(entry.level) + ": " + entry.reason;
    std::printf("%zu: %s; operands in%s; out%s; %s\n", k,
                operationTypeText(entry.type).c_str(),
                operands(model.operations[k].inputs).c_str(),
                operands(model.operations[k].outputs).c_str(), placement.c_str());
  }
  std::printf("%s\n", placementLine(report, partitions).c_str());
}

void runHostGraph(const GraphOptions& options, const kreo::runtime::ModelFile& file) {
  LoadedPlugin plugin = loadPlugin(options.plugin);
  const kreo::runtime::SupportReport report = plugin.session->querySupport(file.model);
  const std::vector<std::vector<size_t>> partitions =
      kreo::runtime::dspPartitions(file.model, report);
  if (options.dot) {
    std::fputs(hostGraphDot({file.model, report, partitions}).c_str(), stdout);
  } else {
    printHostText(file.model, report, partitions);
  }
}

void runDspGraph(const GraphOptions& options, const kreo::runtime::ModelFile& file) {
  LoadedPlugin plugin = loadPlugin(options.plugin);
  // The support query brings the DSP library in, so its introspection can be reached before
  // compiling.
  plugin.session->querySupport(file.model);
  if (!kreo::runtime::dspGraphIds()) {
    throw ToolError("the DSP library offers no graph listing (its introspection interface "
                    "is missing)");
  }
  kreo::runtime::RetainedDspGraphs retained;
  std::unique_ptr<kreo::runtime::CompiledGraph> graph;
  std::string refusal;
  try {
    graph = compileWithProgress(plugin, file.model);
  } catch (const kreo::runtime::SessionError& error) {
    refusal = error.what();
  }
  // The compiled graph's id; after a refused prepare, the newest graph the library keeps
  // (this process compiled nothing else).
  std::optional<uint32_t> id = graph ? graph->dspGraphId() : std::nullopt;
  if (!id) {
    const std::optional<std::vector<uint32_t>> ids = kreo::runtime::dspGraphIds();
    if (ids && !ids->empty()) id = ids->back();
  }
  if (!id) throw ToolError(refusal.empty() ? "the DSP library holds no graph" : refusal);
  const std::optional<DspGraph> dsp = kreo::runtime::readDspGraph(*id);
  if (!dsp) throw ToolError("the DSP library does not know graph " + std::to_string(*id));
  if (options.dot) {
    const std::vector<kreo::runtime::OperationNodes> none;
    std::fputs(dspGraphDot({*dsp, file.model, graph ? graph->operationNodes() : none,
                            options.constants})
                   .c_str(),
               stdout);
  } else {
    printText(*dsp, graph.get());
  }
  std::fflush(stdout);
  if (!refusal.empty()) throw ToolError(refusal + " (the graph as built is listed above)");
}

void runGraph(const GraphOptions& options) {
  const kreo::runtime::ModelFile file = readModelFile(options.modelPath);
  if (options.host) {
    runHostGraph(options, file);
  } else {
    runDspGraph(options, file);
  }
}

}  // namespace

std::function<void()> setUpGraph(CLI::App& command) {
  auto options = std::make_shared<GraphOptions>();
  command.add_option("MODEL", options->modelPath, "Model file (.json or .tflite)")->required();
  command.add_flag("--dot", options->dot,
                   "Print the graph as Graphviz DOT (kreo graph NET --dot | dot -Tsvg > g.svg): "
                   "DSP nodes in a box per host operation, edges labelled output->input slot, "
                   "elided and fused nodes marked, constants in their readers' labels");
  command.add_flag("--constants", options->constants,
                   "With --dot, draw constant nodes of their own instead of in their readers' "
                   "labels");
  command.add_flag("--host", options->host,
                   "The host graph instead, each operation with its placement (DSP partition or "
                   "refused, with the reason); with --dot, coloured by placement");
  addPluginOptions(command, options->plugin);
  return [options] { runGraph(*options); };
}

}  // namespace tool
}  // namespace kreo
