// The built plug-in, opened the way a host opens it, for the tests of its entry and of what
// the entry hands out.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "vorn/tessel/Interfaces.h"

namespace kreo {
namespace front_test {

inline std::string pluginPath() {
  const char* dir = std::getenv("KREO_LIB_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/libkreo.so";
}

// Lazy binding: parts of the plug-in that a test never reaches need not be resolved.
class PluginLibrary {
 public:
  PluginLibrary() : handle_(dlopen(pluginPath().c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    if (handle_ == nullptr) error_ = dlerror();
  }
  ~PluginLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  void* symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
  CreateAcceleratorFunction entry() const {
    return reinterpret_cast<CreateAcceleratorFunction>(symbol("CreateAccelerator_kreo_v2"));
  }

 private:
  void* handle_;
  std::string error_;
};

}  // namespace front_test
}  // namespace kreo
