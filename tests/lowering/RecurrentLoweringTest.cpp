// Recurrent cells: the 16-bit LSTM's merged weight matrix and bias, its shared cache, the
// ranges computed from scales, the full-precision quantized LSTM's input list, OEM LSTM, and
// the count and extent failures.
#include <set>

#include "LoweringHarness.h"

namespace kreo {
namespace lowering {
namespace {

using Ids = std::vector<uint32_t>;
using Ints = std::vector<int32_t>;

const OperandType I32 = OperandType::TENSOR_INT32;
const OperandType Q16 = OperandType::TENSOR_QUANT16_SYMM;
const OperandType Custom = OperandType::TENSOR_CUSTOM_BYTE;

class RecurrentLoweringTest : public LoweringTest {};

constexpr uint32_t kUnits = 4;
constexpr uint32_t kInputSize = 3;

uint8_t weightValue(uint32_t k, uint32_t r, uint32_t c, uint32_t columns) {
  return static_cast<uint8_t>(k * 25 + r * columns + c);
}

// A QUANTIZED_16BIT_LSTM with 4 units, input size 3; weights k = 1..8 hold distinct bytes.
struct Lstm16Graph {
  GraphBuilder b;
  uint32_t in, cellIn, outIn;
  std::vector<uint32_t> weights, biases;
  Lstm16Graph(uint32_t recurrentColumns = kUnits, uint32_t lastInputRows = kUnits,
              OperandType inputType = Q8) {
    in = b.addOperand(inputType, {1, kInputSize}, 1.0f / 128, inputType == Q8S ? 0 : 128);
    for (uint32_t k = 1; k <= 8; ++k) {
      const uint32_t rows = k == 4 ? lastInputRows : kUnits;
      const uint32_t columns = k <= 4 ? kInputSize : recurrentColumns;
      std::vector<uint8_t> data;
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) data.push_back(weightValue(k, r, c, columns));
      }
      weights.push_back(b.addOperand(Q8, {rows, columns}, 0.01f, 100).uint8Data(data));
    }
    for (int32_t gate = 0; gate < 4; ++gate) {
      Ints values;
      for (int32_t i = 0; i < static_cast<int32_t>(kUnits); ++i) values.push_back(gate * 100 + i);
      biases.push_back(b.addOperand(I32, {kUnits}, 0.01f / 128, 0).int32Data(values));
    }
    cellIn = b.addOperand(Q16, {1, kUnits}, 1.0f / 2048, 0);
    outIn = b.addOperand(Q8, {1, kUnits}, 1.0f / 128, 128);
  }
  std::vector<uint32_t> inputs() const {
    std::vector<uint32_t> ins{in};
    ins.insert(ins.end(), weights.begin(), weights.end());
    ins.insert(ins.end(), biases.begin(), biases.end());
    ins.push_back(cellIn);
    ins.push_back(outIn);
    return ins;
  }
  std::vector<uint32_t> addCell() {
    const uint32_t cellOut = b.addOperand(Q16, {1, kUnits}, 1.0f / 2048, 0);
    const uint32_t out = b.addOperand(Q8, {1, kUnits}, 1.0f / 128, 128);
    b.addOperation(OperationType::QUANTIZED_16BIT_LSTM, inputs(), {cellOut, out});
    return {cellOut, out};
  }
};

TEST_F(RecurrentLoweringTest, Lstm16MergesItsWeightsAndComputesItsRanges) {
  Lstm16Graph l;
  const std::vector<uint32_t> outs = l.addCell();
  l.b.inputs({l.in, l.cellIn, l.outIn}).outputs(outs);
  const BuiltGraph g = build(l.b.build());
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedLstm16bitCell_8}));
  const Node& cell = g.op(1);
  ASSERT_EQ(cell.inputs.size(), 14u);
  EXPECT_EQ(g.values<uint8_t>(cell.inputs[0]), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(g.producer(cell.inputs[1]).op(), OP_INPUT);  // the input
  EXPECT_EQ(cell.inputs[2].output_idx, 2u);        // previous output: third graph input
  EXPECT_FLOAT_EQ(g.floatAt(cell.inputs[3]), -1.0f);
  EXPECT_FLOAT_EQ(g.floatAt(cell.inputs[4]), 0.9921875f);
  EXPECT_FLOAT_EQ(g.floatAt(cell.inputs[6]), 0.01f * -100);
  EXPECT_FLOAT_EQ(g.floatAt(cell.inputs[7]), 0.01f * 155);
  EXPECT_EQ(cell.inputs[11].output_idx, 1u);  // previous cell state: second graph input
  EXPECT_FLOAT_EQ(g.floatAt(cell.inputs[12]), -16.0f);
  EXPECT_FLOAT_EQ(g.floatAt(cell.inputs[13]), 16.0f);

  // Merged weights: 16 rows (gates input, cell, forget, output) of 7 columns, recurrent
  // weights first, input weights after them.
  const Node& transpose = g.op(0);
  EXPECT_EQ(cell.inputs[5].src_id, transpose.info.node_id);
  EXPECT_EQ(g.shapeAt(transpose.inputs[0]), (Ids{1, 1, 16, 7}));
  EXPECT_EQ(extentsOf(transpose.outputs[0]), (Ids{1, 1, 7, 16}));
  const uint32_t blockOfInput[4] = {0, 2, 1, 3};  // host order input, forget, cell, output
  std::vector<uint8_t> expected(16 * 7, 0);
  for (uint32_t gate = 0; gate < 4; ++gate) {
    const uint32_t row0 = blockOfInput[gate] * kUnits;
    for (uint32_t r = 0; r < kUnits; ++r) {
      for (uint32_t c = 0; c < kInputSize; ++c) {
        expected[(row0 + r) * 7 + kUnits + c] = weightValue(gate + 1, r, c, kInputSize);
      }
      for (uint32_t c = 0; c < kUnits; ++c) {
        expected[(row0 + r) * 7 + c] = weightValue(gate + 5, r, c, kUnits);
      }
    }
  }
  EXPECT_EQ(g.values<uint8_t>(transpose.inputs[0]), expected);
  // Element (0, 0) of the input-to-cell weights sits at row 4, column 4.
  EXPECT_EQ(g.values<uint8_t>(transpose.inputs[0])[4 * 7 + 4], weightValue(3, 0, 0, kInputSize));

  // Biases in gate order input, cell, forget, output.
  Ints bias;
  for (int32_t gate : {0, 2, 1, 3}) {
    for (int32_t i = 0; i < 4; ++i) bias.push_back(gate * 100 + i);
  }
  EXPECT_EQ(g.int32sAt(cell.inputs[8]), bias);
  EXPECT_EQ(g.shapeAt(cell.inputs[8]), (Ids{1, 1, 1, 16}));

  // The node gives the output first: the host's cell state comes from node outputs 3 to 5.
  ASSERT_EQ(cell.outputs.size(), 6u);
  EXPECT_EQ(cell.outputs[3].elementsize, 2u);
  EXPECT_EQ(cell.outputs[0].elementsize, 1u);
  EXPECT_EQ(g.outputNode().inputs[0], (osprin_nn_input{cell.info.node_id, 3}));
}

