// TensorFlow Lite files written here field by field: each operator family's host form, the
// tensor type mapping, the errors that name what the host cannot take, and damaged files.
#include "kreo/runtime/TfliteModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "TfliteBuilder.h"
#include "kreo/runtime/JsonModel.h"

namespace kreo {
namespace runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TfFile;
using testing::TfOption;
using testing::TfTensor;

// Builds the file bytes and parses them in one step. The bytes are freed on return, so tests that
// look at operand data afterwards also rely on the model holding its own copy. With `skipped` null
// an unsupported operator throws; with a list it is recorded there and left out.
Model read(const TfFile& file, TfliteSkipped* skipped = nullptr) {
  const std::vector<uint8_t> bytes = testing::buildTflite(file);
  return parseTfliteModel(bytes.data(), bytes.size(), skipped);
}

// Turns the outcome into text that a substring matcher can check. A file that parses gives "no
// error", which then shows up in the failed assertion; an exception of another type is not caught
// here and fails the test.
std::string errorOf(const TfFile& file) {
  try {
    read(file);
  } catch (const TfliteModelError& error) {
    return error.what();
  }
  return "no error";
}

// The value of a constant scalar operand.
int32_t intAt(const Model& m, uint32_t index) {
  // `at` throws on an index outside the operand list instead of reading past it.
  const ModelOperand& o = m.operands.at(index);
  EXPECT_TRUE(o.type == OperandType::SCALAR_INT32 || o.type == OperandType::BOOL) << index;
  EXPECT_TRUE(o.data.has_value());
  // A boolean is read from its first byte alone; the four-byte copy below is for the int32 case.
  if (o.type == OperandType::BOOL) return (*o.data)[0];
  int32_t value;
  std::memcpy(&value, o.data->data(), 4);
  return value;
}

// Decodes a constant int32 tensor. An operand without data gives an empty vector, so a comparison
// with expected values fails instead of reading an absent buffer.
std::vector<int32_t> intsAt(const Model& m, uint32_t index) {
  const ModelOperand& o = m.operands.at(index);
  EXPECT_EQ(o.type, OperandType::TENSOR_INT32);
  std::vector<int32_t> values(o.data ? o.data->size() / 4 : 0);
  // The emptiness check also covers an absent `data`, which must not be dereferenced.
  if (!values.empty()) std::memcpy(values.data(), o.data->data(), o.data->size());
  return values;
}

// The scalar operands of an operation from `first` on, read as int32 (booleans as 0/1).
std::vector<int32_t> scalarsOf(const Model& m, const ModelOperation& op, size_t first) {
  std::vector<int32_t> values;
  // `first` has to point past the leading tensors: a tensor operand reached here fails the type
  // check in `intAt`.
  for (size_t i = first; i < op.inputs.size(); ++i) values.push_back(intAt(m, op.inputs[i]));
  return values;
}

// With the defaults a stored byte b stands for 0.5 * (b - 128), so 130 means 1.0. Empty `data`
// makes a tensor that is computed or fed in; passing bytes makes it a constant, and their number
// has to match the shape.
TfTensor quant8(std::vector<int32_t> shape, float scale = 0.5f, int64_t zero = 128,
                std::vector<uint8_t> data = {}) {
  return TfTensor{std::move(shape), testing::kUint8, {scale}, {zero}, 0, std::move(data), ""};
}

// Makes a one-dimensional constant whose length is the number of values. A scale of 0 means that
// no quantization is written at all, which is how the shape, axis and size operands are built.
TfTensor int32Tensor(std::vector<int32_t> values, float scale = 0.0f) {
  const auto count = static_cast<int32_t>(values.size());
  TfTensor tensor{{count}, testing::kInt32, {}, {}, 0, testing::bytesOf(values), ""};
  // No zero point is written beside the scale; the convolution test expects such a bias to read
  // back with zero point 0.
  if (scale != 0.0f) tensor.scales = {scale};
  return tensor;
}

// The field number is a position in the option table of one operator, so the same number means
// different things elsewhere: the fused activation is field 3 of a convolution but field 0 of ADD.
TfOption byteOption(int field, int value) { return {TfOption::Byte, field, double(value)}; }
TfOption intOption(int field, int value) { return {TfOption::Int, field, double(value)}; }

TEST(TfliteModelTest, ConvolutionTakesTheImplicitFormWithItsScalars) {
  TfFile file;
  // The extents and scales agree with each other: 3 * 3 * 3 * 2 = 54 filter bytes, three output
  // channels for three biases, and a bias scale of 0.5 * 0.25 = 0.125.
  file.tensors = {quant8({1, 5, 5, 2}), quant8({3, 3, 3, 2}, 0.25f, 100, std::vector<uint8_t>(54, 7)),
                  int32Tensor({1, 2, 3}, 0.125f), quant8({1, 3, 3, 3}, 1.0f, 0)};
  file.tensors[0].name = "image";
  // VALID, strides 2 (width) and 1 (height), RELU6, no dilation.
  file.operators = {{3, {0, 1, 2}, {3},
                     {byteOption(0, 1), intOption(1, 2), intOption(2, 1), byteOption(3, 3),
                      intOption(4, 1), intOption(5, 1)}}};
  file.inputs = {0};
  file.outputs = {3};
  const Model m = read(file);
  EXPECT_TRUE(m.validate().empty()) << m.validate();
  ASSERT_EQ(m.operations.size(), 1u);
  const ModelOperation& conv = m.operations[0];
  EXPECT_EQ(conv.type, OperationType::CONV_2D);
  // Three tensors and four scalars. The file spells out a dilation of 1 in both directions, and
  // that must not switch to the longer form with dilation inputs.
  ASSERT_EQ(conv.inputs.size(), 7u);
  // The order is padding, width stride, height stride, activation. The padding code changes on the
  // way, from 1 for VALID in the file to 2 in the host, while RELU6 is 3 in both.
  EXPECT_EQ(scalarsOf(m, conv, 3), (std::vector<int32_t>{2, 2, 1, 3}));
  const ModelOperand& input = m.operands[conv.inputs[0]];
  EXPECT_EQ(input.type, OperandType::TENSOR_QUANT8);
  EXPECT_EQ(input.name, "image");
  EXPECT_EQ(input.dimensions, (std::vector<uint32_t>{1, 5, 5, 2}));
  EXPECT_EQ(input.quantization, (Quantization{0.5f, 128}));
  const ModelOperand& filter = m.operands[conv.inputs[1]];
  EXPECT_EQ(filter.quantization, (Quantization{0.25f, 100}));
  EXPECT_EQ(filter.data, std::vector<uint8_t>(54, 7));
  EXPECT_EQ(intsAt(m, conv.inputs[2]), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(m.operands[conv.inputs[2]].quantization, (Quantization{0.125f, 0}));
  // The graph input is compared through the operation's own operand index, so the test does not
  // depend on how the reader numbers operands.
  EXPECT_EQ(m.inputs, (std::vector<uint32_t>{conv.inputs[0]}));
  EXPECT_EQ(m.outputs, conv.outputs);
}

TEST(TfliteModelTest, PerChannelFiltersAndMissingBiases) {
  // A signed convolution with a per-channel filter and no bias, then a depthwise one with a
  // per-tensor filter, dilation 2 and no bias.
  TfFile file;
  TfTensor input{{1, 6, 6, 2}, testing::kInt8, {0.5f}, {-3}, 0, {}, "in"};
  // Two scales along dimension 0, the output channels of a convolution filter: channel 0 uses 0.25
  // and channel 1 uses 0.125.
  TfTensor filter{{2, 1, 1, 2}, testing::kInt8, {0.25f, 0.125f}, {0, 0}, 0, {1, 2, 3, 4}, "w"};
  TfTensor middle{{1, 6, 6, 2}, testing::kInt8, {0.5f}, {0}, 0, {}, "mid"};
  TfTensor depthwise{{1, 3, 3, 2}, testing::kInt8, {0.25f}, {0}, 0, std::vector<uint8_t>(18, 1), "dw"};
  TfTensor output{{1, 2, 2, 2}, testing::kInt8, {1.0f}, {0}, 0, {}, "out"};
  file.tensors = {input, filter, middle, depthwise, output};
  // The two ways to leave out a bias are both covered: the first operator lists it as -1, the
  // second simply has two inputs. The second output is 2 by 2 because a 3 by 3 filter with
  // dilation 2 spans 5 elements, and 6 - 5 + 1 = 2.
  file.operators = {
      {3, {0, 1, -1}, {2}, {byteOption(0, 0), intOption(1, 1), intOption(2, 1), byteOption(3, 1)}},
      {4, {2, 3}, {4},
       {byteOption(0, 1), intOption(1, 1), intOption(2, 1), intOption(3, 1), byteOption(4, 0),
        intOption(5, 2), intOption(6, 2)}},
  };
  file.inputs = {0};
  file.outputs = {4};
  const Model m = read(file);
  ASSERT_EQ(m.operations.size(), 2u);
  const ModelOperation& conv = m.operations[0];
  // Still seven inputs although the file gave two tensors: the reader adds a bias operand, since
  // the scalars are found by position.
  ASSERT_EQ(conv.inputs.size(), 7u);
  EXPECT_EQ(scalarsOf(m, conv, 3), (std::vector<int32_t>{1, 1, 1, 1}));  // SAME, RELU
  EXPECT_EQ(m.operands[conv.inputs[0]].type, OperandType::TENSOR_QUANT8_SIGNED);
  const ModelOperand& perChannel = m.operands[conv.inputs[1]];
  EXPECT_EQ(perChannel.type, OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL);
  EXPECT_EQ(perChannel.channelScales, (std::vector<float>{0.25f, 0.125f}));
  // The added bias has one zero for each output channel. With two filter scales there is no single
  // product of input and filter scale to give it.
  const ModelOperand& zeroBias = m.operands[conv.inputs[2]];
  EXPECT_EQ(zeroBias.type, OperandType::TENSOR_INT32);
  EXPECT_EQ(zeroBias.dimensions, (std::vector<uint32_t>{2}));
  EXPECT_EQ(zeroBias.quantization, (Quantization{0.0f, 0}));  // per-channel: scale 0
  EXPECT_EQ(intsAt(m, conv.inputs[2]), (std::vector<int32_t>{0, 0}));

  const ModelOperation& dw = m.operations[1];
  EXPECT_EQ(dw.type, OperationType::DEPTHWISE_CONV_2D);
  // Three tensors and eight scalars: the dilation of 2 brings in the layout flag and the two
  // dilation factors after the activation.
  ASSERT_EQ(dw.inputs.size(), 11u);
  // VALID, strides 1, multiplier 1, no activation, NHWC, dilation 2 and 2.
  EXPECT_EQ(scalarsOf(m, dw, 3), (std::vector<int32_t>{2, 1, 1, 1, 0, 0, 2, 2}));
  // `scalarsOf` reads a boolean as 0 or 1, so the list above cannot tell the layout flag from an
  // integer; its type is checked separately.
  EXPECT_EQ(m.operands[dw.inputs[8]].type, OperandType::BOOL);
  EXPECT_EQ(m.operands[dw.inputs[1]].type, OperandType::TENSOR_QUANT8_SIGNED);
  // Per-tensor: the missing bias has the input scale times the filter scale.
  EXPECT_EQ(m.operands[dw.inputs[2]].quantization, (Quantization{0.5f * 0.25f, 0}));
  // The length comes from dimension 3 of the filter, where a depthwise filter keeps its output
  // channels, not from dimension 0 as in the convolution above.
  EXPECT_EQ(m.operands[dw.inputs[2]].dimensions, (std::vector<uint32_t>{2}));
}

// Per-channel scales are accepted when they run along the channel dimension, match its extent,
// have zero points of 0 and sit on a convolution filter. Each row breaks one of these.
TEST(TfliteModelTest, PerChannelScalesMustFitTheFilter) {
  struct Case {
    int32_t code;
    int32_t dimension;
    std::vector<int32_t> shape;
    std::vector<int64_t> zeroPoints;
    const char* message;
  };
  // The channel dimension is 0 for code 3 and 3 for code 4, so the first two rows use the
  // dimension that belongs to the other operator. The third has the right dimension but extent 3
  // against two scales, the fourth a second zero point of 1, and the last puts a sound filter on
  // ADD.
  const Case cases[] = {
      {3, 3, {2, 1, 1, 2}, {0, 0}, "along dimension 3 with 2 scales does not fit the filter (channel dimension 0)"},
      {4, 0, {2, 1, 1, 2}, {0, 0}, "along dimension 0 with 2 scales does not fit the filter (channel dimension 3)"},
      {3, 0, {3, 1, 1, 2}, {0, 0}, "along dimension 0 with 2 scales does not fit"},
      {3, 0, {2, 1, 1, 2}, {0, 1}, "needs zero points 0"},
      {0, 0, {2, 1, 1, 2}, {0, 0}, "is only taken on 8-bit convolution filters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TfFile file;
    // The buffer is sized from the row's shape, for instance 3 * 1 * 1 * 2 = 6 bytes, so that a
    // wrong buffer length cannot be what gets reported.
    const int32_t elements = c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3];
    file.tensors = {TfTensor{{1, 4, 4, 2}, testing::kInt8, {0.5f}, {0}, 0, {}, "in"},
                    TfTensor{c.shape, testing::kInt8, {0.25f, 0.5f}, c.zeroPoints, c.dimension,
                             std::vector<uint8_t>(static_cast<size_t>(elements), 1), "filter"},
                    TfTensor{{1, 4, 4, 2}, testing::kInt8, {0.5f}, {0}, 0, {}, "out"}};
    file.operators = {{c.code, {0, 1, -1}, {2}, {}}};
    file.inputs = {0};
    file.outputs = {2};
    const std::string message = errorOf(file);
    EXPECT_THAT(message, HasSubstr(c.message));
    EXPECT_THAT(message, HasSubstr("tensor 1 (filter)"));
    EXPECT_THAT(message, HasSubstr("at operator 0"));
  }
}

TEST(TfliteModelTest, ReQuantizationGoesThroughRealValues) {
  TfFile file;
  // The tensors go from unsigned to signed to float to unsigned, so the same file operator is met
  // once with a quantized input and once with a float one.
  file.tensors = {quant8({1, 4}), TfTensor{{1, 4}, testing::kInt8, {0.25f}, {-1}, 0, {}, "s"},
                  TfTensor{{1, 4}, testing::kFloat32, {}, {}, 0, {}, "f"}, quant8({1, 4}, 0.1f, 3)};
  // Code 114 from tensor 0 to tensor 1 changes one quantization into another and becomes two host
  // operations. The later 114 starts from a float and stays one, which makes 1 + 1 additional + 1
  // + 1 = 4 operations from three operators.
  file.operators = {{114, {0}, {1}}, {6, {1}, {2}}, {114, {2}, {3}}};
  file.inputs = {0};
  file.outputs = {3};
  const Model m = read(file);
  ASSERT_EQ(m.operations.size(), 4u);
  EXPECT_EQ(m.operations[0].type, OperationType::DEQUANTIZE);
  EXPECT_EQ(m.operations[1].type, OperationType::QUANTIZE);
  // This operand has no counterpart in the file. It takes the shape of the input but carries no
  // quantization, since it holds real values.
  const ModelOperand& real = m.operands[m.operations[0].outputs[0]];
  EXPECT_EQ(real.type, OperandType::TENSOR_FP32);
  EXPECT_FALSE(real.quantization.has_value());
  EXPECT_EQ(real.dimensions, (std::vector<uint32_t>{1, 4}));
  // The two halves must share the same operand, or the second would read something that nobody
  // writes.
  EXPECT_EQ(m.operations[1].inputs, m.operations[0].outputs);
  EXPECT_EQ(m.operands[m.operations[1].outputs[0]].type, OperandType::TENSOR_QUANT8_SIGNED);
  EXPECT_EQ(m.operations[2].type, OperationType::DEQUANTIZE);  // the file's own
  EXPECT_EQ(m.operations[3].type, OperationType::QUANTIZE);    // from a float: one operation
  EXPECT_EQ(m.operations[3].inputs, m.operations[2].outputs);
}

// One operator of each remaining family over small tensors: the host operation and its
// inputs after the tensor, as scalars or int32 tensors.
TEST(TfliteModelTest, OperatorsTakeTheirHostInputOrder) {
  // `inputs` uses the file's tensor numbers and order, while `scalars` and `int32Input` describe
  // the host side. `firstScalar` is where the scan for scalars starts, and `inputCount` covers
  // tensors and scalars together.
  struct Case {
    const char* name;
    int32_t code;
    std::vector<TfTensor> extra;  // tensors 2 onward (0 is the input, 1 the output)
    std::vector<int32_t> inputs;
    std::vector<TfOption> options;
    OperationType host;
    size_t inputCount;
    std::vector<int32_t> scalars;  // values of the scalar inputs after the leading tensors
    size_t firstScalar;
    std::vector<int32_t> int32Input = {};  // values of host input 1 when it is an int32 tensor
  };
  // The permutation is 64-bit in the file but has to arrive as an int32 tensor with the same
  // values.
  TfTensor perm64{{4}, testing::kInt64, {}, {}, 0, testing::bytesOf(std::vector<int64_t>{0, 2, 1, 3}), "perm"};
  // The quantized padding value is expected as the raw stored number 5, not as the real value 0.5
  // * (5 - 128).
  TfTensor padValue = quant8({}, 0.5f, 128, {5});
  TfTensor realPad{{}, testing::kFloat32, {}, {}, 0, testing::bytesOf(std::vector<float>{-1.5f}), ""};
  TfTensor axisTensor = int32Tensor({-1});
  // Emptying the shape turns the one-element vector into a scalar; its four data bytes stay as
  // they are.
  axisTensor.shape = {};
  TfTensor axis64{{}, testing::kInt64, {}, {}, 0, testing::bytesOf(std::vector<int64_t>{2}), ""};
  // The second operand of ADD and CONCATENATION is a constant: a graph reads only what is
  // there before it runs.
  const TfTensor constant = quant8({1, 2, 2, 4}, 0.5f, 128, std::vector<uint8_t>(16, 130));
  // Some rows show a conversion. The pool's padding 0 (SAME) becomes 1. CONCATENATION resolves
  // axis -1 to 3 for rank 4, and SQUEEZE turns -4 into 0, while SPLIT passes -1 through. The
  // resize size {6, 8} is height and width in the file and arrives as 8, 6. For RESHAPE the shape
  // input wins over the options, {16, 1} over {4, 4}, and with neither the output's shape is used.
  const Case cases[] = {
      {"ADD", 0, {constant}, {0, 2}, {byteOption(0, 1)}, OperationType::ADD, 3, {1}, 2},
      {"MAX_POOL_2D", 17, {}, {0},
       {byteOption(0, 0), intOption(1, 2), intOption(2, 2), intOption(3, 3), intOption(4, 1), byteOption(5, 2)},
       OperationType::MAX_POOL_2D, 7, {1, 2, 2, 3, 1, 2}, 1},
      {"SOFTMAX", 25, {}, {0}, {{TfOption::Float, 0, 1.0}}, OperationType::SOFTMAX, 2, {}, 2},
      {"CONCATENATION", 2, {constant}, {0, 2}, {intOption(0, -1)},
       OperationType::CONCATENATION, 3, {3}, 2},
      {"SPLIT", 49, {axisTensor}, {2, 0}, {intOption(0, 1)}, OperationType::SPLIT, 3, {-1, 1}, 1},
      {"ARG_MAX", 56, {axis64}, {0, 2}, {}, OperationType::ARGMAX, 2, {2}, 1},
      {"EXPAND_DIMS", 70, {axis64}, {0, 2}, {}, OperationType::EXPAND_DIMS, 2, {2}, 1},
      {"MEAN", 40, {int32Tensor({1, 2})}, {0, 2}, {byteOption(0, 1)}, OperationType::MEAN, 3, {1}, 2},
      {"SUM", 74, {int32Tensor({1, 2})}, {0, 2}, {byteOption(0, 0)}, OperationType::REDUCE_SUM, 3, {0}, 2},
      {"RESIZE_BILINEAR", 23, {int32Tensor({6, 8})}, {0, 2}, {byteOption(2, 0), byteOption(3, 1)},
       OperationType::RESIZE_BILINEAR, 6, {8, 6, 0, 0, 1}, 1},
      {"RESIZE_NEAREST_NEIGHBOR", 97, {int32Tensor({6, 8})}, {0, 2}, {byteOption(0, 1), byteOption(1, 0)},
       OperationType::RESIZE_NEAREST_NEIGHBOR, 6, {8, 6, 0, 1, 0}, 1},
      {"STRIDED_SLICE", 45, {int32Tensor({0, 0, 0, 0}), int32Tensor({1, 2, 2, 4}), int32Tensor({1, 1, 1, 1})},
       {0, 2, 3, 4}, {intOption(0, 1), intOption(1, 2), intOption(4, 8)}, OperationType::STRIDED_SLICE, 7,
       {1, 2, 8}, 4},
      {"GATHER", 36, {int32Tensor({1, 0})}, {0, 2}, {intOption(0, 3)}, OperationType::GATHER, 3, {3}, 1},
      {"DEPTH_TO_SPACE", 5, {}, {0}, {intOption(0, 2)}, OperationType::DEPTH_TO_SPACE, 2, {2}, 1},
      {"RELU_N1_TO_1", 20, {}, {0}, {}, OperationType::RELU1, 1, {}, 1},
      {"HARD_SWISH", 117, {}, {0}, {}, OperationType::HARD_SWISH, 1, {}, 1},
      {"SQUEEZE", 43, {}, {0}, {{TfOption::IntList, 0, 0, {-4}}}, OperationType::SQUEEZE, 2, {}, 2, {0}},
      {"RESHAPE from options", 22, {}, {0}, {{TfOption::IntList, 0, 0, {4, 4}}}, OperationType::RESHAPE, 2,
       {}, 2, {4, 4}},
      {"RESHAPE from the output", 22, {}, {0}, {}, OperationType::RESHAPE, 2, {}, 2, {1, 2, 2, 4}},
      {"RESHAPE from its input", 22, {int32Tensor({16, 1})}, {0, 2}, {{TfOption::IntList, 0, 0, {4, 4}}},
       OperationType::RESHAPE, 2, {}, 2, {16, 1}},
      {"TRANSPOSE with a 64-bit permutation", 39, {perm64}, {0, 2}, {}, OperationType::TRANSPOSE, 2, {}, 2,
       {0, 2, 1, 3}},
      {"PADV2 quantized", 60, {int32Tensor({0, 0, 0, 0, 0, 0, 0, 0}), padValue}, {0, 2, 3}, {},
       OperationType::PAD_V2, 3, {5}, 2, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"PADV2 real", 60, {int32Tensor({0, 0, 0, 0, 0, 0, 0, 0}), realPad}, {0, 2, 3}, {},
       OperationType::PAD_V2, 3, {}, 2, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TfFile file;
    file.tensors = {quant8({1, 2, 2, 4}), quant8({1, 2, 2, 4})};
    // The index output loses the reduced axis 2, so {1, 2, 2, 4} becomes {1, 2, 2}, and the file
    // declares it as 64-bit.
    if (c.host == OperationType::ARGMAX) file.tensors[1] = TfTensor{{1, 2, 2}, testing::kInt64, {}, {}, 0, {}, ""};
    // The additional tensors follow the input and the output, which is why the rows number them
    // from 2.
    file.tensors.insert(file.tensors.end(), c.extra.begin(), c.extra.end());
    file.operators = {{c.code, c.inputs, {1}, c.options}};
    file.inputs = {0};
    file.outputs = {1};
    const Model m = read(file);
    ASSERT_EQ(m.operations.size(), 1u);
    const ModelOperation& op = m.operations[0];
    EXPECT_EQ(op.type, c.host);
    ASSERT_EQ(op.inputs.size(), c.inputCount);
    // The data tensor comes first in the host form even where the file puts it later: SPLIT lists
    // its axis before it, as {2, 0}.
    EXPECT_EQ(op.inputs[0], m.inputs[0]);
    std::vector<int32_t> scalars;
    // Tensors and float scalars are passed over. That is why SOFTMAX and the real PADV2 expect an
    // empty list here and have their float values checked further down.
    for (size_t i = c.firstScalar; i < op.inputs.size(); ++i) {
      const OperandType type = m.operands[op.inputs[i]].type;
      if (type == OperandType::SCALAR_INT32 || type == OperandType::BOOL) {
        scalars.push_back(intAt(m, op.inputs[i]));
      }
    }
    EXPECT_EQ(scalars, c.scalars);
    EXPECT_TRUE(m.validate().empty()) << m.validate();
    if (c.host == OperationType::ARGMAX) {
      // The 64-bit index tensor of the file becomes an int32 operand.
      EXPECT_EQ(m.operands[op.outputs[0]].type, OperandType::TENSOR_INT32);
    }
    if (!c.int32Input.empty()) {
      EXPECT_EQ(intsAt(m, op.inputs[1]), c.int32Input);
    }
    // Chosen by name because the quantized PADV2 row has the same host type but an integer padding
    // value.
    if (std::string(c.name) == "PADV2 real") {
      float value;
      ASSERT_EQ(m.operands[op.inputs[2]].type, OperandType::SCALAR_FP32);
      std::memcpy(&value, m.operands[op.inputs[2]].data->data(), 4);
      EXPECT_EQ(value, -1.5f);
    }
    // The flag that keeps reduced dimensions is an int32 for MEAN and a boolean for REDUCE_SUM.
    // Both read as 0 or 1 in the list above, so the types need these two checks.
    if (c.host == OperationType::MEAN) {
      EXPECT_EQ(m.operands[op.inputs[2]].type, OperandType::SCALAR_INT32);
    }
    if (c.host == OperationType::REDUCE_SUM) {
      EXPECT_EQ(m.operands[op.inputs[2]].type, OperandType::BOOL);
    }
    if (c.host == OperationType::SOFTMAX) {
      float beta;
      std::memcpy(&beta, m.operands[op.inputs[1]].data->data(), 4);
      EXPECT_EQ(beta, 1.0f);
    }
  }
}

// The file order is output shape, filter, data; the host order is data, filter, bias, output
// shape, then scalars. The graph input is therefore tensor 2, the last one the operator lists.
TEST(TfliteModelTest, TransposeConvolutionReordersItsInputs) {
  TfFile file;
  file.tensors = {int32Tensor({1, 4, 4, 3}), quant8({3, 3, 3, 2}, 0.25f, 128, std::vector<uint8_t>(54, 1)),
                  quant8({1, 2, 2, 2}), quant8({1, 4, 4, 3}, 1.0f, 0)};
  file.operators = {{67, {0, 1, 2}, {3}, {byteOption(0, 0), intOption(1, 2), intOption(2, 2)}}};
  file.inputs = {2};
  file.outputs = {3};
  const Model m = read(file);
  const ModelOperation& op = m.operations.at(0);
  EXPECT_EQ(op.type, OperationType::TRANSPOSE_CONV_2D);
  // Four tensors, one of them the added bias, and five scalars.
  ASSERT_EQ(op.inputs.size(), 9u);
  EXPECT_EQ(op.inputs[0], m.inputs[0]);
  EXPECT_EQ(m.operands[op.inputs[1]].data, std::vector<uint8_t>(54, 1));
  // The file has no bias here, so the added one takes the input scale times the filter scale,
  // 0.125.
  EXPECT_EQ(m.operands[op.inputs[2]].quantization, (Quantization{0.5f * 0.25f, 0}));
  EXPECT_EQ(intsAt(m, op.inputs[3]), (std::vector<int32_t>{1, 4, 4, 3}));
  // SAME padding changes from 0 to 1, both strides are 2, and the last two values are zeros for
  // which the file sets no option.
  EXPECT_EQ(scalarsOf(m, op, 4), (std::vector<int32_t>{1, 2, 2, 0, 0}));
}

// Chains RELU6 and the operator under test over three tensors of equal shape: 0 to 1 to 2. Because
// the tested operator stands at index 1, a message that names operator 1 must have used the real
// position. Callers change tensors and inputs afterwards for cases that need more than one
// operand.
TfFile withOperator(int32_t code, std::vector<TfOption> options = {}, const std::string& custom = "") {
  TfFile file;
  file.tensors = {quant8({1, 2, 2, 4}), quant8({1, 2, 2, 4}), quant8({1, 2, 2, 4})};
  file.operators = {{21, {0}, {1}}, {code, {1}, {2}, std::move(options), custom}};
  file.inputs = {0};
  file.outputs = {2};
  return file;
}

TEST(TfliteModelTest, WhatTheHostCannotTakeIsNamedInOneError) {
  struct Case {
    TfFile file;
    const char* message;
  };
  TfFile int16 = withOperator(19);
  int16.tensors[2].type = testing::kInt16;
  TfFile crops = withOperator(37);
  // Tensor 3 is the block size and tensor 4 the crops, of which one is 1. The inputs are then set
  // again so that the operator reads both.
  crops.tensors.push_back(int32Tensor({2, 2}));
  crops.tensors.push_back(int32Tensor({0, 1, 0, 0}));
  crops.operators[1].inputs = {1, 3, 4};
  TfFile tanh = withOperator(0, {byteOption(0, 4)});
  // ADD gets tensor 1 twice so that it has both operands and the activation is what is left to
  // refuse.
  tanh.operators[1].inputs = {1, 1};
  TfFile int64Output = withOperator(19);
  int64Output.tensors[2].type = testing::kInt64;
  // A filter that is not constant may declare any extents; its zero bias must stay small.
  TfFile wide = withOperator(3);
  // Dimension 0 holds the output channels of this filter, and 2000000 is above the limit of
  // 1048576. The file stays small because the filter carries no data, yet an int32 bias for it
  // would take 8 MB.
  wide.tensors.push_back(quant8({2000000, 1, 1, 4}));
  wide.operators[1].inputs = {1, 3};
  TfFile int16Input = withOperator(19);
  // Tensor 0 is a graph input, so its type is reported as such and not against the operator that
  // reads it.
  int16Input.tensors[0].type = testing::kInt16;
  // Quantization that cannot describe the values: refused, never run into a failing DSP.
  TfFile zeroPoint300 = withOperator(19);
  zeroPoint300.tensors[2] = quant8({1, 2, 2, 4}, 0.5f, 300);
  TfFile zeroScale = withOperator(19);
  zeroScale.tensors[2] = quant8({1, 2, 2, 4}, 0.0f, 128);
  TfFile signedZeroPoint = withOperator(19);
  signedZeroPoint.tensors[2] = quant8({1, 2, 2, 4}, 0.5f, 200);
  // 200 is a legal zero point for unsigned bytes; it is the change to the signed type that puts it
  // outside -128..127.
  signedZeroPoint.tensors[2].type = testing::kInt8;
  // The FULLY_CONNECTED and STRIDED_SLICE rows have a single input as well as a bad option. Their
  // messages name the option, so that check has to come before the one for missing inputs.
  const Case cases[] = {
      {int16Input, "graph input: unsupported tensor type INT16 of tensor 0 ()"},
      {wide, "CONV_2D (code 3) at operator 1: 2000000 output channels are more than 1048576"},
      {withOperator(42), "unsupported operator 42 (no host equivalent) at operator 1"},
      {withOperator(32, {}, "Detector"), "unsupported operator 32 (custom \"Detector\") at operator 1"},
      {tanh, "ADD (code 0) at operator 1: fused activation TANH has no host form"},
      {withOperator(2, {intOption(0, 3), byteOption(1, 1)}), "CONCATENATION (code 2) at operator 1: fused activation RELU"},
      {withOperator(1, {byteOption(0, 2)}), "AVERAGE_POOL_2D (code 1) at operator 1: unknown padding 2"},
      {withOperator(9, {byteOption(1, 1)}), "FULLY_CONNECTED (code 9) at operator 1: weights format 1 has no host form"},
      {withOperator(45, {intOption(3, 1)}), "STRIDED_SLICE (code 45) at operator 1: a new-axis mask has no host form"},
      {int16, "unsupported tensor type INT16 of tensor 2 () at operator 1 (RELU)"},
      {int64Output, "unsupported tensor type INT64 of tensor 2 () at operator 1 (RELU)"},
      {crops, "BATCH_TO_SPACE_ND (code 37) at operator 1: crops other than zero have no host form"},
      {withOperator(23), "RESIZE_BILINEAR (code 23) at operator 1: input 1 is missing"},
      {zeroPoint300, "damaged file: tensor 2 (): zero point 300 lies outside 0..255 of TENSOR_QUANT8"},
      {zeroScale, "damaged file: tensor 2 (): scale 0 is not a positive number"},
      {signedZeroPoint, "zero point 200 lies outside -128..127 of TENSOR_QUANT8_SIGNED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(errorOf(c.file), HasSubstr(c.message));
  }
}

TEST(TfliteModelTest, UnsupportedOperatorsCanBeSkippedAndListed) {
  TfFile file = withOperator(42);
  file.tensors.push_back(quant8({1, 2, 2, 4}));
  file.operators.push_back({21, {2}, {3}});  // uses the skipped operator's output
  file.outputs = {3};
  // Passing this list is what turns an unsupported operator from an exception into an entry.
  TfliteSkipped skipped;
  const Model m = read(file, &skipped);
  EXPECT_THAT(skipped.operators, ElementsAre(HasSubstr("unsupported operator 42")));
  // Three operators in the file, two operations in the model: the skipped one leaves no
  // placeholder, and those around it keep their order.
  ASSERT_EQ(m.operations.size(), 2u);
  EXPECT_EQ(m.operations[0].type, OperationType::RELU6);
  EXPECT_EQ(m.operations[1].type, OperationType::RELU6);
  // The operand that the skipped operator would have written is still read but has no writer.
  // Partial validation accepts that gap; the full validation below reports it.
  EXPECT_TRUE(m.validate(kreo::runtime::Completeness::kPartial).empty())
      << m.validate(kreo::runtime::Completeness::kPartial);
  EXPECT_NE(m.validate().find("reads operand"), std::string::npos) << "the skipped one's output";
  // A problem of the file itself is still an error.
  TfFile broken = file;
  // The file has four tensors, so index 7 points at nothing. Skipping covers operators the host
  // lacks, not broken references.
  broken.operators[0].inputs = {7};
  EXPECT_THROW(read(broken, &skipped), TfliteModelError);
}

TEST(TfliteModelTest, DamagedFilesAreErrorsNeverOutOfBoundsReads) {
  TfFile file;
  file.tensors = {quant8({1, 4, 4, 2}), quant8({2, 1, 1, 2}, 0.25f, 128, {1, 2, 3, 4}),
                  int32Tensor({5, 6}, 0.125f), quant8({1, 4, 4, 2}, 1.0f, 0)};
  file.operators = {{3, {0, 1, 2}, {3}, {byteOption(0, 1), intOption(1, 1), intOption(2, 1), byteOption(3, 0)}}};
  file.inputs = {0};
  file.outputs = {3};
  const std::vector<uint8_t> good = testing::buildTflite(file);
  // The undamaged bytes have to parse first, or the refusals below would prove nothing about the
  // damage.
  ASSERT_NO_THROW(parseTfliteModel(good.data(), good.size()));

  // Every truncation is refused.
  for (size_t length = 0; length < good.size(); ++length) {
    // Copying the prefix into a vector of its own puts the end of the allocation at the cut, so
    // the sanitizer can notice a read just past it. Within the whole buffer such a read would go
    // unseen.
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(length));
    EXPECT_THROW(parseTfliteModel(cut.data(), cut.size()), TfliteModelError) << length;
  }
  // Changed bytes either still read as some model or are refused; under the address
  // sanitizer any read outside the buffer ends the test.
  std::mt19937 random(20261222);
  size_t refused = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> changed = good;
    // Between one and four bytes are overwritten: trial 0 changes one, trial 3 changes four, trial
    // 4 one again. The generator has a fixed seed, so a failing trial comes up again in the next
    // run.
    const int changes = 1 + trial % 4;
    for (int i = 0; i < changes; ++i) {
      changed[random() % changed.size()] = static_cast<uint8_t>(random());
    }
    try {
      parseTfliteModel(changed.data(), changed.size());
    } catch (const TfliteModelError&) {
      ++refused;
    }
  }
  // Ensures that the changes reached something the reader checks and did not just hit bytes it
  // ignores.
  EXPECT_GT(refused, 0u);

  // Not a model at all, and a model read from an address that is not 8-byte aligned.
  std::vector<uint8_t> other = good;
  // Bytes 4 to 7 hold the file identifier, so this one change is enough to make the file foreign.
  other[4] = 'X';
  EXPECT_THAT([&] { parseTfliteModel(other.data(), other.size()); },
              ::testing::ThrowsMessage<TfliteModelError>(HasSubstr("bytes 4 to 7 are not \"TFL3\"")));
  std::vector<uint8_t> shifted(good.size() + 1);
  // Starting one byte into the allocation makes the address odd. The whole models are compared, so
  // a value misread because of the alignment would show.
  std::memcpy(shifted.data() + 1, good.data(), good.size());
  EXPECT_EQ(parseTfliteModel(shifted.data() + 1, good.size()), parseTfliteModel(good.data(), good.size()));
}

TEST(TfliteModelTest, DanglingIndicesAndShortBuffersAreRefused) {
  struct Case {
    const char* message;
    // A plain function pointer is enough because the lambdas below capture nothing and work on the
    // file they are given.
    void (*damage)(TfFile*);
  };
  // An index of -1 is refused for a graph input, although an operator may use it for an input it
  // leaves out. Tensor 1 has shape {1, 4} and one byte per element, so three bytes fall short by
  // one.
  const Case cases[] = {
      {"subgraphs[0].operators[0].inputs[1]: tensor 9 does not exist (3 tensors)",
       [](TfFile* f) { f->operators[0].inputs[1] = 9; }},
      {"subgraphs[0].inputs[0]: tensor -1 does not exist", [](TfFile* f) { f->inputs[0] = -1; }},
      {"holds 3 bytes where the shape needs 4", [](TfFile* f) { f->tensors[1].data = {1, 2, 3}; }},
      {"model.subgraphs[0].tensors[2].quantization: quantization scale nan",
       [](TfFile* f) { f->tensors[2].scales = {NAN}; }},
      {"model.subgraphs[0].tensors[0].quantization: quantization scale -0.5",
       [](TfFile* f) { f->tensors[0].scales = {-0.5f}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TfFile file;
    file.tensors = {quant8({1, 4}), quant8({1, 4}, 0.5f, 128, {1, 2, 3, 4}), quant8({1, 4})};
    file.operators = {{0, {0, 1}, {2}, {byteOption(0, 0)}}};
    file.inputs = {0};
    file.outputs = {2};
    // The damage goes into a file built anew for each case, so it does not add up from row to row.
    c.damage(&file);
    EXPECT_THAT(errorOf(file), HasSubstr(c.message));
    EXPECT_THAT(errorOf(file), HasSubstr("damaged file"));
  }
}

TEST(TfliteModelTest, NamesThatAreNotUtf8BecomeText) {
  TfFile file = withOperator(19);
  file.tensors[0].name = "caf\xc3\xa9";          // well-formed: kept
  // The literal is split because b is a hexadecimal digit and would otherwise be taken into the
  // escape before it.
  file.tensors[1].name = "a\xff" "b\xc3";         // a stray byte and a cut sequence
  file.tensors[2].name = "\xed\xa0\x80";          // an encoded surrogate
  const Model m = read(file);
  EXPECT_EQ(m.operands[0].name, "caf\xc3\xa9");
  // The stray byte and the cut sequence each become one U+FFFD, which is EF BF BD in UTF-8; the
  // letters between them stay.
  EXPECT_EQ(m.operands[1].name, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  // The surrogate is replaced byte by byte, so its three bytes give three replacement characters.
  EXPECT_EQ(m.operands[2].name, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // The cleaned names have to survive being written as JSON and read back, together with the rest
  // of the model.
  EXPECT_TRUE(parseJsonModel(writeJsonModel(m)).model == m);
}

TEST(TfliteModelTest, FilesThatCannotBeOpenedOrAreNotRegularAreErrors) {
  // The matcher calls the function itself and inspects what it throws, hence the lambda around the
  // call.
  EXPECT_THAT([] { readTfliteModel("/nonexistent/model.tflite"); },
              ::testing::ThrowsMessage<TfliteModelError>(
                  HasSubstr("cannot open /nonexistent/model.tflite: No such file or directory")));
  // A device would be read without end; a folder gives no bytes at all.
  EXPECT_THAT([] { readTfliteModel("/dev/zero"); },
              ::testing::ThrowsMessage<TfliteModelError>(
                  HasSubstr("cannot read /dev/zero: it is a character device, not a regular file")));
  EXPECT_THAT([] { readTfliteModel("/"); },
              ::testing::ThrowsMessage<TfliteModelError>(HasSubstr("cannot read /: it is a folder")));
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
