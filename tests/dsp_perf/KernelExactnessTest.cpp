// Convolution sums and requantized codes must be exactly what the plain formulas give, whatever
// loop the library takes for speed: the accumulators are integers, so any difference is a bug,
// and a requantized code is round-half-away-from-zero of acc x step / scale plus the zero point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "KernelPathTest.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

class KernelExactnessTest : public KernelPathTest {};

// Ranges whose scale is 1/16 and whose zero points are whole: data zero point 64, filter 120.
constexpr float kDataMin = -4.0f, kDataMax = 11.9375f;
constexpr float kFilterMin = -7.5f, kFilterMax = 8.4375f;
constexpr int32_t kDataZero = 64, kFilterZero = 120;

struct ConvCase {
  const char* name;
  uint32_t height, width, inDepth, filterHeight, filterWidth, outDepth, stride;
  uint32_t padding;
};


std::vector<int32_t> referenceConvolution(const ConvCase& c, const std::vector<uint8_t>& data,
                                          const std::vector<uint8_t>& filter, uint32_t outH,
                                          int64_t padH, uint32_t outW, int64_t padW) {
  std::vector<int32_t> sums;
  for (uint32_t oy = 0; oy < outH; ++oy) {
    for (uint32_t ox = 0; ox < outW; ++ox) {
      for (uint32_t o = 0; o < c.outDepth; ++o) {
        int64_t sum = 0;
        for (uint32_t ky = 0; ky < c.filterHeight; ++ky) {
          for (uint32_t kx = 0; kx < c.filterWidth; ++kx) {
            const int64_t iy = int64_t{oy} * c.stride - padH + ky;
            const int64_t ix = int64_t{ox} * c.stride - padW + kx;
            if (iy < 0 || ix < 0 || iy >= c.height || ix >= c.width) continue;
            for (uint32_t i = 0; i < c.inDepth; ++i) {
              const int32_t x = data[(iy * c.width + ix) * c.inDepth + i] - kDataZero;
              const int32_t w =
                  filter[((uint64_t{ky} * c.filterWidth + kx) * c.inDepth + i) * c.outDepth + o] -
                  kFilterZero;
              sum += int64_t{x} * w;
            }
          }
        }
        sums.push_back(static_cast<int32_t>(sum));
      }
    }
  }
  return sums;
}

// Odd tap counts leave half a pair; 19 and 33 channels leave part of a block of sixteen; 49
// and 90 pixels leave part of a tile of four and span more than one chunk of 64.
const ConvCase kConvCases[] = {
    {"pointwise_odd_taps", 7, 7, 5, 1, 1, 19, 1, NN_PAD_VALID},
    {"pointwise_two_chunks", 9, 10, 33, 1, 1, 17, 1, NN_PAD_VALID},
    {"three_by_three_same_stride2", 9, 11, 3, 3, 3, 33, 2, NN_PAD_SAME},
    {"five_by_five_same", 6, 5, 4, 5, 5, 16, 1, NN_PAD_SAME},
    {"three_by_three_valid", 8, 8, 16, 3, 3, 32, 1, NN_PAD_VALID},
};

