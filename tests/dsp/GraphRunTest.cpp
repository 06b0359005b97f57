// Graphs built, prepared and run through the library's C interface, with values worked out
// by hand from the range rules: scale = (max - min) / 255, zero point = round(-min / scale),
// rounding half away from zero and saturation.
#include <gtest/gtest.h>

#include <kreo/platform/Counter.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

// Range [-2, 2]: scale 4/255, zero point 128 (127.5 rounded away from zero).
constexpr float kMin = -2.0f;
constexpr float kMax = 2.0f;
// Held in double so that an expected value such as 32 * kScale is rounded to float once, at the
// comparison.
constexpr double kScale = 4.0 / 255.0;

// runQuantizedNode passes the addresses of values, min and max to the run as its three output
// buffers, so the struct is filled in place by the library.
struct Quantized {
  std::vector<uint8_t> values;
  float min = 0.0f;
  float max = 0.0f;
};

// Runs one 8-bit node over a 1x1x1xN input with range [min, max] and scalar parameters
// appended after the range, returning its data and its output range.
Quantized runQuantizedNode(osprin_nn_handle handle, uint32_t operation, float min, float max,
                           const std::vector<float>& parameters, std::vector<uint8_t> input) {
  // The builder tears its graph down when this function returns, so a caller may loop over
  // operations and get a fresh graph, with ids from 1, on each call.
  GraphBuilder g(handle);
  const uint32_t n = static_cast<uint32_t>(input.size());
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, n, 1)});
  // The scalars append their constant nodes while the list is built, left to right, so min is node
  // 2 and max is node 3, and the operation gets its id after all of its parameters.
  std::vector<osprin_nn_input> inputs = {{in, 0}, g.scalar(min), g.scalar(max)};
  for (float p : parameters) inputs.push_back(g.scalar(p));
  const uint32_t op = g.node(operation, inputs, quantizedOutputs(1, 1, 1, n));
  // Data, minimum and maximum go to the output node in this order, and the three output records
  // below must follow it, since they are matched by position.
  g.node(OP_OUTPUT, {{op, 0}, {op, 1}, {op, 2}}, {});
  EXPECT_EQ(0, g.prepare()) << g.log();

  Quantized result;
  // The fill 0xEE is 238, a code that no caller expects, so data the run failed to write does not
  // pass for a result.
  result.values.assign(n, 0xEE);
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), n, 1, 1, 1, n)};
  // Output records go in with zero extents because only the pointer and its length matter on
  // entry; the run writes the extents and data_valid_len.
  std::vector<osprin_nn_tensordef> outs = {record(result.values.data(), n, 0, 0, 0, 0),
                                           record(&result.min, 4, 0, 0, 0, 0),
                                           record(&result.max, 4, 0, 0, 0, 0)};
  uint32_t status = 0;
  // The call's return value and the run status are separate answers: a run can return 0 and still
  // report status 2 for a small buffer or 13 for a passed deadline. Both have to be checked.
  EXPECT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(0u, status);
  return result;
}

// The float counterpart of runQuantizedNode: without a range the parameters follow the data input
// directly, the node has a single output, and buffer lengths are n * 4 bytes.
std::vector<float> runFloatNode(osprin_nn_handle handle, uint32_t operation,
                                const std::vector<float>& parameters, std::vector<float> input) {
  GraphBuilder g(handle);
  const uint32_t n = static_cast<uint32_t>(input.size());
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, n, 4)});
  std::vector<osprin_nn_input> inputs = {{in, 0}};
  for (float p : parameters) inputs.push_back(g.scalar(p));
  const uint32_t op = g.node(operation, inputs, {descriptor(1, 1, 1, n, 4)});
  g.node(OP_OUTPUT, {{op, 0}}, {});
  EXPECT_EQ(0, g.prepare()) << g.log();
  std::vector<float> output(n, -99.0f);
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), n * 4, 1, 1, 1, n)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), n * 4, 0, 0, 0, 0)};
  uint32_t status = 0;
  EXPECT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(0u, status);
  return output;
}

// The fixture adds nothing to DspTest; it gives the unparameterized tests a suite name of their
// own, apart from the parameterized suites below.
class GraphRunTest : public DspTest {};

// Float in, quantize to [-2, 2], relu bounded at 1.0, dequantize, float out.
TEST_F(GraphRunTest, SmallQuantizedGraphComputesCheckedValues) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 2, 2, 4)});
  const osprin_nn_input lo = g.scalar(kMin), hi = g.scalar(kMax);
  const uint32_t q = g.node(OP_Quantize, {{in, 0}, lo, hi}, quantizedOutputs(1, 1, 2, 2));
  // The relu takes its range from outputs 1 and 2 of the quantize node, and the dequantize node
  // takes it from the relu, so [-2, 2] is stated once and travels along the chain with the codes.
  const uint32_t relu = g.node(OP_QuantizedReluMax_8, {{q, 0}, {q, 1}, {q, 2}, g.scalar(1.0f)},
                               quantizedOutputs(1, 1, 2, 2));
  const uint32_t dq = g.node(OP_Dequantize, {{relu, 0}, {relu, 1}, {relu, 2}},
                             {descriptor(1, 1, 2, 2, 4)});
  g.node(OP_OUTPUT, {{dq, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();

  // Quantized: -1 -> 64, 0.5 -> 160, 1.5 -> 224, 0.25 -> 144; the bound 1.0 is code 192.
  std::vector<float> input = {-1.0f, 0.5f, 1.5f, 0.25f};
  std::vector<float> output(4, -99.0f);
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), 16, 1, 1, 2, 2)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), 16, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(0u, status);
  // Expected values are those of the codes, not of the original floats. Code 64 lies below the
  // zero point 128, so the relu lifts it to 128, which is 0.0.
  EXPECT_FLOAT_EQ(0.0f, output[0]);
  // Code 160 is 32 steps above the zero point and comes back as 32 * 4 / 255 = 0.50196, not 0.5.
  EXPECT_FLOAT_EQ(static_cast<float>(32 * kScale), output[1]);
  // 1.5 became code 224 and is cut to the bound's code 192, so the result is 64 steps or 1.00392,
  // slightly above the bound of 1.0 itself.
  EXPECT_FLOAT_EQ(static_cast<float>(64 * kScale), output[2]);
  EXPECT_FLOAT_EQ(static_cast<float>(16 * kScale), output[3]);
  // The record went in with zero extents, so these values can only come from the run. Four floats
  // make the 16 valid bytes.
  EXPECT_EQ(1u, outs[0].batches);
  EXPECT_EQ(1u, outs[0].height);
  EXPECT_EQ(2u, outs[0].width);
  EXPECT_EQ(2u, outs[0].depth);
  EXPECT_EQ(16u, outs[0].data_valid_len);
}

