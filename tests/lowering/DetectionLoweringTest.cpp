// Detection operations: passed-through inputs, the reciprocal ratios, the ranges each passes
// and the output formats of the multi-output ones.
#include "LoweringHarness.h"

namespace kreo {
namespace lowering {
namespace {

using Ids = std::vector<uint32_t>;
using Ints = std::vector<int32_t>;

const OperandType I32 = OperandType::TENSOR_INT32;
// Box coordinates use this type at scale 0.125 and zero point 0 throughout, so a stored 8 reads as
// 1.0 and a stored 64 as 8.0.
const OperandType Q16A = OperandType::TENSOR_QUANT16_ASYMM;

class DetectionLoweringTest : public LoweringTest {};

// The lowest code is 0 for Q8 and -128 for Q8S. Expected minimums below choose between the two and
// compute scale * (lowest code - zero point).
const OperandType kTypes[] = {Q8, Q8S};

// Builds a model holding one ROI_ALIGN. Only the features are a model input; the boxes and batch
// indices carry their data with them. The ratios go in unchecked, which lets the refusal test
// reuse this builder with a zero.
Model roiAlign(OperandType type, float heightRatio, float widthRatio) {
  GraphBuilder b;
  const uint32_t features = b.addOperand(type, {1, 4, 4, 2}, 0.5f, 1);
  // Two boxes of four codes each: at scale 0.125 they read as (0, 0, 1, 1) and (0.5, 0.5, 2, 2).
  const uint32_t rois =
      b.addOperand(Q16A, {2, 4}, 0.125f, 0).uint16Data({0, 0, 8, 8, 4, 4, 16, 16});
  // One index per box. Both must be 0, because the features hold a single batch.
  const uint32_t batches = b.addOperand(I32, {2}).int32Data({0, 0});
  // Two boxes, each 2 by 2 with the features' depth of 2. The middle extents have to agree with
  // the two output size scalars passed below.
  const uint32_t out = b.addOperand(type, {2, 2, 2, 2}, 0.5f, 1);
  b.addOperation(
       OperationType::ROI_ALIGN,
       {features, rois, batches, b.scalarInt32(2), b.scalarInt32(2), b.scalarFloat(heightRatio),
        b.scalarFloat(widthRatio), b.scalarInt32(2), b.scalarInt32(2), b.scalarBool(false)},
       {out})
      .inputs({features})
      .outputs({out});
  return b.build();
}

TEST_F(DetectionLoweringTest, RoiAlignTakesTheReciprocalRatios) {
  struct Case {
    float height, width;
    float inverseHeight, inverseWidth;
  };
  for (OperandType type : kTypes) {
    for (const Case& c : {Case{0.25f, 0.5f, 4.0f, 2.0f}, Case{1.0f, 1.0f, 1.0f, 1.0f}}) {
      const BuiltGraph g = build(roiAlign(type, c.height, c.width));
      ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedRoiAlign_8});
      const Node& node = g.op(0);
      // This has to be an ASSERT, since the checks below index the inputs up to 11 and must not
      // run on a shorter list.
      ASSERT_EQ(node.inputs.size(), 13u);
      EXPECT_EQ(g.int32sAt(node.inputs[5]), Ints{2});  // output height
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[7]), c.inverseHeight);
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[8]), c.inverseWidth);
      // Features and output share scale 0.5 and zero point 1, so their minimums are equal: 0.5 *
      // (0 - 1) = -0.5 for Q8 and 0.5 * (-128 - 1) = -64.5 for Q8S.
      EXPECT_FLOAT_EQ(g.floatAt(node.inputs[11]), 0.5f * ((type == Q8S ? -128 : 0) - 1));
    }
  }
}

