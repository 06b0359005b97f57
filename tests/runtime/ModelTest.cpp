/*
 * Builds small graphs with GraphBuilder and checks the operands and bytes of the resulting Model,
 * the messages for damaged graphs and bad quantization, and the element and byte counts. Two
 * fixtures, a single convolution and a chain of three RELUs, give valid models; the table tests
 * damage a fresh one per case and compare the message. An empty string from validate or
 * quantizationProblem means that nothing is wrong. Operands are numbered in the order of the
 * builder calls and the expected messages quote those numbers, so adding or moving an operand in a
 * fixture means renumbering the cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/Model.h"

namespace {

using kreo::runtime::GraphBuilder;
using kreo::runtime::Model;
using kreo::runtime::ModelOperand;
using kreo::runtime::OperandType;
using kreo::runtime::OperationType;

template <typename T>
std::vector<T> valuesOf(const ModelOperand& operand) {
  EXPECT_TRUE(operand.data.has_value());
  // ASSERT macros cannot be used in a function that returns a value, so missing data is reported
  // by the EXPECT above and then left with an empty vector.
  if (!operand.data) return {};
  // The division rounds down, so a ragged size shows up in the check below: 6 bytes read as
  // int32_t give 1 value, and 4 bytes are not 6. memcpy is used because a byte vector may not be
  // read through a T pointer.
  std::vector<T> values(operand.data->size() / sizeof(T));
  std::memcpy(values.data(), operand.data->data(), values.size() * sizeof(T));
  EXPECT_EQ(operand.data->size(), values.size() * sizeof(T)) << "whole elements";
  return values;
}

// A 1x1 convolution over a [1, 2, 2, 2] input: three filters, biases, padding and strides.
Model convolution() {
  GraphBuilder b;
  // The operands get indices 0 to 6 in the order of these calls: input 0, filter 1, bias 2,
  // padding 3, stride 4, activation 5, output 6. The tests below rely on these numbers.
  uint32_t input = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 2}, 0.5f, 128);
  // Three filters of 1x1x2 take 6 bytes, as many as are given.
  uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8, {3, 1, 1, 2}, 0.25f, 128)
                        .uint8Data({130, 126, 128, 129, 140, 120});
  // One bias per filter, at scale 0.125, which is the input scale 0.5 times the filter scale 0.25.
  uint32_t bias = b.addOperand(OperandType::TENSOR_INT32, {3}, 0.125f, 0).int32Data({1, -2, 0});
  uint32_t padding = b.scalarInt32(2);
  uint32_t stride = b.scalarInt32(1);
  uint32_t activation = b.scalarInt32(0);
  // A 1x1 filter at stride 1 keeps the 2x2 height and width, and the three filters give the depth
  // of 3.
  uint32_t output = b.addOperand(OperandType::TENSOR_QUANT8, {1, 2, 2, 3}, 1.0f, 128);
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
  EXPECT_EQ(input.originalDimensions, input.dimensions);
  ASSERT_TRUE(input.quantization.has_value());
  EXPECT_EQ(input.quantization->scale, 0.5f);
  EXPECT_EQ(input.quantization->zeroPoint, 128);
  EXPECT_FALSE(input.data.has_value());

  EXPECT_EQ(*model.operands[1].data, (std::vector<uint8_t>{130, 126, 128, 129, 140, 120}));
  EXPECT_EQ(valuesOf<int32_t>(model.operands[2]), (std::vector<int32_t>{1, -2, 0}));
  EXPECT_EQ(model.operands[3].type, OperandType::SCALAR_INT32);
  EXPECT_TRUE(model.operands[3].dimensions.empty());
  EXPECT_FALSE(model.operands[3].quantization.has_value());
  EXPECT_EQ(valuesOf<int32_t>(model.operands[3]), (std::vector<int32_t>{2}));

  ASSERT_EQ(model.operations.size(), 1u);
  EXPECT_EQ(model.operations[0].type, OperationType::CONV_2D);
  // Index 4 appears twice because the one stride operand serves both directions.
  EXPECT_EQ(model.operations[0].inputs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 4, 5}));
  EXPECT_EQ(model.operations[0].outputs, (std::vector<uint32_t>{6}));
  EXPECT_EQ(model.inputs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(model.outputs, (std::vector<uint32_t>{6}));
}

TEST(GraphBuilder, TypedConstantsBecomeLittleEndianBytes) {
  GraphBuilder b;
  const uint32_t f = b.addOperand(OperandType::TENSOR_FP32, {2}).floatData({1.5f, -2.0f});
  const uint32_t s8 = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {3}, 1.0f, 0)
                          .int8Data({-128, 0, 127});
  const uint32_t flags = b.addOperand(OperandType::TENSOR_BOOL8, {3}).boolData({true, false, true});
  const uint32_t i16 = b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2}, 1.0f, 0)
                           .int16Data({-2, 0x1234});
  // Each byte of this value differs, so the order shows: 4, 3, 2, 1 is the least significant byte
  // first. In the same way the int16 value -2 is 0xfffe and becomes fe, ff.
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
  // An original extent of 0 may stand beside a concrete 4: the two lists are kept apart, and
  // validate at the end of this test does not object.
  const uint32_t input = b.addOperand(OperandType::TENSOR_QUANT8, {4, 8, 8, 3}, 1.0f, 0)
                             .originalDimensions({0, 8, 8, 3});
  const uint32_t skipped = b.omittedOperand(OperandType::TENSOR_INT32);
  // The order of the calls matters here: the data is given first and omitted() must discard it,
  // since an omitted operand that carries data is refused by validate.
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
  // No operation or output was added, so this message is expected; it also shows that the operands
  // above raise no complaint that would come first.
  EXPECT_EQ(model.validate(), "the graph has no outputs") << "and nothing else is wrong";
}

TEST(GraphBuilder, ContinuesAnExistingModelAndComparesByValue) {
  const Model base = convolution();
  GraphBuilder more(base);
  EXPECT_EQ(more.model(), base);
  const uint32_t extra = more.scalarInt32(9);
  // The new operand is appended after the seven copied ones and gets index 7. `base` is a separate
  // value, so the builder's model now differs from it.
  EXPECT_EQ(extra, base.operands.size());
  EXPECT_NE(more.model(), base);
}

TEST(Model, ValidateNamesTheFirstProblem) {
  // The model has 7 operands, so 6 is the last valid index and 7 the first bad one. In the
  // messages the first number is a position in the list and the second the operand found there:
  // outputs {0, 9} fail at position 1 with operand 9.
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
         // Operand 3 is the padding scalar, which already carries its value, so setting the flag
         // alone makes the contradiction.
         m.operands[3].omitted = true;
       },
       "operand 3 is omitted but carries data"},
  };
  for (const auto& c : cases) {
    // A fresh model per case keeps one case's damage out of the next. The whole message is
    // compared, not a part of it.
    Model model = convolution();
    c.spoil(model);
    EXPECT_EQ(model.validate(), c.expected) << c.what;
  }
}

// x -> RELU -> a -> RELU -> b -> RELU -> c, the graph's output.
Model chain() {
  // The indices are x 0, a 1, bb 2 and c 3, and operation n reads operand n and writes operand n +
  // 1. The cases below are written in these numbers.
  GraphBuilder b;
  const uint32_t x = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t a = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t bb = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t c = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {x}, {a})
      .addOperation(OperationType::RELU, {a}, {bb})
      .addOperation(OperationType::RELU, {bb}, {c})
      .inputs({x})
      .outputs({c});
  return b.build();
}

// Graphs the plug-in would compile into nonsense (or refuse with its own assertion text) are
// refused by name first.
TEST(Model, ValidateRefusesGraphsThatCannotRunAsWritten) {
  // In the cycle case operation 0 reads operand 2, which operation 1 writes from operand 1, which
  // operation 0 writes. In the overflow case four extents of 65536 multiply to 2^64, which would
  // wrap to 0. For the 2 GiB case, 3 x 2^30 one-byte elements are 3221225472 bytes, above 2^31.
  const struct {
    const char* what;
    void (*spoil)(Model&);
    const char* expected;
  } cases[] = {
      {"no outputs", [](Model& m) { m.outputs.clear(); }, "the graph has no outputs"},
      {"an input listed twice", [](Model& m) { m.inputs = {0, 0}; },
       "graph input 1 repeats graph input 0 (operand 0)"},
      {"an output listed twice", [](Model& m) { m.outputs = {3, 3}; },
       "graph output 1 repeats graph output 0 (operand 3)"},
      {"a cycle", [](Model& m) { m.operations[0].inputs = {2}; },
       "operations 0 and 1 form a cycle through operand 2"},
      {"read before written",
       [](Model& m) {
         // Operation 2 writes a fresh operand that operation 0 reads: no cycle, wrong order.
         m.operands.push_back(m.operands[0]);
         m.operations[0].inputs = {4};
         // This becomes operation 3. It reads the graph input, not a result of the chain, so the
         // graph could be put in order and the message speaks of order instead of a cycle.
         m.operations.push_back({OperationType::RELU, {0}, {4}});
       },
       "operation 0 reads operand 4 before operation 3 writes it"},
      {"read but never written",
       [](Model& m) {
         // The copy of x becomes operand 4. It has no data and is not listed as a graph input, so
         // nothing gives it a value.
         m.operands.push_back(m.operands[0]);
         m.operations[1].inputs = {4};
       },
       "operation 1 reads operand 4, which no operation writes"},
      {"written twice", [](Model& m) { m.operations[2].outputs = {2}; },
       "operation 2 writes operand 2, which operation 1 writes already"},
      {"an input written", [](Model& m) { m.operations[1].outputs = {0}; },
       "operation 1 writes operand 0, a graph input"},
      {"a constant written",
       [](Model& m) {
         // Four bytes are the right size for a [1, 4] tensor of one-byte elements, so the
         // complaint left is that operation 1 writes a constant.
         m.operands[2].data = std::vector<uint8_t>(4, 128);
       },
       "operation 1 writes operand 2, a constant"},
      {"an output nothing writes",
       [](Model& m) {
         m.operands.push_back(m.operands[0]);
         // The index is in range, since operand 4 was just added; what is missing is an operation
         // that writes it.
         m.outputs = {4};
       },
       "graph output 0 (operand 4) is written by no operation"},
      {"extents that overflow", [](Model& m) { m.operands[1].dimensions = m.operands[1].originalDimensions = {65536, 65536, 65536, 65536}; },
       "operand 1 (TENSOR_QUANT8 65536x65536x65536x65536) has more elements than can be counted"},
      {"a tensor beyond 2 GiB", [](Model& m) { m.operands[1].dimensions = m.operands[1].originalDimensions = {3, 1u << 30}; },
       "operand 1 (TENSOR_QUANT8 3x1073741824) takes 3221225472 bytes, more than the"},
      {"extents that wrap to a small count",
       [](Model& m) {
         // 2^31 x 2^31 x 2^2 wraps to 0 in 64 bits; x 2 more would read as 8 bytes.
         m.operands[1].dimensions = m.operands[1].originalDimensions = {1u << 31, 1u << 31, 4, 2};
       },
       "has more elements than can be counted"},
      {"request memory beyond 4 GiB",
       [](Model& m) {
         // Each of these tensors takes 2^31 bytes, exactly 2 GiB, and passes the limit for a
         // single tensor, so that the limit on the sum is what gets tested.
         for (uint32_t i : {0u, 1u, 2u}) {
           m.operands[i].dimensions = m.operands[i].originalDimensions = {1u << 31};
         }
         // Making the intermediate operands outputs brings them into the sum: 3 x 2147483648 for
         // operands 0, 1 and 2, plus 4 bytes for operand 3, is 6442450948.
         m.outputs = {1, 2, 3};
       },
       "the graph inputs and outputs take 6442450948 bytes together"},
  };
  for (const auto& c : cases) {
    Model model = chain();
    // Confirms that the undamaged chain is valid, so the problem found afterwards comes from the
    // case's own change.
    ASSERT_EQ(model.validate(), "");
    c.spoil(model);
    const std::string problem = model.validate();
    // Some expected texts are only part of a message, so this searches for them. A model wrongly
    // accepted gives an empty string, in which none of them is found.
    EXPECT_NE(problem.find(c.expected), std::string::npos) << c.what << ": " << problem;
  }
}

TEST(Model, APartialModelMayReadWhatALeftOutOperationWrote) {
  Model model = chain();
  // The former operation 2 moves up to index 1, which is why the message below names operation 1
  // as the reader of operand 2.
  model.operations.erase(model.operations.begin() + 1);  // the writer of operand 2 is gone
  EXPECT_EQ(model.validate(kreo::runtime::Completeness::kPartial), "");
  EXPECT_EQ(model.validate(), "operation 1 reads operand 2, which no operation writes and which "
                              "is no graph input, constant or omitted operand");
  // The copy of operation 0 writes operand 1 a second time. kPartial excuses a missing writer, not
  // two of them.
  model.operations.push_back(model.operations[0]);  // a double write is wrong either way
  EXPECT_NE(model.validate(kreo::runtime::Completeness::kPartial), "");
}

TEST(Model, QuantizationProblemsAreNamed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The range limits are inclusive: -128 passes for the signed type, while 128 fails there and 256
  // fails for the unsigned one. A per-channel operand may have an overall scale of 0, because its
  // channel scales are judged instead, and a 0 among those is named by its index. TENSOR_INT32 and
  // TENSOR_FP32 may go without quantization, but a negative scale on TENSOR_INT32 is refused.
  const struct {
    OperandType type;
    std::optional<kreo::runtime::Quantization> quantization;
    std::vector<float> channelScales;
    const char* expected;  // empty: fine
  } cases[] = {
      {OperandType::TENSOR_QUANT8, {{0.5f, 128}}, {}, ""},
      {OperandType::TENSOR_QUANT8, {{0.5f, 256}}, {}, "zero point 256 lies outside 0..255 of TENSOR_QUANT8"},
      {OperandType::TENSOR_QUANT8, {{0.5f, -1}}, {}, "zero point -1 lies outside 0..255"},
      {OperandType::TENSOR_QUANT8, {{0.5f, 300}}, {}, "zero point 300"},
      {OperandType::TENSOR_QUANT8_SIGNED, {{0.5f, -128}}, {}, ""},
      {OperandType::TENSOR_QUANT8_SIGNED, {{0.5f, 128}}, {}, "zero point 128 lies outside -128..127"},
      {OperandType::TENSOR_QUANT8, {{0.0f, 0}}, {}, "scale 0 is not a positive number"},
      {OperandType::TENSOR_QUANT8, {{nan, 0}}, {}, "scale nan is not a positive number"},
      {OperandType::TENSOR_QUANT16_ASYMM, {{-1.0f, 0}}, {}, "scale -1 is not a positive number"},
      {OperandType::TENSOR_QUANT8, std::nullopt, {}, "a TENSOR_QUANT8 operand without quantization"},
      {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {{0.0f, 0}}, {0.5f, 0.25f}, ""},
      {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {{0.0f, 0}}, {0.5f, 0.0f}, "channel scale 1 is 0"},
      {OperandType::TENSOR_INT32, std::nullopt, {}, ""},
      {OperandType::TENSOR_INT32, {{-0.5f, 0}}, {}, "scale -0.5 is negative"},
      {OperandType::TENSOR_FP32, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    ModelOperand operand;
    operand.type = c.type;
    operand.quantization = c.quantization;
    operand.channelScales = c.channelScales;
    const std::string problem = kreo::runtime::quantizationProblem(operand);
    // Fine cases need a branch of their own: each string starts with the empty string, so the
    // prefix test below would accept any problem.
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(problem, "") << vorn::tessel::operandTypeName(c.type);
    } else {
      // rfind with position 0 can match at the start alone, which makes this a prefix test; the
      // rest of the message is left open.
      EXPECT_EQ(problem.rfind(c.expected, 0), 0u) << problem;
    }
  }
}

TEST(Model, ElementCountAndByteSize) {
  // No extents means a scalar: the empty product is 1, so a TENSOR_FP32 without extents takes 4
  // bytes below. One extent of 0 makes the count 0.
  EXPECT_EQ(kreo::runtime::elementCount({}), 1u);
  EXPECT_EQ(kreo::runtime::elementCount({1, 224, 224, 3}), 150528u);
  EXPECT_EQ(kreo::runtime::elementCount({0, 224, 224, 3}), 0u);
  EXPECT_EQ(kreo::runtime::byteSize(OperandType::TENSOR_FP32, {}), 4u);
  EXPECT_EQ(kreo::runtime::byteSize(OperandType::TENSOR_INT32, {2, 3}), 24u);
  EXPECT_EQ(kreo::runtime::byteSize(OperandType::TENSOR_QUANT16_ASYMM, {5}), 10u);
  // A type value for which no element size is known gives 0 bytes, not an error.
  EXPECT_EQ(kreo::runtime::byteSize(static_cast<OperandType>(15), {5}), 0u);
  // Products that do not fit saturate instead of wrapping to a small count.
  EXPECT_EQ(kreo::runtime::elementCount({1u << 31, 1u << 31, 4, 2}), SIZE_MAX);
  // Here the element count, 2^62, still fits in 64 bits; it is the factor of 4 bytes that reaches
  // 2^64. So the byte multiplication has to saturate too, not just the count above, whose product
  // is 2^65.
  EXPECT_EQ(kreo::runtime::byteSize(OperandType::TENSOR_INT32, {1u << 31, 1u << 31}), SIZE_MAX);
}

}  // namespace
