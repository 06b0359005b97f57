// The graphs `kreo graph` draws, as Graphviz DOT: the DSP graph the plug-in built (nodes
// grouped by the host operation they came from, elided and fused nodes marked, constants
// folded into their readers' labels unless asked for) and the host graph with each
// operation's placement.
#pragma once

#include <string>
#include <vector>

#include "kreo/runtime/DspGraph.h"
#include "kreo/runtime/Model.h"
#include "kreo/runtime/Session.h"

namespace kreo {
namespace tool {

struct DspDrawing {
  const kreo::runtime::DspGraph& graph;
  const kreo::runtime::Model& model;
  // The nodes of each host operation; empty when the plug-in did not say (no clusters).
  const std::vector<kreo::runtime::OperationNodes>& operationNodes;
  bool constants = false;  // constant nodes of their own, instead of folded into labels
};
std::string dspGraphDot(const DspDrawing& drawing);

struct HostDrawing {
  const kreo::runtime::Model& model;
  const kreo::runtime::SupportReport& report;
  const std::vector<std::vector<size_t>>& partitions;  // dspPartitions of the report
};
std::string hostGraphDot(const HostDrawing& drawing);

// A DOT string literal's contents: quotes, backslashes and line breaks escaped.
std::string dotEscaped(const std::string& text);

}  // namespace tool
}  // namespace kreo
