// The passes around the convolutions (depthwise sums, bias add, requantize, the 8-bit clamps)
// must give exactly what their plain formulas give on both kernel paths, over the sizes that
// leave partial vector blocks and the values that sit on saturation bounds and rounding halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "KernelPathTest.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

class PassExactnessTest : public KernelPathTest {};

// Runs a prepared graph on one input and returns the bytes of its one output.
template <typename In, typename Out>
std::vector<Out> runOnce(GraphBuilder& g, std::vector<In>& input, uint32_t h, uint32_t w,
                         uint32_t d, size_t outCount) {
  std::vector<Out> output(outCount, Out{0x5a});
  std::vector<osprin_nn_tensordef> ins = {
      record(input.data(), static_cast<int32_t>(input.size() * sizeof(In)), 1, h, w, d)};
  std::vector<osprin_nn_tensordef> outs = {
      record(output.data(), static_cast<int32_t>(output.size() * sizeof(Out)), 0, 0, 0, 0)};
  uint32_t status = 1;
  EXPECT_EQ(0, g.run(ins, outs, &status)) << g.log();
  EXPECT_EQ(0u, status) << g.log();
  return output;
}

// The formulas the library defines: 8-bit scale and zero point of a range, quantizing with
// halves away from zero, and the real step of a 32-bit range.
double scaleOf(float min, float max) { return (double{max} - double{min}) / 255.0; }
int32_t zeroOf(float min, float max) {
  return static_cast<int32_t>(std::min(255.0, std::max(0.0, std::round(-double{min} / scaleOf(min, max)))));
}
uint8_t quantizeCode(double real, float min, float max) {
  const double code = std::round(real / scaleOf(min, max)) + zeroOf(min, max);
  return static_cast<uint8_t>(std::min(255.0, std::max(0.0, code)));
}
double stepOf(float min, float max) { return (double{max} - double{min}) / 4294967296.0; }
int32_t saturate32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)));
}

struct DepthwiseCase {
  const char* name;
  uint32_t height, width, channels, filterHeight, filterWidth, multiplier, stride, padding;
  float dataMin, dataMax;  // data zero points 64, 0 and 255 (scale 1/16)
};

// 32 channels are two blocks of sixteen; 29 a block of sixteen, one of eight and five alone;
// three is below any block. Even and odd windows, multiplier 2 and both paddings. Images too
// narrow for a window inside them, insides of four pixels and one more, and windows of one
// column or one tap, which the row kernels take apart from the 3x3 windows they hold.
const DepthwiseCase kDepthwiseCases[] = {
    {"no_column_inside", 4, 2, 19, 3, 3, 1, 1, NN_PAD_SAME, -4.0f, 11.9375f},
    {"insides_of_four_and_one", 3, 11, 17, 3, 3, 1, 1, NN_PAD_SAME, 0.0f, 15.9375f},
    {"stride2_valid_odd_width", 7, 13, 48, 3, 3, 1, 2, NN_PAD_VALID, -4.0f, 11.9375f},
    {"three_by_one_window", 6, 9, 20, 3, 1, 1, 1, NN_PAD_SAME, -15.9375f, 0.0f},
    {"one_tap", 4, 5, 33, 1, 1, 1, 1, NN_PAD_VALID, -4.0f, 11.9375f},
    {"blocks_of_sixteen_same", 9, 9, 32, 3, 3, 1, 1, NN_PAD_SAME, -4.0f, 11.9375f},
    {"sixteen_eight_and_five_stride2", 7, 6, 29, 3, 3, 1, 2, NN_PAD_SAME, 0.0f, 15.9375f},
    {"zero_point_255_padding", 6, 5, 24, 3, 3, 1, 1, NN_PAD_SAME, -15.9375f, 0.0f},
    {"five_by_five_valid", 8, 8, 16, 5, 5, 1, 1, NN_PAD_VALID, -4.0f, 11.9375f},
    {"even_window_same", 6, 7, 40, 2, 2, 1, 1, NN_PAD_SAME, -4.0f, 11.9375f},
    {"three_channels", 5, 5, 3, 3, 3, 1, 1, NN_PAD_SAME, -4.0f, 11.9375f},
    {"multiplier_two", 5, 5, 6, 3, 3, 2, 2, NN_PAD_SAME, -4.0f, 11.9375f},
};

