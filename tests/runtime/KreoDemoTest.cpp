// The kreo tool's demo, run as a user runs it: its output, its exit status, and the one line
// it prints on failure.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kreo/testing/TempDir.h"

namespace {

// An unset variable falls back to the working directory, so with KREO_BIN_DIR unset the tool is
// looked up as ./kreo. A variable that is set but empty is returned as it is.
std::string folderOf(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : ".";
}

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Copies the whole stream buffer in one go. A file that cannot be opened gives an empty string,
// the same as an empty file.
std::string contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs `kreo <arguments>` with `environment` (shell assignments, e.g. "-u KREO_SYSFS_ROOT")
// in front of it.
ToolRun runKreo(const std::string& environment, const std::string& arguments) {
  kreo::testing::TempDir scratch;
  const std::string out = scratch.file("out");
  const std::string err = scratch.file("err");
  // With an empty `environment`, env just runs the tool with the inherited variables. The tool's
  // path and both output files are quoted here, while `arguments` goes to the shell unquoted to be
  // split into words, so callers put their own quotes around plug-in paths.
  const std::string command = "env " + environment + " '" + folderOf("KREO_BIN_DIR") +
                              "/kreo' " + arguments + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not an exit code: WEXITSTATUS has a meaning only after a
  // normal exit, and -1 stands for anything else. Both files are read here, while `scratch` is
  // still in scope.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents(out), contents(err)};
}

size_t lineCount(const std::string& text) {
  size_t lines = 0;
  // Each comparison adds 0 or 1. Newlines are what is counted, so "kreo: x" without a final
  // newline gives 0, and a test that expects 1 also demands that the line is terminated.
  for (char c : text) lines += c == '\n';
  return lines;
}

// The mode picks the fake library: "accelerator" gives libkreo_fake_accelerator.so in
// KREO_LIB_DIR.
std::string fakePlugin(const char* mode) {
  return folderOf("KREO_LIB_DIR") + "/libkreo_fake_" + mode + ".so";
}

TEST(KreoDemo, PrintsIdentifierVersionAndCapabilities) {
  const ToolRun run = runKreo("", "demo --identity-only --plugin '" + fakePlugin("accelerator") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  // The newline inside the searched text pins the whole value: a version of 70 would not match
  // "7\n". The chip line below is cut before its path, so any path passes.
  EXPECT_NE(run.out.find("identifier:   fake-soc-415\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("version:      7\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("capabilities: 2 5 15 (asked 0 to 15)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("chip:         system files under "), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(KreoDemo, PresentsAChipWhenTheMachineShowsNone) {
  std::ifstream machine("/sys/devices/soc0/soc_id");
  // The case needs a machine without this file, so where it can be opened the test is skipped, not
  // failed.
  if (machine) GTEST_SKIP() << "this machine has its own SoC identification file";
  const std::string plugin = "--identity-only --plugin '" + fakePlugin("accelerator") + "'";
  const struct {
    const char* arguments;
    const char* identifier;
  } cases[] = {
      {"", "identifier:   fake-soc-415\n"},
      {"--soc-id 300", "identifier:   fake-soc-300\n"},
  };
  for (const auto& c : cases) {
    // Removing KREO_SYSFS_ROOT keeps a root inherited from the test's environment from supplying
    // the chip. The first case names no id and must still show 415, the second must follow the 300
    // it asks for.
    const ToolRun run = runKreo("-u KREO_SYSFS_ROOT", "demo " + plugin + " " + c.arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.identifier), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("chip:         presented SoC id "), std::string::npos) << run.out;
  }
}

TEST(KreoDemo, ChosenSocIdWinsOverANamedRoot) {
  // No variable is removed here, so a KREO_SYSFS_ROOT set for the test run reaches the tool, and
  // --soc-id must still decide the identifier.
  const ToolRun run =
      runKreo("", "demo --identity-only --soc-id 512 --plugin '" + fakePlugin("accelerator") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("identifier:   fake-soc-512\n"), std::string::npos) << run.out;
}

// The cases go from a library that cannot be loaded, through one without the entry and one whose
// entry returns nothing, to command lines the tool rejects.
TEST(KreoDemo, EveryFailureIsOneLineAndANonZeroStatus) {
  const struct {
    const char* what;
    std::string arguments;
    const char* expected;  // part of the line
  } cases[] = {
      {"missing plug-in", "demo --plugin /nowhere/libkreo.so",
       "kreo: cannot load the plug-in /nowhere/libkreo.so: "},
      {"no entry", "demo --plugin '" + fakePlugin("no_entry") + "'",
       "has no entry CreateAccelerator_kreo_v2"},
      {"refused", "demo --plugin '" + fakePlugin("null_entry") + "'",
       "returned no accelerator (is the chip supported?): CreateAccelerator_kreo_v2 failed "
       "with: refused by the fake"},
      {"bad SoC id", "demo --soc-id abc", "--soc-id"},
      {"no subcommand", "", "a subcommand is required"},
      {"unknown subcommand", "frobnicate", "kreo: "},
  };
  for (const auto& c : cases) {
    const ToolRun run = runKreo("", c.arguments);
    // These are EXPECTs, so one broken promise does not hide the others or the remaining cases;
    // `what` tells which case failed.
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_EQ(lineCount(run.err), 1u) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.what;
  }
}

TEST(KreoDemo, RealPlugInShowsItsIdentityOnASupportedChip) {
  const ToolRun run = runKreo("", "demo");
  ASSERT_EQ(run.status, 0) << run.err;
  // No --plugin is passed, so this line also checks the default: libkreo.so from the library
  // folder.
  EXPECT_NE(run.out.find("plug-in:      " + folderOf("KREO_LIB_DIR") + "/libkreo.so\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("identifier:   kreo\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("version:      1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("capabilities: 1 2 3 8 (asked 0 to 15)\n"), std::string::npos)
      << run.out;
}

TEST(KreoDemo, RealPlugInRefusingTheChipIsOneLine) {
  const ToolRun run = runKreo("", "demo --soc-id 1");
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("CreateAccelerator_kreo_v2 failed with: Failed to detect supported SOC."),
            std::string::npos)
      << run.err;
  // Standard output must stay empty, so the tool may not print part of its report before it learns
  // that the chip is refused.
  EXPECT_EQ(run.out, "");
}

}  // namespace
