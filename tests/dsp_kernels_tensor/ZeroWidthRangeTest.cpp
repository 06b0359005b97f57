// A range of width 0 at zero ([0, 0], with either sign of zero) is what a bias of zeros gets
// from the plug-in and what any tensor of host scale 0 gets. It is a valid range in which every
// code means 0: each family that takes a bias or a constant range runs with it and gives
// exactly the bytes it gives for the same codes at 0 in an ordinary range; a value quantized
// into it becomes the zero point.
#include <functional>

#include "KernelHarness.h"

namespace kerneltest {
namespace {

using namespace vorn::tessel::kreo;

class ZeroWidthRangeTest : public KernelTest {};

// The zero-width ranges, as float pairs the plug-in can make (c(-0.0) and c(0.0) among them).
const std::pair<float, float> kZeroWidth[] = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {-0.0f, -0.0f}};

// How one run fills the range under test: a zero-width range over codes that would mean
// something elsewhere, or an ordinary range over codes that mean 0 in it.
struct Subject {
  bool zeroWidth;
  float low, high;
  std::vector<int32_t> words(size_t count) const {
    std::vector<int32_t> w(count, 0);
    if (zeroWidth) {
      for (size_t i = 0; i < count; ++i) w[i] = static_cast<int32_t>(i * 76543210u % 900000000u) - 400000000;
    }
    return w;
  }
  float min() const { return zeroWidth ? low : -4.0f; }
  float max() const { return zeroWidth ? high : 4.0f; }
};

const Tensor8 kData{{1, 5, 5, 4}, sweep(100, 37, 3), -1.0f, 2.0f};
const Tensor8 kFilter{{3, 3, 4, 4}, sweep(144, 97, 11), -0.6f, 0.4f};
const uint32_t kOne = 1;

void addDataAndFilter(NodeRun& n) {
  n.data(kData.dims, kData.codes.data(), kData.codes.size())
      .data(kFilter.dims, kFilter.codes.data(), kFilter.codes.size());
}

void addBias(NodeRun& n, const Subject& s) {
  const std::vector<int32_t> bias = s.words(4);
  n.data({1, 1, 1, 4}, bias.data(), 16);
}

struct Case {
  const char* name;
  uint32_t operation;
  std::function<void(NodeRun&, const Subject&)> inputs;
  std::vector<osprin_nn_output> outputs;
  uint32_t padding = NN_PAD_NA;
  // The node's range outputs are the range under test itself, not a range of its own.
  bool keepsTheSubjectRange = false;
};

const Case kCases[] = {
    // Bias add behind a convolution, depthwise or fully connected node.
    {"bias_add", OP_QuantizedBiasAdd_32,
     [](NodeRun& n, const Subject& s) {
       n.int32s({1, 2, 2, 4}, {5, -7, 1 << 20, -(1 << 30), 0, 3, 99, -99, 4, 8, 15, 16, 23, 42, -1, 2});
       addBias(n, s);
       n.scalar(-2.0f).scalar(2.0f).scalar(s.min()).scalar(s.max());
     },
     int32Outputs({1, 2, 2, 4})},
    {"dilated_conv_bias", OP_QuantizedDilatedConv2d_8,
     [](NodeRun& n, const Subject& s) {
       addDataAndFilter(n);
       addBias(n, s);
       n.scalar(kData.min).scalar(kData.max).scalar(kFilter.min).scalar(kFilter.max);
       n.scalar(s.min()).scalar(s.max()).data({1, 1, 1, 1}, &kOne, 4).int32s({2, 2});
       n.scalar(-6.0f).scalar(6.0f);
     },
     q8Outputs({1, 5, 5, 4}), NN_PAD_SAME},
    {"grouped_conv_bias_per_channel", OP_QuantizedGroupedConv2d_8,
     [](NodeRun& n, const Subject& s) {
       n.data(kData.dims, kData.codes.data(), kData.codes.size());
       const Tensor8 filter{{3, 3, 2, 4}, sweep(72, 29, 5), -0.6f, 0.4f};
       n.data(filter.dims, filter.codes.data(), filter.codes.size());
       addBias(n, s);
       n.scalar(kData.min).scalar(kData.max).scalar(filter.min).scalar(filter.max);
       n.scalar(s.min()).scalar(s.max()).data({1, 1, 1, 1}, &kOne, 4).int32(2);
       n.scalar(-6.0f).scalar(6.0f).floats({1, 1, 1, 4}, {1.0f, 0.5f, 0.25f, 0.75f});
     },
     q8Outputs({1, 3, 3, 4}), NN_PAD_VALID},
    {"transposed_conv_bias_per_channel", OP_QuantizedTransposeConv2d_8,
     [](NodeRun& n, const Subject& s) {
       n.data(kData.dims, kData.codes.data(), kData.codes.size());
       const Tensor8 filter{{4, 3, 3, 4}, sweep(144, 53, 9), -0.6f, 0.4f};  // O x H x W x I
       n.data(filter.dims, filter.codes.data(), filter.codes.size());
       n.scalar(kData.min).scalar(kData.max).scalar(filter.min).scalar(filter.max);
       const uint32_t stride = 2;
       n.int32s({0, 1, 0, 1}).data({1, stride, stride, 1}, &stride, 4);
       addBias(n, s);
       n.scalar(s.min()).scalar(s.max()).scalar(-6.0f).scalar(6.0f);
       n.floats({1, 1, 1, 4}, {1.0f, 0.5f, 0.25f, 0.75f});
     },
     q8Outputs({1, 10, 10, 4})},
    // Accumulators whose own range has width 0: every one of them means 0.
    {"requantize_input_range", OP_Requantize_32to8,
     [](NodeRun& n, const Subject& s) {
       n.int32s({1, 1, 2, 4}, s.words(8));
       n.scalar(s.min()).scalar(s.max()).scalar(-1.0f).scalar(3.0f);
     },
     q8Outputs({1, 1, 2, 4})},
    {"channel_scale_range", OP_QuantizedChannelScale_32,
     [](NodeRun& n, const Subject& s) {
       n.int32s({1, 1, 2, 4}, s.words(8)).floats({1, 1, 1, 4}, {1.0f, 0.5f, 0.25f, 2.0f});
       n.scalar(s.min()).scalar(s.max());
     },
     int32Outputs({1, 1, 2, 4}), NN_PAD_NA, true},
};

TEST_F(ZeroWidthRangeTest, EveryCodeOfAZeroWidthRangeMeansZero) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NodeRun ordinary(handle_);
    c.inputs(ordinary, Subject{false, 0, 0});
    const Result expected = ordinary.run(c.operation, c.outputs, c.padding);
    ASSERT_TRUE(expected.ran()) << expected.log;
    for (const auto& [low, high] : kZeroWidth) {
      SCOPED_TRACE(std::to_string(low) + ", " + std::to_string(high));
      NodeRun zero(handle_);
      c.inputs(zero, Subject{true, low, high});
      const Result res = zero.run(c.operation, c.outputs, c.padding);
      ASSERT_TRUE(res.ran()) << res.log;
      if (c.keepsTheSubjectRange) {  // every value means 0 in both runs, in different codes
        EXPECT_EQ(0.0f, res.outputs[1].scalar());
        EXPECT_EQ(0.0f, res.outputs[2].scalar());
        continue;
      }
      EXPECT_EQ(expected.outputs[0].bytes, res.outputs[0].bytes);
      for (size_t k = 1; k < res.outputs.size(); ++k) {
        EXPECT_EQ(expected.outputs[k].scalar(), res.outputs[k].scalar()) << "output " << k;
      }
    }
  }
}

