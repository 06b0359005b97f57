// Builds one host graph, runs one operation's check from the check table over the model's
// operand table, and collects the check's messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OsprinModel.h"
#include "OsprinOperationsCheck.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace checks_test {

using Dims = std::vector<uint32_t>;
using Values = std::vector<int32_t>;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;
using vorn::tessel::kreo::OsprinModel;

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;
constexpr OperandType I32 = OperandType::TENSOR_INT32;
constexpr OperandType F32 = OperandType::TENSOR_FP32;

// A graph under construction. Tensors made by input() and output() are the graph's inputs and
// outputs (not constant); everything else counts as constant data.
class OpGraph {
 public:
  uint32_t input(const Dims& dims, OperandType type = Q8, float scale = 0.5f,
                 int32_t zeroPoint = 0) {
    const uint32_t index = builder_.addOperand(type, dims, scale, zeroPoint);
    inputs_.push_back(index);
    return index;
  }
  uint32_t output(const Dims& dims, OperandType type = Q8, float scale = 0.5f,
                  int32_t zeroPoint = 0) {
    const uint32_t index = builder_.addOperand(type, dims, scale, zeroPoint);
    outputs_.push_back(index);
    return index;
  }
  // A tensor between two operations: neither a graph input nor a graph output.
  uint32_t inner(const Dims& dims, OperandType type = Q8, float scale = 0.5f,
                 int32_t zeroPoint = 0) {
    return builder_.addOperand(type, dims, scale, zeroPoint);
  }
  // A constant tensor of zero bytes.
  uint32_t constant(const Dims& dims, OperandType type = Q8, float scale = 0.5f) {
    const size_t bytes = runtime::byteSize(type, dims);
    return builder_.addOperand(type, dims, scale, 0).bytes(std::vector<uint8_t>(bytes, 0));
  }
  uint32_t ints(const Values& values) {
    return builder_.addOperand(I32, {static_cast<uint32_t>(values.size())}).int32Data(values);
  }
  // An int32 list whose declared extents say something else than its data holds.
  uint32_t intsShaped(const Dims& dims, const Values& values) {
    return builder_.addOperand(I32, dims).int32Data(values);
  }
  uint32_t i32(int32_t value) { return builder_.scalarInt32(value); }
  uint32_t f32(float value) { return builder_.scalarFloat(value); }
  uint32_t flag(bool value) { return builder_.scalarBool(value); }
  uint32_t omitted(OperandType type) { return builder_.omittedOperand(type); }
  // An omitted operand that still declares extents.
  uint32_t omittedShaped(OperandType type, const Dims& dims) {
    return builder_.addOperand(type, dims).omitted();
  }
  // A parameter the host hands over at run time: a graph input, not constant.
  uint32_t runtimeScalar(OperandType type = OperandType::SCALAR_INT32) {
    const uint32_t index = builder_.addOperand(type);
    inputs_.push_back(index);
    return index;
  }
  // A constant scalar operand without data of the size its type needs.
  uint32_t rawBytes(OperandType type, const std::vector<uint8_t>& bytes,
                    const Dims& dims = {}) {
    return builder_.addOperand(type, dims).bytes(bytes);
  }

  OpGraph& op(OperationType type, const std::vector<uint32_t>& ins,
              const std::vector<uint32_t>& outs) {
    builder_.addOperation(type, ins, outs);
    return *this;
  }

  runtime::Model build() const {
    runtime::GraphBuilder copy = builder_;
    copy.inputs(inputs_).outputs(outputs_);
    return copy.build();
  }
  runtime::GraphBuilder& builder() { return builder_; }

 private:
  runtime::GraphBuilder builder_;
  std::vector<uint32_t> inputs_;
  std::vector<uint32_t> outputs_;
};

// What one check did.
struct CheckRun {
  bool found = false;       // the table has the operation's key
  bool accepted = false;
  std::vector<std::string> messages;  // the check's own lines, text after " -- "
  std::vector<std::string> shapeErrors;  // lines of the shape utilities
};

class CheckFixture : public ::testing::Test {
 protected:
  // Runs the table's check of operation `operation` over the graph's model.
  CheckRun runCheck(const OpGraph& graph, size_t operation = 0) {
    makeModel(graph);
    return runOn(operation);
  }

  // Runs operation `operation` of the model made last.
  CheckRun runOn(size_t operation) {
    const runtime::Model& source = graph_->model();
    const runtime::ModelOperation& op = source.operations.at(operation);
    const bool oem = static_cast<uint32_t>(op.type) >= 20000;
    const uint32_t keyOperand = op.inputs.at(oem ? 1 : 0);
    const vorn::tessel::kreo::OperationKey key{op.type,
                                               model_->getOperandInfo(keyOperand).type};
    CheckRun run;
    const auto& table = vorn::tessel::kreo::getOperationCheckTable();
    auto entry = table.find(key);
    if (entry == table.end()) return run;
    run.found = true;
    testing::LogCapture logs(android::base::DEBUG);
    run.accepted = entry->second(op.inputs, op.outputs, model_.get());
    const std::string prefix = "ml/tessel/kreo/src/OsprinOperationsCheck::";
    for (const testing::LogLine& line : logs.lines()) {
      if (line.tag == "OperationsUtils") {
        run.shapeErrors.push_back(line.message);
      } else if (line.message.rfind(prefix, 0) == 0) {
        const size_t text = line.message.find(" -- ");
        run.messages.push_back(text == std::string::npos ? line.message
                                                         : line.message.substr(text + 4));
      }
    }
    return run;
  }

  OsprinModel& makeModel(const OpGraph& graph) {
    model_.reset();
    graph_ = std::make_unique<runtime::HostGraph>(graph.build());
    model_ = std::make_unique<OsprinModel>(graph_.get());
    return *model_;
  }

  Dims storedDimensions(uint32_t operand) const {
    return model_->getShape(operand).dimensions;
  }

  void TearDown() override {
    model_.reset();
    graph_.reset();
  }

  std::unique_ptr<runtime::HostGraph> graph_;
  std::unique_ptr<OsprinModel> model_;
};

// One row of a family's table: a graph whose operation 0 is checked, the verdict, the one
// message expected (null: none), and the dimensions stored for the operation's output 0
// (checked when given).
struct CheckCase {
  const char* name;
  std::function<void(OpGraph&)> build;
  bool accepted;
  const char* message;
  std::optional<Dims> stored = std::nullopt;
};

class CheckTableFixture : public CheckFixture {
 protected:
  void expectCases(const std::vector<CheckCase>& cases) {
    for (const CheckCase& c : cases) {
      SCOPED_TRACE(c.name);
      OpGraph graph;
      c.build(graph);
      const CheckRun result = runCheck(graph);
      ASSERT_TRUE(result.found);
      EXPECT_EQ(result.accepted, c.accepted);
      if (c.message == nullptr) {
        EXPECT_EQ(result.messages, std::vector<std::string>{});
      } else {
        EXPECT_EQ(result.messages, std::vector<std::string>{c.message});
      }
      if (c.stored) {
        const uint32_t output = graph_->model().operations.at(0).outputs.at(0);
        EXPECT_EQ(storedDimensions(output), *c.stored);
      }
    }
  }
};

}  // namespace checks_test
}  // namespace kreo
