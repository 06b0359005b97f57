// Lowerings of the operations that move, select, reduce or resample tensor data. The DSP
// sees every tensor as four-dimensional, so host axes, masks and shapes are counted again for
// the host tensor right-aligned into four dimensions.
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsPrepare"

#include <algorithm>
#include <cmath>

#include "OsprinLog.h"
#include "OsprinOperationsPrepare.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace prepare {

namespace {

std::vector<int32_t> asInt32(const std::vector<uint32_t>& values) {
  return std::vector<int32_t>(values.begin(), values.end());
}

// Appends min(0), max(0) to inputs that start with t(0) and its parameters.
bool withInputRange(op_type_enum op, Inputs inputs, const Indices& ins, const Indices& outs,
                    OsprinModel* model) {
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  return model->addBasicOperation(op, NN_PAD_NA, inputs, outs);
}

// t(0), the int32 scalar at input `position` counted again by `rule`, min(0), max(0).
bool tensorAxisRange(op_type_enum op, int32_t (*rule)(int32_t, int32_t), const Indices& ins,
                     const Indices& outs, OsprinModel* model) {
  int32_t axis = 0;
  if (!hasInputs(ins, 2) || !readInt32(model, ins, 1, &axis)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  const osprin_nn_input axisConstant = int32Scalar(model, rule(axis, rankOf(model, ins[0])));
  Inputs inputs{tensor, axisConstant};
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  return model->addBasicOperation(op, NN_PAD_NA, inputs, outs);
}

// Block-size operations: t(0), int32 scalar block size, min(0), max(0).
bool blockSizeNode(op_type_enum op, const Indices& ins, const Indices& outs, OsprinModel* model) {
  int32_t block = 0;
  if (!readInt32(model, ins, 1, &block)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  const osprin_nn_input blockConstant = int32Scalar(model, block);
  Inputs inputs{tensor, blockConstant};
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  return model->addBasicOperation(op, NN_PAD_NA, inputs, outs);
}

bool splitNode(int32_t axis, uint32_t tensorIndex, const Indices& outs, OsprinModel* model) {
  Inputs inputs{int32Scalar(model, axis)};
  appendTriple(model, tensorIndex, &inputs);
  return model->addSplitOperation(inputs, outs);
}

bool splitCountMatches(int32_t splits, const Indices& ins, const Indices& outs,
                       const OsprinModel* model) {
  if (static_cast<size_t>(splits) == outs.size()) return true;
  // The expression is quoted in the message as written here.
  // clang-format off
  KREO_LOG_FAILED(DEBUG, (size_t) model->getScalar<int32_t>(ins[2]), ==, outs.size())
  // clang-format on
      << "Number of outputs is incorrect";
  return false;
}

// The distinct axes of a reduction, counted for the four-dimensional tensor. The order is
// the order of first appearance.
bool reductionAxes(const Indices& ins, OsprinModel* model, std::vector<int32_t>* axes) {
  if (!hasInputs(ins, 2)) return false;
  const int32_t rank = rankOf(model, ins[0]);
  const Shape axesShape = model->getShape(ins[1]);
  // Axes computed at run time cannot be turned into a constant. A constant list may be empty
  // (the host then has no bytes to point at): that reduces over nothing.
  const bool emptyConstant = model->isConstant(ins[1]) && model->getLength(ins[1]) == 0;
  if (model->getPointer(ins[1]) == nullptr && !emptyConstant) return false;
  const uint32_t declared = getSizeOfDimension(axesShape, 0);
  const std::vector<int> values = model->getTensorValues<int>(ins[1]);
  // Never read past the operand's data, whatever its declared extent says.
  const size_t count = std::min<size_t>(declared, values.size());
  for (size_t i = 0; i < count; ++i) {
    const int32_t axis = wrapAxis(values[i], rank);
    if (std::find(axes->begin(), axes->end(), axis) == axes->end()) axes->push_back(axis);
  }
  return true;
}

bool reduction(op_type_enum op, const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2)) return false;
  Inputs inputs = triple(model, ins[0]);
  std::vector<int32_t> axes;
  if (!reductionAxes(ins, model, &axes)) return false;
  inputs.push_back(int32List(model, axes));
  return model->addBasicOperation(op, NN_PAD_NA, inputs, outs);
}

// An extent times a host's scale, as a whole number; false when the scale gives none an int
// holds (not a number, infinite, beyond the range).
bool scaledExtent(float scale, uint32_t extent, int32_t* out) {
  const float value = std::floor(scale * static_cast<float>(extent));
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool resize(op_type_enum op, const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  int32_t width = 0;
  int32_t height = 0;
  if (model->getOperandType(ins[1]) == OperandType::SCALAR_FP32) {
    float scaleWidth = 0.0f;
    float scaleHeight = 0.0f;
    if (!readFloat(model, ins, 1, &scaleWidth) || !readFloat(model, ins, 2, &scaleHeight))
      return false;
    const Shape input = model->getShape(ins[0]);
    if (!scaledExtent(scaleWidth, getSizeOfDimension(input, 2), &width) ||
        !scaledExtent(scaleHeight, getSizeOfDimension(input, 1), &height)) {
      return false;
    }
  } else if (!readInt32(model, ins, 1, &width) || !readInt32(model, ins, 2, &height)) {
    return false;
  }
  // The two options reach the node as the first bytes of their operands.
  uint8_t alignCorners = 0;
  uint8_t halfPixelCenters = 0;
  if (ins.size() >= 5 && !readByte(model, ins, 4, &alignCorners)) return false;
  if (ins.size() >= 6 && !readByte(model, ins, 5, &halfPixelCenters)) return false;
  const osprin_nn_input size = int32List(model, {height, width});
  const osprin_nn_input align = int32Scalar(model, alignCorners);
  const osprin_nn_input halfPixel = int32Scalar(model, halfPixelCenters);
  Inputs inputs{model->getTensor(ins[0]), size};
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  inputs.push_back(align);
  inputs.push_back(halfPixel);
  return model->addBasicOperation(op, NN_PAD_NA, inputs, outs);
}

}  // namespace

// ---- Shape-only operations --------------------------------------------------------------------

bool reshape(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  return withInputRange(OP_QuantizedReshape, {tensor, model->getTensor(ins[1])}, ins, outs, model);
}

bool squeeze(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1) || !hasOutputs(outs, 1)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  // The output's own extents, not padded: the reshape node takes the target as given.
  const osprin_nn_input shape = int32List(model, asInt32(model->getShape(outs[0]).dimensions));
  return withInputRange(OP_QuantizedReshape, {tensor, shape}, ins, outs, model);
}

