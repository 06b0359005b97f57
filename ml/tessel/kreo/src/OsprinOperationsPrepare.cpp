// The lowering table, the helpers every lowering family shares, and the single-node
// activations and conversions.
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsPrepare"

#include "OsprinOperationsPrepare.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "OsprinLog.h"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

using prepare::Indices;
using LoweringFn = bool (*)(const Indices&, const Indices&, OsprinModel*);

// One operation with the operand types it accepts. buildTable turns a row into one key per type,
// so the ADD row with Q8 and Q8S becomes two keys that share prepare::add. An initializer_list
// does not own its elements, so the rows stay inside buildTable, and the table takes its own key
// values and function wrapper.
struct TableRow {
  OperationType operation;
  std::initializer_list<OperandType> operands;
  LoweringFn lowering;
};

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;

// Every operand index the host gave the operation must name a row of the operand table
// before a lowering may read it; a malformed host graph then fails instead of reading past
// the table.
bool indicesAreValid(const Indices& ins, const Indices& outs, const OsprinModel* model) {
  // Only the indices present are checked, so an empty list passes. A lowering must still test how
  // many inputs and outputs it got before it reads a position.
  for (const Indices* list : {&ins, &outs}) {
    for (uint32_t index : *list) {
      if (!model->isValidOperand(index)) {
        KREO_LOG_FAILED(DEBUG, index, <, model->getNumOperands()) << "Operand index out of range";
        return false;
      }
    }
  }
  return true;
}

// Puts the checks in front of a lowering through the order of the && chain: a null model ends the
// call before indicesAreValid dereferences it, and a bad index ends it before the lowering can add
// anything to the model.
OperationFunction guarded(LoweringFn lowering) {
  // The function pointer is captured by value because the closure is stored in the table and
  // outlives this call.
  return [lowering](const Indices& ins, const Indices& outs, OsprinModel* model) {
    return model != nullptr && indicesAreValid(ins, outs, model) && lowering(ins, outs, model);
  };
}

