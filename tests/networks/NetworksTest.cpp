// Real classifiers end to end: the reference top class on both images and every output
// element within a few quantization steps of the reference engine's output. The largest
// difference and how many elements differ at all are printed, so that drift shows before it
// breaks the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "kreo/runtime/Session.h"
#include "kreo/runtime/TfliteModel.h"

namespace kreo {
namespace runtime {
namespace {

// Other engines approximate the softmax and the requantization differently; a faithful run
// stays within this many steps everywhere.
constexpr int kSteps = 4;

std::string modelsFolder() {
  const char* folder = std::getenv("KREO_MODELS");
  return folder != nullptr ? folder : "";
}

std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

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

void PrintTo(const ClassifierRun& r, std::ostream* os) { *os << r.network << " on " << r.image; }

class Classifiers : public ::testing::TestWithParam<ClassifierRun> {};

TEST_P(Classifiers, GiveTheReferenceTopClassWithinAFewSteps) {
  const ClassifierRun& r = GetParam();
  const std::string folder = modelsFolder();
  const std::string model = folder + "/" + r.network + ".tflite";
  if (folder.empty() || !std::filesystem::exists(model)) {
    GTEST_SKIP() << "no shared networks (KREO_MODELS unset or without " << r.network << ")";
  }
  std::string error;
  std::unique_ptr<PluginHost> plugin = PluginHost::load(defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  Session session(*plugin);
  std::unique_ptr<CompiledGraph> graph = session.compile(readTfliteModel(model));
  graph->setInput(0, bytesOf(folder + "/inputs/" + r.image + ".raw"));
  ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  const std::vector<uint8_t> out = graph->outputBytes(0);
  const size_t top = static_cast<size_t>(std::max_element(out.begin(), out.end()) - out.begin());
  EXPECT_EQ(r.topClasses.count(top), 1u) << "top class " << top;

  const std::vector<uint8_t> reference =
      bytesOf(folder + "/reference/" + r.network + "__" + r.image + ".raw");
  ASSERT_EQ(reference.size(), out.size());
  int largest = 0;
  size_t differing = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int d = std::abs(int(out[i]) - int(reference[i]));
    largest = std::max(largest, d);
    differing += d != 0;
  }
  std::cout << r.network << " " << r.image << ": largest difference " << largest << " steps, "
            << differing << " of " << out.size() << " elements differ\n";
  EXPECT_LE(largest, kSteps);
}

INSTANTIATE_TEST_SUITE_P(Shared, Classifiers, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<ClassifierRun>& info) {
                           std::string name = std::string(info.param.network) + "_" + info.param.image;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

}  // namespace
}  // namespace runtime
}  // namespace kreo
