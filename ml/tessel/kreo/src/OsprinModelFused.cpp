// Fused quantized emission: the short node chains most quantized operations become (the
// operation on 32-bit accumulators or on a padded / space-to-batch input, then channel
// scaling, bias, requantization to the output's range, batch-to-space and the activation).
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include <vector>

#include "OsprinLog.h"
#include "OsprinModel.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

using Inputs = std::vector<osprin_nn_input>;
using Outputs = std::vector<osprin_nn_output>;

// A node's value output with its two range outputs.
Outputs withRange(const osprin_nn_output& value) {
  // Output 0 is the value and outputs 1 and 2 its minimum and maximum. tripleOf reads a node back
  // in this order, and registerOsprinInputs relies on it too, so the order must stay the same in
  // all three.
  return {value, rangeDescriptor(), rangeDescriptor()};
}

// Works on its own copy, so one host descriptor can give both the 4-byte accumulator form and the
// 1-byte result form with the same extents.
osprin_nn_output withElementSize(osprin_nn_output descriptor, uint32_t elementSize) {
  descriptor.elementsize = elementSize;
  return descriptor;
}

// Fits only nodes whose outputs came from withRange or an equal layout: value, minimum, maximum.
Inputs tripleOf(uint32_t node) { return {{node, 0}, {node, 1}, {node, 2}}; }

Inputs concat(Inputs first, const Inputs& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The fused chains read outputs[0] for the target range and extents, so this check has to come
// before any of that.
bool hasOneOutput(const std::vector<uint32_t>& outputs) {
  if (outputs.size() == 1) return true;
  KREO_LOG_FAILED(DEBUG, 1, ==, outputs.size()) << "addFusedQuant8Operation requires 1 output";
  return false;
}

// The explicit pad list as the pad node takes it: before/after pairs for batch, height,
// width and depth.
osprin_nn_input createPadConstant(OsprinModel* model, const std::vector<int32_t>& padList) {
  // The shape is fixed at 4 x 2, which matches the byte count only for eight entries (8 * 4 = 32
  // bytes). Callers therefore run validPadList first. For example {0,0, 1,1, 2,2, 0,0} turns a
  // 1x8x8x3 input into 1x10x12x3.
  return model->createTensorInternal(1, 1, 4, 2, reinterpret_cast<const uint8_t*>(padList.data()),
                                     padList.size() * sizeof(int32_t));
}

// Empty padded extents are refused as well as a wrong pair count: they become the pad node's
// output shape, and getPaddedOutputDimension returns them empty for an invalid operand.
bool validPadList(const padding_Parameters& padding) {
  if (padding.padList.size() == 8 && !padding.paddedInputDims.empty()) return true;
  KREO_LOG_FAILED(DEBUG, 8, ==, padding.padList.size())
      << "Explicit padding needs a before/after pair for each of the four dimensions";
  return false;
}

// The fused chain after its main node: per-channel scale, bias, requantize (into `requantized`
// extents), then the optional batch-to-space step; returns the last node, 0 on failure.
struct ChainTail {
  osprin_Per_Channel_Bool channelScale;
  // Bias value, then its minimum and maximum. Any size other than three means the chain gets no
  // bias step.
  Inputs biasInputs;
  // Shared by the channel scale and the bias, which both keep the main node's extents and 4-byte
  // elements.
  Outputs accumulatorOutputs;
  // One-byte elements with the main node's extents. These differ from the host output's while a
  // batch-to-space step is still to come.
  osprin_nn_output requantized;
  // The host output's range, handed to the requantize node as its target.
  osprin_nn_input outMin;
  osprin_nn_input outMax;
};

// Every failure line of the chains names the node the library refused as `node`, whichever
// step it was: "failed 0 != node (0 != 0): <what>". The channel scale and the batch-to-space
// step fail without a line of their own.
uint32_t appendChainTail(OsprinModel* model, uint32_t last, const ChainTail& tail) {
  // The steps run in a fixed order: scale and bias work on 32-bit accumulators, so both must come
  // before the requantize node narrows them to 8 bits. Each step reads the node before it through
  // `last`.
  if (tail.channelScale.perChannel) {
    last = model->addOperationInternal(
        OP_QuantizedChannelScale_32, NN_PAD_NA,
        {{last, 0}, tail.channelScale.channelScale, {last, 1}, {last, 2}}, tail.accumulatorOutputs);
    if (last == 0) return 0;
  }
  if (tail.biasInputs.size() == 3) {
    // The node takes both values first and then both ranges, so the bias triple is split: entry 0
    // goes in position 1, entries 1 and 2 in positions 4 and 5.
    const uint32_t node = model->addOperationInternal(OP_QuantizedBiasAdd_32, NN_PAD_NA,
                                                      {{last, 0},
                                                       tail.biasInputs[0],
                                                       {last, 1},
                                                       {last, 2},
                                                       tail.biasInputs[1],
                                                       tail.biasInputs[2]},
                                                      tail.accumulatorOutputs);
    if (node == 0) {
      KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding bias operation";
      return 0;
    }
    last = node;
  }
  // Five inputs: the accumulator triple, whose range says what the 32-bit values mean, then the
  // range the 8-bit result must be expressed in.
  const uint32_t node = model->addOperationInternal(
      OP_Requantize_32to8, NN_PAD_NA, concat(tripleOf(last), {tail.outMin, tail.outMax}),
      withRange(tail.requantized));
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding requantize operation";
  }
  return node;
}

