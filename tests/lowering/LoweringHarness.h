// Harness for the lowering tests: a host graph is compiled through the plug-in loaded by path,
// and the DSP graph it built is read back node by node through the DSP library's test
// interface. Graphs are retained, so a compile the DSP refuses (no kernel yet for an
// operation) can still be examined.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "OsprinOps.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/testing/LogCapture.h"
#include "osprin_nn_test.h"

// Node references compare and print by their two fields.
inline bool operator==(const osprin_nn_input& a, const osprin_nn_input& b) {
  return a.src_id == b.src_id && a.output_idx == b.output_idx;
}
inline bool operator!=(const osprin_nn_input& a, const osprin_nn_input& b) { return !(a == b); }
inline std::ostream& operator<<(std::ostream& out, const osprin_nn_input& ref) {
  return out << "{" << ref.src_id << ", " << ref.output_idx << "}";
}

namespace vorn {
namespace tessel {
namespace kreo {

// DSP operations print by name in failure messages.
inline void PrintTo(op_type_enum op, std::ostream* out) {
  switch (op) {
#define KREO_OP_NAME(id, name) \
  case name:                   \
    *out << #name;             \
    return;
    OSPRIN_NN_OPS(KREO_OP_NAME)
#undef KREO_OP_NAME
  }
  *out << "operation " << static_cast<uint32_t>(op);
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn

namespace kreo {
namespace lowering {

// DSP operations by their names: the lowering tests compare node sequences.
using Op = vorn::tessel::kreo::op_type_enum;
using Ops = std::vector<Op>;
#define KREO_USE_OP(id, name) using vorn::tessel::kreo::name;
OSPRIN_NN_OPS(KREO_USE_OP)
#undef KREO_USE_OP

using runtime::GraphBuilder;
using runtime::Model;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

constexpr uint32_t kConst = OSPRIN_TEST_CONST_NODE;
constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;

struct Node {
  osprin_test_node info{};
  std::vector<osprin_nn_input> inputs;
  std::vector<osprin_nn_output> outputs;
  std::vector<uint8_t> data;  // constant nodes only

  Op op() const { return static_cast<Op>(info.operation); }
  bool isConst() const { return info.operation == kConst; }
  std::vector<uint32_t> shape() const {
    return {info.shape[0], info.shape[1], info.shape[2], info.shape[3]};
  }
};

inline std::vector<uint32_t> extentsOf(const osprin_nn_output& output) {
  return std::vector<uint32_t>(output.max_sizes, output.max_sizes + output.rank);
}

// The DSP graph one compile built.
class BuiltGraph {
 public:
  BuiltGraph() = default;
  explicit BuiltGraph(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}

  bool empty() const { return nodes_.empty(); }
  const std::vector<Node>& nodes() const { return nodes_; }

  const Node* byId(uint32_t id) const {
    for (const Node& node : nodes_) {
      if (node.info.node_id == id) return &node;
    }
    return nullptr;
  }
  const Node& producer(const osprin_nn_input& ref) const {
    const Node* node = byId(ref.src_id);
    if (node == nullptr) {
      ADD_FAILURE() << "no node " << ref.src_id;
      return missing_;
    }
    return *node;
  }

  // The nodes the host operations were lowered into: every operation node but the input
  // node (and the casts that bring signed inputs in), the output node and the chains that
  // bring graph outputs back to their declared range.
  std::vector<const Node*> lowered() const {
    std::vector<const Node*> ops;
    uint32_t inputNode = 0;
    for (const Node& node : nodes_) {
      if (node.isConst()) continue;
      if (node.op() == OP_INPUT) {
        inputNode = node.info.node_id;
        continue;
      }
      const bool castsTheInput = node.op() == OP_CastSignedToUnsigned8 && !node.inputs.empty() &&
                                 node.inputs[0].src_id == inputNode && inputNode != 0;
      if (castsTheInput) continue;
      if (node.op() == OP_OUTPUT) break;
      ops.push_back(&node);
    }
    // Output chains: an optional cast back to signed after a dequantize/quantize pair.
    for (;;) {
      if (!ops.empty() && ops.back()->op() == OP_CastUnsignedToSigned8) {
        ops.pop_back();
        continue;
      }
      const size_t n = ops.size();
      if (n >= 2 && ops[n - 1]->op() == OP_Quantize && ops[n - 2]->op() == OP_Dequantize &&
          ops[n - 1]->inputs[0].src_id == ops[n - 2]->info.node_id) {
        ops.resize(n - 2);
        continue;
      }
      break;
    }
    return ops;
  }
  Ops loweredOps() const {
    Ops ids;
    for (const Node* node : lowered()) ids.push_back(node->op());
    return ids;
  }
  // The i-th lowered node.
  const Node& op(size_t i) const {
    const std::vector<const Node*> ops = lowered();
    if (i >= ops.size()) {
      ADD_FAILURE() << "only " << ops.size() << " lowered nodes";
      return missing_;
    }
    return *ops[i];
  }
  // The output node.
  const Node& outputNode() const {
    for (const Node& node : nodes_) {
      if (!node.isConst() && node.op() == OP_OUTPUT) return node;
    }
    ADD_FAILURE() << "no output node";
    return missing_;
  }

  // Values of constant nodes.
  template <typename T>
  std::vector<T> values(const osprin_nn_input& ref) const {
    const Node& node = producer(ref);
    EXPECT_TRUE(node.isConst()) << "node " << ref.src_id << " is not a constant";
    std::vector<T> out(node.data.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), node.data.data(), out.size() * sizeof(T));
    return out;
  }
  float floatAt(const osprin_nn_input& ref) const {
    const std::vector<float> v = values<float>(ref);
    EXPECT_EQ(v.size(), 1u) << "node " << ref.src_id << " is not a scalar float";
    return v.empty() ? 0.0f : v[0];
  }
  std::vector<int32_t> int32sAt(const osprin_nn_input& ref) const { return values<int32_t>(ref); }
  std::vector<uint32_t> shapeAt(const osprin_nn_input& ref) const { return producer(ref).shape(); }
  // Every constant node in append order.
  std::vector<const Node*> constants() const {
    std::vector<const Node*> out;
    for (const Node& node : nodes_) {
      if (node.isConst()) out.push_back(&node);
    }
    return out;
  }

 private:
  std::vector<Node> nodes_;
  Node missing_;
};

inline std::vector<uint32_t> graphIds() {
  const uint32_t count = osprin_test_graph_ids(nullptr, 0);
  std::vector<uint32_t> ids(count);
  if (count > 0) osprin_test_graph_ids(ids.data(), count);
  return ids;
}

inline BuiltGraph readGraph(uint32_t graphId) {
  std::vector<Node> nodes;
  const int count = osprin_test_node_count(graphId);
  for (int i = 0; i < count; ++i) {
    Node node;
    const uint32_t index = static_cast<uint32_t>(i);
    if (osprin_test_node_at(graphId, index, &node.info) != 0) break;
    node.inputs.resize(node.info.num_inputs);
    node.outputs.resize(node.info.num_outputs);
    osprin_test_node_inputs(graphId, index, node.inputs.data(), node.info.num_inputs);
    osprin_test_node_outputs(graphId, index, node.outputs.data(), node.info.num_outputs);
    if (node.isConst()) {
      uint32_t length = 0;
      uint8_t probe = 0;  // a real buffer even for the length query
      osprin_test_const_data(graphId, node.info.node_id, &probe, 0, &length);
      node.data.resize(length);
      osprin_test_const_data(graphId, node.info.node_id, node.data.data(), length, &length);
    }
    nodes.push_back(std::move(node));
  }
  return BuiltGraph(std::move(nodes));
}

class LoweringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin_ = runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
    ASSERT_NE(plugin_, nullptr) << error;
    osprin_test_retain_graphs(1);
  }
  void TearDown() override { osprin_test_retain_graphs(0); }

  // Compiles the model and reads back the graph the compile built (empty when it built none).
  BuiltGraph build(const Model& model, bool* compiled = nullptr) {
    const std::string problem = model.validate();
    EXPECT_TRUE(problem.empty()) << problem;
    const std::vector<uint32_t> before = graphIds();
    runtime::HostGraph graph(model);
    runtime::ExecutorContext context;
    vorn::tessel::CreateExecutorResult result =
        plugin_->accelerator()->createGraphExecutor(&graph, &context);
    if (compiled != nullptr) *compiled = result.executor != nullptr;
    BuiltGraph built;
    for (uint32_t id : graphIds()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) built = readGraph(id);
    }
    if (result.executor != nullptr) result.executor->release();
    return built;
  }

  std::unique_ptr<runtime::PluginHost> plugin_;
};

// Builds a graph with one operation: `in` is the graph input, `out` the graph output.
struct OneOperation {
  GraphBuilder b;
  Model model(OperationType type, const std::vector<uint32_t>& ins,
              const std::vector<uint32_t>& outs, const std::vector<uint32_t>& graphInputs) {
    b.addOperation(type, ins, outs).inputs(graphInputs).outputs(outs);
    return b.build();
  }
};

}  // namespace lowering
}  // namespace kreo
