// Weight and filter re-layout: host weights arrive in the host's layouts and the DSP nodes
// want others. Quantized weights are loaded unchanged and re-laid by a DSP transpose node
// (signed ones then cast to unsigned), depthwise filters only get a new shape, float weights
// are re-laid here, and the eight 16-bit LSTM matrices are merged into one, once per model.
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include <cstring>

#include "OsprinLog.h"
#include "OsprinOperationsPrepare.h"
#include "OsprinUtils.h"
#include "OsprinWeights.h"

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

bool isEightBit(OperandType type) {
  return type == OperandType::TENSOR_QUANT8 || type == OperandType::TENSOR_QUANT8_SIGNED ||
         type == OperandType::TENSOR_QUANT8_SYMM ||
         type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL;
}

// The operand's declared extents as four; empty (with the line) above rank 4.
std::vector<uint32_t> fourDimensions(const OperandInfo& row) {
  std::vector<uint32_t> dims = getAlignedDimensions(row.originalDimensions, 4);
  if (dims.empty()) {
    KREO_LOG_FAILED(DEBUG, 0ul, !=, dims.size()) << "Need at most 4 dimensions";
  }
  return dims;
}

uint64_t elementCount(const std::vector<uint32_t>& dims) {
  uint64_t count = 1;
  for (uint32_t d : dims) count *= d;
  return count;
}

// The constant's bytes must cover its extents: a node never reads past the operand's data.
bool holdsElements(const OperandInfo& row, uint64_t count, uint32_t elementSize) {
  if (row.buffer != nullptr && row.length >= count * elementSize) return true;
  KREO_LOG_FAILED(DEBUG, count * elementSize, <=, row.length)
      << "Weight operand holds fewer bytes than its extents need";
  return false;
}

// A transpose node over 8-bit data with the weights' range; returns its node id, 0 on failure.
uint32_t appendTranspose(OsprinModel* model, osprin_nn_input data,
                         const std::vector<int32_t>& permutation, osprin_nn_input min,
                         osprin_nn_input max, const std::vector<uint32_t>& relaid,
                         bool noSignedConversion) {
  const osprin_nn_input permutationConstant = prepare::int32List(model, permutation);
  return model->addOperationInternal(
      OP_QuantizedTranspose_8, NN_PAD_NA, {data, permutationConstant, min, max},
      {make_osprin_nn_output(relaid, 1), rangeDescriptor(), rangeDescriptor()}, noSignedConversion);
}

// Element (row, column) of a rows x columns float matrix moves to (column, row).
std::vector<float> transposedFloats(const uint8_t* data, uint64_t rows, uint64_t columns) {
  std::vector<float> source(rows * columns);
  if (!source.empty()) std::memcpy(source.data(), data, source.size() * sizeof(float));
  std::vector<float> result(source.size());
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < columns; ++c) result[c * rows + r] = source[r * columns + c];
  }
  return result;
}

osprin_nn_input floatConstant(OsprinModel* model, const std::vector<uint32_t>& shape,
                              const std::vector<float>& values) {
  return model->createTensorInternal(shape[0], shape[1], shape[2], shape[3],
                                     reinterpret_cast<const uint8_t*>(values.data()),
                                     values.size() * sizeof(float));
}

// Signed (and symmetric) 8-bit weights reach the DSP as unsigned ones: the cast reads the
// re-laid tensor through the row, with the row's range. Like every cast of an operand it is
// described by the operand's own descriptor; the DSP takes that as the room for its output,
// which keeps the re-laid extents it reads.
osprin_nn_input castToUnsigned(OsprinModel* model, uint32_t index, osprin_nn_input relaid) {
  OperandInfo& row = model->getOperandInfo(index);
  row.osprin_input = relaid;
  const uint32_t cast = model->addQuantizedCastOp(row, OP_CastSignedToUnsigned8);
  if (cast == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, cast) << "Error adding weight cast operation";
    return kNoReference;
  }
  return {cast, 0};
}

}  // namespace

