/*
 * Builds Graphviz DOT text for two drawings, the DSP graph and the host graph. dspGraphDot indexes
 * the nodes by id, groups them by host operation, writes the groups and then the merged edges,
 * with small helpers giving one node's label, style and group. hostGraphDot first maps operands to
 * the operations that produce them, then writes inputs, partitions, the remaining operations and
 * outputs, and connects them last. Both work through the references in the drawing they are handed
 * and keep nothing between calls. Labels assembled with DOT's own line breaks are written as they
 * are, since dotEscaped would double their backslashes.
 */
#include "GraphDot.h"

#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "Placement.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::DspNode;
using kreo::runtime::NodeExecution;

// An empty list of extents counts as scalar too, because the loop then finds nothing to object to.
// 1x1x1x1 is a scalar; 3x1x1x2 is not.
bool isScalarShape(const std::vector<uint32_t>& extents) {
  for (uint32_t extent : extents) {
    if (extent != 1) return false;
  }
  return true;
}

// "in 1: 3x1x1x2, in 2-3 5-6: scalars": the constants a node reads, by input slot.
std::string foldedConstants(const DspNode& node, const std::map<uint32_t, const DspNode*>& byId) {
  std::vector<std::string> shaped;
  std::vector<size_t> scalars;
  // Slots are counted over all inputs, including those that are not constants, so the numbers
  // match the slots on the edge labels.
  for (size_t slot = 0; slot < node.inputs.size(); ++slot) {
    auto source = byId.find(node.inputs[slot].node);
    if (source == byId.end() || !source->second->constant) continue;
    if (isScalarShape(source->second->constantShape)) {
      scalars.push_back(slot);
    } else {
      shaped.push_back("in " + std::to_string(slot) + ": " +
                       dimensionsText(source->second->constantShape));
    }
  }
  std::string text;
  for (const std::string& item : shaped) text += (text.empty() ? "" : ", ") + item;
  // Scalars share one entry after the shaped constants, with their slots listed one by one: scalar
  // constants in slots 2, 3 and 5 give "in 2 3 5: scalars".
  if (!scalars.empty()) {
    std::string slots;
    for (size_t slot : scalars) slots += (slots.empty() ? "" : " ") + std::to_string(slot);
    text += (text.empty() ? "" : ", ") + std::string("in ") + slots +
            (scalars.size() == 1 ? ": scalar" : ": scalars");
  }
  return text;
}

// The node's label lines: id and operation, its outputs' extents (scalar outputs, the
// ranges of 8-bit tensors, counted), folded constants, and how it runs when not by itself.
std::string nodeLabel(const DspNode& node, const std::map<uint32_t, const DspNode*>& byId,
                      bool foldConstants) {
  if (node.constant) {
    return std::to_string(node.id) + " const\\n" + dimensionsText(node.constantShape) + ", " +
           std::to_string(node.constantBytes) + " B";
  }
  std::string label = std::to_string(node.id) + " " +
                      kreo::runtime::dspOperationName(node.operation);
  std::string shapes;
  size_t scalarOutputs = 0;
  for (const std::vector<uint32_t>& output : node.outputs) {
    // Scalars are only counted when the node has several outputs, so a node whose one output is a
    // scalar still shows its extents. Outputs of 1x56x56x64, 1x1x1x1 and 1x1x1x1 become
    // "1x56x56x64 +2 scalar".
    if (isScalarShape(output) && node.outputs.size() > 1) {
      ++scalarOutputs;
    } else {
      shapes += (shapes.empty() ? "" : " ") + dimensionsText(output);
    }
  }
  if (scalarOutputs > 0) shapes += " +" + std::to_string(scalarOutputs) + " scalar";
  if (!shapes.empty()) label += "\\n" + shapes;
  if (foldConstants) {
    const std::string folded = foldedConstants(node, byId);
    if (!folded.empty()) label += "\\nconst " + dotEscaped(folded);
  }
  if (node.execution == NodeExecution::kElided) label += "\\nelided: its readers take a constant";
  // A fused node without a known target gets no extra line here, though nodeStyle still colours it
  // as fused.
  if (node.execution == NodeExecution::kFused && node.fusedInto) {
    label += "\\nfused into " + std::to_string(*node.fusedInto);
  }
  return label;
}

// Constants are settled first, so their look does not depend on how the library reports their
// execution.
std::string nodeStyle(const DspNode& node) {
  if (node.constant) return "shape=note, style=dashed, color=gray50, fontcolor=gray30";
  switch (node.execution) {
    case NodeExecution::kElided: return "style=\"dashed\", color=gray50, fontcolor=gray40";
    case NodeExecution::kFused: return "style=\"filled,dashed\", fillcolor=lightyellow";
    default: return "style=filled, fillcolor=white";
  }
}

// Which host operation's cluster a node belongs to: its index, or the input or output side.
struct Cluster {
  // Graphviz draws a box around a subgraph only when its name begins with "cluster", so the prefix
  // has to stay. An empty name means no subgraph at all.
  std::string name;
  // Plain text, escaped when the subgraph is written.
  std::string label;
};