// The bounds from setupActivationArgs follow the triple, so OP_QuantizedReluMax_8 gets four inputs
// (value, minimum, maximum, 6.0) and OP_QuantizedClamp_8 five. Returns 0 on failure, like
// addOperationInternal.
uint32_t appendActivation(OsprinModel* model, uint32_t last, op_type_enum activation,
                          const Inputs& arguments, const Outputs& outputs) {
  const uint32_t node = model->addOperationInternal(activation, NN_PAD_NA,
                                                    concat(tripleOf(last), arguments), outputs);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding activation operation";
  }
  return node;
}

}  // namespace

osprin_nn_input OsprinModel::getPadFloatTensor(op_type_enum op) {
  // Padding must never win a maximum; everywhere else it stands for zero.
  return op == OP_QuantizedMaxPool_8 ? getNegativeInfinity() : getZeroFloat();
}

// Emits main node, optional bias, requantize and optional activation, then registers the host
// output with the last of them. A false return does not take back nodes already emitted; prepare
// clears the whole model when building fails.
bool OsprinModel::addFusedQuant8Operation(op_type_enum op, osprin_nn_padding_type padding,
                                          const std::vector<osprin_nn_input>& biasInputs,
                                          op_type_enum activation,
                                          const std::vector<osprin_nn_input>& inputs,
                                          const std::vector<uint32_t>& outputs) {
  if (!hasOneOutput(outputs)) return false;
  const Inputs arguments = setupActivationArgs(activation);
  const osprin_nn_input outMin = getQuantizationMin(outputs[0]);
  const osprin_nn_input outMax = getQuantizationMax(outputs[0]);
  const osprin_nn_output descriptor = getOutputDescriptor(outputs[0]);
  const osprin_nn_output d8 = withElementSize(descriptor, 1);
  // The main node writes 32-bit sums with the host output's extents; only the requantize node
  // brings them down to d8.
  const Outputs accumulators = withRange(withElementSize(descriptor, 4));

  const uint32_t node = addOperationInternal(op, padding, inputs, accumulators);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
    return false;
  }
  uint32_t last = appendChainTail(this, node, {{}, biasInputs, accumulators, d8, outMin, outMax});
  if (last == 0) return false;
  // Without an activation the requantize node already has the host output's extents, element size
  // and range, so it can be the registered producer itself.
  if (activation != OP_Identity) {
    last = appendActivation(this, last, activation, arguments, withRange(d8));
    if (last == 0) return false;
  }
  return registerOsprinInputs(outputs, last);
}