OperationPrepareTable buildTable() {
  using OT = OperationType;
  const TableRow rows[] = {
      {OT::ADD, {Q8, Q8S}, prepare::add},
      {OT::AVERAGE_POOL_2D, {Q8, Q8S}, prepare::average_pool_2d},
      {OT::CONCATENATION, {Q8, Q8S}, prepare::concatenation},
      {OT::CONV_2D, {Q8, Q8S}, prepare::conv_2d},
      {OT::DEPTHWISE_CONV_2D, {Q8, Q8S}, prepare::depthwise_conv_2d},
      {OT::DEPTH_TO_SPACE, {Q8, Q8S}, prepare::depth_to_space},
      {OT::DEQUANTIZE, {Q8, Q8S}, prepare::dequantize},
      {OT::FULLY_CONNECTED, {Q8, Q8S}, prepare::fully_connected},
      {OT::L2_NORMALIZATION, {Q8, Q8S}, prepare::l2_normalization},
      {OT::LOGISTIC, {Q8, Q8S}, prepare::logistic},
      {OT::MAX_POOL_2D, {Q8, Q8S}, prepare::max_pool_2d},
      {OT::MUL, {Q8, Q8S}, prepare::mul},
      {OT::RELU, {Q8, Q8S}, prepare::relu},
      {OT::RELU1, {Q8, Q8S}, prepare::relu1},
      {OT::RELU6, {Q8, Q8S}, prepare::relu6},
      {OT::RESHAPE, {Q8, Q8S}, prepare::reshape},
      {OT::RESIZE_BILINEAR, {Q8, Q8S}, prepare::resize_bilinear},
      {OT::SOFTMAX, {Q8, Q8S}, prepare::softmax},
      {OT::SPACE_TO_DEPTH, {Q8, Q8S}, prepare::space_to_depth},
      {OT::TANH, {Q8, Q8S}, prepare::tanh},
      {OT::BATCH_TO_SPACE_ND, {Q8, Q8S}, prepare::batch_to_space_nd},
      {OT::MEAN, {Q8, Q8S}, prepare::mean},
      {OT::PAD, {Q8, Q8S}, prepare::pad},
      {OT::SPACE_TO_BATCH_ND, {Q8, Q8S}, prepare::space_to_batch_nd},
      {OT::SQUEEZE, {Q8, Q8S}, prepare::squeeze},
      {OT::STRIDED_SLICE, {Q8, Q8S}, prepare::strided_slice},
      {OT::SUB, {Q8, Q8S}, prepare::subtract},
      {OT::TRANSPOSE, {Q8, Q8S}, prepare::transpose},
      {OT::ARGMAX, {Q8, Q8S}, prepare::argmax},
      {OT::ARGMIN, {Q8, Q8S}, prepare::argmin},
      {OT::AXIS_ALIGNED_BBOX_TRANSFORM,
       {OperandType::TENSOR_QUANT16_ASYMM},
       prepare::axis_aligned_bbox_transform},
      {OT::BOX_WITH_NMS_LIMIT, {Q8, Q8S}, prepare::box_with_nms_limit},
      {OT::CAST,
       {Q8, Q8S, OperandType::TENSOR_FP32, OperandType::TENSOR_INT32,
        OperandType::TENSOR_QUANT8_SYMM, OperandType::TENSOR_BOOL8,
        OperandType::TENSOR_QUANT16_ASYMM, OperandType::TENSOR_QUANT16_SYMM},
       prepare::cast},
      {OT::CHANNEL_SHUFFLE, {Q8, Q8S}, prepare::channel_shuffle},
      {OT::EQUAL, {Q8, Q8S}, prepare::equal},
      {OT::EXPAND_DIMS, {Q8, Q8S}, prepare::expand_dims},
      {OT::GATHER, {Q8, Q8S}, prepare::gather},
      {OT::GENERATE_PROPOSALS, {Q8, Q8S}, prepare::generate_proposal},
      {OT::GREATER, {Q8, Q8S}, prepare::greater},
      {OT::GREATER_EQUAL, {Q8, Q8S}, prepare::greater_equal},
      {OT::GROUPED_CONV_2D, {Q8, Q8S}, prepare::grouped_conv_2d},
      {OT::HEATMAP_MAX_KEYPOINT, {Q8, Q8S}, prepare::heatmap_max_keypoint},
      {OT::LESS, {Q8, Q8S}, prepare::less},
      {OT::LESS_EQUAL, {Q8, Q8S}, prepare::less_equal},
      {OT::MAXIMUM, {Q8, Q8S}, prepare::maximum},
      {OT::MINIMUM, {Q8, Q8S}, prepare::minimum},
      {OT::NOT_EQUAL, {Q8, Q8S}, prepare::not_equal},
      {OT::PAD_V2, {Q8, Q8S}, prepare::pad_v2},
      {OT::PRELU, {Q8, Q8S}, prepare::prelu},
      {OT::QUANTIZE, {OperandType::TENSOR_FP32}, prepare::quantize},
      {OT::QUANTIZED_16BIT_LSTM, {Q8, Q8S}, prepare::quantized_16bit_lstm},
      {OT::REDUCE_MAX, {Q8, Q8S}, prepare::reduce_max},
      {OT::REDUCE_MIN, {Q8, Q8S}, prepare::reduce_min},
      // The signed sum lowers as the unsigned one does (signed tensors travel unsigned with
      // the same real range); without this key the support query would accept a signed sum
      // that compilation then refuses.
      {OT::REDUCE_SUM, {Q8, Q8S}, prepare::reduce_sum},
      {OT::ROI_ALIGN, {Q8, Q8S}, prepare::roi_align},
      {OT::SELECT, {OperandType::TENSOR_BOOL8}, prepare::select},
      {OT::SLICE, {Q8, Q8S}, prepare::slice},
      {OT::SPLIT, {Q8, Q8S}, prepare::split},
      {OT::TILE, {Q8, Q8S}, prepare::tile},
      {OT::TOPK_V2, {Q8, Q8S}, prepare::topk},
      {OT::TRANSPOSE_CONV_2D, {Q8, Q8S}, prepare::transpose_conv_2d},
      {OT::RESIZE_NEAREST_NEIGHBOR, {Q8, Q8S}, prepare::resize_nearest_neighbor},
      {OT::QUANTIZED_LSTM, {Q8S}, prepare::quantized_lstm},
      {OT::HARD_SWISH, {Q8, Q8S}, prepare::hard_swish},
      // The OEM operations are keyed by their second input's type.
      {OT::OEM_LSTM, {Q8}, prepare::oemLstm},
      {OT::OEM_SPLIT, {Q8}, prepare::oemSplit},
  };
  OperationPrepareTable table;
  for (const TableRow& row : rows) {
    for (OperandType operand : row.operands) {
      table.emplace(OperationKey{row.operation, operand}, guarded(row.lowering));
    }
  }
  return table;
}

}  // namespace

