/*
 * Loads plug-in libraries through PluginHost and checks what a live host offers and what error
 * text a failed load leaves behind. The three library paths are computed from KREO_LIB_DIR during
 * static initialisation, so a later change of that variable does not move them. Failure cases
 * expect a null host first and then search the error string for the path, the symbol or the
 * loader's words. The default-path tests change KREO_LIB_DIR for the whole process, so their
 * fixture saves the value before each test and puts it back afterwards.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kreo/runtime/PluginHost.h"
#include "kreo/testing/LogCapture.h"
#include "kreo/testing/SocFixture.h"

namespace {

using kreo::runtime::PluginHost;

// Without KREO_LIB_DIR the current folder is used, so "x.so" becomes "./x.so". The slash matters:
// dlopen takes a name containing one as a path instead of searching the library folders.
std::string libraryPath(const std::string& name) {
  const char* folder = std::getenv("KREO_LIB_DIR");
  return std::string(folder != nullptr ? folder : ".") + "/" + name;
}

const std::string kFake = libraryPath("libkreo_fake_accelerator.so");
const std::string kNoEntry = libraryPath("libkreo_fake_no_entry.so");
const std::string kNullEntry = libraryPath("libkreo_fake_null_entry.so");

// A missing symbol gives -1 instead of a call through null. The caller's before + 1 check then
// fails, since -1 is read both times.
int releaseCount(const PluginHost& host) {
  auto count = reinterpret_cast<int (*)()>(host.symbol("kreo_fake_release_count"));
  return count != nullptr ? count() : -1;
}

TEST(PluginHost, LoadsTheEntryAndOwnsTheAccelerator) {
  std::string error;
  std::unique_ptr<PluginHost> host = PluginHost::load(kFake, &error);
  ASSERT_TRUE(host) << error;
  EXPECT_EQ(host->path(), kFake);
  EXPECT_NE(host->context(), nullptr);
  EXPECT_EQ(host->accelerator()->getVersion(), 7u);
  EXPECT_STREQ(host->accelerator()->getUniqueIdentifier(), "fake-soc-415");

  // A second host on the same library watches the first one release its accelerator.
  std::unique_ptr<PluginHost> watcher = PluginHost::load(kFake, &error);
  ASSERT_TRUE(watcher) << error;
  // Read before the reset, and through the watcher, because the first host can no longer be asked
  // once it is gone.
  const int before = releaseCount(*watcher);
  host.reset();
  EXPECT_EQ(releaseCount(*watcher), before + 1);
}

TEST(PluginHost, MissingLibraryNamesThePathAndTheLoadersText) {
  const std::string path = libraryPath("libkreo_not_there.so");
  std::string error;
  EXPECT_EQ(PluginHost::load(path, &error), nullptr);
  EXPECT_NE(error.find("cannot load the plug-in " + path), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
}

TEST(PluginHost, LibraryWithoutTheEntryNamesTheSymbol) {
  std::string error;
  EXPECT_EQ(PluginHost::load(kNoEntry, &error), nullptr);
  EXPECT_NE(error.find(kNoEntry), std::string::npos) << error;
  EXPECT_NE(error.find("has no entry CreateAccelerator_kreo_v2: "), std::string::npos) << error;
  EXPECT_NE(error.find("undefined symbol"), std::string::npos) << error;
}

TEST(PluginHost, EntryYieldingNoAcceleratorIsAnError) {
  kreo::testing::LogCapture logs;
  std::string error;
  EXPECT_EQ(PluginHost::load(kNullEntry, &error), nullptr);
  EXPECT_NE(error.find("CreateAccelerator_kreo_v2 of " + kNullEntry + " returned no accelerator"),
            std::string::npos)
      << error;
  // The plug-in's own line went through the shared logger.
  EXPECT_EQ(logs.count("failed with: refused by the fake"), 1u) << logs.dump();
}

TEST(PluginHost, ErrorTextIsOptional) {
  EXPECT_EQ(PluginHost::load(kNoEntry), nullptr);
}

TEST(PluginHost, PluginSeesThePresentedChip) {
  kreo::testing::SocFixture chip;
  // The trailing newline must not reach the identifier: "300\n" is expected to come out as
  // "fake-soc-300".
  chip.socId("300\n");
  std::string error;
  std::unique_ptr<PluginHost> host = PluginHost::load(kFake, &error);
  ASSERT_TRUE(host) << error;
  EXPECT_STREQ(host->accelerator()->getUniqueIdentifier(), "fake-soc-300");
}

class DefaultPluginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* folder = std::getenv("KREO_LIB_DIR");
    // Kept apart from the text, so that a variable set to an empty string is restored as empty and
    // not removed.
    had_ = folder != nullptr;
    if (had_) saved_ = folder;
  }
  void TearDown() override {
    if (had_) {
      setenv("KREO_LIB_DIR", saved_.c_str(), 1);
    } else {
      unsetenv("KREO_LIB_DIR");
    }
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(DefaultPluginPath, IsInTheLibFolderWhenNamed) {
  setenv("KREO_LIB_DIR", "/opt/kreo/lib", 1);
  EXPECT_EQ(kreo::runtime::defaultPluginPath(), "/opt/kreo/lib/libkreo.so");
}

// The runtime library lives in the common library folder, which the test's environment names
// (the fixture saved it before unsetting it); the plug-in is found beside it.
TEST_F(DefaultPluginPath, IsBesideTheRuntimeLibraryOtherwise) {
  ASSERT_TRUE(had_) << "KREO_LIB_DIR names the common library folder in the test environment";
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {  // empty counts as unset
    if (unset == nullptr) {
      unsetenv("KREO_LIB_DIR");
    } else {
      setenv("KREO_LIB_DIR", unset, 1);
    }
    const std::filesystem::path plugin = kreo::runtime::defaultPluginPath();
    EXPECT_EQ(plugin.filename(), "libkreo.so");
    EXPECT_TRUE(plugin.is_absolute()) << plugin;
    // Compares the folders on disk, not their spelling, so a symbolic link or a relative
    // KREO_LIB_DIR still matches the absolute path.
    EXPECT_TRUE(std::filesystem::equivalent(plugin.parent_path(), saved_)) << plugin;
  }
}

}  // namespace
