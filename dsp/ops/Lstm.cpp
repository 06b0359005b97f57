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
//
// The layer-normalized LSTM step works on separate matrices; see its block below.
#include <algorithm>
#include <cmath>
#include <cstring>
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

// Output, its range, cell state, its range.
constexpr size_t kLstm16Outputs = 6;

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
  if (args.out.size() != kLstm16Outputs && args.out.size() != 2 * kLstm16Outputs) {
    return refuse(args.why, "the step has 6 outputs, or 12 that give them twice");
  }
  for (size_t k = 0; k < args.out.size(); k += kLstm16Outputs) {
    args.out[k] = TensorShape{output.shape, 1};
    args.out[k + 1] = args.out[k + 2] = TensorShape{scalarShape(), 4};
    args.out[k + 3] = TensorShape{cell.shape, 2};
    args.out[k + 4] = args.out[k + 5] = TensorShape{scalarShape(), 4};
  }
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
  // The vendor form of the step names its output and cell state twice.
  for (size_t k = kLstm16Outputs; k < args.out.size(); ++k) {
    std::memcpy(args.out[k]->data, args.out[k - kLstm16Outputs]->data, args.out[k]->bytes);
  }
  return true;
}

// ---- LSTM step with optional layer normalization and projection ---------------------------
// Node inputs, by position:
//   0-2 input [B, N] and range; 3-5 previous output state [B, P] and range;
//   6-29 for the gates input, forget, cell, output: input-to-gate weights [N, U] and range,
//        then for the same gates recurrent weights [P, U] and range (columns are units);
//   30-37 the range of each gate's matrix product (its precision, not a bound);
//   38-49 layer-normalization weights [U] (signed 16-bit) and range per gate;
//   50-51 the range gate pre-activations are saturated to;
//   52-63 gate biases [U] (int32) and their 32-bit ranges;
//   64-66 previous cell state [B, U] (signed 16-bit) and range;
//   67-69 projection weights [U, P] and range; 70-72 projection bias [P] and range;
//   73-74 the range of the hidden state (output gate x tanh(cell)) before projection;
//   75-76 the range of the new output state; 77-78 the range of the new cell state;
//   79 cell clip (float, 0: none); 80 projection clip (float, 0: none).
// An operand the host left out (input-gate weights with coupled gates, peepholes, layer
// normalization, projection) arrives as a constant of no bytes.
// Node outputs: 0-2 output state, 3-5 cell state, 6-8 output (equal to the output state).
namespace {

enum LstmInput : size_t {
  kLnInput = 0,
  kLnOutputState = 3,
  kLnInputWeights = 6,      // + 3 g
  kLnRecurrentWeights = 18,  // + 3 g
  kLnNormWeights = 38,      // + 3 g
  kLnPreactivationRange = 50,
  kLnBias = 52,             // + 3 g
  kLnCellState = 64,
  kLnProjection = 67,
  kLnProjectionBias = 70,
  kLnHiddenRange = 73,
  kLnOutputRange = 75,
  kLnCellRange = 77,
  kLnCellClip = 79,
  kLnProjectionClip = 80,
};

constexpr size_t kGates = 4;  // input, forget, cell, output
constexpr size_t kInputGate = 0, kForgetGate = 1, kCellGate = 2, kOutputGate = 3;

bool isAbsent(const Tensor& tensor) { return tensor.bytes == 0; }

struct LstmSizes {
  uint64_t batches = 0, inputSize = 0, outputSize = 0, units = 0;
  bool coupledInputGate = false, layerNorm = false, projection = false;
};

bool expectMatrix(ShapeArgs& args, size_t index, uint64_t rows, uint64_t columns, uint32_t size,
                  const char* what) {
  const Tensor& t = *args.in[index];
  if (t.elementSize == size && t.shape.dims[kDepth] == columns && rowsOf(t) == rows) return true;
  return refuse(args.why, "input " + std::to_string(index) + " (" + what + ") must be " +
                              std::to_string(rows) + " x " + std::to_string(columns) + " of " +
                              std::to_string(size) + "-byte elements");
}

bool lstmSizes(ShapeArgs& args, LstmSizes& z) {
  const Tensor& input = *args.in[kLnInput];
  const Tensor& state = *args.in[kLnOutputState];
  const Tensor& cell = *args.in[kLnCellState];
  z.inputSize = input.shape.dims[kDepth];
  z.outputSize = state.shape.dims[kDepth];
  z.units = cell.shape.dims[kDepth];
  z.batches = rowsOf(input);
  if (z.inputSize == 0 || z.outputSize == 0 || z.units == 0) {
    return refuse(args.why, "input, output and cell sizes must be at least 1");
  }
  if (rowsOf(state) != z.batches || rowsOf(cell) != z.batches) {
    return refuse(args.why, "input, output state and cell state must have the same batches");
  }
  if (!expectElementSize(args, kLnInput, 1, "input") ||
      !expectElementSize(args, kLnOutputState, 1, "output state") ||
      !expectElementSize(args, kLnCellState, 2, "cell state")) {
    return false;
  }
  z.coupledInputGate = isAbsent(*args.in[kLnInputWeights]);
  z.layerNorm = !isAbsent(*args.in[kLnNormWeights + 3 * kForgetGate]);
  z.projection = !isAbsent(*args.in[kLnProjection]);
  for (size_t g = 0; g < kGates; ++g) {
    const bool used = !(g == kInputGate && z.coupledInputGate);
    if (!used) continue;
    if (!expectMatrix(args, kLnInputWeights + 3 * g, z.inputSize, z.units, 1, "input weights") ||
        !expectMatrix(args, kLnRecurrentWeights + 3 * g, z.outputSize, z.units, 1, "recurrent weights") ||
        !expectMatrix(args, kLnBias + 3 * g, 1, z.units, 4, "gate bias") ||
        (z.layerNorm && !expectMatrix(args, kLnNormWeights + 3 * g, 1, z.units, 2, "layer-normalization weights"))) {
      return false;
    }
  }
  if (z.projection) {
    if (!expectMatrix(args, kLnProjection, z.units, z.outputSize, 1, "projection weights")) return false;
    if (!isAbsent(*args.in[kLnProjectionBias]) &&
        !expectMatrix(args, kLnProjectionBias, 1, z.outputSize, 4, "projection bias")) {
      return false;
    }
  } else if (z.outputSize != z.units) {
    return refuse(args.why, "without projection the output state must have as many values as the cell");
  }
  return true;
}

// The real values of a weight matrix [rows][columns] in its 8-bit range.
bool realMatrix(KernelArgs& args, size_t index, std::vector<double>& values) {
  QuantRange range;
  if (!read8BitRange(args, index + 1, range)) return false;
  const Tensor& t = *args.in[index];
  values.resize(t.elements());
  for (uint64_t i = 0; i < values.size(); ++i) values[i] = dequantize8(t.data[i], range);
  return true;
}

bool realBias(KernelArgs& args, size_t index, uint64_t count, std::vector<double>& values) {
  values.assign(count, 0.0);
  if (isAbsent(*args.in[index])) return true;
  double step = 0.0;
  if (!read32BitStep(args, index + 1, step)) return false;
  for (uint64_t i = 0; i < count; ++i) values[i] = step * args.in[index]->load<int32_t>(i);
  return true;
}

bool readOptionalFloat(KernelArgs& args, size_t index, double& value) {
  value = 0.0;
  if (isAbsent(*args.in[index])) return true;
  if (readScalarFloat(*args.in[index], value) && std::isfinite(value)) return true;
  args.why = "input " + std::to_string(index) + " must be one finite float";
  return false;
}

struct GateWeights {
  std::vector<double> input, recurrent, bias, norm;
};

// Layer normalization over the units of one row: zero mean, unit variance, then the
// per-unit weights; a row of equal values normalizes to zero.
void normalize(std::vector<double>& row, const std::vector<double>& weights) {
  double mean = 0.0;
  for (double v : row) mean += v;
  mean /= row.size();
  double variance = 0.0;
  for (double v : row) variance += (v - mean) * (v - mean);
  variance /= row.size();
  const double inverse = variance > 0.0 ? 1.0 / std::sqrt(variance) : 0.0;
  for (size_t u = 0; u < row.size(); ++u) row[u] = (row[u] - mean) * inverse * weights[u];
}

}  // namespace

