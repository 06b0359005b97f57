// Loads the plug-in the way a host does: open the shared library by path, resolve its entry
// "CreateAccelerator_kreo_v2", call it, and own the accelerator it hands out.
#pragma once

#include <memory>
#include <string>

#include "vorn/tessel/Interfaces.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

// The context handed to the plug-in's entry; the plug-in stores it and never calls it.
class AcceleratorContext : public vorn::tessel::IAcceleratorContext {};

class PluginHost {
 public:
  // Null with a one-line description in *error (naming the path or the symbol, with the
  // loader's own text) when the library cannot be opened, lacks the entry, or the entry
  // yields no accelerator (for example on a chip the plug-in does not support).
  static std::unique_ptr<PluginHost> load(const std::string& path, std::string* error = nullptr);

  // Releases the accelerator (its release()), then closes the library handle.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  vorn::tessel::IAccelerator* accelerator() const { return accelerator_; }
  vorn::tessel::IAccelerator* operator->() const { return accelerator_; }
  const std::string& path() const { return path_; }
  AcceleratorContext* context() const { return context_.get(); }

  // Another symbol the library exports, or null.
  void* symbol(const char* name) const;

 private:
  PluginHost(std::string path, void* library, std::unique_ptr<AcceleratorContext> context,
             vorn::tessel::IAccelerator* accelerator);

  std::string path_;
  void* library_;
  std::unique_ptr<AcceleratorContext> context_;
  vorn::tessel::IAccelerator* accelerator_;
};

// The name of the plug-in's entry.
constexpr const char* kPluginEntryName = "CreateAccelerator_kreo_v2";

// $KREO_LIB_DIR/libkreo.so when KREO_LIB_DIR is set (and not empty), else libkreo.so in the
// folder the runtime library itself was loaded from (build/lib, or <prefix>/lib installed).
std::string defaultPluginPath();

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
