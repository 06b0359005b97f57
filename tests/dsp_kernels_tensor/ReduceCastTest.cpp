// Reductions, arg min, the numeric casts and the fully connected layer with runtime weights,
// against plain references.
#include <algorithm>
#include <cmath>
#include <limits>

#include "KernelHarness.h"

namespace kerneltest {
namespace {

using namespace vorn::tessel::kreo;

// Fixture for the tests below. Each one describes a node's inputs through NodeRun on the inherited
// handle_, runs a single kernel, and compares its outputs with values worked out here in plain
// loops or tables.
class ReduceCastTest : public KernelTest {};

// Reference reduction of a 4-D tensor of reals over a set of axes, reduced axes kept at 1.
template <typename Combine>
std::vector<double> reduceReference(const Dims& d, const std::vector<double>& x, const bool (&axes)[4],
                                    double initial, Combine combine) {
  const uint32_t e[4] = {d.b, d.h, d.w, d.d};
  uint32_t o[4];
  for (int a = 0; a < 4; ++a) o[a] = axes[a] ? 1 : e[a];
  std::vector<double> out(uint64_t{o[0]} * o[1] * o[2] * o[3], initial);
  // Splits the flat index into coordinates, last axis fastest. With extents 2x3x4x5, i = 67 gives
  // c = {1, 0, 1, 2}, since 1 * 60 + 0 * 20 + 1 * 5 + 2 = 67.
  for (uint64_t i = 0; i < x.size(); ++i) {
    uint64_t rest = i, c[4];
    for (int a = 3; a >= 0; --a) {
      c[a] = rest % e[a];
      rest /= e[a];
    }
    // A reduced axis has extent 1 and adds 0, so all elements along it land on the same k.
    // Reducing depth, the element at {1, 0, 1, 2} goes to k = (1 * 3 + 0) * 4 + 1 = 13.
    uint64_t k = 0;
    for (int a = 0; a < 4; ++a) k = k * o[a] + (axes[a] ? 0 : c[a]);
    out[k] = combine(out[k], x[i]);
  }
  return out;
}

// One axis list in the form the kernel receives it, with the set of axes it stands for spelled out
// by hand in reduced. The two must agree, because only the reference reads reduced.
struct ReduceCase {
  const char* name;
  std::vector<int32_t> axes;
  bool reduced[4];
  Dims out;  // descriptor: reduced axes kept, or dropped and right-aligned
};

// In the third case -1 and 3 name the same axis, so only axes 0 and 3 are reduced and 3 * 4 = 12
// values remain. Dropping axes of extent 1 leaves the element order alone, which is why outputs
// can be compared by flat index whichever form the descriptor takes.
const ReduceCase kReduceCases[] = {
    {"depth", {3}, {false, false, false, true}, {1, 2, 3, 4}},
    {"height_and_width_dropped", {1, 2}, {false, true, true, false}, {1, 1, 2, 5}},
    {"negative_and_repeated_dropped", {-1, 3, 0}, {true, false, false, true}, {1, 1, 3, 4}},
    {"all", {0, 1, 2, 3}, {true, true, true, true}, {1, 1, 1, 1}},
    {"none", {}, {false, false, false, false}, {2, 3, 4, 5}},
};

TEST_F(ReduceCastTest, ReduceMinMaxAndSumMatchTheReferenceOverEachAxisForm) {
  const Dims d{2, 3, 4, 5};
  const Tensor8 x{d, sweep(d.count(), 67, 9), -3.0f, 7.0f};
  const Range r = x.range();
  std::vector<double> reals;
  for (uint8_t q : x.codes) reals.push_back(r.real(q));
  for (const ReduceCase& c : kReduceCases) {
    SCOPED_TRACE(c.name);
    const double inf = std::numeric_limits<double>::infinity();
    // Each reduction starts from its neutral value: infinity for min, -infinity for max, 0 for
    // sum. With no axes reduced, every element is combined once with that value and must come out
    // unchanged.
    const auto mins = reduceReference(d, reals, c.reduced, inf, [](double a, double b) { return std::min(a, b); });
    const auto maxs = reduceReference(d, reals, c.reduced, -inf, [](double a, double b) { return std::max(a, b); });
    const auto sums = reduceReference(d, reals, c.reduced, 0.0, [](double a, double b) { return a + b; });
    for (uint32_t op : {uint32_t{OP_QuantizedReduceMin_8}, uint32_t{OP_QuantizedReduceMax_8}}) {
      NodeRun n(handle_);
      n.tensor8(x);
      // The "none" case sends an axis tensor of depth 0 and length 0, which must reduce nothing.
      n.data({1, 1, 1, static_cast<uint32_t>(c.axes.size())}, c.axes.data(), c.axes.size() * 4);
      const Result res = n.run(op, q8Outputs(c.out));
      ASSERT_TRUE(res.ran()) << res.log;
      const auto& want = op == OP_QuantizedReduceMin_8 ? mins : maxs;
      // The sizes must match before the loop indexes the output bytes.
      ASSERT_EQ(want.size(), res.outputs[0].bytes.size());
      EXPECT_EQ(x.min, res.outputs[1].scalar());
      for (size_t i = 0; i < want.size(); ++i) {
        // Min and max keep the input's range, so the expected real is turned back into a code with
        // that same range and must match exactly.
        ASSERT_EQ(r.quantize(want[i]), res.outputs[0].bytes[i]) << "element " << i;
      }
    }
    NodeRun n(handle_);
    n.tensor8(x).data({1, 1, 1, static_cast<uint32_t>(c.axes.size())}, c.axes.data(), c.axes.size() * 4);
    // Sums can leave the input's range, so they come out as 32-bit codes and are compared as
    // reals.
    const Result res = n.run(OP_QuantizedReduceSum_8, int32Outputs(c.out));
    ASSERT_TRUE(res.ran()) << res.log;
    const std::vector<double> got = reals32(res);
    ASSERT_EQ(sums.size(), got.size());
    for (size_t i = 0; i < sums.size(); ++i) {
      // The tolerance is relative, with a floor of 1e-6 for sums smaller than 1 in magnitude: a
      // sum of 120 may differ by 1.2e-4.
      ASSERT_NEAR(sums[i], got[i], 1e-6 * std::max(1.0, std::abs(sums[i]))) << "element " << i;
    }
  }
}

TEST_F(ReduceCastTest, ReductionRefusesAnAxisOutsideTheTensor) {
  const Tensor8 x{{1, 1, 2, 3}, sweep(6), -1, 1};
  NodeRun n(handle_);
  // Valid axes of a 4-D tensor end at 3, so 4 is the first one past the end. The refusal must come
  // from prepare, before anything is executed.
  n.tensor8(x).int32s({4});
  const Result res = n.run(OP_QuantizedReduceMax_8, q8Outputs({1, 1, 2, 3}));
  EXPECT_EQ(5, res.prepare);
  EXPECT_NE(std::string::npos, res.log.find("outside")) << res.log;
}

// Arg min along each axis, negative axes counted from the end, the first of equal values.
TEST_F(ReduceCastTest, ArgMinGivesTheFirstSmallestPosition) {
  const Dims d{2, 3, 4, 5};
  Tensor8 x{d, sweep(d.count(), 29, 3), -1, 1};
  for (uint64_t i = 0; i < d.count(); i += 7) x.codes[i] = 0;  // many ties at the minimum
  const uint32_t e[4] = {2, 3, 4, 5};
  for (int32_t axisArg : {0, 1, 2, 3, -1, -3}) {
    SCOPED_TRACE(axisArg);
    const int axis = axisArg < 0 ? axisArg + 4 : axisArg;
    Dims out = d;
    // Pointers to the four extents let the chosen axis be set to 1 by its number.
    uint32_t* o[4] = {&out.b, &out.h, &out.w, &out.d};
    *o[axis] = 1;
    NodeRun n(handle_);
    n.data(d, x.codes.data(), x.codes.size()).int32(axisArg).scalar(x.min).scalar(x.max);
    const Result res = n.run(OP_QuantizedArgMin_8, {descriptor(out.b, out.h, out.w, out.d, 4)});
    ASSERT_TRUE(res.ran()) << res.log;
    uint64_t stride = 1;
    for (int a = 3; a > axis; --a) stride *= e[a];
    for (uint64_t k = 0; k < out.count(); ++k) {
      // Finds the first input element of the line that output k covers. For axis 1 the stride is
      // 20, so k = 27 gives outer 1, inner 7 and base 1 * 3 * 20 + 7 = 67; the candidates are 67,
      // 87 and 107.
      const uint64_t outer = k / stride, inner = k % stride;
      const uint64_t base = outer * e[axis] * stride + inner;
      int32_t best = 0;
      for (uint32_t j = 1; j < e[axis]; ++j) {
        // The strict comparison keeps the earlier position when codes are equal. Codes can be
        // compared directly because a larger code stands for a larger real.
        if (x.codes[base + j * stride] < x.codes[base + best * stride]) best = static_cast<int32_t>(j);
      }
      ASSERT_EQ(best, res.outputs[0].at<int32_t>(k)) << "element " << k;
    }
  }
}

// The casts convert numbers: halves away from zero, saturation at the type's ends, NaN to 0.
TEST_F(ReduceCastTest, CastsConvertNumbersRoundingAndSaturating) {
  // The expected tables below pair with this list by position, so a value added here needs an
  // entry in both toInt and toU8.
  const std::vector<float> floats = {0.0f, 2.5f, -2.5f, 3.49f, -0.5f, 254.6f, 300.0f, -7.0f,
                                     3e9f, -3e9f, std::nanf(""), 1e-3f};
  // The lowest int32 is written as a subtraction because 2147483648 does not fit an int literal.
  const std::vector<int32_t> toInt = {0, 3, -3, 3, -1, 255, 300, -7, 2147483647, -2147483647 - 1, 0, 0};
  const std::vector<uint8_t> toU8 = {0, 3, 0, 3, 0, 255, 255, 0, 255, 0, 0, 0};
  const std::vector<int32_t> ints = {0, -1, 255, 256, 77, -2147483647 - 1, 2147483647};
  const std::vector<uint8_t> intsToU8 = {0, 0, 255, 255, 77, 0, 255};
  const std::vector<uint8_t> codes = {0, 1, 128, 255};
  const Dims fd{1, 1, 1, static_cast<uint32_t>(floats.size())};
  const Dims id{1, 1, 1, static_cast<uint32_t>(ints.size())};
  const Dims cd{1, 1, 1, 4};
  // length counts bytes, outSize is bytes per output element. The check inside is EXPECT because
  // ASSERT returns without a value and cannot be used in a lambda that returns a Result.
  auto run = [&](uint32_t op, const Dims& d, const void* data, uint32_t length, uint32_t outSize) {
    NodeRun n(handle_);
    n.data(d, data, length);
    const Result res = n.run(op, {descriptor(d.b, d.h, d.w, d.d, outSize)});
    EXPECT_TRUE(res.ran()) << res.log;
    return res;
  };
  Result r = run(OP_CastFloatToInt32, fd, floats.data(), floats.size() * 4, 4);
  for (size_t i = 0; i < floats.size(); ++i) EXPECT_EQ(toInt[i], r.outputs[0].at<int32_t>(i)) << floats[i];
  r = run(OP_CastFloatToQuant8, fd, floats.data(), floats.size() * 4, 1);
  EXPECT_EQ(toU8, r.outputs[0].bytes);
  r = run(OP_CastInt32ToQuant8, id, ints.data(), ints.size() * 4, 1);
  EXPECT_EQ(intsToU8, r.outputs[0].bytes);
  r = run(OP_CastInt32ToFloat, id, ints.data(), ints.size() * 4, 4);
  // Large integers have no exact float: 2147483647 becomes 2147483648.0f, and the kernel must
  // round the same way as the C++ cast.
  for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(static_cast<float>(ints[i]), r.outputs[0].at<float>(i));
  r = run(OP_CastQuant8ToFloat, cd, codes.data(), 4, 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(float(codes[i]), r.outputs[0].at<float>(i));
  r = run(OP_CastQuant8ToInt32, cd, codes.data(), 4, 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(int32_t{codes[i]}, r.outputs[0].at<int32_t>(i));

  // Four floats would take 16 bytes, but this input holds 4, so prepare must refuse it.
  NodeRun wrong(handle_);
  wrong.data(cd, codes.data(), 4);
  EXPECT_EQ(5, wrong.run(OP_CastFloatToInt32, {descriptor(1, 1, 1, 4, 4)}).prepare);
}

// The fully connected layer with runtime weights gets them in the same N x U layout (the
// plug-in transposes them in the graph); its 32-bit sums are exact.
TEST_F(ReduceCastTest, DynamicFullyConnectedSumsRowsTimesWeightsExactly) {
  const uint32_t rows = 3, inputs = 10, units = 4;
  const Tensor8 x{{1, 1, rows, inputs}, sweep(rows * inputs, 37, 0), -2.0f, 3.0f};
  const Tensor8 w{{1, 1, inputs, units}, sweep(inputs * units, 53, 11), -0.5f, 0.7f};
  NodeRun n(handle_);
  // Input order matters: both tensors first, then the min and max of the data, then those of the
  // weights.
  n.data(x.dims, x.codes.data(), x.codes.size()).data(w.dims, w.codes.data(), w.codes.size());
  n.scalar(x.min).scalar(x.max).scalar(w.min).scalar(w.max);
  const Result res = n.run(OP_QuantizedFullyConnectedDynamic_8, int32Outputs({1, 1, rows, units}));
  ASSERT_TRUE(res.ran()) << res.log;
  const std::vector<double> got = reals32(res);
  const Range rx = x.range(), rw = w.range();
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t u = 0; u < units; ++u) {
      double want = 0;
      for (uint32_t k = 0; k < inputs; ++k) {
        // Weights are stored with one row per input, so unit u is a column: for r = 2, k = 3, u =
        // 1 the product takes x code 23 and w code 13.
        want += rx.real(x.codes[r * inputs + k]) * rw.real(w.codes[k * units + u]);
      }
      ASSERT_NEAR(want, got[r * units + u], 1e-6 * std::max(1.0, std::abs(want)));
    }
  }
}

}  // namespace
}  // namespace kerneltest