// A zero has no reciprocal, so the compile must fail. Each ratio is zeroed in turn while the other
// stays valid, which shows that both are checked.
TEST_F(DetectionLoweringTest, RoiAlignWithAZeroRatioIsRefusedSilently) {
  for (const std::pair<float, float>& ratios :
       {std::make_pair(0.0f, 1.0f), std::make_pair(1.0f, 0.0f)}) {
    testing::LogCapture logs(android::base::DEBUG);
    // Starts as true so that the false expected below can only have been written by build().
    bool compiled = true;
    const BuiltGraph g = build(roiAlign(Q8, ratios.first, ratios.second), &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(g.loweredOps().empty());
    // Only messages from this source prefix are counted. Logging from elsewhere does not break the
    // test.
    EXPECT_EQ(logs.count("ml/tessel/kreo/src/OsprinOperationsPrepare::"), 0u) << logs.dump();
  }
}

TEST_F(DetectionLoweringTest, HeatmapPassesTheLayoutFlagAndRoutesTheLocations) {
  for (OperandType type : kTypes) {
    GraphBuilder b;
    const uint32_t maps = b.addOperand(type, {1, 4, 4, 2}, 0.5f, 1);
    const uint32_t boxes = b.addOperand(Q16A, {1, 4}, 0.125f, 0).uint16Data({0, 0, 8, 8});
    const uint32_t scores = b.addOperand(type, {1, 2}, 0.5f, 1);
    // One box, two keypoints to match the depth of the maps, and two coordinates per keypoint.
    const uint32_t locations = b.addOperand(Q16A, {1, 2, 2}, 0.125f, 0);
    b.addOperation(OperationType::HEATMAP_MAX_KEYPOINT, {maps, boxes, b.scalarBool(true)},
                   {scores, locations})
        .inputs({maps})
        .outputs({scores, locations});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedHeatmapMaxKeypoint_8});
    const Node& node = g.op(0);
    ASSERT_EQ(node.inputs.size(), 5u);
    // The host's true arrives as the integer 1. Here the layout flag is handed on to the node,
    // whereas the pooling operations refuse a true flag.
    EXPECT_EQ(g.int32sAt(node.inputs[4]), Ints{1});
    // The scores take three outputs, the values with their minimum and maximum, which puts the
    // locations at index 3.
    ASSERT_EQ(node.outputs.size(), 4u);
    EXPECT_EQ(node.outputs[3].elementsize, 2u);  // the locations, without a range
    // The second graph output must read node output 3. Using the host's own output index, 1, would
    // deliver part of the scores' range instead.
    EXPECT_EQ(g.outputNode().inputs[1], (osprin_nn_input{node.info.node_id, 3}));
  }
}

// The nine host inputs keep their positions, so the score threshold is still input 3. After them
// come a minimum and maximum for the scores and for the regions: 9 + 2 * 2 = 13.
TEST_F(DetectionLoweringTest, BoxWithNmsLimitPassesEveryInputThenTwoRanges) {
  for (OperandType type : kTypes) {
    GraphBuilder b;
    const uint32_t scores = b.addOperand(type, {2, 3}, 0.01f, 0);
    const uint32_t rois = b.addOperand(Q16A, {2, 12}, 0.125f, 0);
    const uint32_t split = b.addOperand(I32, {1}).int32Data({2});
    std::vector<uint32_t> ins{scores,
                              rois,
                              split,
                              b.scalarFloat(0.1f),
                              b.scalarInt32(-1),
                              b.scalarInt32(0),
                              b.scalarFloat(0.5f),
                              b.scalarFloat(0.5f),
                              b.scalarFloat(0.1f)};
    const uint32_t outScores = b.addOperand(type, {2}, 0.01f, 0);
    const uint32_t outRois = b.addOperand(Q16A, {2, 4}, 0.125f, 0);
    const uint32_t classes = b.addOperand(I32, {2});
    const uint32_t batch = b.addOperand(I32, {2});
    b.addOperation(OperationType::BOX_WITH_NMS_LIMIT, ins, {outScores, outRois, classes, batch})
        .inputs({scores, rois})
        .outputs({outScores, outRois, classes, batch});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedBoxWithNmsLimit_8});
    const Node& node = g.op(0);
    ASSERT_EQ(node.inputs.size(), 13u);
    EXPECT_FLOAT_EQ(g.floatAt(node.inputs[3]), 0.1f);
    // Scale 0.125 with zero point 0 gives 0.125 * (0 - 0) = 0.
    EXPECT_FLOAT_EQ(g.floatAt(node.inputs[11]), 0.0f);  // the regions' minimum
    // The four host outputs come first in host order, then the two ranges: 4 + 2 * 2 = 8. This
    // differs from the heatmap node, where the range sits directly behind the scores.
    ASSERT_EQ(node.outputs.size(), 8u);
    EXPECT_EQ(node.outputs[1].elementsize, 2u);                // regions
    EXPECT_EQ(extentsOf(node.outputs[4]), (Ids{1, 1, 1, 1}));  // scores' minimum
    // The classes and the batch split reach the graph output from node outputs 2 and 3.
    const Node& out = g.outputNode();
    ASSERT_EQ(out.inputs.size(), 4u);
    EXPECT_EQ(out.inputs[1], (osprin_nn_input{node.info.node_id, 1}));
    EXPECT_EQ(out.inputs[2], (osprin_nn_input{node.info.node_id, 2}));
    EXPECT_EQ(out.inputs[3], (osprin_nn_input{node.info.node_id, 3}));
  }
}

