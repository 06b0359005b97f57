// The 16-bit LSTM cell node, fed as the plug-in feeds it (merged weights through a transpose
// node, merged bias, the ranges it computes), against the reference over separate matrices.
#include <gtest/gtest.h>

#include <random>

#include "KernelRun.h"
#include "OsprinOps.h"
#include "reference/RecurrentReference.h"

namespace recurrent_test {
namespace {

using namespace vorn::tessel::kreo;
using reference::Affine;
using reference::Lstm16Case;

constexpr Affine kIo{1.0 / 128, 128};
constexpr double kCellScale = 1.0 / 2048;  // 2^-11: cell values in [-16, 16)

struct Shape {
  const char* name;
  int batches, inputSize, units;
  Affine weights;
  int biasSpread;  // biases drawn from -spread..spread
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

Lstm16Case makeCase(const Shape& s, uint32_t seed) {
  std::mt19937 random(seed);
  auto code = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  Lstm16Case c{s.batches, s.inputSize, s.units, kIo, s.weights,
               kIo.scale * s.weights.scale, kCellScale, {}, {}, {}, {}, {}, {}};
  for (int g = 0; g < 4; ++g) {
    std::vector<uint8_t> w(s.units * s.inputSize), r(s.units * s.units);
    for (auto& v : w) v = static_cast<uint8_t>(code(0, 255));
    for (auto& v : r) v = static_cast<uint8_t>(code(0, 255));
    std::vector<int32_t> b(s.units);
    for (auto& v : b) v = code(-s.biasSpread, s.biasSpread);
    c.inputWeights.push_back(w);
    c.recurrentWeights.push_back(r);
    c.bias.push_back(b);
  }
  c.input.resize(s.batches * s.inputSize);
  for (auto& v : c.input) v = static_cast<uint8_t>(code(0, 255));
  c.previousOutput.resize(s.batches * s.units);
  for (auto& v : c.previousOutput) v = static_cast<uint8_t>(code(0, 255));
  c.previousCell.resize(s.batches * s.units);
  for (auto& v : c.previousCell) v = static_cast<int16_t>(code(-20000, 20000));
  return c;
}

// The merged matrix of 4U rows (gate blocks input, cell, forget, output) by U + N columns
// (recurrent weights first), and the bias in the same gate order.
std::vector<uint8_t> mergedWeights(const Lstm16Case& c) {
  const int columns = c.units + c.inputSize;
  std::vector<uint8_t> merged(4 * c.units * columns, 0);
  const int block[4] = {0, 2, 1, 3};  // host gate g goes to row block block[g]
  for (int g = 0; g < 4; ++g) {
    for (int u = 0; u < c.units; ++u) {
      const int row = block[g] * c.units + u;
      for (int k = 0; k < c.units; ++k) merged[row * columns + k] = c.recurrentWeights[g][u * c.units + k];
      for (int k = 0; k < c.inputSize; ++k) {
        merged[row * columns + c.units + k] = c.inputWeights[g][u * c.inputSize + k];
      }
    }
  }
  return merged;
}

std::vector<int32_t> mergedBias(const Lstm16Case& c) {
  std::vector<int32_t> merged;
  for (int g : {0, 2, 1, 3}) merged.insert(merged.end(), c.bias[g].begin(), c.bias[g].end());
  return merged;
}

float realOf(const Affine& a, long q) { return static_cast<float>(a.scale * (q - a.zeroPoint)); }

struct Built {
  std::vector<osprin_nn_input> inputs;
  std::vector<osprin_nn_output> outputs;
};

Built buildNode(GraphBuilder& g, const Lstm16Case& c) {
  const uint32_t b = c.batches, n = c.inputSize, u = c.units;
  Built built;
  const float weightsMin = realOf(c.weights, 0), weightsMax = realOf(c.weights, 255);
  const osprin_nn_input wMin = g.scalar(weightsMin), wMax = g.scalar(weightsMax);
  const osprin_nn_input merged = constantOf(g, 1, 1, 4 * u, u + n, mergedWeights(c));
  const uint32_t transpose =
      g.node(OP_QuantizedTranspose_8, {merged, g.int32s({1, 0}), wMin, wMax},
             dsptest::quantizedOutputs(1, 1, u + n, 4 * u));
  const float biasBound = static_cast<float>(c.biasScale * 2147483648.0);
  const float cellBound = static_cast<float>(c.cellScale * 32768.0);
  built.inputs = {int32Of(g, 0),
                  constantOf(g, 1, 1, b, n, c.input),
                  constantOf(g, 1, 1, b, u, c.previousOutput),
                  g.scalar(realOf(c.io, 0)),
                  g.scalar(realOf(c.io, 255)),
                  {transpose, 0},
                  wMin,
                  wMax,
                  constantOf(g, 1, 1, 1, 4 * u, mergedBias(c)),
                  g.scalar(-biasBound),
                  g.scalar(biasBound),
                  constantOf(g, 1, 1, b, u, c.previousCell),
                  g.scalar(-cellBound),
                  g.scalar(cellBound)};
  built.outputs = dsptest::quantizedOutputs(1, 1, b, u);
  built.outputs.push_back(dsptest::descriptor(1, 1, b, u, 2));
  built.outputs.push_back(dsptest::rangeDescriptor());
  built.outputs.push_back(dsptest::rangeDescriptor());
  return built;
}

class Lstm16Test : public dsptest::DspTest, public ::testing::WithParamInterface<Shape> {};

// Within one step of the reference for the output and the cell state; the output keeps the
// input's range and the cell state its own.
TEST_P(Lstm16Test, MatchesTheReferenceWithinOneStep) {
  const Lstm16Case c = makeCase(GetParam(), 7);
  GraphBuilder g(handle_);
  const Built built = buildNode(g, c);
  const NodeRun run = runNode(handle_, g, OP_QuantizedLstm16bitCell_8, built.inputs, built.outputs);
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;
  ASSERT_EQ(0u, run.runStatus);
  const reference::Lstm16Result expected = reference::lstm16(c);
  const std::vector<uint8_t> output = run.outputs[0].as<uint8_t>();
  const std::vector<int16_t> cell = run.outputs[3].as<int16_t>();
  ASSERT_EQ(expected.output.size(), output.size());
  ASSERT_EQ(expected.cell.size(), cell.size());
  EXPECT_LE(largestDifference(expected.output, output), 1);
  EXPECT_LE(largestDifference(expected.cell, cell), 1);
  EXPECT_EQ(static_cast<uint32_t>(c.batches), run.outputs[3].record.width);
  EXPECT_EQ(static_cast<uint32_t>(c.units), run.outputs[3].record.depth);
  EXPECT_FLOAT_EQ(-1.0f, run.outputs[1].scalar());
  EXPECT_FLOAT_EQ(127.0f / 128.0f, run.outputs[2].scalar());
  EXPECT_FLOAT_EQ(-16.0f, run.outputs[4].scalar());
  EXPECT_FLOAT_EQ(16.0f, run.outputs[5].scalar());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Lstm16Test,
    ::testing::Values(Shape{"one_step", 1, 3, 4, {0.01, 120}, 2000},
                      Shape{"two_batches", 2, 5, 16, {0.004, 131}, 40000},
                      // Large biases drive the cell beyond its range: it saturates.
                      Shape{"saturating_cell", 2, 4, 16, {0.05, 128}, 200000000}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

class Lstm16Edges : public dsptest::DspTest {};

// Every gate fully open and the candidate at +1 (or -1): a previous cell near the end of the
// range would pass it, and the new cell stays at the end instead of wrapping.
TEST_F(Lstm16Edges, CellSaturatesAtTheEndsOfItsRange) {
  Shape s{"edges", 2, 1, 16, {0.01, 128}, 0};
  Lstm16Case c = makeCase(s, 3);
  for (auto& w : c.inputWeights) std::fill(w.begin(), w.end(), 128);  // real 0
  for (auto& w : c.recurrentWeights) std::fill(w.begin(), w.end(), 128);
  const int32_t open = 2000000000;
  c.bias[0].assign(16, open);  // input gate 1
  c.bias[1].assign(16, open);  // forget gate 1
  c.bias[3].assign(16, open);  // output gate 1
  c.bias[2].assign(16, open);  // candidate +1 ...
  for (int u = 8; u < 16; ++u) c.bias[2][u] = -open;  // ... or -1
  for (int b = 0; b < 2; ++b) {
    for (int u = 0; u < 16; ++u) c.previousCell[b * 16 + u] = u < 8 ? 32000 : -32000;
  }
  GraphBuilder g(handle_);
  const Built built = buildNode(g, c);
  const NodeRun run = runNode(handle_, g, OP_QuantizedLstm16bitCell_8, built.inputs, built.outputs);
  ASSERT_EQ(0, run.status) << run.log;
  const std::vector<int16_t> cell = run.outputs[3].as<int16_t>();
  const std::vector<uint8_t> output = run.outputs[0].as<uint8_t>();
  ASSERT_EQ(32u, cell.size());
  for (int i = 0; i < 32; ++i) {
    const bool positive = i % 16 < 8;
    EXPECT_EQ(positive ? 32767 : -32768, cell[i]) << i;
    // tanh(16) rounds to the top code, tanh(-16) to the bottom one.
    EXPECT_EQ(positive ? 255 : 0, output[i]) << i;
  }
}

// A cell range of width 0 that does not hold 0 cannot be divided by: the run is refused and
// the log says which inputs.
TEST_F(Lstm16Edges, EmptyCellRangeFailsTheRun) {
  const Lstm16Case c = makeCase(Shape{"r", 1, 3, 4, {0.01, 120}, 10}, 5);
  GraphBuilder g(handle_);
  Built built = buildNode(g, c);
  built.inputs[12] = g.scalar(1.0f);
  built.inputs[13] = g.scalar(1.0f);
  const NodeRun run = runNode(handle_, g, OP_QuantizedLstm16bitCell_8, built.inputs, built.outputs);
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(9u, run.runStatus);
  EXPECT_NE(std::string::npos, run.log.find("inputs 12 and 13")) << run.log;
}

// A bias range of width 0 at zero (what an all-zero bias gets) is valid and every code in it
// means 0: the step is exactly the step of the same biases at 0 in an ordinary range.
TEST_F(Lstm16Edges, ZeroWidthBiasRangeMeansEveryBiasIsZero) {
  const Lstm16Case c = makeCase(Shape{"z", 2, 3, 4, {0.01, 120}, 30000}, 9);
  Lstm16Case zeros = c;
  for (auto& b : zeros.bias) std::fill(b.begin(), b.end(), 0);
  GraphBuilder plainGraph(handle_);
  const Built plain = buildNode(plainGraph, zeros);
  const NodeRun expected =
      runNode(handle_, plainGraph, OP_QuantizedLstm16bitCell_8, plain.inputs, plain.outputs);
  ASSERT_EQ(0, expected.status) << expected.log;
  for (const auto& [low, high] : {std::pair{0.0f, 0.0f}, {-0.0f, 0.0f}, {-0.0f, -0.0f}}) {
    SCOPED_TRACE(std::to_string(low) + ", " + std::to_string(high));
    GraphBuilder g(handle_);
    Built built = buildNode(g, c);
    built.inputs[9] = g.scalar(low);
    built.inputs[10] = g.scalar(high);
    const NodeRun run = runNode(handle_, g, OP_QuantizedLstm16bitCell_8, built.inputs, built.outputs);
    ASSERT_EQ(0, run.status) << run.log;
    ASSERT_EQ(0u, run.runStatus) << run.log;
    EXPECT_EQ(expected.outputs[0].as<uint8_t>(), run.outputs[0].as<uint8_t>());
    EXPECT_EQ(expected.outputs[3].as<int16_t>(), run.outputs[3].as<int16_t>());
  }
}

// Prepare refuses shapes that cannot be one LSTM step, naming the operand.
struct BadShape {
  const char* name;
  size_t input;
  uint32_t b, h, w, d;
  uint32_t elementSize;
  const char* reason;
};

void PrintTo(const BadShape& s, std::ostream* os) { *os << s.name; }

class Lstm16BadShapes : public dsptest::DspTest, public ::testing::WithParamInterface<BadShape> {};

TEST_P(Lstm16BadShapes, PrepareRefusesNamingTheProblem) {
  const BadShape& bad = GetParam();
  const Lstm16Case c = makeCase(Shape{"b", 1, 3, 4, {0.01, 120}, 10}, 5);
  GraphBuilder g(handle_);
  Built built = buildNode(g, c);
  std::vector<uint8_t> bytes(bad.b * bad.h * bad.w * bad.d * bad.elementSize, 0);
  built.inputs[bad.input] = g.constant(bad.b, bad.h, bad.w, bad.d, bytes.data(),
                                       static_cast<uint32_t>(bytes.size()));
  const NodeRun run = runNode(handle_, g, OP_QuantizedLstm16bitCell_8, built.inputs, built.outputs);
  EXPECT_EQ(5, run.prepareStatus);
  EXPECT_NE(std::string::npos, run.log.find(bad.reason)) << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lstm16BadShapes,
    ::testing::Values(BadShape{"weights_too_few_rows", 5, 1, 1, 6, 16, 1, "merged weights must be 7 rows of 16"},
                      BadShape{"bias_too_short", 8, 1, 1, 1, 12, 4, "merged bias must hold 16"},
                      BadShape{"cell_of_bytes", 11, 1, 1, 1, 4, 1, "previous cell state"},
                      BadShape{"cell_other_batches", 11, 1, 1, 2, 4, 2, "same batches"}),
    [](const ::testing::TestParamInfo<BadShape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace recurrent_test