// The first range that contains the node wins. A node in no range counts as an output when its id
// is above the last operation node, and as an input otherwise. With 40 as the last operation node,
// an unclaimed node 41 goes to the outputs and an unclaimed node 3 to the inputs. A last node of 0
// means no operation has a known end, and unclaimed nodes then all go to the inputs.
Cluster clusterOf(uint32_t node, const DspDrawing& drawing, uint32_t lastOperationNode) {
  for (size_t k = 0; k < drawing.operationNodes.size(); ++k) {
    if (!drawing.operationNodes[k].contains(node)) continue;
    return {"cluster_op" + std::to_string(k),
            std::to_string(k) + " " +
                operationTypeText(drawing.model.operations[k].type)};
  }
  if (lastOperationNode != 0 && node > lastOperationNode) {
    return {"cluster_outputs", "graph outputs"};
  }
  return {"cluster_inputs", "graph inputs"};
}

}  // namespace

std::string dotEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // The backslash goes in ahead of the character, which is then appended below as usual. A line
    // break is replaced altogether, hence the continue.
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

std::string dspGraphDot(const DspDrawing& drawing) {
  const std::vector<DspNode>& nodes = drawing.graph.nodes;
  // The pointers refer into the drawing's own node list, which must stay unchanged while the text
  // is built.
  std::map<uint32_t, const DspNode*> byId;
  for (const DspNode& node : nodes) byId[node.id] = &node;
  // Nodes and edges must use the same test: Graphviz invents a default box for an edge end that
  // was never declared, so an edge from a hidden constant would bring it back.
  auto drawn = [&](const DspNode& node) { return drawing.constants || !node.constant; };
  uint32_t lastOperationNode = 0;
  for (const kreo::runtime::OperationNodes& range : drawing.operationNodes) {
    lastOperationNode = std::max(lastOperationNode, range.last);
  }

  std::ostringstream dot;
  dot << "digraph dsp_graph_" << drawing.graph.id << " {\n"
      << "  rankdir=TB;\n"
      << "  node [shape=box, fontname=\"Helvetica\", fontsize=10];\n"
      << "  edge [fontname=\"Helvetica\", fontsize=8, color=gray30];\n"
      << "  // edge labels: output of the producing node -> input slot of the reader\n";
  // Nodes, in clusters by the host operation they came from when the plug-in said.
  std::map<std::string, std::pair<std::string, std::vector<const DspNode*>>> clusters;
  // Keeps the groups in the order their first node appears. The map alone would sort by name and
  // put cluster_op10 ahead of cluster_op2.
  std::vector<std::string> order;
  for (const DspNode& node : nodes) {
    if (!drawn(node)) continue;
    const Cluster cluster = drawing.operationNodes.empty()
                                ? Cluster{"", ""}
                                : clusterOf(node.id, drawing, lastOperationNode);
    // This must come before the lookups below, since operator[] inserts the name and the test
    // would then never find a new group.
    if (!clusters.count(cluster.name)) order.push_back(cluster.name);
    clusters[cluster.name].first = cluster.label;
    clusters[cluster.name].second.push_back(&node);
  }
  for (const std::string& name : order) {
    const auto& [label, members] = clusters[name];
    const std::string indent = name.empty() ? "  " : "    ";
    if (!name.empty()) {
      dot << "  subgraph " << name << " {\n    label=\"" << dotEscaped(label)
          << "\"; style=rounded; color=steelblue; fontname=\"Helvetica\"; fontsize=11;\n";
    }
    for (const DspNode* node : members) {
      // Constants are folded into labels exactly when they are not drawn as nodes, so they show up
      // in one place or the other.
      dot << indent << "n" << node->id << " [label=\"" << nodeLabel(*node, byId, !drawing.constants)
          << "\", " << nodeStyle(*node) << "];\n";
    }
    if (!name.empty()) dot << "  }\n";
  }
  // Edges, one for each pair of nodes, labelled with every output -> slot it carries.
  std::map<std::pair<uint32_t, uint32_t>, std::string> edges;
  std::vector<std::pair<uint32_t, uint32_t>> edgeOrder;
  for (const DspNode& node : nodes) {
    if (!drawn(node)) continue;
    for (size_t slot = 0; slot < node.inputs.size(); ++slot) {
      const kreo::runtime::DspInput& input = node.inputs[slot];
      auto source = byId.find(input.node);
      // Inputs from node id 0, from ids not in the listing and from hidden constants get no edge.
      if (input.node == 0 || source == byId.end() || !drawn(*source->second)) continue;
      const std::pair<uint32_t, uint32_t> key{input.node, node.id};
      // Tested before operator[] creates the entry, so each pair enters the order once. If node 5
      // takes outputs 0 and 1 of node 3 in slots 0 and 2, there is one edge, whose label pairs 0
      // with 0 and 1 with 2.
      if (!edges.count(key)) edgeOrder.push_back(key);
      std::string& label = edges[key];
      label += (label.empty() ? "" : " ") + std::to_string(input.output) + "\xe2\x86\x92" +
               std::to_string(slot);
    }
  }
  for (const auto& key : edgeOrder) {
    dot << "  n" << key.first << " -> n" << key.second << " [label=\"" << edges[key] << "\"];\n";
  }
  dot << "}\n";
  return dot.str();
}

