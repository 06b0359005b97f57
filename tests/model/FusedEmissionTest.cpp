// Fused quantized emission when the DSP library refuses one node of a chain: the chain stops
// there with one whole line "failed 0 != node (0 != 0): <what>", whichever step it was, and the
// channel scale and batch-to-space steps stop it without a line of their own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ModelFixture.h"
#include "OsprinOps.h"
#include "kreo/testing/LogCapture.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace model_test {
namespace {

using namespace vorn::tessel::kreo;

constexpr const char* kSource = "ml/tessel/kreo/src/OsprinModel";

class FusedEmissionTest : public ModelFixture {
 protected:
  void TearDown() override {
    osprin_test_clear_faults();
    ModelFixture::TearDown();
  }
};

// What a chain is built from: every input a valid reference (the library is not asked to
// prepare these graphs), one host output of 8-bit codes.
struct Parts {
  OsprinModel* model;
  std::vector<uint32_t> outputs;
  osprin_nn_input any;
  std::vector<osprin_nn_input> inputs(size_t n) const { return std::vector<osprin_nn_input>(n, any); }
  padding_Parameters padded() const {
    return {NN_PAD_NA, {0, 0, 1, 1, 1, 1, 0, 0}, {1, 6, 6, 1}};
  }
};

using Chain = std::function<bool(const Parts&)>;

bool fused(const Parts& p) {
  return p.model->addFusedQuant8Operation(OP_QuantizedAdd_8, NN_PAD_NA, p.inputs(3),
                                          OP_QuantizedReluMax_8, p.inputs(6), p.outputs);
}
bool pooled(const Parts& p) {
  return p.model->addQuant8OperationWithActivationPadding(OP_QuantizedMaxPool_8, p.padded(),
                                                          OP_QuantizedRelu_8, p.inputs(5), p.outputs);
}
bool perChannelPadded(const Parts& p) {
  return p.model->addFusedQuant8ChannelScalePaddingOperation(
      OP_QuantizedConv2d_8, p.padded(), {p.any, true}, p.inputs(3), OP_QuantizedRelu_8, p.inputs(7),
      p.outputs, {});
}
bool dilated(const Parts& p) {
  return p.model->addFusedQuant8ChannelScalePaddingOperation(
      OP_QuantizedDepthwiseConv2d_8, {NN_PAD_VALID, {}, {}}, {}, p.inputs(3), OP_QuantizedRelu_8,
      p.inputs(10), p.outputs, {{4, 3, 3, 1}, {4, 2, 2, 1}});
}

struct Case {
  const char* name;
  Chain chain;
  int refusedNode;   // which append_node of the chain the library refuses (0: the first)
  const char* what;  // the line's text after "failed 0 != node (0 != 0): "; null: no line
};

const Case kCases[] = {
    {"fused_base", fused, 0, "Error adding base operation"},
    {"fused_bias", fused, 1, "Error adding bias operation"},
    {"fused_requantize", fused, 2, "Error adding requantize operation"},
    {"fused_activation", fused, 3, "Error adding activation operation"},
    {"pooled_pad", pooled, 0, "Error adding base operation"},
    {"pooled_base", pooled, 1, "Error adding base operation"},
    {"pooled_activation", pooled, 2, "Error adding activation operation"},
    {"per_channel_pad", perChannelPadded, 0, "Error adding base operation"},
    {"per_channel_base", perChannelPadded, 1, "Error adding base operation"},
    {"per_channel_scale", perChannelPadded, 2, nullptr},
    {"per_channel_bias", perChannelPadded, 3, "Error adding bias operation"},
    {"per_channel_requantize", perChannelPadded, 4, "Error adding requantize operation"},
    {"per_channel_activation", perChannelPadded, 5, "Error adding activation operation"},
    {"dilated_space_to_batch", dilated, 0, "Error adding SpaceToBatchND_8"},
    {"dilated_base", dilated, 1, "Error adding base operation"},
    {"dilated_bias", dilated, 2, "Error adding bias operation"},
    {"dilated_requantize", dilated, 3, "Error adding requantize operation"},
    {"dilated_batch_to_space", dilated, 4, nullptr},
    {"dilated_activation", dilated, 5, "Error adding activation operation"},
};

size_t linesFrom(const kreo::testing::LogCapture& logs, const std::string& source) {
  size_t n = 0;
  for (const std::string& message : logs.messages()) n += message.rfind(source + "::", 0) == 0;
  return n;
}

TEST_F(FusedEmissionTest, ARefusedNodeEndsTheChainWithTheLineOfItsStep) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GraphBuilder b;
    const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4, 4, 1}, 0.5f, 0);
    OsprinModel& model = makeAllocatedModel(b);
    const Parts parts{&model, {out}, model.createShape(1, 1, 1, 1)};
    // Only operation nodes count: the chain's constants are appended through another call.
    osprin_test_fail_call_after("append_node", c.refusedNode, 1, 1);
    osprin_test_reset_call_counts();
    kreo::testing::LogCapture logs(android::base::DEBUG);
    EXPECT_FALSE(c.chain(parts));
    EXPECT_EQ(osprin_test_call_count("append_node"), static_cast<uint32_t>(c.refusedNode + 1));
    EXPECT_TRUE(model.getOperandInfo(out).osprin_input == osprin_nn_input{});  // not registered
    if (c.what == nullptr) {
      EXPECT_EQ(linesFrom(logs, kSource), 0u) << logs.dump();
    } else {
      EXPECT_EQ(logs.countAt(kSource, std::string("failed 0 != node (0 != 0): ") + c.what), 1u)
          << logs.dump();
      EXPECT_EQ(linesFrom(logs, kSource), 1u) << logs.dump();
    }
    osprin_test_clear_faults();
  }
}

// Each chain takes exactly one host output, and says so before a node is appended.
TEST_F(FusedEmissionTest, TwoHostOutputsAreRefusedBeforeAnyNode) {
  for (const Chain& chain : {Chain(fused), Chain(perChannelPadded)}) {
    GraphBuilder b;
    const uint32_t first = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4, 4, 1}, 0.5f, 0);
    const uint32_t second = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4, 4, 1}, 0.5f, 0);
    OsprinModel& model = makeAllocatedModel(b);
    const osprin_nn_input any = model.createShape(1, 1, 1, 1);
    const uint32_t lastId = model.getLastNodeId();
    kreo::testing::LogCapture logs(android::base::DEBUG);
    EXPECT_FALSE(chain({&model, {first, second}, any}));
    EXPECT_EQ(logs.countAt(kSource, "failed 1 == outputs.size() (1 == 2): "
                                    "addFusedQuant8Operation requires 1 output"),
              1u)
        << logs.dump();
    EXPECT_EQ(model.getLastNodeId(), lastId);
  }
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