TEST_F(RecurrentLoweringTest, CellsOverTheSameWeightsShareOneMergedMatrix) {
  Lstm16Graph l;
  const std::vector<uint32_t> first = l.addCell();
  const std::vector<uint32_t> second = l.addCell();
  l.b.inputs({l.in, l.cellIn, l.outIn}).outputs({first[0], first[1], second[0], second[1]});
  const BuiltGraph g = build(l.b.build());
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedLstm16bitCell_8,
                                 OP_QuantizedLstm16bitCell_8}));
  EXPECT_EQ(g.op(1).inputs[5], g.op(2).inputs[5]);
}

TEST_F(RecurrentLoweringTest, SignedInputUsesTheSameCell) {
  Lstm16Graph l(kUnits, kUnits, Q8S);
  const std::vector<uint32_t> outs = l.addCell();
  l.b.inputs({l.in, l.cellIn, l.outIn}).outputs(outs);
  const BuiltGraph g = build(l.b.build());
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedLstm16bitCell_8}));
  EXPECT_EQ(g.producer(g.op(1).inputs[1]).op(), OP_CastSignedToUnsigned8);
  EXPECT_FLOAT_EQ(g.floatAt(g.op(1).inputs[3]), 0.0f);  // q(0, 0) with zero point 0
}

