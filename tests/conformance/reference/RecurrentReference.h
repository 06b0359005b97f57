// Plain double-precision reference of one 16-bit LSTM step, written from the operation's
// definition over the eight separate weight matrices and four biases (not the merged layout
// the DSP node takes), so that a mistake in the merging shows up as a mismatch.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {

inline long roundAway(double v) { return std::lround(v); }  // halves away from zero

// Codes of one quantized tensor and its affine quantization.
struct Affine {
  double scale;
  int zeroPoint;
  double real(long q) const { return scale * (q - zeroPoint); }
};

struct Lstm16Case {
  int batches, inputSize, units;
  Affine io;       // input, previous output and output share it
  Affine weights;  // the eight weight matrices share it
  double biasScale;
  double cellScale;  // cell state: zero point 0
  // weights[g] is [units][inputSize] (input-to-gate), recurrent[g] [units][units]; gate order
  // g = input, forget, cell, output.
  std::vector<std::vector<uint8_t>> inputWeights, recurrentWeights;
  std::vector<std::vector<int32_t>> bias;  // [g][units]
  std::vector<uint8_t> input, previousOutput;  // [batches][inputSize], [batches][units]
  std::vector<int16_t> previousCell;           // [batches][units]
};

struct Lstm16Result {
  std::vector<uint8_t> output;
  std::vector<int16_t> cell;
};

inline Lstm16Result lstm16(const Lstm16Case& c) {
  auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  Lstm16Result r;
  r.output.resize(static_cast<size_t>(c.batches) * c.units);
  r.cell.resize(r.output.size());
  for (int b = 0; b < c.batches; ++b) {
    for (int u = 0; u < c.units; ++u) {
      double gate[4];
      for (int g = 0; g < 4; ++g) {
        double sum = c.biasScale * c.bias[g][u];
        for (int k = 0; k < c.inputSize; ++k) {
          sum += c.io.real(c.input[b * c.inputSize + k]) *
                 c.weights.real(c.inputWeights[g][u * c.inputSize + k]);
        }
        for (int k = 0; k < c.units; ++k) {
          sum += c.io.real(c.previousOutput[b * c.units + k]) *
                 c.weights.real(c.recurrentWeights[g][u * c.units + k]);
        }
        gate[g] = sum;
      }
      const double i = sigmoid(gate[0]), f = sigmoid(gate[1]), g = std::tanh(gate[2]),
                   o = sigmoid(gate[3]);
      const double cell = f * c.cellScale * c.previousCell[b * c.units + u] + i * g;
      long q = roundAway(cell / c.cellScale);
      q = q < -32768 ? -32768 : q > 32767 ? 32767 : q;
      r.cell[b * c.units + u] = static_cast<int16_t>(q);
      const double h = o * std::tanh(c.cellScale * q);
      long out = roundAway(h / c.io.scale) + c.io.zeroPoint;
      out = out < 0 ? 0 : out > 255 ? 255 : out;
      r.output[b * c.units + u] = static_cast<uint8_t>(out);
    }
  }
  return r;
}

// One LSTM step over real values in the host's layouts: weights [units][inputs], gates in the
// order input, forget, cell, output. Optional parts are empty vectors: no input-gate weights
// couple the input gate to the forget gate (1 - f), no layer-normalization weights skip the
// normalization, no projection makes the hidden state the output.
struct LstmStepCase {
  int batches, inputSize, outputSize, units;
  std::vector<std::vector<double>> inputWeights, recurrentWeights, norm, bias;  // [g]
  std::vector<double> projection, projectionBias;  // [outputSize][units], [outputSize]
  std::vector<double> input, outputState, cellState;
  double cellClip;
  double preactivationBound;  // gate pre-activations saturate at +-bound
};

struct LstmStepResult {
  std::vector<double> cell;    // real, before quantization
  std::vector<double> hidden;  // o * tanh(cell), cell taken after quantization
};

// `cellScale` quantizes the new cell before tanh, as the state a next step would read.
inline LstmStepResult lstmStep(const LstmStepCase& c, double cellScale) {
  auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  LstmStepResult r;
  for (int b = 0; b < c.batches; ++b) {
    std::vector<double> gate[4];
    for (int g = 0; g < 4; ++g) {
      if (c.inputWeights[g].empty()) continue;
      std::vector<double> z(c.units, 0.0);
      for (int u = 0; u < c.units; ++u) {
        for (int k = 0; k < c.inputSize; ++k) z[u] += c.inputWeights[g][u * c.inputSize + k] * c.input[b * c.inputSize + k];
        for (int k = 0; k < c.outputSize; ++k)
          z[u] += c.recurrentWeights[g][u * c.outputSize + k] * c.outputState[b * c.outputSize + k];
      }
      if (!c.norm[g].empty()) {
        double mean = 0, var = 0;
        for (double v : z) mean += v;
        mean /= c.units;
        for (double v : z) var += (v - mean) * (v - mean);
        var /= c.units;
        for (int u = 0; u < c.units; ++u) z[u] = var > 0 ? (z[u] - mean) / std::sqrt(var) * c.norm[g][u] : 0.0;
      }
      for (int u = 0; u < c.units; ++u) {
        z[u] += c.bias[g][u];
        z[u] = std::max(-c.preactivationBound, std::min(c.preactivationBound, z[u]));
      }
      gate[g] = z;
    }
    for (int u = 0; u < c.units; ++u) {
      const double f = sigmoid(gate[1][u]);
      const double i = gate[0].empty() ? 1 - f : sigmoid(gate[0][u]);
      double cell = f * c.cellState[b * c.units + u] + i * std::tanh(gate[2][u]);
      if (c.cellClip > 0) cell = std::max(-c.cellClip, std::min(c.cellClip, cell));
      r.cell.push_back(cell);
      const double q = cellScale * std::max(-32768.0, std::min(32767.0, static_cast<double>(roundAway(cell / cellScale))));
      r.hidden.push_back(sigmoid(gate[3][u]) * std::tanh(q));
    }
  }
  return r;
}

// The projection of hidden states [batches][units] (already in their own quantization).
inline std::vector<double> project(const LstmStepCase& c, const std::vector<double>& hidden) {
  std::vector<double> out;
  for (int b = 0; b < c.batches; ++b)
    for (int j = 0; j < c.outputSize; ++j) {
      double v = c.projectionBias.empty() ? 0.0 : c.projectionBias[j];
      for (int u = 0; u < c.units; ++u) v += c.projection[j * c.units + u] * hidden[b * c.units + u];
      out.push_back(v);
    }
  return out;
}

}  // namespace reference
