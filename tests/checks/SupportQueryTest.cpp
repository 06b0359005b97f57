// Support queries through the plug-in library, as a host makes them: the shape one check
// infers is what the next operation's check reads, and a rejection leaves its message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OpGraph.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace checks_test {
namespace {

class SupportQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host_ = runtime::PluginHost::load(runtime::defaultPluginPath(), &error);
    ASSERT_NE(host_, nullptr) << error;
  }

  std::vector<uint32_t> levels(const OpGraph& graph) {
    runtime::HostGraph host(graph.build());
    runtime::SupportLevelRecorder recorder;
    (*host_)->isGraphSupported(&host, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
    return recorder.levels();
  }

  std::unique_ptr<runtime::PluginHost> host_;
};

// FULLY_CONNECTED over 6-wide weights accepts its input only when it holds a multiple of 6
// elements: {1, 1} as declared does not, {4, 6} as RESHAPE infers it does.
void fullyConnectedOver(OpGraph& g, uint32_t input) {
  g.op(OperationType::FULLY_CONNECTED,
       {input, g.constant({10, 6}), g.constant({10}, I32), g.i32(0)}, {g.output({4, 10})});
}

TEST_F(SupportQuery, ShapeInferredByOneCheckIsReadByTheNext) {
  OpGraph inferred;
  const uint32_t reshaped = inferred.inner({1, 1});
  inferred.op(OperationType::RESHAPE, {inferred.input({2, 3, 4}), inferred.ints({-1, 6})},
              {reshaped});
  fullyConnectedOver(inferred, reshaped);
  EXPECT_EQ(levels(inferred), (std::vector<uint32_t>{0, 0}));

  // The same operation over the declared extents alone is refused.
  OpGraph declared;
  fullyConnectedOver(declared, declared.input({1, 1}));
  EXPECT_EQ(levels(declared), (std::vector<uint32_t>{1}));
}

TEST_F(SupportQuery, ShapesFlowThroughAChain) {
  // CONV_2D SAME over 1x7x7x3 gives 1x4x4x8, MAX_POOL_2D 2x2 VALID gives 1x2x2x8, and
  // FULLY_CONNECTED over 32-wide weights needs those 32 elements.
  OpGraph g;
  const uint32_t convolved = g.inner({1, 1, 1, 1});
  const uint32_t pooled = g.inner({1, 1, 1, 1});
  g.op(OperationType::CONV_2D,
       {g.input({1, 7, 7, 3}), g.constant({8, 3, 3, 3}), g.constant({8}, I32), g.i32(1),
        g.i32(2), g.i32(2), g.i32(0)},
       {convolved});
  g.op(OperationType::MAX_POOL_2D,
       {convolved, g.i32(2), g.i32(2), g.i32(2), g.i32(2), g.i32(2), g.i32(0)}, {pooled});
  g.op(OperationType::FULLY_CONNECTED,
       {pooled, g.constant({10, 32}), g.constant({10}, I32), g.i32(0)}, {g.output({1, 10})});
  EXPECT_EQ(levels(g), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(SupportQuery, RejectionLeavesTheCheckMessage) {
  OpGraph g;
  g.op(OperationType::CONV_2D,
       {g.input({1, 7, 7, 3}), g.input({8, 3, 3, 3}), g.constant({8}, I32), g.i32(1), g.i32(1),
        g.i32(1), g.i32(0)},
       {g.output({1, 7, 7, 8})});
  g.op(OperationType::RELU, {g.input({1, 4})}, {g.output({1, 4})});
  testing::LogCapture logs(android::base::DEBUG);
  EXPECT_EQ(levels(g), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(logs.count(android::base::DEBUG,
                       "ml/tessel/kreo/src/OsprinOperationsCheck::"),
            1u)
      << logs.dump();
  EXPECT_TRUE(logs.containsAt("ml/tessel/kreo/src/OsprinOperationsCheck",
                              "CONV_2D requires filter to be constant data"))
      << logs.dump();
}

TEST_F(SupportQuery, LyingGraphIsRefusedNotRead) {
  // The shape list claims 1000 values; its data holds two.
  OpGraph g;
  const uint32_t lying = g.intsShaped({1000}, {4, 6});
  g.op(OperationType::RESHAPE, {g.input({2, 3, 4}), lying}, {g.output({4, 6})});
  // The permutation names a dimension the input does not have.
  g.op(OperationType::TRANSPOSE, {g.input({1, 2, 3, 4}), g.ints({0, 9, 1, 2})},
       {g.output({1, 4, 2, 3})});
  EXPECT_EQ(levels(g), (std::vector<uint32_t>{1, 1}));
}

}  // namespace
}  // namespace checks_test
}  // namespace kreo
