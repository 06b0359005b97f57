// A stand-in plug-in for the loader's tests. KREO_FAKE_accelerator: a working accelerator
// whose identifier names the SoC id it was shown and which counts its releases.
// KREO_FAKE_no_entry: no entry at all. KREO_FAKE_null_entry: the entry logs an error and
// refuses.
#define LOG_TAG "FakePlugin"

#include <android-base/logging.h>
#include <kreo/platform/SystemFiles.h>

#include <atomic>
#include <fstream>
#include <string>

#include "vorn/tessel/Interfaces.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vorn::tessel;

namespace {

std::atomic<int> releases{0};

// "fake-soc-<id>" from the SoC identification file the plug-in would read, or
// "fake-soc-none" when there is none.
std::string identifierFromSystemFiles() {
  std::ifstream file(kreo::platform::systemFilePath("/sys/devices/soc0/soc_id"));
  std::string id;
  if (!(file >> id)) id = "none";
  return "fake-soc-" + id;
}

class FakeAccelerator : public IAccelerator {
 public:
  FakeAccelerator() : identifier_(identifierFromSystemFiles()) {}
  const char* getUniqueIdentifier() override { return identifier_.c_str(); }
  uint32_t getVersion() override { return 7; }
  bool getCapability(AcceleratorCapability c) override { return c == 2 || c == 5 || c == 15; }
  void isGraphSupported(IGraph*, ExecutionPerformance, IGraphOperationSupportLevelQuery*) override {}
  CreateExecutorResult createGraphExecutor(IGraph*, IExecutorContext*) override {
    return {RESULT_FAILURE, nullptr};
  }
  void release() override {
    ++releases;
    delete this;
  }
  void* getExtension(PlexaExtension) override { return nullptr; }
  CreateExecutorResult createGraphExecutor(IGraph*, v2_0::IExecutorContext*) override {
    return {RESULT_FAILURE, nullptr};
  }

 private:
  std::string identifier_;
};

}  // namespace

FAKE_EXPORT int kreo_fake_release_count() { return releases.load(); }

#if defined(KREO_FAKE_accelerator)
FAKE_EXPORT IAccelerator* CreateAccelerator_kreo_v2(IAcceleratorContext* context) {
  if (context == nullptr) return nullptr;  // a host always hands a context
  return new FakeAccelerator();
}
#elif defined(KREO_FAKE_null_entry)
FAKE_EXPORT IAccelerator* CreateAccelerator_kreo_v2(IAcceleratorContext*) {
  LOG(ERROR) << "CreateAccelerator_kreo_v2 failed with: refused by the fake";
  return nullptr;
}
#endif