std::string hostGraphDot(const HostDrawing& drawing) {
  const kreo::runtime::Model& model = drawing.model;
  // Operand index to the operation that writes it; if several list the same output, the last one
  // stays.
  std::map<uint32_t, size_t> producer;
  for (size_t k = 0; k < model.operations.size(); ++k) {
    for (uint32_t output : model.operations[k].outputs) producer[output] = k;
  }
  std::ostringstream dot;
  dot << "digraph host_graph {\n"
      << "  rankdir=TB;\n"
      << "  label=\"" << dotEscaped(placementLine(drawing.report, drawing.partitions))
      << "; green: on the DSP, red: refused (its reason in the tooltip)\";\n"
      << "  labelloc=t; fontname=\"Helvetica\";\n"
      << "  node [shape=box, style=filled, fontname=\"Helvetica\", fontsize=10];\n"
      << "  edge [fontname=\"Helvetica\", fontsize=8, color=gray30];\n";
  auto operandText = [&](uint32_t index) {
    const kreo::runtime::ModelOperand& operand = model.operands.at(index);
    return operandTypeText(operand.type) + " " +
           dimensionsText(operand.dimensions);
  };
  // The node is named after the operand index and labelled with the input's position, so operand 7
  // as the first input is t7, shown as "input 0". The edges below rely on that name.
  for (size_t i = 0; i < model.inputs.size(); ++i) {
    dot << "  t" << model.inputs[i] << " [shape=ellipse, fillcolor=lightgray, label=\"input " << i
        << "\\n" << operandText(model.inputs[i]) << "\"];\n";
  }
  auto writeOperation = [&](size_t k, const std::string& indent) {
    const kreo::runtime::OperationSupport& entry = drawing.report.operations.at(k);
    // The colour follows the report's level and the box follows the partitions, so the two are
    // decided independently.
    const bool onDsp = entry.level == kreo::runtime::kLevelSupported;
    const std::vector<uint32_t>& outputs = model.operations[k].outputs;
    dot << indent << "op" << k << " [label=\"" << k << " "
        << operationTypeText(entry.type);
    // Only the first output's extents are shown, and an operation without outputs gets just its
    // number and type.
    if (!outputs.empty()) dot << "\\n" << dimensionsText(model.operands.at(outputs[0]).dimensions);
    dot << "\", fillcolor=" << (onDsp ? "palegreen" : "lightpink");
    if (!onDsp) {
      dot << ", color=red, tooltip=\"" << dotEscaped(levelName(entry.level) + ": " + entry.reason)
          << "\"";
    }
    dot << "];\n";
  };
  // Remembers what the partitions have placed, so the loop after them writes the other operations
  // outside any box and declares none a second time.
  std::set<size_t> written;
  for (size_t p = 0; p < drawing.partitions.size(); ++p) {
    dot << "  subgraph cluster_dsp" << p + 1 << " {\n    label=\"DSP partition " << p + 1
        << "\"; style=rounded; color=darkgreen; fontname=\"Helvetica\";\n";
    for (size_t k : drawing.partitions[p]) {
      writeOperation(k, "    ");
      written.insert(k);
    }
    dot << "  }\n";
  }
  for (size_t k = 0; k < model.operations.size(); ++k) {
    if (!written.count(k)) writeOperation(k, "  ");
  }
  for (size_t j = 0; j < model.outputs.size(); ++j) {
    dot << "  out" << j << " [shape=ellipse, fillcolor=lightgray, label=\"output " << j << "\\n"
        << operandText(model.outputs[j]) << "\"];\n";
  }
  // Edges carry the operand's extents; constants (weights, parameters) are not drawn.
  auto source = [&](uint32_t operand) -> std::optional<std::string> {
    // Producers are looked up before graph inputs, so an operand that is both starts its edge at
    // the operation.
    auto it = producer.find(operand);
    if (it != producer.end()) return "op" + std::to_string(it->second);
    for (uint32_t input : model.inputs) {
      if (input == operand) return "t" + std::to_string(operand);
    }
    return std::nullopt;
  };
  for (size_t k = 0; k < model.operations.size(); ++k) {
    // Edges are not merged here as they are in the DSP drawing: an operation that reads the same
    // operand twice gets two edges.
    for (uint32_t input : model.operations[k].inputs) {
      if (const std::optional<std::string> from = source(input)) {
        dot << "  " << *from << " -> op" << k << " [label=\""
            << dimensionsText(model.operands.at(input).dimensions) << "\"];\n";
      }
    }
  }
  for (size_t j = 0; j < model.outputs.size(); ++j) {
    // A graph output that is also a graph input is joined straight to that input's node. One with
    // no source keeps its node but has no edge.
    if (const std::optional<std::string> from = source(model.outputs[j])) {
      dot << "  " << *from << " -> out" << j << ";\n";
    }
  }
  dot << "}\n";
  return dot.str();
}

}  // namespace tool
}  // namespace kreo
