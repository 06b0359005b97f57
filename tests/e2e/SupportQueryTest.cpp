// The support query through the plug-in: one level per operation, in order, decided by the
// output screening, the check table's keys and the shape screening.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace e2e {
namespace {

// The levels the query reports for an operation, compared by number with what the plug-in records.
// This one means the operation is accepted.
constexpr uint32_t kRuns = 0;
// Refused before its shapes matter: by the output screening, for want of a key in the check table,
// or because its operands are missing or invalid.
constexpr uint32_t kDoesNotRun = 1;
// The check accepts the operation, but the DSP cannot hold one of its shapes.
constexpr uint32_t kShapeRefused = 2;

// A graph of one operation with a single input and a single output, and the level it must get. An
// extent of 0 is unknown; an empty list states no extents at all.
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
  // Scale 0.5 with zero point 0 is valid for both the signed and the unsigned type, so
  // quantization is never the reason a case is refused.
  const uint32_t in = b.addOperand(c.inputType, c.inputDims, 0.5f, 0);
  const uint32_t out = b.addOperand(c.outputType, c.outputDims, 0.5f, 0);
  b.addOperation(c.operation, {in}, {out}).inputs({in}).outputs({out});
  // Whole vectors are compared, so a missing or surplus level fails as well as a wrong one.
  EXPECT_EQ(supportLevels(b.build()), (std::vector<uint32_t>{c.level}));
}

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;
constexpr OperandType F32 = OperandType::TENSOR_FP32;

// The position of an unknown extent matters: UnknownBatchOnly has its 0 in the first place and
// runs, while UnknownInnerExtent has it in the second and is refused for its shape. The latter's
// output is fully known, so the output screening passes it and the input's shape decides.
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
    // Two splits along axis 1 turn {1, 8} into two outputs of {1, 4}, so the shapes agree and the
    // input types are all that varies between the two calls. The scalars are operation inputs but
    // not graph inputs.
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
  // The two queries swap the same pair of types. If the key used the first input, their levels
  // would be the other way round.
  EXPECT_EQ(supportLevels(oemSplit(OperandType::TENSOR_FP32, OperandType::TENSOR_QUANT8)),
            (std::vector<uint32_t>{kRuns}));
  EXPECT_EQ(supportLevels(oemSplit(OperandType::TENSOR_QUANT8, OperandType::TENSOR_FP32)),
            (std::vector<uint32_t>{kDoesNotRun}));
}

// RESHAPE's check takes any rank; the DSP's tensors stop at four dimensions.
TEST_F(EndToEndTest, RankAboveFourOnEitherSideIsAShapeRefusal) {
  // Builds a single RESHAPE from one shape to another. Each pair used below keeps 8 elements, so
  // rank, not element count, separates the accepted case from the refused ones.
  auto reshape = [](const std::vector<uint32_t>& from, const std::vector<int32_t>& to) {
    GraphBuilder b;
    const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, from, 0.5f, 0);
    // The target shape is itself a one-dimensional tensor with one entry per output dimension.
    const uint32_t shape =
        b.addOperand(OperandType::TENSOR_INT32, {static_cast<uint32_t>(to.size())}).int32Data(to);
    // The extents are converted to unsigned, so callers must pass concrete ones: a -1 would become
    // 4294967295.
    std::vector<uint32_t> outDims(to.begin(), to.end());
    const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, outDims, 0.5f, 0);
    b.addOperation(OperationType::RESHAPE, {in, shape}, {out}).inputs({in}).outputs({out});
    return b.build();
  };
  // Rank two on both sides is the control. The next two queries put rank five on the input alone
  // and then on the output alone.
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
  // The RELU over floats in the middle is the one without a key. Its neighbours must keep their
  // own levels, which shows that a refusal neither ends the query nor shifts the levels after it.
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
  // The operations are appended to the finished model, so the bad operand numbers do not pass
  // through the builder. This first one is valid and must still run beside the broken ones.
  model.operations.push_back({OperationType::RELU, {in}, {out}});
  // The model has two operands, so 57 is past the end.
  model.operations.push_back({OperationType::RELU, {57}, {out}});
  // This number is above the largest int32_t, so it would turn negative if it were narrowed to a
  // signed index before the range check.
  model.operations.push_back({OperationType::RELU, {in}, {4000000000u}});
  // An empty input list: there is no first input from which to take a type.
  model.operations.push_back({OperationType::RELU, {}, {out}});
  EXPECT_EQ(supportLevels(model),
            (std::vector<uint32_t>{kRuns, kDoesNotRun, kDoesNotRun, kDoesNotRun}));
}

// One operand serves as both graph input and graph output, which leaves a graph with nothing to
// compute. The query must cope with it and report an empty list.
TEST_F(EndToEndTest, GraphWithoutOperationsGetsNoLevel) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 8}, 0.5f, 128);
  b.inputs({in}).outputs({in});
  EXPECT_TRUE(supportLevels(b.build()).empty());
}