bool copyUnitIntoWeights(const OperandInfo& unit, uint32_t rowOffset, uint32_t columnOffset,
                         uint32_t mergedRows, uint32_t mergedColumns,
                         std::vector<uint8_t>* merged) {
  if (unit.dimensions.size() != 2) {
    KREO_LOG_FAILED(DEBUG, 2u, ==, unit.dimensions.size()) << "LSTM weights must be 2-D";
    return false;
  }
  const uint64_t rows = unit.dimensions[0];
  const uint64_t columns = unit.dimensions[1];
  if (uint64_t{rowOffset} + rows > mergedRows || uint64_t{columnOffset} + columns > mergedColumns) {
    KREO_LOG_AT(DEBUG) << "LSTM weights of " << rows << "x" << columns << " at (" << rowOffset
                       << ", " << columnOffset << ") do not fit the merged " << mergedRows << "x"
                       << mergedColumns << " matrix";
    return false;
  }
  if (merged->size() < uint64_t{mergedRows} * mergedColumns) {
    KREO_LOG_FAILED(DEBUG, uint64_t{mergedRows} * mergedColumns, <=, merged->size())
        << "Merged LSTM matrix is smaller than its extents";
    return false;
  }
  if (unit.buffer == nullptr || unit.length < rows * columns) {
    KREO_LOG_FAILED(DEBUG, rows * columns, <=, unit.length)
        << "LSTM weights hold fewer bytes than their extents need";
    return false;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    std::memcpy(merged->data() + (rowOffset + r) * mergedColumns + columnOffset,
                unit.buffer + r * columns, columns);
  }
  return true;
}

osprin_nn_input OsprinModel::createConvFilterTensor(uint32_t index) {
  if (!isValidOperand(index)) return kNoReference;
  const OperandInfo& row = operands[index];
  const std::vector<uint32_t> dims = fourDimensions(row);
  if (dims.empty()) return kNoReference;
  const uint32_t o = dims[0], h = dims[1], w = dims[2], i = dims[3];
  if (row.type == OperandType::TENSOR_FP32) {
    if (!holdsElements(row, elementCount(dims), sizeof(float))) return kNoReference;
    // [O, H, W, I] -> [H, W, I, O]: O rows of H*W*I values become H*W*I rows of O.
    const uint64_t k = uint64_t{h} * w * i;
    return floatConstant(this, {h, w, i, o}, transposedFloats(row.buffer, o, k));
  }
  if (!isEightBit(row.type)) {
    KREO_LOG_AT(DEBUG) << "Unsupported convolution filter type " << static_cast<uint32_t>(row.type);
    return kNoReference;
  }
  if (!holdsElements(row, elementCount(dims), 1)) return kNoReference;
  const osprin_nn_input data = createTensorInternal(o, h, w, i, row.buffer, row.length);
  const osprin_nn_input min = getQuantizationMin(index);
  const osprin_nn_input max = getQuantizationMax(index);
  const uint32_t transpose =
      appendTranspose(this, data, {1, 2, 3, 0}, min, max, {h, w, i, o}, true);
  if (transpose == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, transpose) << "Error adding filter transpose operation";
    return kNoReference;
  }
  if (row.type == OperandType::TENSOR_QUANT8_SIGNED ||
      row.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL) {
    return castToUnsigned(this, index, {transpose, 0});
  }
  return {transpose, 0};
}

osprin_nn_input OsprinModel::createDepthwiseFilterTensor(uint32_t index, int depthMultiplier) {
  if (!isValidOperand(index)) return kNoReference;
  const OperandInfo& row = operands[index];
  const std::vector<uint32_t> dims = fourDimensions(row);
  if (dims.empty()) return kNoReference;
  if (depthMultiplier < 0) {
    KREO_LOG_FAILED(DEBUG, depthMultiplier, >=, 0) << "Depth multiplier must not be negative";
    return kNoReference;
  }
  if (!holdsElements(row, elementCount(dims), getSize(row.type))) return kNoReference;
  const uint32_t m = static_cast<uint32_t>(depthMultiplier);
  // [1, H, W, I*m] -> (H, W, I, m): the same bytes, the channels split by multiplier.
  const std::vector<uint32_t> relaid = {dims[1], dims[2], m == 0 ? 0 : dims[3] / m, m};
  const osprin_nn_input filter =
      createTensorInternal(relaid[0], relaid[1], relaid[2], relaid[3], row.buffer, row.length);
  if (row.type != OperandType::TENSOR_QUANT8_SIGNED &&
      row.type != OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL)
    return filter;
  if (isEmpty(filter)) return kNoReference;
  operands[index].osprin_input = filter;
  getQuantizationMin(index);
  getQuantizationMax(index);
  return castToUnsigned(this, index, filter);
}

