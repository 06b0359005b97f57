// Every operation of every shared network, as read from its file, is one the plug-in's support
// query takes: the reader's host forms (input orders, scalar operands, per-channel filters,
// zero biases, re-quantizations) are the forms the checks expect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"
#include "kreo/runtime/TfliteModel.h"

namespace kreo {
namespace runtime {
namespace {

TEST(SharedNetworksSupportTest, EveryOperationOfEveryNetworkIsSupported) {
  const char* folder = std::getenv("KREO_MODELS");
  if (folder == nullptr || !std::filesystem::is_directory(folder)) {
    GTEST_SKIP() << "no shared networks folder";
  }
  std::string error;
  const std::unique_ptr<PluginHost> plugin = PluginHost::load(defaultPluginPath(), &error);
  ASSERT_NE(plugin, nullptr) << error;
  size_t networks = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".tflite") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const Model model = readTfliteModel(entry.path().string());
    HostGraph graph(model);
    SupportLevelRecorder recorder;
    plugin->accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST,
                                            &recorder);
    ASSERT_EQ(recorder.entries().size(), model.operations.size());
    for (const SupportLevelRecorder::Entry& entry : recorder.entries()) {
      EXPECT_EQ(entry.level, 0u) << "operation " << entry.operationIndex << " ("
                                 << vorn::tessel::operationTypeName(
                                        model.operations[entry.operationIndex].type)
                                 << ")";
    }
    ++networks;
  }
  EXPECT_GT(networks, 0u);
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
