// The JSON form: every operand key, the three data forms, examples, round trips and the one
// clear error of each problem.
#include "kreo/runtime/JsonModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/testing/TempDir.h"

namespace kreo {
namespace runtime {
namespace {

using ::testing::HasSubstr;

// The 1x1 convolution of the format's description, with one example.
const char* kConvolution = R"({
  "format": "kreo-model", "version": 1,
  "operands": [
    {"type": "TENSOR_QUANT8", "dimensions": [1, 2, 2, 2], "scale": 0.5, "zeroPoint": 128},
    {"type": "TENSOR_QUANT8", "dimensions": [3, 1, 1, 2], "scale": 0.25, "zeroPoint": 128,
     "data": [130, 126, 128, 129, 140, 120]},
    {"type": "TENSOR_INT32", "dimensions": [3], "scale": 0.125, "zeroPoint": 0, "data": [1, -2, 0]},
    {"type": "SCALAR_INT32", "data": [2]},
    {"type": 1, "data": [1]},
    {"type": "SCALAR_INT32", "data": [1]},
    {"type": "SCALAR_INT32", "data": [0]},
    {"type": "TENSOR_QUANT8", "dimensions": [1, 2, 2, 3], "scale": 1.0, "zeroPoint": 128}
  ],
  "operations": [{"type": "CONV_2D", "inputs": [0, 1, 2, 3, 4, 5, 6], "outputs": [7]}],
  "inputs": [0], "outputs": [7],
  "examples": [{"name": "valid 1x1",
    "inputs": {"0": [130, 126, 128, 132, 120, 136, 128, 128]},
    "outputs": {"7": [129, 127, 133, 127, 128, 124, 124, 129, 108, 128, 128, 128]},
    "tolerance": 1}]
})";

// Copies the values as they lie in memory, so the result has the byte order of the host. The fixed
// base64 text and byte lists further down are little-endian: 7 is 07 00 00 00 there.
std::vector<uint8_t> int32Bytes(const std::vector<int32_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Copying the bits instead of converting keeps what a numeric comparison would lose, such as the
// payload of a NaN or the sign of a zero.
std::vector<uint8_t> floatBytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(JsonModelTest, ReadsTheConvolutionOfTheFormatDescription) {
  const ModelFile file = parseJsonModel(kConvolution);
  const Model& model = file.model;
  ASSERT_EQ(model.operands.size(), 8u);
  EXPECT_EQ(model.operands[0].type, OperandType::TENSOR_QUANT8);
  EXPECT_EQ(model.operands[0].dimensions, (std::vector<uint32_t>{1, 2, 2, 2}));
  // The operand has no "originalDimensions" key, so the reader fills in the plain dimensions.
  EXPECT_EQ(model.operands[0].originalDimensions, model.operands[0].dimensions);
  ASSERT_TRUE(model.operands[0].quantization.has_value());
  EXPECT_EQ(model.operands[0].quantization->scale, 0.5f);
  EXPECT_EQ(model.operands[0].quantization->zeroPoint, 128);
  // Without a "data" key the optional stays unset, which is different from an operand whose data
  // has zero bytes.
  EXPECT_FALSE(model.operands[0].data.has_value());
  EXPECT_EQ(model.operands[1].data, (std::vector<uint8_t>{130, 126, 128, 129, 140, 120}));
  EXPECT_EQ(model.operands[2].data, int32Bytes({1, -2, 0}));
  EXPECT_EQ(model.operands[4].type, OperandType::SCALAR_INT32);  // given by number
  // An operand with neither a scale nor a zero point gets no quantization at all, rather than one
  // with default values.
  EXPECT_FALSE(model.operands[4].quantization.has_value());
  ASSERT_EQ(model.operations.size(), 1u);
  EXPECT_EQ(model.operations[0].type, OperationType::CONV_2D);
  EXPECT_EQ(model.operations[0].inputs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(model.inputs, (std::vector<uint32_t>{0}));
  EXPECT_EQ(model.outputs, (std::vector<uint32_t>{7}));

  ASSERT_EQ(file.examples.size(), 1u);
  const ModelExample& example = file.examples[0];
  EXPECT_EQ(example.name, "valid 1x1");
  EXPECT_EQ(example.inputs.at(0), (std::vector<uint8_t>{130, 126, 128, 132, 120, 136, 128, 128}));
  // The output is optional because an example may name an output without giving values to compare.
  // Here it has values, 1 * 2 * 2 * 3 = 12 of them at one byte each.
  ASSERT_TRUE(example.outputs.at(7).has_value());
  EXPECT_EQ(example.outputs.at(7)->size(), 12u);
  EXPECT_EQ(example.tolerance, 1.0);
  EXPECT_TRUE(model.validate().empty());
}

// A model with every operand key and element type: unknown type numbers, operands without
// quantization, per-channel scales, extents that differ from the declared ones, an omitted
// operand, float values no JSON number can carry, and constants large enough for base64.
Model everyKindOfOperand() {
  GraphBuilder b;
  // The current extents {1, 0, 4, 2} differ from the declared {1, 0, 0, 2}, which forces the
  // writer to put out both keys. Were they equal, a lost "originalDimensions" would go unnoticed,
  // since the reader falls back to the dimensions.
  const uint32_t input = b.addOperand(OperandType::TENSOR_QUANT8, {1, 0, 4, 2}, 0.5f, 3)
                             .originalDimensions({1, 0, 0, 2})
                             .name("input with an unknown extent");
  const uint32_t filter = b.addOperand(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, {2, 1, 1, 2})
                              .channelScales({0.25f, 0.0625f})
                              .int8Data({-128, 127, 0, -1});
  // 100 floats make 400 bytes, long enough for the writer to choose base64 over a list of numbers.
  std::vector<float> weights(100);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.1f * static_cast<float>(i) - 3.0f;
  const uint32_t large = b.addOperand(OperandType::TENSOR_FP32, {10, 10}).floatData(weights);
  // JSON has no number for NaN or infinity, so this constant has to travel as bytes. It must stay
  // the fourth operand added, because the round-trip test compares operands[3] byte by byte.
  const uint32_t odd = b.addOperand(OperandType::TENSOR_FP32, {3})
                           .floatData({NAN, INFINITY, -0.0f});
  // As half-precision values these are 1.0, -2.0 and 2^-24, the smallest positive one, which a
  // careless conversion would flush to zero.
  const uint32_t half = b.addOperand(OperandType::TENSOR_FLOAT16, {3}).uint16Data({0x3c00, 0xc000, 0x0001});
  const uint32_t flags = b.addOperand(OperandType::TENSOR_BOOL8, {3}).boolData({true, false, true});
  const uint32_t shorts = b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2}, 0.001f, 0).int16Data({-32768, 32767});
  const uint32_t unsignedShorts = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {2}, 0.5f, 7).uint16Data({0, 65535});
  // This is above 2147483647, the largest signed 32-bit value, so it survives only if the scalar
  // is written and read as unsigned.
  const uint32_t count = b.scalarUInt32(4000000000u);
  const uint32_t beta = b.scalarFloat(1.5f);
  const uint32_t flag = b.scalarBool(true);
  const uint32_t left = b.omittedOperand(OperandType::TENSOR_INT32);
  const uint32_t custom = b.addOperand(OperandType::TENSOR_CUSTOM_BYTE, {4}).uint8Data({1, 2, 3, 4});
  // This and the next two operands hold data that no value list can express: a type number without
  // a name, a BOOL byte of 2 where lists take only 0 and 1, and three bytes that do not fill one
  // int32. They come back unchanged only if the raw bytes are written.
  const uint32_t unknownType = b.addOperand(static_cast<OperandType>(77), {2}).bytes({9, 8, 7});
  const uint32_t badBool = b.addOperand(OperandType::BOOL).bytes({2});
  const uint32_t ragged = b.addOperand(OperandType::TENSOR_INT32, {1}).bytes({1, 2, 3});
  const uint32_t output = b.addOperand(OperandType::TENSOR_QUANT8, {1, 0, 4, 2}, 0.5f, 3);
  // Together the operations cover the two ways of writing a type: by name for CONV_2D and
  // OEM_SPLIT, by number for 12345. Two of them have an empty output list, which has to survive
  // the round trip as well.
  b.addOperation(OperationType::CONV_2D, {input, filter, large, odd, half, flags}, {output})
      .addOperation(static_cast<OperationType>(12345),
                    {shorts, unsignedShorts, count, beta, flag, left, custom, unknownType, badBool, ragged},
                    {})
      .addOperation(OperationType::OEM_SPLIT, {output}, {})
      .inputs({input})
      .outputs({output});
  return b.build();
}

