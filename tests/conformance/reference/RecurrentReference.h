// Plain double-precision reference of one 16-bit LSTM step, written from the operation's
// definition over the eight separate weight matrices and four biases (not the merged layout
// the DSP node takes), so that a mistake in the merging shows up as a mismatch.
#pragma once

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

}  // namespace reference
