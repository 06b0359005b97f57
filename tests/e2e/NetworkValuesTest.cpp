// Whole networks through the plug-in and the DSP library, every input value of the quantized
// type, checked against what the host operation means on the real values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DspGraphInspector.h"
#include "EndToEnd.h"

namespace kreo {
namespace e2e {
namespace {

// Quantized values are compared with one step of slack: the DSP passes through float, and
// its intermediate ranges need not be the host's.
constexpr int kQuantizedSlack = 1;

// Affine quantization of one tensor: a stored value q stands for (q - zeroPoint) * scale. With
// {0.0625f, 128}, byte 0 is -8.0 and byte 255 is 7.9375.
struct Quant {
  float scale;
  int32_t zeroPoint;
};

// One operation with the quantization of its input and output. The same isSigned applies to both
// tensors: it picks their operand type and decides how raw bytes are read as numbers.
struct ActivationCase {
  const char* name;
  OperationType operation;
  bool isSigned;
  Quant input;
  Quant output;
  // The operation on real numbers. The expected output is computed by dequantizing the input,
  // calling this and quantizing the result, so no table of expected bytes is kept.
  std::function<double(double)> meaning;
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The input quantizations, {0.0625, 128} unsigned and {0.0625, 0} signed, cover the same reals,
// -8.0 to 7.9375, so inputs fall on both sides of the clamps at -1, 0, 1 and 6. A signed zero
// point is the unsigned one minus 128. In the RELU1 rows 1.0 lies one step past the type: 1.0 *
// 128 + 128 = 256.
std::vector<ActivationCase> activationCases() {
  auto relu = [](double x) { return std::max(0.0, x); };
  auto relu1 = [](double x) { return std::min(1.0, std::max(-1.0, x)); };
  auto relu6 = [](double x) { return std::min(6.0, std::max(0.0, x)); };
  return {
      {"ReluUnsigned", OperationType::RELU, false, {0.0625f, 128}, {0.0625f, 128}, relu},
      {"ReluSigned", OperationType::RELU, true, {0.0625f, 0}, {0.0625f, 0}, relu},
      {"Relu1Unsigned", OperationType::RELU1, false, {0.0625f, 128}, {1.0f / 128, 128}, relu1},
      {"Relu1Signed", OperationType::RELU1, true, {0.0625f, 0}, {1.0f / 128, 0}, relu1},
      {"Relu6Unsigned", OperationType::RELU6, false, {0.0625f, 128}, {1.0f / 32, 0}, relu6},
      {"Relu6Signed", OperationType::RELU6, true, {0.0625f, 0}, {1.0f / 32, -128}, relu6},
      {"LogisticUnsigned",
       OperationType::LOGISTIC,
       false,
       {0.0625f, 128},
       {1.0f / 256, 0},
       sigmoid},
      {"LogisticSigned", OperationType::LOGISTIC, true, {0.0625f, 0}, {1.0f / 256, -128}, sigmoid},
  };
}

class ActivationNetworkTest : public EndToEndTest,
                              public ::testing::WithParamInterface<ActivationCase> {};

// The tensor has as many elements as a byte has values, so a single run covers the whole input
// domain. The support query comes first, then the compile, the look at the DSP graph, and the run.
TEST_P(ActivationNetworkTest, EveryQuantizedInputGivesTheHostsValue) {
  const ActivationCase& c = GetParam();
  const OperandType type =
      c.isSigned ? OperandType::TENSOR_QUANT8_SIGNED : OperandType::TENSOR_QUANT8;
  GraphBuilder b;
  // 1 * 16 * 16 * 1 = 256 elements, one for each byte value.
  const uint32_t in = b.addOperand(type, {1, 16, 16, 1}, c.input.scale, c.input.zeroPoint);
  const uint32_t out = b.addOperand(type, {1, 16, 16, 1}, c.output.scale, c.output.zeroPoint);
  b.addOperation(c.operation, {in}, {out}).inputs({in}).outputs({out});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));

  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  // Signed tensors cross into the DSP and back out through casts around the operation.
  const std::vector<uint32_t> operations = model_test::dspOperations(model_test::lastDspGraph());
  // True when each of the two operation numbers occurs exactly once in the graph recorded last, so
  // this has to follow the compile above. A signed case must have the pair; an unsigned case must
  // not.
  const bool hasCasts = std::count(operations.begin(), operations.end(), 445u) == 1 &&
                        std::count(operations.begin(), operations.end(), 443u) == 1;
  EXPECT_EQ(hasCasts, c.isSigned);

  // Element i holds the bit pattern i. In the signed cases elements 128 to 255 are therefore the
  // negative inputs, -128 to -1.
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  request().setInputBytes(0, bytes.data(), bytes.size());
  ExecuteParameters params;
  ExecuteResult result;
  // Asserted, because the output bytes mean nothing after a failed run.
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  // Shapes are expected from a run whose output buffer was too small; a run that fits reports
  // none.
  EXPECT_TRUE(result.shapes().empty());