// max must be greater than min, because the test divides by the scale made from them.
struct RangeCase {
  float min;
  float max;
};

class RoundTripTest : public DspTest, public ::testing::WithParamInterface<RangeCase> {};

// Every code's real value quantizes back to that code; values beyond the range saturate.
TEST_P(RoundTripTest, QuantizeThenDequantizeGivesEveryCodeBack) {
  const RangeCase range = GetParam();
  // The test works out scale and zero point itself, in double. For [-0.3, 17] the scale is 17.3 /
  // 255 = 0.067843 and -min / scale is 4.42, so the zero point is 4. The clamp to 0..255 would
  // matter for a range that does not contain zero.
  const double scale = (static_cast<double>(range.max) - range.min) / 255.0;
  const double zeroPoint = std::min(255.0, std::max(0.0, std::round(-range.min / scale)));
  std::vector<float> input;
  // The inputs are built from the rounded zero point, not from range.min. In [-0.3, 17] code 0
  // stands for -4 * 0.067843 = -0.2714, and code 255 for 17.0286, a little beyond range.max, yet
  // both must map back exactly.
  for (int code = 0; code < 256; ++code) input.push_back(static_cast<float>(scale * (code - zeroPoint)));
  // The two out-of-range values land at indexes 256 and 257, right after the 256 codes, where the
  // last two checks look for them.
  input.push_back(range.min - 100.0f);
  input.push_back(range.max + 100.0f);
  const uint32_t n = static_cast<uint32_t>(input.size());

  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, n, 4)});
  const uint32_t q = g.node(OP_Quantize, {{in, 0}, g.scalar(range.min), g.scalar(range.max)},
                            quantizedOutputs(1, 1, 1, n));
  const uint32_t dq = g.node(OP_Dequantize, {{q, 0}, {q, 1}, {q, 2}}, {descriptor(1, 1, 1, n, 4)});
  // The quantized data feeds both the dequantize node and the output node, so a single run shows
  // the codes and the real values made from them.
  g.node(OP_OUTPUT, {{q, 0}, {dq, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();

  std::vector<uint8_t> codes(n);
  std::vector<float> reals(n);
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), n * 4, 1, 1, 1, n)};
  std::vector<osprin_nn_tensordef> outs = {record(codes.data(), n, 0, 0, 0, 0),
                                           record(reals.data(), n * 4, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  ASSERT_EQ(0u, status);
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(code, codes[code]) << "real " << input[code];
    // The tolerance grows with the range. For [-64, 63.5] it is 0.0001275 against a step of 0.5,
    // so it absorbs float rounding but not a result that is one code off.
    EXPECT_NEAR(input[code], reals[code], 1e-6 * (range.max - range.min)) << "code " << code;
  }
  EXPECT_EQ(0, codes[256]);
  EXPECT_EQ(255, codes[257]);
}

// These ranges give the zero points 128, 0, 128, 255 and 4: both ends of the code range, an exact
// one, and two that have to be rounded.
INSTANTIATE_TEST_SUITE_P(Ranges, RoundTripTest,
                         ::testing::Values(RangeCase{-1.0f, 1.0f}, RangeCase{0.0f, 6.0f},
                                           RangeCase{-64.0f, 63.5f}, RangeCase{-10.0f, 0.0f},
                                           RangeCase{-0.3f, 17.0f}));

struct RequantizeCase {
  // The name becomes the test's suffix through the lambda at the instantiation, so it must be
  // unique in the suite and consist of letters, digits and underscores.
  const char* name;
  float inMin, inMax;    // 32-bit range: real = q * (max - min) / 2^32
  float outMin, outMax;  // 8-bit output range
  std::vector<int32_t> input;
  std::vector<uint8_t> expected;
};

class RequantizeTest : public DspTest, public ::testing::WithParamInterface<RequantizeCase> {};

TEST_P(RequantizeTest, MapsAccumulatorsIntoTheGivenRange) {
  const RequantizeCase& c = GetParam();
  const uint32_t n = static_cast<uint32_t>(c.input.size());
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, n, 4)});
  // The range of the 32-bit input comes first, then the wanted 8-bit range. Swapping the pairs
  // would still build a graph, but with another scale.
  const uint32_t r = g.node(OP_Requantize_32to8,
                            {{in, 0}, g.scalar(c.inMin), g.scalar(c.inMax), g.scalar(c.outMin),
                             g.scalar(c.outMax)},
                            quantizedOutputs(1, 1, 1, n));
  g.node(OP_OUTPUT, {{r, 0}, {r, 1}, {r, 2}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  // The parameter is const while record takes a non-const pointer, so the run works on a copy.
  std::vector<int32_t> input = c.input;
  std::vector<uint8_t> output(n);
  float min = 0, max = 0;
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), n * 4, 1, 1, 1, n)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), n, 0, 0, 0, 0),
                                           record(&min, 4, 0, 0, 0, 0), record(&max, 4, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(0u, status);
  EXPECT_EQ(c.expected, output);
  // Compared without a tolerance: the node has to hand on the output range it was given, not one
  // recomputed from its scale.
  EXPECT_EQ(c.outMin, min);
  EXPECT_EQ(c.outMax, max);
}