TEST_P(KernelExactnessTest, ConvolutionSumsMatchTheDirectFormula) {
  std::mt19937 random(12);
  std::uniform_int_distribution<int> code(0, 255);
  for (const ConvCase& c : kConvCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(uint64_t{c.height} * c.width * c.inDepth);
    std::vector<uint8_t> filter(uint64_t{c.filterHeight} * c.filterWidth * c.inDepth * c.outDepth);
    for (uint8_t& v : data) v = static_cast<uint8_t>(code(random));
    for (uint8_t& v : filter) v = static_cast<uint8_t>(code(random));
    const WindowAxis rows = windowAxis(c.height, c.filterHeight, c.stride, c.padding);
    const WindowAxis cols = windowAxis(c.width, c.filterWidth, c.stride, c.padding);
    const uint32_t outH = rows.out, outW = cols.out;
    const int64_t padH = rows.before, padW = cols.before;

    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, c.height, c.width, c.inDepth, 1)});
    const osprin_nn_input f = g.constant(c.filterHeight, c.filterWidth, c.inDepth, c.outDepth,
                                         filter.data(), static_cast<uint32_t>(filter.size()));
    const uint8_t none[4] = {};
    const osprin_nn_input stride = g.constant(1, c.stride, c.stride, 1, none, sizeof none);
    const uint32_t conv = g.node(
        OP_QuantizedConv2d_8,
        {{in, 0}, f, g.scalar(kDataMin), g.scalar(kDataMax), g.scalar(kFilterMin),
         g.scalar(kFilterMax), stride},
        {descriptor(1, outH, outW, c.outDepth, 4), rangeDescriptor(), rangeDescriptor()},
        c.padding);
    g.node(OP_OUTPUT, {{conv, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();

    std::vector<int32_t> sums(uint64_t{outH} * outW * c.outDepth, 0x5a5a5a5a);
    std::vector<osprin_nn_tensordef> ins = {record(data.data(), static_cast<int32_t>(data.size()),
                                                   1, c.height, c.width, c.inDepth)};
    std::vector<osprin_nn_tensordef> outs = {
        record(sums.data(), static_cast<int32_t>(sums.size() * 4), 0, 0, 0, 0)};
    uint32_t status = 1;
    ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
    ASSERT_EQ(0u, status);
    const std::vector<int32_t> expected = referenceConvolution(c, data, filter, outH, padH, outW, padW);
    ASSERT_EQ(expected.size(), sums.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(expected[i], sums[i]) << "sum " << i;
    }
  }
}

// Rows of a fully connected layer take the same fast loop: five rows of 37 inputs, 21 units.
TEST_P(KernelExactnessTest, FullyConnectedRowsMatchTheDirectFormula) {
  constexpr uint32_t kRows = 5, kInputs = 37, kUnits = 21;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> code(0, 255);
  std::vector<uint8_t> data(kRows * kInputs), weights(kInputs * kUnits);
  for (uint8_t& v : data) v = static_cast<uint8_t>(code(random));
  for (uint8_t& v : weights) v = static_cast<uint8_t>(code(random));
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, kRows, kInputs, 1)});
  const osprin_nn_input w = g.constant(1, 1, kInputs, kUnits, weights.data(),
                                       static_cast<uint32_t>(weights.size()));
  const uint32_t fc = g.node(OP_QuantizedFullyConnected_8,
                             {{in, 0}, w, g.scalar(kDataMin), g.scalar(kDataMax),
                              g.scalar(kFilterMin), g.scalar(kFilterMax)},
                             {descriptor(1, 1, kRows, kUnits, 4), rangeDescriptor(), rangeDescriptor()});
  g.node(OP_OUTPUT, {{fc, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  std::vector<int32_t> sums(kRows * kUnits, 0);
  std::vector<osprin_nn_tensordef> ins = {
      record(data.data(), static_cast<int32_t>(data.size()), 1, 1, kRows, kInputs)};
  std::vector<osprin_nn_tensordef> outs = {
      record(sums.data(), static_cast<int32_t>(sums.size() * 4), 0, 0, 0, 0)};
  uint32_t status = 1;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  for (uint32_t r = 0; r < kRows; ++r) {
    for (uint32_t u = 0; u < kUnits; ++u) {
      int32_t sum = 0;
      for (uint32_t n = 0; n < kInputs; ++n) {
        sum += (data[r * kInputs + n] - kDataZero) * (weights[n * kUnits + u] - kFilterZero);
      }
      ASSERT_EQ(sum, sums[r * kUnits + u]) << "row " << r << " unit " << u;
    }
  }
}

struct RequantizeCase {
  const char* name;
  float inMin, inMax, outMin, outMax;
};

// The first maps acc to acc / 256 exactly (step 2^-10, scale 1/4), so every acc = 128 + 256 k
// is a rounding half; the second has a scale with no short binary form.
const RequantizeCase kRequantizeCases[] = {
    {"exact_halves", -2097152.0f, 2097152.0f, -8.0f, 55.75f},
    {"inexact_scale", -3000.0f, 3000.0f, -1.3f, 2.2f},
};

TEST_P(KernelExactnessTest, RequantizedCodesMatchTheFormulaIncludingHalves) {
  std::vector<int32_t> values;
  for (int32_t v = -40000; v <= 40000; ++v) values.push_back(v);
  for (int32_t k = -300; k <= 300; ++k) values.push_back(128 + 256 * k);
  const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -1000000000, 1000000000, INT32_MAX - 1,
                              INT32_MAX};
  values.insert(values.end(), std::begin(extremes), std::end(extremes));
  const uint32_t count = static_cast<uint32_t>(values.size());
  for (const RequantizeCase& c : kRequantizeCases) {
    SCOPED_TRACE(c.name);
    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, count, 4)});
    const uint32_t rq = g.node(OP_Requantize_32to8,
                               {{in, 0}, g.scalar(c.inMin), g.scalar(c.inMax), g.scalar(c.outMin),
                                g.scalar(c.outMax)},
                               quantizedOutputs(1, 1, 1, count));
    g.node(OP_OUTPUT, {{rq, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    std::vector<uint8_t> codes(count, 0);
    std::vector<osprin_nn_tensordef> ins = {
        record(values.data(), static_cast<int32_t>(count * 4), 1, 1, 1, count)};
    std::vector<osprin_nn_tensordef> outs = {record(codes.data(), static_cast<int32_t>(count), 0, 0, 0, 0)};
    uint32_t status = 1;
    ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
    ASSERT_EQ(0u, status);

    const double step = (double{c.inMax} - double{c.inMin}) / 4294967296.0;
    const double scale = (double{c.outMax} - double{c.outMin}) / 255.0;
    const double zero = std::min(255.0, std::max(0.0, std::round(-double{c.outMin} / scale)));
    size_t halves = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const double z = static_cast<double>(values[i]) * step / scale;
      if (z - std::floor(z) == 0.5) ++halves;
      const double code = std::min(255.0, std::max(0.0, std::round(z) + zero));
      ASSERT_EQ(static_cast<int>(code), codes[i]) << "value " << values[i];
    }
    if (std::string(c.name) == "exact_halves") {
      EXPECT_GT(halves, 600u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, KernelExactnessTest, kEveryKernelPath, kernelPathName);

}  // namespace
}  // namespace dsptest
