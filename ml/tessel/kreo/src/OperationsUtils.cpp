// Shape record, quantization arithmetic and output-shape rules.
//
// These run during the support query on whatever the host graph declares, so every size is
// read through getSizeOfDimension (a missing dimension reads as 0), every division by a
// parameter tolerates 0, and size arithmetic wraps in 32 bits instead of overflowing.
#include "OperationsUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include <android-base/logging.h>

namespace vorn {
namespace tessel {
namespace kreo {

namespace {

// Works out the extents an operation's output takes from the declared input shapes and parameters,
// and the fixed-point multipliers, clamping limits and slice indices that quantized and indexed
// operations need. A shape rule tests types, ranks and extents, mostly through a macro that logs
// the failed condition and returns false, and writes its result through the output pointer.
// Several rules also compare against the type or rank already in the output record, so the caller
// fills those in first. No state is kept between calls. After a refusal the output must not be
// used, since some rules write to it before their last test.
constexpr char kTag[] = "OperationsUtils";

// A failed precondition: one line quoting the condition as written here, then false.
#define NN_CHECK(...)                                                                 \
  do {                                                                                \
    if (!(__VA_ARGS__)) {                                                             \
      LOG_WITH_TAG(ERROR, kTag) << "NN_CHECK failed: " #__VA_ARGS__ "'\n";            \
      return false;                                                                   \
    }                                                                                 \
  } while (0)

// The same, for the few conditions whose literal form would divide by a zero parameter or
// overflow: the test is computed safely and the line still quotes the rule's condition.
#define NN_CHECK_QUOTED(ok, text)                                                     \
  do {                                                                                \
    if (!(ok)) {                                                                      \
      LOG_WITH_TAG(ERROR, kTag) << "NN_CHECK failed: " text "'\n";                    \
      return false;                                                                   \
    }                                                                                 \
  } while (0)

// Logs a message of its own instead of a quoted condition, then leaves the calling function with
// false. The do/while wrapper makes it a single statement, so it can stand wherever one statement
// is expected.
#define NN_ERROR_RETURN(text)                \
  do {                                       \
    LOG_WITH_TAG(ERROR, kTag) << text;       \
    return false;                            \
  } while (0)

// Division and remainder by a parameter that may be 0: the division yields 0, the remainder
// the dividend (so "x % 0 == 0" holds only for x == 0).
uint32_t divideOrZero(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }
uint32_t remainderOrSelf(uint32_t a, uint32_t b) { return b == 0 ? a : a % b; }

// One axis of a windowed operation (pooling, convolution): the input with its pads and one
// stride, in 64 bits so that no size the host declares can wrap.
int64_t paddedExtent(uint32_t in, int32_t head, int32_t tail, int32_t stride) {
  // The cast on the first operand makes the whole sum 64-bit. Adding the stride here replaces the
  // usual + 1 after the division: input 224, pads 1 and 1 and stride 2 give 228, and with a filter
  // of 3 the extent is (228 - 3) / 2 = 112.
  return static_cast<int64_t>(in) + head + tail + stride;
}

// (padded - filter) / stride, 0 for a zero stride. Callers have made sure the filter fits, so
// the extent never wraps round to a huge size.
uint32_t windowedExtent(int64_t padded, uint32_t filter, int32_t stride) {
  // Tested before the division because an integer division by zero is undefined; a host may
  // declare a stride of 0.
  if (stride == 0) return 0;
  // The division truncates, so a last window that would not fit completely is dropped. A
  // difference smaller than the stride gives 0: input 2, filter 3 and stride 2 give (4 - 3) / 2 =
  // 0.
  const int64_t extent = (padded - filter) / stride;
  // A negative stride makes the quotient negative, and converting that to an unsigned extent would
  // produce a huge size.
  if (extent < 0) return 0;
  // Saturates, since a 64-bit quotient can exceed what the 32-bit extent holds.
  return extent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(extent);
}

// Rounds half away from zero into int32, saturating; NaN reads as 0 so that a degenerate
// scale never reaches an undefined conversion.
int32_t roundToInt32(float value) {
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast.
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  // INT32_MAX has no exact float form, so the bound is 2^31 itself and the comparison includes it.
  if (rounded >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  // -2^31 is exact in float and fits int32, so this comparison is strict and the value itself goes
  // through the cast.
  if (rounded < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

// q_fixed = q * 2^31 rounded half away from zero; a value that cannot be represented reads as
// just past 2^31 so the range condition rejects it.
int64_t fixedPointMantissa(double q) {
  // ldexp only changes the exponent, so scaling by 2^31 loses no mantissa bits; the one rounding
  // happens in llround.
  const double scaled = std::ldexp(q, 31);
  // The bound is 2^62, well inside int64, because llround has no defined result for a value
  // outside that range. Infinity and NaN take the same path, and callers then refuse them with
  // their q_fixed <= 2^31 test.
  if (!std::isfinite(scaled) || std::fabs(scaled) > 4611686018427387904.0) {
    return (1ll << 31) + 1;
  }
  return std::llround(scaled);
}

// Covers the two asymmetric 8-bit types. The per-channel symmetric type is left out, so code that
// branches on this treats it as not quantized.
bool isQuant8(OperandType type) {
  return type == OperandType::TENSOR_QUANT8 || type == OperandType::TENSOR_QUANT8_SIGNED;
}

// The output dimensions of a broadcast are written innermost first; this gives the i-th
// dimension from the end (1-based), or 1 for a shape of lower rank.
uint32_t dimensionFromEnd(const Shape& shape, uint32_t i) {
  // For the extents {2, 3}, i = 1 gives 3, i = 2 gives 2 and i = 3 gives 1. The count must start
  // at 1, since i = 0 would index one past the last extent.
  const uint32_t rank = getNumberOfDimensions(shape);
  return i <= rank ? shape.dimensions[rank - i] : 1;
}

// Positive remainder of a by d, with a remainder by 0 taken as the dividend.
int32_t positiveRemainder(int32_t a, int32_t d) {
  if (d == 0) return a;
  // int64 so that INT32_MIN % -1 and the addition cannot overflow.
  const int64_t wide = static_cast<int64_t>(d);
  // The first remainder may be negative, so d is added and the remainder taken again: for a = -1
  // and d = 5 the steps are -1, 4, 4, which turns an index counted from the end into a direct one.
  return static_cast<int32_t>(((static_cast<int64_t>(a) % wide) + wide) % wide);
}

}  // namespace

// ---- Shape record ---------------------------------------------------------------------------

bool SameShape(const Shape& in1, const Shape& in2) {
  // Scale and zero point are not compared, so two tensors quantized differently still count as the
  // same shape.
  return in1.type == in2.type && in1.dimensions == in2.dimensions;
}

// The output must already carry the input's type and rank; otherwise it is refused and left
// unchanged. Just the extents are copied, so the output keeps its own scale and zero point.
bool SetShape(const Shape& in, Shape* out) {
  if (in.type != out->type || in.dimensions.size() != out->dimensions.size()) return false;
  out->dimensions = in.dimensions;
  return true;
}

// A shape without dimensions counts as one element, and one extent of 0 makes the count 0. The
// product wraps in 32 bits: 65536 x 65536 also gives 0.
uint32_t getNumberOfElements(const Shape& shape) {
  uint32_t count = 1;
  for (uint32_t d : shape.dimensions) count *= d;
  return count;
}

uint32_t getNumberOfDimensions(const Shape& shape) {
  return static_cast<uint32_t>(shape.dimensions.size());
}

// The bounds test lets a rule read an extent before it has tested the rank. A missing dimension
// gives 0 here but 1 in dimensionFromEnd, where it stands for a broadcast extent.
uint32_t getSizeOfDimension(const Shape& shape, uint32_t dimensionIdx) {
  if (dimensionIdx >= shape.dimensions.size()) return 0;
  return shape.dimensions[dimensionIdx];
}

// ---- Quantization arithmetic ----------------------------------------------------------------

bool QuantizeMultiplierSmallerThanOne(double double_multiplier, int32_t* quantized_multiplier,
                                      int32_t* right_shift) {
  // Splits the multiplier into a 31-bit mantissa and a right shift, so that it equals
  // quantized_multiplier / 2^31 / 2^right_shift. For 0.25, frexp gives 0.5 and exponent -1, hence
  // 2^30 and a shift of 1. NaN fails this first comparison and is refused.
  NN_CHECK(double_multiplier >= 0.);
  NN_CHECK(double_multiplier < 1.);
  // Zero has no normalized mantissa, so it is answered directly with mantissa 0 and shift 0.
  if (double_multiplier == 0.) {
    *quantized_multiplier = 0;
    *right_shift = 0;
    return true;
  }
  NN_CHECK(double_multiplier > 0.);
  int exponent = 0;
  // q lies in [0.5, 1), and the exponent is 0 or negative for a multiplier below 1, so negating it
  // gives a right shift.
  const double q = std::frexp(double_multiplier, &exponent);
  *right_shift = -exponent;
  int64_t q_fixed = fixedPointMantissa(q);
  NN_CHECK(q_fixed <= (1ll << 31));
  // A q just under 1 can round up to exactly 2^31, which does not fit int32. Halving the mantissa
  // and shifting one place less keeps the value: a multiplier just under 0.5 ends as 2^30 with
  // shift 0 instead of 2^31 with shift 1.
  if (q_fixed == (1ll << 31)) {
    q_fixed /= 2;
    --*right_shift;
  }
  // Fails when the correction above took a shift of 0 to -1, which happens for a multiplier so
  // close to 1 that it rounds to 1.
  NN_CHECK(*right_shift >= 0);
  *quantized_multiplier = static_cast<int32_t>(q_fixed);
  return true;
}

bool QuantizeMultiplierGreaterThanOne(double double_multiplier, int32_t* quantized_multiplier,
                                      int* left_shift) {
  // Counterpart for multipliers above 1, with a left shift: 3.0 is 0.75 * 2^2, so the mantissa is
  // 1610612736 and the shift 2. Exactly 1 is refused here and by the function above.
  NN_CHECK(double_multiplier > 1.);
  // An infinite multiplier has no mantissa; it is refused by the range condition below.
  int exponent = 0;
  const double q = std::isfinite(double_multiplier) ? std::frexp(double_multiplier, &exponent)
                                                    : double_multiplier;
  *left_shift = exponent;
  // For infinity this returns 2^31 + 1, which the next condition rejects.
  int64_t q_fixed = fixedPointMantissa(q);
  NN_CHECK(q_fixed <= (1ll << 31));
  // As above, a mantissa rounded up to 2^31 is halved; here the left shift grows by one to make up
  // for it.
  if (q_fixed == (1ll << 31)) {
    q_fixed /= 2;
    ++*left_shift;
  }
  // A finite multiplier above 1 has an exponent of at least 1, so the shift handed out is
  // positive.
  NN_CHECK(*left_shift >= 0);
  *quantized_multiplier = static_cast<int32_t>(q_fixed);
  return true;
}

bool GetQuantizedConvolutionMultipler(const Shape& inputShape, const Shape& filterShape,
                                      const Shape& biasShape, const Shape& outputShape,
                                      float* multiplier) {
  // The int32 accumulator of a quantized convolution has the scale input * filter. The bias is
  // added to it directly, so its scale has to agree within a relative 1e-6 or the rule refuses.
  // With scales 0.5 and 0.25, a bias scale of 0.125 and an output scale of 0.5, the multiplier is
  // 0.25.
  const float input_product_scale = inputShape.scale * filterShape.scale;
  const float bias_scale = biasShape.scale;
  const float output_scale = outputShape.scale;
  // The difference is taken in single precision and compared with a double tolerance.
  NN_CHECK(std::abs(input_product_scale - bias_scale) <=
           1e-6 * std::min(input_product_scale, bias_scale));
  NN_CHECK(input_product_scale >= 0);
  // Keeps the multiplier below 1, as QuantizeMultiplierSmallerThanOne requires. With the condition
  // before it, it also means the output scale is above 0, so the division cannot be by zero.
  NN_CHECK(input_product_scale < output_scale);
  *multiplier = input_product_scale / output_scale;
  return true;
}

void CalculateActivationRangeUint8(int32_t activation, const Shape& outputShape,
                                   int32_t* act_min, int32_t* act_max) {
  // The activation bounds are real numbers; each is mapped to the quantized scale and then limited
  // to 0..255, the range of the storage type.
  const int32_t qmin = std::numeric_limits<uint8_t>::min();
  const int32_t qmax = std::numeric_limits<uint8_t>::max();
  const float scale = outputShape.scale;
  const int32_t zero_point = outputShape.offset;
  // Wrapping addition: an extreme zero point must not overflow the sum.
  auto quantize = [scale, zero_point](float x) {
    // With scale 0.5 and zero point 128, the bounds -1 and 1 become 126 and 130. A zero scale
    // turns 0 / 0 into NaN, which roundToInt32 reads as 0, so the lower bound becomes the zero
    // point.
    return static_cast<int32_t>(static_cast<uint32_t>(zero_point) +
                                static_cast<uint32_t>(roundToInt32(x / scale)));
  };
  // The codes are 0 for no activation, 1 for clamping below at 0, 2 for the range -1 to 1 and 3
  // for the range 0 to 6.
  switch (activation) {
    case 0:
      *act_min = qmin;
      *act_max = qmax;
      break;
    case 1:
      *act_min = std::max(qmin, quantize(0.0f));
      *act_max = qmax;
      break;
    case 2:
      *act_min = std::max(qmin, quantize(-1.0f));
      *act_max = std::min(qmax, quantize(1.0f));
      break;
    case 3:
      *act_min = std::max(qmin, quantize(0.0f));
      *act_max = std::min(qmax, quantize(6.0f));
      break;
    // An unknown code is logged and both outputs keep whatever the caller put there. The function
    // returns nothing, so callers should set the limits beforehand if the code may be unknown.
    default:
      LOG_WITH_TAG(ERROR, kTag) << "Unsupported fused activation function.";
  }
}

void CalculateActivationRangeFloat(int32_t activation, float* activation_min,
                                   float* activation_max) {
  // lowest() is the most negative finite float; min() would be the smallest positive normal one
  // and would cut off every negative value.
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  constexpr float kHighest = std::numeric_limits<float>::max();
  switch (activation) {
    case 0:
      *activation_min = kLowest;
      *activation_max = kHighest;
      break;
    case 1:
      *activation_min = 0.0f;
      *activation_max = kHighest;
      break;
    case 2:
      *activation_min = -1.0f;
      *activation_max = 1.0f;
      break;
    case 3:
      *activation_min = 0.0f;
      *activation_max = 6.0f;
      break;
    // As in the quantized version, an unknown code leaves both limits as the caller set them.
    default:
      LOG_WITH_TAG(ERROR, kTag) << "Unsupported fused activation function.";
  }
}

// Gives the largest input magnitude that still fits the fixed-point format after the left shift:
// (2^bits - 1) * 2^(31 - bits) / 2^shift, rounded down. Four integer bits and a shift of 20 give
// 15 * 2^27 / 2^20 = 1920.
int32_t CalculateInputRadius(int input_integer_bits, int input_left_shift) {
  // Powers of two through ldexp are exact and stay defined for any shift count.
  const double max_input_rescaled = (std::ldexp(1.0, input_integer_bits) - 1.0) *
                                    std::ldexp(1.0, 31 - input_integer_bits) /
                                    std::ldexp(1.0, input_left_shift);
  const double radius = std::floor(max_input_rescaled);
  // Written as a negated comparison so that NaN, which extreme shift counts can produce, also
  // takes this branch and never reaches the cast.
  if (!(radius < 2147483648.0)) return std::numeric_limits<int32_t>::max();
  if (radius < -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(radius);
}

// Turns a slice bound into a direct index. The stride's direction decides the exclusive end: dim
// when walking forward, -1 when walking backward.
int32_t ClampedIndex(int32_t index, int32_t dim, bool pos_stride) {
  if (pos_stride) {
    // Returned before the remainder, which would turn an end equal to dim into 0 and empty the
    // slice.
    if (index >= dim) return dim;
    // Clamping to -dim first makes a bound before the start read as 0: with dim 5, -7 becomes -5
    // and then 0, while -1 becomes 4.
    return positiveRemainder(std::min(std::max(index, -dim), dim), dim);
  }
  // Walking backward, -1 means one step before index 0. It must bypass the remainder, which would
  // map it to the last element.
  if (index < -dim) return -1;
  // A bound past the end starts at the last element: with dim 5, 9 gives 4 and -2 gives 3.
  return positiveRemainder(std::min(index, dim - 1), dim);
}

// ---- Output-shape rules used by the support checks -----------------------------------------

bool addMulPrepare(const Shape& in1, const Shape& in2, Shape* out) {
  // Broadcast rule in which either input may be stretched, even both on different axes: {8, 1, 6}
  // with {5, 1} gives {8, 5, 6}.
  NN_CHECK(getNumberOfDimensions(in1) <= 4 && getNumberOfDimensions(in2) <= 4);
  NN_CHECK(in1.type == in2.type);
  // With equal shapes the output must already have the same type and rank, as SetShape demands.
  // The broadcast path below replaces the extents whatever rank the output had and leaves its type
  // alone.
  if (SameShape(in1, in2)) return SetShape(in1, out);
  const uint32_t numberOfDims =
      std::max(getNumberOfDimensions(in1), getNumberOfDimensions(in2));
  out->dimensions = std::vector<uint32_t>(numberOfDims);
  for (uint32_t i = 1; i <= numberOfDims; i++) {
    const uint32_t dim1 = dimensionFromEnd(in1, i);
    const uint32_t dim2 = dimensionFromEnd(in2, i);
    // Extents are compatible when they are equal or one of them is 1. On a mismatch the output's
    // extents have already been replaced by a partly filled list.
    if (dim1 != dim2 && dim1 != 1 && dim2 != 1) {
      NN_ERROR_RETURN("Dimensions mismatch for BroadcastAdd");
    }
    out->dimensions[numberOfDims - i] = std::max(dim1, dim2);
  }
  return true;
}

bool addPrepare(const Shape& in1, const Shape& in2, Shape* out) {
  // Stricter than addMulPrepare: one input has to be the stretched one on every differing axis.
  // {8, 1, 6} with {5, 1} is refused here, because the second input is stretched on the last axis
  // and the first on the one before it.
  NN_CHECK(getNumberOfDimensions(in1) <= 4 && getNumberOfDimensions(in2) <= 4);
  NN_CHECK(in1.type == in2.type);
  if (SameShape(in1, in2)) return SetShape(in1, out);
  const uint32_t numberOfDims =
      std::max(getNumberOfDimensions(in1), getNumberOfDimensions(in2));
  out->dimensions = std::vector<uint32_t>(numberOfDims);
  // ADD stretches one input only: the side found at the first difference must hold 1 at
  // every later difference.
  bool foundDifference = false;
  // Has a meaning only once foundDifference is set; until then no side has been chosen.
  bool in1IsBroadcast = false;
  for (uint32_t i = 1; i <= numberOfDims; i++) {
    const uint32_t dim1 = dimensionFromEnd(in1, i);
    const uint32_t dim2 = dimensionFromEnd(in2, i);
    if (dim1 != dim2) {
      // Axes are visited innermost first, so the innermost difference decides which input is
      // stretched. If neither side holds 1 there, the shapes cannot be broadcast and the rule
      // refuses without a log line.
      if (!foundDifference) {
        if (dim1 == 1) {
          in1IsBroadcast = true;
        } else if (dim2 == 1) {
          in1IsBroadcast = false;
        } else {
          return false;
        }
        foundDifference = true;
      } else if ((in1IsBroadcast && dim1 != 1) || (!in1IsBroadcast && dim2 != 1)) {
        NN_ERROR_RETURN("Dimensions mismatch for BroadcastAdd");
      }
    }
    out->dimensions[numberOfDims - i] = std::max(dim1, dim2);
  }
  return true;
}

bool dequantizePrepare(const Shape& input, Shape* output) {
  // The output's declared type is tested rather than set, so the caller must have marked it as a
  // float tensor.
  if (!isQuant8(input.type) || output->type != OperandType::TENSOR_FP32) {
    NN_ERROR_RETURN("bad input / output operand type.");
  }
  if (input.dimensions.size() != output->dimensions.size()) {
    NN_ERROR_RETURN("input and output tensors don't have the same rank.");
  }
  // Just the extents are taken over; the input's scale and zero point have no meaning for a float
  // output.
  output->dimensions = input.dimensions;
  return true;
}

// Element-wise activations keep the input's extents. Through SetShape this also refuses an output
// declared with another type or rank.
bool genericActivationPrepare(const Shape& input, Shape* output) {
  NN_CHECK(getNumberOfDimensions(input) <= 4);
  return SetShape(input, output);
}

bool genericPoolingPrepare(const Shape& input, int32_t padding_left, int32_t padding_right,
                           int32_t padding_top, int32_t padding_bottom, int32_t stride_width,
                           int32_t stride_height, int32_t filter_width, int32_t filter_height,
                           Shape* output) {
  // The layout is {batches, height, width, channels}. Pooling changes the two middle extents and
  // passes the batch and channel counts through.
  NN_CHECK(getNumberOfDimensions(input) == 4);
  const uint32_t batches = getSizeOfDimension(input, 0);
  const uint32_t height = getSizeOfDimension(input, 1);
  const uint32_t width = getSizeOfDimension(input, 2);
  const uint32_t channels = getSizeOfDimension(input, 3);
  // Top and bottom pads go with the height, left and right with the width; the parameter list
  // gives width-related values first, so a swapped argument would compile unnoticed.
  const int64_t paddedHeight = paddedExtent(height, padding_top, padding_bottom, stride_height);
  const int64_t paddedWidth = paddedExtent(width, padding_left, padding_right, stride_width);
  // A window larger than the padded input has no output; in 32-bit arithmetic it would wrap
  // round to an output of billions of elements.
  NN_CHECK(paddedHeight >= filter_height && paddedWidth >= filter_width);
  const uint32_t outHeight =
      windowedExtent(paddedHeight, static_cast<uint32_t>(filter_height), stride_height);
  const uint32_t outWidth =
      windowedExtent(paddedWidth, static_cast<uint32_t>(filter_width), stride_width);
  // The type and extents are written after the last condition, so a refused pooling leaves the
  // output as it was. Scale and zero point are not set here.
  output->type = input.type;
  output->dimensions = {batches, outHeight, outWidth, channels};
  return true;
}

namespace {

// The type rules shared by both convolutions: the filter may be of the input's type, of the
// other 8-bit asymmetric type, or per-channel symmetric; a quantized input takes an int32 bias.
bool convolutionTypesAndRanks(const Shape& input, const Shape& filter, const Shape& bias) {
  // The two asymmetric 8-bit types may be mixed because both are quantized; a per-channel filter
  // passes with any input type at this point.
  NN_CHECK(input.type == filter.type ||
           (input.type == OperandType::TENSOR_QUANT8 &&
            filter.type == OperandType::TENSOR_QUANT8_SIGNED) ||
           (input.type == OperandType::TENSOR_QUANT8_SIGNED &&
            filter.type == OperandType::TENSOR_QUANT8) ||
           filter.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL);
  // Products of 8-bit values accumulate in int32, so the bias is int32 as well. For any other
  // input type the bias must have that same type.
  if (isQuant8(input.type)) {
    NN_CHECK(bias.type == OperandType::TENSOR_INT32);
  } else {
    NN_CHECK(input.type == bias.type);
  }
  // The ranks are fixed, so the callers can address extents by position afterwards.
  NN_CHECK(getNumberOfDimensions(input) == 4);
  NN_CHECK(getNumberOfDimensions(filter) == 4);
  NN_CHECK(getNumberOfDimensions(bias) == 1);
  return true;
}

// Output height and width of a convolution; the filter is [outputs, height, width, inputs].
bool convolutionExtents(const Shape& input, const Shape& filter, int32_t padding_left,
                        int32_t padding_right, int32_t padding_top, int32_t padding_bottom,
                        int32_t stride_width, int32_t stride_height, uint32_t* outHeight,
                        uint32_t* outWidth) {
  // Height and width sit at positions 1 and 2 in a depthwise filter too, so both convolution rules
  // share this function. The output pointers are written just on success.
  const uint32_t filterHeight = getSizeOfDimension(filter, 1);
  const uint32_t filterWidth = getSizeOfDimension(filter, 2);
  const int64_t paddedHeight =
      paddedExtent(getSizeOfDimension(input, 1), padding_top, padding_bottom, stride_height);
  const int64_t paddedWidth =
      paddedExtent(getSizeOfDimension(input, 2), padding_left, padding_right, stride_width);
  // As for pooling: a filter larger than the padded input must not wrap to a huge output.
  NN_CHECK(paddedHeight >= filterHeight && paddedWidth >= filterWidth);
  *outHeight = windowedExtent(paddedHeight, filterHeight, stride_height);
  *outWidth = windowedExtent(paddedWidth, filterWidth, stride_width);
  return true;
}

}  // namespace

// An input {1, 224, 224, 3} with a filter {32, 3, 3, 3}, a bias {32}, pads of 1 and strides of 2
// gives {1, 112, 112, 32}.
bool convPrepare(const Shape& input, const Shape& filter, const Shape& bias,
                 int32_t padding_left, int32_t padding_right, int32_t padding_top,
                 int32_t padding_bottom, int32_t stride_width, int32_t stride_height,
                 Shape* output) {
  if (!convolutionTypesAndRanks(input, filter, bias)) return false;
  // There is one bias value per output channel, and the next condition requires the filter to be
  // as deep as the input.
  NN_CHECK(getSizeOfDimension(filter, 0) == getSizeOfDimension(bias, 0));
  NN_CHECK(getSizeOfDimension(filter, 3) == getSizeOfDimension(input, 3));
  uint32_t outHeight = 0;
  uint32_t outWidth = 0;
  if (!convolutionExtents(input, filter, padding_left, padding_right, padding_top,
                          padding_bottom, stride_width, stride_height, &outHeight, &outWidth)) {
    return false;
  }
  // The output's scale and zero point stay as the caller declared them.
  output->type = input.type;
  output->dimensions = {getSizeOfDimension(input, 0), outHeight, outWidth,
                        getSizeOfDimension(filter, 0)};
  return true;
}

// Differs from convPrepare in where the output channels are found: a depthwise filter keeps them
// in its last extent, not its first.
bool depthwiseConvPrepare(const Shape& input, const Shape& filter, const Shape& bias,
                          int32_t padding_left, int32_t padding_right, int32_t padding_top,
                          int32_t padding_bottom, int32_t stride_width, int32_t stride_height,
                          Shape* output) {
  if (!convolutionTypesAndRanks(input, filter, bias)) return false;
  // One bias value per output channel, here counted along the filter's last extent.
  NN_CHECK(getSizeOfDimension(filter, 3) == getSizeOfDimension(bias, 0));
  uint32_t outHeight = 0;
  uint32_t outWidth = 0;
  if (!convolutionExtents(input, filter, padding_left, padding_right, padding_top,
                          padding_bottom, stride_width, stride_height, &outHeight, &outWidth)) {
    return false;
  }
  output->type = input.type;
  output->dimensions = {getSizeOfDimension(input, 0), outHeight, outWidth,
                        getSizeOfDimension(filter, 3)};
  return true;
}

bool fullyConnectedPrepare(const Shape& input, const Shape& weights, const Shape& bias,
                           Shape* output) {
  // Mixed signedness is accepted as for convolutions, but a per-channel symmetric weight matrix
  // passes just when the input has that same type.
  NN_CHECK(input.type == weights.type ||
           (input.type == OperandType::TENSOR_QUANT8 &&
            weights.type == OperandType::TENSOR_QUANT8_SIGNED) ||
           (input.type == OperandType::TENSOR_QUANT8_SIGNED &&
            weights.type == OperandType::TENSOR_QUANT8));
  // Differing types got past the condition above only as a mix of the two 8-bit types, so both
  // halves of this test lead to the int32 bias of quantized arithmetic.
  if (input.type != weights.type || isQuant8(input.type)) {
    NN_CHECK(bias.type == OperandType::TENSOR_INT32);
  } else {
    NN_CHECK(input.type == bias.type);
  }
  NN_CHECK(getNumberOfDimensions(input) >= 2);
  // The input is treated as flat, whatever its rank, and is cut into rows as long as one weight
  // row.
  const uint32_t input_size = getNumberOfElements(input);
  const uint32_t num_units = getSizeOfDimension(weights, 0);
  NN_CHECK(getNumberOfDimensions(bias) == 1);
  NN_CHECK(getSizeOfDimension(bias, 0) == num_units);
  // An input {2, 3, 4} has 24 elements; weights {10, 12} make that 2 batches, and the output is
  // {2, 10}.
  const uint32_t batch_size = divideOrZero(input_size, getSizeOfDimension(weights, 1));
  // Multiplying back catches an input that does not divide evenly: 25 elements with rows of 12
  // give 2 batches, and 24 differs from 25. With a row length of 0 just an empty input passes.
  NN_CHECK(getSizeOfDimension(weights, 1) * batch_size == input_size);
  // The rank may be tested this late because the earlier reads of the weights go through
  // getSizeOfDimension, which tolerates missing dimensions.
  NN_CHECK(getNumberOfDimensions(weights) == 2);
  output->type = input.type;
  output->dimensions = {batch_size, num_units};
  return true;
}

bool concatenationPrepare(const std::vector<Shape>& inputShapes, int32_t axis, Shape* output) {
  // The rule compares every input with the first; without inputs there is nothing to join.
  NN_CHECK(!inputShapes.empty());
  const uint32_t num_dimensions = getNumberOfDimensions(inputShapes[0]);
  // A negative axis is refused rather than counted from the end, so the caller has to convert it
  // first.
  NN_CHECK(axis >= 0);
  // The cast keeps the comparison signed. For an input of rank 0 no axis satisfies it, so the
  // index used below is always valid.
  NN_CHECK(axis < (int32_t) num_dimensions);
  const uint32_t axisIndex = static_cast<uint32_t>(axis);
  // The extents along the axis add up while the others must agree: {1, 4, 4, 8} and {1, 4, 4, 16}
  // joined on axis 3 give {1, 4, 4, 24}.
  uint32_t sumAxis = getSizeOfDimension(inputShapes[0], axisIndex);
  for (size_t i = 1; i < inputShapes.size(); ++i) {
    NN_CHECK(getNumberOfDimensions(inputShapes[i]) == num_dimensions);
    NN_CHECK(inputShapes[i].type == inputShapes[0].type);
    for (uint32_t d = 0; d < num_dimensions; ++d) {
      if (d == axisIndex) {
        sumAxis += getSizeOfDimension(inputShapes[i], axisIndex);
      } else {
        NN_CHECK(getSizeOfDimension(inputShapes[0], d) ==
                 getSizeOfDimension(inputShapes[i], d));
      }
    }
  }
  output->type = inputShapes[0].type;
  output->dimensions = inputShapes[0].dimensions;
  // Overwrites the extent just copied from the first input; the order of these two assignments
  // matters.
  output->dimensions[axisIndex] = sumAxis;
  return true;
}

namespace {

// Element counts of a reshape, exact in 64 bits and saturated far above any 32-bit count, so
// that sizes whose product wraps in 32 bits cannot match the input by accident.
constexpr int64_t kElementCountCeiling = int64_t{1} << 40;

// Expects factors that are not negative. Zero is handled first, which avoids the division by b and
// lets a later 0 bring a saturated product back to 0.
int64_t saturatingProduct(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  // Compares by division so that the product is formed only when it stays within the ceiling and
  // cannot overflow.
  if (a > kElementCountCeiling / b) return kElementCountCeiling;
  return a * b;
}

}  // namespace

bool reshapePrepare(const Shape& input, const int32_t* targetDims, int32_t targetDimsSize,
                    Shape* output) {
  NN_CHECK(targetDims != nullptr || targetDimsSize <= 0);
  // The input count is a 32-bit value widened, so it stays below 2^32 and can never equal a
  // saturated output count of 2^40.
  const int64_t numInputElements = getNumberOfElements(input);
  // A size of 0 or less gives an empty target list, which describes a single element and therefore
  // matches just an input of one element.
  const size_t count = targetDimsSize > 0 ? static_cast<size_t>(targetDimsSize) : 0;
  std::vector<uint32_t> outDims(count);
  int64_t numOutputElements = 1;
  int32_t strechDim = -1;
  for (size_t i = 0; i < count; ++i) {
    const int32_t value = targetDims[i];
    if (value == -1) {
      // At most one extent may be left open with -1; two of them would have no unique solution.
      NN_CHECK(strechDim == -1);
      strechDim = static_cast<int32_t>(i);
    } else {
      // Any other negative size would become an extent of billions.
      NN_CHECK(value >= 0);
      numOutputElements = saturatingProduct(numOutputElements, value);
      outDims[i] = static_cast<uint32_t>(value);
    }
  }
  if (strechDim != -1) {
    // The open extent takes what the others leave: 12 elements into {-1, 4} give {3, 4}. If
    // another extent is 0, the open one becomes 0 too, which avoids a division by zero.
    const int64_t stretchValue =
        numOutputElements == 0 ? 0 : numInputElements / numOutputElements;
    outDims[static_cast<size_t>(strechDim)] = static_cast<uint32_t>(stretchValue);
    numOutputElements = saturatingProduct(numOutputElements, stretchValue);
  }
  // Also catches an open extent that does not divide evenly: 12 elements into {-1, 5} give 2, and
  // 10 differs from 12.
  NN_CHECK(numInputElements == numOutputElements);
  output->type = input.type;
  output->dimensions = outDims;
  // A reshape moves no values, so the output keeps the input's scale and zero point.
  output->scale = input.scale;
  output->offset = input.offset;
  return true;
}

bool resizeBilinearPrepare(const Shape& input, int32_t width, int32_t height, Shape* output) {
  // Width comes before height in the parameters, but height comes first in the extents; batches
  // and channels are passed through.
  NN_CHECK(getNumberOfDimensions(input) == 4);
  output->type = input.type;
  output->dimensions = {getSizeOfDimension(input, 0), static_cast<uint32_t>(height),
                        static_cast<uint32_t>(width), getSizeOfDimension(input, 3)};
  return true;
}

namespace {

// True when some axis value names dimension d, directly or counted from the end.
bool axisNamesDimension(const int32_t* axis, uint32_t axisSize, int64_t d, int64_t rank) {
  // Widened to 64 bits so that adding the rank to an extreme axis value cannot overflow. An axis
  // outside -rank..rank-1 matches no dimension.
  for (uint32_t j = 0; j < axisSize; ++j) {
    const int64_t a = axis[j];
    if (a == d || a + rank == d) return true;
  }
  return false;
}

}  // namespace

bool meanPrepare(const Shape& input, const int32_t* axis, const Shape& axisShape,
                 bool keepDims, Shape* output) {
  NN_CHECK(axisShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(getNumberOfDimensions(axisShape) == 1);
  const uint32_t axisSize = getSizeOfDimension(axisShape, 0);
  NN_CHECK(axis != nullptr || axisSize == 0);
  const int32_t numInputDims = static_cast<int32_t>(getNumberOfDimensions(input));
  std::vector<uint32_t> outDims;
  // For {2, 3, 4, 5} and the axes {1, -1}, keeping dimensions gives {2, 1, 4, 1} and dropping them
  // gives {2, 4}. Just the dropping branch refuses an axis that is out of range; the keeping
  // branch ignores it.
  if (keepDims) {
    for (int32_t d = 0; d < numInputDims; ++d) {
      outDims.push_back(axisNamesDimension(axis, axisSize, d, numInputDims)
                            ? 1
                            : input.dimensions[static_cast<size_t>(d)]);
    }
  } else {
    // A set, because the same dimension may be named twice, such as 1 and -3 for rank 4, and must
    // be dropped once.
    std::set<int32_t> distinctAxes;
    for (uint32_t j = 0; j < axisSize; ++j) {
      const int32_t current = axis[j] < 0 ? axis[j] + numInputDims : axis[j];
      NN_CHECK(current >= 0 && current < numInputDims);
      distinctAxes.insert(current);
    }
    for (int32_t d = 0; d < numInputDims; ++d) {
      // When the axes name every dimension the list stays empty, which means a single element.
      if (distinctAxes.count(d) == 0) outDims.push_back(input.dimensions[static_cast<size_t>(d)]);
    }
  }
  output->type = input.type;
  output->dimensions = outDims;
  output->scale = input.scale;
  output->offset = input.offset;
  return true;
}

bool topkPrepare(const Shape& input, int32_t kValue, Shape* output, Shape* indexes) {
  // Tests the declared shapes without writing either output, so the extents of the values and
  // indices remain the ones the caller declared.
  NN_CHECK(input.dimensions.size() == output->dimensions.size() &&
           output->dimensions.size() == indexes->dimensions.size());
  NN_CHECK(input.type == output->type);
  NN_CHECK(kValue >= 0);
  return true;
}

// ---- Output-shape rules that no check calls ----------------------------------------------

namespace {

// Leaves the extents alone; each rule that calls this assigns them itself.
void copyQuantization(const Shape& from, Shape* to) {
  to->type = from.type;
  to->scale = from.scale;
  to->offset = from.offset;
}

}  // namespace

bool floorPrepare(const Shape& input, Shape* output) { return SetShape(input, output); }

bool genericNormalizationPrepare(const Shape& input, Shape* output) {
  // Demands exactly four dimensions, where genericActivationPrepare accepts up to four.
  NN_CHECK(getNumberOfDimensions(input) == 4);
  return SetShape(input, output);
}

// Moves channels into the plane: {1, 2, 2, 12} with block size 2 gives {1, 4, 4, 3}.
bool depthToSpacePrepare(const Shape& input, int32_t blockSize, Shape* output) {
  NN_CHECK(getNumberOfDimensions(input) == 4);
  NN_CHECK(blockSize > 0);
  const uint32_t block = static_cast<uint32_t>(blockSize);
  const uint32_t batches = getSizeOfDimension(input, 0);
  const uint32_t height = getSizeOfDimension(input, 1);
  const uint32_t width = getSizeOfDimension(input, 2);
  const uint32_t channels = getSizeOfDimension(input, 3);
  // A positive block size can still square to 0 in 32 bits, as 65536 does, so the remainder goes
  // through the helper that tolerates 0; then just a channel count of 0 passes.
  NN_CHECK_QUOTED(remainderOrSelf(channels, block * block) == 0,
                  "channels % (blockSize * blockSize) == 0");
  copyQuantization(input, output);
  output->dimensions = {batches, height * block, width * block,
                        divideOrZero(channels, block * block)};
  return true;
}

// The inverse of depthToSpacePrepare: {1, 4, 4, 3} with block size 2 gives {1, 2, 2, 12}.
bool spaceToDepthPrepare(const Shape& input, int32_t blockSize, Shape* output) {
  NN_CHECK(getNumberOfDimensions(input) == 4);
  NN_CHECK(blockSize > 0);
  const uint32_t block = static_cast<uint32_t>(blockSize);
  const uint32_t batches = getSizeOfDimension(input, 0);
  const uint32_t height = getSizeOfDimension(input, 1);
  const uint32_t width = getSizeOfDimension(input, 2);
  const uint32_t channels = getSizeOfDimension(input, 3);
  // The plain remainder is enough here, since the block size was found positive and is used
  // unsquared.
  NN_CHECK(height % blockSize == 0);
  NN_CHECK(width % blockSize == 0);
  copyQuantization(input, output);
  output->dimensions = {batches, height / block, width / block, channels * block * block};
  return true;
}

bool embeddingLookupPrepare(const Shape& valueShape, const Shape& lookupShape,
                            Shape* outputShape) {
  // Each lookup picks one slice along the first dimension: values {100, 16} and 5 lookups give {5,
  // 16}.
  NN_CHECK(getNumberOfDimensions(valueShape) >= 2);
  NN_CHECK(getNumberOfDimensions(lookupShape) == 1);
  copyQuantization(valueShape, outputShape);
  outputShape->dimensions = {getSizeOfDimension(lookupShape, 0)};
  // Skipping the first extent with begin() + 1 is valid because the rank was tested above.
  outputShape->dimensions.insert(outputShape->dimensions.end(),
                                 valueShape.dimensions.begin() + 1, valueShape.dimensions.end());
  return true;
}

bool hashtableLookupPrepare(const Shape& lookupShape, const Shape& keyShape,
                            const Shape& valueShape, Shape* outputShape, Shape* hitShape) {
  NN_CHECK(getNumberOfDimensions(lookupShape) == 1);
  NN_CHECK(getNumberOfDimensions(keyShape) == 1);
  // Values of rank 1 are allowed, in contrast to embeddingLookupPrepare; the output is then just
  // {lookups}.
  NN_CHECK(getNumberOfDimensions(valueShape) >= 1);
  const uint32_t lookups = getSizeOfDimension(lookupShape, 0);
  copyQuantization(valueShape, outputShape);
  outputShape->dimensions = {lookups};
  outputShape->dimensions.insert(outputShape->dimensions.end(),
                                 valueShape.dimensions.begin() + 1, valueShape.dimensions.end());
  // The second output holds one byte per lookup. Scale 1 and zero point 0 make each stored byte
  // stand for its own value.
  hitShape->type = OperandType::TENSOR_QUANT8;
  hitShape->dimensions = {lookups};
  hitShape->scale = 1.0f;
  hitShape->offset = 0;
  return true;
}

bool padPrepare(const Shape& input, const int32_t* paddingsData, const Shape& paddingsShape,
                Shape* output) {
  const uint32_t numInputDims = getNumberOfDimensions(input);
  NN_CHECK(numInputDims == 4);
  NN_CHECK(paddingsShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(getNumberOfDimensions(paddingsShape) == 2);
  // The paddings form one row per input dimension, each holding the amount before and the amount
  // after.
  NN_CHECK(getSizeOfDimension(paddingsShape, 0) == numInputDims);
  NN_CHECK(getSizeOfDimension(paddingsShape, 1) == 2);
  NN_CHECK(paddingsData != nullptr);
  std::vector<uint32_t> outDims(numInputDims);
  for (uint32_t i = 0; i < numInputDims; ++i) {
    const int32_t beforePadding = paddingsData[2 * i];
    const int32_t afterPadding = paddingsData[2 * i + 1];
    // Tested before the casts below, where a negative amount would turn into a huge unsigned one.
    NN_CHECK(beforePadding >= 0 && afterPadding >= 0);
    // {1, 10, 10, 3} with the rows (0, 0), (1, 1), (2, 2), (0, 0) gives {1, 12, 14, 3}.
    outDims[i] = static_cast<uint32_t>(beforePadding) + input.dimensions[i] +
                 static_cast<uint32_t>(afterPadding);
  }
  copyQuantization(input, output);
  output->dimensions = outDims;
  return true;
}

bool batchToSpacePrepare(const Shape& input, const int32_t* blockSizeData,
                         const Shape& blockSizeShape, Shape* output) {
  NN_CHECK(getNumberOfDimensions(input) == 4);
  NN_CHECK(blockSizeShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(getNumberOfDimensions(blockSizeShape) == 1);
  NN_CHECK(getSizeOfDimension(blockSizeShape, 0) == 2);
  NN_CHECK(blockSizeData != nullptr);
  // The first block size belongs to the height and the second to the width.
  const uint32_t b0 = static_cast<uint32_t>(blockSizeData[0]);
  const uint32_t b1 = static_cast<uint32_t>(blockSizeData[1]);
  const uint32_t batches = getSizeOfDimension(input, 0);
  // Batches are spread over the plane, so they must divide by the block area: {4, 2, 2, 1} with
  // blocks 2 and 2 gives {1, 4, 4, 1}. A block area of 0 lets just an input without batches pass.
  NN_CHECK_QUOTED(remainderOrSelf(batches, b0 * b1) == 0,
                  "batches % (blockSizeData[0] * blockSizeData[1]) == 0");
  copyQuantization(input, output);
  output->dimensions = {divideOrZero(batches, b0 * b1), getSizeOfDimension(input, 1) * b0,
                        getSizeOfDimension(input, 2) * b1, getSizeOfDimension(input, 3)};
  return true;
}

bool spaceToBatchPrepare(const Shape& input, const int32_t* blockSizeData,
                         const Shape& blockSizeShape, const int32_t* paddingsData,
                         const Shape& paddingsShape, Shape* output) {
  NN_CHECK(getNumberOfDimensions(input) == 4);
  NN_CHECK(blockSizeShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(getNumberOfDimensions(blockSizeShape) == 1);
  NN_CHECK(getSizeOfDimension(blockSizeShape, 0) == 2);
  NN_CHECK(paddingsShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(getNumberOfDimensions(paddingsShape) == 2);
  NN_CHECK(getSizeOfDimension(paddingsShape, 0) == 2);
  NN_CHECK(getSizeOfDimension(paddingsShape, 1) == 2);
  NN_CHECK(blockSizeData != nullptr && paddingsData != nullptr);
  // The block sizes apply to the height and the width after padding, not to the raw extents.
  const uint32_t b0 = static_cast<uint32_t>(blockSizeData[0]);
  const uint32_t b1 = static_cast<uint32_t>(blockSizeData[1]);
  // Paddings are (top, bottom) then (left, right).
  const uint32_t paddedHeight = static_cast<uint32_t>(paddingsData[0]) +
                                getSizeOfDimension(input, 1) +
                                static_cast<uint32_t>(paddingsData[1]);
  const uint32_t paddedWidth = static_cast<uint32_t>(paddingsData[2]) +
                               getSizeOfDimension(input, 2) +
                               static_cast<uint32_t>(paddingsData[3]);
  // The padded extent has to split into whole blocks; for a block size of 0 the helper returns the
  // extent itself, so a nonzero extent is refused.
  NN_CHECK_QUOTED(remainderOrSelf(paddedHeight, b0) == 0,
                  "paddedHeight % blockSizeData[0] == 0");
  NN_CHECK_QUOTED(remainderOrSelf(paddedWidth, b1) == 0,
                  "paddedWidth % blockSizeData[1] == 0");
  copyQuantization(input, output);
  // {1, 4, 6, 1} with blocks 2 and 3 and the pads (1, 1), (0, 0) becomes 6 x 6 after padding and
  // ends as {6, 3, 2, 1}.
  output->dimensions = {getSizeOfDimension(input, 0) * b0 * b1, divideOrZero(paddedHeight, b0),
                        divideOrZero(paddedWidth, b1), getSizeOfDimension(input, 3)};
  return true;
}

bool squeezePrepare(const Shape& input, const int32_t* squeezeDims,
                    const Shape& squeezeDimsShape, Shape* output) {
  NN_CHECK(squeezeDimsShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(getNumberOfDimensions(squeezeDimsShape) == 1);
  const uint32_t squeezeCount = getSizeOfDimension(squeezeDimsShape, 0);
  NN_CHECK(squeezeDims != nullptr || squeezeCount == 0);
  const int32_t numInputDims = static_cast<int32_t>(getNumberOfDimensions(input));
  std::vector<bool> squeezed(static_cast<size_t>(numInputDims), false);
  // An empty list means that each dimension of extent 1 is removed: {1, 5, 1, 3} gives {5, 3}.
  if (squeezeCount == 0) {
    for (int32_t d = 0; d < numInputDims; ++d) {
      squeezed[static_cast<size_t>(d)] = getSizeOfDimension(input, d) == 1;
    }
  } else {
    for (uint32_t j = 0; j < squeezeCount; ++j) {
      const int32_t current =
          squeezeDims[j] < 0 ? squeezeDims[j] + numInputDims : squeezeDims[j];
      // The range is tested first, so the extent is read with a valid index. A named dimension
      // must have extent 1, because removing any other would change the element count.
      NN_CHECK(current >= 0 && current < numInputDims &&
               getSizeOfDimension(input, current) == 1);
      // Marking instead of erasing keeps the remaining indices valid and makes a dimension named
      // twice harmless: {1, 5, 1, 3} with {2, -2} gives {1, 5, 3}.
      squeezed[static_cast<size_t>(current)] = true;
    }
  }
  std::vector<uint32_t> outDims;
  for (int32_t d = 0; d < numInputDims; ++d) {
    if (!squeezed[static_cast<size_t>(d)]) outDims.push_back(input.dimensions[static_cast<size_t>(d)]);
  }
  copyQuantization(input, output);
  output->dimensions = outDims;
  return true;
}

bool transposePrepare(const Shape& input, const int32_t* permData, const Shape& permShape,
                      Shape* output) {
  const uint32_t numInputDims = getNumberOfDimensions(input);
  NN_CHECK(numInputDims <= 4);
  NN_CHECK(permShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(getNumberOfDimensions(permShape) == 1);
  NN_CHECK(numInputDims == getSizeOfDimension(permShape, 0));
  NN_CHECK(permData != nullptr || numInputDims == 0);
  std::vector<uint32_t> outDims(numInputDims);
  // Entry idx of the permutation names the input dimension that ends up at position idx: {1, 8, 6,
  // 3} with {0, 3, 1, 2} gives {1, 3, 8, 6}.
  for (uint32_t idx = 0; idx < numInputDims; ++idx) {
    // Guards the index into the input's extents on the next line; negative entries are refused,
    // not counted from the end.
    NN_CHECK(permData[idx] >= 0 && permData[idx] < static_cast<int32_t>(numInputDims));
    outDims[idx] = input.dimensions[static_cast<size_t>(permData[idx])];
  }
  copyQuantization(input, output);
  output->dimensions = outDims;
  return true;
}

bool stridedSlicePrepare(const Shape& input, const int32_t* beginData, const Shape& beginShape,
                         int32_t beginMask, const int32_t* endData, const Shape& endShape,
                         int32_t endMask, const int32_t* stridesData,
                         const Shape& stridesShape, Shape* output) {
  const uint32_t numInputDims = getNumberOfDimensions(input);
  // Besides matching the DSP's four dimensions, this keeps the mask shifts below within the lowest
  // four bits.
  NN_CHECK(numInputDims <= 4);
  NN_CHECK(getNumberOfDimensions(beginShape) == 1);
  NN_CHECK(getNumberOfDimensions(endShape) == 1);
  NN_CHECK(getNumberOfDimensions(stridesShape) == 1);
  NN_CHECK(getSizeOfDimension(beginShape, 0) == numInputDims);
  NN_CHECK(getSizeOfDimension(endShape, 0) == numInputDims);
  NN_CHECK(getSizeOfDimension(stridesShape, 0) == numInputDims);
  NN_CHECK(beginShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(endShape.type == OperandType::TENSOR_INT32);
  NN_CHECK(stridesShape.type == OperandType::TENSOR_INT32);
  // The data pointers matter just when there is a dimension to slice, so a rank of 0 passes
  // without them.
  NN_CHECK(numInputDims == 0 ||
           (beginData != nullptr && endData != nullptr && stridesData != nullptr));
  std::vector<uint32_t> outDims(numInputDims);
  for (int32_t idx = static_cast<int32_t>(numInputDims) - 1; idx >= 0; --idx) {
    const int32_t dim = static_cast<int32_t>(input.dimensions[static_cast<size_t>(idx)]);
    const int32_t stride = stridesData[idx];
    // A zero stride would never advance and would divide by zero in the extent below.
    NN_CHECK(stride != 0);
    const bool positiveStride = stride > 0;
    // Bit idx of the mask ignores the given begin and starts at the edge the stride walks away
    // from: index 0 going forward, the last element going backward.
    const int32_t begin = (beginMask & (1 << idx)) ? (positiveStride ? 0 : dim - 1)
                                                   : ClampedIndex(beginData[idx], dim,
                                                                  positiveStride);
    // The end is exclusive, so a masked end is dim going forward and -1 going backward, the same
    // values ClampedIndex gives for a bound beyond the edge.
    const int32_t end = (endMask & (1 << idx)) ? (positiveStride ? dim : -1)
                                               : ClampedIndex(endData[idx], dim, positiveStride);
    // Rounded up, because a last partial step still yields an element: begin 1, end 8 and stride 3
    // give 7 / 3, hence 3 elements at 1, 4 and 7. Going backward over 5 elements with stride -2,
    // (-1 - 4) / -2 = 2.5 also gives 3, at 4, 2 and 0.
    const float extent = std::ceil(static_cast<float>(static_cast<int64_t>(end) - begin) /
                                   static_cast<float>(stride));
    // When begin and end lie the wrong way round for the stride, the quotient is zero or negative
    // and the slice is empty.
    outDims[static_cast<size_t>(idx)] = extent > 0.0f ? static_cast<uint32_t>(extent) : 0;
  }
  copyQuantization(input, output);
  output->dimensions = outDims;
  return true;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
