// Checks of the recurrent, object-detection and vendor (OEM) operations. None infers a shape:
// they require the weights the lowering turns into DSP constants to be constant data and keep
// parameter values and operand types to what the lowering implements.
#include <cstdint>

#include "OsprinLog.h"
#include "OsprinOperationsCheckSupport.h"

#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsCheck"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

// The hidden-state size the DSP's 16-bit LSTM kernel handles in one pass.
constexpr uint32_t kLstmOutputGranule = 16;

const std::vector<ConstantRequirement> kLstmWeights = {
    {1, "requires input-to-input weights to be constant data"},
    {2, "requires input-to-forget weights to be constant data"},
    {3, "requires input-to-cell weights to be constant data"},
    {4, "requires input-to-output weights to be constant data"},
    {5, "requires recurrent-to-input weights to be constant data"},
    {6, "requires recurrent-to-forget weights to be constant data"},
    {7, "requires recurrent-to-cell weights to be constant data"},
    {8, "requires recurrent-to-output weights to be constant data"},
};

// The weights of the 16-bit cell, then the layer-normalized cell's own constants.
const std::vector<ConstantRequirement> kQuantizedLstmConstants = [] {
  std::vector<ConstantRequirement> all = kLstmWeights;
  all.insert(all.end(), {
      {9, "requires cell-to-input weights (for peephole) to be constant data"},
      {10, "requires cell-to-forget weights (for peephole) to be constant data"},
      {11, "requires cell-to-output weights (for peephole) to be constant data"},
      {12, "requires input gate bias to be constant data"},
      {13, "requires forget gate bias to be constant data"},
      {14, "requires cell bias to be constant data"},
      {15, "requires output gate bias to be constant data"},
      {16, "requires projection weights to be constant data"},
      {17, "requires projection bias to be constant data"},
      // 18 and 19 are the incoming states, which change with every step.
      {20, "requires input layer normalization weights to be constant data"},
      {21, "requires forget layer normalization weights to be constant data"},
      {22, "requires cell layer normalization weights to be constant data"},
      {23, "requires output layer normalization weights to be constant data"},
      {24, "requires cell clip to be constant data"},
      {25, "requires projection clip to be constant data"},
      {26, "requires scale of the intermediate result of matmul(input gate) to be constant data"},
      {27, "requires scale of the intermediate result of matmul(forget gate) to be constant data"},
      {28, "requires scale of the intermediate result of matmul(cell gate) to be constant data"},
      {29, "requires scale of the intermediate result of matmul(output gate) to be constant data"},
      {30, "requires zero point of the hidden state to be constant data"},
      {31, "requires scale of the hidden state to be constant data"},
  });
  return all;
}();

const std::vector<ConstantRequirement> kLstmGateBiases = {
    {9, "requires input gate bias to be constant data"},
    {10, "requires forget gate bias to be constant data"},
    {11, "requires cell bias to be constant data"},
    {12, "requires output gate bias to be constant data"},
};

// A ratio input that must be constant and positive.
bool requirePositiveRatio(const Indices& ins, const OsprinModel* model, size_t input,
                          const char* constantMessage, const char* positiveMessage) {
  if (!requireConstant(ins, model, {{input, constantMessage}})) return false;
  float ratio = 0.0f;
  if (!readFloat(model, ins[input], &ratio)) return false;
  if (!(ratio > 0.0f)) {
    KREO_LOG_AT(DEBUG) << positiveMessage;
    return false;
  }
  return true;
}

bool requireNhwcFlag(const OsprinModel* model, uint32_t index) {
  bool nchw = false;
  if (!readFlag(model, index, &nchw)) return false;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "NCHW not supported";
    return false;
  }
  return true;
}