const OperationPrepareTable& getOperationPrepareTable() {
  // The static is built on the first call, and C++ makes concurrent first callers wait until
  // buildTable has returned. Later calls hand out the same const table, so callers may keep the
  // reference but do not own it.
  static const OperationPrepareTable table = buildTable();
  return table;
}

namespace prepare {

// ---- Shared helpers ------------------------------------------------------------------------

Inputs triple(OsprinModel* model, uint32_t index) {
  // The result has a fixed layout: tensor at 0, minimum at 1, maximum at 2. The convolution
  // lowerings index bias triples by these positions.
  Inputs inputs;
  appendTriple(model, index, &inputs);
  return inputs;
}

void appendTriple(OsprinModel* model, uint32_t index, Inputs* inputs) {
  // One statement each: the three references are created in this order.
  inputs->push_back(model->getTensor(index));
  // The range follows the tensor, so appending to a list that already has entries adds exactly
  // three more, in the order tensor, minimum, maximum.
  appendRange(model, index, inputs);
}

// Minimum goes before maximum, the order in which the lowerings build their node inputs. It is
// separate from appendTriple for nodes whose tensor reference is already in the list.
void appendRange(OsprinModel* model, uint32_t index, Inputs* inputs) {
  inputs->push_back(model->getQuantizationMin(index));
  inputs->push_back(model->getQuantizationMax(index));
}

osprin_nn_input int32Scalar(OsprinModel* model, int32_t value) {
  // memcpy gives the integer's bytes in host byte order without an aliasing cast; the constant is
  // a 1x1x1x1 tensor of 4 bytes.
  uint8_t bytes[sizeof(int32_t)];
  std::memcpy(bytes, &value, sizeof(bytes));
  return model->createTensorInternal(1, 1, 1, 1, bytes, sizeof(bytes));
}

// The values lie along the last dimension, and the length is given in bytes: three values make a
// 1x1x1x3 tensor of 12 bytes.
osprin_nn_input int32List(OsprinModel* model, const std::vector<int32_t>& values) {
  return model->createTensorInternal(1, 1, 1, static_cast<uint32_t>(values.size()),
                                     reinterpret_cast<const uint8_t*>(values.data()),
                                     values.size() * sizeof(int32_t));
}

namespace {

// Common body of the typed readers. T fixes the width asked of readScalar, and a false result
// means the lowering has to give up, as the value cannot be relied on.
template <typename T>
bool readParameter(const OsprinModel* model, const Indices& ins, size_t position, T* value) {
  // This must come before ins[position] is evaluated: guarded() has checked the indices in the
  // list, not how long the list is.
  if (position >= ins.size()) {
    KREO_LOG_FAILED(DEBUG, position, <, ins.size()) << "Missing parameter input";
    return false;
  }
  if (!model->readScalar<T>(ins[position], value)) {
    KREO_LOG_AT(DEBUG) << "Parameter input " << position << " (operand " << ins[position]
                       << ") holds no value of " << sizeof(T) << " bytes";
    return false;
  }
  return true;
}

}  // namespace

bool readInt32(const OsprinModel* model, const Indices& ins, size_t position, int32_t* value) {
  return readParameter(model, ins, position, value);
}

bool readFloat(const OsprinModel* model, const Indices& ins, size_t position, float* value) {
  return readParameter(model, ins, position, value);
}

bool readByte(const OsprinModel* model, const Indices& ins, size_t position, uint8_t* value) {
  return readParameter(model, ins, position, value);
}

bool readFlag(const OsprinModel* model, const Indices& ins, size_t position, bool* value) {
  // The flag is read as a byte, so a host value such as 2 counts as true instead of being stored
  // directly into a bool. On failure the caller's value stays as it was.
  uint8_t byte = 0;
  if (!readByte(model, ins, position, &byte)) return false;
  *value = byte != 0;
  return true;
}

bool readActivation(OsprinModel* model, const Indices& ins, size_t position,
                    op_type_enum* activation) {
  // The integer itself is not used further. Reading it proves that the position exists and holds a
  // 32-bit value before getQuantizedActivation is asked to map that operand to a node type.
  int32_t code = 0;
  if (!readInt32(model, ins, position, &code)) return false;
  *activation = model->getQuantizedActivation(ins[position]);
  return true;
}

// Sets a lower bound only, so extra inputs are accepted. Operations whose host forms differ by
// input count compare ins.size() with exact numbers instead.
bool hasInputs(const Indices& ins, size_t count) {
  if (ins.size() >= count) return true;
  KREO_LOG_FAILED(DEBUG, count, <=, ins.size()) << "Too few inputs for this operation";
  return false;
}

bool hasOutputs(const Indices& outs, size_t count) {
  if (outs.size() >= count) return true;
  KREO_LOG_FAILED(DEBUG, count, <=, outs.size()) << "Too few outputs for this operation";
  return false;
}

int32_t rankOf(const OsprinModel* model, uint32_t index) {
  // Counts the dimensions the shape lists now; the axis helpers below use such a rank to place an
  // axis among four dimensions.
  return static_cast<int32_t>(model->getShape(index).dimensions.size());
}

// Shifted wide: a host's axis may be any 32-bit value (a far one stays far, and is refused).
static int32_t shiftedAxis(int32_t axis, int32_t shift) {
  // With rank 3 the shift is 1, and an axis of INT32_MAX would overflow if added in 32 bits. In 64
  // bits the sum is exact, and the clamp brings it back to INT32_MAX, so it cannot wrap round to a
  // negative axis.
  const int64_t shifted = int64_t{axis} + shift;
  return static_cast<int32_t>(std::clamp<int64_t>(shifted, INT32_MIN, INT32_MAX));
}

// Maps a host axis to its place in a four-dimensional shape where lower ranks are aligned to the
// right. For rank 3, axis 0 becomes 1 and axis 2 becomes 3; axis -1 counts from the end whatever
// the rank is, so it becomes 3 as well. The result is not checked here, so an axis out of range
// stays out of range.
int32_t wrapAxis(int32_t axis, int32_t rank) {
  return axis < 0 ? shiftedAxis(axis, 4) : shiftedAxis(axis, 4 - rank);
}

// Shifts as wrapAxis does for axes from the front, but leaves negative ones alone, as they already
// count from the end: for rank 2, axis 1 becomes 3 while -1 stays -1.
int32_t keepNegativeAxis(int32_t axis, int32_t rank) {
  return axis < 0 ? axis : shiftedAxis(axis, 4 - rank);
}

// ---- Single-node activations and conversions -------------------------------------------------

bool relu(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1)) return false;
  // The node gets the tensor with its range and no bounds, since the lower limit of zero belongs
  // to the operation itself.
  return model->addBasicOperation(OP_QuantizedRelu_8, NN_PAD_NA, triple(model, ins[0]), outs);
}