// A power of two, so float holds it exactly, as it does the quotients used below: 2^31 / 256 =
// 8388608 and 2^31 / 2 = 1073741824.
constexpr float k2p31 = 2147483648.0f;

// In the first case 256 is 1.0, or 31.875 steps, which rounds to 32 and gives 160; -128 is -0.5,
// or -15.94 steps, giving 112; the two integer limits are far outside [-4, 4] and saturate. In the
// second, 5 is 2.5 and becomes 3, code 131, while -5 becomes -3, code 125.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RequantizeTest,
    ::testing::Values(
        // real = q / 256; out [-4, 4] has scale 8/255 and zero point 128.
        RequantizeCase{"accumulators", -k2p31 / 256, k2p31 / 256, -4.0f, 4.0f,
                       {0, 256, -128, std::numeric_limits<int32_t>::max(),
                        std::numeric_limits<int32_t>::min()},
                       {128, 160, 112, 255, 0}},
        // real = q / 2; out [-128, 127] has scale 1 and zero point 128: halves go away
        // from zero.
        RequantizeCase{"halves", -k2p31 / 2, k2p31 / 2, -128.0f, 127.0f,
                       {5, -5, 1, -1, 0}, {131, 125, 129, 127, 128}}),
    [](const ::testing::TestParamInfo<RequantizeCase>& info) { return info.param.name; });

struct ActivationCase {
  const char* name;
  uint32_t operation;
  // Appended as scalar constants after the range, in this order: nothing for relu and logistic,
  // the upper bound for the bounded relu, lower then upper bound for clamp.
  std::vector<float> parameters;
  std::vector<uint8_t> expected;  // for the input codes 0, 64, 128, 200, 255 in [-2, 2]
};

class QuantizedActivationTest : public DspTest,
                                public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(QuantizedActivationTest, WorksOnCodesInTheInputRange) {
  const ActivationCase& c = GetParam();
  // The five codes sample the low end, a negative value, zero itself at code 128, a positive value
  // and the high end, so both sides of a bound are covered.
  const Quantized result =
      runQuantizedNode(handle_, c.operation, kMin, kMax, c.parameters, {0, 64, 128, 200, 255});
  EXPECT_EQ(c.expected, result.values);
  // The logistic is the one operation here with a range of its own. [0, 255/256] has scale 1/256
  // and zero point 0, so a code is simply the sigmoid times 256, rounded; the clamping operations
  // leave the input's range as it is.
  if (c.operation == OP_QuantizedLogistic_8) {
    EXPECT_EQ(0.0f, result.min);
    EXPECT_EQ(255.0f / 256.0f, result.max);
  } else {
    EXPECT_EQ(kMin, result.min);
    EXPECT_EQ(kMax, result.max);
  }
}

// The clamp case shows both bounds at work: -1.0 is code 64 and 1.0 is code 192, so code 0 rises
// to 64, codes 200 and 255 fall to 192, and 64 and 128 pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Operations, QuantizedActivationTest,
    ::testing::Values(
        ActivationCase{"relu", OP_QuantizedRelu_8, {}, {128, 128, 128, 200, 255}},
        // 1.0 is code 192 (63.75 rounded, plus 128).
        ActivationCase{"relu_max", OP_QuantizedReluMax_8, {1.0f}, {128, 128, 128, 192, 192}},
        // A bound below zero wins: every value becomes -1.0, code 64.
        ActivationCase{"relu_max_negative", OP_QuantizedReluMax_8, {-1.0f}, {64, 64, 64, 64, 64}},
        ActivationCase{"clamp", OP_QuantizedClamp_8, {-1.0f, 1.0f}, {64, 64, 128, 192, 192}},
        // sigmoid of -2.008, -1.004, 0, 1.129, 1.992 times 256: 30.3, 68.65, 128, 193.47, 225.27.
        ActivationCase{"logistic", OP_QuantizedLogistic_8, {}, {30, 69, 128, 193, 225}}),
    [](const ::testing::TestParamInfo<ActivationCase>& info) { return info.param.name; });

struct FloatActivationCase {
  const char* name;
  uint32_t operation;
  std::vector<float> parameters;
  std::vector<float> input;
  std::vector<float> expected;
};

class FloatActivationTest : public DspTest,
                            public ::testing::WithParamInterface<FloatActivationCase> {};

TEST_P(FloatActivationTest, ClampsRealValues) {
  const FloatActivationCase& c = GetParam();
  // Exact comparison is right here, since a result is an input passed through, zero or a bound,
  // not the outcome of arithmetic.
  EXPECT_EQ(c.expected, runFloatNode(handle_, c.operation, c.parameters, c.input));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FloatActivationTest,
    ::testing::Values(
        FloatActivationCase{"relu", OP_Relu_f, {}, {-1.5f, 0.0f, 2.0f}, {0.0f, 0.0f, 2.0f}},
        FloatActivationCase{"relu_max", OP_ReluMax_f, {6.0f}, {-1.0f, 3.0f, 7.0f}, {0.0f, 3.0f, 6.0f}},
        FloatActivationCase{"clamp", OP_Clamp_f, {-1.0f, 1.0f}, {-2.0f, 0.5f, 3.0f}, {-1.0f, 0.5f, 1.0f}}),
    [](const ::testing::TestParamInfo<FloatActivationCase>& info) { return info.param.name; });

// The host's rule is real = scale * (code - zeroPoint) with signed codes from -128 to 127.
struct HostQuantization {
  float scale;
  int32_t zeroPoint;
};

class SignedOutputTest : public DspTest, public ::testing::WithParamInterface<HostQuantization> {};

