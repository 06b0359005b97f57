/*
 * Builds small graphs through GraphBuilder and compares the resulting Model with hand-written
 * values. A model is a flat list of operands plus operations and graph ends that refer to operands
 * by index, so the order of the builder calls fixes the numbers the tests expect. One helper
 * supplies a valid convolution graph with seven operands, which several tests reuse. Some tests
 * read it as it is, one continues it in a second builder, and one damages a copy per case and
 * compares the message from validate(). Constant data is stored as raw bytes, so another helper
 * copies it back into typed values for comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/Model.h"

namespace {

using kreo::runtime::GraphBuilder;
using kreo::runtime::Model;
using kreo::runtime::ModelOperand;
using kreo::runtime::OperandType;
using kreo::runtime::OperationType;

// Copies the bytes into typed storage, because a byte buffer promises no alignment for T. The
// division drops a trailing part of an element, and the last check reports it: 6 bytes read as
// int32_t give one value, and 4 does not equal 6. Missing data is a test failure with an empty
// result, since a fatal assertion cannot be used in a function that returns a value.
template <typename T>
std::vector<T> valuesOf(const ModelOperand& operand) {
  EXPECT_TRUE(operand.data.has_value());
  if (!operand.data) return {};
  std::vector<T> values(operand.data->size() / sizeof(T));
  std::memcpy(values.data(), operand.data->data(), values.size() * sizeof(T));
  EXPECT_EQ(operand.data->size(), values.size() * sizeof(T)) << "whole elements";
  return values;
}

// A 1x1 convolution over a [1, 2, 2, 2] input: three filters, biases, padding and strides.
Model convolution() {
  GraphBuilder b;
  // Operands are numbered in the order they are added, starting at 0 here and ending at 6 for the
  // output. The tests use these numbers literally, so inserting or moving an operand changes their
  // expectations.
  uint32_t input = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, 0.5f, 128);
  uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8, {3, 1, 1, 2}, 0.25f, 128)
                        .uint8Data({130, 126, 128, 129, 140, 120});
  // The bias scale is the product of the input and filter scales, 0.5 * 0.25 = 0.125, and there is
  // one bias for each of the three filters.
  uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0).int32Data({1, -2, 0});
  uint32_t padding = b.scalarInt32(2);
  uint32_t stride = b.scalarInt32(1);
  uint32_t activation = b.scalarInt32(0);
  uint32_t output = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 3}, 1.0f, 128);
  // The stride operand is passed twice, so seven operation inputs refer to six distinct operands.
  b.addOperation(OperationType::CONV_2D,
                 {input, filter, bias, padding, stride, stride, activation}, {output})
      .inputs({input})
      .outputs({output});
  return std::move(b).build();
}

TEST(GraphBuilder, BuildsOperandsOperationsAndGraphEnds) {
  const Model model = convolution();
  EXPECT_EQ(model.validate(), "");
  ASSERT_EQ(model.operands.size(), 7u);
  const ModelOperand& input = model.operands[0];
  EXPECT_EQ(input.type, OperandType::TENSOR_QUANT8);
  EXPECT_EQ(input.dimensions, (std::vector<uint32_t>{1, 2, 2, 2}));
  // No original extents were given to the builder, so they must equal the plain dimensions.
  EXPECT_EQ(input.originalDimensions, input.dimensions);
  ASSERT_TRUE(input.quantization.has_value());
  EXPECT_EQ(input.quantization->scale, 0.5f);
  EXPECT_EQ(input.quantization->zeroPoint, 128);
  // The graph input gets its values at run time, so it must not carry constant data.
  EXPECT_FALSE(input.data.has_value());

  EXPECT_EQ(*model.operands[1].data, (std::vector<uint8_t>{130, 126, 128, 129, 140, 120}));
  EXPECT_EQ(valuesOf<int32_t>(model.operands[2]), (std::vector<int32_t>{1, -2, 0}));
  EXPECT_EQ(model.operands[3].type, OperandType::SCALAR_INT32);
  EXPECT_TRUE(model.operands[3].dimensions.empty());
  EXPECT_FALSE(model.operands[3].quantization.has_value());
  EXPECT_EQ(valuesOf<int32_t>(model.operands[3]), (std::vector<int32_t>{2}));

  ASSERT_EQ(model.operations.size(), 1u);
  EXPECT_EQ(model.operations[0].type, OperationType::CONV_2D);
  // Index 4 appears twice because one scalar serves both stride positions.
  EXPECT_EQ(model.operations[0].inputs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 4, 5}));
  EXPECT_EQ(model.operations[0].outputs, (std::vector<uint32_t>{6}));
  EXPECT_EQ(model.inputs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(model.outputs, (std::vector<uint32_t>{6}));
}

// The byte comparisons pin the stored order whatever the host: int16 -2 is 0xfffe and becomes fe
// ff, and 0x1234 becomes 34 12. The float checks go through valuesOf instead, which reads the
// bytes in host order.
TEST(GraphBuilder, TypedConstantsBecomeLittleEndianBytes) {
  GraphBuilder b;
  const uint32_t f = b.addOperand(OperandType::TENSOR_FP32, {2}).floatData({1.5f, -2.0f});
  const uint32_t s8 = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {3}, 1.0f, 0)
                          .int8Data({-128, 0, 127});
  const uint32_t flags = b.addOperand(OperandType::TENSOR_BOOL8, {3}).boolData({true, false, true});
  const uint32_t i16 = b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2}, 1.0f, 0)
                           .int16Data({-2, 0x1234});
  const uint32_t u32 = b.scalarUInt32(0x01020304u);
  const uint32_t sf = b.scalarFloat(0.25f);
  const uint32_t sb = b.scalarBool(true);
  const Model model = b.build();

  EXPECT_EQ(valuesOf<float>(model.operands[f]), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(*model.operands[s8].data, (std::vector<uint8_t>{0x80, 0x00, 0x7f}));
  EXPECT_EQ(*model.operands[flags].data, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(*model.operands[i16].data, (std::vector<uint8_t>{0xfe, 0xff, 0x34, 0x12}));
  EXPECT_EQ(*model.operands[u32].data, (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(model.operands[u32].type, OperandType::SCALAR_UNSIGNED_INT32);
  EXPECT_EQ(valuesOf<float>(model.operands[sf]), (std::vector<float>{0.25f}));
  EXPECT_EQ(model.operands[sf].type, OperandType::SCALAR_FP32);
  EXPECT_EQ(*model.operands[sb].data, (std::vector<uint8_t>{1}));
  EXPECT_EQ(model.operands[sb].type, OperandType::BOOL);
}

TEST(GraphBuilder, ChannelScalesOriginalExtentsOmittedAndNames) {
  GraphBuilder b;
  const uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {2, 1, 1, 1})
                              .channelScales({0.5f, 0.25f})
                              .int8Data({3, -3})
                              .name("filter");
  // The original extents may differ from the dimensions in value, here 0 against 4, but both lists
  // need the same length to pass validate().
  const uint32_t input = b.addOperand(OperandType::TENSOR_QUANT8, {4, 8, 8, 3}, 1.0f, 0)
                             .originalDimensions({0, 8, 8, 3});
  const uint32_t skipped = b.omittedOperand(OperandType::TENSOR_INT32);
  // The order matters: the data is set first, so that omitted() has something to drop.
  const uint32_t later = b.addOperand(OperandType::TENSOR_INT32, {1}).int32Data({5}).omitted();
  const Model model = b.build();

  EXPECT_EQ(model.operands[filter].channelScales, (std::vector<float>{0.5f, 0.25f}));
  // A per-channel operand answers the quantization query so that its scales are read.
  EXPECT_TRUE(model.operands[filter].quantization.has_value());
  EXPECT_EQ(model.operands[filter].name, "filter");
  EXPECT_EQ(model.operands[input].dimensions, (std::vector<uint32_t>{4, 8, 8, 3}));
  EXPECT_EQ(model.operands[input].originalDimensions, (std::vector<uint32_t>{0, 8, 8, 3}));
  EXPECT_TRUE(model.operands[skipped].omitted);
  EXPECT_FALSE(model.operands[skipped].data.has_value());
  EXPECT_TRUE(model.operands[later].omitted);
  EXPECT_FALSE(model.operands[later].data.has_value()) << "omitting drops data given before";
  EXPECT_EQ(model.validate(), "");
}

TEST(GraphBuilder, ContinuesAnExistingModelAndComparesByValue) {
  const Model base = convolution();
  // Continuing must leave the base untouched, because it is compared again after the new builder
  // has grown.
  GraphBuilder more(base);
  EXPECT_EQ(more.model(), base);
  const uint32_t extra = more.scalarInt32(9);
  // The base has operands 0 to 6, so the next one gets index 7, which equals the old count.
  EXPECT_EQ(extra, base.operands.size());
  EXPECT_NE(more.model(), base);
}

// The valid operand indexes are 0 to 6, so 7 is the smallest bad one. In the graph output case the
// first entry is valid, which shows that the message gives the position of the bad entry, 1, and
// not just the list.
TEST(Model, ValidateNamesTheFirstProblem) {
  const struct {
    const char* what;
    void (*spoil)(Model&);
    const char* expected;
  } cases[] = {
      {"graph input", [](Model& m) { m.inputs = {7}; }, "graph input 0 refers to operand 7 of 7"},
      {"graph output", [](Model& m) { m.outputs = {0, 9}; },
       "graph output 1 refers to operand 9 of 7"},
      {"operation input", [](Model& m) { m.operations[0].inputs[6] = 70; },
       "operation 0 input 6 refers to operand 70 of 7"},
      {"operation output", [](Model& m) { m.operations[0].outputs[0] = 7; },
       "operation 0 output 0 refers to operand 7 of 7"},
      {"extent counts", [](Model& m) { m.operands[0].originalDimensions = {1, 2}; },
       "operand 0 has 4 extents but 2 original extents"},
      {"omitted with data",
       [](Model& m) {
         // Operand 3 is the padding scalar and has data. Setting the flag directly skips the
         // builder's omitted(), which would have dropped that data.
         m.operands[3].omitted = true;
       },
       "operand 3 is omitted but carries data"},
  };
  for (const auto& c : cases) {
    // A new model per case keeps one case's damage from hiding the next one's message.
    Model model = convolution();
    c.spoil(model);
    EXPECT_EQ(model.validate(), c.expected) << c.what;
  }
}

// No dimensions means a scalar with one element, as the empty product is 1, while a zero extent
// makes the count 0. Byte sizes multiply by the element width: 2 * 3 * 4 = 24 for int32 and 5 * 2
// = 10 for 16-bit values. For the type value 15 the expected size is 0 although five elements are
// asked for.
TEST(Model, ElementCountAndByteSize) {
  EXPECT_EQ(kreo::runtime::elementCount({}), 1u);
  EXPECT_EQ(kreo::runtime::elementCount({1, 224, 224, 3}), 150528u);
  EXPECT_EQ(kreo::runtime::elementCount({0, 224, 224, 3}), 0u);
  EXPECT_EQ(kreo::runtime::byteSize(OperandType::TENSOR_FP32, {}), 4u);
  EXPECT_EQ(kreo::runtime::byteSize(OperandType::TENSOR_INT32, {2, 3}), 24u);
  EXPECT_EQ(kreo::runtime::byteSize(OperandType::TENSOR_QUANT16_ASYMM, {5}), 10u);
  EXPECT_EQ(kreo::runtime::byteSize(static_cast<OperandType>(15), {5}), 0u);
}

}  // namespace
