// Real networks end to end. Classifiers: the reference top class on both images and every output
// element within a few quantization steps of the reference engine's output. The largest
// difference and how many elements differ at all are printed, so that drift shows before it
// breaks the bound. The split-and-concatenate network is checked against the conformance
// references, operation by operation, within one step.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "kreo/runtime/Session.h"
#include "kreo/runtime/TfliteModel.h"
#include "reference/TensorShape.h"

namespace kreo {
namespace runtime {
namespace {

// Other engines approximate the softmax and the requantization differently. The outputs are
// probabilities in steps of 1/256, and a class near certainty moves several steps for a
// fraction of a step in its logit; a faithful run stays within this many steps everywhere.
constexpr int kSteps = 5;

// An unset variable and an empty one both give an empty string, so the tests have one condition
// for skipping.
std::string modelsFolder() {
  const char* folder = std::getenv("KREO_MODELS");
  return folder != nullptr ? folder : "";
}

// A file that cannot be opened gives an empty vector and no error; the caller notices through a
// size that does not match.
std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

// The two names also form the paths: <network>.tflite, inputs/<image>.raw and
// reference/<network>__<image>.raw below the shared folder.
struct ClassifierRun {
  const char* network;
  const char* image;
  std::set<size_t> topClasses;  // ties in the reference
};

const ClassifierRun kRuns[] = {
    {"mobilenet_v1_0.25_128_quant", "grace_hopper_128", {401}},
    {"mobilenet_v1_0.25_128_quant", "cat_128", {283, 286}},
    {"mobilenet_v2_1.0_224_quant", "grace_hopper_224", {653}},
    {"mobilenet_v2_1.0_224_quant", "cat_224", {286}},
    {"tf2_mobilenet_v2_1.0_224_ptq", "grace_hopper_224", {653}},
    {"tf2_mobilenet_v2_1.0_224_ptq", "cat_224", {286}},
};

// GoogleTest finds this by argument lookup and uses it to show the parameter in its messages.
void PrintTo(const ClassifierRun& r, std::ostream* os) { *os << r.network << " on " << r.image; }

class Classifiers : public ::testing::TestWithParam<ClassifierRun> {};

TEST_P(Classifiers, GiveTheReferenceTopClassWithinAFewSteps) {
  const ClassifierRun& r = GetParam();
  const std::string folder = modelsFolder();
  const std::string model = folder + "/" + r.network + ".tflite";
  // Without the shared files the test is skipped, not failed, so a build without them can still
  // run the suite.
  if (folder.empty() || !std::filesystem::exists(model)) {
    GTEST_SKIP() << "no shared networks (KREO_MODELS unset or without " << r.network << ")";
  }
  std::string error;
  std::unique_ptr<PluginHost> plugin = PluginHost::load(defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  // Declared after the plug-in it uses, so it is destroyed before it.
  Session session(*plugin);
  std::unique_ptr<CompiledGraph> graph = session.compile(readTfliteModel(model));
  graph->setInput(0, bytesOf(folder + "/inputs/" + r.image + ".raw"));
  ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  const std::vector<uint8_t> out = graph->outputBytes(0);
  // On a tie `max_element` gives the lowest index, so a tied output still yields one definite
  // class, which may be any member of `topClasses`.
  const size_t top = static_cast<size_t>(std::max_element(out.begin(), out.end()) - out.begin());
  EXPECT_EQ(r.topClasses.count(top), 1u) << "top class " << top;

  const std::vector<uint8_t> reference =
      bytesOf(folder + "/reference/" + r.network + "__" + r.image + ".raw");
  // Stops the test when the reference is missing or of another length, because the loop below
  // indexes both vectors by the output's size.
  ASSERT_EQ(reference.size(), out.size());
  int largest = 0;
  size_t differing = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int d = std::abs(int(out[i]) - int(reference[i]));
    largest = std::max(largest, d);
    // The comparison adds 1 for a differing element and 0 for an equal one.
    differing += d != 0;
  }
  std::cout << r.network << " " << r.image << ": largest difference " << largest << " steps, "
            << differing << " of " << out.size() << " elements differ\n";
  EXPECT_LE(largest, kSteps);
}

INSTANTIATE_TEST_SUITE_P(Shared, Classifiers, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<ClassifierRun>& info) {
                           std::string name = std::string(info.param.network) + "_" + info.param.image;
                           // Test names may hold letters, digits and underscores, so
                           // "mobilenet_v1_0.25_128_quant_cat_128" becomes
                           // "mobilenet_v1_0_25_128_quant_cat_128".
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// Evaluates the network's SPLIT and CONCATENATION operations on real values with the
// references, then quantizes each graph output with its own quantization.
class RealEvaluator {
 public:
  // Keeps a reference to the model, which has to outlive the evaluator. There is one value slot
  // per operand, empty until `setInput` or an operation fills it.
  explicit RealEvaluator(const Model& model) : model_(model), values_(model.operands.size()) {}

  void setInput(uint32_t operand, const std::vector<uint8_t>& bytes) {
    const ModelOperand& o = model_.operands[operand];
    conformance::RealTensor t{o.dimensions, {}};
    // With scale 0.5 and zero point 128 a byte of 130 becomes 1.0. The operand must have a
    // quantization, since it is dereferenced without a check.
    for (uint8_t b : bytes) t.values.push_back(o.quantization->scale * (int(b) - o.quantization->zeroPoint));
    values_[operand] = t;
  }

  // False with a reason for an operation this evaluator does not know.
  bool run(std::string* why) {
    // Operations run in list order, so one that reads a result has to come after the one that
    // produces it, and the graph inputs must be set before.
    for (const ModelOperation& op : model_.operations) {
      if (op.type == OperationType::CONCATENATION) {
        std::vector<conformance::RealTensor> parts;
        // The last input is the axis, not a part. Writing the bound as i + 1 < size also keeps an
        // empty input list from wrapping around.
        for (size_t i = 0; i + 1 < op.inputs.size(); ++i) parts.push_back(values_[op.inputs[i]]);
        values_[op.outputs[0]] = conformance::concatenate(parts, axisOf(op.inputs.back(), parts[0]));
      } else if (op.type == OperationType::SPLIT) {
        const conformance::RealTensor& in = values_[op.inputs[0]];
        // The number of parts comes from the number of outputs; the operation's own count operand
        // is not read.
        const auto parts = conformance::split(in, axisOf(op.inputs[1], in),
                                              static_cast<uint32_t>(op.outputs.size()));
        for (size_t i = 0; i < parts.size(); ++i) values_[op.outputs[i]] = parts[i];
      } else {
        *why = "operation type " + std::to_string(int(op.type)) + " has no reference here";
        return false;
      }
    }
    return true;
  }

  std::vector<uint8_t> output(uint32_t operand) const {
    const ModelOperand& o = model_.operands[operand];
    std::vector<uint8_t> bytes;
    for (double v : values_[operand].values) {
      // Reverses `setInput`: 1.0 at scale 0.5 and zero point 128 gives 130. A value of 100.0 gives
      // 328 and is clamped to 255, which must happen before the cast because converting an
      // out-of-range double to a byte is undefined.
      const double q = std::round(v / o.quantization->scale) + o.quantization->zeroPoint;
      bytes.push_back(static_cast<uint8_t>(std::min(255.0, std::max(0.0, q))));
    }
    return bytes;
  }

 private:
  // Reads a constant int32 axis and counts a negative one from the end: -1 on a tensor with four
  // dimensions gives 3.
  uint32_t axisOf(uint32_t operand, const conformance::RealTensor& t) const {
    int32_t axis = 0;
    std::memcpy(&axis, model_.operands[operand].data->data(), sizeof axis);
    return static_cast<uint32_t>(axis < 0 ? axis + static_cast<int32_t>(t.dims.size()) : axis);
  }

  const Model& model_;
  std::vector<conformance::RealTensor> values_;
};

TEST(SplitConcatNetwork, MatchesTheReferencesWithinOneStep) {
  const std::string folder = modelsFolder();
  const std::string path = folder + "/split_concat.tflite";
  if (folder.empty() || !std::filesystem::exists(path)) {
    GTEST_SKIP() << "no shared networks (KREO_MODELS unset or without split_concat)";
  }
  const Model model = readTfliteModel(path);
  std::string error;
  std::unique_ptr<PluginHost> plugin = PluginHost::load(defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  Session session(*plugin);
  std::unique_ptr<CompiledGraph> graph = session.compile(model);
  RealEvaluator reference(model);
  for (size_t i = 0; i < model.inputs.size(); ++i) {
    const ModelOperand& o = model.operands[model.inputs[i]];
    // Starts at 1 so that a shape without dimensions counts one element. One byte is filled per
    // element, which fits 8-bit inputs.
    size_t count = 1;
    for (uint32_t d : o.dimensions) count *= d;
    std::vector<uint8_t> bytes(count);
    // Since 31 is odd, the pattern passes through all 256 byte values before it repeats. Input 0
    // starts 0, 31, 62 and input 1 starts at 97, so mixing up two inputs shows in the output.
    for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<uint8_t>((k * 31 + i * 97) % 256);
    graph->setInput(i, bytes);
    // The graph takes the position in the input list, the evaluator the operand index behind it.
    reference.setInput(model.inputs[i], bytes);
  }
  std::string why;
  ASSERT_TRUE(reference.run(&why)) << why;
  ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  for (size_t k = 0; k < model.outputs.size(); ++k) {
    const std::vector<uint8_t> actual = graph->outputBytes(k);
    const std::vector<uint8_t> expected = reference.output(model.outputs[k]);
    ASSERT_EQ(actual.size(), expected.size()) << "output " << k;
    for (size_t i = 0; i < actual.size(); ++i) {
      ASSERT_LE(std::abs(int(actual[i]) - int(expected[i])), 1) << "output " << k << " element " << i;
    }
  }
}


// Every shared network on every kernel path this processor has and on 1, 4 and 7 worker
// threads: the same bytes as the portable loops on one thread. The DSP library the plug-in
// loaded is the one the test interface is asked, by path and symbol.
class LoadedDspLibrary {
 public:
  // RTLD_NOLOAD gives a handle only when the library is already in the process, so the plug-in
  // must have loaded it first. If it has not, the function pointers stay null and `ready` reports
  // false.
  LoadedDspLibrary() {
    const char* folder = std::getenv("KREO_LIB_DIR");
    const std::string path = std::string(folder ? folder : ".") + "/libosprin_nn_stub.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle_ == nullptr) return;
    forcePath_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "osprin_test_force_kernel_path"));
    available_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "osprin_test_kernel_path_available"));
    setThreads_ = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle_, "osprin_test_set_threads"));
  }
  // Passes null and 0 in place of the path name and thread count set by the test, while the
  // library is still open. Each pointer is checked because the constructor may have found nothing.
  // Opening took a reference even with RTLD_NOLOAD, so it is closed here.
  ~LoadedDspLibrary() {
    if (forcePath_ != nullptr) forcePath_(nullptr);
    if (setThreads_ != nullptr) setThreads_(0);
    if (handle_ != nullptr) dlclose(handle_);
  }
  // Has to be true before the three calls below, which use the pointers without a check.
  bool ready() const { return forcePath_ != nullptr && available_ != nullptr && setThreads_ != nullptr; }
  bool has(const char* path) const { return available_(path) != 0; }
  // The assertion returns from this function alone: a refused path marks the test as failed, but
  // the caller carries on.
  void force(const char* path) const { ASSERT_EQ(0, forcePath_(path)) << path; }
  void threads(uint32_t count) const { setThreads_(count); }

 private:
  void* handle_ = nullptr;
  int (*forcePath_)(const char*) = nullptr;
  int (*available_)(const char*) = nullptr;
  void (*setThreads_)(uint32_t) = nullptr;
};