constexpr float kFilterMin = -7.5f, kFilterMax = 8.4375f;  // zero point 120


std::vector<int32_t> referenceDepthwise(const DepthwiseCase& c, const std::vector<uint8_t>& data,
                                        const std::vector<uint8_t>& filter, uint32_t outH,
                                        int64_t padH, uint32_t outW, int64_t padW) {
  const int32_t dataZero = zeroOf(c.dataMin, c.dataMax);
  const int32_t filterZero = zeroOf(kFilterMin, kFilterMax);
  const uint32_t outDepth = c.channels * c.multiplier;
  std::vector<int32_t> sums;
  for (uint32_t oy = 0; oy < outH; ++oy) {
    for (uint32_t ox = 0; ox < outW; ++ox) {
      for (uint32_t o = 0; o < outDepth; ++o) {
        const uint32_t channel = o / c.multiplier;
        int64_t sum = 0;
        for (uint32_t ky = 0; ky < c.filterHeight; ++ky) {
          for (uint32_t kx = 0; kx < c.filterWidth; ++kx) {
            const int64_t iy = int64_t{oy} * c.stride - padH + ky;
            const int64_t ix = int64_t{ox} * c.stride - padW + kx;
            if (iy < 0 || ix < 0 || iy >= c.height || ix >= c.width) continue;
            const int32_t x = data[(iy * c.width + ix) * c.channels + channel] - dataZero;
            const int32_t w = filter[(uint64_t{ky} * c.filterWidth + kx) * outDepth + o] - filterZero;
            sum += int64_t{x} * w;
          }
        }
        sums.push_back(static_cast<int32_t>(sum));
      }
    }
  }
  return sums;
}

TEST_P(PassExactnessTest, DepthwiseSumsMatchTheDirectFormula) {
  std::mt19937 random(21);
  std::uniform_int_distribution<int> code(0, 255);
  for (const DepthwiseCase& c : kDepthwiseCases) {
    SCOPED_TRACE(c.name);
    const uint32_t outDepth = c.channels * c.multiplier;
    std::vector<uint8_t> data(uint64_t{c.height} * c.width * c.channels);
    std::vector<uint8_t> filter(uint64_t{c.filterHeight} * c.filterWidth * outDepth);
    for (uint8_t& v : data) v = static_cast<uint8_t>(code(random));
    for (uint8_t& v : filter) v = static_cast<uint8_t>(code(random));
    data.front() = 0;  // the extreme codes, whatever the draw gave
    data.back() = 255;
    filter.front() = 255;
    filter.back() = 0;
    const WindowAxis rows = windowAxis(c.height, c.filterHeight, c.stride, c.padding);
    const WindowAxis cols = windowAxis(c.width, c.filterWidth, c.stride, c.padding);
    const uint32_t outH = rows.out, outW = cols.out;
    const int64_t padH = rows.before, padW = cols.before;

    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, c.height, c.width, c.channels, 1)});
    const osprin_nn_input f = g.constant(c.filterHeight, c.filterWidth, c.channels, c.multiplier,
                                         filter.data(), static_cast<uint32_t>(filter.size()));
    const uint8_t none[4] = {};
    const osprin_nn_input stride = g.constant(1, c.stride, c.stride, 1, none, sizeof none);
    const uint32_t dw = g.node(
        OP_QuantizedDepthwiseConv2d_8,
        {{in, 0}, f, g.scalar(c.dataMin), g.scalar(c.dataMax), g.scalar(kFilterMin),
         g.scalar(kFilterMax), stride},
        {descriptor(1, outH, outW, outDepth, 4), rangeDescriptor(), rangeDescriptor()}, c.padding);
    g.node(OP_OUTPUT, {{dw, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    const std::vector<int32_t> sums =
        runOnce<uint8_t, int32_t>(g, data, c.height, c.width, c.channels, uint64_t{outH} * outW * outDepth);
    const std::vector<int32_t> expected = referenceDepthwise(c, data, filter, outH, padH, outW, padW);
    ASSERT_EQ(expected.size(), sums.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i], sums[i]) << "sum " << i;
  }
}

