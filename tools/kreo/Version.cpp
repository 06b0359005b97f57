#include "Version.h"

#include <dlfcn.h>

#include <cstdio>

#include "Commands.h"
#include "kreo/runtime/CompilationCache.h"

namespace kreo {
namespace tool {
namespace {

// The name the plug-in opens its DSP library by, and the skeletons it may open it with.
constexpr const char* kDspLibrary = "libosprin_nn_stub.so";
constexpr const char* kSkeletons[] = {
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu",
    "file:///libosprin_nn_skel_secondary.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&"
    "_dom=vexu"};

// "1.0" from the library's version word (major in the high half, minor in the low), asked
// through a handle of its own; empty when it does not answer.
std::string dspVersion(void* library) {
  using Open = int (*)(const char*, uint64_t*);
  using Close = int (*)(uint64_t);
  using Version = int (*)(uint64_t, int*);
  auto open = reinterpret_cast<Open>(dlsym(library, "osprin_nn_domains_open"));
  auto close = reinterpret_cast<Close>(dlsym(library, "osprin_nn_domains_close"));
  auto version = reinterpret_cast<Version>(dlsym(library, "osprin_nn_domains_version"));
  if (open == nullptr || close == nullptr || version == nullptr) return {};
  for (const char* skeleton : kSkeletons) {
    uint64_t handle = 0;
    if (open(skeleton, &handle) != 0) continue;
    int word = 0;
    const int status = version(handle, &word);
    close(handle);
    if (status == 0) {
      return std::to_string(static_cast<unsigned>(word) >> 16) + "." +
             std::to_string(static_cast<unsigned>(word) & 0xffffu);
    }
  }
  return {};
}

std::string libraryPath(void* library, const char* symbol) {
  Dl_info info{};
  void* address = dlsym(library, symbol);
  return address != nullptr && dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname
                                                                             : kDspLibrary;
}

}  // namespace

std::string versionText(const PluginOptions& options) {
  std::string text = std::string("kreo ") + KREO_VERSION + "\n";
  LoadedPlugin plugin;
  try {
    plugin = loadPlugin(options);
  } catch (const ToolError& error) {
    return text + "plug-in: cannot be loaded: " + error.what() + "\n";
  }
  // The environment names each library's build, and loads the DSP library when the plug-in
  // has not yet.
  const kreo::runtime::CompileEnvironment environment =
      kreo::runtime::currentEnvironment(*plugin.host);
  text += "plug-in: " + plugin.path + ": " + environment.plugin + "\n";
  void* library = dlopen(kDspLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return text + "DSP library: not loaded by the plug-in\n";
  const std::string version = dspVersion(library);
  text += "DSP library: " + libraryPath(library, "osprin_nn_domains_open") +
          (version.empty() ? "" : ", version " + version) + ", " + environment.dspLibrary + "\n";
  dlclose(library);
  return text;
}

}  // namespace tool
}  // namespace kreo