// Four host inputs are followed by the range of the deltas and then that of the image, 8 in total.
// The regions have a quantized type as well, but no range is passed for them.
TEST_F(DetectionLoweringTest, BoxTransformTakesTheDeltasAndImageRanges) {
  GraphBuilder b;
  const uint32_t rois = b.addOperand(Q16A, {2, 4}, 0.125f, 0);
  // Zero point 128 makes the range nearly symmetric: 0.05 * (0 - 128) = -6.4 up to 0.05 * (255 -
  // 128) = 6.35.
  const uint32_t deltas = b.addOperand(Q8, {2, 8}, 0.05f, 128);
  const uint32_t split = b.addOperand(I32, {2}).int32Data({0, 0});
  const uint32_t image = b.addOperand(Q16A, {1, 2}, 0.125f, 0).uint16Data({64, 64});
  const uint32_t out = b.addOperand(Q16A, {2, 8}, 0.125f, 0);
  b.addOperation(OperationType::AXIS_ALIGNED_BBOX_TRANSFORM, {rois, deltas, split, image}, {out})
      .inputs({rois, deltas})
      .outputs({out});
  const BuiltGraph g = build(b.build());
  ASSERT_EQ(g.loweredOps(), Ops{OP_AxisAlignedBboxTransform});
  const Node& node = g.op(0);
  ASSERT_EQ(node.inputs.size(), 8u);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[4]), 0.05f * -128);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[5]), 0.05f * 127);
  // The image's maximum is taken from the full 16-bit range, 0.125 * 65535 = 8191.875, and not
  // from the stored value 64.
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[7]), 0.125f * 65535);
  EXPECT_EQ(node.outputs.size(), 1u);
}

// Four tensors as value, minimum and maximum fill inputs 0 to 11, and six parameters fill 12 to
// 17. The host passes seven scalars, so one of them has no place in the node.
TEST_F(DetectionLoweringTest, GenerateProposalsTakesFourTriplesAndSixParameters) {
  for (OperandType type : kTypes) {
    GraphBuilder b;
    const uint32_t scores = b.addOperand(type, {1, 2, 2, 2}, 0.01f, 0);
    // Depth 8 is four deltas for each of the two anchors.
    const uint32_t deltas = b.addOperand(type, {1, 2, 2, 8}, 0.05f, 0);
    const uint32_t anchors =
        b.addOperand(Q16A, {2, 4}, 0.125f, 0).uint16Data(std::vector<uint16_t>(8, 8));
    const uint32_t info = b.addOperand(Q16A, {1, 2}, 0.125f, 0).uint16Data({64, 64});
    std::vector<uint32_t> ins{scores,
                              deltas,
                              anchors,
                              info,
                              b.scalarFloat(4.0f),
                              b.scalarFloat(4.0f),
                              b.scalarInt32(10),
                              b.scalarInt32(5),
                              b.scalarFloat(0.7f),
                              b.scalarFloat(1.0f),
                              b.scalarBool(false)};
    const uint32_t outScores = b.addOperand(type, {5}, 0.01f, 0);
    const uint32_t outRois = b.addOperand(Q16A, {5, 4}, 0.125f, 0);
    const uint32_t batch = b.addOperand(I32, {5});
    b.addOperation(OperationType::GENERATE_PROPOSALS, ins, {outScores, outRois, batch})
        .inputs({scores, deltas})
        .outputs({outScores, outRois, batch});
    const BuiltGraph g = build(b.build());
    ASSERT_EQ(g.loweredOps(), Ops{OP_QuantizedGenerateProposals_8});
    const Node& node = g.op(0);
    ASSERT_EQ(node.inputs.size(), 18u);
    EXPECT_FLOAT_EQ(g.floatAt(node.inputs[12]), 4.0f);
    // The first integer parameter directly follows the two 4.0 values at 12 and 13.
    EXPECT_EQ(g.int32sAt(node.inputs[14]), Ints{10});
  }
}

}  // namespace
}  // namespace lowering
}  // namespace kreo