// The chain that delivers a signed 8-bit host output: quantize to the range made (in float)
// from the host's scale and zero point, then cast to signed. Every host code's real value
// must come back as that code, so the range must give back the host's scale and zero point.
TEST_P(SignedOutputTest, HostCodesComeBackThroughQuantizeAndCast) {
  const HostQuantization host = GetParam();
  // The range spans the real values of codes -128 and 127. For scale 0.5 and zero point -10 it is
  // [-59, 68.5]: 127.5 / 255 gives the scale 0.5 back, and 59 / 0.5 = 118 is the zero point plus
  // 128.
  const float lo = host.scale * static_cast<float>(-128 - host.zeroPoint);
  const float hi = host.scale * static_cast<float>(127 - host.zeroPoint);
  std::vector<float> input;
  // Inputs are laid out in code order, so code c sits at index c + 128; the final loop relies on
  // this.
  for (int code = -128; code <= 127; ++code) {
    input.push_back(host.scale * static_cast<float>(code - host.zeroPoint));
  }
  const uint32_t n = static_cast<uint32_t>(input.size());
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, n, 4)});
  const uint32_t q = g.node(OP_Quantize, {{in, 0}, g.scalar(lo), g.scalar(hi)},
                            quantizedOutputs(1, 1, 1, n));
  // The quantize node yields the host code plus 128, and the cast takes the 128 off again. With
  // zero point -10, real 0.0 becomes 118 and then -10.
  const uint32_t cast = g.node(OP_CastUnsignedToSigned8, {{q, 0}, {q, 1}, {q, 2}},
                               quantizedOutputs(1, 1, 1, n));
  g.node(OP_OUTPUT, {{cast, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  // Declared as signed bytes so that the cast's output is read as the host would read it; the node
  // itself is described merely by its element size of 1.
  std::vector<int8_t> output(n);
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), n * 4, 1, 1, 1, n)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), n, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  for (int code = -128; code <= 127; ++code) EXPECT_EQ(code, output[code + 128]) << code;
}

// The zero points include both extremes: with -128 the range starts at 0 and ends near 6, with 127
// it ends at 0. The scales 0.1 and 0.0123 have no exact float, so their range ends carry rounding
// that the chain must tolerate.
INSTANTIATE_TEST_SUITE_P(HostScales, SignedOutputTest,
                         ::testing::Values(HostQuantization{0.5f, -10}, HostQuantization{0.1f, 5},
                                           HostQuantization{0.0078125f, 0},
                                           HostQuantization{0.023529412f, -128},
                                           HostQuantization{0.0123f, 127}));

// Unsigned q and signed q - 128 are the same real value; the casts keep the range.
TEST_F(GraphRunTest, SignCastsFlipTheTopBitAndKeepTheRange) {
  // One expected list serves both directions, because adding and subtracting 128 are the same
  // operation on a byte. The signed results are read as unsigned here, so -128 shows as 128.
  for (uint32_t operation : {OP_CastUnsignedToSigned8, OP_CastSignedToUnsigned8}) {
    const Quantized result = runQuantizedNode(handle_, operation, -1.0f, 3.0f, {}, {0, 127, 128, 255});
    EXPECT_EQ((std::vector<uint8_t>{128, 255, 0, 127}), result.values) << operation;
    EXPECT_EQ(-1.0f, result.min);
    EXPECT_EQ(3.0f, result.max);
  }
}

// A descriptor is the room for a node's output: other extents with as many elements are
// accepted (the plug-in describes the sign cast behind a re-laid filter by the filter's host
// extents), the output keeps the extents the operation gives, and the run reports those.
TEST_F(GraphRunTest, DescriptorIsTheRoomOfTheOutputNotItsExtents) {
  GraphBuilder g(handle_);
  const std::vector<uint8_t> codes = {0, 1, 2, 125, 128, 255};
  const osprin_nn_input filter = g.constant(1, 2, 1, 3, codes.data(), 6);
  // The operation gives 1x2x1x3 and the descriptor says 3x2x1x1; both hold 6 elements of 1 byte,
  // and that is what has to agree.
  const uint32_t cast = g.node(OP_CastSignedToUnsigned8, {filter, g.scalar(-1.0f), g.scalar(1.0f)},
                               quantizedOutputs(3, 2, 1, 1));
  const uint32_t relu = g.node(OP_QuantizedRelu_8, {{cast, 0}, {cast, 1}, {cast, 2}},
                               quantizedOutputs(1, 2, 1, 3));
  g.node(OP_OUTPUT, {{cast, 0}, {relu, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  std::vector<uint8_t> flipped(6), relued(6);
  // The graph has no input node, since its data comes from a constant, so the run takes an empty
  // list of input records.
  std::vector<osprin_nn_tensordef> none;
  std::vector<osprin_nn_tensordef> outs = {record(flipped.data(), 6, 0, 0, 0, 0),
                                           record(relued.data(), 6, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(none, outs, &status)) << g.log();
  EXPECT_EQ(0u, status);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 1, 3}),
            (std::vector<uint32_t>{outs[0].batches, outs[0].height, outs[0].width, outs[0].depth}));
  EXPECT_EQ((std::vector<uint8_t>{128, 129, 130, 253, 0, 127}), flipped);
  // In the range [-1, 1] zero is code 128 (127.5 rounded), so the relu lifts the flipped codes 0
  // and 127 to 128 and passes the other four.
  EXPECT_EQ((std::vector<uint8_t>{128, 129, 130, 253, 128, 128}), relued);

  // Room for another number of elements is still refused.
  GraphBuilder h(handle_);
  const osprin_nn_input other = h.constant(1, 2, 1, 3, codes.data(), 6);
  // The append itself is accepted, as node() checks; the 7 elements of room against the 6 produced
  // are noticed by prepare, which answers 5 and logs the extents.
  h.node(OP_CastSignedToUnsigned8, {other, h.scalar(-1.0f), h.scalar(1.0f)}, quantizedOutputs(1, 1, 1, 7));
  EXPECT_EQ(5, h.prepare());
  EXPECT_NE(std::string::npos, h.log().find("gives 1x2x1x3 of 1-byte elements but the descriptor says")) << h.log();
}

// Given another range, identity keeps the integers and takes that range.
TEST_F(GraphRunTest, IdentityRelabelsCodesWithTheGivenRange) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 3, 1)});
  // The input has no range outputs to read, so the two scalars are the only source of one. Unlike
  // a requantize, nothing is rescaled: code 250 stays 250 whatever real value the new range gives
  // it.
  const uint32_t id = g.node(OP_Identity, {{in, 0}, g.scalar(-5.0f), g.scalar(5.0f)},
                             quantizedOutputs(1, 1, 1, 3));
  g.node(OP_OUTPUT, {{id, 0}, {id, 1}, {id, 2}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  std::vector<uint8_t> input = {3, 128, 250}, output(3);
  float min = 0, max = 0;
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), 3, 1, 1, 1, 3)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), 3, 0, 0, 0, 0),
                                           record(&min, 4, 0, 0, 0, 0), record(&max, 4, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(input, output);
  EXPECT_EQ(-5.0f, min);
  EXPECT_EQ(5.0f, max);
}