bool expand_dims(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1) || !hasOutputs(outs, 1)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  const std::vector<uint32_t> aligned =
      getAlignedDimensions(model->getOriginalDimensions(model->getOperandInfo(outs[0])), 4);
  if (aligned.empty()) return false;
  const osprin_nn_input shape = int32List(model, asInt32(aligned));
  return withInputRange(OP_QuantizedReshape, {tensor, shape}, ins, outs, model);
}

bool tile(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2)) return false;
  Inputs inputs{model->getTensor(ins[0]), model->getTensor(ins[1])};
  return withInputRange(OP_QuantizedTile_8, inputs, ins, outs, model);
}

bool slice(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  Inputs inputs{model->getTensor(ins[0]), model->getTensor(ins[1]), model->getTensor(ins[2])};
  return withInputRange(OP_QuantizedSlice_8, inputs, ins, outs, model);
}

bool pad(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2)) return false;
  Inputs inputs = triple(model, ins[0]);
  inputs.push_back(model->getTensor(ins[1]));
  return model->addBasicOperation(OP_QuantizedPad_8, NN_PAD_NA, inputs, outs);
}

bool pad_v2(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  uint8_t padByte = 0;
  if (!model->readScalar<uint8_t>(ins[2], &padByte)) {
    KREO_LOG_AT(DEBUG) << "The pad value operand holds no data";
    return false;
  }
  Inputs inputs = triple(model, ins[0]);
  inputs.push_back(model->getTensor(ins[1]));
  // Signed tensors reach the DSP as unsigned ones: the pad value moves with them.
  if (model->getOperandType(ins[0]) == OperandType::TENSOR_QUANT8_SIGNED) padByte ^= 0x80;
  inputs.push_back(model->createTensorInternal(1, 1, 1, 1, &padByte, 1));
  return model->addBasicOperation(OP_QuantizedPadV2_8, NN_PAD_NA, inputs, outs);
}

bool transpose(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  osprin_nn_input permutation{0, 0};
  if (model->getLength(ins[1]) == 0) {
    // No permutation given: the host reverses the dimensions.
    const size_t rank = model->getOriginalDimensions(model->getOperandInfo(ins[0])).size();
    std::vector<int32_t> reversed;
    for (size_t i = rank; i > 0; --i) reversed.push_back(static_cast<int32_t>(i - 1));
    permutation = int32List(model, reversed);
  } else {
    permutation = model->getTensor(ins[1]);
  }
  Inputs inputs{tensor, permutation};
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  return model->addBasicOperation(OP_QuantizedTranspose_8, NN_PAD_NA, inputs, outs);
}

// ---- Space and depth rearrangements ----------------------------------------------------------

