// Output-shape rules: one table of cases, each with the shape it infers or the line it logs.
#include <gtest/gtest.h>

#include <functional>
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
using Dims = std::vector<uint32_t>;
using Values = std::vector<int32_t>;

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;
constexpr OperandType I32 = OperandType::TENSOR_INT32;
constexpr OperandType F32 = OperandType::TENSOR_FP32;

// The quantization is fixed at values that differ from what callers put in their outputs, so a
// test can see whether a rule copied it.
Shape q8(Dims dims) { return Shape{Q8, std::move(dims), 0.5f, 3}; }
Shape of(OperandType type, Dims dims) { return Shape{type, std::move(dims), 0.0f, 0}; }
// The shape of a list of int32 parameter values.
Shape listOf(const Values& values) {
  // Yields a rank 1 shape, as the rules take parameter values as a pointer plus a separate shape
  // that gives their count.
  return of(I32, {static_cast<uint32_t>(values.size())});
}

// One row of the table. The call is wrapped so that rules with different parameters share one
// loop, and the output pointer is its sole argument because everything else is bound inside the
// lambda.
struct RuleCase {
  const char* name;
  // Matters for rules that copy dimensions into an existing shape: adding equal shapes of rank 2
  // succeeds into {9, 9} but fails into {9}, whose rank differs.
  Shape outputBefore;                        // what the caller hands in as output
  std::function<bool(Shape* output)> rule;
  bool ok;
  // Ignored when ok is false, so failing rows leave it empty.
  Dims dims;                                 // expected output dimensions on success
  std::vector<std::string> errors;           // expected lines under the utilities' tag
};