// A tensor without elements (an input with a zero extent) runs through and reports no bytes.
TEST_F(GraphRunTest, ZeroExtentTensorsRunAndReportNoBytes) {
  GraphBuilder h(handle_);
  const uint32_t input = h.node(OP_INPUT, {}, {descriptor(1, 1, 0, 4, 4)});
  const uint32_t r = h.node(OP_Relu_f, {{input, 0}}, {descriptor(1, 1, 0, 4, 4)});
  h.node(OP_OUTPUT, {{r, 0}}, {});
  ASSERT_EQ(0, h.prepare()) << h.log();
  float sentinel = 5.0f;
  // With no elements there is nothing to read, so the record carries a null pointer and length 0,
  // and the run has to accept that.
  std::vector<osprin_nn_tensordef> ins = {record(nullptr, 0, 1, 1, 0, 4)};
  // The extents start at 9 so that the reported width of 0 must have been written by the run, and
  // the 4 bytes of room hold a sentinel that a stray write would change.
  std::vector<osprin_nn_tensordef> outs = {record(&sentinel, 4, 9, 9, 9, 9)};
  uint32_t status = 99;
  ASSERT_EQ(0, h.run(ins, outs, &status)) << h.log();
  EXPECT_EQ(0u, status);
  EXPECT_EQ(0u, outs[0].width);
  EXPECT_EQ(0u, outs[0].data_valid_len);
  EXPECT_EQ(5.0f, sentinel);
}