// Quantizing into a zero-width range: it holds only 0, whose code is its zero point 0, on the
// vector path and the portable loop alike; dequantizing from it gives 0.
TEST_F(ZeroWidthRangeTest, ValuesQuantizedIntoAZeroWidthRangeAreItsZeroPoint) {
  const std::vector<float> reals = {-3.5f, -0.25f, 0.0f, 0.5f, 7.0f, 1e9f, -1e9f, 2.0f, 1.0f, -1.0f,
                                   3.0f, -3.0f, 0.125f, 64.0f, -64.0f, 9.0f, 10.0f};
  const Dims d{1, 1, 1, static_cast<uint32_t>(reals.size())};
  for (const auto& [low, high] : kZeroWidth)
  for (int portable : {0, 1}) {
    SCOPED_TRACE(std::to_string(low) + ", " + std::to_string(high) + (portable ? " portable" : ""));
    osprin_test_force_portable_kernels(portable);
    NodeRun q(handle_);
    q.floats(d, reals).scalar(low).scalar(high);
    const Result quantized = q.run(OP_Quantize, q8Outputs(d));
    ASSERT_TRUE(quantized.ran()) << quantized.log;
    EXPECT_EQ(std::vector<uint8_t>(reals.size(), 0), quantized.outputs[0].bytes);

    NodeRun r(handle_);
    r.int32s({1, 1, 1, 4}, {7, -7, 1 << 30, 0}).scalar(-1.0f).scalar(1.0f).scalar(low).scalar(high);
    const Result requantized = r.run(OP_Requantize_32to8, q8Outputs({1, 1, 1, 4}));
    ASSERT_TRUE(requantized.ran()) << requantized.log;
    EXPECT_EQ(std::vector<uint8_t>(4, 0), requantized.outputs[0].bytes);

    NodeRun dq(handle_);
    dq.tensor8(Tensor8{{1, 1, 1, 4}, {0, 1, 128, 255}, low, high});
    const Result dequantized = dq.run(OP_Dequantize, {descriptor(1, 1, 1, 4, 4)});
    ASSERT_TRUE(dequantized.ran()) << dequantized.log;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(0.0f, dequantized.outputs[0].at<float>(i)) << i;
  }
  osprin_test_force_portable_kernels(0);
}

// Width 0 away from zero is no range at all: the run is refused rather than divided by it.
TEST_F(ZeroWidthRangeTest, AZeroWidthRangeAwayFromZeroIsRefused) {
  NodeRun n(handle_);
  n.int32s({1, 1, 1, 4}, {1, 2, 3, 4}).int32s({1, 1, 1, 4}, {1, 1, 1, 1});
  n.scalar(-2.0f).scalar(2.0f).scalar(0.5f).scalar(0.5f);
  const Result res = n.run(OP_QuantizedBiasAdd_32, int32Outputs({1, 1, 1, 4}));
  ASSERT_EQ(0, res.prepare) << res.log;
  EXPECT_EQ(0, res.call);
  EXPECT_EQ(9u, res.runStatus);
  EXPECT_NE(std::string::npos, res.log.find("unusable 32-bit range")) << res.log;
}

}  // namespace
}  // namespace kerneltest