// A box count that must be constant and not negative.
bool requireBoxCount(const Indices& ins, const OsprinModel* model, size_t input,
                     const char* negativeMessage) {
  if (!requireConstant(ins, model, {{input, "Only support constant for max number of boxes"}})) {
    return false;
  }
  int32_t count = 0;
  if (!readInt(model, ins[input], &count)) return false;
  if (count < 0) {
    KREO_LOG_AT(DEBUG) << negativeMessage;
    return false;
  }
  return true;
}

}  // namespace

bool quantized_lstm(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (32 != ins.size()) {
    KREO_LOG_FAILED(DEBUG, 32, ==, ins.size()) << "Need 32 inputs for asr velt lstm";
    return false;
  }
  if (3 != outs.size()) {
    KREO_LOG_FAILED(DEBUG, 3, ==, outs.size()) << "Need 3 outputs for asr velt lstm";
    return false;
  }
  if (!operandsUsable(ins, outs, model, 32, 3)) return false;
  // The DSP kernel has no projection clipping.
  float projectionClip = 0.0f;
  if (!readFloat(model, ins[25], &projectionClip)) return false;
  if (projectionClip != 0.0) {
    KREO_LOG_FAILED(DEBUG, model->getScalar<float>(ins[25]), ==, 0.0)
        << "require projection clip value to be 0.0";
    return false;
  }
  if (!requireConstant(ins, model, kQuantizedLstmConstants)) return false;
  // The DSP cell has no peephole connections: the lowering does not pass these weights on, so
  // a cell that has them would run without them and give another result.
  for (size_t k = 9; k <= 11; ++k) {
    if (model->getPointer(ins[k]) != nullptr) {
      KREO_LOG_AT(DEBUG) << "peephole weights are not supported";
      return false;
    }
  }
  return true;
}

bool quantized_16bit_lstm(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 13, 2)) return false;
  if (!requireConstant(ins, model, kLstmWeights) ||
      !requireConstant(ins, model, kLstmGateBiases)) {
    return false;
  }
  const Shape output = model->getShape(outs[1]);
  return getNumberOfDimensions(output) >= 2 &&
         getSizeOfDimension(output, 1) % kLstmOutputGranule == 0;
}

bool roi_align(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 10, 0)) return false;
  if (!requireConstant(ins, model,
                       {{3, "Requires output height to be constant data"},
                        {4, "Requires output width to be constant data"},
                        {7, "Requires height sampling points to be constant data"},
                        {8, "Requires width sampling points to be constant data"},
                        {9, "Requires data layout to be constant data"}})) {
    return false;
  }
  if (!requirePositiveRatio(ins, model, 5, "Only support constant height ratio",
                            "Only support positive height ratio") ||
      !requirePositiveRatio(ins, model, 6, "Only support constant width ratio",
                            "Only support positive width ratio") ||
      !requireNhwcFlag(model, ins[9])) {
    return false;
  }
  int32_t height = 0, width = 0, heightSamples = 0, widthSamples = 0;
  return readInt(model, ins[3], &height) && readInt(model, ins[4], &width) &&
         readInt(model, ins[7], &heightSamples) && readInt(model, ins[8], &widthSamples) &&
         requireAtLeast(height, 1, "Output height") && requireAtLeast(width, 1, "Output width") &&
         requireAtLeast(heightSamples, 0, "Height sampling points") &&
         requireAtLeast(widthSamples, 0, "Width sampling points");
}