// A graph configured for batches of up to 4 on axis 0 runs a batch of 2 and reports it.
TEST_F(GraphRunTest, BatchConfigurationLetsARunCarryASmallerBatch) {
  GraphBuilder g(handle_);
  g.node(OP_BatchSeqConfig, {g.int32s({4}), g.int32s({0}), g.int32s({0})}, {});
  // Descriptors are written for the largest batch, 4, so buffers are planned for that; the actual
  // batch comes with the record of each run.
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(4, 1, 1, 2, 4)});
  const uint32_t relu = g.node(OP_Relu_f, {{in, 0}}, {descriptor(4, 1, 1, 2, 4)});
  g.node(OP_OUTPUT, {{relu, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();

  std::vector<float> input = {-1.0f, 2.0f, 3.0f, -4.0f};
  std::vector<float> output(8, -99.0f);
  // Two batches of 2 floats are 16 bytes. The output record below still offers 32, the room for a
  // full batch.
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), 16, 2, 1, 1, 2)};
  std::vector<osprin_nn_tensordef> outs = {record(output.data(), 32, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(0u, status);
  EXPECT_EQ(2u, outs[0].batches);
  EXPECT_EQ(2u, outs[0].depth);
  EXPECT_EQ(16u, outs[0].data_valid_len);
  // Only the 16 bytes of the two batches that ran are written; the room for the other two keeps
  // its fill of -99.
  EXPECT_EQ((std::vector<float>{0.0f, 2.0f, 3.0f, 0.0f, -99.0f, -99.0f, -99.0f, -99.0f}), output);

  // More than the configured batch, or another extent changed, is refused.
  std::vector<float> big(10, 1.0f);
  // The 40 bytes agree with 5x1x1x2 floats, so what is wrong with this record is the batch alone,
  // one more than configured.
  std::vector<osprin_nn_tensordef> tooMany = {record(big.data(), 40, 5, 1, 1, 2)};
  EXPECT_NE(0, g.run(tooMany, outs, &status));
  std::vector<osprin_nn_tensordef> otherDepth = {record(big.data(), 40, 2, 1, 1, 3)};
  EXPECT_NE(0, g.run(otherDepth, outs, &status));
  // The message names the extents the graph was prepared with, the full batch of 4, and not the
  // batch of 2 that ran before.
  EXPECT_NE(std::string::npos, g.log().find("the graph takes 4x1x1x2")) << g.log();
}

TEST_F(GraphRunTest, WithoutBatchConfigurationTheExtentsMustMatch) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(4, 1, 1, 2, 4)});
  g.node(OP_OUTPUT, {{in, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  std::vector<float> data(8, 1.0f);
  // The 32 bytes are what the descriptor asks for, but the record names a batch of 2 against its
  // 4. The refusal shows in the call's return value, so the run status is not looked at.
  std::vector<osprin_nn_tensordef> ins = {record(data.data(), 32, 2, 1, 1, 2)};
  std::vector<osprin_nn_tensordef> outs = {record(data.data(), 32, 0, 0, 0, 0)};
  uint32_t status = 0;
  EXPECT_NE(0, g.run(ins, outs, &status));
}

// One output too small: status 2, its needed length reported, nothing written into or past
// its buffer; the other output is delivered.
TEST_F(GraphRunTest, SmallOutputBufferGivesStatus2AndTheNeededLength) {
  GraphBuilder g(handle_);
  // One input node can give several tensors. Its outputs are paired with the input records by
  // position, as the output node's inputs are with the output records.
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 4, 4), descriptor(1, 1, 1, 2, 4)});
  g.node(OP_OUTPUT, {{in, 0}, {in, 1}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  std::vector<float> a = {1, 2, 3, 4}, b = {5, 6};
  // The vector is longer than the 12 bytes its record admits, so if the full 16 bytes were
  // written, the damage would show in bytes 12 to 15 and stay inside memory the test owns.
  std::vector<uint8_t> small(32, 0xAA);
  std::vector<float> fits(2, 0.0f);
  std::vector<osprin_nn_tensordef> ins = {record(a.data(), 16, 1, 1, 1, 4),
                                          record(b.data(), 8, 1, 1, 1, 2)};
  std::vector<osprin_nn_tensordef> outs = {record(small.data(), 12, 0, 0, 0, 0),
                                           record(fits.data(), 8, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(2u, status);
  // For an output that did not fit, data_valid_len is the length needed, not the length delivered,
  // so a caller can tell from it how large a buffer to bring next time.
  EXPECT_EQ(16u, outs[0].data_valid_len);
  EXPECT_EQ(4u, outs[0].depth);
  for (size_t i = 12; i < small.size(); ++i) EXPECT_EQ(0xAA, small[i]) << "byte " << i;
  EXPECT_EQ(b, fits);
  EXPECT_EQ(8u, outs[1].data_valid_len);
}

// Gives the counter as whole microseconds, the unit and clock in which a deadline is stated. The
// factor is a double, so the product cannot wrap around 64 bits: at 19200000 ticks a second, a
// reading of 38400000 becomes 2000000.
uint64_t counterMicroseconds() {
  return kreo::platform::readCounter() * 1000000.0 / kreo::platform::readCounterFrequency();
}

// The deadline is a point in time on the scale of counterMicroseconds, not a duration. The option
// holds the address of the by-value parameter, which lives until this function returns and so
// outlasts the call.
int runWithDeadline(osprin_nn_handle handle, uint32_t graph, std::vector<osprin_nn_tensordef>& ins,
                    std::vector<osprin_nn_tensordef>& outs, uint64_t deadline, uint32_t* status) {
  osprin_nn_execute_option option{};
  option.option_id = OSPRIN_NN_OPTION_DEADLINE;
  option.value = &deadline;
  option.value_len = sizeof deadline;
  osprin_nn_execute_info info{};
  // A value that no test expects, so a status the library did not write cannot be mistaken for
  // success.
  info.result = 0xdead;
  const int call = osprin_nn_domains_execute_with_option(handle, graph, ins.data(), ins.size(),
                                                         outs.data(), outs.size(), &info,
                                                         &option, 1);
  *status = info.result;
  return call;
}

// A chain of float relus over a large tensor: long enough that a run can be cut in the middle.
struct ReluChain {
  // 16384 floats make 65536 bytes per tensor.
  static constexpr uint32_t kElements = 1 << 14;
  static constexpr uint32_t kNodes = 400;
  // Members are initialized in declaration order before this body runs, so input and output
  // already have their storage when the records take its address. The input node is id 1, the
  // relus are 2 to 401 and the output node is 402.
  explicit ReluChain(osprin_nn_handle handle) : g(handle) {
    uint32_t last = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, kElements, 4)});
    for (uint32_t i = 0; i < kNodes; ++i) {
      last = g.node(OP_Relu_f, {{last, 0}}, {descriptor(1, 1, 1, kElements, 4)});
    }
    g.node(OP_OUTPUT, {{last, 0}}, {});
    EXPECT_EQ(0, g.prepare()) << g.log();
    ins = {record(input.data(), kElements * 4, 1, 1, 1, kElements)};
    outs = {record(output.data(), kElements * 4, 0, 0, 0, 0)};
  }
  // The builder cannot be copied, and so neither can the chain, which matters because ins and outs
  // point into its vectors. Those vectors must not be resized either.
  GraphBuilder g;
  // Input -1 and output fill 7 tell the outcomes apart: a completed run leaves 0, an output that
  // was not written keeps 7. Parentheses are needed, as braces would make a vector of two
  // elements.
  std::vector<float> input = std::vector<float>(kElements, -1.0f);
  std::vector<float> output = std::vector<float>(kElements, 7.0f);
  std::vector<osprin_nn_tensordef> ins, outs;
};

TEST_F(GraphRunTest, PassedDeadlineStopsTheRunBeforeItStartsWithStatus13) {
  ReluChain chain(handle_);
  uint32_t status = 0;
  // One microsecond in the past is enough, since the deadline is compared with the current time.
  ASSERT_EQ(0, runWithDeadline(handle_, chain.g.graph(), chain.ins, chain.outs,
                               counterMicroseconds() - 1, &status));
  // The call returns 0 although nothing was computed; the stop shows in the run status, in the
  // valid length of 0 and in the untouched buffer.
  EXPECT_EQ(13u, status);
  EXPECT_EQ(0u, chain.outs[0].data_valid_len);
  EXPECT_EQ(7.0f, chain.output[0]);

  // A deadline an hour away does not stop anything.
  ASSERT_EQ(0, runWithDeadline(handle_, chain.g.graph(), chain.ins, chain.outs,
                               counterMicroseconds() + 3600ull * 1000000, &status));
  // The same graph runs to its end here, so a stopped run leaves it usable.
  EXPECT_EQ(0u, status);
  EXPECT_EQ(0.0f, chain.output[0]);
}

