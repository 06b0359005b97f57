// The shared quantized networks end to end through the host session: fully supported,
// compiled, the reference top class on both images, within a few steps of the reference
// outputs, the segmentation map against the reference map, and the same outputs when the
// graph comes from the compilation cache.
//
// The networks need DSP kernels (convolutions, pooling, ...) that the DSP library gains over
// time. While it refuses to prepare a network, its test is skipped and says so; once the
// library prepares it, the test runs for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "kreo/runtime/Session.h"
#include "kreo/runtime/TfliteModel.h"
#include "kreo/testing/TempDir.h"

namespace kreo {
namespace runtime {
namespace {

// How far a faithful run may stray from the reference output, per element: the outputs are
// softmax probabilities in steps of 1/256, and a class near certainty moves several steps for
// a fraction of a step in its logit.
constexpr int kQuantizationSteps = 5;

std::string modelsFolder() {
  const char* folder = std::getenv("KREO_MODELS");
  return folder != nullptr ? folder : "../shared/models";
}

std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

struct Image {
  const char* input;           // file under inputs/
  std::set<size_t> topClasses;  // any of these is the reference top class (ties)
};

struct Classifier {
  const char* file;
  std::vector<Image> images;
};

const std::vector<Classifier>& classifiers() {
  static const std::vector<Classifier> kClassifiers = {
      {"mobilenet_v1_0.25_128_quant", {{"grace_hopper_128", {401}}, {"cat_128", {283, 286}}}},
      {"mobilenet_v2_1.0_224_quant", {{"grace_hopper_224", {653}}, {"cat_224", {286}}}},
      {"tf2_mobilenet_v2_1.0_224_ptq", {{"grace_hopper_224", {653}}, {"cat_224", {286}}}},
  };
  return kClassifiers;
}

class RealNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plugin_ = PluginHost::load(defaultPluginPath(), &error);
    ASSERT_NE(plugin_, nullptr) << error;
    session_ = std::make_unique<Session>(*plugin_);
  }

  // The network's model, or a reason to skip in *skip.
  std::optional<Model> load(const std::string& name, std::string* skip) {
    const std::string path = modelsFolder() + "/" + name + ".tflite";
    if (!std::filesystem::exists(path)) {
      *skip = "no shared network " + path;
      return std::nullopt;
    }
    return readTfliteModel(path);
  }

  // Compiles a fully supported network; a refusal of the DSP library's prepare is a skip.
  std::unique_ptr<CompiledGraph> compileOrSkip(const Model& model, const CompileOptions& options,
                                               std::string* skip) {
    const SupportReport report = session_->querySupport(model);
    for (const OperationSupport& entry : report.operations) {
      EXPECT_EQ(entry.level, std::optional<uint32_t>(kLevelSupported))
          << "operation " << entry.index << " " << vorn::tessel::operationTypeName(entry.type)
          << ": " << entry.reason;
    }
    if (!report.allSupported()) return nullptr;
    try {
      return session_->compile(model, options);
    } catch (const SessionError& error) {
      const std::string text = error.what();
      if (text.find("prepare was UNSUCCESSFUL") == std::string::npos) throw;
      *skip = "the DSP library cannot prepare this network yet (kernels to come): " + text;
      return nullptr;
    }
  }

  kreo::testing::TempDir scratch_;
  std::unique_ptr<PluginHost> plugin_;
  std::unique_ptr<Session> session_;
};

TEST_F(RealNetworks, EverySharedNetworkIsFullySupported) {
  if (!std::filesystem::is_directory(modelsFolder())) {
    GTEST_SKIP() << "no shared networks folder " << modelsFolder();
  }
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(modelsFolder())) {
    if (entry.path().extension() != ".tflite") continue;
    ++seen;
    const SupportReport report = session_->querySupport(readTfliteModel(entry.path().string()));
    EXPECT_GT(report.operations.size(), 0u) << entry.path();
    EXPECT_TRUE(report.allSupported())
        << entry.path() << ": " << report.supportedCount() << " of " << report.operations.size();
  }
  if (seen == 0) GTEST_SKIP() << "no shared networks in " << modelsFolder();
}

