// Element-wise kernels against a plain double-precision reference of what the host operation
// means on real values: inputs over every code, broadcasts of each rank, results within one
// quantization step (32-bit results within one of their own steps).
#include <algorithm>
#include <cmath>
#include <functional>

#include "KernelHarness.h"

namespace kerneltest {
namespace {

using namespace vorn::tessel::kreo;

class ElementwiseTest : public KernelTest {};

// Reference index of a broadcast operand for output element i of shape `out`.
uint64_t broadcastIndex(const Dims& in, const Dims& out, uint64_t i) {
  const uint32_t o[4] = {out.b, out.h, out.w, out.d};
  const uint32_t s[4] = {in.b, in.h, in.w, in.d};
  uint64_t coord[4];
  for (int a = 3; a >= 0; --a) {
    coord[a] = i % o[a];
    i /= o[a];
  }
  uint64_t index = 0;
  for (int a = 0; a < 4; ++a) index = index * s[a] + (s[a] == 1 ? 0 : coord[a]);
  return index;
}

struct BinaryShapes {
  const char* name;
  Dims a, b, out;
};

// Same shapes, a rank-1 operand (one value per channel), a scalar, and both sides broadcast.
const BinaryShapes kShapes[] = {
    {"same", {1, 2, 4, 32}, {1, 2, 4, 32}, {1, 2, 4, 32}},
    {"rank1", {1, 3, 5, 8}, {1, 1, 1, 8}, {1, 3, 5, 8}},
    {"scalar", {2, 1, 3, 4}, {1, 1, 1, 1}, {2, 1, 3, 4}},
    {"both", {1, 4, 1, 3}, {2, 1, 5, 1}, {2, 4, 5, 3}},
};

struct RangePair {
  float aMin, aMax, bMin, bMax;
};

const RangePair kRanges[] = {{-2.0f, 2.0f, -1.0f, 3.0f}, {0.0f, 6.0f, -10.0f, 0.5f}};

Tensor8 operand(const Dims& d, float min, float max, uint32_t stride, uint32_t offset) {
  return Tensor8{d, sweep(d.count(), stride, offset), min, max};
}

// Mul and sub give 32-bit results: each must be the exact real product or difference to
// within one step of the 32-bit range the node reports, and the relative error of that range
// itself, whose ends travel as single-precision floats.
TEST_F(ElementwiseTest, MulAndSubAreTheRealResultWithinOneStep) {
  struct Op {
    uint32_t id;
    std::function<double(double, double)> f;
  };
  const Op ops[] = {{OP_QuantizedMul_8, [](double x, double y) { return x * y; }},
                    {OP_QuantizedSub_8, [](double x, double y) { return x - y; }}};
  for (const Op& op : ops) {
    for (const BinaryShapes& s : kShapes) {
      for (const RangePair& r : kRanges) {
        SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(op.id));
        const Tensor8 a = operand(s.a, r.aMin, r.aMax, 7, 3);
        const Tensor8 b = operand(s.b, r.bMin, r.bMax, 13, 200);
        NodeRun n(handle_);
        n.data(a.dims, a.codes.data(), a.codes.size()).data(b.dims, b.codes.data(), b.codes.size());
        n.scalar(a.min).scalar(a.max).scalar(b.min).scalar(b.max);
        const Result res = n.run(op.id, int32Outputs(s.out));
        ASSERT_TRUE(res.ran()) << res.log;
        const std::vector<double> got = reals32(res);
        ASSERT_EQ(s.out.count(), got.size());
        const double step = (double{res.outputs[2].scalar()} - res.outputs[1].scalar()) / 4294967296.0;
        for (uint64_t i = 0; i < got.size(); ++i) {
          const double want = op.f(a.range().real(a.codes[broadcastIndex(s.a, s.out, i)]),
                                   b.range().real(b.codes[broadcastIndex(s.b, s.out, i)]));
          ASSERT_NEAR(want, got[i], step + std::abs(want) * 1.2e-7) << "element " << i;
        }
      }
    }
  }
}

// Maximum and minimum are given the output's range: the result is the larger (smaller) real
// value quantized into it, including values that saturate at its ends.
TEST_F(ElementwiseTest, MaximumAndMinimumQuantizeTheRealExtremumIntoTheOutputRange) {
  const Range out(-1.5, 2.5);
  for (uint32_t id : {uint32_t{OP_QuantizedMaximum_8}, uint32_t{OP_QuantizedMinimum_8}}) {
    for (const BinaryShapes& s : kShapes) {
      SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(id));
      const Tensor8 a = operand(s.a, -2.0f, 2.0f, 5, 0);
      const Tensor8 b = operand(s.b, -1.0f, 3.0f, 11, 90);
      NodeRun n(handle_);
      n.data(a.dims, a.codes.data(), a.codes.size()).data(b.dims, b.codes.data(), b.codes.size());
      n.scalar(a.min).scalar(a.max).scalar(b.min).scalar(b.max).scalar(out.min).scalar(out.max);
      const Result res = n.run(id, q8Outputs(s.out));
      ASSERT_TRUE(res.ran()) << res.log;
      EXPECT_EQ(float(out.min), res.outputs[1].scalar());
      EXPECT_EQ(float(out.max), res.outputs[2].scalar());
      for (uint64_t i = 0; i < s.out.count(); ++i) {
        const double x = a.range().real(a.codes[broadcastIndex(s.a, s.out, i)]);
        const double y = b.range().real(b.codes[broadcastIndex(s.b, s.out, i)]);
        const double want = id == OP_QuantizedMaximum_8 ? std::max(x, y) : std::min(x, y);
        ASSERT_LE(std::abs(out.quantize(want) - int{res.outputs[0].bytes[i]}), 1) << "element " << i;
      }
    }
  }
}

