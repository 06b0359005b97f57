// Reads back what the plug-in appended to a DSP graph, through the DSP library's test
// interface: nodes in append order, their inputs and output descriptors, constant bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "osprin_nn_test.h"

// The library's records are plain C structs in the global namespace; the tests compare them
// where the assertion macros can find the comparison.
inline bool operator==(const osprin_nn_input& a, const osprin_nn_input& b) {
  return a.src_id == b.src_id && a.output_idx == b.output_idx;
}
inline bool operator!=(const osprin_nn_input& a, const osprin_nn_input& b) { return !(a == b); }

namespace kreo {
namespace model_test {

struct DspNode {
  osprin_test_node info;
  std::vector<osprin_nn_input> inputs;
  std::vector<osprin_nn_output> outputs;

  bool isConstant() const { return info.operation == OSPRIN_TEST_CONST_NODE; }
};

inline std::vector<DspNode> dspNodes(uint32_t graphId) {
  std::vector<DspNode> nodes;
  const int count = osprin_test_node_count(graphId);
  for (int i = 0; i < count; ++i) {
    DspNode node{};
    if (osprin_test_node_at(graphId, static_cast<uint32_t>(i), &node.info) != 0) break;
    node.inputs.resize(node.info.num_inputs);
    node.outputs.resize(node.info.num_outputs);
    if (!node.inputs.empty())
      osprin_test_node_inputs(graphId, static_cast<uint32_t>(i), node.inputs.data(),
                              node.info.num_inputs);
    if (!node.outputs.empty())
      osprin_test_node_outputs(graphId, static_cast<uint32_t>(i), node.outputs.data(),
                               node.info.num_outputs);
    nodes.push_back(node);
  }
  return nodes;
}

// Operation ids of the non-constant nodes, in append order.
inline std::vector<uint32_t> dspOperations(uint32_t graphId) {
  std::vector<uint32_t> operations;
  for (const DspNode& node : dspNodes(graphId))
    if (!node.isConstant()) operations.push_back(node.info.operation);
  return operations;
}

inline const DspNode* dspNodeById(const std::vector<DspNode>& nodes, uint32_t nodeId) {
  for (const DspNode& node : nodes)
    if (node.info.node_id == nodeId) return &node;
  return nullptr;
}

inline std::vector<uint8_t> dspConstBytes(uint32_t graphId, uint32_t nodeId) {
  uint32_t length = 0;
  uint8_t probe = 0;  // a real buffer even for the size query: the copy is then well defined
  if (osprin_test_const_data(graphId, nodeId, &probe, 0, &length) != 0) return {};
  std::vector<uint8_t> bytes(length);
  if (length != 0) osprin_test_const_data(graphId, nodeId, bytes.data(), length, &length);
  return bytes;
}

template <typename T>
std::vector<T> dspConstValues(uint32_t graphId, uint32_t nodeId) {
  const std::vector<uint8_t> bytes = dspConstBytes(graphId, nodeId);
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The most recently created live graph, 0 when there is none.
inline uint32_t lastDspGraph() {
  uint32_t ids[256];
  const uint32_t count = osprin_test_graph_ids(ids, 256);
  if (count == 0) return 0;
  return ids[(count < 256 ? count : 256) - 1];
}

}  // namespace model_test
}  // namespace kreo