TEST_F(RecurrentLoweringTest, WeightsThatDoNotFitTheirBlockAreRefused) {
  struct Case {
    const char* name;
    uint32_t recurrentColumns, lastInputRows;
    const char* message;
  };
  const Case cases[] = {
      {"recurrent weights wider than the units", 5, kUnits,
       "LSTM output size must equal its units"},
      {"input-to-output weights with an extra row", kUnits, kUnits + 1, "is not 4x3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lstm16Graph l(c.recurrentColumns, c.lastInputRows);
    const std::vector<uint32_t> outs = l.addCell();
    l.b.inputs({l.in, l.cellIn, l.outIn}).outputs(outs);
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(l.b.build(), &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    EXPECT_TRUE(logs.contains("ml/tessel/kreo/src/OsprinModel::")) << logs.dump();
    for (Op op : g.loweredOps()) EXPECT_NE(op, OP_QuantizedTranspose_8);
  }
}

TEST_F(RecurrentLoweringTest, CountFailuresNameTheirCondition) {
  struct Case {
    OperationType op;
    size_t inputs, outputs;
    const char* message;
  };
  const Case cases[] = {
      {OperationType::QUANTIZED_16BIT_LSTM, 16, 2,
       "failed 15 == ins.size() (15 == 16): Need 15 inputs for QUANTIZED_16BIT_LSTM"},
      {OperationType::QUANTIZED_16BIT_LSTM, 15, 3,
       "failed 2 == outs.size() (2 == 3): Need 2 outputs for QUANTIZED_16BIT_LSTM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    GraphBuilder b;
    std::vector<uint32_t> ins;
    uint32_t in = 0;
    in = b.addOperand(Q8, {1, 3}, 1.0f / 128, 128);
    ins.push_back(in);
    while (ins.size() < c.inputs) ins.push_back(b.scalarInt32(0));
    std::vector<uint32_t> outs;
    for (size_t i = 0; i < c.outputs; ++i) outs.push_back(b.addOperand(Q8, {1, 4}, 0.5f, 1));
    b.addOperation(c.op, ins, outs).inputs({in}).outputs(outs);
    testing::LogCapture logs(android::base::DEBUG);
    bool compiled = true;
    const BuiltGraph g = build(b.build(), &compiled);
    EXPECT_FALSE(compiled);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    // Refused before any constant of the operation was created: only the graph input's
    // range exists.
    EXPECT_EQ(g.constants().size(), 2u);
    EXPECT_TRUE(g.loweredOps().empty());
  }
}

TEST_F(RecurrentLoweringTest, OemLstmTakesItsParametersInOrder) {
  GraphBuilder b;
  const uint32_t first = b.scalarInt32(7);
  const uint32_t in = b.addOperand(Q8, {1, 3}, 0.5f, 10);
  const uint32_t previous = b.addOperand(Q8, {1, 4}, 0.5f, 10);
  const uint32_t weights =
      b.addOperand(Q8, {16, 7}, 0.25f, 0).uint8Data(std::vector<uint8_t>(112, 2));
  const uint32_t bias = b.addOperand(I32, {16}, 0.125f, 0).int32Data(Ints(16, 3));
  // The cell states travel as 16-bit values in custom-byte tensors (8 bytes: 4 values).
  const uint32_t cell = b.addOperand(Custom, {1, 8}, 1.0f / 1024, 0);
  std::vector<uint32_t> outs;
  outs.push_back(b.addOperand(Q8, {1, 4}, 0.5f, 10));
  outs.push_back(b.addOperand(Custom, {1, 8}, 1.0f / 1024, 0));
  outs.push_back(b.addOperand(Q8, {1, 4}, 0.5f, 10));
  outs.push_back(b.addOperand(Custom, {1, 8}, 1.0f / 1024, 0));
  b.addOperation(OperationType::OEM_LSTM, {first, in, previous, weights, bias, cell}, outs)
      .inputs({in, previous, cell})
      .outputs(outs);
  const BuiltGraph g = build(b.build());
  ASSERT_EQ(g.loweredOps(), (Ops{OP_QuantizedTranspose_8, OP_QuantizedLstm16bitCell_8}));
  const Node& node = g.op(1);
  ASSERT_EQ(node.inputs.size(), 14u);
  EXPECT_EQ(g.int32sAt(node.inputs[0]), Ints{7});
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[3]), -5.0f);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[4]), 122.5f);
  EXPECT_EQ(node.inputs[5].src_id, g.op(0).info.node_id);
  EXPECT_EQ(g.int32sAt(node.inputs[8]), Ints(16, 3));
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[12]), -32.0f);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[13]), 32.0f);
  // Custom-byte outputs count 16-bit elements.
  ASSERT_EQ(node.outputs.size(), 12u);
  EXPECT_EQ(extentsOf(node.outputs[3]), (Ids{1, 1, 1, 4}));
  EXPECT_EQ(node.outputs[3].elementsize, 2u);
}

