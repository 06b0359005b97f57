// Lowerings of the recurrent cells. Each becomes one DSP node whose long input list carries
// every weight, bias, state and range the cell needs; the weights are merged or re-laid by
// the model, and the state ranges are computed here from scales and zero points.
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsPrepare"

#include <cstring>

#include "OsprinLog.h"
#include "OsprinOperationsPrepare.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace prepare {

namespace {

// The 16-bit cell state is symmetric around zero; its upper bound is the full 2^15 step so
// that the range spans exactly 65536 steps.
constexpr int kCellStateLow = -32768;
constexpr int kCellStateHigh = 32768;

}  // namespace

bool quantized_16bit_lstm(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 15) {
    KREO_LOG_FAILED(DEBUG, 15, ==, ins.size()) << "Need 15 inputs for QUANTIZED_16BIT_LSTM";
    return false;
  }
  if (outs.size() != 2) {
    KREO_LOG_FAILED(DEBUG, 2, ==, outs.size()) << "Need 2 outputs for QUANTIZED_16BIT_LSTM";
    return false;
  }
  const uint8_t zeros[4] = {0, 0, 0, 0};
  const osprin_nn_input zero = model->createTensorInternal(1, 1, 1, 1, zeros, sizeof(zeros));
  const osprin_nn_input input = model->getTensor(ins[0]);
  const osprin_nn_input weights = model->createQuantizedLstmWeightsTensor(
      ins[1], ins[2], ins[3], ins[4], ins[5], ins[6], ins[7], ins[8]);
  const osprin_nn_input bias =
      model->createQuantizedLstmBiasTensor(ins[9], ins[10], ins[11], ins[12]);
  const osprin_nn_input cellState = model->getTensor(ins[13]);
  const osprin_nn_input previousOutput = model->getTensor(ins[14]);
  Inputs inputs{zero, input, previousOutput};
  inputs.push_back(model->createQuantizationValue(ins[0], 0));
  inputs.push_back(model->createQuantizationValue(ins[0], 255));
  inputs.push_back(weights);
  // The eight weight matrices share one scale and zero point, the four biases another.
  appendRange(model, ins[1], &inputs);
  inputs.push_back(bias);
  appendRange(model, ins[9], &inputs);
  inputs.push_back(cellState);
  inputs.push_back(model->createQuantizationValue(ins[13], kCellStateLow));
  inputs.push_back(model->createQuantizationValue(ins[13], kCellStateHigh));
  // The node gives the output first and the cell state second; the host lists them the
  // other way round.
  return model->addBasicOperationWithOutputFormat(OP_QuantizedLstm16bitCell_8, NN_PAD_NA, inputs,
                                                  outs, {3, 4, 5, 0, 1, 2});
}

bool oemLstm(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 6) {
    KREO_LOG_FAILED(DEBUG, 6, ==, ins.size()) << "Need 6 inputs for OEM LSTM";
    return false;
  }
  if (outs.size() != 4) {
    KREO_LOG_FAILED(DEBUG, 4, ==, outs.size()) << "Need 4 outputs for OEM LSTM";
    return false;
  }
  int32_t first = 0;
  if (!readInt32(model, ins, 0, &first)) return false;
  Inputs inputs{int32Scalar(model, first)};
  inputs.push_back(model->getTensor(ins[1]));
  inputs.push_back(model->getTensor(ins[2]));
  const osprin_nn_input weights = model->createFullyConnectedWeightTensor(ins[3]);
  const osprin_nn_input bias = model->getTensor(ins[4]);
  const osprin_nn_input cellState = model->getTensor(ins[5]);
  inputs.push_back(model->createQuantizationValue(ins[1], 0));
  inputs.push_back(model->createQuantizationValue(ins[1], 255));
  inputs.push_back(weights);
  appendRange(model, ins[3], &inputs);
  inputs.push_back(bias);
  appendRange(model, ins[4], &inputs);
  inputs.push_back(cellState);
  inputs.push_back(model->createQuantizationValue(ins[5], kCellStateLow));
  inputs.push_back(model->createQuantizationValue(ins[5], kCellStateHigh));
  return model->addBasicOperation(OP_QuantizedLstm16bitCell_8, NN_PAD_NA, inputs, outs);
}

namespace {

// An optional weight the host left out (no input gate, no projection) reaches the cell as a
// constant of no bytes, which the cell reads as absent; only weights that are there are re-laid.
// The empty constant is not made the operand's value: a signed operand's value would get a sign
// cast in front, and a cast of nothing is one byte, not an absent weight.
osprin_nn_input lstmWeight(OsprinModel* model, uint32_t index) {
  if (model->isConstant(index) && model->getPointer(index) == nullptr) {
    return model->createTensorInternal(1, 1, 1, 1, nullptr, 0);
  }
  return model->createFullyConnectedWeightTensor(index);
}

}  // namespace

bool quantized_lstm(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 32)) return false;
  // Every scalar is read before anything is created, so a malformed operation leaves no
  // constants behind.
  float intermediateScales[4] = {0, 0, 0, 0};
  for (size_t k = 0; k < 4; ++k) {
    if (!readFloat(model, ins, 26 + k, &intermediateScales[k])) return false;
  }
  int32_t hiddenZeroPoint = 0;
  float hiddenScale = 0.0f;
  if (!readInt32(model, ins, 30, &hiddenZeroPoint) || !readFloat(model, ins, 31, &hiddenScale))
    return false;

  Inputs inputs = triple(model, ins[0]);
  appendTriple(model, ins[18], &inputs);
  for (size_t k = 1; k <= 8; ++k) {
    inputs.push_back(lstmWeight(model, ins[k]));
    appendRange(model, ins[k], &inputs);
  }
  for (float scale : intermediateScales) {
    inputs.push_back(model->createFloatConstant(scale * static_cast<float>(kCellStateLow)));
    inputs.push_back(model->createFloatConstant(scale * static_cast<float>(kCellStateHigh)));
  }
  for (size_t k = 20; k <= 23; ++k) appendTriple(model, ins[k], &inputs);
  inputs.push_back(model->createFloatConstant(-8.0f));
  inputs.push_back(model->createFloatConstant(8.0f));
  for (size_t k = 12; k <= 15; ++k) appendTriple(model, ins[k], &inputs);
  appendTriple(model, ins[19], &inputs);
  inputs.push_back(lstmWeight(model, ins[16]));
  appendRange(model, ins[16], &inputs);
  appendTriple(model, ins[17], &inputs);
  inputs.push_back(
      model->createFloatConstant(hiddenScale * static_cast<float>(-128 - hiddenZeroPoint)));
  inputs.push_back(
      model->createFloatConstant(hiddenScale * static_cast<float>(127 - hiddenZeroPoint)));
  appendRange(model, ins[18], &inputs);
  appendRange(model, ins[19], &inputs);
  inputs.push_back(model->getTensor(ins[24]));
  inputs.push_back(model->getTensor(ins[25]));
  return model->addBasicOperation(OP_QuantizedLstm_8, NN_PAD_NA, inputs, outs);
}

}  // namespace prepare
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
