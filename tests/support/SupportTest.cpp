// The helpers other tests lean on: a presented chip really is what the plug-in reads, and
// every helper puts the process back as it found it.
#include <gtest/gtest.h>
#include <kreo/platform/SystemFiles.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kreo/testing/LogCapture.h"
#include "kreo/testing/SocFixture.h"
#include "kreo/testing/TempDir.h"

namespace {

using kreo::testing::SocFixture;
using kreo::testing::TempDir;

// The path goes through systemFilePath, so a read follows whatever root is in force at that
// moment. A missing file gives the marker "(absent)", which keeps it apart from an empty file,
// read as "". The stream buffer is copied whole, so a trailing newline survives into the
// comparison.
std::string readSystemFile(const char* devicePath) {
  std::ifstream file(kreo::platform::systemFilePath(devicePath));
  if (!file) return "(absent)";
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Returns a copy, so a value taken before a fixture changes the variable can still be compared
// afterwards. A variable set to nothing gives "", not "(unset)".
std::string rootVariable() {
  const char* root = std::getenv("KREO_SYSFS_ROOT");
  return root != nullptr ? root : "(unset)";
}

TEST(SocFixture, PresentsTheFilesThePlugInReads) {
  SocFixture chip;
  EXPECT_EQ(rootVariable(), chip.root());
  EXPECT_EQ(readSystemFile(SocFixture::kSocIdPath), "(absent)") << "a fresh tree is empty";
  chip.socId("415\n").legacySocId("321").firmware("Q6_BUILD 1234_x");
  // The paths are spelled out here, so a changed path constant in the fixture would fail the test
  // instead of moving both sides together.
  EXPECT_EQ(readSystemFile("/sys/devices/soc0/soc_id"), "415\n");
  EXPECT_EQ(readSystemFile("/sys/devices/system/soc/soc0/id"), "321");
  EXPECT_EQ(readSystemFile("/vendor/firmware_mnt/verinfo/ver_info.txt"), "Q6_BUILD 1234_x");
  // The numeric form writes bare digits with no newline and replaces the earlier "415\n" rather
  // than adding to it.
  chip.socId(99);
  EXPECT_EQ(readSystemFile(SocFixture::kSocIdPath), "99");
  chip.remove(SocFixture::kSocIdPath);
  EXPECT_EQ(readSystemFile(SocFixture::kSocIdPath), "(absent)");
}

TEST(SocFixture, RestoresTheRootItReplacedAndRemovesItsTree) {
  const std::string before = rootVariable();
  std::string root;
  {
    SocFixture chip;
    root = chip.root();
    chip.socId(415);
    {
      // Nested fixtures must unwind like a stack: when the inner one ends, the root goes back to
      // the outer tree, not to unset.
      SocFixture inner;
      EXPECT_EQ(rootVariable(), inner.root());
    }
    EXPECT_EQ(rootVariable(), root);
  }
  EXPECT_EQ(rootVariable(), before);
  EXPECT_FALSE(std::filesystem::exists(root));

  // The block above covers only the state the process started in, so the unset case is forced
  // here.
  unsetenv("KREO_SYSFS_ROOT");
  { SocFixture chip; }
  EXPECT_EQ(std::getenv("KREO_SYSFS_ROOT"), nullptr) << "an unset root stays unset";
  // Undoes the unsetenv above, so later tests in this process see the root they started with.
  if (before != "(unset)") setenv("KREO_SYSFS_ROOT", before.c_str(), 1);
}

TEST(TempDir, IsFreshWritableAndRemovedAtTheEnd) {
  std::string path;
  {
    // Both directories exist at once, so their paths have to differ.
    TempDir first;
    TempDir second;
    path = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(std::filesystem::is_empty(path));
    // Neither a nor b exists yet: write creates the parents and returns the full path.
    const std::string written = first.write("a/b/c.txt", "hello");
    EXPECT_EQ(written, first.file("a/b/c.txt"));
    std::ifstream file(written);
    std::string text;
    file >> text;
    EXPECT_EQ(text, "hello");
  }
  // The directory still held a/b/c.txt, so removal has to be recursive.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LogCapture, CountsBySubstringSeverityAndExactText) {
  kreo::testing::LogCapture logs(android::base::VERBOSE);
  LOG_WITH_TAG(VERBOSE, "A") << "alpha beta";
  LOG_WITH_TAG(ERROR, "B") << "beta";
  // Both messages contain "beta", giving 2, but only the second equals it, giving 1 below.
  EXPECT_EQ(logs.count("beta"), 2u);
  EXPECT_EQ(logs.countExact("beta"), 1u);
  EXPECT_EQ(logs.countExact(android::base::ERROR, "beta"), 1u);
  EXPECT_EQ(logs.countExact(android::base::VERBOSE, "beta"), 0u);
  EXPECT_EQ(logs.count(android::base::ERROR, "beta"), 1u);
  EXPECT_FALSE(logs.contains("gamma"));
  // One line per message in logging order: severity letter, tag, colon, text.
  EXPECT_EQ(logs.dump(), "V A: alpha beta\nE B: beta\n");
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[1].tag, "B");
  logs.clear();
  EXPECT_TRUE(logs.lines().empty());
}

// A check-failure line matches only whole: its source, a line number, " -- " and all its text.
TEST(LogCapture, CountsCheckLinesWholeButForTheLineNumber) {
  kreo::testing::LogCapture logs(android::base::VERBOSE);
  LOG(DEBUG) << "ml/tessel/kreo/src/OsprinModel::123 -- failed 0 != node (0 != 0): Error adding bias operation";
  LOG(DEBUG) << "ml/tessel/kreo/src/OsprinModel::7 -- failed 0 != biased (0 != 0): Error adding bias operation";
  LOG(DEBUG) << "ml/tessel/kreo/src/OsprinModel:: -- no line number";
  const std::string source = "ml/tessel/kreo/src/OsprinModel";
  // The number 123 is ignored, while the line numbered 7 differs in its text ("biased"), so the
  // count is 1.
  EXPECT_EQ(logs.countAt(source, "failed 0 != node (0 != 0): Error adding bias operation"), 1u);
  // An ending alone does not match, nor does a beginning alone in the next check.
  EXPECT_EQ(logs.countAt(source, "Error adding bias operation"), 0u);
  EXPECT_EQ(logs.countAt(source, "failed 0 != node (0 != 0): Error adding bias"), 0u);
  EXPECT_EQ(logs.countAt("ml/tessel/kreo/src/OsprinUtils", "failed 0 != node (0 != 0): Error adding bias operation"), 0u);
  EXPECT_FALSE(logs.containsAt(source, "no line number"));
}

}  // namespace
