// The support query through the plug-in: one level per operation, in order, decided by the
// output screening, the check table's keys and the shape screening.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "EndToEnd.h"

namespace kreo {
namespace e2e {
namespace {

constexpr uint32_t kRuns = 0;
constexpr uint32_t kDoesNotRun = 1;
constexpr uint32_t kShapeRefused = 2;

struct SupportCase {
  const char* name;
  OperationType operation;
  OperandType inputType;
  std::vector<uint32_t> inputDims;
  OperandType outputType;
  std::vector<uint32_t> outputDims;
  uint32_t level;
};

class SupportLevelTest : public EndToEndTest, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(SupportLevelTest, OneOperationGetsItsLevel) {
  const SupportCase& c = GetParam();
  GraphBuilder b;
  const uint32_t in = b.addOperand(c.inputType, c.inputDims, 0.5f, 0);
  const uint32_t out = b.addOperand(c.outputType, c.outputDims, 0.5f, 0);
  b.addOperation(c.operation, {in}, {out}).inputs({in}).outputs({out});
  EXPECT_EQ(supportLevels(b.build()), (std::vector<uint32_t>{c.level}));
}

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;
constexpr OperandType F32 = OperandType::TENSOR_FP32;

INSTANTIATE_TEST_SUITE_P(
    Cases, SupportLevelTest,
    ::testing::Values(
        SupportCase{"ReluQuant8", OperationType::RELU, Q8, {1, 4, 4, 3}, Q8, {1, 4, 4, 3}, kRuns},
        SupportCase{"ReluSigned", OperationType::RELU, Q8S, {1, 4, 4, 3}, Q8S, {1, 4, 4, 3}, kRuns},
        SupportCase{"QuantizeFromFloat", OperationType::QUANTIZE, F32, {1, 8}, Q8, {1, 8}, kRuns},
        SupportCase{
            "UnknownBatchOnly", OperationType::RELU, Q8, {0, 8, 8, 3}, Q8, {0, 8, 8, 3}, kRuns},
        // No key for the pair: refused without any check.
        SupportCase{"ReluOverFloat", OperationType::RELU, F32, {1, 4}, F32, {1, 4}, kDoesNotRun},
        SupportCase{
            "QuantizeFromQuant8", OperationType::QUANTIZE, Q8, {1, 8}, Q8, {1, 8}, kDoesNotRun},
        SupportCase{"QuantizedLstmOverUnsigned",
                    OperationType::QUANTIZED_LSTM,
                    Q8,
                    {1, 8},
                    Q8,
                    {1, 8},
                    kDoesNotRun},
        SupportCase{
            "OemLstmWithOneInput", OperationType::OEM_LSTM, Q8, {1, 8}, Q8, {1, 8}, kDoesNotRun},
        // Outputs with no known extent, outside the data-dependent operations.
        SupportCase{
            "OutputAllUnknown", OperationType::RELU, Q8, {1, 4}, Q8, {0, 0, 0, 0}, kDoesNotRun},
        SupportCase{"OutputWithoutExtents", OperationType::RELU, Q8, {1, 4}, Q8, {}, kDoesNotRun},
        // A data-dependent output may have one unknown extent, not two.
        SupportCase{"DequantizeTwoUnknown",
                    OperationType::DEQUANTIZE,
                    Q8,
                    {1, 5, 4, 3},
                    F32,
                    {0, 5, 0, 3},
                    kDoesNotRun},
        // The check accepts these; the DSP cannot take their shapes.
        SupportCase{"UnknownInnerExtent",
                    OperationType::RELU,
                    Q8,
                    {1, 0, 4, 4},
                    Q8,
                    {1, 2, 4, 4},
                    kShapeRefused}),
    [](const ::testing::TestParamInfo<SupportCase>& info) { return info.param.name; });

TEST_F(EndToEndTest, OemKeyUsesTheSecondInputsType) {
  // OEM_SPLIT has an entry only for a TENSOR_QUANT8 second input, whatever the first is.
  auto oemSplit = [](OperandType first, OperandType second) {
    GraphBuilder b;
    const uint32_t in0 = b.addOperand(first, {1, 8}, 0.5f, 0);
    const uint32_t in1 = b.addOperand(second, {1, 8}, 0.5f, 0);
    const uint32_t splits = b.scalarInt32(2);
    const uint32_t axis = b.scalarInt32(1);
    const uint32_t out0 = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 0);
    const uint32_t out1 = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 0);
    b.addOperation(OperationType::OEM_SPLIT, {in0, in1, splits, axis}, {out0, out1})
        .inputs({in0, in1})
        .outputs({out0, out1});
    return b.build();
  };
  EXPECT_EQ(supportLevels(oemSplit(OperandType::TENSOR_FP32, OperandType::TENSOR_QUANT8)),
            (std::vector<uint32_t>{kRuns}));
  EXPECT_EQ(supportLevels(oemSplit(OperandType::TENSOR_QUANT8, OperandType::TENSOR_FP32)),
            (std::vector<uint32_t>{kDoesNotRun}));
}

// RESHAPE's check takes any rank; the DSP's tensors stop at four dimensions.
TEST_F(EndToEndTest, RankAboveFourOnEitherSideIsAShapeRefusal) {
  auto reshape = [](const std::vector<uint32_t>& from, const std::vector<int32_t>& to) {
    GraphBuilder b;
    const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, from, 0.5f, 0);
    const uint32_t shape =
        b.addOperand(OperandType::TENSOR_INT32, {static_cast<uint32_t>(to.size())}).int32Data(to);
    std::vector<uint32_t> outDims(to.begin(), to.end());
    const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, outDims, 0.5f, 0);
    b.addOperation(OperationType::RESHAPE, {in, shape}, {out}).inputs({in}).outputs({out});
    return b.build();
  };
  EXPECT_EQ(supportLevels(reshape({1, 8}, {2, 4})), (std::vector<uint32_t>{kRuns}));
  EXPECT_EQ(supportLevels(reshape({1, 1, 2, 2, 2}, {2, 4})),
            (std::vector<uint32_t>{kShapeRefused}));
  EXPECT_EQ(supportLevels(reshape({1, 8}, {1, 1, 2, 2, 2})),
            (std::vector<uint32_t>{kShapeRefused}));
}