// For operations that write their 8-bit result directly: there is no accumulator, bias or
// requantize step, and the main node and the activation share the same output descriptors. An
// explicit pad list puts a pad node in front.
bool OsprinModel::addQuant8OperationWithActivationPadding(
    op_type_enum op, const padding_Parameters& padding, op_type_enum activation,
    const std::vector<osprin_nn_input>& inputs, const std::vector<uint32_t>& outputs) {
  const Outputs nodeOutputs = getOsprinOutputs(outputs);
  const Inputs arguments = setupActivationArgs(activation);
  Inputs operationInputs = inputs;
  osprin_nn_padding_type operationPadding = padding.paddingType;

  if (!padding.padList.empty()) {
    if (!validPadList(padding)) return false;
    const osprin_nn_input padConstant = createPadConstant(this, padding.padList);
    const osprin_nn_input padValue = getPadFloatTensor(op);
    // Where the padded input triple sits in the operation's inputs.
    std::vector<size_t> positions;
    // Pooling takes the input triple together, while these convolutions have other inputs between
    // the value and its range. Any other operation leaves the positions empty and is refused when
    // it comes with a pad list.
    if (op == OP_QuantizedMaxPool_8 || op == OP_QuantizedAvgPool_8) {
      positions = {0, 1, 2};
    } else if (op == OP_QuantizedGroupedConv2d_8 || op == OP_QuantizedDilatedConv2d_8) {
      positions = {0, 3, 4};
    }
    // The empty test must come first, since back() on an empty vector is undefined. The last
    // position is the largest, so checking it covers the others.
    if (positions.empty() || inputs.size() <= positions.back()) {
      KREO_LOG_AT(DEBUG) << "input parameter size not valid";
      return false;
    }
    const uint32_t node = addOperationInternal(
        OP_QuantizedPad_8, NN_PAD_NA,
        {inputs[positions[0]], inputs[positions[1]], inputs[positions[2]], padConstant, padValue},
        withRange(make_osprin_nn_output(padding.paddedInputDims, 1)));
    if (node == 0) {
      KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
      return false;
    }
    // Pad output i replaces the input at positions[i]: for a grouped convolution, inputs 0, 3 and
    // 4 become pad outputs 0, 1 and 2, and the rest stay as handed in.
    for (size_t i = 0; i < positions.size(); ++i) {
      operationInputs[positions[i]] = {node, static_cast<uint32_t>(i)};
    }
    // The pad node has already added the border, so the operation must not pad again.
    operationPadding = NN_PAD_VALID;
  }

  const uint32_t node = addOperationInternal(op, operationPadding, operationInputs, nodeOutputs);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
    return false;
  }
  // The activation node always follows (an identity when there is none): it is the one
  // producer the host output is registered with.
  const uint32_t last = appendActivation(this, node, activation, arguments, nodeOutputs);
  if (last == 0) return false;
  return registerOsprinInputs(outputs, last);
}