struct NetworkInput {
  const char* network;
  const char* input;
};

// The first entry also serves as the sign that the shared folder is filled, and as the model that
// gets the DSP library loaded.
const NetworkInput kEveryNetwork[] = {
    {"mobilenet_v1_0.25_128_quant", "cat_128"},
    {"mobilenet_v2_1.0_224_quant", "grace_hopper_224"},
    {"tf2_mobilenet_v2_1.0_224_ptq", "cat_224"},
    {"deeplabv3_mnv2_dm05_pascal_quant", "cat_513"},
    {"person_detect", "person_96"},
};

// Builds a new session and graph on each call, so no compiled graph is carried over from one
// kernel path or thread count to the next.
std::vector<std::vector<uint8_t>> runOnce(PluginHost& plugin, const Model& model,
                                          const std::vector<uint8_t>& input) {
  Session session(plugin);
  std::unique_ptr<CompiledGraph> graph = session.compile(model);
  graph->setInput(0, input);
  // Not fatal, because ASSERT cannot be used in a function that returns a value; a failed run is
  // recorded and the outputs are still collected.
  EXPECT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  std::vector<std::vector<uint8_t>> outputs;
  for (size_t k = 0; k < model.outputs.size(); ++k) outputs.push_back(graph->outputBytes(k));
  return outputs;
}