struct BiasCase {
  const char* name;
  float biasMin, biasMax;  // accumulators' range is [-2048, 2048]: one step is 2^-20
  int32_t largestBias;     // biases are drawn from [-largestBias, largestBias]
};

// Twice the bias exactly (a bias step of 2^-19); 375/256 of it, so that halves round; and
// biases whose converted value exceeds int32, which saturate every sum they touch.
const BiasCase kBiasCases[] = {
    {"doubled", -4096.0f, 4096.0f, 1 << 30},
    {"rounded_ratio", -3000.0f, 3000.0f, 1 << 20},
    {"beyond_int32", -4096.0f, 4096.0f, INT32_MAX},
};

TEST_P(PassExactnessTest, BiasAddMatchesTheFormulaAndSaturates) {
  constexpr float kAccMin = -2048.0f, kAccMax = 2048.0f;
  constexpr uint32_t kChannels = 37, kRows = 29;  // four blocks of eight and five alone
  std::mt19937 random(3);
  for (const BiasCase& c : kBiasCases) {
    SCOPED_TRACE(c.name);
    std::uniform_int_distribution<int32_t> anyValue(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> biasValue(-c.largestBias, c.largestBias);
    std::vector<int32_t> acc(kRows * kChannels), bias(kChannels);
    for (int32_t& v : acc) v = anyValue(random);
    for (int32_t& v : bias) v = biasValue(random);
    bias[0] = c.largestBias;
    bias[1] = -c.largestBias;
    for (uint32_t i = 0; i < kChannels; ++i) {  // sums right at, and past, both bounds
      acc[i] = bias[i] >= 0 ? INT32_MAX - (bias[i] < 2 ? 0 : 1) : INT32_MIN + 1;
      acc[kChannels + i] = bias[i] >= 0 ? INT32_MIN : INT32_MAX;
    }

    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, kRows, kChannels, 4)});
    const uint32_t add = g.node(OP_QuantizedBiasAdd_32,
                                {{in, 0}, g.int32s(bias), g.scalar(kAccMin), g.scalar(kAccMax),
                                 g.scalar(c.biasMin), g.scalar(c.biasMax)},
                                {descriptor(1, 1, kRows, kChannels, 4), rangeDescriptor(), rangeDescriptor()});
    g.node(OP_OUTPUT, {{add, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    const std::vector<int32_t> sums = runOnce<int32_t, int32_t>(g, acc, 1, kRows, kChannels, acc.size());

    const double step = stepOf(kAccMin, kAccMax), biasStep = stepOf(c.biasMin, c.biasMax);
    size_t saturated = 0;
    for (uint32_t i = 0; i < acc.size(); ++i) {
      const int64_t converted = static_cast<int64_t>(std::round(bias[i % kChannels] * biasStep / step));
      const int32_t expected = saturate32(acc[i] + converted);
      if (expected == INT32_MAX || expected == INT32_MIN) ++saturated;
      ASSERT_EQ(expected, sums[i]) << "element " << i;
    }
    EXPECT_GT(saturated, kChannels / 2);
  }
}

struct ChannelScaleCase {
  const char* name;
  std::vector<float> scales;  // one per channel
};

// Halves (odd values times 0.5, 1.5, 0.25), negative scales, products beyond int32, and a
// channel count that leaves part of a vector block; an infinite scale makes NaN of a zero
// value, which rounds to zero.
TEST_P(PassExactnessTest, ChannelScaleRoundsHalvesAwayAndSaturates) {
  const ChannelScaleCase cases[] = {
      {"halves_and_signs", {0.5f, 1.5f, -0.5f, 0.25f, -2.5f, 1.0f, 0.75f, -0.125f, 3.0e-5f, 0.5f, -1.5f}},
      {"beyond_int32", {4.0f, -4.0f, 3.0e9f, -3.0e9f, 0.999f, 1.001f}},
      {"not_finite", {INFINITY, -INFINITY, 1.0f, 0.5f, 2.0f}},
  };
  constexpr uint32_t kRows = 23;
  constexpr float kMin = -2048.0f, kMax = 2048.0f;
  std::mt19937 random(31);
  std::uniform_int_distribution<int32_t> anyValue(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> smallValue(-1001, 1001);
  for (const ChannelScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t channels = static_cast<uint32_t>(c.scales.size());
    std::vector<int32_t> acc(kRows * channels);
    for (uint32_t i = 0; i < acc.size(); ++i) acc[i] = i % 3 == 0 ? anyValue(random) : smallValue(random);
    for (uint32_t i = 0; i < channels; ++i) {  // zero, the extremes and odd values in every channel
      acc[i] = 0;
      acc[channels + i] = INT32_MIN;
      acc[2 * channels + i] = INT32_MAX;
      acc[3 * channels + i] = 2 * static_cast<int32_t>(i) + 1;
      acc[4 * channels + i] = -(2 * static_cast<int32_t>(i) + 1);
    }
    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, kRows, channels, 4)});
    const osprin_nn_input scales = g.constant(1, 1, 1, channels, c.scales.data(), channels * 4);
    const uint32_t node = g.node(OP_QuantizedChannelScale_32,
                                 {{in, 0}, scales, g.scalar(kMin), g.scalar(kMax)},
                                 {descriptor(1, 1, kRows, channels, 4), rangeDescriptor(), rangeDescriptor()});
    g.node(OP_OUTPUT, {{node, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    const std::vector<int32_t> out = runOnce<int32_t, int32_t>(g, acc, 1, kRows, channels, acc.size());
    for (uint32_t i = 0; i < acc.size(); ++i) {
      const double product = acc[i] * double{c.scales[i % channels]};
      const double rounded = std::isnan(product) ? 0.0 : std::round(product);
      const int32_t expected = rounded >= 2147483647.0    ? INT32_MAX
                               : rounded <= -2147483648.0 ? INT32_MIN
                                                          : static_cast<int32_t>(rounded);
      ASSERT_EQ(expected, out[i]) << "value " << acc[i] << " scale " << c.scales[i % channels];
    }
  }
}

struct ClampCase {
  const char* name;
  uint32_t operation;
  std::vector<float> bounds;
};

TEST_P(PassExactnessTest, ClampsMatchTheFormula) {
  constexpr float kMin = -4.0f, kMax = 11.9375f;  // zero point 64, scale 1/16
  const ClampCase cases[] = {
      {"relu", OP_QuantizedRelu_8, {}},
      {"relu_max", OP_QuantizedReluMax_8, {6.0f}},
      {"relu_max_negative", OP_QuantizedReluMax_8, {-1.0f}},
      {"clamp", OP_QuantizedClamp_8, {-1.03125f, 2.5f}},
  };
  // Every code several times in a shuffled order, and a length that is no whole vector.
  std::vector<uint8_t> codes;
  for (int r = 0; r < 5; ++r) {
    for (int q = 0; q < 256; ++q) codes.push_back(static_cast<uint8_t>(q));
  }
  codes.resize(codes.size() - 3);
  std::shuffle(codes.begin(), codes.end(), std::mt19937(8));
  const uint32_t count = static_cast<uint32_t>(codes.size());
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, count, 1)});
    std::vector<osprin_nn_input> inputs = {{in, 0}, g.scalar(kMin), g.scalar(kMax)};
    for (float bound : c.bounds) inputs.push_back(g.scalar(bound));
    const uint32_t node = g.node(c.operation, inputs, quantizedOutputs(1, 1, 1, count));
    g.node(OP_OUTPUT, {{node, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    const std::vector<uint8_t> out = runOnce<uint8_t, uint8_t>(g, codes, 1, 1, count, count);

    const int low = c.operation == OP_QuantizedClamp_8 ? quantizeCode(c.bounds[0], kMin, kMax)
                                                       : zeroOf(kMin, kMax);
    const int high = c.operation == OP_QuantizedRelu_8
                         ? 255
                         : quantizeCode(c.bounds.back(), kMin, kMax);
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(std::min(std::max<int>(codes[i], low), high), out[i]) << "code " << int{codes[i]};
    }
  }
}