TEST(JsonModelTest, WriteThenReadGivesBackTheSameModel) {
  const Model model = everyKindOfOperand();
  const std::string text = writeJsonModel(model);
  const ModelFile back = parseJsonModel(text);
  EXPECT_TRUE(back.model == model);
  // Small constants stay readable; large or inexact ones travel as bytes.
  EXPECT_THAT(text, HasSubstr("\"channelScales\""));
  EXPECT_THAT(text, HasSubstr("\"originalDimensions\""));
  EXPECT_THAT(text, HasSubstr("\"omitted\":true"));
  // A type without a known name is written as its bare number, and the reader accepts a number in
  // place of a name.
  EXPECT_THAT(text, HasSubstr("{\"type\":77,"));
  EXPECT_THAT(text, HasSubstr("{\"type\":12345,"));
  EXPECT_THAT(text, HasSubstr("{\"type\":\"OEM_SPLIT\","));
  // The format comes first, and every operand and operation has a line of its own.
  EXPECT_EQ(text.rfind("{\n  \"format\": \"kreo-model\",\n  \"version\": 1,\n", 0), 0u);
  // The fixed 10 covers the lines that belong to neither an operand nor an operation. With 17
  // operands and 3 operations the text has 30 line ends. A change to the writer's layout, or a new
  // top-level line, has to be matched here.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(lines, model.operands.size() + model.operations.size() + 10);
  EXPECT_THAT(text, HasSubstr("\"base64\""));
  // NaN compares unequal to itself, so compare the inexact constant byte by byte as well.
  EXPECT_EQ(back.model.operands[3].data, model.operands[3].data);
}

