#include "kreo/runtime/PluginHost.h"

#include <dlfcn.h>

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

// The folder the runtime library was loaded from, or empty if the loader does not say.
std::string runtimeLibraryFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&defaultPluginPath), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return {};
  }
  // Normalised before the parent is taken: a name found through a run path such as
  // $ORIGIN/../../.. would otherwise leave a trailing separator ("lib/" + "/libkreo.so").
  return std::filesystem::path(info.dli_fname).lexically_normal().parent_path().string();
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
  // The plug-in is installed beside the runtime library, in the build tree and in every
  // installed layout alike.
  const std::string folder = runtimeLibraryFolder();
  if (folder.empty()) return "libkreo.so";  // leave it to the loader's search path
  return folder + "/libkreo.so";
}

}  // namespace runtime
}  // namespace kreo