TEST_F(GraphRunTest, DeadlinePassingDuringTheRunStopsItWithStatus13) {
  ReluChain chain(handle_);
  uint32_t status = 99;
  // A complete run without a deadline comes first, to learn how long the chain takes on this
  // machine.
  ASSERT_EQ(0, chain.g.run(chain.ins, chain.outs, &status));
  uint32_t lo = 0, hi = 0;
  ASSERT_EQ(0, osprin_nn_domains_last_execution_cycles(handle_, chain.g.graph(), &lo, &hi));
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. With
  // hi 1 and lo 5 the result is 4294967301 ticks.
  const uint64_t runTicks = uint64_t{hi} << 32 | lo;
  const uint64_t runMicroseconds = runTicks * 1000000 / kreo::platform::readCounterFrequency();
  ASSERT_GT(runMicroseconds, 20u) << "the chain is too short to cut";
  // A busy machine may delay the run past the deadline before its first node, or run it
  // faster than before; either attempt is repeated until one is cut in the middle.
  bool cutInTheMiddle = false;
  for (int attempt = 0; attempt < 10 && !cutInTheMiddle; ++attempt) {
    // Without the reset the counts of the measuring run and of earlier attempts would remain, and
    // the output node's count could not be 0 even when this attempt was cut.
    ASSERT_EQ(0, osprin_nn_domains_reset_perfinfo(handle_, chain.g.graph(), 5));
    // The deadline is taken anew for each attempt, half of the measured duration from now.
    ASSERT_EQ(0, runWithDeadline(handle_, chain.g.graph(), chain.ins, chain.outs,
                                 counterMicroseconds() + runMicroseconds / 2, &status));
    std::vector<osprin_nn_perfinfo> perf(ReluChain::kNodes + 2);
    uint32_t count = 0;
    ASSERT_EQ(0, osprin_nn_domains_get_perfinfo(handle_, chain.g.graph(), perf.data(),
                                                perf.size(), &count));
    // Records come in node order: perf[0] is the input node, perf[1] the first relu and perf[401]
    // the output node. The condition below relies on these positions.
    ASSERT_EQ(perf.size(), count);
    // The first relu ran, the output node did not.
    cutInTheMiddle = status == 13 && perf[1].executions == 1 && perf.back().executions == 0;
  }
  EXPECT_TRUE(cutInTheMiddle);
}

TEST_F(GraphRunTest, PerformanceRecordsCountEveryOperationNode) {
  ReluChain chain(handle_);
  uint32_t status = 99;
  // The counter is read outside both calls, so the interval encloses all the work the nodes are
  // charged for.
  const uint64_t before = kreo::platform::readCounter();
  ASSERT_EQ(0, chain.g.run(chain.ins, chain.outs, &status));
  ASSERT_EQ(0, chain.g.run(chain.ins, chain.outs, &status));
  const uint64_t wall = kreo::platform::readCounter() - before;

  const uint32_t nodes = ReluChain::kNodes + 2;
  // Five records more than there are nodes, so that the count returned is seen to be the number of
  // nodes and not the size of the array.
  std::vector<osprin_nn_perfinfo> perf(nodes + 5);
  uint32_t count = 0;
  ASSERT_EQ(0, osprin_nn_domains_get_perfinfo(handle_, chain.g.graph(), perf.data(), perf.size(),
                                              &count));
  ASSERT_EQ(nodes, count);
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(i + 1, perf[i].node_id);
    EXPECT_EQ(2u, perf[i].executions);
    total += uint64_t{perf[i].counter_hi} << 32 | perf[i].counter_lo;
  }
  EXPECT_GT(total, 0u);
  // The nodes' ticks, summed over both runs, may not exceed the time measured around them; a time
  // charged twice would tend to break this.
  EXPECT_LE(total, wall);
  uint32_t type = 0;
  ASSERT_EQ(0, osprin_nn_domains_get_nodetype(handle_, chain.g.graph(), perf[1].node_id, &type));
  EXPECT_EQ(OP_Relu_f, type);

  // A short array gets the first records; a reset clears the counts.
  ASSERT_EQ(0, osprin_nn_domains_get_perfinfo(handle_, chain.g.graph(), perf.data(), 3, &count));
  // The count is the number of records delivered, 3, not the 402 that exist.
  EXPECT_EQ(3u, count);
  ASSERT_EQ(0, osprin_nn_domains_reset_perfinfo(handle_, chain.g.graph(), 5));
  ASSERT_EQ(0, osprin_nn_domains_get_perfinfo(handle_, chain.g.graph(), perf.data(), perf.size(),
                                              &count));
  // The record is still there after the reset, with its count and both halves of its time at zero.
  EXPECT_EQ(0u, perf[0].executions);
  EXPECT_EQ(0u, perf[0].counter_lo | perf[0].counter_hi);
}

// The rank is the number of extents given, which must not exceed the length of max_sizes; the
// entries after them stay zero.
osprin_nn_output descriptorOfRank(std::vector<uint32_t> extents, uint32_t elementSize) {
  osprin_nn_output out{};
  out.rank = static_cast<uint32_t>(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) out.max_sizes[i] = extents[i];
  out.elementsize = elementSize;
  return out;
}