// A sliding window gives (extent + paddings - window + stride) / stride positions. The first
// pooling row has (7 + 1 + 1 - 3 + 2) / 2 = 4. A window of 5 on an extent of 2 with stride 1 gives
// 2 - 5 + 1 = -2 and is refused, while a window of 3 with stride 2 gives 1 / 2 = 0 and passes with
// empty extents. A zero stride must also give 0 extents instead of a division by zero.
std::vector<RuleCase> ruleCases() {
  // The lambdas capture this by value, since they are called after this function has returned.
  const Shape bias16 = of(I32, {16});
  return {
      // Pooling
      {"pool same-size padding", of(F32, {}),
       [](Shape* o) { return genericPoolingPrepare(q8({1, 7, 7, 8}), 1, 1, 1, 1, 2, 2, 3, 3, o); },
       true, {1, 4, 4, 8}, {}},
      {"pool zero stride", of(F32, {}),
       [](Shape* o) { return genericPoolingPrepare(q8({1, 7, 7, 8}), 1, 1, 1, 1, 0, 0, 3, 3, o); },
       true, {1, 0, 0, 8}, {}},
      {"pool window larger than the padded input", of(F32, {}),
       [](Shape* o) { return genericPoolingPrepare(q8({1, 2, 2, 1}), 0, 0, 0, 0, 1, 1, 5, 5, o); },
       false, {}, {nnCheck("paddedHeight >= filter_height && paddedWidth >= filter_width")}},
      {"pool window that fits only with the stride", of(F32, {}),
       [](Shape* o) { return genericPoolingPrepare(q8({1, 2, 2, 1}), 0, 0, 0, 0, 2, 2, 3, 3, o); },
       true, {1, 0, 0, 1}, {}},
      {"pool rank 3", of(F32, {}),
       [](Shape* o) { return genericPoolingPrepare(q8({7, 7, 8}), 0, 0, 0, 0, 1, 1, 1, 1, o); },
       false, {}, {nnCheck("getNumberOfDimensions(input) == 4")}},
      // Convolution
      {"conv valid", of(F32, {}),
       [bias16](Shape* o) {
         // The extents are (5 - 3 + 1) / 1 = 3, and the depth is the filter count, the first
         // filter dimension.
         return convPrepare(q8({1, 5, 5, 3}), q8({16, 3, 3, 3}), bias16, 0, 0, 0, 0, 1, 1, o);
       },
       true, {1, 3, 3, 16}, {}},
      {"conv per-channel filter", of(F32, {}),
       [bias16](Shape* o) {
         // A per-channel filter is accepted with an 8-bit input although the types differ. The
         // extents are (5 + 1 + 1 - 3 + 2) / 2 = 3.
         return convPrepare(q8({1, 5, 5, 3}),
                            of(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {16, 3, 3, 3}),
                            bias16, 1, 1, 1, 1, 2, 2, o);
       },
       true, {1, 3, 3, 16}, {}},
      {"conv float input with int bias", of(F32, {}),
       [bias16](Shape* o) {
         // The float input and filter agree, so the bias is what fails. An int32 bias goes with
         // quantized inputs, while a float input needs a bias of its own type.
         return convPrepare(of(F32, {1, 5, 5, 3}), of(F32, {16, 3, 3, 3}), bias16, 0, 0, 0, 0,
                            1, 1, o);
       },
       false, {}, {nnCheck("input.type == bias.type")}},
      {"conv filter of another type", of(F32, {}),
       [bias16](Shape* o) {
         // Of the filter types that differ from the input, the rule admits the other 8-bit type
         // and the per-channel one; int32 is neither. The expected text must repeat the whole
         // condition character by character.
         return convPrepare(q8({1, 5, 5, 3}), of(I32, {16, 3, 3, 3}), bias16, 0, 0, 0, 0, 1, 1,
                            o);
       },
       false, {},
       {nnCheck("input.type == filter.type || (input.type == OperandType::TENSOR_QUANT8 && "
                "filter.type == OperandType::TENSOR_QUANT8_SIGNED) || (input.type == "
                "OperandType::TENSOR_QUANT8_SIGNED && filter.type == "
                "OperandType::TENSOR_QUANT8) || filter.type == "
                "OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL")}},
      {"conv filter larger than the padded input", of(F32, {}),
       [bias16](Shape* o) {
         // The count before division would be 3 - 5 + 1 = -1, which must be refused before it
         // reaches an unsigned extent.
         return convPrepare(q8({1, 3, 3, 3}), q8({16, 5, 5, 3}), bias16, 0, 0, 0, 0, 1, 1, o);
       },
       false, {}, {nnCheck("paddedHeight >= filterHeight && paddedWidth >= filterWidth")}},
      {"conv depth mismatch", of(F32, {}),
       [bias16](Shape* o) {
         // The last filter dimension has to equal the input depth, here 4 against 3.
         return convPrepare(q8({1, 5, 5, 3}), q8({16, 3, 3, 4}), bias16, 0, 0, 0, 0, 1, 1, o);
       },
       false, {}, {nnCheck("getSizeOfDimension(filter, 3) == getSizeOfDimension(input, 3)")}},
      {"conv bias count", of(F32, {}),
       [](Shape* o) {
         // There must be one bias per filter, so 8 values for 16 filters fail.
         return convPrepare(q8({1, 5, 5, 3}), q8({16, 3, 3, 3}), of(I32, {8}), 0, 0, 0, 0, 1,
                            1, o);
       },
       false, {}, {nnCheck("getSizeOfDimension(filter, 0) == getSizeOfDimension(bias, 0)")}},
      {"conv filter rank 3", of(F32, {}),
       [bias16](Shape* o) {
         // The rank is tested before any dimension is compared. Reading dimension 3 of this filter
         // would give 0 and lead to a misleading depth failure.
         return convPrepare(q8({1, 5, 5, 3}), q8({16, 3, 3}), bias16, 0, 0, 0, 0, 1, 1, o);
       },
       false, {}, {nnCheck("getNumberOfDimensions(filter) == 4")}},
      {"depthwise", of(F32, {}),
       [](Shape* o) {
         // Here the channels sit in the last filter dimension and the first one is 1, so the bias
         // count is compared with dimension 3, not with dimension 0 as in convPrepare.
         return depthwiseConvPrepare(q8({1, 5, 5, 8}), q8({1, 3, 3, 8}), of(I32, {8}), 0, 0, 0,
                                     0, 1, 1, o);
       },
       true, {1, 3, 3, 8}, {}},
      {"depthwise bias count", of(F32, {}),
       [](Shape* o) {
         // Four biases against eight channels in the last filter dimension.
         return depthwiseConvPrepare(q8({1, 5, 5, 8}), q8({1, 3, 3, 8}), of(I32, {4}), 0, 0, 0,
                                     0, 1, 1, o);
       },
       false, {}, {nnCheck("getSizeOfDimension(filter, 3) == getSizeOfDimension(bias, 0)")}},
      // Fully connected
      {"fully connected", of(F32, {}),
       [](Shape* o) {
         // The input is flattened: 2 * 3 * 4 = 24 elements over a weights width of 12 make a batch
         // of 2. The batch comes from that division and not from the first input dimension, and
         // the 10 units are the first weights dimension.
         return fullyConnectedPrepare(q8({2, 3, 4}), q8({10, 12}), of(I32, {10}), o);
       },
       true, {2, 10}, {}},
      {"fully connected mixed 8-bit types", of(F32, {}),
       [](Shape* o) {
         // Signed weights are accepted with an unsigned input, so the two 8-bit types may be
         // mixed.
         return fullyConnectedPrepare(q8({2, 12}), of(Q8S, {10, 12}), of(I32, {10}), o);
       },
       true, {2, 10}, {}},
      {"fully connected weights do not divide input", of(F32, {}),
       [](Shape* o) {
         // 24 / 5 is 4 in integers, and 4 * 5 = 20 is not 24, so multiplying back exposes the
         // remainder.
         return fullyConnectedPrepare(q8({2, 3, 4}), q8({10, 5}), of(I32, {10}), o);
       },
       false, {}, {nnCheck("getSizeOfDimension(weights, 1) * batch_size == input_size")}},
      {"fully connected rank-1 input", of(F32, {}),
       [](Shape* o) { return fullyConnectedPrepare(q8({12}), q8({10, 12}), of(I32, {10}), o); },
       false, {}, {nnCheck("getNumberOfDimensions(input) >= 2")}},
      {"fully connected weights rank 3", of(F32, {}),
       [](Shape* o) {
         // An extra dimension of extent 1 does not change the number of weights, but it is still
         // refused.
         return fullyConnectedPrepare(q8({2, 12}), q8({10, 12, 1}), of(I32, {10}), o);
       },
       false, {}, {nnCheck("getNumberOfDimensions(weights) == 2")}},
      {"fully connected zero weights width", of(F32, {}),
       [](Shape* o) { return fullyConnectedPrepare(q8({2, 12}), q8({10, 0}), of(I32, {10}), o); },
       false, {}, {nnCheck("getSizeOfDimension(weights, 1) * batch_size == input_size")}},
      // Concatenation
      {"concatenation on depth", of(F32, {}),
       [](Shape* o) { return concatenationPrepare({q8({1, 2, 2, 3}), q8({1, 2, 2, 5})}, 3, o); },
       true, {1, 2, 2, 8}, {}},
      {"concatenation axis past rank", of(F32, {}),
       [](Shape* o) { return concatenationPrepare({q8({1, 2, 2, 3}), q8({1, 2, 2, 5})}, 4, o); },
       false, {}, {nnCheck("axis < (int32_t) num_dimensions")}},
      {"concatenation negative axis", of(F32, {}),
       [](Shape* o) { return concatenationPrepare({q8({1, 2, 2, 3})}, -1, o); },
       false, {}, {nnCheck("axis >= 0")}},
      {"concatenation other extent differs", of(F32, {}),
       [](Shape* o) { return concatenationPrepare({q8({1, 2, 2, 3}), q8({1, 3, 2, 5})}, 3, o); },
       false, {},
       {nnCheck("getSizeOfDimension(inputShapes[0], d) == getSizeOfDimension(inputShapes[i], d)")}},
      {"concatenation rank differs", of(F32, {}),
       [](Shape* o) { return concatenationPrepare({q8({1, 2, 2, 3}), q8({2, 2, 5})}, 3, o); },
       false, {}, {nnCheck("getNumberOfDimensions(inputShapes[i]) == num_dimensions")}},
      {"concatenation type differs", of(F32, {}),
       [](Shape* o) {
         // Rank and the extent off the axis agree, so the type is the one thing left to fail.
         // Otherwise the extents along the axis would be added, 3 + 5 = 8.
         return concatenationPrepare({q8({2, 3}), of(Q8S, {2, 5})}, 1, o);
       },
       false, {}, {nnCheck("inputShapes[i].type == inputShapes[0].type")}},
      {"concatenation of nothing", of(F32, {}),
       [](Shape* o) { return concatenationPrepare({}, 0, o); },
       false, {}, {nnCheck("!inputShapes.empty()")}},
      // Reshape
      {"reshape stretched", of(F32, {}),
       [](Shape* o) {
         // A size of -1 is worked out from the rest: 24 elements / 6 = 4.
         const Values sizes{-1, 6};
         return reshapePrepare(q8({2, 3, 4}), sizes.data(), 2, o);
       },
       true, {4, 6}, {}},
      {"reshape two stretched", of(F32, {}),
       [](Shape* o) {
         // The second -1 is refused, because two unknown sizes have no single solution.
         const Values sizes{-1, -1};
         return reshapePrepare(q8({2, 3, 4}), sizes.data(), 2, o);
       },
       false, {}, {nnCheck("strechDim == -1")}},
      {"reshape element count", of(F32, {}),
       [](Shape* o) {
         // 5 * 5 = 25 against 24 input elements.
         const Values sizes{5, 5};
         return reshapePrepare(q8({2, 3, 4}), sizes.data(), 2, o);
       },
       false, {}, {nnCheck("numInputElements == numOutputElements")}},
      {"reshape to negative sizes", of(F32, {}),
       [](Shape* o) {
         // -2 * -3 = 6 equals the input count 2 * 3, so comparing products alone would accept
         // these sizes. The sign of each value has to be tested on its own.
         const Values sizes{-2, -3};
         return reshapePrepare(q8({2, 3}), sizes.data(), 2, o);
       },
       false, {}, {nnCheck("value >= 0")}},
      {"reshape to sizes whose product wraps in 32 bits", of(F32, {}),
       [](Shape* o) {
         // 65536 * 65537 is 2^32 + 65536, which becomes 65536 in 32 bits and so equals the input
         // count 256 * 256. The rule has to compare without that wrap to refuse it.
         const Values sizes{65536, 65537};
         return reshapePrepare(q8({256, 256}), sizes.data(), 2, o);
       },
       false, {}, {nnCheck("numInputElements == numOutputElements")}},
      {"reshape to scalar", of(F32, {}),
       [](Shape* o) { return reshapePrepare(q8({1, 1}), nullptr, 0, o); }, true, {}, {}},
      {"reshape stretched against zero", of(F32, {}),
       [](Shape* o) {
         // The known sizes multiply to 0, so dividing by them to find the stretched one is
         // impossible. The input has no elements either, and the expected extent is 0.
         const Values sizes{0, -1};
         return reshapePrepare(q8({0, 4}), sizes.data(), 2, o);
       },
       true, {0, 0}, {}},
      // Mean and the reductions
      {"mean drops axes", of(F32, {}),
       [](Shape* o) {
         // -2 counts from the end, -2 + 3 = 1, so both entries name axis 1. A repeated axis must
         // be dropped once, leaving {2, 4}.
         const Values axes{1, -2};
         return meanPrepare(q8({2, 3, 4}), axes.data(), listOf(axes), false, o);
       },
       true, {2, 4}, {}},
      {"mean keeps dims for any axis value", of(F32, {}),
       [](Shape* o) {
         // When dimensions are kept, axis 7 matches none of them and is ignored without an error,
         // so the shape stays as it was.
         const Values axes{7};
         return meanPrepare(q8({2, 3, 4}), axes.data(), listOf(axes), true, o);
       },
       true, {2, 3, 4}, {}},
      {"mean keeps dims", of(F32, {}),
       [](Shape* o) {
         // -1 becomes axis 2. The extents at 0 and 2 turn into 1 and the rank stays 3.
         const Values axes{-1, 0};
         return meanPrepare(q8({2, 3, 4}), axes.data(), listOf(axes), true, o);
       },
       true, {1, 3, 1}, {}},
      {"mean axis out of range", of(F32, {}),
       [](Shape* o) {
         // The valid axes are 0 to 2. Unlike the row that keeps dimensions, this one must fail,
         // since an output rank is computed from the axes that are dropped.
         const Values axes{3};
         return meanPrepare(q8({2, 3, 4}), axes.data(), listOf(axes), false, o);
       },
       false, {}, {nnCheck("current >= 0 && current < numInputDims")}},
      {"mean axis list not int32", of(F32, {}),
       [](Shape* o) {
         // The values are fine and just the declared type is wrong, which shows that the shape of
         // the parameter list is checked too.
         const Values axes{1};
         return meanPrepare(q8({2, 3, 4}), axes.data(), of(F32, {1}), false, o);
       },
       false, {}, {nnCheck("axisShape.type == OperandType::TENSOR_INT32")}},
      // Element-wise broadcasts (these write dimensions only)
      {"mul broadcast both sides", q8({}),
       [](Shape* o) { return addMulPrepare(q8({4, 1}), q8({3}), o); }, true, {4, 3}, {}},
      {"add refuses broadcast on both sides", q8({}),
       [](Shape* o) { return addPrepare(q8({4, 1}), q8({3}), o); },
       false, {}, {"Dimensions mismatch for BroadcastAdd"}},
      {"add broadcast one side", q8({}),
       [](Shape* o) { return addPrepare(q8({4, 3}), q8({3}), o); }, true, {4, 3}, {}},
      {"add broadcast of channels", q8({}),
       [](Shape* o) { return addPrepare(q8({1, 4, 4, 8}), q8({1, 1, 1, 8}), o); },
       true, {1, 4, 4, 8}, {}},
      {"add broadcast side changes", q8({}),
       [](Shape* o) { return addPrepare(q8({1, 4, 1, 8}), q8({1, 1, 4, 8}), o); },
       false, {}, {"Dimensions mismatch for BroadcastAdd"}},
      {"mul of crossing broadcasts", q8({}),
       [](Shape* o) { return addMulPrepare(q8({1, 4, 1, 8}), q8({1, 1, 4, 8}), o); },
       true, {1, 4, 4, 8}, {}},
      {"add first difference has no 1", q8({}),
       [](Shape* o) { return addPrepare(q8({2, 3}), q8({4, 3}), o); }, false, {}, {}},
      {"mul incompatible", q8({}),
       [](Shape* o) { return addMulPrepare(q8({2, 3}), q8({4, 3}), o); },
       false, {}, {"Dimensions mismatch for BroadcastAdd"}},
      {"mul rank 5", q8({}),
       [](Shape* o) { return addMulPrepare(q8({1, 1, 1, 1, 2}), q8({2}), o); },
       false, {},
       {nnCheck("getNumberOfDimensions(in1) <= 4 && getNumberOfDimensions(in2) <= 4")}},
      {"add types differ", q8({}),
       [](Shape* o) { return addPrepare(q8({2}), of(Q8S, {2}), o); },
       false, {}, {nnCheck("in1.type == in2.type")}},
      {"add same shapes copies", q8({9, 9}),
       [](Shape* o) { return addPrepare(q8({2, 5}), q8({2, 5}), o); }, true, {2, 5}, {}},
      {"add same shapes into another rank", q8({9}),
       [](Shape* o) { return addPrepare(q8({2, 5}), q8({2, 5}), o); }, false, {}, {}},
      // Activations and dequantize (dimensions only)
      {"activation copies", q8({0, 0}),
       [](Shape* o) { return genericActivationPrepare(q8({3, 4}), o); }, true, {3, 4}, {}},
      {"activation rank 5", q8({0, 0, 0, 0, 0}),
       [](Shape* o) { return genericActivationPrepare(q8({1, 1, 1, 1, 1}), o); },
       false, {}, {nnCheck("getNumberOfDimensions(input) <= 4")}},
      {"activation output of another rank", q8({0}),
       [](Shape* o) { return genericActivationPrepare(q8({3, 4}), o); }, false, {}, {}},
      {"dequantize", of(F32, {0, 0}),
       [](Shape* o) { return dequantizePrepare(of(Q8S, {3, 4}), o); }, true, {3, 4}, {}},
      {"dequantize to int", of(I32, {0, 0}),
       [](Shape* o) { return dequantizePrepare(q8({3, 4}), o); },
       false, {}, {"bad input / output operand type."}},
      {"dequantize rank differs", of(F32, {0}),
       [](Shape* o) { return dequantizePrepare(q8({3, 4}), o); },
       false, {}, {"input and output tensors don't have the same rank."}},
      // Resize and top-k
      {"resize bilinear takes width then height", of(F32, {}),
       [](Shape* o) { return resizeBilinearPrepare(q8({1, 4, 4, 3}), 8, 6, o); },
       true, {1, 6, 8, 3}, {}},
      {"resize bilinear rank 3", of(F32, {}),
       [](Shape* o) { return resizeBilinearPrepare(q8({4, 4, 3}), 8, 6, o); },
       false, {}, {nnCheck("getNumberOfDimensions(input) == 4")}},
      {"topk validates only", q8({2, 9}),
       [](Shape* o) {
         // The caller supplies the output extents. They stay {2, 9} although k is 3, because this
         // rule checks its arguments and writes nothing.
         Shape indexes = of(I32, {2, 9});
         return topkPrepare(q8({2, 5}), 3, o, &indexes);
       },
       true, {2, 9}, {}},
      {"topk negative k", q8({2, 9}),
       [](Shape* o) {
         // The ranks are the same as in the row above, so the failure comes from k alone.
         Shape indexes = of(I32, {2, 9});
         return topkPrepare(q8({2, 5}), -1, o, &indexes);
       },
       false, {}, {nnCheck("kValue >= 0")}},
      {"topk rank differs", q8({2, 9}),
       [](Shape* o) {
         // The input, values and indexes must all have the same rank; here they have 2, 2 and 1.
         Shape indexes = of(I32, {2});
         return topkPrepare(q8({2, 5}), 1, o, &indexes);
       },
       false, {},
       {nnCheck("input.dimensions.size() == output->dimensions.size() && "
                "output->dimensions.size() == indexes->dimensions.size()")}},
      // Rules no check calls
      {"floor copies", q8({0, 0}),
       [](Shape* o) { return floorPrepare(q8({3, 4}), o); }, true, {3, 4}, {}},
      {"normalization rank 3", q8({0, 0, 0}),
       [](Shape* o) { return genericNormalizationPrepare(q8({3, 4, 5}), o); },
       false, {}, {nnCheck("getNumberOfDimensions(input) == 4")}},
      {"depth to space", of(F32, {}),
       [](Shape* o) { return depthToSpacePrepare(q8({1, 2, 2, 8}), 2, o); }, true, {1, 4, 4, 2}, {}},
      {"depth to space zero block", of(F32, {}),
       [](Shape* o) { return depthToSpacePrepare(q8({1, 2, 2, 8}), 0, o); },
       false, {}, {nnCheck("blockSize > 0")}},
      {"depth to space channels", of(F32, {}),
       [](Shape* o) { return depthToSpacePrepare(q8({1, 2, 2, 6}), 2, o); },
       false, {}, {nnCheck("channels % (blockSize * blockSize) == 0")}},
      {"space to depth", of(F32, {}),
       [](Shape* o) { return spaceToDepthPrepare(q8({1, 4, 4, 2}), 2, o); }, true, {1, 2, 2, 8}, {}},
      {"space to depth height", of(F32, {}),
       [](Shape* o) { return spaceToDepthPrepare(q8({1, 3, 4, 2}), 2, o); },
       false, {}, {nnCheck("height % blockSize == 0")}},
      {"embedding lookup", of(F32, {}),
       [](Shape* o) { return embeddingLookupPrepare(q8({10, 3, 2}), of(I32, {4}), o); },
       true, {4, 3, 2}, {}},
      {"embedding lookup values rank 1", of(F32, {}),
       [](Shape* o) { return embeddingLookupPrepare(q8({10}), of(I32, {4}), o); },
       false, {}, {nnCheck("getNumberOfDimensions(valueShape) >= 2")}},
      {"hashtable lookup", of(F32, {}),
       [](Shape* o) {
         // The table looks at one output, so the second one is checked inside the lambda and
         // folded into the result. A wrong hits shape therefore shows up as a false return.
         Shape hits;
         // Four lookups into ten rows of three values give {4, 3}. The hits get one entry per
         // lookup and a fixed quantization of scale 1 and offset 0, not the 0.5 and 3 of the
         // values.
         const bool ok = hashtableLookupPrepare(of(I32, {4}), of(I32, {10}), q8({10, 3}), o, &hits);
         return ok && hits.type == Q8 && hits.dimensions == Dims{4} && hits.scale == 1.0f &&
                hits.offset == 0;
       },
       true, {4, 3}, {}},
      {"hashtable lookup keys rank 2", of(F32, {}),
       [](Shape* o) {
         // The keys must be a flat list; an extra extent of 1 is refused. The hits are not
         // inspected here because the call fails.
         Shape hits;
         return hashtableLookupPrepare(of(I32, {4}), of(I32, {10, 1}), q8({10, 3}), o, &hits);
       },
       false, {}, {nnCheck("getNumberOfDimensions(keyShape) == 1")}},
      {"pad", of(F32, {}),
       [](Shape* o) {
         // The list holds a before and after pair per dimension, outermost first. The two middle
         // dimensions become 1 + 2 + 1 = 4.
         const Values paddings{0, 0, 1, 1, 1, 1, 0, 0};
         return padPrepare(q8({1, 2, 2, 1}), paddings.data(), of(I32, {4, 2}), o);
       },
       true, {1, 4, 4, 1}, {}},
      {"pad negative", of(F32, {}),
       [](Shape* o) {
         // The pair 1 and -1 adds up to 0 and would leave a plausible extent of 2, so the sign of
         // each padding must be tested, not the sum.
         const Values paddings{0, 0, 1, -1, 1, 1, 0, 0};
         return padPrepare(q8({1, 2, 2, 1}), paddings.data(), of(I32, {4, 2}), o);
       },
       false, {}, {nnCheck("beforePadding >= 0 && afterPadding >= 0")}},
      {"pad paddings for three dims", of(F32, {}),
       [](Shape* o) {
         // Three pairs for an input of rank 4. Without the count check the rule would read past
         // the six values.
         const Values paddings{0, 0, 1, 1, 1, 1};
         return padPrepare(q8({1, 2, 2, 1}), paddings.data(), of(I32, {3, 2}), o);
       },
       false, {}, {nnCheck("getSizeOfDimension(paddingsShape, 0) == numInputDims")}},
      {"batch to space", of(F32, {}),
       [](Shape* o) {
         // The batch is divided by the block area, 4 / (2 * 2) = 1, and height and width grow by
         // the block sizes, 2 * 2 = 4.
         const Values block{2, 2};
         return batchToSpacePrepare(q8({4, 2, 2, 1}), block.data(), listOf(block), o);
       },
       true, {1, 4, 4, 1}, {}},
      {"batch to space batches", of(F32, {}),
       [](Shape* o) {
         // 3 % 4 leaves 3, so the batches cannot be spread evenly over the block.
         const Values block{2, 2};
         return batchToSpacePrepare(q8({3, 2, 2, 1}), block.data(), listOf(block), o);
       },
       false, {}, {nnCheck("batches % (blockSizeData[0] * blockSizeData[1]) == 0")}},
      {"batch to space zero block", of(F32, {}),
       [](Shape* o) {
         // The block area is 0, and a remainder by 0 is undefined in C++. The rule must refuse
         // with the same line as for an uneven batch instead of dividing.
         const Values block{0, 2};
         return batchToSpacePrepare(q8({4, 2, 2, 1}), block.data(), listOf(block), o);
       },
       false, {}, {nnCheck("batches % (blockSizeData[0] * blockSizeData[1]) == 0")}},
      {"space to batch", of(F32, {}),
       [](Shape* o) {
         // The first pair pads the height, (4 + 1 + 1) / 2 = 3, and the second leaves the width at
         // 4 / 2 = 2. The batch is multiplied by the block area, 1 * 4 = 4.
         const Values block{2, 2};
         const Values paddings{1, 1, 0, 0};
         return spaceToBatchPrepare(q8({1, 4, 4, 1}), block.data(), listOf(block),
                                    paddings.data(), of(I32, {2, 2}), o);
       },
       true, {4, 3, 2, 1}, {}},
      {"space to batch width", of(F32, {}),
       [](Shape* o) {
         // The height passes with 4 % 2 = 0. The width is 4 + 1 = 5, which leaves a remainder of
         // 1.
         const Values block{2, 2};
         const Values paddings{0, 0, 1, 0};
         return spaceToBatchPrepare(q8({1, 4, 4, 1}), block.data(), listOf(block),
                                    paddings.data(), of(I32, {2, 2}), o);
       },
       false, {}, {nnCheck("paddedWidth % blockSizeData[1] == 0")}},
      {"space to batch zero block", of(F32, {}),
       [](Shape* o) {
         // A zero block size is reported through the remainder check for the height, again without
         // a division by 0.
         const Values block{0, 2};
         const Values paddings{0, 0, 0, 0};
         return spaceToBatchPrepare(q8({1, 4, 4, 1}), block.data(), listOf(block),
                                    paddings.data(), of(I32, {2, 2}), o);
       },
       false, {}, {nnCheck("paddedHeight % blockSizeData[0] == 0")}},
      {"squeeze every 1", of(F32, {}),
       [](Shape* o) { return squeezePrepare(q8({1, 1, 5, 1}), nullptr, of(I32, {0}), o); },
       true, {5}, {}},
      {"squeeze listed axis", of(F32, {}),
       [](Shape* o) {
         // With a list given, the unlisted extents of 1 stay, so the result is {1, 5, 1}. The row
         // before passes no list at all, and there every 1 goes.
         const Values axes{1};
         return squeezePrepare(q8({1, 1, 5, 1}), axes.data(), listOf(axes), o);
       },
       true, {1, 5, 1}, {}},
      {"squeeze negative axis wraps", of(F32, {}),
       [](Shape* o) {
         // -1 + 4 = 3, so both entries name the last axis, which is removed once.
         const Values axes{-1, 3};
         return squeezePrepare(q8({1, 1, 5, 1}), axes.data(), listOf(axes), o);
       },
       true, {1, 1, 5}, {}},
      {"squeeze non-1 axis", of(F32, {}),
       [](Shape* o) {
         // Axis 2 has extent 5. Dropping it would lose elements, so it is refused although the
         // index is in range.
         const Values axes{2};
         return squeezePrepare(q8({1, 1, 5, 1}), axes.data(), listOf(axes), o);
       },
       false, {},
       {nnCheck("current >= 0 && current < numInputDims && getSizeOfDimension(input, current) == 1")}},
      {"transpose", of(F32, {}),
       [](Shape* o) {
         // Output dimension i takes the input extent at perm[i]: extents 1, 4, 2, 3 from positions
         // 0, 3, 1, 2.
         const Values perm{0, 3, 1, 2};
         return transposePrepare(q8({1, 2, 3, 4}), perm.data(), listOf(perm), o);
       },
       true, {1, 4, 2, 3}, {}},
      {"transpose index out of range", of(F32, {}),
       [](Shape* o) {
         // The list has the right length, so the failure comes from the value 5, outside 0 to 3.
         const Values perm{0, 5, 1, 2};
         return transposePrepare(q8({1, 2, 3, 4}), perm.data(), listOf(perm), o);
       },
       false, {},
       {nnCheck("permData[idx] >= 0 && permData[idx] < static_cast<int32_t>(numInputDims)")}},
      {"transpose permutation too short", of(F32, {}),
       [](Shape* o) {
         // All three values are valid indexes, but a permutation needs one entry per input
         // dimension.
         const Values perm{0, 1, 2};
         return transposePrepare(q8({1, 2, 3, 4}), perm.data(), listOf(perm), o);
       },
       false, {}, {nnCheck("numInputDims == getSizeOfDimension(permShape, 0)")}},
      {"strided slice", of(F32, {}),
       [](Shape* o) {
         // Axis 0 takes indexes 1 and 2, so 2 elements. On axis 1 the begin -1 becomes 5, and
         // stepping by -2 down to but not including 0 takes 5, 3 and 1, so 3 elements.
         const Values begin{1, -1}, end{3, 0}, strides{1, -2};
         return stridedSlicePrepare(q8({4, 6}), begin.data(), listOf(begin), 0, end.data(),
                                    listOf(end), 0, strides.data(), listOf(strides), o);
       },
       true, {2, 3}, {}},
      {"strided slice masks", of(F32, {}),
       [](Shape* o) {
         // Bit i of a mask makes the rule ignore the bound of axis i. Begin mask 1 starts axis 0
         // at 0 instead of 3, giving 3 elements up to end 3. End mask 2 lets axis 1 run past index
         // 0, taking 4, 2 and 0; with its end of 0 honoured there would be 2 elements.
         const Values begin{3, 4}, end{3, 0}, strides{1, -2};
         return stridedSlicePrepare(q8({4, 6}), begin.data(), listOf(begin), 1, end.data(),
                                    listOf(end), 2, strides.data(), listOf(strides), o);
       },
       true, {3, 3}, {}},
      {"strided slice empty range", of(F32, {}),
       [](Shape* o) {
         // Walking forward from 3 can never reach 1. That is an empty result with extent 0, not an
         // error.
         const Values begin{3}, end{1}, strides{1};
         return stridedSlicePrepare(q8({4}), begin.data(), listOf(begin), 0, end.data(),
                                    listOf(end), 0, strides.data(), listOf(strides), o);
       },
       true, {0}, {}},
      {"strided slice zero stride", of(F32, {}),
       [](Shape* o) {
         // A zero stride would never advance and would be a divisor in the count, so it is refused
         // on axis 0 before any extent is computed.
         const Values begin{0, 0}, end{4, 6}, strides{0, 1};
         return stridedSlicePrepare(q8({4, 6}), begin.data(), listOf(begin), 0, end.data(),
                                    listOf(end), 0, strides.data(), listOf(strides), o);
       },
       false, {}, {nnCheck("stride != 0")}},
      {"strided slice strides not int32", of(F32, {}),
       [](Shape* o) {
         // Just the type of the strides list is wrong; its length and values would be accepted.
         const Values begin{0, 0}, end{4, 6}, strides{1, 1};
         return stridedSlicePrepare(q8({4, 6}), begin.data(), listOf(begin), 0, end.data(),
                                    listOf(end), 0, strides.data(), of(F32, {2}), o);
       },
       false, {}, {nnCheck("stridesShape.type == OperandType::TENSOR_INT32")}},
  };
}