osprin_nn_input OsprinModel::createFullyConnectedWeightTensor(uint32_t index) {
  if (!isValidOperand(index)) return kNoReference;
  OperandInfo& row = operands[index];
  const bool hasBuffer = row.buffer != nullptr;
  // Weights the model holds itself, as opposed to a graph input, an output or another node's.
  const bool ownConstant = isConstant(index) && hasBuffer;
  // Re-laid once per operand: a second layer over the same weights reuses the result.
  if (ownConstant && !isEmpty(row.osprin_input)) return row.osprin_input;
  const std::vector<uint32_t> dims = fourDimensions(row);
  if (dims.empty()) return kNoReference;
  const uint32_t units = dims[2], size = dims[3];
  if (row.type == OperandType::TENSOR_FP32) {
    if (!hasBuffer) {
      KREO_LOG_AT(DEBUG) << "Requires the operand buffer";
      return kNoReference;
    }
    if (!holdsElements(row, uint64_t{units} * size, sizeof(float))) return kNoReference;
    return floatConstant(this, {1, 1, size, units}, transposedFloats(row.buffer, units, size));
  }
  if (!isEightBit(row.type)) {
    KREO_LOG_AT(DEBUG) << "Unsupported weight type " << static_cast<uint32_t>(row.type);
    return kNoReference;
  }
  const osprin_nn_input min = getQuantizationMin(index);
  const osprin_nn_input max = getQuantizationMax(index);
  osprin_nn_input data = row.osprin_input;
  if (ownConstant) {
    if (!holdsElements(row, uint64_t{units} * size, 1)) return kNoReference;
    data = createTensorInternal(1, 1, units, size, row.buffer, row.length);
  }
  const uint32_t transpose =
      appendTranspose(this, data, {1, 0}, min, max, {1, 1, size, units}, true);
  if (transpose == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, transpose) << "Error adding weight transpose operation";
    return kNoReference;
  }
  row.osprin_input = {transpose, 0};
  // Only the constant made here holds the host's signed bytes. Weights that arrive at run time
  // (a graph input) or from another node already travel unsigned, as every signed tensor does
  // inside the graph: casting them again would flip their top bit back.
  const bool signedBytes = row.type == OperandType::TENSOR_QUANT8_SIGNED ||
                           row.type == OperandType::TENSOR_QUANT8_SYMM;
  if (signedBytes && ownConstant) {
    row.osprin_input = castToUnsigned(this, index, {transpose, 0});
  }
  return row.osprin_input;
}

uint64_t OsprinModel::hashLSTMWeight(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                     uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8) const {
  const uint64_t weighted = uint64_t{a1} + 2ull * a2 + 3ull * a3 + 4ull * a4 + 5ull * a5 +
                            6ull * a6 + 7ull * a7 + 8ull * a8;
  const int32_t sum = static_cast<int32_t>(a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8);
  return weighted * 1000000ull + static_cast<uint64_t>(static_cast<int64_t>(sum));
}

