// kreo demo: load the plug-in as a host does, show who it is, then compile and run a small
// quantized network the tool builds itself and check the DSP's answer against the tool's own
// arithmetic.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "ToolSupport.h"
#include "kreo/runtime/GraphBuilder.h"

namespace kreo {
namespace tool {
namespace {

using kreo::runtime::GraphBuilder;
using kreo::runtime::Model;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// Capability numbers the demo asks about.
constexpr uint32_t kFirstCapability = 0;
constexpr uint32_t kLastCapability = 15;
constexpr size_t kLatencyRuns = 10;
const std::vector<uint32_t> kDemoExtents = {1, 4, 4, 2};

struct DemoOptions {
  PluginOptions plugin;
  bool identityOnly = false;
};

// A tensor as the reference sees it: the stored values (integers for quantized types) and
// the quantization that gives them meaning.
struct Tensor {
  OperandType type = OperandType::TENSOR_FP32;
  float scale = 0.0f;
  int32_t zeroPoint = 0;
  std::vector<uint32_t> dimensions;
  std::vector<double> values;

  bool quantized() const { return type == OperandType::TENSOR_QUANT8; }
  double real(size_t i) const { return quantized() ? scale * (values[i] - zeroPoint) : values[i]; }
};

struct Stage;
using StageReference = std::function<Tensor(const Stage& stage, const Tensor& input)>;
// Appends the operands a layer takes after its data input (weights, bias, parameters).
using StageOperands = std::function<std::vector<uint32_t>(GraphBuilder& builder)>;

// One layer of the demo network: the operation, its output operand, the constant operands it
// takes after its data input, and what it computes. Element-wise layers take nothing more; a
// layer with weights (the convolution) appends its filter, bias and parameters in `operands`,
// states its `outputExtents`, and computes its `reference` over the whole tensor.
struct Stage {
  const char* name;
  OperationType operation;
  OperandType outputType;
  float outputScale;  // quantized outputs only
  int32_t outputZeroPoint;
  std::function<double(double)> realFunction;  // element-wise layers
  StageReference reference;
  StageOperands operands = nullptr;          // none: the data input alone
  std::vector<uint32_t> outputExtents = {};  // empty: those of the input
};

double roundHalfAway(double value) { return value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5); }

Tensor outputOf(const Stage& stage, const Tensor& input) {
  Tensor out{stage.outputType, stage.outputScale, stage.outputZeroPoint,
             stage.outputExtents.empty() ? input.dimensions : stage.outputExtents, {}};
  return out;
}

// Stores a real result in the output's form: quantized (rounded half away from zero and
// saturated) or as a float.
double stored(const Tensor& out, double real) {
  return out.quantized() ? std::clamp(roundHalfAway(real / out.scale) + out.zeroPoint, 0.0, 255.0)
                         : static_cast<double>(static_cast<float>(real));
}

Tensor elementWise(const Stage& stage, const Tensor& input) {
  Tensor out = outputOf(stage, input);
  for (size_t i = 0; i < input.values.size(); ++i) {
    out.values.push_back(stored(out, stage.realFunction(input.real(i))));
  }
  return out;
}

// The convolution layer: 3x3, SAME padding, stride 1, two channels in and out, no fused
// activation. Weights are deterministic and small (reals within +-1/16) so sums stay inside
// the output range; every scale is a power of two, so the reference's arithmetic is exact and
// the DSP must agree with it to the step.
constexpr uint32_t kConvChannels = 2;
constexpr uint32_t kConvKernel = 3;
constexpr float kConvInputScale = 0.0625f;        // the QUANTIZE layer's output
constexpr float kConvFilterScale = 1.0f / 1024;
constexpr int32_t kConvFilterZeroPoint = 128;

uint8_t convFilterCode(uint32_t o, uint32_t y, uint32_t x, uint32_t i) {
  return static_cast<uint8_t>(64 + (o * 7 + y * 5 + x * 3 + i * 11) % 129);
}

const std::vector<int32_t>& convBias() {
  static const std::vector<int32_t> kBias = {8192, -2048};  // 0.5 and -0.125 in units of input x filter scale
  return kBias;
}

std::vector<uint32_t> convOperands(GraphBuilder& builder) {
  std::vector<uint8_t> filter;
  for (uint32_t o = 0; o < kConvChannels; ++o)
    for (uint32_t y = 0; y < kConvKernel; ++y)
      for (uint32_t x = 0; x < kConvKernel; ++x)
        for (uint32_t i = 0; i < kConvChannels; ++i) filter.push_back(convFilterCode(o, y, x, i));
  const uint32_t filterOperand =
      builder
          .addOperand(OperandType::TENSOR_QUANT8, {kConvChannels, kConvKernel, kConvKernel, kConvChannels},
                      kConvFilterScale, kConvFilterZeroPoint)
          .uint8Data(filter)
          .index();
  const uint32_t biasOperand =
      builder.addOperand(OperandType::TENSOR_INT32, {kConvChannels}, kConvInputScale * kConvFilterScale, 0)
          .int32Data(convBias())
          .index();
  const int32_t kSamePadding = 1;
  return {filterOperand, biasOperand, builder.scalarInt32(kSamePadding), builder.scalarInt32(1),
          builder.scalarInt32(1), builder.scalarInt32(0)};
}

Tensor convolution(const Stage& stage, const Tensor& input) {
  Tensor out = outputOf(stage, input);
  const int height = static_cast<int>(input.dimensions[1]);
  const int width = static_cast<int>(input.dimensions[2]);
  const int pad = static_cast<int>(kConvKernel / 2);
  const double biasScale = static_cast<double>(kConvInputScale) * kConvFilterScale;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (uint32_t o = 0; o < kConvChannels; ++o) {
        double sum = convBias()[o] * biasScale;
        for (uint32_t ky = 0; ky < kConvKernel; ++ky) {
          for (uint32_t kx = 0; kx < kConvKernel; ++kx) {
            const int iy = y + static_cast<int>(ky) - pad;
            const int ix = x + static_cast<int>(kx) - pad;
            if (iy < 0 || iy >= height || ix < 0 || ix >= width) continue;
            for (uint32_t i = 0; i < kConvChannels; ++i) {
              const double weight =
                  kConvFilterScale * (convFilterCode(o, ky, kx, i) - kConvFilterZeroPoint);
              sum += weight * input.real((static_cast<size_t>(iy) * width + ix) * kConvChannels + i);
            }
          }
        }
        out.values.push_back(stored(out, sum));
      }
    }
  }
  return out;
}

