// Sessions that load the plug-in themselves, on the chip their options ask for: a program that
// embeds the runtime works on a machine without SoC identification files, and the presented
// tree is shared, kept while any session uses it, and removed with the last one. The
// executable's environment names no system-file root, so each case starts from the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/Session.h"
#include "kreo/testing/LogCapture.h"
#include "kreo/testing/SocFixture.h"

namespace kreo {
namespace runtime {
namespace {

std::string libraryPath(const std::string& name) {
  const char* folder = std::getenv("KREO_LIB_DIR");
  return std::string(folder != nullptr ? folder : ".") + "/" + name;
}

// Reports which SoC id it saw as "fake-soc-<id>" ("fake-soc-none" without a file).
const std::string kFakePlugin = libraryPath("libkreo_fake_accelerator.so");

std::optional<std::string> sysfsRoot() {
  const char* root = std::getenv("KREO_SYSFS_ROOT");
  if (root == nullptr) return std::nullopt;
  return std::string(root);
}

std::string presentedSocIdFile() {
  std::ifstream file(*sysfsRoot() + SystemFileTree::kSocIdPath);
  std::string text;
  std::getline(file, text);
  return text;
}

class SessionChip : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KREO_SYSFS_ROOT");
    std::error_code ignored;
    if (std::filesystem::exists(SystemFileTree::kSocIdPath, ignored)) {
      GTEST_SKIP() << "this machine has SoC identification files; the cases need a machine "
                      "without them";
    }
  }
  void TearDown() override {
    EXPECT_EQ(sysfsRoot(), std::nullopt) << "a tree outlived its sessions";
  }

  static SessionOptions fake(ChipSource source, int socId = kDefaultPresentedSocId) {
    SessionOptions options;
    options.pluginPath = kFakePlugin;
    options.chip = source;
    options.socId = socId;
    return options;
  }
  static std::string identifier(const Session& session) {
    return session.plugin().accelerator()->getUniqueIdentifier();
  }
};

// What an embedding program does with no options at all: the real plug-in, found beside the
// runtime, on the chip presented for it, compiles and runs a model to its expected outputs.
TEST_F(SessionChip, DefaultOptionsRunTheRealPluginWithoutIdentificationFiles) {
  const ModelFile file =
      readJsonModel(std::string(std::getenv("KREO_TEST_DATA")) + "/models/conv1x1.json");
  ASSERT_FALSE(file.examples.empty());
  std::string root;
  {
    Session session;
    EXPECT_EQ(session.chipDescription(), "presented SoC id 415");
    ASSERT_TRUE(sysfsRoot());
    root = *sysfsRoot();
    EXPECT_EQ(presentedSocIdFile(), "415");

    EXPECT_TRUE(session.querySupport(file.model).allSupported());
    std::unique_ptr<CompiledGraph> graph = session.compile(file.model);
    const ModelExample& example = file.examples[0];
    graph->setInput(0, example.inputs.at(file.model.inputs[0]));
    ASSERT_EQ(graph->run().code, vorn::tessel::RESULT_SUCCESS);
    const uint32_t output = file.model.outputs[0];
    const OutputComparison comparison =
        compareOutput(file.model.operands[output].type, example.tolerance,
                      *example.outputs.at(output), graph->outputBytes(0));
    EXPECT_TRUE(comparison.passed) << comparison.largestDifference;
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << "the presented tree is removed with its session";
}

// The machine's files only: on this machine the plug-in refuses to start, and says why.
TEST_F(SessionChip, MachineOnlyFailsWithTheLoadersReasonWhereThereAreNoFiles) {
  kreo::testing::LogCapture logs;
  SessionOptions options;
  options.chip = ChipSource::kMachine;
  try {
    Session session(options);
    FAIL() << "loaded on a machine without identification files";
  } catch (const SessionError& error) {
    EXPECT_NE(std::string(error.what()).find("returned no accelerator (is the chip supported?)"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(logs.count("NO SUPPORTED SOC DETECTED"), 1u) << logs.dump();
}

TEST_F(SessionChip, EachSourceShowsThePluginItsChip) {
  struct Case {
    const char* name;
    ChipSource source;
    int socId;
    const char* machineSocId;  // a system-file root naming this id, or null for none
    std::string description;   // "{root}" stands for the system-file root
    std::string identifier;
  };
  const Case cases[] = {
      {"presented", ChipSource::kPresented, 300, nullptr, "presented SoC id 300", "fake-soc-300"},
      {"presented over a root", ChipSource::kPresented, 300, "336", "presented SoC id 300",
       "fake-soc-300"},
      {"no files: presented", ChipSource::kMachineOrPresented, 415, nullptr,
       "presented SoC id 415", "fake-soc-415"},
      {"no files: another id presented", ChipSource::kMachineOrPresented, 386, nullptr,
       "presented SoC id 386", "fake-soc-386"},
      {"the root's files", ChipSource::kMachineOrPresented, 415, "336",
       "system files under {root}", "fake-soc-336"},
      {"machine only, over a root", ChipSource::kMachine, 415, "336", "system files under {root}",
       "fake-soc-336"},
      {"machine only, no files", ChipSource::kMachine, 415, nullptr,
       "this machine's system files (none found)", "fake-soc-none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<kreo::testing::SocFixture> machine;
    std::string description = c.description;
    if (c.machineSocId != nullptr) {
      machine.emplace();
      machine->socId(c.machineSocId);
      const size_t at = description.find("{root}");
      if (at != std::string::npos) description.replace(at, 6, machine->root());
    }
    const std::optional<std::string> before = sysfsRoot();
    {
      Session session(fake(c.source, c.socId));
      EXPECT_EQ(session.chipDescription(), description);
      EXPECT_EQ(identifier(session), c.identifier);
    }
    EXPECT_EQ(sysfsRoot(), before) << "the root in place before comes back";
  }
}

TEST_F(SessionChip, SessionsShareOnePresentedChip) {
  auto first = std::make_unique<Session>(fake(ChipSource::kPresented, 300));
  const std::string root = *sysfsRoot();
  // Another session asking for the same id, or for the machine's chip, sees the same tree.
  auto second = std::make_unique<Session>(fake(ChipSource::kPresented, 300));
  Session third(fake(ChipSource::kMachineOrPresented, 415));
  EXPECT_EQ(third.chipDescription(), "presented SoC id 300");
  EXPECT_EQ(identifier(third), "fake-soc-300");
  EXPECT_EQ(*sysfsRoot(), root);

  // One chip per process: another id is refused while that one is presented.
  try {
    Session other(fake(ChipSource::kPresented, 301));
    FAIL() << "a second SoC id was presented";
  } catch (const SessionError& error) {
    EXPECT_STREQ(error.what(),
                 "cannot present SoC id 301: SoC id 300 is presented already, and a process "
                 "shows the plug-in one chip");
  }

  // The tree stays while any session uses it.
  first.reset();
  second.reset();
  EXPECT_EQ(sysfsRoot(), root);
  EXPECT_EQ(presentedSocIdFile(), "300");
}

// A plug-in that cannot be loaded leaves no presented chip behind.
TEST_F(SessionChip, FailedLoadRemovesThePresentedChip) {
  SessionOptions options;
  options.pluginPath = "/nonexistent/libkreo.so";
  options.chip = ChipSource::kPresented;
  try {
    Session session(options);
    FAIL() << "loaded a plug-in that does not exist";
  } catch (const SessionError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("cannot load the plug-in /nonexistent/libkreo.so: ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