TEST(JsonModelTest, FloatListsAndScalesReadBackBitForBit) {
  // Short decimal forms must still name exactly the stored value: random float bit patterns,
  // and every half-precision pattern, in lists short enough to be written as numbers.
  GraphBuilder b;
  // The fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int operand = 0; operand < 64; ++operand) {
    std::vector<float> values;
    while (values.size() < 32) {
      const uint32_t bits = static_cast<uint32_t>(random());
      float value;
      std::memcpy(&value, &bits, sizeof value);
      // Infinities and NaN are drawn again rather than kept, since one of them would push the
      // whole list into base64 and defeat the check at the end.
      if (std::isfinite(value)) values.push_back(value);
    }
    // The first value also serves as the scale, so scales go through the same random patterns as
    // list elements. The type is not a quantized one, so a negative or extremely small scale does
    // not make the operand invalid.
    b.addOperand(OperandType::TENSOR_FP32, {32}, values[0], 0).floatData(values);
  }
  for (uint32_t first = 0; first < 65536; first += 32) {
    std::vector<uint16_t> halves;
    for (uint32_t bits = first; bits < first + 32; ++bits) {
      // A half-precision value whose five exponent bits are all set is an infinity or a NaN. Those
      // patterns fill 0x7c00 to 0x7fff and 0xfc00 to 0xffff, whole blocks of 32, so a block is
      // either kept in full or left out entirely.
      if ((bits & 0x7c00u) != 0x7c00u) halves.push_back(static_cast<uint16_t>(bits));
    }
    if (!halves.empty()) {
      b.addOperand(OperandType::TENSOR_FLOAT16, {static_cast<uint32_t>(halves.size())}).uint16Data(halves);
    }
  }
  const Model model = b.build();
  const std::string text = writeJsonModel(model);
  // Without this check the comparison below would prove little: base64 carries the bits unchanged,
  // and the decimal forms would never be tested.
  EXPECT_EQ(text.find("base64"), std::string::npos);
  EXPECT_TRUE(parseJsonModel(text).model == model);
}

// JSON text has to be UTF-8, and the byte 0xff never occurs in it. The writer puts U+FFFD in its
// place, which is EF BF BD in UTF-8, so such a name does not come back as it was, while the file
// stays readable. The letter after each escape must not be a hex digit, or C++ would take it as
// part of the escape.
TEST(JsonModelTest, NamesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  GraphBuilder b;
  b.addOperand(OperandType::TENSOR_FP32, {1}).name("x\xffy");
  const ModelFile back = parseJsonModel(writeJsonModel(b.build()));
  EXPECT_EQ(back.model.operands[0].name, "x\xef\xbf\xbdy");
}

TEST(JsonModelTest, ExamplesSurviveARoundTrip) {
  const ModelFile file = parseJsonModel(kConvolution);
  ModelFile changed = file;
  // The second example differs from the first in its optional parts: an output without values, no
  // tolerance, and explicit output extents. Keeping both in one file shows that the writer treats
  // each example on its own.
  changed.examples.push_back(file.examples[0]);
  changed.examples[1].name = "not compared";
  changed.examples[1].outputs[7] = std::nullopt;
  changed.examples[1].tolerance.reset();
  changed.examples[1].outputDimensions[7] = {1, 2, 2, 3};
  const ModelFile back = parseJsonModel(writeJsonModel(changed.model, changed.examples));
  EXPECT_TRUE(back.model == file.model);
  EXPECT_EQ(back.examples, changed.examples);
}

