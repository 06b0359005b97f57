// The two library variants the loader tests use: one lacking snpprint, one whose config
// fails. Loaded by path, as a loader would, without the regular library in the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "osprin_nn.h"

namespace {

// Loads builds of the stub library with dlopen and checks which symbols they export and what
// config returns. Library ties the loaded handle to a scope and finds functions by name, and
// openAndConfig uses those to open a session at kUri. Each test must check the handle before it
// looks anything up.
constexpr const char* kUri =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";

struct Library {
  explicit Library(const std::string& folder) {
    const char* dir = std::getenv("KREO_LIB_DIR");
    path = std::string(dir ? dir : ".") + folder + "/libosprin_nn_stub.so";
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps one
    // build's symbols out of the lookups of libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
  template <typename F>
  F get(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  // Opens a session and returns config's status.
  int openAndConfig() const {
    auto open = get<osprin_nn_domains_open_fn>("osprin_nn_domains_open");
    auto config = get<osprin_nn_domains_config_fn>("osprin_nn_domains_config");
    // -100 and -101 stand for a missing function and a failed open, so that a caller can tell them
    // from config's own status.
    if (!open || !config) return -100;
    osprin_nn_handle h = 0;
    if (open(kUri, &h) != 0) return -101;
    return config(h);
  }
  std::string path;
  void* handle = nullptr;
};

TEST(VariantsTest, RegularLibraryHasEverySymbolAndConfigSucceeds) {
  Library lib("");
  ASSERT_NE(nullptr, lib.handle) << lib.path << ": " << dlerror();
// Only name is used: an entry prepare is looked up as osprin_nn_domains_prepare. The list takes
// two macros, and both get this same check.
#define KREO_EXPECT_SYMBOL(ret, name, parameters, names) \
  EXPECT_NE(nullptr, dlsym(lib.handle, "osprin_nn_domains_" #name)) << #name;
  OSPRIN_NN_FUNCTIONS(KREO_EXPECT_SYMBOL, KREO_EXPECT_SYMBOL)
#undef KREO_EXPECT_SYMBOL
  EXPECT_EQ(0, lib.openAndConfig());
}

TEST(VariantsTest, MissingSymbolVariantLacksOnlySnpprint) {
  Library lib("/variants/missing-symbol");
  ASSERT_NE(nullptr, lib.handle) << lib.path << ": " << dlerror();
  EXPECT_EQ(nullptr, dlsym(lib.handle, "osprin_nn_domains_snpprint"));
  EXPECT_NE(nullptr, dlsym(lib.handle, "osprin_nn_domains_getlog"));
  EXPECT_NE(nullptr, dlsym(lib.handle, "osprin_nn_domains_prepare"));
  EXPECT_EQ(0, lib.openAndConfig());
}

TEST(VariantsTest, ConfigFailsVariantRefusesConfig) {
  Library lib("/variants/config-fails");
  ASSERT_NE(nullptr, lib.handle) << lib.path << ": " << dlerror();
  EXPECT_NE(nullptr, dlsym(lib.handle, "osprin_nn_domains_snpprint"));
  const int status = lib.openAndConfig();
  EXPECT_NE(0, status);
  EXPECT_GT(status, -100) << "open and config exist and open succeeds";
}

}  // namespace
