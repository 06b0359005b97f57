#include "kreo/runtime/PluginHost.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kreo {
namespace runtime {
namespace {

std::string loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "no further detail";
}

void setError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// The folder the running executable lives in, or empty if the system does not say.
std::string executableFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  std::string result(path, static_cast<size_t>(length));
  const size_t slash = result.rfind('/');
  return slash == std::string::npos ? std::string() : result.substr(0, slash);
}

}  // namespace

std::unique_ptr<PluginHost> PluginHost::load(const std::string& path, std::string* error) {
  dlerror();  // forget any earlier failure so the text below is this one's
  // The plug-in runs a thread of its own and keeps process-wide state that is torn down at
  // process exit; unmapping its code before then would pull it from under that thread. So
  // the library stays mapped once loaded, and closing the handle only drops our reference.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    setError(error, "cannot load the plug-in " + path + ": " + loaderError());
    return nullptr;
  }
  auto entry = reinterpret_cast<CreateAcceleratorFunction>(dlsym(library, kPluginEntryName));
  if (entry == nullptr) {
    setError(error, std::string("the plug-in ") + path + " has no entry " + kPluginEntryName +
                        ": " + loaderError());
    dlclose(library);
    return nullptr;
  }
  auto context = std::make_unique<AcceleratorContext>();
  vorn::tessel::IAccelerator* accelerator = entry(context.get());
  if (accelerator == nullptr) {
    setError(error, std::string(kPluginEntryName) + " of " + path +
                        " returned no accelerator (is the chip supported?)");
    dlclose(library);
    return nullptr;
  }
  return std::unique_ptr<PluginHost>(
      new PluginHost(path, library, std::move(context), accelerator));
}

PluginHost::PluginHost(std::string path, void* library,
                       std::unique_ptr<AcceleratorContext> context,
                       vorn::tessel::IAccelerator* accelerator)
    : path_(std::move(path)),
      library_(library),
      context_(std::move(context)),
      accelerator_(accelerator) {}

PluginHost::~PluginHost() {
  // The accelerator destroys itself in release(); the host never deletes it.
  if (accelerator_ != nullptr) accelerator_->release();
  accelerator_ = nullptr;
  if (library_ != nullptr) dlclose(library_);
}

void* PluginHost::symbol(const char* name) const { return dlsym(library_, name); }

std::string defaultPluginPath() {
  const char* libDir = std::getenv("KREO_LIB_DIR");
  if (libDir != nullptr && libDir[0] != '\0') return std::string(libDir) + "/libkreo.so";
  const std::string folder = executableFolder();
  if (folder.empty()) return "libkreo.so";  // leave it to the loader's search path
  // /proc/self/exe is already free of links, so folding "bin/.." away is exact.
  return std::filesystem::path(folder + "/../lib/libkreo.so").lexically_normal().string();
}

}  // namespace runtime
}  // namespace kreo
