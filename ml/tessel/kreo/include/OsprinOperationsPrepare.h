// The lowerings: one function per host operation family (namespace `prepare`), and the
// process-wide table that maps an (operation type, operand type) key to its lowering.
//
// A lowering translates one host operation that the support query accepted into DSP nodes:
// it reads the operation's operands through the model, creates the constant inputs the DSP
// node needs and ends with one call of the model's emission functions, whose result it
// returns. It never decides whether the DSP can run the operation.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {

using OperationPrepareTable = std::map<OperationKey, OperationFunction>;

// Built on first use (thread-safe), read-only afterwards.
const OperationPrepareTable& getOperationPrepareTable();

namespace prepare {

using Indices = std::vector<uint32_t>;

#define KREO_DECLARE_LOWERING(name) \
  bool name(const Indices& ins, const Indices& outs, OsprinModel* model);

// Activations and conversions with a single node.
KREO_DECLARE_LOWERING(relu)
KREO_DECLARE_LOWERING(relu1)
KREO_DECLARE_LOWERING(relu6)
KREO_DECLARE_LOWERING(logistic)
KREO_DECLARE_LOWERING(dequantize)
KREO_DECLARE_LOWERING(quantize)

// Convolutions and fully connected layers.
KREO_DECLARE_LOWERING(conv_2d)
KREO_DECLARE_LOWERING(depthwise_conv_2d)
KREO_DECLARE_LOWERING(fully_connected)
KREO_DECLARE_LOWERING(grouped_conv_2d)
KREO_DECLARE_LOWERING(transpose_conv_2d)

// Pooling, activations, normalization and element-wise operations.
KREO_DECLARE_LOWERING(average_pool_2d)
KREO_DECLARE_LOWERING(max_pool_2d)
KREO_DECLARE_LOWERING(softmax)
KREO_DECLARE_LOWERING(tanh)
KREO_DECLARE_LOWERING(hard_swish)
KREO_DECLARE_LOWERING(prelu)
KREO_DECLARE_LOWERING(l2_normalization)
KREO_DECLARE_LOWERING(add)
KREO_DECLARE_LOWERING(mul)
KREO_DECLARE_LOWERING(subtract)
KREO_DECLARE_LOWERING(maximum)
KREO_DECLARE_LOWERING(minimum)
KREO_DECLARE_LOWERING(equal)
KREO_DECLARE_LOWERING(not_equal)
KREO_DECLARE_LOWERING(less)
KREO_DECLARE_LOWERING(less_equal)
KREO_DECLARE_LOWERING(greater)
KREO_DECLARE_LOWERING(greater_equal)
KREO_DECLARE_LOWERING(select)
KREO_DECLARE_LOWERING(cast)

// Tensor-shape operations.
KREO_DECLARE_LOWERING(reshape)
KREO_DECLARE_LOWERING(squeeze)
KREO_DECLARE_LOWERING(expand_dims)
KREO_DECLARE_LOWERING(pad)
KREO_DECLARE_LOWERING(pad_v2)
KREO_DECLARE_LOWERING(transpose)
KREO_DECLARE_LOWERING(space_to_batch_nd)
KREO_DECLARE_LOWERING(batch_to_space_nd)
KREO_DECLARE_LOWERING(depth_to_space)
KREO_DECLARE_LOWERING(space_to_depth)
KREO_DECLARE_LOWERING(concatenation)
KREO_DECLARE_LOWERING(split)
KREO_DECLARE_LOWERING(slice)
KREO_DECLARE_LOWERING(strided_slice)
KREO_DECLARE_LOWERING(tile)
KREO_DECLARE_LOWERING(gather)
KREO_DECLARE_LOWERING(mean)
KREO_DECLARE_LOWERING(reduce_min)
KREO_DECLARE_LOWERING(reduce_max)
KREO_DECLARE_LOWERING(reduce_sum)
KREO_DECLARE_LOWERING(argmax)
KREO_DECLARE_LOWERING(argmin)
KREO_DECLARE_LOWERING(channel_shuffle)
KREO_DECLARE_LOWERING(topk)
KREO_DECLARE_LOWERING(resize_bilinear)
KREO_DECLARE_LOWERING(resize_nearest_neighbor)

// Recurrent and OEM operations.
KREO_DECLARE_LOWERING(quantized_16bit_lstm)
KREO_DECLARE_LOWERING(quantized_lstm)
KREO_DECLARE_LOWERING(oemLstm)
KREO_DECLARE_LOWERING(oemSplit)

// Detection.
KREO_DECLARE_LOWERING(roi_align)
KREO_DECLARE_LOWERING(generate_proposal)
KREO_DECLARE_LOWERING(box_with_nms_limit)
KREO_DECLARE_LOWERING(axis_aligned_bbox_transform)
KREO_DECLARE_LOWERING(heatmap_max_keypoint)

#undef KREO_DECLARE_LOWERING

// True when CAST has a DSP node for this pair of types (the support check asks it too).
bool lowersCast(OperandType from, OperandType to);

// ---- Helpers the lowering families share ---------------------------------------------------

using Inputs = std::vector<osprin_nn_input>;

// The operand's triple: tensor, minimum, maximum, looked up in that order.
Inputs triple(OsprinModel* model, uint32_t index);
// Appends the operand's triple, or only its range, to `inputs`.
void appendTriple(OsprinModel* model, uint32_t index, Inputs* inputs);
void appendRange(OsprinModel* model, uint32_t index, Inputs* inputs);
// A 1x1x1x1 int32 constant.
osprin_nn_input int32Scalar(OsprinModel* model, int32_t value);
// A 1x1x1xN int32 constant (N = 0 gives an empty constant).
osprin_nn_input int32List(OsprinModel* model, const std::vector<int32_t>& values);

// Constant scalar parameters at position `position` of the input list. False, with one debug
// line, when the position is missing or the operand holds too few bytes: the value is never
// read past the operand's data.
bool readInt32(const OsprinModel* model, const Indices& ins, size_t position, int32_t* value);
bool readFloat(const OsprinModel* model, const Indices& ins, size_t position, float* value);
// The first byte, as it stands and as a flag (layout and alignment parameters).
bool readByte(const OsprinModel* model, const Indices& ins, size_t position, uint8_t* value);
bool readFlag(const OsprinModel* model, const Indices& ins, size_t position, bool* value);
// The activation node of the activation code at `position`.
bool readActivation(OsprinModel* model, const Indices& ins, size_t position,
                    op_type_enum* activation);
// True when the operation has at least `count` inputs; a debug line otherwise.
bool hasInputs(const Indices& ins, size_t count);
bool hasOutputs(const Indices& outs, size_t count);

// Rank of the operand's declared shape.
int32_t rankOf(const OsprinModel* model, uint32_t index);

// Host axes counted again for a tensor right-aligned into four dimensions.
int32_t wrapAxis(int32_t axis, int32_t rank);          // negative axes count from the end
int32_t keepNegativeAxis(int32_t axis, int32_t rank);  // negative axes pass unchanged

}  // namespace prepare

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
