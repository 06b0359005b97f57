// Lowerings of the object-detection operations. Each is one DSP node over the host operands
// as they are; they differ in the ranges they pass and in how the node's outputs are routed
// to the host's multi-output operations.
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsPrepare"

#include "OsprinLog.h"
#include "OsprinOperationsPrepare.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace prepare {

namespace {

void appendTensors(OsprinModel* model, const Indices& ins, size_t first, size_t last,
                   Inputs* inputs) {
  for (size_t i = first; i <= last; ++i) inputs->push_back(model->getTensor(ins[i]));
}

// The node multiplies by the inverse ratio; a zero ratio has none.
bool appendReciprocal(OsprinModel* model, const Indices& ins, size_t position, Inputs* inputs) {
  float ratio = 0.0f;
  if (!readFloat(model, ins, position, &ratio) || ratio == 0.0f) return false;
  inputs->push_back(model->createFloatConstant(1.0f / ratio));
  return true;
}

}  // namespace

bool roi_align(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 9) || !hasOutputs(outs, 1)) return false;
  Inputs inputs = triple(model, ins[0]);
  appendTensors(model, ins, 1, 4, &inputs);
  if (!appendReciprocal(model, ins, 5, &inputs) || !appendReciprocal(model, ins, 6, &inputs))
    return false;
  appendTensors(model, ins, 7, 8, &inputs);
  appendRange(model, outs[0], &inputs);
  return model->addBasicOperation(OP_QuantizedRoiAlign_8, NN_PAD_NA, inputs, outs);
}

bool generate_proposal(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 10)) return false;
  Inputs inputs;
  for (size_t i = 0; i < 4; ++i) appendTriple(model, ins[i], &inputs);
  appendTensors(model, ins, 4, 9, &inputs);
  return model->addBasicOperation(OP_QuantizedGenerateProposals_8, NN_PAD_NA, inputs, outs);
}

bool box_with_nms_limit(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 9)) return false;
  Inputs inputs;
  appendTensors(model, ins, 0, 8, &inputs);
  appendRange(model, ins[0], &inputs);
  appendRange(model, ins[1], &inputs);
  // Node outputs: scores, regions, classes, batch split, then the scores' and the regions'
  // ranges; the host wants each range right after its tensor.
  return model->addBasicOperationWithOutputFormat(OP_QuantizedBoxWithNmsLimit_8, NN_PAD_NA, inputs,
                                                  outs, {0, 4, 5, 1, 6, 7, 2, 3});
}

bool axis_aligned_bbox_transform(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 4)) return false;
  Inputs inputs;
  appendTensors(model, ins, 0, 3, &inputs);
  // The regions' range is fixed by their type; the deltas and the image sizes carry theirs.
  appendRange(model, ins[1], &inputs);
  appendRange(model, ins[3], &inputs);
  return model->addOperationWithoutMinMax(OP_AxisAlignedBboxTransform, NN_PAD_NA, inputs, outs);
}

bool heatmap_max_keypoint(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  bool nchw = false;
  if (!readFlag(model, ins, 2, &nchw)) return false;
  Inputs inputs = triple(model, ins[0]);
  inputs.push_back(model->getTensor(ins[1]));
  inputs.push_back(int32Scalar(model, nchw ? 1 : 0));
  // The keypoint locations come without a range of their own.
  return model->addBasicOperationWithOutputFormat(OP_QuantizedHeatmapMaxKeypoint_8, NN_PAD_NA,
                                                  inputs, outs, {0, 1, 2, 3, -1, -1});
}

}  // namespace prepare
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
