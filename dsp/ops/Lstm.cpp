// The 16-bit LSTM cell: one step of a long short-term memory layer without peepholes or
// projection. The previous output and the input are concatenated into one row and multiplied
// by the merged weights, whose 4U columns hold the input gate, the cell candidate, the forget
// gate and the output gate in that order; the merged int32 bias follows the same order.
//
// Node inputs: 0 an int32 word (not used by the cell), 1 input, 2 previous output,
// 3-4 the range of input and previous output (they share it), 5 merged weights of
// (U + N) rows by 4U columns, 6-7 their range, 8 merged bias, 9-10 its 32-bit range,
// 11 previous cell state (int16), 12-13 the cell state's range.
// Node outputs: 0-2 the output with its range, 3-5 the new cell state with its range.
#include <cmath>
#include <vector>

#include "KernelSupport.h"
#include "Kernels.h"
#include "Quantize16.h"

namespace osprin {

namespace {

enum Input16 : size_t {
  kInput = 1,
  kPreviousOutput = 2,
  kInputRange = 3,
  kWeights = 5,
  kWeightsRange = 6,
  kBias = 8,
  kBiasRange = 9,
  kPreviousCell = 11,
  kCellRange = 12,
};

constexpr size_t kRangeInputs16[] = {3, 4, 6, 7, 9, 10, 12, 13};

// Rows of a tensor whose last axis is one row: every leading axis counts as a batch.
uint64_t rowsOf(const Tensor& tensor) {
  const uint32_t depth = tensor.shape.dims[kDepth];
  return depth == 0 ? 0 : tensor.elements() / depth;
}

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

bool shapeOfLstm16(ShapeArgs& args) {
  if (!expectElementSize(args, kInput, 1, "input") ||
      !expectElementSize(args, kPreviousOutput, 1, "previous output") ||
      !expectElementSize(args, kWeights, 1, "merged weights") ||
      !expectElementSize(args, kBias, 4, "merged bias") ||
      !expectElementSize(args, kPreviousCell, 2, "previous cell state")) {
    return false;
  }
  for (size_t index : kRangeInputs16) {
    if (!isScalarFloat(*args.in[index])) {
      return refuse(args.why, "input " + std::to_string(index) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  const Tensor& input = *args.in[kInput];
  const Tensor& output = *args.in[kPreviousOutput];
  const Tensor& cell = *args.in[kPreviousCell];
  const uint64_t inputSize = input.shape.dims[kDepth];
  const uint64_t units = output.shape.dims[kDepth];
  if (units == 0 || inputSize == 0) return refuse(args.why, "input and output sizes must be at least 1");
  const uint64_t rows = rowsOf(input);
  if (rowsOf(output) != rows || rowsOf(cell) != rows || cell.shape.dims[kDepth] != units) {
    return refuse(args.why, "input, previous output and previous cell state must have the same batches, "
                            "and the cell state as many units as the output");
  }
  const Tensor& weights = *args.in[kWeights];
  if (weights.shape.dims[kDepth] != 4 * units || rowsOf(weights) != units + inputSize) {
    return refuse(args.why, "merged weights must be " + std::to_string(units + inputSize) +
                                " rows of " + std::to_string(4 * units) + " columns");
  }
  if (args.in[kBias]->elements() != 4 * units) {
    return refuse(args.why, "merged bias must hold " + std::to_string(4 * units) + " values");
  }
  args.out[0] = TensorShape{output.shape, 1};
  args.out[1] = args.out[2] = TensorShape{scalarShape(), 4};
  args.out[3] = TensorShape{cell.shape, 2};
  args.out[4] = args.out[5] = TensorShape{scalarShape(), 4};
  return true;
}

bool runLstm16(KernelArgs& args) {
  QuantRange io, weightsRange;
  Range16 cellRange;
  double biasStep = 0.0;
  if (!read8BitRange(args, kInputRange, io) || !read8BitRange(args, kWeightsRange, weightsRange) ||
      !read32BitStep(args, kBiasRange, biasStep) || !read16BitRange(args, kCellRange, kCellState16, cellRange)) {
    return false;
  }
  const Tensor& input = *args.in[kInput];
  const Tensor& previous = *args.in[kPreviousOutput];
  const Tensor& weights = *args.in[kWeights];
  const Tensor& bias = *args.in[kBias];
  const Tensor& cell = *args.in[kPreviousCell];
  const uint64_t inputSize = input.shape.dims[kDepth];
  const uint64_t units = previous.shape.dims[kDepth];
  const uint64_t columns = 4 * units;
  const uint64_t rows = rowsOf(input);

  std::vector<double> x(units + inputSize);
  std::vector<double> gates(columns);
  for (uint64_t b = 0; b < rows; ++b) {
    // The previous output comes first in the concatenated row, as in the merged weights.
    for (uint64_t k = 0; k < units; ++k) x[k] = dequantize8(previous.data[b * units + k], io);
    for (uint64_t k = 0; k < inputSize; ++k) {
      x[units + k] = dequantize8(input.data[b * inputSize + k], io);
    }
    for (uint64_t j = 0; j < columns; ++j) gates[j] = biasStep * bias.load<int32_t>(j);
    for (uint64_t k = 0; k < x.size(); ++k) {
      if (x[k] == 0.0) continue;
      const uint8_t* row = weights.data + k * columns;
      for (uint64_t j = 0; j < columns; ++j) gates[j] += x[k] * dequantize8(row[j], weightsRange);
    }
    for (uint64_t u = 0; u < units; ++u) {
      const double inputGate = logistic(gates[u]);
      const double candidate = std::tanh(gates[units + u]);
      const double forgetGate = logistic(gates[2 * units + u]);
      const double outputGate = logistic(gates[3 * units + u]);
      const uint64_t at = b * units + u;
      const double previousCell = dequantize16(cell.load<int16_t>(at), cellRange);
      const int16_t newCell = quantizeSigned16(forgetGate * previousCell + inputGate * candidate, cellRange);
      args.out[3]->store<int16_t>(at, newCell);
      const double hidden = outputGate * std::tanh(dequantize16(newCell, cellRange));
      args.out[0]->data[at] = quantize8(hidden, io);
    }
  }
  // The output is fed back as the next step's previous output, so it keeps the input's
  // range; the cell state keeps its own.
  copyScalar(*args.in[kInputRange], *args.out[1]);
  copyScalar(*args.in[kInputRange + 1], *args.out[2]);
  copyScalar(*args.in[kCellRange], *args.out[4]);
  copyScalar(*args.in[kCellRange + 1], *args.out[5]);
  return true;
}

}  // namespace osprin