TEST(ShapeRules, Table) {
  for (const RuleCase& c : ruleCases()) {
    SCOPED_TRACE(c.name);
    ErrorLines log;
    // The rule writes into a copy, because the row is const and its starting shape must not
    // change.
    Shape output = c.outputBefore;
    EXPECT_EQ(c.rule(&output), c.ok);
    // After a failure the output is not examined, so the table makes no promise about what a
    // refused rule leaves there.
    if (c.ok) {
      EXPECT_EQ(output.dimensions, c.dims);
    }
    // Compared on success as well, so a rule that succeeds must log nothing. An empty list on a
    // failing row means a silent refusal: addPrepare on {2, 3} and {4, 3} returns false without a
    // line, while addMulPrepare logs the mismatch.
    EXPECT_EQ(log.utilityErrors(), c.errors);
  }
}

// Which parts of the output each kind of rule writes.
TEST(ShapeRules, WhatTheRulesWrite) {
  // Type and dimensions: the quantization the caller had stays.
  Shape pooled{F32, {}, 0.25f, 7};
  // A window of 1 with stride 1 and no padding keeps the extents, which leaves the type and
  // quantization as the points of interest.
  ASSERT_TRUE(genericPoolingPrepare(q8({1, 4, 4, 1}), 0, 0, 0, 0, 1, 1, 1, 1, &pooled));
  EXPECT_EQ(pooled.type, Q8);
  EXPECT_EQ(pooled.scale, 0.25f);
  EXPECT_EQ(pooled.offset, 7);

  // Type, dimensions and quantization.
  Shape reshaped{F32, {}, 0.25f, 7};
  const Values sizes{16};
  ASSERT_TRUE(reshapePrepare(q8({1, 4, 4, 1}), sizes.data(), 1, &reshaped));
  EXPECT_EQ(reshaped.type, Q8);
  // The 0.5 and 3 come from the input built by q8; the caller's 0.25 and 7 are replaced.
  EXPECT_EQ(reshaped.scale, 0.5f);
  EXPECT_EQ(reshaped.offset, 3);

  // Dimensions only.
  Shape broadcast{Q8, {}, 0.25f, 7};
  // Extents are aligned from the right: 1 against 3 gives 3, and 4 against nothing gives 4. The
  // output starts with rank 0, so this path does not need a matching rank as the copy between
  // equal shapes does.
  ASSERT_TRUE(addMulPrepare(q8({4, 1}), q8({3}), &broadcast));
  EXPECT_EQ(broadcast.scale, 0.25f);
  EXPECT_EQ(broadcast.offset, 7);

  // Validation only.
  Shape values{Q8, {2, 9}, 0.25f, 7};
  Shape indexes{I32, {2, 9}, 0.0f, 0};
  ASSERT_TRUE(topkPrepare(q8({2, 5}), 2, &values, &indexes));
  // The last extent is still 9 although k is 2, so the caller's dimensions were not touched.
  EXPECT_EQ(values.dimensions, (Dims{2, 9}));
  EXPECT_EQ(values.scale, 0.25f);
}

}  // namespace
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