bool space_to_batch_nd(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 3) {
    KREO_LOG_FAILED(DEBUG, 3, ==, ins.size()) << "Need 3 inputs for prepare::space_to_batch_nd";
    return false;
  }
  Inputs inputs{model->getTensor(ins[0]), model->getTensor(ins[1]), model->getTensor(ins[2])};
  return withInputRange(OP_SpaceToBatchND_8, inputs, ins, outs, model);
}

bool batch_to_space_nd(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 2) {
    KREO_LOG_FAILED(DEBUG, 2, ==, ins.size()) << "Need 2 inputs for prepare::batch_to_space_nd";
    return false;
  }
  Inputs inputs{model->getTensor(ins[0]), model->getTensor(ins[1])};
  // The host operation has no crops; the DSP node always takes them.
  const int32_t zeros[4] = {0, 0, 0, 0};
  inputs.push_back(model->createTensorInternal(1, 1, 2, 2, reinterpret_cast<const uint8_t*>(zeros),
                                               sizeof(zeros)));
  return withInputRange(OP_BatchToSpaceND_8, inputs, ins, outs, model);
}

bool space_to_depth(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 2) {
    KREO_LOG_FAILED(DEBUG, 2, ==, ins.size()) << "Need 2 inputs for prepare::space_to_depth";
    return false;
  }
  if (outs.size() != 1) {
    KREO_LOG_FAILED(DEBUG, 1, ==, outs.size()) << "Need 1 output for prepare::space_to_depth";
    return false;
  }
  return blockSizeNode(OP_SpaceToDepth_8, ins, outs, model);
}

bool depth_to_space(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 2 && ins.size() != 3) {
    KREO_LOG_AT(DEBUG) << "Need 2 or 3 inputs for prepare::depth_to_space";
    return false;
  }
  if (outs.size() != 1) {
    KREO_LOG_FAILED(DEBUG, 1, ==, outs.size()) << "Need 1 output for prepare::depth_to_space";
    return false;
  }
  return blockSizeNode(OP_DepthToSpace_8, ins, outs, model);
}

// ---- Joining and splitting -------------------------------------------------------------------

bool concatenation(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() < 3) {
    KREO_LOG_FAILED(DEBUG, 3, <=, ins.size())
        << "Need at least 3 inputs for prepare::concatenation";
    return false;
  }
  if (!hasOutputs(outs, 1)) return false;
  const size_t m = ins.size() - 1;
  int32_t axis = 0;
  if (!readInt32(model, ins, m, &axis)) return false;
  Inputs tensors, minimums, maximums;
  for (size_t i = 0; i < m; ++i) {
    const Inputs t = triple(model, ins[i]);
    tensors.push_back(t[0]);
    minimums.push_back(t[1]);
    maximums.push_back(t[2]);
  }
  Inputs inputs{int32Scalar(model, wrapAxis(axis, rankOf(model, ins[0])))};
  inputs.insert(inputs.end(), tensors.begin(), tensors.end());
  inputs.insert(inputs.end(), minimums.begin(), minimums.end());
  inputs.insert(inputs.end(), maximums.begin(), maximums.end());
  inputs.push_back(model->getQuantizationMin(outs[0]));
  inputs.push_back(model->getQuantizationMax(outs[0]));
  // The node already writes into the output's range.
  model->getOperandInfo(outs[0]).requantizeOutput = false;
  return model->addBasicOperation(OP_QuantizedConcat_8, NN_PAD_NA, inputs, outs);
}

bool split(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 3) {
    KREO_LOG_FAILED(DEBUG, 3, ==, ins.size()) << "Need 3 inputs for OEM Split";
    return false;
  }
  int32_t axis = 0;
  int32_t splits = 0;
  if (!readInt32(model, ins, 2, &splits)) return false;
  if (!splitCountMatches(splits, ins, outs, model)) return false;
  if (!readInt32(model, ins, 1, &axis)) return false;
  return splitNode(wrapAxis(axis, rankOf(model, ins[0])), ins[0], outs, model);
}

bool oemSplit(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 4) {
    KREO_LOG_FAILED(DEBUG, 4, ==, ins.size()) << "Need 4 inputs for OEM Split";
    return false;
  }
  int32_t axis = 0;
  int32_t splits = 0;
  if (!readInt32(model, ins, 2, &splits)) return false;
  if (!splitCountMatches(splits, ins, outs, model)) return false;
  if (!readInt32(model, ins, 3, &axis)) return false;
  return splitNode(wrapAxis(axis, rankOf(model, ins[1])), ins[1], outs, model);
}

// ---- Selection -------------------------------------------------------------------------------