const std::vector<Stage>& demoStages() {
  static const std::vector<Stage> kStages = {
      {"QUANTIZE", OperationType::QUANTIZE, OperandType::TENSOR_QUANT8, kConvInputScale, 128,
       [](double x) { return x; }, elementWise},
      {"CONV_2D", OperationType::CONV_2D, OperandType::TENSOR_QUANT8, 0.0625f, 128, nullptr,
       convolution, convOperands, kDemoExtents},
      {"RELU6", OperationType::RELU6, OperandType::TENSOR_QUANT8, 0.0625f, 128,
       [](double x) { return std::min(6.0, std::max(0.0, x)); }, elementWise},
      // The host's logistic output is always scale 1/256, zero point 0.
      {"LOGISTIC", OperationType::LOGISTIC, OperandType::TENSOR_QUANT8, 1.0f / 256, 0,
       [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, elementWise},
      {"DEQUANTIZE", OperationType::DEQUANTIZE, OperandType::TENSOR_FP32, 0.0f, 0,
       [](double x) { return x; }, elementWise},
  };
  return kStages;
}

// Deterministic input values spread over [-6, 7.5): negatives for RELU6 to cut, values above
// 6 for it to clip, and steps that are not multiples of the quantization step.
std::vector<float> demoInput() {
  std::vector<float> values(kreo::runtime::elementCount(kDemoExtents));
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = -6.0f + 13.5f * static_cast<float>((i * 13) % values.size()) / values.size();
  }
  return values;
}

Model buildDemoNetwork() {
  GraphBuilder builder;
  std::vector<uint32_t> extents = kDemoExtents;
  uint32_t current = builder.addOperand(OperandType::TENSOR_FP32, extents);
  const uint32_t input = current;
  for (const Stage& stage : demoStages()) {
    if (!stage.outputExtents.empty()) extents = stage.outputExtents;
    const uint32_t output =
        stage.outputType == OperandType::TENSOR_FP32
            ? builder.addOperand(stage.outputType, extents).index()
            : builder.addOperand(stage.outputType, extents, stage.outputScale,
                                 stage.outputZeroPoint).index();
    std::vector<uint32_t> inputs = {current};
    if (stage.operands) {
      for (uint32_t operand : stage.operands(builder)) inputs.push_back(operand);
    }
    builder.addOperation(stage.operation, inputs, {output});
    current = output;
  }
  builder.inputs({input}).outputs({current});
  return builder.build();
}

// One step of the last quantized layer: the DSP's rounding may differ from the reference's by
// one step there, and the layers after it only change the form of the values.
double outputStep() {
  double step = 0.0;
  for (const Stage& stage : demoStages()) {
    if (stage.outputType == OperandType::TENSOR_QUANT8) step = stage.outputScale;
  }
  return step;
}

std::vector<double> referenceOutput(const std::vector<float>& input) {
  Tensor tensor{OperandType::TENSOR_FP32, 0.0f, 0, kDemoExtents,
                std::vector<double>(input.begin(), input.end())};
  for (const Stage& stage : demoStages()) tensor = stage.reference(stage, tensor);
  return tensor.values;
}

std::string networkText() {
  std::string text;
  for (const Stage& stage : demoStages()) text += (text.empty() ? "" : " -> ") + std::string(stage.name);
  return text + " on " + dimensionsText(kDemoExtents) + " (built by the tool)";
}

