// A model over a host graph made with the graph builder, for the unit tests of the translator.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "OsprinModel.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"

namespace kreo {
namespace model_test {

using runtime::GraphBuilder;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;
using vorn::tessel::kreo::OsprinModel;

class ModelFixture : public ::testing::Test {
 protected:
  // The model over the builder's graph, with only its operand table (as for a support query).
  OsprinModel& makeModel(const GraphBuilder& builder) {
    model_.reset();
    graph_ = std::make_unique<runtime::HostGraph>(builder.build());
    model_ = std::make_unique<OsprinModel>(graph_.get());
    return *model_;
  }
  // The same with an empty DSP graph allocated, ready for nodes.
  OsprinModel& makeAllocatedModel(const GraphBuilder& builder) {
    OsprinModel& model = makeModel(builder);
    EXPECT_TRUE(model.allocateGraph(0));
    return model;
  }

  void TearDown() override {
    model_.reset();
    graph_.reset();
  }

  std::unique_ptr<runtime::HostGraph> graph_;
  std::unique_ptr<OsprinModel> model_;
};

}  // namespace model_test
}  // namespace kreo
