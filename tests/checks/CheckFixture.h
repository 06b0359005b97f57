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

#include "OpGraph.h"
#include "OsprinModel.h"
#include "OsprinOperationsCheck.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace checks_test {

using vorn::tessel::kreo::OsprinModel;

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

  // One input of an accepted operation made a run-time value, and the message (null: none)
  // that rejects the operation then.
  struct RuntimeInput {
    size_t position;
    const char* message;
  };

  void expectRuntimeRejections(const std::function<void(OpGraph&)>& build,
                               const std::vector<RuntimeInput>& cases) {
    {
      SCOPED_TRACE("every parameter constant");
      OpGraph graph;
      build(graph);
      EXPECT_TRUE(runCheck(graph).accepted);
    }
    for (const RuntimeInput& c : cases) {
      SCOPED_TRACE(::testing::Message() << "input " << c.position << " at run time");
      OpGraph graph;
      build(graph);
      graph.makeRuntime(0, c.position);
      const CheckRun result = runCheck(graph);
      EXPECT_FALSE(result.accepted);
      const std::vector<std::string> expected =
          c.message == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.message};
      EXPECT_EQ(result.messages, expected);
    }
  }
};

}  // namespace checks_test
}  // namespace kreo