TEST(JsonModelTest, TheThreeDataFormsGiveTheSameBytes) {
  testing::TempDir folder;
  // Bytes 4 to 15 of the file are the three int32 values 7, -1 and 65536.
  std::string blob = "head";
  // The 12 bytes are 07 00 00 00, ff ff ff ff and 00 00 01 00, the same ones that the base64 form
  // spells out. The text around them in the file makes a reader that ignores offset or length
  // fail.
  const std::vector<uint8_t> values = int32Bytes({7, -1, 65536});
  blob.append(values.begin(), values.end());
  blob += "tail";
  folder.write("weights/w.bin", blob);
  const char* forms[] = {
      R"([7, -1, 65536])",
      R"({"base64": "BwAAAP////8AAAEA"})",
      R"({"file": "weights/w.bin", "offset": 4, "length": 12})",
      R"({"file": "./weights/../weights/w.bin", "offset": 4, "length": 12})",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const std::string text = std::string(R"({"format": "kreo-model", "version": 1,
        "operands": [{"type": "TENSOR_INT32", "dimensions": [3], "data": )") + form +
                             R"(}], "operations": []})";
    // The model file is rewritten for each form in the folder that holds weights, because file
    // references are resolved from the model file's own folder. The last form passes through ".."
    // but ends inside that folder, so it is accepted.
    folder.write("model.json", text);
    const ModelFile file = readJsonModel(folder.file("model.json"));
    EXPECT_EQ(file.model.operands[0].data, values);
  }
}

TEST(JsonModelTest, ElementTypesTakeTheirOwnValueForms) {
  struct Case {
    const char* type;
    const char* list;
    std::vector<uint8_t> bytes;
  };
  // The expected bytes are little-endian: -2 in 16 bits is 0xfffe, stored as fe ff. For half
  // precision, 65504 is 0x7bff, the largest finite value. 1.00048828125 is 1 + 2^-11, exactly
  // between 0x3c00 and 0x3c01, and goes to 0x3c00, whose last bit is 0.
  const Case cases[] = {
      {"TENSOR_QUANT8", "[0, 255]", {0, 255}},
      {"TENSOR_QUANT8_SIGNED", "[-128, 127]", {0x80, 0x7f}},
      {"TENSOR_BOOL8", "[true, false, 1, 0]", {1, 0, 1, 0}},
      {"TENSOR_QUANT16_ASYMM", "[65535]", {0xff, 0xff}},
      {"TENSOR_QUANT16_SYMM", "[-2]", {0xfe, 0xff}},
      {"SCALAR_UNSIGNED_INT32", "[4294967295]", {0xff, 0xff, 0xff, 0xff}},
      {"TENSOR_FLOAT16", "[1.0, -2, 65504]", {0x00, 0x3c, 0x00, 0xc0, 0xff, 0x7b}},
      {"TENSOR_FLOAT16", "[1.00048828125]", {0x00, 0x3c}},  // halfway: rounds to even
      {"TENSOR_FP32", "[1.5]", floatBytes({1.5f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.list);
    // Quantized types carry a scale: values alone could not say what they mean.
    const std::string text = std::string(R"({"format": "kreo-model", "version": 1,
        "operands": [{"type": ")") + c.type + R"(", "scale": 1, "data": )" + c.list +
                             R"(}], "operations": []})";
    EXPECT_EQ(parseJsonModel(text).model.operands[0].data, c.bytes);
  }
}

// Wraps operand text in an otherwise valid model without operations. The rest is pasted in right
// after the operations list, so it has to begin with a comma.
std::string modelWith(const std::string& operands, const std::string& rest = "") {
  return R"({"format": "kreo-model", "version": 1, "operands": [)" + operands +
         R"(], "operations": [])" + rest + "}";
}

// Two operands of two floats each, without data, so that cases can use operand 0 as the graph
// input and operand 1 as the output. Index 2 is then the first that does not exist.
const std::string kTwoOperands =
    R"({"type": "TENSOR_FP32", "dimensions": [2]}, {"type": "TENSOR_FP32", "dimensions": [2]})";

TEST(JsonModelTest, EachProblemIsOneErrorNamingItsPlace) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Each message only has to occur within the error, so it may stop before a part that can change,
  // such as the size limit. The figures follow from the input: 65536 * 65536 floats of 4 bytes
  // take 17179869184 bytes, 3000000000 exceeds a signed 32-bit integer, and 1e39 exceeds the
  // largest float, about 3.4e38. An example's outputDimensions of [3] replaces the operand's own
  // extent of 2, hence "expected 3 values".
  const Case cases[] = {
      {"{\"format\": \"kreo-model\", ", "invalid JSON: parse error at line 1"},
      {"[1, 2]", "model: expected an object"},
      {"[1e400]", "invalid JSON: number overflow parsing '1e400'"},
      {R"({"format": "other", "version": 1, "operands": [], "operations": []})",
       "format: expected \"kreo-model\""},
      {R"({"format": "kreo-model", "version": 2, "operands": [], "operations": []})",
       "version: expected 1"},
      {R"({"format": "kreo-model", "version": 1, "operations": []})", "operands: expected a list"},
      {modelWith("", R"(, "colour": 1)"), "model: unknown key \"colour\""},
      {modelWith(R"({"dimensions": [1]})"), "operands[0]: missing \"type\""},
      {modelWith(R"({"type": "TENSOR_QUANT9"})"),
       "operands[0].type: unknown operand type \"TENSOR_QUANT9\""},
      {modelWith(R"({"type": -3})"), "operands[0].type: expected a type name or a non-negative number"},
      {modelWith(kTwoOperands + R"(, {"type": "TENSOR_FP32"}, {"type": "TENSOR_FP32", "dimensions": [1, -2]})"),
       "operands[3].dimensions: expected a list of non-negative integers"},
      {modelWith(R"({"type": "TENSOR_FP32", "dimensions": [1.5]})"),
       "operands[0].dimensions: expected a list of non-negative integers"},
      {modelWith(R"({"type": "TENSOR_FP32", "dimensions": [1, 2], "originalDimensions": [1]})"),
       "operands[0].originalDimensions: expected 2 extents"},
      {modelWith(R"({"type": "TENSOR_FP32", "dimension": [1]})"),
       "operands[0]: unknown key \"dimension\""},
      {modelWith(R"({"type": "TENSOR_QUANT8", "scale": "big"})"), "operands[0].scale: expected a number"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "channelScales": [0.5, null]})"),
       "operands[0].channelScales[1]: expected a number"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "zeroPoint": 3000000000})"),
       "operands[0].zeroPoint: expected a 32-bit integer"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "data": [1, 256]})"),
       "operands[0].data[1]: expected an integer from 0 to 255"},
      {modelWith(R"({"type": "TENSOR_INT32", "data": [1, 2.5]})"),
       "operands[0].data[1]: expected an integer from -2147483648 to 2147483647"},
      {modelWith(R"({"type": "TENSOR_BOOL8", "data": [2]})"), "operands[0].data[0]: expected true, false, 0 or 1"},
      {modelWith(R"({"type": "TENSOR_FP32", "data": ["x"]})"), "operands[0].data[0]: expected a number"},
      {modelWith(R"({"type": "TENSOR_FP32", "data": [1, 1e39]})"),
       "operands[0].data[1]: expected a number in single precision"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "scale": -1e300})"),
       "operands[0].scale: expected a number in single precision"},
      {modelWith(R"({"type": 99, "data": [1]})"), "operands[0].data[0]: this operand type has no list form"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "data": {"base64": "AAA"}})"),
       "operands[0].data.base64: base64 text length is not a multiple of 4"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "data": {"base64": "A=AA"}})"),
       "operands[0].data.base64: invalid base64 character at position 1"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "data": "AAAA"})"),
       "operands[0].data: expected a list of values, {\"base64\": ...} or {\"file\": ...}"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "data": {"file": "w.bin"}})"),
       "operands[0].data: file references need the model file's folder"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "omitted": true, "data": [1]})"),
       "operands[0].data: an omitted operand carries no data"},
      // Quantization that cannot describe the values, and sizes beyond the limit.
      {modelWith(R"({"type": "TENSOR_QUANT8", "scale": 0.5, "zeroPoint": 300})"),
       "operands[0]: zero point 300 lies outside 0..255 of TENSOR_QUANT8"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "scale": 0.5, "zeroPoint": -1})"),
       "operands[0]: zero point -1 lies outside 0..255"},
      {modelWith(R"({"type": "TENSOR_QUANT8_SIGNED", "scale": 0.5, "zeroPoint": 128})"),
       "operands[0]: zero point 128 lies outside -128..127"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "scale": 0, "zeroPoint": 0})"),
       "operands[0]: scale 0 is not a positive number"},
      {modelWith(R"({"type": "TENSOR_QUANT8", "dimensions": [2]})"),
       "operands[0]: a TENSOR_QUANT8 operand without quantization"},
      {modelWith(R"({"type": "TENSOR_FP32", "dimensions": [65536, 65536]})"),
       "operands[0]: the operand (TENSOR_FP32 65536x65536) takes 17179869184 bytes, more than"},
      {modelWith(kTwoOperands, R"(, "inputs": [0, 2])"), "inputs[1]: operand 2 does not exist (2 operands)"},
      {R"({"format": "kreo-model", "version": 1, "operands": [], "operations": [{"type": "CONV_3D", "inputs": [], "outputs": []}]})",
       "operations[0].type: unknown operation type \"CONV_3D\""},
      {R"({"format": "kreo-model", "version": 1, "operands": [], "operations": [{"type": "ADD", "inputs": []}]})",
       "operations[0]: missing \"outputs\""},
      {modelWith(kTwoOperands, R"(, "inputs": [0], "outputs": [1], "examples": [{"inputs": {}}])"),
       "examples[0].inputs: no value for graph input 0"},
      {modelWith(kTwoOperands, R"(, "inputs": [0], "outputs": [1], "examples": [{"inputs": {"1": [1, 2]}}])"),
       "examples[0].inputs: \"1\" is not the index of a graph input"},
      {modelWith(kTwoOperands, R"(, "inputs": [0], "outputs": [1], "examples": [{"inputs": {"0": [1]}}])"),
       "examples[0].inputs.0: expected 2 values, found 1"},
      {modelWith(kTwoOperands, R"(, "inputs": [0], "outputs": [1], "examples": [{"inputs": {"0": [1, 2]}, "outputs": {"1": [1, 2]}, "outputDimensions": {"1": [3]}}])"),
       "examples[0].outputs.1: expected 3 values, found 2"},
      {modelWith(kTwoOperands, R"(, "inputs": [0], "outputs": [1], "examples": [{"inputs": {"0": [1, 2]}, "tolerance": -1}])"),
       "examples[0].tolerance: expected a non-negative number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // Parsing from text gives the reader no folder, which is why even a well-formed file
      // reference is an error in this table.
      parseJsonModel(c.text);
      ADD_FAILURE() << "no error";
    } catch (const JsonModelError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      // The message must stay on one line, including when it wraps the JSON library's own parse
      // error.
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
  }
}