// Every comparison over all pairs of codes of two ranges, including pairs that stand for the
// same real value in different ranges (zero in both, and -1.0 in [-2, 2] and [-1, 3]).
TEST_F(ElementwiseTest, ComparisonsHoldExactlyWhereTheRealRelationDoes) {
  struct Cmp {
    uint32_t id;
    std::function<bool(double, double)> f;
  };
  const Cmp cmps[] = {
      {OP_QuantizedEqual_8, [](double x, double y) { return x == y; }},
      {OP_QuantizedNotEqual_8, [](double x, double y) { return x != y; }},
      {OP_QuantizedLess_8, [](double x, double y) { return x < y; }},
      {OP_QuantizedLessEqual_8, [](double x, double y) { return x <= y; }},
      {OP_QuantizedGreater_8, [](double x, double y) { return x > y; }},
      {OP_QuantizedGreaterEqual_8, [](double x, double y) { return x >= y; }},
  };
  // Ranges with the same scale so that codes meet exactly on equal reals: [-2, 2] and
  // [-1, 3] share scale 4/255 and their zero points differ by 64 (128 and 64).
  const Dims da{1, 1, 256, 1}, db{1, 1, 1, 64}, dout{1, 1, 256, 64};
  Tensor8 a{da, sweep(256), -2.0f, 2.0f};
  Tensor8 b{db, sweep(64, 4, 2), -1.0f, 3.0f};
  const Range ra = a.range(), rb = b.range();
  for (const Cmp& c : cmps) {
    SCOPED_TRACE(c.id);
    NodeRun n(handle_);
    n.data(a.dims, a.codes.data(), 256).data(b.dims, b.codes.data(), 64);
    n.scalar(a.min).scalar(a.max).scalar(b.min).scalar(b.max);
    const Result res = n.run(c.id, {descriptor(1, 1, 256, 64, 1)});
    ASSERT_TRUE(res.ran()) << res.log;
    uint64_t trues = 0;
    for (uint64_t i = 0; i < dout.count(); ++i) {
      // Integer comparison of the offsets, scaled by the shared step: exact.
      const int x = a.codes[i / 64] - ra.zero, y = b.codes[i % 64] - rb.zero;
      const bool want = c.f(x, y);
      ASSERT_EQ(want ? 1 : 0, res.outputs[0].bytes[i]) << "codes " << int{a.codes[i / 64]} << ", "
                                                       << int{b.codes[i % 64]};
      trues += want;
    }
    EXPECT_GT(trues, 0u);
  }
}

