// The partitions a host forms from a support report, and model files told apart by content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kreo/runtime/Files.h"
#include "kreo/runtime/ModelReader.h"
#include "kreo/runtime/Session.h"

namespace kreo {
namespace runtime {
namespace {

// A graph of the given operations (inputs -> outputs by operand index) over `operands`
// operands of which operand 0 is the graph input; whether each runs on the DSP.
struct Case {
  const char* name;
  size_t operands;
  std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> operations;
  std::vector<bool> onDsp;
  std::vector<std::vector<size_t>> partitions;
};

Model modelOf(const Case& c) {
  Model model;
  model.operands.resize(c.operands);
  for (const auto& [inputs, outputs] : c.operations) {
    model.operations.push_back({OperationType::ADD, inputs, outputs});
  }
  model.inputs = {0};
  model.outputs = {static_cast<uint32_t>(c.operands - 1)};
  return model;
}

SupportReport reportOf(const Case& c) {
  SupportReport report;
  for (size_t i = 0; i < c.onDsp.size(); ++i) {
    OperationSupport entry;
    entry.index = i;
    entry.level = c.onDsp[i] ? kLevelSupported : kLevelUnsupported;
    report.operations.push_back(entry);
  }
  return report;
}

TEST(Partitions, AreTheGroupsAHostHandsOver) {
  const Case cases[] = {
      {"all on the DSP: one", 4, {{{0}, {1}}, {{1}, {2}}, {{2}, {3}}}, {true, true, true},
       {{0, 1, 2}}},
      {"none on the DSP", 3, {{{0}, {1}}, {{1}, {2}}}, {false, false}, {}},
      {"a refused one between: two", 4, {{{0}, {1}}, {{1}, {2}}, {{2}, {3}}},
       {true, false, true}, {{0}, {2}}},
      {"refused at both ends: one", 5, {{{0}, {1}}, {{1}, {2}}, {{2}, {3}}, {{3}, {4}}},
       {false, true, true, false}, {{1, 2}}},
      // 0 -> A(1) ; 1 -> B(2) refused ; 1 -> C(3) ; {2,3} -> D(4): C joins A (it waits on
      // nothing refused), D waits on B and forms a second partition.
      {"a side branch joins the first group", 5,
       {{{0}, {1}}, {{1}, {2}}, {{1}, {3}}, {{2, 3}, {4}}}, {true, false, true, true},
       {{0, 2}, {3}}},
      // Listed after a refused operation but independent of it: still in the first group.
      {"independent of the refusal", 5, {{{0}, {1}}, {{0}, {2}}, {{0}, {3}}, {{1, 2, 3}, {4}}},
       {true, false, true, true}, {{0, 2}, {3}}},
      {"no operations", 1, {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dspPartitions(modelOf(c), reportOf(c)), c.partitions) << c.name;
  }
}

TEST(Partitions, AnOperationWithoutALevelStaysWithTheHost) {
  const Case c{"", 3, {{{0}, {1}}, {{1}, {2}}}, {true, true}, {}};
  SupportReport report = reportOf(c);
  report.operations[1].level.reset();
  EXPECT_EQ(dspPartitions(modelOf(c), report), (std::vector<std::vector<size_t>>{{0}}));
}

TEST(ModelReader, TellsTheFormsApartByContent) {
  const std::string data = std::getenv("KREO_TEST_DATA");
  const ModelFile json = readModelFile(data + "/models/add_relu6.json");
  EXPECT_EQ(json.model.operations.size(), 2u);
  EXPECT_EQ(json.examples.size(), 1u);

  // A flatbuffer's identifier decides, whatever the file is called; a damaged one is the
  // flatbuffer reader's error, not the JSON reader's.
  std::vector<uint8_t> damaged = {8, 0, 0, 0, 'T', 'F', 'L', '3', 0, 0};
  EXPECT_THROW(parseModelFile(damaged, "."), TfliteModelError);
  EXPECT_THROW(parseModelFile({'{', '}'}, "."), JsonModelError);
  EXPECT_THROW(readModelFile(data + "/models"), FileError);  // a folder
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