// Quantization that cannot describe the operand's values is refused by the query with the
// reason, and a compile of the same graph fails (code 1) instead of compiling into runs that
// every time fail.
TEST_F(EndToEndTest, InvalidQuantizationIsRefusedWithItsReasonAndDoesNotCompile) {
  struct Case {
    const char* what;
    OperandType type;
    float scale;
    int32_t zeroPoint;
    // False removes the quantization from the operand altogether, and scale and zeroPoint are then
    // not used. The expected message still speaks of scale 0.
    bool quantized;
    // Text that must occur in the log of the query; part of the message is enough.
    const char* reason;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 256, -1 and the signed 128 lie one past the ends of their ranges, so a bound that is off by
  // one shows up. NaN needs its own row because every ordered comparison with it is false: a test
  // for scale <= 0 alone would let it through.
  const Case cases[] = {
      {"zero point 256", OperandType::TENSOR_QUANT8, 0.5f, 256, true, "zero point 256 lies outside 0..255"},
      {"zero point -1", OperandType::TENSOR_QUANT8, 0.5f, -1, true, "zero point -1 lies outside 0..255"},
      {"zero point 300", OperandType::TENSOR_QUANT8, 0.5f, 300, true, "zero point 300"},
      {"signed zero point 128", OperandType::TENSOR_QUANT8_SIGNED, 0.5f, 128, true, "outside -128..127"},
      {"scale 0", OperandType::TENSOR_QUANT8, 0.0f, 128, true, "scale 0 is not a positive finite number"},
      {"scale NaN", OperandType::TENSOR_QUANT8, nan, 128, true, "is not a positive finite number"},
      {"negative scale", OperandType::TENSOR_QUANT8_SIGNED, -0.5f, 0, true, "scale -0.5"},
      {"no quantization", OperandType::TENSOR_QUANT8, 0.0f, 0, false, "scale 0 is not"},
  };
  for (const Case& c : cases) {
    // The fault is put on one side at a time, since a check of the inputs alone would pass half of
    // these cases.
    for (const bool onInput : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (onInput ? " on the input" : " on the output"));
      GraphBuilder b;
      const uint32_t in = b.addOperand(c.type, {1, 4}, 0.5f, 0);
      const uint32_t out = b.addOperand(c.type, {1, 4}, 0.5f, 0);
      // Both operands start with valid quantization; this handle then overwrites that of the
      // chosen one, so exactly one operand of the graph is at fault.
      runtime::OperandRef bad(&b, onInput ? in : out);
      if (c.quantized) {
        bad.quantization(c.scale, c.zeroPoint);
      } else {
        bad.noQuantization();
      }
      b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
      const Model model = b.build();
      {
        // The capture ends with this block, before the compile, so the reason must come from the
        // query itself. It takes messages from DEBUG upwards.
        kreo::testing::LogCapture logs(android::base::DEBUG);
        EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{kDoesNotRun}));
        EXPECT_TRUE(logs.contains(c.reason)) << logs.dump();
      }
      ExecutorContext context;
      // Starts as success, so the check below passes only if the compile writes the failure code.
      vorn::tessel::ResultCode code = vorn::tessel::RESULT_SUCCESS;
      EXPECT_EQ(compile(model, &context, &code), nullptr);
      EXPECT_EQ(code, vorn::tessel::RESULT_FAILURE);
    }
  }
}

// An operand whose rank is more than any DSP tensor has is refused before its extents are
// read: a host reporting a rank of 2^30 costs 9 reads, not a billion.
TEST_F(EndToEndTest, ARankBeyondTheDspsIsRefusedWithoutReadingItsExtents) {
  // Passes type, data and quantization through from a real operand, but claims a rank of 2^30 and
  // counts the reads of its extents. It holds a reference, so the real operand must outlive it.
  class HugeRank : public vorn::tessel::IOperand {
   public:
    explicit HugeRank(vorn::tessel::IOperand& real) : real_(real) {}
    OperandType getType() override { return real_.getType(); }
    uint32_t getNumDimensions() override { return 1u << 30; }
    // The comma operator counts the read and then returns 1, a valid extent, so the value itself
    // gives no cause for refusal. Original extents go into the same counter.
    uint32_t getDimension(uint32_t) override { return ++reads, 1; }
    uint32_t getOriginalDimension(uint32_t) override { return ++reads, 1; }
    vorn::tessel::OperandData getData() override { return real_.getData(); }
    vorn::tessel::OperandQuantization getQuantization() override { return real_.getQuantization(); }
    size_t reads = 0;

   private:
    vorn::tessel::IOperand& real_;
  };
  // A request that hands out the wrapper in place of operand 0 and leaves the other operands
  // alone. The plug-in sees the false rank through the ordinary graph interface.
  class Graph : public Request {
   public:
    // The base class is constructed before the member, so operand(0) already exists when the
    // wrapper takes its reference.
    explicit Graph(Model model) : Request(std::move(model)), huge(operand(0)) {}
    vorn::tessel::IOperand* getOperand(size_t index) override {
      return index == 0 ? &huge : Request::getOperand(index);
    }
    HugeRank huge;
  };
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  Graph graph(b.build());
  kreo::testing::LogCapture logs(android::base::DEBUG);
  runtime::SupportLevelRecorder recorder;
  // Called directly rather than through supportLevels, which takes a model and could not be given
  // this altered graph.
  plugin_->accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST,
                                           &recorder);
  // Asserted, because the next line reads the first entry.
  ASSERT_EQ(recorder.entries().size(), 1u);
  EXPECT_EQ(recorder.entries()[0].level, kDoesNotRun);
  EXPECT_TRUE(logs.contains("its rank 1073741824 is more than the 8 extents")) << logs.dump();
  ExecutorContext context;
  // The compile receives the same graph object and must refuse it too, with a null executor and a
  // failure code.
  const vorn::tessel::CreateExecutorResult created =
      plugin_->accelerator()->createGraphExecutor(&graph, &context);
  EXPECT_EQ(created.executor, nullptr);
  EXPECT_EQ(created.code, vorn::tessel::RESULT_FAILURE);
  // The counter is not reset between the two calls, so the bound is nine reads for the query plus
  // nine for the compile, 18 in all. Walking the claimed rank would take over a billion.
  EXPECT_LE(graph.huge.reads, 2u * 9u);
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