// Ranges drawn at random (factors from about 1e-8 to 1e-2, so the long tensors take the
// integer form where its check accepts it and the double loop where not), values over the
// whole int32 span and near zero, against
// round(value x step / scale) + zero point with halves away from zero.
TEST_P(PassExactnessTest, RequantizeMatchesTheFormulaOverRandomRanges) {
  constexpr uint32_t kCount = 100003;
  std::mt19937 random(17);
  std::uniform_real_distribution<float> magnitude(1.0f, 100000.0f);
  std::uniform_real_distribution<float> outEnd(-8.0f, 8.0f);
  std::uniform_int_distribution<int32_t> anyValue(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> smallValue(-300000, 300000);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("range " + std::to_string(round));
    const float inMax = magnitude(random);
    float outMin = std::min(0.0f, outEnd(random)), outMax = std::max(0.0f, outEnd(random));
    if (outMax - outMin < 0.5f) outMax = outMin + 1.0f;
    std::vector<int32_t> values(kCount);
    for (uint32_t i = 0; i < kCount; ++i) values[i] = i % 4 == 0 ? anyValue(random) : smallValue(random);
    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, kCount, 4)});
    const uint32_t rq = g.node(OP_Requantize_32to8,
                               {{in, 0}, g.scalar(-inMax), g.scalar(inMax), g.scalar(outMin),
                                g.scalar(outMax)},
                               quantizedOutputs(1, 1, 1, kCount));
    g.node(OP_OUTPUT, {{rq, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    const std::vector<uint8_t> codes = runOnce<int32_t, uint8_t>(g, values, 1, 1, kCount, kCount);
    const double step = stepOf(-inMax, inMax);
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(quantizeCode(values[i] * step, outMin, outMax), codes[i]) << "value " << values[i];
    }
  }
}