bool shapeOfQuantizedLstm(ShapeArgs& args) {
  LstmSizes z;
  if (!lstmSizes(args, z)) return false;
  for (size_t index : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{50}, size_t{51}, size_t{73},
                       size_t{74}, size_t{75}, size_t{76}, size_t{77}, size_t{78}}) {
    if (!isScalarFloat(*args.in[index])) {
      return refuse(args.why, "input " + std::to_string(index) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  const Shape4& state = args.in[kLnOutputState]->shape;
  for (size_t k : {size_t{0}, size_t{6}}) {
    args.out[k] = TensorShape{state, 1};
    args.out[k + 1] = args.out[k + 2] = TensorShape{scalarShape(), 4};
  }
  args.out[3] = TensorShape{args.in[kLnCellState]->shape, 2};
  args.out[4] = args.out[5] = TensorShape{scalarShape(), 4};
  return true;
}

bool runQuantizedLstm(KernelArgs& args) {
  std::vector<TensorShape> unusedShapes(args.out.size());
  std::vector<TensorShape> declared;
  ShapeArgs shapeArgs{args.in, declared, args.padding, unusedShapes, args.why};
  LstmSizes z;
  if (!lstmSizes(shapeArgs, z)) return false;
  QuantRange inputRange, stateRange, hiddenRange, outputRange;
  Range16 cellIn, cellOut;
  double preLow = 0.0, preHigh = 0.0, cellClip = 0.0, projectionClip = 0.0;
  if (!read8BitRange(args, kLnInput + 1, inputRange) || !read8BitRange(args, kLnOutputState + 1, stateRange) ||
      !read8BitRange(args, kLnHiddenRange, hiddenRange) || !read8BitRange(args, kLnOutputRange, outputRange) ||
      !read16BitRange(args, kLnCellState + 1, kSigned16, cellIn) ||
      !read16BitRange(args, kLnCellRange, kSigned16, cellOut) ||
      !readScalarFloat(*args.in[kLnPreactivationRange], preLow) ||
      !readScalarFloat(*args.in[kLnPreactivationRange + 1], preHigh) || !isUsableRange(preLow, preHigh) ||
      !readOptionalFloat(args, kLnCellClip, cellClip) ||
      !readOptionalFloat(args, kLnProjectionClip, projectionClip)) {
    if (args.why.empty()) args.why = "unusable pre-activation range";
    return false;
  }
  GateWeights gates[kGates];
  for (size_t g = 0; g < kGates; ++g) {
    if (g == kInputGate && z.coupledInputGate) continue;
    if (!realMatrix(args, kLnInputWeights + 3 * g, gates[g].input) ||
        !realMatrix(args, kLnRecurrentWeights + 3 * g, gates[g].recurrent) ||
        !realBias(args, kLnBias + 3 * g, z.units, gates[g].bias)) {
      return false;
    }
    if (z.layerNorm) {
      Range16 normRange;
      if (!read16BitRange(args, kLnNormWeights + 3 * g + 1, kSigned16, normRange)) return false;
      gates[g].norm.resize(z.units);
      for (uint64_t u = 0; u < z.units; ++u) {
        gates[g].norm[u] = dequantize16(args.in[kLnNormWeights + 3 * g]->load<int16_t>(u), normRange);
      }
    }
  }
  std::vector<double> projection, projectionBias;
  if (z.projection && (!realMatrix(args, kLnProjection, projection) ||
                       !realBias(args, kLnProjectionBias, z.outputSize, projectionBias))) {
    return false;
  }
  const Tensor& input = *args.in[kLnInput];
  const Tensor& state = *args.in[kLnOutputState];
  const Tensor& cell = *args.in[kLnCellState];
  std::vector<double> x(z.inputSize), h(z.outputSize), hidden(z.units);
  std::vector<double> pre[kGates];
  for (uint64_t b = 0; b < z.batches; ++b) {
    for (uint64_t k = 0; k < z.inputSize; ++k) x[k] = dequantize8(input.data[b * z.inputSize + k], inputRange);
    for (uint64_t k = 0; k < z.outputSize; ++k) h[k] = dequantize8(state.data[b * z.outputSize + k], stateRange);
    for (size_t g = 0; g < kGates; ++g) {
      if (g == kInputGate && z.coupledInputGate) continue;
      std::vector<double>& p = pre[g];
      p.assign(z.units, 0.0);
      for (uint64_t k = 0; k < z.inputSize; ++k)
        for (uint64_t u = 0; u < z.units; ++u) p[u] += x[k] * gates[g].input[k * z.units + u];
      for (uint64_t k = 0; k < z.outputSize; ++k)
        for (uint64_t u = 0; u < z.units; ++u) p[u] += h[k] * gates[g].recurrent[k * z.units + u];
      // With layer normalization the bias comes after it, so it shifts the normalized value.
      if (z.layerNorm) normalize(p, gates[g].norm);
      for (uint64_t u = 0; u < z.units; ++u) p[u] = std::min(std::max(p[u] + gates[g].bias[u], preLow), preHigh);
    }
    for (uint64_t u = 0; u < z.units; ++u) {
      const double forget = logistic(pre[kForgetGate][u]);
      const double in = z.coupledInputGate ? 1.0 - forget : logistic(pre[kInputGate][u]);
      const uint64_t at = b * z.units + u;
      double c = forget * dequantize16(cell.load<int16_t>(at), cellIn) + in * std::tanh(pre[kCellGate][u]);
      if (cellClip > 0.0) c = std::min(std::max(c, -cellClip), cellClip);
      const int16_t code = quantizeSigned16(c, cellOut);
      args.out[3]->store<int16_t>(at, code);
      hidden[u] = logistic(pre[kOutputGate][u]) * std::tanh(dequantize16(code, cellOut));
      // The projection reads the hidden state in its own 8-bit quantization; without one the
      // hidden state is the output and is quantized once, in the output's range.
      if (z.projection) hidden[u] = dequantize8(quantize8(hidden[u], hiddenRange), hiddenRange);
    }
    for (uint64_t j = 0; j < z.outputSize; ++j) {
      // Without a projection the output state is the hidden state itself (as many values as
      // units); with one it has its own size.
      double out = z.projection ? projectionBias[j] : hidden[j];
      if (z.projection) {
        for (uint64_t u = 0; u < z.units; ++u) out += hidden[u] * projection[u * z.outputSize + j];
        if (projectionClip > 0.0) out = std::min(std::max(out, -projectionClip), projectionClip);
      }
      const uint8_t code = quantize8(out, outputRange);
      args.out[0]->data[b * z.outputSize + j] = code;
      args.out[6]->data[b * z.outputSize + j] = code;
    }
  }
  for (size_t k : {size_t{1}, size_t{7}}) {
    copyScalar(*args.in[kLnOutputRange], *args.out[k]);
    copyScalar(*args.in[kLnOutputRange + 1], *args.out[k + 1]);
  }
  copyScalar(*args.in[kLnCellRange], *args.out[4]);
  copyScalar(*args.in[kLnCellRange + 1], *args.out[5]);
  return true;
}

}  // namespace osprin