osprin_nn_input OsprinModel::createQuantizedLstmWeightsTensor(
    uint32_t inputToInput, uint32_t inputToForget, uint32_t inputToCell, uint32_t inputToOutput,
    uint32_t recurrentToInput, uint32_t recurrentToForget, uint32_t recurrentToCell,
    uint32_t recurrentToOutput) {
  const uint32_t all[8] = {inputToInput,     inputToForget,     inputToCell,     inputToOutput,
                           recurrentToInput, recurrentToForget, recurrentToCell, recurrentToOutput};
  for (uint32_t index : all) {
    if (!isValidOperand(index)) return kNoReference;
  }
  const uint64_t key =
      hashLSTMWeight(inputToInput, inputToForget, inputToCell, inputToOutput, recurrentToInput,
                     recurrentToForget, recurrentToCell, recurrentToOutput);
  const auto cached = lstmWeightCache.find(key);
  if (cached != lstmWeightCache.end()) return {cached->second, 0};

  const std::vector<uint32_t>& inputDims = operands[inputToInput].originalDimensions;
  const std::vector<uint32_t>& recurrentDims = operands[recurrentToInput].originalDimensions;
  if (inputDims.size() != 2 || recurrentDims.size() != 2) {
    KREO_LOG_AT(DEBUG) << "LSTM weights must be 2-D";
    return kNoReference;
  }
  const uint32_t units = inputDims[0];
  const uint32_t inputSize = inputDims[1];
  const uint32_t outputSize = recurrentDims[1];
  // The input weights start at column `units`: a recurrent block of another width would
  // overlap them or leave a gap the cell does not expect.
  if (outputSize != units) {
    KREO_LOG_FAILED(DEBUG, outputSize, ==, units) << "LSTM output size must equal its units";
    return kNoReference;
  }
  const uint32_t columns = outputSize + inputSize;
  const uint32_t rows = 4 * units;
  std::vector<uint8_t> merged(uint64_t{rows} * columns, 0);
  // Rows in gate order input, cell, forget, output; recurrent weights on the left, input
  // weights on their right. The recurrent block is `units` wide (outputs equal units), and
  // copyUnitIntoWeights refuses any matrix that does not fit its place.
  struct Placement {
    uint32_t operand;
    uint32_t row;
    uint32_t column;
  };
  const Placement placements[8] = {
      {inputToInput, 0, units},          {recurrentToInput, 0, 0},
      {inputToCell, units, units},       {recurrentToCell, units, 0},
      {inputToForget, 2 * units, units}, {recurrentToForget, 2 * units, 0},
      {inputToOutput, 3 * units, units}, {recurrentToOutput, 3 * units, 0}};
  for (const Placement& p : placements) {
    // Each matrix must fill exactly its block: a taller or wider one would spill into its
    // neighbour's block even where it stays inside the merged matrix.
    const uint32_t width = p.column == 0 ? outputSize : inputSize;
    const std::vector<uint32_t>& dims = operands[p.operand].dimensions;
    if (dims.size() != 2 || dims[0] != units || dims[1] != width) {
      KREO_LOG_AT(DEBUG) << "LSTM weight operand " << p.operand << " is not " << units << "x"
                         << width;
      return kNoReference;
    }
    if (!copyUnitIntoWeights(operands[p.operand], p.row, p.column, rows, columns, &merged))
      return kNoReference;
  }
  const osprin_nn_input data =
      createTensorInternal(1, 1, rows, columns, merged.data(), merged.size());
  const osprin_nn_input min = getQuantizationMin(inputToInput);
  const osprin_nn_input max = getQuantizationMax(inputToInput);
  const uint32_t transpose =
      appendTranspose(this, data, {1, 0}, min, max, {1, 1, columns, rows}, false);
  if (transpose == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, transpose) << "Error adding LSTM weight transpose operation";
    return kNoReference;
  }
  lstmWeightCache[key] = transpose;
  return {transpose, 0};
}

osprin_nn_input OsprinModel::createQuantizedLstmBiasTensor(uint32_t inputGateBias,
                                                           uint32_t forgetGateBias,
                                                           uint32_t cellGateBias,
                                                           uint32_t outputGateBias) {
  // Gate order input, cell, forget, output, as in the merged weights.
  const uint32_t ordered[4] = {inputGateBias, cellGateBias, forgetGateBias, outputGateBias};
  for (uint32_t index : ordered) {
    if (!isValidOperand(index)) return kNoReference;
  }
  const std::vector<uint32_t>& dims = operands[inputGateBias].originalDimensions;
  if (dims.empty()) {
    KREO_LOG_AT(DEBUG) << "LSTM gate bias needs an extent";
    return kNoReference;
  }
  const uint64_t gateBytes = uint64_t{dims[0]} * sizeof(int32_t);
  std::vector<uint8_t> merged(4 * gateBytes, 0);
  for (size_t gate = 0; gate < 4; ++gate) {
    const OperandInfo& bias = operands[ordered[gate]];
    if (bias.length > gateBytes || (bias.length > 0 && bias.buffer == nullptr)) {
      KREO_LOG_FAILED(DEBUG, bias.length, <=, gateBytes)
          << "LSTM gate bias does not fit its place in the merged bias";
      return kNoReference;
    }
    if (bias.length > 0) std::memcpy(merged.data() + gate * gateBytes, bias.buffer, bias.length);
  }
  return createTensorInternal(1, 1, 1, 4 * dims[0], merged.data(), merged.size());
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