// The full chain: space-to-batch or explicit pad, main node, channel scale, bias, requantize,
// batch-to-space, activation. A dilated call takes the first branch and never looks at the pad
// list.
bool OsprinModel::addFusedQuant8ChannelScalePaddingOperation(
    op_type_enum op, const padding_Parameters& padding, const osprin_Per_Channel_Bool& channelScale,
    const std::vector<osprin_nn_input>& biasInputs, op_type_enum activation,
    const std::vector<osprin_nn_input>& inputs, const std::vector<uint32_t>& outputs,
    const std::vector<std::vector<uint32_t>>& intermediateShapes) {
  if (!hasOneOutput(outputs)) return false;
  const Inputs arguments = setupActivationArgs(activation);
  const osprin_nn_input outMin = getQuantizationMin(outputs[0]);
  const osprin_nn_input outMax = getQuantizationMax(outputs[0]);
  const osprin_nn_output descriptor = getOutputDescriptor(outputs[0]);
  const osprin_nn_output d8 = withElementSize(descriptor, 1);
  // Exactly two shapes select the dilated path: the main node's input extents after
  // space-to-batch, then its output extents before batch-to-space.
  const bool dilated = intermediateShapes.size() == 2;
  // Inputs: t(0), filter, min(0), max(0), filter min, filter max, stride [, block,
  // space paddings, crops].
  const size_t needed = dilated ? 10 : 7;
  // Covers the highest index used below: crops at 9 when dilated, stride at 6 otherwise. A dilated
  // call with nine inputs is refused here instead of reading past the end.
  if (inputs.size() < needed) {
    KREO_LOG_FAILED(DEBUG, needed, <=, inputs.size()) << "input parameter size not valid";
    return false;
  }

  Outputs accumulators = withRange(withElementSize(descriptor, 4));
  osprin_nn_output requantized = d8;
  Inputs operationInputs = inputs;
  osprin_nn_padding_type operationPadding = padding.paddingType;
  if (dilated) {
    const uint32_t node = addOperationInternal(
        OP_SpaceToBatchND_8, NN_PAD_NA, {inputs[0], inputs[7], inputs[8], inputs[2], inputs[3]},
        withRange(make_osprin_nn_output(intermediateShapes[0], 1)));
    if (node == 0) {
      KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding SpaceToBatchND_8";
      return false;
    }
    // The main node now works on the rearranged batches, so the host extents no longer fit it.
    // With block 2x2 and no crops, a 1x8x8x16 host output is computed as 4x4x4x16 and folded back
    // at the end.
    accumulators = withRange(make_osprin_nn_output(intermediateShapes[1], 4));
    requantized = make_osprin_nn_output(intermediateShapes[1], 1);
    // Block, space paddings and crops belong to the two rearranging nodes, so the main node gets
    // only the first seven inputs, with the tensor triple replaced.
    operationInputs = {{node, 0}, inputs[1], {node, 1}, {node, 2}, inputs[4], inputs[5], inputs[6]};
    operationPadding = NN_PAD_VALID;
  } else if (!padding.padList.empty()) {
    if (!validPadList(padding)) return false;
    const osprin_nn_input padConstant = createPadConstant(this, padding.padList);
    const uint32_t node = addOperationInternal(
        OP_QuantizedPad_8, NN_PAD_NA, {inputs[0], inputs[2], inputs[3], padConstant},
        withRange(make_osprin_nn_output(padding.paddedInputDims, 1)));
    if (node == 0) {
      KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
      return false;
    }
    // Here the range sits at positions 2 and 3, right after the filter, not at 3 and 4 as in the
    // method above.
    operationInputs[0] = {node, 0};
    operationInputs[2] = {node, 1};
    operationInputs[3] = {node, 2};
    operationPadding = NN_PAD_VALID;
  }
  const uint32_t node = addOperationInternal(op, operationPadding, operationInputs, accumulators);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding base operation";
    return false;
  }

  uint32_t last = appendChainTail(
      this, node, {channelScale, biasInputs, accumulators, requantized, outMin, outMax});
  if (last == 0) return false;
  if (dilated) {
    // Requantizing came first, so this node moves 8-bit values and passes on the requantized
    // range. Its output has the host extents again, which the activation and the registration
    // need.
    last = addOperationInternal(OP_BatchToSpaceND_8, NN_PAD_NA,
                                {{last, 0}, inputs[7], inputs[9], {last, 1}, {last, 2}},
                                withRange(d8));
    if (last == 0) return false;
  }
  if (activation != OP_Identity) {
    last = appendActivation(this, last, activation, arguments, withRange(d8));
    if (last == 0) return false;
  }
  return registerOsprinInputs(outputs, last);
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
