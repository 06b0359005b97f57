/*
 * Builds small quantized graphs for the benchmarks, loads the plug-in they run against, and wraps
 * temporary folders, compilation and medians. The graph functions share helpers that add
 * activations, pseudo-random weights and matching biases to a GraphBuilder, so equal arguments
 * give equal constants. The plug-in sits in a function-local static that is filled on first use,
 * after the default environment is set, and emptied by releasePlugin(). Code that reads a network
 * before the plug-in is loaded has to call setDefaultEnvironment() itself, since modelsFolder()
 * only reads the variable.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/runtime/TfliteModel.h"

namespace kreo {
namespace bench {
namespace {

using runtime::GraphBuilder;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

constexpr OperandType kQ8 = OperandType::TENSOR_QUANT8;
constexpr int32_t kPaddingSame = 1;
constexpr int32_t kNoActivation = 0;

// Activations live around the middle of the 8-bit range; weights are small so that every
// accumulator range the plug-in computes stays ordinary.
constexpr float kActivationScale = 0.05f;
// A stored byte q stands for (q - 128) * 0.05, so activations span -6.4 to 6.35.
constexpr int32_t kActivationZero = 128;
constexpr float kWeightScale = 0.01f;
// By the same formula weights span -1.28 to 1.27.
constexpr int32_t kWeightZero = 128;

// An empty variable counts as unset. The overwrite flag must be 1, because setenv would otherwise
// leave an existing empty value in place.
void setIfUnset(const char* name, const std::string& value) {
  const char* current = std::getenv(name);
  if (current == nullptr || *current == '\0') setenv(name, value.c_str(), 1);
}

// Deterministic bytes with no structure a copy or a compressor could exploit.
std::vector<uint8_t> pseudoRandomBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  // The added 1 gives seed 0 a non-zero start; the shifts and xors below would keep a zero state
  // at zero for good.
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Takes the top eight bits of the 32-bit state as the next byte.
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

std::vector<int32_t> smallBiases(uint32_t count) {
  std::vector<int32_t> biases(count);
  // Cycles through -3 to 3. The cast comes before the subtraction so that index 0 gives -3 instead
  // of wrapping as unsigned.
  for (uint32_t i = 0; i < count; ++i) biases[i] = static_cast<int32_t>(i % 7) - 3;
  return biases;
}

uint32_t activation(GraphBuilder& b, const std::vector<uint32_t>& dims) {
  return b.addOperand(kQ8, dims, kActivationScale, kActivationZero);
}

// Weights are one byte each, so the element count of dims is also the byte count. The seed makes
// different operations carry different data.
uint32_t weights(GraphBuilder& b, const std::vector<uint32_t>& dims, uint32_t seed) {
  return b.addOperand(kQ8, dims, kWeightScale, kWeightZero)
      .bytes(pseudoRandomBytes(runtime::elementCount(dims), seed));
}

// The bias scale is input scale times weight scale with zero point 0, the scale of the products
// the biases are added to. For an ordinary activation that is 0.05 * 0.01 = 0.0005.
uint32_t biases(GraphBuilder& b, uint32_t count, float inputScale) {
  return b.addOperand(OperandType::TENSOR_INT32, {count}, inputScale * kWeightScale, 0)
      .int32Data(smallBiases(count));
}

// The operand must carry quantization, as those from activation() do; an index out of range makes
// at() throw.
float scaleOf(const GraphBuilder& b, uint32_t operand) {
  return b.model().operands.at(operand).quantization->scale;
}

// One operation of each family in turn; each keeps the [1, 8, 8, 8] shape so a chain of any
// length stays valid. Returns the operation's output.
using FamilyStep = uint32_t (*)(GraphBuilder&, uint32_t input, uint32_t previous);
constexpr uint32_t kSide = 8;
// Built during static initialization, so mixedFamilyGraph() should not be called from another
// source file's static initializers.
const std::vector<uint32_t> kChainDims = {1, kSide, kSide, kSide};

uint32_t convolutionStep(GraphBuilder& b, uint32_t in, uint32_t) {
  const uint32_t out = activation(b, kChainDims);
  // The 1x1 kernel keeps the 8x8 sides and its 8 filters keep the depth. The input's own index
  // seeds the weights, and its scale is looked up because an input from logisticStep has 1/256,
  // not 0.05.
  b.addOperation(OperationType::CONV_2D,
                 {in, weights(b, {kSide, 1, 1, kSide}, in), biases(b, kSide, scaleOf(b, in)),
                  b.scalarInt32(kPaddingSame), b.scalarInt32(1), b.scalarInt32(1),
                  b.scalarInt32(kNoActivation)},
                 {out});
  return out;
}
uint32_t reluStep(GraphBuilder& b, uint32_t in, uint32_t) {
  const uint32_t out = activation(b, kChainDims);
  b.addOperation(OperationType::RELU, {in}, {out});
  return out;
}
uint32_t depthwiseStep(GraphBuilder& b, uint32_t in, uint32_t) {
  const uint32_t out = activation(b, kChainDims);
  // SAME padding with stride 1 keeps the sides under a 3x3 kernel. The third scalar 1 is the depth
  // multiplier, which keeps the depth at 8.
  b.addOperation(OperationType::DEPTHWISE_CONV_2D,
                 {in, weights(b, {1, 3, 3, kSide}, in), biases(b, kSide, scaleOf(b, in)),
                  b.scalarInt32(kPaddingSame), b.scalarInt32(1), b.scalarInt32(1),
                  b.scalarInt32(1), b.scalarInt32(kNoActivation)},
                 {out});
  return out;
}
// Adds the last output to the one before it, so the chain has a branch that rejoins instead of
// being a plain line.
uint32_t addStep(GraphBuilder& b, uint32_t in, uint32_t previous) {
  const uint32_t out = activation(b, kChainDims);
  b.addOperation(OperationType::ADD, {in, previous, b.scalarInt32(kNoActivation)}, {out});
  return out;
}
// A 3x3 window with stride 1 and SAME padding leaves the shape unchanged, as the next step in the
// chain needs.
uint32_t pool(GraphBuilder& b, OperationType type, uint32_t in) {
  const uint32_t out = activation(b, kChainDims);
  b.addOperation(type,
                 {in, b.scalarInt32(kPaddingSame), b.scalarInt32(1), b.scalarInt32(1),
                  b.scalarInt32(3), b.scalarInt32(3), b.scalarInt32(kNoActivation)},
                 {out});
  return out;
}
uint32_t maxPoolStep(GraphBuilder& b, uint32_t in, uint32_t) {
  return pool(b, OperationType::MAX_POOL_2D, in);
}
uint32_t averagePoolStep(GraphBuilder& b, uint32_t in, uint32_t) {
  return pool(b, OperationType::AVERAGE_POOL_2D, in);
}
uint32_t mulStep(GraphBuilder& b, uint32_t in, uint32_t previous) {
  const uint32_t out = activation(b, kChainDims);
  b.addOperation(OperationType::MUL, {in, previous, b.scalarInt32(kNoActivation)}, {out});
  return out;
}
uint32_t reshapeStep(GraphBuilder& b, uint32_t in, uint32_t) {
  const uint32_t out = activation(b, kChainDims);
  // The target shape equals the input shape, given as a constant tensor of four int32 values.
  const uint32_t shape = b.addOperand(OperandType::TENSOR_INT32, {4}).int32Data(
      {1, static_cast<int32_t>(kSide), static_cast<int32_t>(kSide), static_cast<int32_t>(kSide)});
  b.addOperation(OperationType::RESHAPE, {in, shape}, {out});
  return out;
}
uint32_t logisticStep(GraphBuilder& b, uint32_t in, uint32_t) {
  // The logistic's output range is fixed at [0, 1) in 256 steps.
  const uint32_t out = b.addOperand(kQ8, kChainDims, 1.0f / 256.0f, 0);
  b.addOperation(OperationType::LOGISTIC, {in}, {out});
  return out;
}

// RELU appears twice, making a cycle of ten. The two-input steps sit at indices 3 and 7, where
// current and previous are different operands; at index 0 both would be the graph input.
const FamilyStep kFamilySteps[] = {convolutionStep, reluStep,        depthwiseStep, addStep,
                                   maxPoolStep,     averagePoolStep, reluStep,      mulStep,
                                   reshapeStep,     logisticStep};

}  // namespace

void setDefaultEnvironment() {
  setIfUnset("KREO_SYSFS_ROOT", KREO_BENCH_SOURCE_DIR "/tests/data/sysfs/supported");
  setIfUnset("KREO_LIB_DIR", KREO_BENCH_LIB_DIR);
  setIfUnset("KREO_MODELS", KREO_BENCH_SOURCE_DIR "/../shared/models");
}

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a mutable string. path_
  // is set only on success.
  std::string pattern = (std::filesystem::temp_directory_path() / "kreo-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string modelsFolder() {
  const char* folder = std::getenv("KREO_MODELS");
  return folder == nullptr ? std::string() : std::string(folder);
}

bool readNetworkOrSkip(benchmark::State& state, const std::string& file, Model* model) {
  try {
    *model = runtime::readTfliteModel(modelsFolder() + "/" + file);
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("cannot read the network: ") + error.what()).c_str());
    return false;
  }
  return true;
}

namespace {

// loadedPlugin() first calls this while its own static is being initialized, so the string is
// completed earlier and destroyed later than the host.
std::string& pluginLoadError() {
  static std::string loadError = "the plug-in was released";
  return loadError;
}

// The initializer runs once. A failed load leaves null here and is not retried, and the loader's
// message stays available for later calls.
std::unique_ptr<runtime::PluginHost>& loadedPlugin() {
  static std::unique_ptr<runtime::PluginHost> host = [] {
    setDefaultEnvironment();
    return runtime::PluginHost::load(runtime::defaultPluginPath(), &pluginLoadError());
  }();
  return host;
}

}  // namespace

// The pointer is borrowed and dangles after releasePlugin(). *error is written only when the
// result is null.
runtime::PluginHost* plugin(std::string* error) {
  runtime::PluginHost* host = loadedPlugin().get();
  if (host == nullptr && error != nullptr) *error = pluginLoadError();
  return host;
}

void releasePlugin() {
  // Resetting the pointer does not rerun the static's initializer, so later calls to plugin() find
  // null and report the text set below.
  loadedPlugin().reset();
  pluginLoadError() = "the plug-in was released";
}

Model mixedFamilyGraph(size_t operations) {
  GraphBuilder b;
  const uint32_t input = activation(b, kChainDims);
  uint32_t previous = input;
  uint32_t current = input;
  for (size_t i = 0; i < operations; ++i) {
    // Index i picks step i % 10, so 13 operations run one full cycle and then convolution, RELU
    // and depthwise again.
    const uint32_t next =
        kFamilySteps[i % (sizeof(kFamilySteps) / sizeof(kFamilySteps[0]))](b, current, previous);
    // previous must take the old current before current moves on, or the two-input steps would get
    // the same operand twice.
    previous = current;
    current = next;
  }
  // With zero operations current is still input, so one operand is both input and output.
  b.inputs({input}).outputs({current});
  return std::move(b).build();
}

Model fullyConnectedGraph(uint32_t depth, uint32_t units) {
  GraphBuilder b;
  const uint32_t in = activation(b, {1, depth});
  const uint32_t out = activation(b, {1, units});
  b.addOperation(OperationType::FULLY_CONNECTED,
                 {in, weights(b, {units, depth}, 7), biases(b, units, kActivationScale),
                  b.scalarInt32(kNoActivation)},
                 {out})
      .inputs({in})
      .outputs({out});
  return std::move(b).build();
}

Model convolutionGraph(uint32_t size, uint32_t depth, uint32_t filters, uint32_t kernel) {
  GraphBuilder b;
  const uint32_t in = activation(b, {1, size, size, depth});
  const uint32_t out = activation(b, {1, size, size, filters});
  b.addOperation(OperationType::CONV_2D,
                 {in, weights(b, {filters, kernel, kernel, depth}, 11),
                  biases(b, filters, kActivationScale), b.scalarInt32(kPaddingSame),
                  b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(kNoActivation)},
                 {out})
      .inputs({in})
      .outputs({out});
  return std::move(b).build();
}

Model depthwiseGraph(uint32_t size, uint32_t depth, uint32_t kernel) {
  GraphBuilder b;
  const uint32_t in = activation(b, {1, size, size, depth});
  const uint32_t out = activation(b, {1, size, size, depth});
  b.addOperation(OperationType::DEPTHWISE_CONV_2D,
                 {in, weights(b, {1, kernel, kernel, depth}, 13),
                  biases(b, depth, kActivationScale), b.scalarInt32(kPaddingSame),
                  b.scalarInt32(1), b.scalarInt32(1), b.scalarInt32(1),
                  b.scalarInt32(kNoActivation)},
                 {out})
      .inputs({in})
      .outputs({out});
  return std::move(b).build();
}

Model reluGraph(uint32_t elements) {
  GraphBuilder b;
  // Input and output share scale and zero point, so no rescaling is needed between them.
  const uint32_t in = activation(b, {1, elements});
  const uint32_t out = activation(b, {1, elements});
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  return std::move(b).build();
}

size_t constantBytes(const Model& model) {
  size_t bytes = 0;
  for (const runtime::ModelOperand& operand : model.operands) {
    // Operands without data, such as graph inputs and intermediate results, add nothing; biases
    // count as well as weights.
    if (operand.data) bytes += operand.data->size();
  }
  return bytes;
}

ExecutorHandle compileOver(runtime::PluginHost& host, runtime::Request& request,
                           vorn::tessel::ResultCode* code) {
  runtime::ExecutorContext context;
  const vorn::tessel::CreateExecutorResult result =
      host.accelerator()->createGraphExecutor(&request, &context);
  // Written on success as well as failure. The handle takes over the raw executor and ends it
  // through release(), not delete; a null executor gives an empty handle.
  if (code != nullptr) *code = result.code;
  return ExecutorHandle(result.executor);
}

double median(std::vector<double>& samples) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // An odd count takes the middle sample, an even one the mean of the middle two: 4, 1, 3, 2 sorts
  // to 1, 2, 3, 4 and gives 2.5. Sorting in place loses the order of the rounds.
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

bool requireOrSkip(benchmark::State& state, bool ok, const std::string& message) {
  // SkipWithError does not leave the calling function, so the caller has to return when this gives
  // false.
  if (!ok) state.SkipWithError(message.c_str());
  return ok;
}

}  // namespace bench
}  // namespace kreo