TEST_F(EndToEndTest, LevelsComeOnePerOperationInOrder) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  const uint32_t a = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  const uint32_t f = b.addOperand(OperandType::TENSOR_FP32, {1, 8});
  const uint32_t g = b.addOperand(OperandType::TENSOR_FP32, {1, 8});
  const uint32_t c = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {a})
      .addOperation(OperationType::DEQUANTIZE, {a}, {f})
      .addOperation(OperationType::RELU, {f}, {g})
      .addOperation(OperationType::QUANTIZE, {g}, {c})
      .inputs({in})
      .outputs({c});
  EXPECT_EQ(supportLevels(b.build()), (std::vector<uint32_t>{kRuns, kRuns, kDoesNotRun, kRuns}));
}

TEST_F(EndToEndTest, OperationsNamingMissingOperandsDoNotRun) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  b.inputs({in}).outputs({out});
  Model model = b.build();
  model.operations.push_back({OperationType::RELU, {in}, {out}});
  model.operations.push_back({OperationType::RELU, {57}, {out}});
  model.operations.push_back({OperationType::RELU, {in}, {4000000000u}});
  model.operations.push_back({OperationType::RELU, {}, {out}});
  EXPECT_EQ(supportLevels(model),
            (std::vector<uint32_t>{kRuns, kDoesNotRun, kDoesNotRun, kDoesNotRun}));
}

TEST_F(EndToEndTest, GraphWithoutOperationsGetsNoLevel) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  b.inputs({in}).outputs({in});
  EXPECT_TRUE(supportLevels(b.build()).empty());
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