// A QUANTIZED_LSTM step over 3 inputs and 4 units; the inputs named in `omitted` are left out.
Model quantizedLstmModel(const std::set<uint32_t>& omitted) {
  GraphBuilder b;
  std::vector<uint32_t> ins(32);
  ins[0] = b.addOperand(Q8S, {1, 3}, 1.0f / 128, 0);
  for (uint32_t k = 1; k <= 8; ++k) {
    ins[k] = omitted.count(k)
                 ? b.omittedOperand(Q8S)
                 : b.addOperand(Q8S, {4, k <= 4 ? 3u : 4u}, 0.02f, 0)
                       .int8Data(std::vector<int8_t>(k <= 4 ? 12 : 16, static_cast<int8_t>(k)))
                       .index();
  }
  for (uint32_t k = 9; k <= 11; ++k) ins[k] = b.omittedOperand(Q8S);
  for (uint32_t k = 12; k <= 15; ++k)
    ins[k] = b.addOperand(I32, {4}, 0.0001f, 0).int32Data(Ints(4, 1));
  ins[16] = omitted.count(16) ? b.omittedOperand(Q8S)
                              : b.addOperand(Q8S, {4, 4}, 0.02f, 0)
                                    .int8Data(std::vector<int8_t>(16, 9))
                                    .index();
  ins[17] = omitted.count(17) ? b.omittedOperand(I32)
                              : b.addOperand(I32, {4}, 0.0001f, 0).int32Data(Ints(4, 0)).index();
  ins[18] = b.addOperand(Q8S, {1, 4}, 1.0f / 128, 0);
  ins[19] = b.addOperand(Q16, {1, 4}, 1.0f / 2048, 0);
  for (uint32_t k = 20; k <= 23; ++k) {
    ins[k] = b.addOperand(Q16, {4}, 1.0f / 1024, 0).int16Data(std::vector<int16_t>(4, 1024));
  }
  ins[24] = b.scalarFloat(0.0f);
  ins[25] = b.scalarFloat(0.0f);
  const float scales[4] = {0.125f, 0.25f, 0.5f, 1.0f};
  for (uint32_t k = 26; k <= 29; ++k) ins[k] = b.scalarFloat(scales[k - 26]);
  ins[30] = b.scalarInt32(0);
  ins[31] = b.scalarFloat(0.0078125f);
  const uint32_t outState = b.addOperand(Q8S, {1, 4}, 1.0f / 128, 0);
  const uint32_t cellState = b.addOperand(Q16, {1, 4}, 1.0f / 2048, 0);
  const uint32_t out = b.addOperand(Q8S, {1, 4}, 1.0f / 128, 0);
  b.addOperation(OperationType::QUANTIZED_LSTM, ins, {outState, cellState, out})
      .inputs({ins[0], ins[18], ins[19]})
      .outputs({outState, cellState, out});
  return b.build();
}

TEST_F(RecurrentLoweringTest, QuantizedLstmPassesEightyOneInputs) {
  const float scales[4] = {0.125f, 0.25f, 0.5f, 1.0f};
  const BuiltGraph g = build(quantizedLstmModel({}));
  const Ops ops = g.loweredOps();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), 440u);
  // Nine signed weight operands, each transposed and cast.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), OP_QuantizedTranspose_8), 9);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), OP_CastSignedToUnsigned8), 9);
  const Node& node = g.op(ops.size() - 1);
  ASSERT_EQ(node.inputs.size(), 81u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(g.floatAt(node.inputs[30 + 2 * k]), scales[k] * -32768);
    EXPECT_FLOAT_EQ(g.floatAt(node.inputs[31 + 2 * k]), scales[k] * 32768);
  }
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[50]), -8.0f);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[51]), 8.0f);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[73]), -1.0f);
  EXPECT_FLOAT_EQ(g.floatAt(node.inputs[74]), 0.9921875f);
  EXPECT_EQ(node.inputs[75], node.inputs[4]);        // min(18) again
  EXPECT_EQ(node.inputs[77], node.inputs[65]);       // min(19) again
  // W(1): the cast of its transpose.
  EXPECT_EQ(g.producer(node.inputs[6]).op(), OP_CastSignedToUnsigned8);
}

// A cell without an input gate (coupled gates) or without a projection compiles: each weight
// left out reaches the node as a constant of no bytes, which the cell reads as absent.
TEST_F(RecurrentLoweringTest, QuantizedLstmLeftOutWeightsArriveAsEmptyConstants) {
  bool compiled = false;
  const BuiltGraph g = build(quantizedLstmModel({1, 5, 16, 17}), &compiled);
  EXPECT_TRUE(compiled);  // the DSP prepares the cell with those weights absent
  const Ops ops = g.loweredOps();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), 440u);
  // Only the weights that are there.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), OP_QuantizedTranspose_8), 6);
  const Node& node = g.op(ops.size() - 1);
  ASSERT_EQ(node.inputs.size(), 81u);
  for (size_t at : {size_t{6}, size_t{18}}) {  // W(1) and W(5)
    const Node& weight = g.producer(node.inputs[at]);
    EXPECT_TRUE(weight.isConst());
    EXPECT_EQ(weight.info.data_len, 0u);
  }
}

}  // namespace
}  // namespace lowering
}  // namespace kreo
