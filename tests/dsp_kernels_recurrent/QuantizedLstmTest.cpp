// The layer-normalized LSTM step node with its 81 inputs in the order the plug-in's lowering
// gives them (weights already re-laid as [inputs][units]), against the reference over the
// host's layouts. Optional parts left out arrive as constants of no bytes.
#include <gtest/gtest.h>

#include <random>

#include "KernelRun.h"
#include "reference/RecurrentReference.h"

namespace recurrent_test {
namespace {

using namespace vorn::tessel::kreo;

// Runs one LSTM step node on random 8-bit data and compares it with a floating-point reference fed
// the same values. The test body draws integer codes, lays them into numbered input slots of the
// node, and stores each code's real value in the reference case, so both sides start from
// identical numbers. The reference's real results are then turned back into codes and compared
// with a tolerance of one. Shapes without projection need as many outputs as units, because there
// the hidden state itself is compared with the output.
struct StepShape {
  const char* name;
  int batches, inputSize, outputSize, units;
  bool layerNorm, coupled, projection;
  float cellClip;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the parameter, so it has to stay in the namespace of StepShape.
void PrintTo(const StepShape& s, std::ostream* os) { *os << s.name; }

// Maps 8-bit codes to reals and back over min..max. With -1..127/128 the scale is 1/128 and zero()
// is 128, so code 192 means (192 - 128) / 128 = 0.5. In code(), 1.0 would give 256 and is clamped
// to 255.
struct Range8 {
  float min, max;
  double scale() const { return (static_cast<double>(max) - min) / 255.0; }
  int zero() const { return static_cast<int>(std::lround(-min / scale())); }
  double real(int q) const { return scale() * (q - zero()); }
  int code(double v) const { return static_cast<int>(std::min(255L, std::max(0L, std::lround(v / scale()) + zero()))); }
};

constexpr Range8 kInputRange{-1.0f, 1.0f};
constexpr Range8 kStateRange{-1.0f, 127.0f / 128};  // a signed scale of 1/128, zero point 0
constexpr Range8 kWeightRange{-0.5f, 0.5f};
constexpr Range8 kHiddenRange{-1.0f, 127.0f / 128};
// A 16-bit code at this scale covers -16 up to 32767/2048, just under 16.
constexpr double kCellScale = 1.0 / 2048;
constexpr double kNormScale = 1.0 / 1024;
constexpr double kBiasScale = 1.0 / 4096;

class QuantizedLstmTest : public dsptest::DspTest, public ::testing::WithParamInterface<StepShape> {};

TEST_P(QuantizedLstmTest, MatchesTheReferenceWithinOneStep) {
  const StepShape& s = GetParam();
  std::mt19937 random(41);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  const int n = s.inputSize, p = s.outputSize, u = s.units, b = s.batches;

  // The empty braces are filled in below as the codes are drawn. The closing 8.0 is the same bound
  // the node gets as -8..8 at inputs 30 to 37 and at 50 and 51.
  reference::LstmStepCase ref{b, n, p, u, {}, {}, {}, {}, {}, {}, {}, {}, {}, s.cellClip, 8.0};
  GraphBuilder g(handle_);
  const uint8_t none = 0;
  // A left-out tensor still needs a node reference, so it is a constant with length 0; the pointer
  // to none only gives it a valid address.
  auto absent = [&] { return g.constant(1, 1, 1, 1, &none, 0); };
  auto range = [&](const Range8& r) { return std::vector<osprin_nn_input>{g.scalar(r.min), g.scalar(r.max)}; };

  // One slot per node input. The put calls below cover 0 to 80, the last being the pair at 79, so
  // a slot that moves must move in both the index and its neighbours.
  std::vector<osprin_nn_input> in(81, osprin_nn_input{});
  auto put = [&](size_t at, const std::vector<osprin_nn_input>& refs) {
    for (size_t i = 0; i < refs.size(); ++i) in[at + i] = refs[i];
  };
  // Input and output state.
  std::vector<uint8_t> input(b * n), state(b * p);
  for (auto& v : input) v = static_cast<uint8_t>(uniform(0, 255));
  for (auto& v : state) v = static_cast<uint8_t>(uniform(0, 255));
  for (uint8_t q : input) ref.input.push_back(kInputRange.real(q));
  for (uint8_t q : state) ref.outputState.push_back(kStateRange.real(q));
  put(0, {constantOf(g, 1, 1, b, n, input)});
  put(1, range(kInputRange));
  put(3, {constantOf(g, 1, 1, b, p, state)});
  put(4, range(kStateRange));
  // Weights: host [units][inputs], the node's [inputs][units].
  auto matrix = [&](int rows, int columns, std::vector<double>& real) {
    // Draws the weights in the host layout, keeps their real values for the reference, and returns
    // a transposed constant for the node. With 4 rows and 3 columns, row 1 column 2 moves from
    // host[5] to laid[2 * 4 + 1] = laid[9].
    std::vector<uint8_t> host(rows * columns), laid(rows * columns);
    for (auto& v : host) v = static_cast<uint8_t>(uniform(0, 255));
    real.clear();
    for (uint8_t q : host) real.push_back(kWeightRange.real(q));
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) laid[c * rows + r] = host[r * columns + c];
    return constantOf(g, 1, 1, columns, rows, laid);
  };
  ref.inputWeights.resize(4);
  ref.recurrentWeights.resize(4);
  ref.norm.resize(4);
  ref.bias.resize(4);
  for (int gate = 0; gate < 4; ++gate) {
    // Coupled gates drop gate 0: its weights, normalization and bias go in as absent constants,
    // while its ranges are still supplied. The reference keeps empty weight lists for it.
    const bool used = !(gate == 0 && s.coupled);
    put(6 + 3 * gate, {used ? matrix(u, n, ref.inputWeights[gate]) : absent()});
    put(7 + 3 * gate, range(kWeightRange));
    put(18 + 3 * gate, {used ? matrix(u, p, ref.recurrentWeights[gate]) : absent()});
    put(19 + 3 * gate, range(kWeightRange));
    put(30 + 2 * gate, {g.scalar(-8.0f), g.scalar(8.0f)});
    if (s.layerNorm && used) {
      std::vector<int16_t> norm(u);
      // Codes 512 to 1536 at 1/1024 are normalization weights from 0.5 to 1.5, so none is zero or
      // negative.
      for (auto& v : norm) v = static_cast<int16_t>(uniform(512, 1536));
      for (int16_t q : norm) ref.norm[gate].push_back(kNormScale * q);
      put(38 + 3 * gate, {constantOf(g, 1, 1, 1, u, norm)});
    } else {
      put(38 + 3 * gate, {absent()});
    }
    put(39 + 3 * gate, {g.scalar(static_cast<float>(-32768 * kNormScale)), g.scalar(static_cast<float>(32767 * kNormScale))});
    std::vector<int32_t> bias(u, 0);
    if (used) {
      // At 1/4096 these are biases from -1 to 1.
      for (auto& v : bias) v = uniform(-4096, 4096);
    }
    // An unused gate still gets one zero per unit here, though the node gets no bytes for it.
    for (int32_t q : bias) ref.bias[gate].push_back(kBiasScale * q);
    put(52 + 3 * gate, {used ? constantOf(g, 1, 1, 1, u, bias) : absent()});
    // The range is -524288 to 524288. The upper end uses 2^31 since a float cannot tell 2147483647
    // / 4096 from 524288.
    put(53 + 3 * gate, {g.scalar(static_cast<float>(-2147483648.0 * kBiasScale)),
                        g.scalar(static_cast<float>(2147483648.0 * kBiasScale))});
  }
  put(50, {g.scalar(-8.0f), g.scalar(8.0f)});
  // Cell state.
  std::vector<int16_t> cell(b * u);
  for (auto& v : cell) v = static_cast<int16_t>(uniform(-6000, 6000));
  for (int16_t q : cell) ref.cellState.push_back(kCellScale * q);
  const std::vector<osprin_nn_input> cellRange = {g.scalar(static_cast<float>(-32768 * kCellScale)),
                                                  g.scalar(static_cast<float>(32767 * kCellScale))};
  put(64, {constantOf(g, 1, 1, b, u, cell)});
  put(65, cellRange);
  // Projection: host [outputs][units], the node's [units][outputs].
  if (s.projection) {
    put(67, {matrix(p, u, ref.projection)});
    std::vector<int32_t> bias(p);
    for (auto& v : bias) v = uniform(-2000, 2000);
    for (int32_t q : bias) ref.projectionBias.push_back(kBiasScale * q);
    put(70, {constantOf(g, 1, 1, 1, p, bias)});
  } else {
    put(67, {absent()});
    put(70, {absent()});
  }
  put(68, range(kWeightRange));
  put(71, {g.scalar(static_cast<float>(-2147483648.0 * kBiasScale)), g.scalar(static_cast<float>(2147483648.0 * kBiasScale))});
  put(73, range(kHiddenRange));
  put(75, range(kStateRange));
  put(77, cellRange);
  put(79, {g.scalar(s.cellClip), g.scalar(0.0f)});

