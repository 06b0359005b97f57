// kreo demo: load the plug-in as a host does and show who it is.
#define LOG_TAG "kreo"

#include <android-base/logging.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "PresentedChip.h"
#include "kreo/runtime/PluginHost.h"

namespace kreo {
namespace tool {
namespace {

// Capability numbers the demo asks about.
constexpr uint32_t kFirstCapability = 0;
constexpr uint32_t kLastCapability = 15;

struct DemoOptions {
  std::optional<int> socId;
  std::string pluginPath;
};

// Holds the plug-in's log lines back while it loads: on success they are written as usual,
// on failure the last error joins the tool's one failure line instead of preceding it.
class HeldLogLines {
 public:
  HeldLogLines() : state_(std::make_shared<State>()) {
    // The logger shares the state rather than pointing at this object: a thread of the
    // plug-in may still call a copy of it after the lines were let through.
    std::shared_ptr<State> state = state_;
    previous_ = android::base::SetLogger([state](android::base::LogSeverity severity,
                                                 const char* tag, const char* file,
                                                 unsigned int line, const char* message) {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->released) {
        android::base::StderrLogger(severity, tag, file, line, message);
      } else {
        state->lines.push_back({severity, tag ? tag : "", file ? file : "", line, message});
      }
    });
  }
  ~HeldLogLines() {
    if (!restored_) android::base::SetLogger(std::move(previous_));
  }

  // Writes the held lines and lets later ones through.
  void release() {
    android::base::SetLogger(std::move(previous_));
    restored_ = true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const Line& line : state_->lines) {
      android::base::StderrLogger(line.severity, line.tag.c_str(), line.file.c_str(), line.line,
                                  line.message.c_str());
    }
    state_->lines.clear();
    state_->released = true;
  }

  std::string lastError() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto it = state_->lines.rbegin(); it != state_->lines.rend(); ++it) {
      if (it->severity >= android::base::ERROR) return it->message;
    }
    return {};
  }

 private:
  struct Line {
    android::base::LogSeverity severity;
    std::string tag;
    std::string file;
    unsigned int line;
    std::string message;
  };
  struct State {
    std::mutex mutex;
    std::vector<Line> lines;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  android::base::LogFunction previous_;
  bool restored_ = false;
};

std::unique_ptr<kreo::runtime::PluginHost> loadPlugin(const std::string& path) {
  HeldLogLines held;
  std::string error;
  std::unique_ptr<kreo::runtime::PluginHost> host = kreo::runtime::PluginHost::load(path, &error);
  if (!host) {
    const std::string cause = held.lastError();
    throw ToolError(cause.empty() ? error : error + ": " + cause);
  }
  held.release();
  return host;
}

std::string presentCapabilities(vorn::tessel::IAccelerator& accelerator) {
  std::string present;
  for (uint32_t c = kFirstCapability; c <= kLastCapability; ++c) {
    if (accelerator.getCapability(c)) present += (present.empty() ? "" : " ") + std::to_string(c);
  }
  return present.empty() ? "none" : present;
}

void runDemo(const DemoOptions& options) {
  PresentedChip chip(options.socId);
  const std::string path =
      options.pluginPath.empty() ? kreo::runtime::defaultPluginPath() : options.pluginPath;
  std::unique_ptr<kreo::runtime::PluginHost> host = loadPlugin(path);
  vorn::tessel::IAccelerator& accelerator = *host->accelerator();
  const char* identifier = accelerator.getUniqueIdentifier();
  std::printf("plug-in:      %s\n", path.c_str());
  std::printf("chip:         %s\n", chip.description().c_str());
  std::printf("identifier:   %s\n", identifier != nullptr ? identifier : "(none)");
  std::printf("version:      %u\n", accelerator.getVersion());
  std::printf("capabilities: %s (asked %u to %u)\n", presentCapabilities(accelerator).c_str(),
              kFirstCapability, kLastCapability);
  std::fflush(stdout);
}

}  // namespace

std::function<void()> setUpDemo(CLI::App& command) {
  auto options = std::make_shared<DemoOptions>();
  command.add_option("--soc-id", options->socId,
                     "Present this SoC id to the plug-in (default: 415 when the machine has no "
                     "SoC identification file and KREO_SYSFS_ROOT is unset)");
  command.add_option("--plugin", options->pluginPath,
                     "Path of the plug-in library (default: $KREO_LIB_DIR/libkreo.so, else "
                     "../lib/libkreo.so beside the tool)");
  return [options] { runDemo(*options); };
}

}  // namespace tool
}  // namespace kreo