TEST_F(ElementwiseTest, ComparisonRefusesShapesThatDoNotBroadcast) {
  const Tensor8 a{{1, 1, 2, 3}, sweep(6), -1, 1}, b{{1, 1, 1, 2}, sweep(2), -1, 1};
  NodeRun n(handle_);
  n.data(a.dims, a.codes.data(), 6).data(b.dims, b.codes.data(), 2);
  n.scalar(-1).scalar(1).scalar(-1).scalar(1);
  const Result res = n.run(OP_QuantizedLess_8, {descriptor(1, 1, 2, 3, 1)});
  EXPECT_EQ(5, res.prepare);
  EXPECT_NE(std::string::npos, res.log.find("do not broadcast")) << res.log;
}

// Select takes its range from the union of the two value ranges, so values of both sides
// keep their real value to within one step of it; the condition broadcasts per channel.
TEST_F(ElementwiseTest, SelectPicksTheRealValueInTheUnionRange) {
  const Dims d{1, 2, 3, 4};
  const std::vector<uint8_t> cond = {1, 0, 0, 7};  // any non-zero byte is true
  const Tensor8 a{d, sweep(24, 11, 0), -3.0f, 1.0f}, b{d, sweep(24, 9, 100), 0.0f, 5.0f};
  NodeRun n(handle_);
  n.data({1, 1, 1, 4}, cond.data(), 4).tensor8(a).tensor8(b);
  const Result res = n.run(OP_QuantizedSelect_8, q8Outputs(d));
  ASSERT_TRUE(res.ran()) << res.log;
  EXPECT_EQ(-3.0f, res.outputs[1].scalar());
  EXPECT_EQ(5.0f, res.outputs[2].scalar());
  const Range out(-3.0, 5.0);
  const std::vector<double> got = reals8(res);
  for (uint64_t i = 0; i < d.count(); ++i) {
    const double want = cond[i % 4] ? a.range().real(a.codes[i]) : b.range().real(b.codes[i]);
    ASSERT_NEAR(want, got[i], out.scale / 2 + 1e-9) << "element " << i;
  }
}

// The one-input activations over all 256 codes of two ranges.
TEST_F(ElementwiseTest, TanhAndHardSwishMatchTheirRealFunctionsOverEveryCode) {
  const Dims d{1, 1, 1, 256};
  const Range unit(-1.0, 127.0 / 128.0), swishOut(-0.5, 6.0);
  for (const RangePair& r : kRanges) {
    const Tensor8 x{d, sweep(256), r.aMin, r.aMax};
    {
      NodeRun n(handle_);
      const Result res = n.tensor8(x).run(OP_QuantizedTanh_8, q8Outputs(d));
      ASSERT_TRUE(res.ran()) << res.log;
      EXPECT_EQ(float(unit.min), res.outputs[1].scalar());
      EXPECT_EQ(float(unit.max), res.outputs[2].scalar());
      for (int q = 0; q < 256; ++q) {
        const int want = unit.quantize(std::tanh(x.range().real(q)));
        ASSERT_LE(std::abs(want - int{res.outputs[0].bytes[q]}), 1) << "code " << q;
      }
    }
    {
      NodeRun n(handle_);
      n.tensor8(x).scalar(float(swishOut.min)).scalar(float(swishOut.max));
      const Result res = n.run(OP_QuantizedHardSwish_8, q8Outputs(d));
      ASSERT_TRUE(res.ran()) << res.log;
      for (int q = 0; q < 256; ++q) {
        const double v = x.range().real(q);
        const int want = swishOut.quantize(v * std::min(std::max(v + 3, 0.0), 6.0) / 6);
        ASSERT_LE(std::abs(want - int{res.outputs[0].bytes[q]}), 1) << "code " << q;
      }
    }
  }
}