  // Outputs 0 to 2 are the step output with its range, 3 to 5 the 16-bit cell state with its
  // range, and 6 onward the output a second time.
  std::vector<osprin_nn_output> outputs = dsptest::quantizedOutputs(1, 1, b, p);
  outputs.push_back(dsptest::descriptor(1, 1, b, u, 2));
  outputs.push_back(dsptest::rangeDescriptor());
  outputs.push_back(dsptest::rangeDescriptor());
  for (const auto& d : dsptest::quantizedOutputs(1, 1, b, p)) outputs.push_back(d);
  const NodeRun run = runNode(handle_, g, OP_QuantizedLstm_8, in, outputs);
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;

  const reference::LstmStepResult step = reference::lstmStep(ref, kCellScale);
  std::vector<long> cellCodes, outputCodes;
  // The reference cell is a real number, so it is rounded and held to the 16-bit limits before
  // codes are compared.
  for (double c : step.cell) cellCodes.push_back(std::max(-32768L, std::min(32767L, std::lround(c / kCellScale))));
  std::vector<double> out = step.hidden;
  if (s.projection) {
    std::vector<double> hidden;
    // The hidden state passes through its 8-bit codes before projection, so the reference carries
    // the same rounding: 0.3 becomes code 38 + 128 and returns as 38/128 = 0.296875.
    for (double h : step.hidden) hidden.push_back(kHiddenRange.real(kHiddenRange.code(h)));
    out = reference::project(ref, hidden);
  }
  for (double v : out) outputCodes.push_back(kStateRange.code(v));
  const std::vector<uint8_t> got = run.outputs[0].as<uint8_t>();
  ASSERT_EQ(outputCodes.size(), got.size());
  ASSERT_EQ(cellCodes.size(), run.outputs[3].as<int16_t>().size());
  EXPECT_LE(largestDifference(cellCodes, run.outputs[3].as<int16_t>()), 1);
  EXPECT_LE(largestDifference(outputCodes, got), 1);
  // The two copies of the output must agree exactly, with no tolerance.
  EXPECT_EQ(got, run.outputs[6].as<uint8_t>());
  if (s.cellClip > 0) {
    // The clip of 0.25 is code 512; one extra code is allowed, so 513 passes. A clip of 0 skips
    // this check.
    for (int16_t q : run.outputs[3].as<int16_t>()) EXPECT_LE(std::abs(q * kCellScale), s.cellClip + kCellScale);
  }
  EXPECT_FLOAT_EQ(kStateRange.max, run.outputs[2].scalar());
  EXPECT_FLOAT_EQ(static_cast<float>(32767 * kCellScale), run.outputs[5].scalar());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QuantizedLstmTest,
    ::testing::Values(StepShape{"plain", 2, 3, 4, 4, false, false, false, 0.0f},
                      StepShape{"layer_norm", 2, 5, 8, 8, true, false, false, 0.0f},
                      StepShape{"coupled_gates_layer_norm_cell_clip", 1, 3, 6, 6, true, true, false, 0.25f},
                      StepShape{"layer_norm_projection", 2, 4, 3, 6, true, false, true, 0.0f},
                      // More output values than units (the hidden state is read per unit only).
                      StepShape{"projection_widening", 2, 3, 7, 2, false, false, true, 0.0f}),
    [](const ::testing::TestParamInfo<StepShape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace recurrent_test