std::string numbersText(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof(number), "%s%.4f", i ? " " : "", values[i]);
    text += number;
  }
  return text;
}

std::string presentCapabilities(vorn::tessel::IAccelerator& accelerator) {
  std::string present;
  for (uint32_t c = kFirstCapability; c <= kLastCapability; ++c) {
    if (accelerator.getCapability(c)) present += (present.empty() ? "" : " ") + std::to_string(c);
  }
  return present.empty() ? "none" : present;
}

void printIdentity(LoadedPlugin& plugin) {
  vorn::tessel::IAccelerator& accelerator = *plugin.host->accelerator();
  const char* identifier = accelerator.getUniqueIdentifier();
  std::printf("plug-in:      %s\n", plugin.path.c_str());
  std::printf("chip:         %s\n", plugin.session->chipDescription().c_str());
  std::printf("identifier:   %s\n", identifier != nullptr ? identifier : "(none)");
  std::printf("version:      %u\n", accelerator.getVersion());
  std::printf("capabilities: %s (asked %u to %u)\n", presentCapabilities(accelerator).c_str(),
              kFirstCapability, kLastCapability);
}

double medianLatency(kreo::runtime::CompiledGraph& graph) {
  std::vector<double> samples;
  for (size_t i = 0; i < kLatencyRuns; ++i) {
    const kreo::runtime::RunOutcome outcome = graph.run();
    if (outcome.code != vorn::tessel::RESULT_SUCCESS) {
      throw ToolError("the demo network's run failed with code " + std::to_string(outcome.code));
    }
    samples.push_back(outcome.milliseconds);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void runNetwork(LoadedPlugin& plugin) {
  const Model model = buildDemoNetwork();
  std::printf("network:      %s\n", networkText().c_str());
  const kreo::runtime::SupportReport report = plugin.session->querySupport(model);
  std::printf("support:      %zu of %zu operations run on the DSP\n", report.supportedCount(),
              report.operations.size());
  for (const kreo::runtime::OperationSupport& entry : report.operations) {
    if (entry.level != kreo::runtime::kLevelSupported) {
      throw ToolError("the DSP does not take the demo's " + operationTypeText(entry.type) +
                      (entry.reason.empty() ? "" : ": " + entry.reason));
    }
  }
  std::unique_ptr<kreo::runtime::CompiledGraph> graph = compileWithProgress(plugin, model);
  std::printf("compile:      %.2f ms\n", graph->compileMilliseconds());
  const std::vector<float> input = demoInput();
  std::vector<uint8_t> bytes(input.size() * sizeof(float));
  std::memcpy(bytes.data(), input.data(), bytes.size());
  graph->setInput(0, bytes);
  const double latency = medianLatency(*graph);
  std::printf("latency:      %.3f ms (median of %zu runs)\n", latency, kLatencyRuns);

  const std::vector<uint8_t> raw = graph->outputBytes(0);
  std::vector<float> output(raw.size() / sizeof(float));
  std::memcpy(output.data(), raw.data(), output.size() * sizeof(float));
  const std::vector<double> expected = referenceOutput(input);
  std::printf("input:        %s\n", numbersText(std::vector<double>(input.begin(), input.end())).c_str());
  std::printf("output:       %s\n", numbersText(std::vector<double>(output.begin(), output.end())).c_str());
  std::printf("reference:    %s\n", numbersText(expected).c_str());
  if (output.size() != expected.size()) {
    throw ToolError("the DSP gave " + std::to_string(output.size()) + " values, the reference " +
                    std::to_string(expected.size()));
  }
  double largest = 0.0;
  for (size_t i = 0; i < output.size(); ++i) largest = std::max(largest, std::fabs(output[i] - expected[i]));
  const double step = outputStep();
  char verdict[160];
  std::snprintf(verdict, sizeof(verdict), "largest difference %.6f, allowed %.6f (one step)",
                largest, step);
  if (largest > step * 1.0001) {
    std::printf("verdict:      FAIL: the DSP output differs from the reference (%s)\n", verdict);
    std::fflush(stdout);
    throw ToolError(std::string("the demo's DSP output differs from the reference: ") + verdict);
  }
  std::printf("verdict:      PASS: the DSP output matches the tool's own reference (%s)\n", verdict);
}

void runDemo(const DemoOptions& options) {
  LoadedPlugin plugin = loadPlugin(options.plugin);
  printIdentity(plugin);
  std::fflush(stdout);
  if (!options.identityOnly) runNetwork(plugin);
  std::fflush(stdout);
}

}  // namespace

std::function<void()> setUpDemo(CLI::App& command) {
  auto options = std::make_shared<DemoOptions>();
  addPluginOptions(command, options->plugin);
  command.add_flag("--identity-only", options->identityOnly,
                   "Only load the plug-in and show its identity (no network)");
  return [options] { runDemo(*options); };
}

}  // namespace tool
}  // namespace kreo