TEST(JsonModelTest, FileReferencesStayInsideTheModelFolderAndTheFile) {
  testing::TempDir folder;
  // Both files have the same content, so a reference that wrongly reached the outer one could not
  // be noticed from the bytes; the cases rely on the error alone.
  folder.write("outside.bin", "0123456789");
  folder.write("models/w.bin", "0123456789");
  const std::string model = folder.file("models/model.json");
  // A link inside the folder that points out of it is refused like the path it names.
  std::filesystem::create_symlink(folder.file("outside.bin"), folder.file("models/link.bin"));
  struct Case {
    const char* reference;
    const char* message;
  };
  // The table below stores only a pointer into this string, so it must be a named variable that
  // outlives the loop. The path leads to a file inside the folder and is refused all the same,
  // because it is absolute.
  const std::string absolute = "{\"file\": \"" + folder.file("models/w.bin") + "\"}";
  // The slice cases sit at the edges of a 10-byte file: 4 + 7 = 11 is one byte too many. With
  // offset 1 and length 2^64 - 1 the sum wraps round to 0 in 64 bits, so a check that simply added
  // the two would let it through.
  const Case cases[] = {
      {R"({"file": "../outside.bin"})", "lies outside the model file's folder"},
      {R"({"file": "link.bin"})", "\"link.bin\" lies outside the model file's folder"},
      {R"({"file": "sub/../../outside.bin"})", "lies outside the model file's folder"},
      {absolute.c_str(), "the path must be relative to the model file's folder"},
      {R"({"file": "missing.bin"})", "\"missing.bin\": cannot open"},
      {R"({"file": "w.bin", "offset": 11})", "offset 11 lies beyond the 10 bytes of the file"},
      {R"({"file": "w.bin", "offset": 4, "length": 7})", "lie beyond the 10 bytes of the file"},
      {R"({"file": "w.bin", "offset": 1, "length": 18446744073709551615})", "lie beyond the 10 bytes"},
      {R"({"file": "w.bin", "offset": -1})", "data.offset: expected a non-negative integer"},
      {R"({"file": "w.bin", "size": 3})", "unknown key \"size\""},
      // Not regular files: never read (a folder would claim 2^63 bytes, a FIFO would block).
      {R"({"file": "."})", "it is a folder, not a regular file"},
      {R"({"file": "fifo.bin"})", "it is a FIFO, not a regular file"},
  };
  // The FIFO must exist before the loop reaches its case. Opening one for reading waits for a
  // writer and none ever comes, so the reader has to look at the file type first; otherwise the
  // test would hang rather than fail.
  ASSERT_EQ(::mkfifo(folder.file("models/fifo.bin").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    // Each round overwrites the same model file, so the reference under test is the only thing
    // that changes. The scale is there because a TENSOR_QUANT8 operand without quantization is an
    // error of its own.
    folder.write("models/model.json",
                 modelWith(std::string(R"({"type": "TENSOR_QUANT8", "scale": 1, "data": )") + c.reference + "}"));
    try {
      readJsonModel(model);
      ADD_FAILURE() << "no error";
    } catch (const JsonModelError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      EXPECT_THAT(error.what(), HasSubstr("operands[0].data"));
      EXPECT_THAT(error.what(), HasSubstr(model));  // the file is named first
    }
  }
  // The whole file, and an empty slice at its very end, are within bounds.
  folder.write("models/model.json", modelWith(R"({"type": "TENSOR_QUANT8", "scale": 1, "data": {"file": "w.bin"}},
      {"type": "TENSOR_QUANT8", "scale": 1, "data": {"file": "w.bin", "offset": 10, "length": 0}})"));
  // Offset 10 equals the file size and is allowed with length 0, while offset 11 in the table
  // above is not. The empty slice yields data that is present but has zero bytes.
  const ModelFile file = readJsonModel(model);
  EXPECT_EQ(file.model.operands[0].data->size(), 10u);
  EXPECT_EQ(file.model.operands[1].data->size(), 0u);
}

TEST(JsonModelTest, DamagedTextIsAnErrorNeverACrash) {
  const std::string text = kConvolution;
  // Every prefix of a valid file, and the file with single characters changed.
  for (size_t length = 0; length < text.size(); ++length) {
    // The text ends with the brace that closes the whole object, so each shorter piece is
    // incomplete JSON. The loop stops one short of the full length, which would parse.
    EXPECT_THROW(parseJsonModel(text.substr(0, length)), JsonModelError) << length;
  }
  size_t errors = 0;
  for (size_t i = 0; i < text.size(); i += 3) {
    // The characters are picked to upset different parts of the syntax: a digit, a quote, a sign
    // and an opening brace. Some changes leave a valid file, for instance a digit changed within a
    // value, so errors are counted rather than demanded. An exception of another kind is not
    // caught here and fails the test.
    for (char replacement : {'9', '"', '-', '{'}) {
      std::string changed = text;
      changed[i] = replacement;
      try {
        parseJsonModel(changed);
      } catch (const JsonModelError&) {
        ++errors;
      }
    }
  }
  EXPECT_GT(errors, 0u);
  // Random edits with awkward tokens: each result is an error or a model that round-trips.
  const char* tokens[] = {"-1", "1e40", "1e400", "null", "true", "\"x\"", "{}", "[]", "4294967296",
                          "-9223372036854775809", "18446744073709551615", "0.5", "\"\\u0000\"", "\xff"};
  std::mt19937 random(11);
  size_t accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::string changed = text;
    // Makes one, two or three edits, depending on the trial. Each one replaces up to three
    // characters with a token; with zero characters it is a pure insertion. A count that runs past
    // the end of the text is cut off by replace, and the position itself is always below the size.
    for (int i = 0; i <= trial % 3; ++i) {
      const size_t position = random() % changed.size();
      changed.replace(position, random() % 4, tokens[random() % std::size(tokens)]);
    }
    try {
      const ModelFile file = parseJsonModel(changed);
      // An edited text that still parses must describe a model the writer can express, so it is
      // written out and read again.
      EXPECT_TRUE(parseJsonModel(writeJsonModel(file.model, file.examples)).model == file.model);
      ++accepted;
    } catch (const JsonModelError&) {
    }
  }
  // Guards the loop itself: if no edited text were accepted, the round-trip check above would
  // never have run.
  EXPECT_GT(accepted, 0u);
  // Deep nesting must not exhaust the stack, neither unclosed nor closed.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The first half of the text is 200000 opening brackets with nothing closing them. The full text
  // is valid JSON, so it gets past the syntax and fails only because the top level is a list.
  EXPECT_THROW(parseJsonModel(deep.substr(0, 200000)), JsonModelError);
  EXPECT_THAT([&] { parseJsonModel(deep); },
              ::testing::ThrowsMessage<JsonModelError>(HasSubstr("model: expected an object")));
  // Here the nesting sits inside a value list, where the element reader meets it: the first
  // element is itself a list, not an integer. The message names that element without descending
  // into it.
  const std::string nestedData = modelWith(R"({"type": "TENSOR_QUANT8", "data": [)" + deep + "]}");
  EXPECT_THAT([&] { parseJsonModel(nestedData); },
              ::testing::ThrowsMessage<JsonModelError>(HasSubstr("operands[0].data[0]: expected an integer")));
}

TEST(JsonModelTest, MissingAndUnwritableFilesAreErrors) {
  testing::TempDir folder;
  EXPECT_THROW(readJsonModel(folder.file("none.json")), JsonModelError);
  // The writer does not create missing folders; it reports the failure with the same exception
  // type as the reader.
  EXPECT_THROW(writeJsonModelFile(folder.file("no/such/folder/m.json"), Model{}), JsonModelError);
  // Uses the model with the awkward operands again, this time through a file on disk, so that the
  // file functions are held to the same exactness as the text ones.
  const Model model = everyKindOfOperand();
  writeJsonModelFile(folder.file("m.json"), model);
  EXPECT_TRUE(readJsonModel(folder.file("m.json")).model == model);
}

TEST(JsonModelTest, OutputsCompareWithTheExampleTolerance) {
  struct Case {
    OperandType type;
    std::optional<double> tolerance;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> actual;
    bool passed;
    double largest;
    size_t mismatches;
  };
  // Without a tolerance, quantized outputs must match exactly, while floats get a small allowance:
  // at 1000 a difference of 0.005 passes and 0.02 does not. The signed case tells the types apart:
  // 0x80 and 0x7f are -128 and 127, 255 apart, but read as unsigned they would differ by 1 and
  // pass. A NaN where a number is expected counts as an infinite difference.
  const Case cases[] = {
      {OperandType::TENSOR_QUANT8, std::nullopt, {1, 2, 3}, {1, 2, 3}, true, 0.0, 0},
      {OperandType::TENSOR_QUANT8, std::nullopt, {1, 2, 3}, {1, 3, 3}, false, 1.0, 1},
      {OperandType::TENSOR_QUANT8, 1.0, {1, 2, 3}, {2, 3, 3}, true, 1.0, 0},
      {OperandType::TENSOR_QUANT8_SIGNED, 1.0, {0x80, 0x7f}, {0x7f, 0x80}, false, 255.0, 2},
      {OperandType::TENSOR_FP32, std::nullopt, floatBytes({1000.0f}), floatBytes({1000.005f}), true,
       static_cast<double>(1000.005f) - 1000.0, 0},
      {OperandType::TENSOR_FP32, std::nullopt, floatBytes({1000.0f}), floatBytes({1000.02f}), false,
       static_cast<double>(1000.02f) - 1000.0, 1},
      {OperandType::TENSOR_FP32, std::nullopt, floatBytes({1.0f}), floatBytes({NAN}), false, INFINITY, 1},
  };
  for (const Case& c : cases) {
    const OutputComparison result = compareOutput(c.type, c.tolerance, c.expected, c.actual);
    EXPECT_EQ(result.passed, c.passed);
    // Infinity needs an exact comparison, because EXPECT_NEAR would subtract infinity from
    // infinity and get NaN, which is within no bound. The finite cases take their expected
    // difference from the stored float, since 1000.005 has no exact single-precision form.
    if (std::isinf(c.largest)) {
      EXPECT_EQ(result.largestDifference, c.largest);
    } else {
      EXPECT_NEAR(result.largestDifference, c.largest, 1e-6);
    }
    // mismatches counts only elements beyond the tolerance, while largestDifference is reported
    // either way: the third case passes with a largest difference of 1 and no mismatches.
    EXPECT_EQ(result.mismatches, c.mismatches);
    EXPECT_TRUE(result.problem.empty());
  }
  // Lengths that differ leave nothing sensible to compare element by element, so the result fails
  // and problem says why. For outputs of equal length problem stays empty, even when the values do
  // not match.
  const OutputComparison shorter = compareOutput(OperandType::TENSOR_QUANT8, 0.0, {1, 2}, {1});
  EXPECT_FALSE(shorter.passed);
  EXPECT_EQ(shorter.problem, "expected 2 bytes, got 1");
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
