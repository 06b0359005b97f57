// Every graph the support query accepts compiles and runs: generated host graphs for every
// key of the check table, a fixed number per key from a fixed seed. KREO_PROPERTY_GRAPHS
// sets the number per key and KREO_PROPERTY_SEED the seed, for long runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "OsprinAccelerator.h"
#include "OsprinOperationsCheck.h"
#include "PropertyGraphs.h"
#include "osprin_nn_test.h"
#include "kreo/testing/LogCapture.h"

namespace kreo {
namespace property {
namespace {

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string keyName(const PropertyKey& key) {
  return std::to_string(static_cast<uint32_t>(key.operation)) + "/" +
         std::to_string(static_cast<uint32_t>(key.operand));
}

vorn::tessel::IAccelerator* accelerator() {
  static vorn::tessel::IAccelerator* instance = CreateAccelerator_kreo_v2(nullptr);
  return instance;
}

// The same graph once more with the plug-in's lines and the DSP library's log of the graph it
// built, to say where it failed.
std::string whereItFailed(const GeneratedGraph& graph) {
  osprin_test_retain_graphs(1);
  std::string text;
  {
    testing::LogCapture logs(android::base::DEBUG);
    checkProperty(accelerator(), graph);
    text = logs.dump();
  }
  std::vector<uint32_t> ids(osprin_test_graph_ids(nullptr, 0));
  osprin_test_graph_ids(ids.data(), static_cast<uint32_t>(ids.size()));
  if (!ids.empty()) {
    std::vector<char> log(osprin_test_graph_log(ids.back(), nullptr, 0) + 1);
    osprin_test_graph_log(ids.back(), log.data(), static_cast<uint32_t>(log.size()));
    text += "DSP log of graph " + std::to_string(ids.back()) + ":\n" + log.data();
  }
  osprin_test_retain_graphs(0);
  return text;
}

TEST(SupportProperty, GraphsAreGeneratedForEveryKeyOfTheCheckTable) {
  std::set<std::pair<uint32_t, uint32_t>> table, generated;
  for (const auto& entry : vorn::tessel::kreo::getOperationCheckTable()) {
    table.emplace(static_cast<uint32_t>(entry.first.operation), static_cast<uint32_t>(entry.first.operand));
  }
  for (const PropertyKey& key : propertyKeys()) {
    generated.emplace(static_cast<uint32_t>(key.operation), static_cast<uint32_t>(key.operand));
  }
  EXPECT_EQ(table, generated);
}

// For each key some of the graphs are accepted, or the property would say nothing about it.
TEST(SupportProperty, EveryAcceptedGraphCompilesAndRunsWithItsOutputsFilled) {
  ASSERT_NE(accelerator(), nullptr);
  const uint64_t perKey = fromEnvironment("KREO_PROPERTY_GRAPHS", 60);
  const uint64_t seed = fromEnvironment("KREO_PROPERTY_SEED", 20261222);
  size_t failures = 0;
  uint64_t total = 0, accepted = 0;
  for (size_t k = 0; k < propertyKeys().size(); ++k) {
    const PropertyKey& key = propertyKeys()[k];
    uint64_t acceptedHere = 0, failedHere = 0;
    for (uint64_t i = 0; i < perKey; ++i) {
      RandomChooser chooser(seed * 1000003u + k * 7919u + i);
      const GeneratedGraph graph = generateGraph(key, chooser);
      const PropertyOutcome outcome = checkProperty(accelerator(), graph);
      ++total;
      acceptedHere += outcome.accepted;
      if (outcome.failure.empty()) continue;
      ++failures;
      // The first two of each key in full, the rest counted.
      if (++failedHere <= 2) {
        ADD_FAILURE() << "key " << keyName(key) << ", graph " << i << ": " << outcome.failure << "\n"
                      << describe(graph) << "\n" << whereItFailed(graph);
      }
    }
    accepted += acceptedHere;
    EXPECT_GT(acceptedHere, 0u) << "no graph of key " << keyName(key) << " was accepted";
    EXPECT_EQ(failedHere, 0u) << "key " << keyName(key) << ": " << failedHere << " of " << acceptedHere
                              << " accepted graphs failed";
  }
  EXPECT_EQ(failures, 0u);
  RecordProperty("graphs", std::to_string(total));
  RecordProperty("accepted", std::to_string(accepted));
  std::printf("%llu graphs, %llu accepted, %zu failures\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(accepted), failures);
}

}  // namespace
}  // namespace property
}  // namespace kreo