bool relu1(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1)) return false;
  // The bounds are created between the tensor and its range, as the fused RELU1 does.
  Inputs inputs{model->getTensor(ins[0])};
  osprin_nn_input lower = model->createFloatConstant(-1.0f);
  osprin_nn_input upper = model->createFloatConstant(1.0f);
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  // The bounds are created before the range but enter the list after it: the input order is
  // tensor, minimum, maximum, lower, upper.
  inputs.push_back(lower);
  inputs.push_back(upper);
  return model->addBasicOperation(OP_QuantizedClamp_8, NN_PAD_NA, inputs, outs);
}

bool relu6(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1)) return false;
  Inputs inputs{model->getTensor(ins[0])};
  // Like the bounds in relu1, the limit is created before the range references and appended after
  // them. Only the upper limit is passed, because the zero below is part of the operation.
  osprin_nn_input bound = model->createFloatConstant(6.0f);
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  inputs.push_back(bound);
  return model->addBasicOperation(OP_QuantizedReluMax_8, NN_PAD_NA, inputs, outs);
}

bool logistic(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1)) return false;
  return model->addBasicOperation(OP_QuantizedLogistic_8, NN_PAD_NA, triple(model, ins[0]), outs);
}

bool dequantize(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1)) return false;
  // The range goes in with the tensor because the integers alone do not say which real values they
  // stand for.
  return model->addBasicOperation(OP_Dequantize, NN_PAD_NA, triple(model, ins[0]), outs);
}

bool quantize(const Indices& ins, const Indices& outs, OsprinModel* model) {
  // The output count is checked here too, because the range below is read from outs[0].
  if (!hasInputs(ins, 1) || !hasOutputs(outs, 1)) return false;
  // The float input has no range: the node quantizes into the output's declared range.
  Inputs inputs{model->getTensor(ins[0])};
  inputs.push_back(model->getQuantizationMin(outs[0]));
  inputs.push_back(model->getQuantizationMax(outs[0]));
  return model->addBasicOperation(OP_Quantize, NN_PAD_NA, inputs, outs);
}

}  // namespace prepare

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
