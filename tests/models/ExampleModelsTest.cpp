// The example JSON models in tests/data/models read, and their expected outputs agree with a
// small reference evaluator written here from the operations' meaning on real values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "kreo/runtime/JsonModel.h"

namespace kreo {
namespace runtime {
namespace {

using Values = std::vector<double>;  // real values of a tensor

double scaleOf(const ModelOperand& o) { return o.quantization ? o.quantization->scale : 1.0; }
double zeroOf(const ModelOperand& o) { return o.quantization ? o.quantization->zeroPoint : 0.0; }

bool isQuantized(OperandType type) {
  return type == OperandType::TENSOR_QUANT8 || type == OperandType::TENSOR_QUANT8_SIGNED;
}

Values realValues(const ModelOperand& operand, const std::vector<uint8_t>& bytes) {
  Values values = elementValues(operand.type, bytes);
  if (isQuantized(operand.type) || operand.type == OperandType::TENSOR_INT32) {
    for (double& v : values) v = scaleOf(operand) * (v - zeroOf(operand));
  }
  return values;
}

// Real values stored the way the operand holds them: quantized types round half away from
// zero and saturate; the result is again real (the value the stored integer stands for).
Values store(const ModelOperand& operand, Values values) {
  if (!isQuantized(operand.type)) return values;
  const double low = operand.type == OperandType::TENSOR_QUANT8 ? 0 : -128;
  const double high = operand.type == OperandType::TENSOR_QUANT8 ? 255 : 127;
  for (double& v : values) {
    const double q = std::clamp(std::round(v / scaleOf(operand)) + zeroOf(operand), low, high);
    v = scaleOf(operand) * (q - zeroOf(operand));
  }
  return values;
}

int32_t scalar(const Model& m, uint32_t index) {
  return static_cast<int32_t>(elementValues(m.operands[index].type, *m.operands[index].data)[0]);
}

// The operations of the example models: 1x1 VALID CONV_2D with stride 1, ADD with the
// channel-wise broadcast, RELU6, QUANTIZE and DEQUANTIZE (both a plain store).
std::map<uint32_t, Values> evaluate(const Model& m, const ModelExample& example) {
  std::map<uint32_t, Values> real;
  for (const auto& [index, bytes] : example.inputs) real[index] = realValues(m.operands[index], bytes);
  auto valueOf = [&](uint32_t index) -> const Values& {
    if (real.count(index) == 0) real[index] = realValues(m.operands[index], *m.operands[index].data);
    return real[index];
  };
  for (const ModelOperation& op : m.operations) {
    const ModelOperand& output = m.operands[op.outputs[0]];
    Values result;
    switch (op.type) {
      case OperationType::CONV_2D: {
        EXPECT_EQ(scalar(m, op.inputs[3]), 2);  // VALID
        EXPECT_EQ(scalar(m, op.inputs[6]), 0);  // no activation
        const Values& in = valueOf(op.inputs[0]);
        const Values& filter = valueOf(op.inputs[1]);
        const Values& bias = valueOf(op.inputs[2]);
        const size_t depth = m.operands[op.inputs[0]].dimensions[3];
        const size_t channels = m.operands[op.inputs[1]].dimensions[0];
        for (size_t pixel = 0; pixel < in.size() / depth; ++pixel) {
          for (size_t c = 0; c < channels; ++c) {
            double sum = bias[c];
            for (size_t d = 0; d < depth; ++d) sum += in[pixel * depth + d] * filter[c * depth + d];
            result.push_back(sum);
          }
        }
        break;
      }
      case OperationType::ADD: {
        EXPECT_EQ(scalar(m, op.inputs[2]), 0);
        const Values& a = valueOf(op.inputs[0]);
        const Values& b = valueOf(op.inputs[1]);
        for (size_t i = 0; i < a.size(); ++i) result.push_back(a[i] + b[i % b.size()]);
        break;
      }
      case OperationType::RELU6:
        for (double v : valueOf(op.inputs[0])) result.push_back(std::clamp(v, 0.0, 6.0));
        break;
      case OperationType::QUANTIZE:
      case OperationType::DEQUANTIZE:
        result = valueOf(op.inputs[0]);
        break;
      default:
        ADD_FAILURE() << "the reference does not evaluate operation "
                      << static_cast<uint32_t>(op.type);
    }
    real[op.outputs[0]] = store(output, result);
  }
  return real;
}

std::string dataFolder() {
  const char* data = std::getenv("KREO_TEST_DATA");
  return std::string(data ? data : "tests/data") + "/models";
}

TEST(ExampleModelsTest, ExpectedOutputsAgreeWithTheReference) {
  struct Case {
    const char* file;
    size_t operations;
    size_t examples;
  };
  const Case cases[] = {{"conv1x1.json", 1, 2}, {"add_relu6.json", 2, 1}, {"quantize_dequantize.json", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ModelFile file = readJsonModel(dataFolder() + "/" + c.file);
    EXPECT_TRUE(file.model.validate().empty());
    EXPECT_EQ(file.model.operations.size(), c.operations);
    ASSERT_EQ(file.examples.size(), c.examples);
    for (const ModelExample& example : file.examples) {
      SCOPED_TRACE(example.name);
      const std::map<uint32_t, Values> real = evaluate(file.model, example);
      size_t compared = 0;
      for (const auto& [index, expected] : example.outputs) {
        if (!expected) continue;
        const ModelOperand& operand = file.model.operands[index];
        const Values want = realValues(operand, *expected);
        const Values& got = real.at(index);
        ASSERT_EQ(want.size(), got.size());
        // The tolerance counts stored steps: one step of a quantized output is its scale.
        const double steps = example.tolerance.value_or(0.0);
        for (size_t i = 0; i < want.size(); ++i) {
          const double bound = isQuantized(operand.type) ? scaleOf(operand) * (steps + 1e-6)
                                                         : 1e-5 * std::fabs(want[i]) + 1e-12;
          EXPECT_NEAR(got[i], want[i], bound) << "element " << i << " of operand " << index;
        }
        ++compared;
      }
      EXPECT_GT(compared, 0u);
    }
  }
}

TEST(ExampleModelsTest, TheOneByOneConvolutionIsExactWhereTheToleranceAllowsOneStep) {
  // The description's example leaves one step of tolerance; the reference needs none.
  const ModelFile file = readJsonModel(dataFolder() + "/conv1x1.json");
  const ModelExample& example = file.examples[0];
  const std::map<uint32_t, Values> real = evaluate(file.model, example);
  const Values want = realValues(file.model.operands[7], *example.outputs.at(7));
  EXPECT_EQ(real.at(7), want);
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
