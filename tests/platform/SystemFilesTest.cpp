/*
 * Checks how systemFilePath joins an absolute device path to the directory named by
 * KREO_SYSFS_ROOT, and that the root the test process starts with holds a soc_id file reading 415.
 * The variable belongs to the whole process, so the fixture saves it before a test and puts it
 * back after; in between, a test may change or unset it freely.
 */
#include <gtest/gtest.h>
#include <kreo/platform/SystemFiles.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char* kVariable = "KREO_SYSFS_ROOT";

// Runs with a chosen KREO_SYSFS_ROOT (null: unset) and restores the one the test began with.
class SystemFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv(kVariable);
    hadRoot_ = root != nullptr;
    // The text is copied because the pointer from getenv may go stale once setenv changes the
    // variable.
    if (hadRoot_) root_ = root;
  }
  void TearDown() override {
    if (hadRoot_) {
      setenv(kVariable, root_.c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
  static void useRoot(const char* root) {
    if (root != nullptr) {
      setenv(kVariable, root, 1);
    } else {
      unsetenv(kVariable);
    }
  }

 private:
  bool hadRoot_ = false;
  std::string root_;
};

TEST_F(SystemFiles, PathIsJoinedUnderTheRoot) {
  const struct {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/tmp/tree", "/sys/devices/soc0/soc_id", "/tmp/tree/sys/devices/soc0/soc_id"},
      {"/tmp/tree/", "/sys/devices/soc0/soc_id", "/tmp/tree/sys/devices/soc0/soc_id"},
      {"/tmp/tree//", "/vendor/firmware_mnt/verinfo/ver_info.txt",
       "/tmp/tree/vendor/firmware_mnt/verinfo/ver_info.txt"},
      {"/", "/sys/devices/soc0/soc_id", "/sys/devices/soc0/soc_id"},
      {"", "/sys/devices/soc0/soc_id", "/sys/devices/soc0/soc_id"},
      {nullptr, "/sys/devices/system/soc/soc0/id", "/sys/devices/system/soc/soc0/id"},
  };
  for (const auto& c : cases) {
    useRoot(c.root);
    EXPECT_EQ(kreo::platform::systemFilePath(c.path), c.expected)
        << "root " << (c.root ? c.root : "(unset)");
  }
}

TEST_F(SystemFiles, DefaultTestRootPresentsTheSupportedChip) {
  // Every test starts with the supported-chip fixture as its root.
  std::ifstream file(kreo::platform::systemFilePath("/sys/devices/soc0/soc_id"));
  // A missing file ends the test here, so the number below is not judged on a stream that never
  // opened.
  ASSERT_TRUE(file) << kreo::platform::systemFilePath("/sys/devices/soc0/soc_id");
  int id = 0;
  file >> id;
  EXPECT_EQ(id, 415);
}

}  // namespace