// Floats to codes: exact halves of a step on both sides of zero, NaN, infinities, values far
// outside the range, negative zero and random values, against round(real / scale) + zero point.
TEST_P(PassExactnessTest, QuantizeMatchesTheFormula) {
  constexpr float kMin = -4.0f, kMax = 11.9375f;  // scale 1/16, zero point 64
  std::vector<float> reals;
  for (int k = -1100; k <= 1100; ++k) {
    reals.push_back((k + 0.5f) / 16.0f);
    reals.push_back(k / 16.0f);
  }
  const float special[] = {NAN, INFINITY, -INFINITY, -0.0f, 1e-40f, -1e-40f, 3e38f, -3e38f, 1e9f};
  reals.insert(reals.end(), std::begin(special), std::end(special));
  std::mt19937 random(44);
  std::uniform_real_distribution<float> anyReal(-40.0f, 40.0f);
  for (int i = 0; i < 5003; ++i) reals.push_back(anyReal(random));
  const uint32_t count = static_cast<uint32_t>(reals.size());

  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, count, 4)});
  const uint32_t q = g.node(OP_Quantize, {{in, 0}, g.scalar(kMin), g.scalar(kMax)},
                            quantizedOutputs(1, 1, 1, count));
  g.node(OP_OUTPUT, {{q, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  const std::vector<uint8_t> codes = runOnce<float, uint8_t>(g, reals, 1, 1, count, count);
  const double scale = scaleOf(kMin, kMax);
  for (uint32_t i = 0; i < count; ++i) {
    const double z = reals[i] / scale;
    const double code = std::isnan(z) ? zeroOf(kMin, kMax) : std::round(z) + zeroOf(kMin, kMax);
    ASSERT_EQ(static_cast<int>(std::min(255.0, std::max(0.0, code))), codes[i]) << "real " << reals[i];
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, PassExactnessTest, kEveryKernelPath, kernelPathName);

struct PoolCase {
  const char* name;
  uint32_t height, width, channels, window, stride, padding;
};

// Pools split into tasks of output pixels by blocks of 128 channels: 300 channels are two
// whole blocks and one of 44, 128 one block exactly, 5 less than one; images of many pixel
// tasks and the global pool's single pixel; SAME windows that count fewer taps at the borders.
const PoolCase kPoolCases[] = {
    {"blocks_of_128_and_44_same", 23, 21, 300, 3, 2, NN_PAD_SAME},
    {"one_block_valid", 30, 30, 128, 2, 2, NN_PAD_VALID},
    {"many_pixel_tasks_few_channels", 64, 48, 5, 3, 1, NN_PAD_SAME},
    {"global_1280", 7, 7, 1280, 7, 1, NN_PAD_VALID},
};

// The maximum of a window's codes, or the average around the zero point rounded half away from
// zero, over the taps inside the image.
std::vector<uint8_t> referencePool(const PoolCase& c, bool average, const std::vector<uint8_t>& data,
                                   int32_t zero) {
  const WindowAxis rows = windowAxis(c.height, c.window, c.stride, c.padding);
  const WindowAxis cols = windowAxis(c.width, c.window, c.stride, c.padding);
  std::vector<uint8_t> out;
  for (uint32_t oy = 0; oy < rows.out; ++oy) {
    for (uint32_t ox = 0; ox < cols.out; ++ox) {
      for (uint32_t ch = 0; ch < c.channels; ++ch) {
        int64_t sum = 0, count = 0;
        int best = 0;
        for (uint32_t ky = 0; ky < c.window; ++ky) {
          for (uint32_t kx = 0; kx < c.window; ++kx) {
            const int64_t iy = int64_t{oy} * c.stride - rows.before + ky;
            const int64_t ix = int64_t{ox} * c.stride - cols.before + kx;
            if (iy < 0 || ix < 0 || iy >= c.height || ix >= c.width) continue;
            const int code = data[(iy * c.width + ix) * c.channels + ch];
            sum += code - zero;
            best = std::max(best, code);
            ++count;
          }
        }
        const double mean = std::round(static_cast<double>(sum) / static_cast<double>(count));
        out.push_back(average ? static_cast<uint8_t>(std::clamp<double>(zero + mean, 0, 255))
                              : static_cast<uint8_t>(best));
      }
    }
  }
  return out;
}

class PoolSplitTest : public DspTest {};

TEST_F(PoolSplitTest, EveryThreadCountGivesTheFormulasCodes) {
  constexpr float kMin = -4.0f, kMax = 11.9375f;  // zero point 64
  std::mt19937 random(30);
  std::uniform_int_distribution<int> code(0, 255);
  for (const PoolCase& c : kPoolCases) {
    std::vector<uint8_t> data(uint64_t{c.height} * c.width * c.channels);
    for (uint8_t& v : data) v = static_cast<uint8_t>(code(random));
    const WindowAxis rows = windowAxis(c.height, c.window, c.stride, c.padding);
    const WindowAxis cols = windowAxis(c.width, c.window, c.stride, c.padding);
    for (const bool average : {false, true}) {
      const std::vector<uint8_t> expected = referencePool(c, average, data, zeroOf(kMin, kMax));
      for (const uint32_t threads : {1u, 3u, 4u}) {
        SCOPED_TRACE(std::string(c.name) + (average ? " average" : " max") + ", threads " + std::to_string(threads));
        osprin_test_set_threads(threads);
        GraphBuilder g(handle_);
        const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, c.height, c.width, c.channels, 1)});
        const uint8_t none[4] = {};
        const osprin_nn_input window = g.constant(1, c.window, c.window, 1, none, sizeof none);
        const osprin_nn_input stride = g.constant(1, c.stride, c.stride, 1, none, sizeof none);
        const uint32_t pool = g.node(average ? OP_QuantizedAvgPool_8 : OP_QuantizedMaxPool_8,
                                     {{in, 0}, g.scalar(kMin), g.scalar(kMax), window, stride},
                                     quantizedOutputs(1, rows.out, cols.out, c.channels), c.padding);
        g.node(OP_OUTPUT, {{pool, 0}}, {});
        ASSERT_EQ(0, g.prepare()) << g.log();
        const std::vector<uint8_t> codes =
            runOnce<uint8_t, uint8_t>(g, data, c.height, c.width, c.channels, expected.size());
        ASSERT_EQ(expected, codes);
      }
    }
  }
  osprin_test_set_threads(0);
}

// The switch starts where the environment puts it (the suite also runs with it set).
TEST(KernelPathSwitchTest, StartsFromTheEnvironment) {
  const char* value = std::getenv("OSPRIN_NN_PORTABLE_KERNELS");
  const bool requested = value != nullptr && std::string(value) == "1";
  EXPECT_EQ(requested ? 1 : 0, osprin_test_portable_kernels_forced());
  osprin_test_force_portable_kernels(1);
  EXPECT_EQ(1, osprin_test_portable_kernels_forced());
  osprin_test_force_portable_kernels(0);
  EXPECT_EQ(0, osprin_test_portable_kernels_forced());
  osprin_test_force_portable_kernels(requested ? 1 : 0);
}

}  // namespace
}  // namespace dsptest
