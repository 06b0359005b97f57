// The shared networks of $KREO_MODELS read into host graphs of the expected outline, with the
// graph inputs and outputs of their description, and survive a JSON round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/TfliteModel.h"

namespace kreo {
namespace runtime {
namespace {

// Checks networks read from the folder that the KREO_MODELS environment variable names. The
// parameterized suite skips when the folder is absent; otherwise it reads the file of each table
// row and compares its operations, graph inputs and outputs, operand order and JSON round trip.
// The detail tests sit outside that fixture, so each looks for its own file and skips by itself.
// An unset variable is replaced here before it can reach the std::string constructor as a null
// pointer, which would be undefined.
std::string modelsFolder() {
  const char* folder = std::getenv("KREO_MODELS");
  return folder ? folder : "";
}

struct Network {
  const char* file;
  // Matched position by position from operation 0; the model may go on after them.
  std::vector<OperationType> firstOperations;
  // Looked for at any position, so their order and number don't matter.
  std::vector<OperationType> alsoContains;
  size_t inputs;
  // An input of {1, 128, 128, 3} is compared as {1, 128, 128}.
  std::vector<uint32_t> inputShape;   // of every input but the last extent (split_concat varies)
  OperandType outputType;
  std::vector<uint32_t> outputShape;  // of the first output
  size_t outputs;
};

const Network kNetworks[] = {
    {"mobilenet_v1_0.25_128_quant.tflite",
     {OperationType::CONV_2D, OperationType::DEPTHWISE_CONV_2D},
     {OperationType::AVERAGE_POOL_2D, OperationType::RESHAPE, OperationType::SOFTMAX},
     1, {1, 128, 128}, OperandType::TENSOR_QUANT8, {1, 1001}, 1},
    {"mobilenet_v2_1.0_224_quant.tflite",
     {OperationType::CONV_2D, OperationType::DEPTHWISE_CONV_2D, OperationType::CONV_2D},
     {OperationType::ADD, OperationType::SOFTMAX},
     1, {1, 224, 224}, OperandType::TENSOR_QUANT8, {1, 1001}, 1},
    {"tf2_mobilenet_v2_1.0_224_ptq.tflite",
     {OperationType::DEQUANTIZE, OperationType::QUANTIZE, OperationType::CONV_2D},
     {OperationType::MEAN, OperationType::ADD},
     1, {1, 224, 224}, OperandType::TENSOR_QUANT8, {1, 1001}, 1},
    {"deeplabv3_mnv2_dm05_pascal_quant.tflite",
     {OperationType::CONV_2D, OperationType::DEPTHWISE_CONV_2D},
     {OperationType::CONCATENATION, OperationType::RESIZE_BILINEAR, OperationType::ARGMAX},
     1, {1, 513, 513}, OperandType::TENSOR_INT32, {1, 513, 513}, 1},
    {"split_concat.tflite", {OperationType::CONCATENATION, OperationType::SPLIT}, {},
     3, {1, 8, 8}, OperandType::TENSOR_QUANT8, {1, 8, 8, 1}, 5},
    {"mobilenet_quant_v1_224_head_layers.tflite",
     {OperationType::CONV_2D, OperationType::RESHAPE, OperationType::SOFTMAX}, {},
     1, {1, 1, 1}, OperandType::TENSOR_QUANT8, {1, 1001}, 1},
};

class SharedNetworksTest : public ::testing::TestWithParam<Network> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the body can rely on the folder
  // being there.
  void SetUp() override {
    if (modelsFolder().empty() || !std::filesystem::is_directory(modelsFolder())) {
      GTEST_SKIP() << "no shared networks folder (KREO_MODELS=" << modelsFolder() << ")";
    }
  }
};

TEST_P(SharedNetworksTest, ReadsWithTheExpectedOutline) {
  const Network& network = GetParam();
  // SetUp looked at the folder alone, so a single absent file is not skipped here as it is in the
  // detail tests.
  const Model model = readTfliteModel(modelsFolder() + "/" + network.file);
  EXPECT_EQ(model.validate(), "");
  // Fatal on failure, because the loop below indexes the model's operations up to this length.
  ASSERT_GE(model.operations.size(), network.firstOperations.size());
  for (size_t i = 0; i < network.firstOperations.size(); ++i) {
    EXPECT_EQ(model.operations[i].type, network.firstOperations[i]) << "operation " << i;
  }
  for (OperationType type : network.alsoContains) {
    EXPECT_TRUE(std::any_of(model.operations.begin(), model.operations.end(),
                            [&](const ModelOperation& op) { return op.type == type; }))
        << vorn::tessel::operationTypeName(type);
  }

  ASSERT_EQ(model.inputs.size(), network.inputs);
  for (uint32_t input : model.inputs) {
    const ModelOperand& operand = model.operands[input];
    EXPECT_EQ(operand.type, OperandType::TENSOR_QUANT8);
    // Must stop the test when it fails: the next check steps back from end(), which is invalid on
    // an empty dimension list.
    ASSERT_EQ(operand.dimensions.size(), 4u);
    EXPECT_EQ(std::vector<uint32_t>(operand.dimensions.begin(), operand.dimensions.end() - 1),
              network.inputShape);
    EXPECT_TRUE(operand.quantization.has_value());
    // A graph input gets its values at execution, so it must not carry constant data.
    EXPECT_FALSE(operand.data.has_value());
  }
  // Fatal as well, since outputs[0] is read next.
  ASSERT_EQ(model.outputs.size(), network.outputs);
  const ModelOperand& output = model.operands[model.outputs[0]];
  EXPECT_EQ(output.type, network.outputType);
  EXPECT_EQ(output.dimensions, network.outputShape);

  // Every operation's inputs are graph inputs, constants or results of earlier operations.
  std::vector<bool> ready(model.operands.size(), false);
  for (uint32_t input : model.inputs) ready[input] = true;
  for (size_t i = 0; i < model.operands.size(); ++i) {
    // An omitted operand is produced by no operation, so it has to count as ready or its reader
    // would fail the check.
    if (model.operands[i].data || model.operands[i].omitted) ready[i] = true;
  }
  for (size_t i = 0; i < model.operations.size(); ++i) {
    for (uint32_t input : model.operations[i].inputs) {
      EXPECT_TRUE(ready[input]) << "operation " << i << " reads operand " << input << " before it exists";
    }
    // Marked only after the inputs were checked, so an operation that reads its own result is
    // reported too.
    for (uint32_t out : model.operations[i].outputs) ready[out] = true;
  }

  // The comparison covers the whole model, including parts the outline above doesn't look at.
  const ModelFile back = parseJsonModel(writeJsonModel(model));
  EXPECT_TRUE(back.model == model);
}

INSTANTIATE_TEST_SUITE_P(Networks, SharedNetworksTest, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<Network>& info) {
                           std::string name = info.param.file;
                           // Cuts at the last dot, because names hold dots of their own:
                           // "mobilenet_v1_0.25_128_quant.tflite" ends up as
                           // "mobilenet_v1_0_25_128_quant".
                           name = name.substr(0, name.rfind('.'));
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs distinct names, so two files must not differ in punctuation
                           // alone. The cast matters because isalnum is undefined for negative
                           // char values.
                           std::replace_if(name.begin(), name.end(),
                                           [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return name;
                         });

TEST(SharedNetworksDetailTest, PostTrainingQuantizedFiltersArePerChannel) {
  const std::string path = modelsFolder() + "/tf2_mobilenet_v2_1.0_224_ptq.tflite";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  const Model model = readTfliteModel(path);
  size_t perChannel = 0;
  for (const ModelOperation& op : model.operations) {
    if (op.type != OperationType::CONV_2D && op.type != OperationType::DEPTHWISE_CONV_2D) continue;
    const ModelOperand& filter = model.operands[op.inputs[1]];
    ASSERT_EQ(filter.type, OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL);
    // One scale per output channel: dimension 0 of a filter, 3 of a depthwise filter.
    const size_t channelDimension = op.type == OperationType::CONV_2D ? 0 : 3;
    // With at(), a filter of too few dimensions throws instead of reading past the end.
    EXPECT_EQ(filter.channelScales.size(), filter.dimensions.at(channelDimension));
    EXPECT_TRUE(std::all_of(filter.channelScales.begin(), filter.channelScales.end(),
                            [](float s) { return s > 0.0f; }));
    const ModelOperand& bias = model.operands[op.inputs[2]];
    EXPECT_EQ(bias.type, OperandType::TENSOR_INT32);
    // Each channel has its own filter scale, so no single scale fits the bias. The quantization
    // must still be present, as scale 0 and zero point 0; an absent one would not compare equal.
    EXPECT_EQ(bias.quantization, (Quantization{0.0f, 0}));
    EXPECT_EQ(model.operands[op.inputs[0]].type, OperandType::TENSOR_QUANT8_SIGNED);
    ++perChannel;
  }
  // Keeps the test from passing when the loop matched few convolutions or none.
  EXPECT_GT(perChannel, 50u);
  // The network's uint8 ends re-quantize to and from int8 through real values.
  EXPECT_EQ(model.operands[model.operations[0].outputs[0]].type, OperandType::TENSOR_FP32);
  EXPECT_EQ(model.operands[model.operations[1].outputs[0]].type, OperandType::TENSOR_QUANT8_SIGNED);
}

TEST(SharedNetworksDetailTest, TheFirstClassifierInputHasItsDescribedQuantization) {
  const std::string path = modelsFolder() + "/mobilenet_v1_0.25_128_quant.tflite";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  const Model model = readTfliteModel(path);
  const ModelOperand& input = model.operands[model.inputs[0]];
  EXPECT_EQ(input.dimensions, (std::vector<uint32_t>{1, 128, 128, 3}));
  // With these values byte 0 stands for (0 - 128) / 128 = -1 and byte 255 for 127 / 128. The scale
  // is a power of two, so float equality is exact.
  EXPECT_EQ(input.quantization, (Quantization{1.0f / 128.0f, 128}));
}

TEST(SharedNetworksDetailTest, MutatedNetworksAreErrorsOrModelsNeverCrashes) {
  const std::string path = modelsFolder() + "/split_concat.tflite";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty read would leave the loop below with nothing to change.
  ASSERT_FALSE(good.empty());
  size_t refused = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> changed = good;
    // XOR with a nonzero constant changes whatever byte is there, so no round repeats the original
    // file. Each round starts from a new copy and differs from it in exactly one byte.
    changed[i] ^= 0xa5;
    try {
      const Model model = parseTfliteModel(changed.data(), changed.size());
      // Whatever reads as a model can be written out and read back.
      EXPECT_TRUE(parseJsonModel(writeJsonModel(model)).model == model) << "byte " << i;
    } catch (const TfliteModelError&) {
      // Only the reader's own error type counts as a refusal; another exception leaves the loop
      // and fails the test.
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