TEST_F(RealNetworks, ClassifiersGiveTheReferenceTopClassAlsoFromTheCache) {
  size_t ran = 0;
  std::string skips;
  for (const Classifier& classifier : classifiers()) {
    SCOPED_TRACE(classifier.file);
    std::string skip;
    std::optional<Model> model = load(classifier.file, &skip);
    CompileOptions options;
    options.cacheFolder = scratch_.file("cache");
    std::unique_ptr<CompiledGraph> fresh;
    if (model) fresh = compileOrSkip(*model, options, &skip);
    if (!fresh) {
      skips += std::string("\n  ") + classifier.file + ": " + skip;
      continue;
    }
    std::unique_ptr<CompiledGraph> cached = session_->compile(*model, options);
    EXPECT_EQ(cached->cacheOutcome(), CacheOutcome::kHit);
    for (const Image& image : classifier.images) {
      SCOPED_TRACE(image.input);
      const std::vector<uint8_t> input =
          bytesOf(modelsFolder() + "/inputs/" + image.input + ".raw");
      std::vector<uint8_t> outputs[2];
      CompiledGraph* graphs[2] = {fresh.get(), cached.get()};
      for (int g = 0; g < 2; ++g) {
        graphs[g]->setInput(0, input);
        ASSERT_EQ(graphs[g]->run().code, vorn::tessel::RESULT_SUCCESS);
        outputs[g] = graphs[g]->outputBytes(0);
      }
      EXPECT_EQ(outputs[0], outputs[1]) << "the cached graph computes the same";
      const size_t top = static_cast<size_t>(
          std::max_element(outputs[0].begin(), outputs[0].end()) - outputs[0].begin());
      EXPECT_EQ(image.topClasses.count(top), 1u) << "top class " << top;
      const std::string referencePath = modelsFolder() + "/reference/" + classifier.file + "__" +
                                        image.input + ".raw";
      if (std::filesystem::exists(referencePath)) {
        const std::vector<uint8_t> reference = bytesOf(referencePath);
        ASSERT_EQ(reference.size(), outputs[0].size());
        int largest = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
          largest = std::max(largest, std::abs(int(reference[i]) - int(outputs[0][i])));
        }
        EXPECT_LE(largest, kQuantizationSteps);
        std::printf("%s on %s: top class %zu, largest difference %d steps\n", classifier.file,
                    image.input, top, largest);
        RecordProperty(std::string(classifier.file) + "__" + image.input + "_largest_difference",
                       largest);
      }
      RecordProperty(std::string(classifier.file) + "__" + image.input + "_top", int(top));
    }
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "no classifier ran:" << skips;
  if (!skips.empty()) std::printf("skipped:%s\n", skips.c_str());
}

TEST_F(RealNetworks, SegmentationMapAgreesWithTheReferenceMap) {
  const std::string name = "deeplabv3_mnv2_dm05_pascal_quant";
  std::string skip;
  std::optional<Model> model = load(name, &skip);
  std::unique_ptr<CompiledGraph> graph;
  if (model) graph = compileOrSkip(*model, {}, &skip);
  if (!graph) GTEST_SKIP() << skip;
  graph->setInput(0, bytesOf(modelsFolder() + "/inputs/cat_513.raw"));
  ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  const std::vector<uint8_t> raw = graph->outputBytes(0);
  const std::string referencePath = modelsFolder() + "/reference/" + name + "__cat_513.classes.u8";
  if (!std::filesystem::exists(referencePath)) GTEST_SKIP() << "no reference map " << referencePath;
  const std::vector<uint8_t> reference = bytesOf(referencePath);
  // The network's own output holds the class ids as 32-bit integers.
  ASSERT_EQ(raw.size(), reference.size() * sizeof(int32_t));
  size_t agree = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    int32_t id;
    std::memcpy(&id, raw.data() + i * sizeof(id), sizeof(id));
    agree += id == reference[i];
  }
  const double agreement = static_cast<double>(agree) / reference.size();
  RecordProperty("cat_513_agreement_percent", std::to_string(100.0 * agreement));
  std::printf("segmentation agreement on cat_513: %.2f %%\n", 100.0 * agreement);
  EXPECT_GE(agreement, 0.97);
}

TEST_F(RealNetworks, HeadLayersFromTheCacheMatchAFreshCompile) {
  std::string skip;
  std::optional<Model> model = load("mobilenet_quant_v1_224_head_layers", &skip);
  CompileOptions options;
  options.cacheFolder = scratch_.file("cache");
  std::unique_ptr<CompiledGraph> fresh;
  if (model) fresh = compileOrSkip(*model, options, &skip);
  if (!fresh) GTEST_SKIP() << skip;
  std::unique_ptr<CompiledGraph> cached = session_->compile(*model, options);
  ASSERT_EQ(cached->cacheOutcome(), CacheOutcome::kHit);
  std::vector<uint8_t> input(1024);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>((i * 37) % 251);
  for (CompiledGraph* graph : {fresh.get(), cached.get()}) {
    graph->setInput(0, input);
    ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
  }
  EXPECT_EQ(fresh->outputBytes(0), cached->outputBytes(0));
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