// PReLU with a per-channel slope tensor (negative slopes too) and with one slope for all.
TEST_F(ElementwiseTest, PReluScalesOnlyNegativeValuesByTheBroadcastSlope) {
  const Dims d{1, 2, 8, 16};
  const Tensor8 x{d, sweep(256), -4.0f, 4.0f};
  const Range out(-6.0, 4.0);
  const Tensor8 slopes[] = {{{1, 1, 1, 16}, sweep(16, 16, 8), -1.0f, 1.5f},
                            {{1, 1, 1, 1}, {200}, 0.0f, 0.5f}};
  for (const Tensor8& slope : slopes) {
    NodeRun n(handle_);
    n.tensor8(x).tensor8(slope).scalar(float(out.min)).scalar(float(out.max));
    const Result res = n.run(OP_QuantizedPRelu_8, q8Outputs(d));
    ASSERT_TRUE(res.ran()) << res.log;
    for (uint64_t i = 0; i < d.count(); ++i) {
      const double v = x.range().real(x.codes[i]);
      const double s = slope.range().real(slope.codes[broadcastIndex(slope.dims, d, i)]);
      const int want = out.quantize(v >= 0 ? v : s * v);
      ASSERT_LE(std::abs(want - int{res.outputs[0].bytes[i]}), 1) << "element " << i;
    }
  }
}

// L2 normalization along the last axis, along a middle axis (also given as a negative axis),
// and an all-zero vector, which has no direction and stays zero.
TEST_F(ElementwiseTest, L2NormalizationDividesByTheNormAlongTheAxis) {
  const Dims d{1, 3, 4, 5};
  Tensor8 x{d, sweep(60, 37, 5), -2.0f, 2.0f};
  const Range rx = x.range();
  for (int i = 0; i < 5; ++i) x.codes[i] = static_cast<uint8_t>(rx.zero);  // row 0 is zero
  const Range unit(-1.0, 127.0 / 128.0);
  struct Case {
    int axisArg;  // 99: no axis input
    int axis;
  };
  for (const Case c : {Case{99, 3}, Case{2, 2}, Case{-2, 2}, Case{1, 1}}) {
    SCOPED_TRACE(c.axisArg);
    NodeRun n(handle_);
    n.tensor8(x);
    if (c.axisArg != 99) n.int32(c.axisArg);
    const Result res = n.run(OP_QuantizedL2Normalize_8, q8Outputs(d));
    ASSERT_TRUE(res.ran()) << res.log;
    const uint32_t ext[4] = {d.b, d.h, d.w, d.d};
    uint64_t stride = 1;
    for (int a = 3; a > c.axis; --a) stride *= ext[a];
    for (uint64_t i = 0; i < d.count(); ++i) {
      const uint64_t pos = (i / stride) % ext[c.axis];
      double sum = 0;
      for (uint32_t k = 0; k < ext[c.axis]; ++k) {
        const double v = rx.real(x.codes[i + (k - pos) * stride]);
        sum += v * v;
      }
      const double want = sum == 0 ? 0 : rx.real(x.codes[i]) / std::sqrt(sum);
      ASSERT_LE(std::abs(unit.quantize(want) - int{res.outputs[0].bytes[i]}), 1) << "element " << i;
    }
  }
}

TEST_F(ElementwiseTest, UnusableRangeFailsTheRunInsteadOfDividingByIt) {
  const Tensor8 x{{1, 1, 1, 4}, sweep(4), 1.0f, 1.0f};
  NodeRun n(handle_);
  const Result res = n.tensor8(x).run(OP_QuantizedTanh_8, q8Outputs(x.dims));
  EXPECT_EQ(0, res.prepare) << res.log;
  EXPECT_EQ(0, res.call);
  EXPECT_EQ(9u, res.runStatus);
  EXPECT_NE(std::string::npos, res.log.find("unusable range")) << res.log;
}

}  // namespace
}  // namespace kerneltest
