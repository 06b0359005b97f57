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

// An addition followed by its requantization (and a relu) gives, for every one of the 65,536
// pairs of input codes, the code of the two formulas: each code in the sum's 32-bit steps
// (2^21 of them below the larger input step), their sum requantized with the step the sum's
// range (two floats) holds. The fused stage takes
// the codes straight from the pairs: an affine form checked on every pair where one agrees,
// else a table; halves of one output step (first case) and inputs wider than the output
// (saturating, third) are where a form would slip. The broadcast case adds one row to every row.
struct AdditionCase {
  const char* name;
  float aMin, aMax, bMin, bMax, outMin, outMax;
  bool relu, broadcast;
};

const AdditionCase kAdditionCases[] = {
    {"halves_of_an_output_step", -4.0f, 11.9375f, -4.0f, 11.9375f, -16.0f, 47.75f, false, false},
    {"residual_ranges", -3.1f, 5.3f, -2.2f, 7.9f, -4.9f, 10.1f, true, false},
    {"inputs_wider_than_the_output", -9.0f, 17.0f, -1.0f, 2.0f, -3.0f, 4.0f, false, false},
    {"a_row_added_to_every_row", -1.7f, 2.9f, -0.6f, 0.8f, -2.1f, 3.3f, true, true},
};

// The library's rules (Ranges in dsp/README.md), written out once more.
struct TestRange {
  double scale;
  int32_t zero;
};

TestRange testRange(float min, float max) {
  const double scale = (double{max} - double{min}) / 255.0;
  const double zero = std::round(-double{min} / scale);
  return {scale, static_cast<int32_t>(std::min(255.0, std::max(0.0, zero)))};
}

TEST_P(KernelExactnessTest, AdditionCodesMatchTheFormulasOnEveryPairOfCodes) {
  for (const AdditionCase& c : kAdditionCases) {
    SCOPED_TRACE(c.name);
    // Every pair once: a is the row, b the column of a 256 x 256 image of one channel, or (the
    // broadcast case) b one row of 256 channels added to each of 256 pixels.
    std::vector<uint8_t> a(65536), b(c.broadcast ? 256 : 65536);
    for (uint32_t i = 0; i < 65536; ++i) {
      a[i] = static_cast<uint8_t>(c.broadcast ? i : i >> 8);
      if (!c.broadcast) b[i] = static_cast<uint8_t>(i);
    }
    for (uint32_t i = 0; c.broadcast && i < 256; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint32_t bh = c.broadcast ? 1 : 256;
    GraphBuilder g(handle_);
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 256, 1, 256, 1), descriptor(1, bh, 1, 256, 1)});
    const uint32_t add = g.node(OP_QuantizedAdd_8,
                                {{in, 0}, {in, 1}, g.scalar(c.aMin), g.scalar(c.aMax), g.scalar(c.bMin),
                                 g.scalar(c.bMax)},
                                {descriptor(1, 256, 1, 256, 4), rangeDescriptor(), rangeDescriptor()});
    const osprin_nn_input outMin = g.scalar(c.outMin), outMax = g.scalar(c.outMax);
    uint32_t last = g.node(OP_Requantize_32to8, {{add, 0}, {add, 1}, {add, 2}, outMin, outMax},
                           quantizedOutputs(1, 256, 1, 256));
    if (c.relu) {
      last = g.node(OP_QuantizedRelu_8, {{last, 0}, {last, 1}, {last, 2}}, quantizedOutputs(1, 256, 1, 256));
    }
    g.node(OP_OUTPUT, {{last, 0}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    std::vector<uint8_t> codes(65536, 0);
    std::vector<osprin_nn_tensordef> ins = {record(a.data(), 65536, 1, 256, 1, 256),
                                            record(b.data(), static_cast<int32_t>(b.size()), 1, bh, 1, 256)};
    std::vector<osprin_nn_tensordef> outs = {record(codes.data(), 65536, 0, 0, 0, 0)};
    for (int run = 0; run < 2; ++run) {  // the second run takes the codes the first one built
      uint32_t status = 1;
      ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
      ASSERT_EQ(0u, status);
      const TestRange ra = testRange(c.aMin, c.aMax), rb = testRange(c.bMin, c.bMax);
      const TestRange ro = testRange(c.outMin, c.outMax);
      const double step = std::max(ra.scale, rb.scale) / 2097152.0;
      auto steps = [step](const TestRange& r, int q) {
        return static_cast<int64_t>(std::round(r.scale * (q - r.zero) / step));
      };
      const double sumStep = (double{static_cast<float>(2147483648.0 * step)} -
                              double{static_cast<float>(-2147483648.0 * step)}) / 4294967296.0;
      for (uint32_t i = 0; i < 65536; ++i) {
        const int qb = c.broadcast ? b[i % 256] : b[i];
        const int64_t sum = steps(ra, a[i]) + steps(rb, qb);
        double code = std::round(static_cast<double>(sum) * sumStep / ro.scale) + ro.zero;
        code = std::min(255.0, std::max(c.relu ? ro.zero : 0.0, code));
        ASSERT_EQ(static_cast<int>(code), codes[i]) << "codes " << int{a[i]} << " and " << qb;
      }
    }
  }
}

// An addition of tensors of no channels, with its output stage, runs and writes nothing: a
// stage of no channels has no per-channel form for the vector paths to read.
TEST_P(KernelExactnessTest, AdditionOfNoChannelsWritesNothing) {
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 4, 1, 0, 1), descriptor(1, 4, 1, 0, 1)});
  const uint32_t add = g.node(OP_QuantizedAdd_8,
                              {{in, 0}, {in, 1}, g.scalar(-1.0f), g.scalar(1.0f), g.scalar(-2.0f),
                               g.scalar(2.0f)},
                              {descriptor(1, 4, 1, 0, 4), rangeDescriptor(), rangeDescriptor()});
  const uint32_t last = g.node(OP_Requantize_32to8,
                               {{add, 0}, {add, 1}, {add, 2}, g.scalar(-3.0f), g.scalar(3.0f)},
                               quantizedOutputs(1, 4, 1, 0));
  g.node(OP_OUTPUT, {{last, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  uint8_t none = 0, spare = 0xEE;
  std::vector<osprin_nn_tensordef> ins = {record(&none, 0, 1, 4, 1, 0), record(&none, 0, 1, 4, 1, 0)};
  std::vector<osprin_nn_tensordef> outs = {record(&spare, 0, 0, 0, 0, 0)};
  for (int run = 0; run < 2; ++run) {
    uint32_t status = 1;
    ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
    EXPECT_EQ(0u, status);
    EXPECT_EQ(0u, outs[0].data_valid_len);
    EXPECT_EQ(0xEE, spare);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, KernelExactnessTest, kEveryKernelPath, kernelPathName);

}  // namespace
}  // namespace dsptest
