// The Shape record's functions and the fixed-point arithmetic of quantized operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ErrorLines.h"
#include "OperationsUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

using kreo_shape_test::ErrorLines;
using kreo_shape_test::nnCheck;

// Leaves scale and offset at zero unless given, for the tests in which quantization plays no part.
Shape quant8(std::vector<uint32_t> dims, float scale = 0.0f, int32_t offset = 0) {
  return Shape{OperandType::TENSOR_QUANT8, std::move(dims), scale, offset};
}

TEST(ShapeRecord, SameShapeIgnoresQuantizationButNotTypeOrDimensions) {
  EXPECT_TRUE(SameShape(quant8({1, 2, 3}, 0.5f, 3), quant8({1, 2, 3}, 0.25f, 7)));
  EXPECT_FALSE(SameShape(quant8({1, 2, 3}), quant8({1, 2})));
  EXPECT_FALSE(SameShape(quant8({1, 2, 3}), quant8({1, 3, 2})));
  Shape signedShape = quant8({1, 2, 3});
  signedShape.type = OperandType::TENSOR_QUANT8_SIGNED;
  EXPECT_FALSE(SameShape(quant8({1, 2, 3}), signedShape));
}

// The output starts with the right rank but other quantization, so the checks can tell copied
// fields from kept ones. A refused call must leave the old dimensions in place, as the rank 4
// output shows.
TEST(ShapeRecord, SetShapeCopiesOnlyDimensionsBetweenShapesOfOneTypeAndRank) {
  Shape out = quant8({0, 0, 0, 0}, 0.75f, 9);
  ASSERT_TRUE(SetShape(quant8({1, 2, 3, 4}, 0.5f, 1), &out));
  EXPECT_EQ(out.dimensions, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(out.scale, 0.75f);
  EXPECT_EQ(out.offset, 9);

  Shape rank4 = quant8({7, 7, 7, 7});
  EXPECT_FALSE(SetShape(quant8({1, 2, 3}), &rank4));
  EXPECT_EQ(rank4.dimensions, (std::vector<uint32_t>{7, 7, 7, 7}));
  Shape otherType{OperandType::TENSOR_INT32, {7, 7, 7}, 0.0f, 0};
  EXPECT_FALSE(SetShape(quant8({1, 2, 3}), &otherType));
}

// A shape without dimensions counts as one element, but its rank is 0. Asking for a dimension at
// or past the rank gives 0 instead of failing, so callers cannot tell that apart from a real zero
// extent.
TEST(ShapeRecord, CountsAndSizes) {
  EXPECT_EQ(getNumberOfElements(quant8({})), 1u);
  EXPECT_EQ(getNumberOfElements(quant8({2, 3, 4})), 24u);
  EXPECT_EQ(getNumberOfElements(quant8({0, 3})), 0u);
  // 2^16 * 2^16 wraps to 0 in 32 bits, as the checks expect.
  EXPECT_EQ(getNumberOfElements(quant8({65536, 65536})), 0u);
  EXPECT_EQ(getNumberOfDimensions(quant8({})), 0u);
  EXPECT_EQ(getNumberOfDimensions(quant8({5, 6})), 2u);
  EXPECT_EQ(getSizeOfDimension(quant8({5, 6}), 1), 6u);
  EXPECT_EQ(getSizeOfDimension(quant8({5, 6}), 2), 0u);
  EXPECT_EQ(getSizeOfDimension(quant8({}), 0), 0u);
}

// The pair stands for fixed / 2^31 / 2^shift, with fixed in the upper half of the positive int32
// range unless the multiplier is 0. For 0.25, fixed is 2^30, which means 0.5, and a right shift of
// 1 halves it.
struct SmallerThanOneCase {
  double multiplier;
  bool ok;
  int32_t fixed;
  int32_t shift;
  const char* failure;  // condition of the NN_CHECK line, or null
};

TEST(QuantizeMultiplier, SmallerThanOne) {
  const double justBelowOne = std::nextafter(1.0, 0.0);
  const SmallerThanOneCase cases[] = {
      {0.0, true, 0, 0, nullptr},
      {0.5, true, 1 << 30, 0, nullptr},
      {0.25, true, 1 << 30, 1, nullptr},
      {0.75, true, 3 << 29, 0, nullptr},
      {1.0, false, -1, -1, "double_multiplier < 1."},
      {-0.5, false, -1, -1, "double_multiplier >= 0."},
      {std::nan(""), false, -1, -1, "double_multiplier >= 0."},
      // Its mantissa rounds up to 2^31: the shift becomes -1 and is refused.
      {justBelowOne, false, -1, -1, "*right_shift >= 0"},
  };
  for (const SmallerThanOneCase& c : cases) {
    SCOPED_TRACE(c.multiplier);
    // A new log per case lets the whole list be compared with a single expected line, so an extra
    // message fails too.
    ErrorLines log;
    // -1 is a value no successful case expects, so it reveals an output that was not written. The
    // shift is left unchecked after a failure because the last case computes a shift before
    // refusing it.
    int32_t fixed = -1;
    int32_t shift = -1;
    EXPECT_EQ(QuantizeMultiplierSmallerThanOne(c.multiplier, &fixed, &shift), c.ok);
    if (c.ok) {
      EXPECT_EQ(fixed, c.fixed);
      EXPECT_EQ(shift, c.shift);
      EXPECT_TRUE(log.utilityErrors().empty());
    } else {
      EXPECT_EQ(fixed, -1);  // the multiplier is only written on success
      EXPECT_EQ(log.utilityErrors(), std::vector<std::string>{nnCheck(c.failure)});
    }
  }
}

// Here the pair stands for fixed / 2^31 * 2^shift. For 3.0, fixed is 3 * 2^29, which means 0.75,
// and a left shift of 2 gives 0.75 * 4 = 3. The bound is strict, so exactly 1.0 is refused, just
// as the other function refuses it.
TEST(QuantizeMultiplier, GreaterThanOne) {
  struct Case {
    double multiplier;
    bool ok;
    int32_t fixed;
    int shift;
    const char* failure;
  };
  const Case cases[] = {
      {2.0, true, 1 << 30, 2, nullptr},
      {3.0, true, 3 << 29, 2, nullptr},
      {1.5, true, 3 << 29, 1, nullptr},
      // Mantissa rounds up to 2^31: halved, and the shift grows by one.
      {std::nextafter(2.0, 1.0), true, 1 << 30, 2, nullptr},
      {1.0, false, -1, -1, "double_multiplier > 1."},
      {0.5, false, -1, -1, "double_multiplier > 1."},
      {std::numeric_limits<double>::infinity(), false, -1, -1, "q_fixed <= (1ll << 31)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiplier);
    ErrorLines log;
    int32_t fixed = -1;
    int shift = -1;
    EXPECT_EQ(QuantizeMultiplierGreaterThanOne(c.multiplier, &fixed, &shift), c.ok);
    if (c.ok) {
      EXPECT_EQ(fixed, c.fixed);
      EXPECT_EQ(shift, c.shift);
    } else {
      EXPECT_EQ(fixed, -1);
      EXPECT_EQ(log.utilityErrors(), std::vector<std::string>{nnCheck(c.failure)});
    }
  }
}

TEST(QuantizeMultiplier, ConvolutionMultiplier) {
  struct Case {
    float biasScale;
    float outputScale;
    bool ok;
    float multiplier;
    const char* failure;
  };
  // The input and filter scales are both 0.5, so their product is 0.25. On success the result is
  // that product divided by the output scale. The second bias scale is off by about 3e-7, just
  // over the tolerance of 1e-6 * 0.25 = 2.5e-7. In the third case the product equals the output
  // scale, and the strict comparison refuses it.
  const Case cases[] = {
      {0.25f, 1.0f, true, 0.25f, nullptr},
      {0.2500003f, 1.0f, false, 0.0f,
       "std::abs(input_product_scale - bias_scale) <= 1e-6 * std::min(input_product_scale, "
       "bias_scale)"},
      {0.25f, 0.25f, false, 0.0f, "input_product_scale < output_scale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.biasScale);
    ErrorLines log;
    Shape input = quant8({1, 1, 1, 1}, 0.5f);
    Shape filter = quant8({1, 1, 1, 1}, 0.5f);
    Shape bias{OperandType::TENSOR_INT32, {1}, c.biasScale, 0};
    Shape output = quant8({1, 1, 1, 1}, c.outputScale);
    float multiplier = -1.0f;
    EXPECT_EQ(GetQuantizedConvolutionMultipler(input, filter, bias, output, &multiplier), c.ok);
    if (c.ok) {
      EXPECT_FLOAT_EQ(multiplier, c.multiplier);
    } else {
      EXPECT_EQ(log.utilityErrors(), std::vector<std::string>{nnCheck(c.failure)});
    }
  }
}

TEST(ActivationRange, Uint8) {
  struct Case {
    int32_t activation;
    float scale;
    int32_t offset;
    int32_t min;
    int32_t max;
  };
  // Bounds are the real limits divided by the scale, plus the offset, clamped to 0..255. Code 2
  // limits to -1..1, so scale 0.1 and offset 128 give 128 - 10 and 128 + 10. Code 3 limits to
  // 0..6, so offset 250 gives 250 + 60 = 310, cut to 255.
  const Case cases[] = {
      {0, 0.1f, 10, 0, 255},   {1, 0.1f, 10, 10, 255}, {2, 0.1f, 10, 0, 20},
      {2, 0.1f, 128, 118, 138}, {3, 0.1f, 10, 10, 70}, {3, 0.1f, 250, 250, 255},
      // A zero scale must not reach an undefined conversion: 6 / 0 saturates.
      {3, 0.0f, 0, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.activation << " scale " << c.scale << " offset "
                                    << c.offset);
    // -7 lies outside 0..255, so a bound left unwritten cannot pass for a result.
    int32_t min = -7;
    int32_t max = -7;
    CalculateActivationRangeUint8(c.activation, quant8({1}, c.scale, c.offset), &min, &max);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
  }
}

TEST(ActivationRange, Float) {
  struct Case {
    int32_t activation;
    float min;
    float max;
  };
  // The unlimited range is -max to max, because numeric_limits<float>::min() is the smallest
  // positive normal value and not the lowest one.
  const float highest = std::numeric_limits<float>::max();
  const Case cases[] = {
      {0, -highest, highest}, {1, 0.0f, highest}, {2, -1.0f, 1.0f}, {3, 0.0f, 6.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activation);
    float min = 42.0f;
    float max = 42.0f;
    CalculateActivationRangeFloat(c.activation, &min, &max);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
  }
}

// Codes just outside 0..3 are tried from both ends, 4 and -1. The outputs start with different
// values, so a swap would show as well as a write. Callers get no return value to test, so the log
// line is the sole sign of the failure.
TEST(ActivationRange, UnknownCodeLeavesOutputsAndLogsPlainError) {
  ErrorLines log;
  int32_t min = -7;
  int32_t max = -8;
  CalculateActivationRangeUint8(4, quant8({1}, 0.5f, 0), &min, &max);
  EXPECT_EQ(min, -7);
  EXPECT_EQ(max, -8);
  float fmin = 1.5f;
  float fmax = 2.5f;
  CalculateActivationRangeFloat(-1, &fmin, &fmax);
  EXPECT_EQ(fmin, 1.5f);
  EXPECT_EQ(fmax, 2.5f);
  EXPECT_EQ(log.utilityErrors(),
            (std::vector<std::string>{"Unsupported fused activation function.",
                                      "Unsupported fused activation function."}));
}

TEST(InputRadius, FloorOfScaledRange) {
  // (2^b - 1) * 2^(31 - b) / 2^l
  EXPECT_EQ(CalculateInputRadius(4, 20), 1920);
  // 15 * 2^27 is 2013265920, still within int32. Shifting left by 20 first, as in the line before,
  // divides this by 2^20 and leaves 15 * 128 = 1920.
  EXPECT_EQ(CalculateInputRadius(4, 0), 2013265920);
  EXPECT_EQ(CalculateInputRadius(5, 31), 0);      // 0.96875 floors to 0
  EXPECT_EQ(CalculateInputRadius(1, 30), 1);
  EXPECT_EQ(CalculateInputRadius(31, 0), 2147483647);
}

TEST(ClampedIndexTest, Table) {
  struct Case {
    int32_t index;
    int32_t dim;
    bool positive;
    int32_t expected;
  };
  // A negative index first has the dimension added, then the result is clamped. With a positive
  // stride the range is 0..dim, so -9 + 4 = -5 becomes 0 and 5 becomes 4. With a negative stride
  // it is -1..dim - 1, so 7 becomes 3 and -5 + 4 = -1 stays. The -1 lets a backward slice include
  // element 0. With dimension 0 both ranges shrink to one value, 0 or -1.
  const Case cases[] = {
      {-1, 4, true, 3}, {5, 4, true, 4},  {2, 4, true, 2},   {-9, 4, true, 0},
      {-5, 4, false, -1}, {7, 4, false, 3}, {-1, 4, false, 3}, {0, 4, false, 0},
      {0, 0, true, 0},  {-3, 0, true, 0}, {0, 0, false, -1}, {5, 0, false, -1},
      {std::numeric_limits<int32_t>::min(), 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " in " << c.dim << (c.positive ? " +" : " -"));
    EXPECT_EQ(ClampedIndex(c.index, c.dim, c.positive), c.expected);
  }
}

}  // namespace
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