  const std::vector<uint8_t> got = request().outputBytes(0);
  ASSERT_EQ(got.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    // The same bits are read according to the type: byte 200 is 200 unsigned and -56 signed.
    // Without the int8_t cast the signed half would be compared against the wrong reals.
    const int32_t q = c.isSigned ? static_cast<int8_t>(bytes[i]) : bytes[i];
    const double real = dequantizeValue(q, c.input.scale, c.input.zeroPoint);
    // For byte 255 of Relu6Unsigned: real 7.9375, clamped to 6.0, divided by 1/32 gives 192. In
    // Relu6Signed the input 127 is the same real, and the output zero point of -128 makes the
    // result 64.
    const int32_t expected =
        quantizeReal(c.meaning(real), c.output.scale, c.output.zeroPoint, c.isSigned);
    const int32_t value = c.isSigned ? static_cast<int8_t>(got[i]) : got[i];
    EXPECT_NEAR(value, expected, kQuantizedSlack) << "input " << q << " (real " << real << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, ActivationNetworkTest, ::testing::ValuesIn(activationCases()),
                         [](const ::testing::TestParamInfo<ActivationCase>& info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and hold no spaces or punctuation.
                           return info.param.name;
                         });

// The parameter is true for the signed quantized type and false for the unsigned one.
class ConversionNetworkTest : public EndToEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConversionNetworkTest, QuantizeRoundsIntoTheOutputRange) {
  const bool isSigned = GetParam();
  const OperandType type =
      isSigned ? OperandType::TENSOR_QUANT8_SIGNED : OperandType::TENSOR_QUANT8;
  // Both variants cover the reals -10.0 to 15.5: (0 - 100) * 0.1 and (-128 + 28) * 0.1 are both
  // -10.0. The same float inputs therefore serve both.
  const Quant q{0.1f, isSigned ? -28 : 100};
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_FP32, {1, 64});
  const uint32_t out = b.addOperand(type, {1, 64}, q.scale, q.zeroPoint);
  b.addOperation(OperationType::QUANTIZE, {in}, {out}).inputs({in}).outputs({out});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);

  // From below the range to above it, away from rounding ties.
  std::vector<float> values(64);
  // The first ten values, -14.0 to about -10.11, lie below -10.0 and must saturate at the lowest
  // quantized value, 0 or -128. Value 40 is 3.284, which becomes 133 unsigned and 5 signed.
  for (int i = 0; i < 64; ++i) values[i] = -14.0f + 0.4321f * static_cast<float>(i);
  request().setInputValues<float>(0, values);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  const std::vector<uint8_t> got = request().outputBytes(0);
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    const int32_t value = isSigned ? static_cast<int8_t>(got[i]) : got[i];
    EXPECT_NEAR(value, quantizeReal(values[i], q.scale, q.zeroPoint, isSigned), kQuantizedSlack)
        << "input " << values[i];
  }
}

TEST_P(ConversionNetworkTest, DequantizeGivesTheRealValueOfEveryInput) {
  const bool isSigned = GetParam();
  const OperandType type =
      isSigned ? OperandType::TENSOR_QUANT8_SIGNED : OperandType::TENSOR_QUANT8;
  // Both variants cover -1.75 to 62.0. Multiples of 0.25 of this size are exact in float, so the
  // comparison below needs no quantization step of slack, just 1e-5.
  const Quant q{0.25f, isSigned ? -121 : 7};
  GraphBuilder b;
  const uint32_t in = b.addOperand(type, {1, 256}, q.scale, q.zeroPoint);
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, 256});
  b.addOperation(OperationType::DEQUANTIZE, {in}, {out}).inputs({in}).outputs({out});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);

  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  request().setInputBytes(0, bytes.data(), bytes.size());
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  const std::vector<float> got = request().outputValues<float>(0);
  ASSERT_EQ(got.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    const int32_t value = isSigned ? static_cast<int8_t>(bytes[i]) : bytes[i];
    EXPECT_NEAR(got[i], dequantizeValue(value, q.scale, q.zeroPoint), 1e-5) << "input " << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ConversionNetworkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Signed" : "Unsigned");
                         });

// A chain whose intermediate tensors the DSP keeps in its own ranges: float in, float out.
TEST_F(EndToEndTest, QuantizeRelu6LogisticDequantizeChain) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_FP32, {1, 32});
  const uint32_t q = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 32}, 0.0625f, 0);
  // RELU6 keeps the input's scale here, so its upper bound of 6.0 is stored as 6.0 * 16 = 96.
  const uint32_t clamped = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 32}, 0.0625f, 0);
  const uint32_t squashed =
      b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {1, 32}, 1.0f / 256, -128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_FP32, {1, 32});
  // Each output is the next operation's input. The three quantized tensors are neither graph
  // inputs nor graph outputs, so the request never supplies or reads them.
  b.addOperation(OperationType::QUANTIZE, {in}, {q})
      .addOperation(OperationType::RELU6, {q}, {clamped})
      .addOperation(OperationType::LOGISTIC, {clamped}, {squashed})
      .addOperation(OperationType::DEQUANTIZE, {squashed}, {out})
      .inputs({in})
      .outputs({out});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0, 0, 0, 0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);

  std::vector<float> values(32);
  // Runs from -3.0 to 6.3, past both bounds of RELU6. The last value is stored as 101, clamped to
  // 96 (6.0), squashed to 127 and read back as 255/256 = 0.9961, against an expected 0.9975.
  for (int i = 0; i < 32; ++i) values[i] = -3.0f + 0.3f * static_cast<float>(i);
  request().setInputValues<float>(0, values);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  const std::vector<float> got = request().outputValues<float>(0);
  ASSERT_EQ(got.size(), 32u);
  for (int i = 0; i < 32; ++i) {
    // The expected value skips the rounding in between. Rounding the input moves it by at most
    // 1/32, and the sigmoid's slope is at most 1/4, so that adds under 0.008; half an output step
    // adds about 0.002. The tolerance leaves room for about one more such error.
    const double expected = sigmoid(std::min(6.0, std::max(0.0, static_cast<double>(values[i]))));
    // Three quantization steps of 1/16 and 1/256 lie between input and output.
    EXPECT_NEAR(got[i], expected, 0.02) << "input " << values[i];
  }
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