TEST(EveryKernelPath, GivesThePortableBytesOnEveryThreadCount) {
  const std::string folder = modelsFolder();
  if (folder.empty() || !std::filesystem::exists(folder + "/" + kEveryNetwork[0].network + ".tflite")) {
    GTEST_SKIP() << "no shared networks (KREO_MODELS unset or without them)";
  }
  std::string error;
  std::unique_ptr<PluginHost> plugin = PluginHost::load(defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  {
    // The scope ends this session before the library is looked up. Without the support query the
    // lookup could find nothing, since it does not load the library itself.
    Session session(*plugin);  // loads the DSP library
    session.querySupport(readTfliteModel(folder + "/" + kEveryNetwork[0].network + ".tflite"));
  }
  const LoadedDspLibrary dsp;
  ASSERT_TRUE(dsp.ready()) << "the DSP library's test interface is not in this process";
  // The list mixes x86 and ARM paths; those the processor lacks are passed over by the `has`
  // check.
  const char* const paths[] = {"avx2", "avxvnni", "avx512vnni", "neon", "neondot"};
  for (const NetworkInput& n : kEveryNetwork) {
    SCOPED_TRACE(n.network);
    const Model model = readTfliteModel(folder + "/" + n.network + ".tflite");
    const std::vector<uint8_t> input = bytesOf(folder + "/inputs/" + n.input + ".raw");
    // The baseline is set again for each network, since the previous one left its last path and
    // thread count in force.
    dsp.force("portable");
    dsp.threads(1);
    const auto reference = runOnce(*plugin, model, input);
    for (const char* path : paths) {
      if (!dsp.has(path)) continue;
      dsp.force(path);
      for (uint32_t threads : {1u, 4u, 7u}) {
        dsp.threads(threads);
        // Comparing inside EXPECT_TRUE keeps whole output buffers out of the failure message, and
        // the remaining paths and thread counts still run after a mismatch.
        EXPECT_TRUE(runOnce(*plugin, model, input) == reference) << path << " on " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