bool strided_slice(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 7)) return false;
  int32_t masks[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    if (!readInt32(model, ins, 4 + i, &masks[i])) return false;
  }
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  const osprin_nn_input begin = model->getTensor(ins[1]);
  const osprin_nn_input end = model->getTensor(ins[2]);
  const osprin_nn_input strides = model->getTensor(ins[3]);
  // Mask bit i names host dimension i; right-aligned into four, it names dimension
  // i + 4 - rank. The shift is taken modulo 32 like the hardware shift it stands for.
  const uint32_t shift = static_cast<uint32_t>(4 - rankOf(model, ins[0])) & 31u;
  Inputs inputs{tensor, begin, end, strides};
  for (int32_t mask : masks) {
    inputs.push_back(
        int32Scalar(model, static_cast<int32_t>(static_cast<uint32_t>(mask) << shift)));
  }
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  return model->addBasicOperation(OP_QuantizedStridedSlice_8, NN_PAD_NA, inputs, outs);
}

bool gather(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  int32_t axis = 0;
  if (!readInt32(model, ins, 1, &axis)) return false;
  Inputs inputs{model->getTensor(ins[2])};
  appendTriple(model, ins[0], &inputs);
  inputs.push_back(int32Scalar(model, wrapAxis(axis, rankOf(model, ins[0]))));
  return model->addBasicOperation(OP_QuantizedGather_8, NN_PAD_NA, inputs, outs);
}

bool argmax(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return tensorAxisRange(OP_QuantizedArgMax_8, keepNegativeAxis, ins, outs, model);
}

bool argmin(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return tensorAxisRange(OP_QuantizedArgMin_8, keepNegativeAxis, ins, outs, model);
}

bool channel_shuffle(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  int32_t groups = 0;
  int32_t axis = 0;
  if (!readInt32(model, ins, 1, &groups) || !readInt32(model, ins, 2, &axis)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  const osprin_nn_input groupsConstant = int32Scalar(model, groups);
  const osprin_nn_input axisConstant =
      int32Scalar(model, keepNegativeAxis(axis, rankOf(model, ins[0])));
  return withInputRange(OP_QuantizedChannelShuffle_8, {tensor, axisConstant, groupsConstant}, ins,
                        outs, model);
}

bool topk(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2)) return false;
  int32_t k = 0;
  if (!readInt32(model, ins, 1, &k)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  const osprin_nn_input kConstant = int32Scalar(model, k);
  Inputs inputs{tensor, kConstant};
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  // The node gives values, indices, then the values' range; the host lists values (with
  // their range) first and indices second.
  return model->addBasicOperationWithOutputFormat(OP_QuantizedTopK_8, NN_PAD_NA, inputs, outs,
                                                  {0, 2, 3, 1});
}

// ---- Resizing --------------------------------------------------------------------------------

bool resize_bilinear(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return resize(OP_QuantizedResizeBilinear_8, ins, outs, model);
}

bool resize_nearest_neighbor(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return resize(OP_QuantizedResizeNearestNeighbor_8, ins, outs, model);
}

// ---- Reductions ------------------------------------------------------------------------------

bool mean(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return reduction(OP_QuantizedMean_8, ins, outs, model);
}

bool reduce_min(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return reduction(OP_QuantizedReduceMin_8, ins, outs, model);
}

bool reduce_max(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return reduction(OP_QuantizedReduceMax_8, ins, outs, model);
}

bool reduce_sum(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2) || !hasOutputs(outs, 1)) return false;
  Inputs inputs = triple(model, ins[0]);
  std::vector<int32_t> axes;
  if (!reductionAxes(ins, model, &axes)) return false;
  inputs.push_back(int32List(model, axes));
  // The 32-bit sum stays inside the DSP graph: its three outputs (sum at the output's
  // extents, its exact range) only feed the requantize node, which alone produces the host
  // output and so is its one registered producer.
  osprin_nn_output sum = model->getOutputDescriptor(outs[0]);
  sum.elementsize = sizeof(int32_t);
  const osprin_nn_output range = rangeDescriptor();
  const uint32_t node =
      model->addOperationInternal(OP_QuantizedReduceSum_8, NN_PAD_NA, inputs, {sum, range, range});
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding reduce sum operation";
    return false;
  }
  // The sum is brought into the output's declared range: a sum of several inputs lies
  // outside the input's own range whenever it exceeds a single element's maximum, and
  // re-quantizing into that range would saturate it beyond recovery.
  Inputs requantize{{node, 0}, {node, 1}, {node, 2}};
  requantize.push_back(model->getQuantizationMin(outs[0]));
  requantize.push_back(model->getQuantizationMax(outs[0]));
  return model->addBasicOperation(OP_Requantize_32to8, NN_PAD_NA, requantize, outs);
}

}  // namespace prepare
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