// Host tensors of lower rank are right-aligned to 4-D; leading ones beyond four drop away.
TEST_F(GraphRunTest, DescriptorsOfOtherRanksAreRightAligned) {
  GraphBuilder g(handle_);
  // 2x3 becomes 1x1x2x3, and 1x1x2x1x3 loses its first extent to become 1x2x1x3. The input records
  // below are already written in these 4-D forms.
  const uint32_t in = g.node(OP_INPUT, {}, {descriptorOfRank({2, 3}, 1),
                                            descriptorOfRank({1, 1, 2, 1, 3}, 1)});
  g.node(OP_OUTPUT, {{in, 0}, {in, 1}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  std::vector<uint8_t> a(6, 1), b(6, 2), outA(6), outB(6);
  std::vector<osprin_nn_tensordef> ins = {record(a.data(), 6, 1, 1, 2, 3),
                                          record(b.data(), 6, 1, 2, 1, 3)};
  std::vector<osprin_nn_tensordef> outs = {record(outA.data(), 6, 0, 0, 0, 0),
                                           record(outB.data(), 6, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(a, outA);
  EXPECT_EQ(b, outB);
  EXPECT_EQ(2u, outs[0].width);
  EXPECT_EQ(2u, outs[1].height);
  EXPECT_EQ(3u, outs[1].depth);
}

// A tensor read late (a skip connection) keeps its bytes while later nodes reuse others, and
// nodes appended before the input node do not share bytes with the inputs.
TEST_F(GraphRunTest, BuffersSharedBetweenNodesNeverClobberLiveValues) {
  GraphBuilder g(handle_);
  const std::vector<float> constant = {7.0f, -7.0f};
  // This node runs before the input node and its result is read at the very end, so its bytes have
  // to survive the arrival of the inputs and the whole chain.
  const uint32_t early = g.node(OP_Identity, {g.constant(1, 1, 1, 2, constant.data(), 8)},
                                {descriptor(1, 1, 1, 2, 4)});
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 2, 4)});
  // Turns {9, -3} into {5, 0}. The value is read by the first clamp and again by the output node,
  // which makes it the skip connection.
  const uint32_t a = g.node(OP_ReluMax_f, {{in, 0}, g.scalar(5.0f)}, {descriptor(1, 1, 1, 2, 4)});
  uint32_t last = a;
  for (int i = 0; i < 4; ++i) {
    // The upper bounds are 1, 0.75, 0.5 and 0.25, so 5 goes down step by step to 0.25 while 0
    // stays. A clamp that read a stale buffer would leave another value.
    last = g.node(OP_Clamp_f, {{last, 0}, g.scalar(-1.0f), g.scalar(1.0f - 0.25f * i)},
                  {descriptor(1, 1, 1, 2, 4)});
  }
  // Naming all four here keeps each of them live until the last node, the raw input included, so
  // the clamps may reuse just one another's buffers.
  g.node(OP_OUTPUT, {{early, 0}, {a, 0}, {last, 0}, {in, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();

  std::vector<float> input = {9.0f, -3.0f};
  std::vector<float> out(8, 0.0f);
  std::vector<osprin_nn_tensordef> ins = {record(input.data(), 8, 1, 1, 1, 2)};
  // The four outputs share one vector, two floats each, so the expected list below reads in the
  // order of the output node's inputs.
  std::vector<osprin_nn_tensordef> outs = {
      record(out.data(), 8, 0, 0, 0, 0), record(out.data() + 2, 8, 0, 0, 0, 0),
      record(out.data() + 4, 8, 0, 0, 0, 0), record(out.data() + 6, 8, 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ((std::vector<float>{7.0f, -7.0f, 5.0f, 0.0f, 0.25f, 0.0f, 9.0f, -3.0f}), out);
}

// A chain reuses two buffers, not one per node.
TEST_F(GraphRunTest, ALongChainPlansAFewBuffersOnly) {
  ReluChain chain(handle_);
  const std::string log = chain.g.log();
  const std::string marker = " bytes of buffers";
  const size_t end = log.find(marker);
  ASSERT_NE(std::string::npos, end) << log;
  // The marker begins with the space after the number, so the search starts one character earlier,
  // at the last digit, and finds the space in front of the number. A line ending "131072 bytes of
  // buffers" yields 131072.
  const size_t begin = log.rfind(' ', end - 1) + 1;
  const uint64_t planned = std::stoull(log.substr(begin, end - begin));
  const uint64_t tensor = ReluChain::kElements * 4;
  // A relu needs its input and its output at once, so two tensors, 131072 bytes, are the least
  // possible. The upper limit of 196608 leaves room for one more, whereas a buffer per node would
  // take over 26 million bytes.
  EXPECT_GE(planned, 2 * tensor);
  EXPECT_LE(planned, 3 * tensor);
}

TEST_F(GraphRunTest, NamesTableAnswersEveryRegisteredOperationBothWays) {
  struct Named {
    uint32_t id;
    const char* name;
  };
  // The table is expanded from OSPRIN_NN_OPS itself, with the name turned into a string, so an
  // operation added there is checked without a change here.
  const Named all[] = {
#define NAMED(id, name) {id, #name},
      OSPRIN_NN_OPS(NAMED)
#undef NAMED
  };
  char name[64];
  for (const Named& op : all) {
    ASSERT_EQ(0, osprin_nn_domains_op_id_to_name(handle_, op.id, name, sizeof name)) << op.id;
    EXPECT_STREQ(op.name, name);
    uint32_t id = 0;
    ASSERT_EQ(0, osprin_nn_domains_op_name_to_id(handle_, op.name, &id));
    EXPECT_EQ(op.id, id);
  }
  EXPECT_NE(0, osprin_nn_domains_op_id_to_name(handle_, 3, name, sizeof name));
  // Five bytes cannot hold this name, and the lookup fails instead of cutting it short, unlike the
  // printout, which is cut to fit.
  EXPECT_NE(0, osprin_nn_domains_op_id_to_name(handle_, OP_QuantizedConv2d_8, name, 5));
  uint32_t id = 0;
  EXPECT_NE(0, osprin_nn_domains_op_name_to_id(handle_, "OP_NoSuchThing", &id));
}

TEST_F(GraphRunTest, PrintoutHasOneLinePerNode) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 2, 3, 4, 1)});
  const osprin_nn_input lo = g.scalar(0.0f);
  // The graph is printed without being prepared, so the appended nodes are enough for it. The
  // constant goes straight to the output node and takes its own line, numbered 2, between the two
  // operation nodes.
  g.node(OP_OUTPUT, {{in, 0}, lo}, {});
  std::vector<unsigned char> text(4096, 0);
  // An output prints as its extents and element size, 1x2x3x4/1, and an input as node id and
  // output index, so 2:0 is output 0 of the constant.
  ASSERT_EQ(0, osprin_nn_domains_snpprint(handle_, g.graph(), text.data(), text.size()));
  EXPECT_STREQ("1 OP_INPUT pad 0 in [] out [1x2x3x4/1]\n"
               "2 Const 1x1x1x1 4 bytes\n"
               "3 OP_OUTPUT pad 0 in [1:0 2:0] out []\n",
               reinterpret_cast<const char*>(text.data()));
  // A short buffer gets what fits, zero-terminated.
  ASSERT_EQ(0, osprin_nn_domains_snpprint(handle_, g.graph(), text.data(), 6));
  // Six bytes hold five characters and the terminating zero.
  EXPECT_STREQ("1 OP_", reinterpret_cast<const char*>(text.data()));
}

}  // namespace
}  // namespace dsptest