bool generate_proposal(const Indices& ins, const Indices& outs, OsprinModel* model) {
  // Scores and boxes (outputs 0 and 1) are examined; the batch split (output 2) may be left
  // out, and the DSP node has room for no other output.
  if (!operandsUsable(ins, outs, model, 11, 2) || outs.size() > 3) return false;
  if (model->getOperandInfo(ins[1]).type != OperandType::TENSOR_QUANT8) {
    KREO_LOG_AT(DEBUG) << "Only support QUANT8 for bounding box deltas";
    return false;
  }
  if (!requireBoxCount(ins, model, 7, "Only support zero or positive max number of boxes")) {
    return false;
  }
  // The DSP reads the other parameters when it prepares the graph, too.
  if (!requireConstant(ins, model,
                       {{4, "Requires height stride to be constant data"},
                        {5, "Requires width stride to be constant data"},
                        {6, "Requires pre-suppression count to be constant data"},
                        {8, "Requires overlap threshold to be constant data"},
                        {9, "Requires minimum size to be constant data"}}) ||
      !requireNhwcFlag(model, ins[10])) {
    return false;
  }
  if (model->getOperandInfo(outs[1]).type != OperandType::TENSOR_QUANT16_ASYMM) {
    KREO_LOG_AT(DEBUG) << "Only support QUANT16 for bounding box coordinates";
    return false;
  }
  // The number of regions depends on the data, so the output must leave it open.
  const Shape scores = model->getShape(outs[0]);
  if (scores.dimensions.empty()) return false;
  if (scores.dimensions[0] != 0) {
    KREO_LOG_AT(DEBUG) << "Only support unspecified num_output_rois";
    return false;
  }
  return true;
}

bool box_with_nms_limit(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 5, 0)) return false;
  // The DSP graph of this operation is built for one batch size: every graph input must
  // declare its batch, whether or not it feeds this operation.
  for (uint64_t input : model->getGraphInputs()) {
    if (input >= model->getNumOperands()) return false;
    const OperandInfo& info = model->getOperandInfo(static_cast<uint32_t>(input));
    if (info.dimensions.empty() || info.dimensions[0] == 0) {
      KREO_LOG_AT(DEBUG) << "Input operand has dynamic batch";
      return false;
    }
  }
  return requireBoxCount(ins, model, 4,
                         "Only support zero or positive number for max number of selected boxes");
}

bool axis_aligned_bbox_transform(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!operandsUsable(ins, outs, model, 4, 0)) return false;
  if (model->getOperandInfo(ins[3]).type != OperandType::TENSOR_QUANT16_ASYMM) {
    KREO_LOG_AT(DEBUG) << "Only QUANT16 supported for image info";
    return false;
  }
  return true;
}

// The layout flag becomes a constant of the DSP node, so it must be known when compiling.
bool heatmap_max_keypoint(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return operandsUsable(ins, outs, model, 2, 0) &&
         requireConstant(ins, model,
                         {{1, "Requires the bounding boxes to be constant data"},
                          {2, "Requires data layout to be constant data"}});
}

bool oemLstmCheck(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (6 != ins.size()) {
    KREO_LOG_FAILED(DEBUG, 6, ==, ins.size()) << "Need 6 inputs for OEM LSTM";
    return false;
  }
  if (4 != outs.size()) {
    KREO_LOG_FAILED(DEBUG, 4, ==, outs.size()) << "Need 4 outputs for OEM LSTM";
    return false;
  }
  return operandsUsable(ins, outs, model, 6, 4) &&
         requireConstant(ins, model,
                         {{3, "OEM LSTM requires weight to be constant data"},
                          {4, "OEM LSTM requires bias to be constant data"}});
}

bool oemSplitCheck(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (4 != ins.size()) {
    KREO_LOG_FAILED(DEBUG, 4, ==, ins.size()) << "Need 4 inputs for OEM Split";
    return false;
  }
  if (!operandsUsable(ins, outs, model, 4, 0)) return false;
  int32_t splits = 0;
  if (!readInt(model, ins[2], &splits)) return false;
  if (static_cast<size_t>(splits) != outs.size()) {
    KREO_LOG_FAILED(DEBUG, (size_t) model->getScalar<int32_t>(ins[2]), ==, outs.size())
        << "Number of outputs is incorrect";
    return false;
  }
  // The axis becomes a constant of the DSP graph.
  return requireConstant(ins, model, {{3, "Requires axis to be constant data"}}) &&
         requireSplitAxis(model, ins[1], ins[3], splits);
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
