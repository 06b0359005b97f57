#include "ToolSupport.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "Commands.h"
#include "kreo/runtime/TfliteModel.h"

namespace kreo {
namespace tool {

void addPluginOptions(CLI::App& command, PluginOptions& options) {
  command.add_option("--soc-id", options.socId,
                     "Present this SoC id to the plug-in (default: " +
                         std::to_string(kreo::runtime::kDefaultPresentedSocId) +
                         " when the machine has no SoC identification file and KREO_SYSFS_ROOT "
                         "is unset)");
  command.add_option("--plugin", options.pluginPath,
                     "Path of the plug-in library (default: $KREO_LIB_DIR/libkreo.so, else "
                     "libkreo.so beside the runtime library)");
}

HeldLogLines::HeldLogLines() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  previous_ = android::base::SetLogger([state](android::base::LogSeverity severity,
                                               const char* tag, const char* file,
                                               unsigned int line, const char* message) {
    android::base::LogFunction forward;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->released) {
        state->lines.push_back({severity, tag ? tag : "", file ? file : "", line, message});
        return;
      }
      forward = state->forward;
    }
    if (forward) forward(severity, tag, file, line, message);
  });
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->forward = previous_;
}

HeldLogLines::~HeldLogLines() {
  if (!restored_) android::base::SetLogger(std::move(previous_));
}

void HeldLogLines::release() {
  if (restored_) return;
  android::base::SetLogger(std::move(previous_));
  restored_ = true;
  std::vector<Line> lines;
  android::base::LogFunction forward;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    lines.swap(state_->lines);
    state_->released = true;
    forward = state_->forward;
  }
  // Held lines go to the logger that was in place, which may itself be holding lines back.
  for (const Line& line : lines) {
    if (forward) forward(line.severity, line.tag.c_str(), line.file.c_str(), line.line,
                         line.message.c_str());
  }
}

std::string HeldLogLines::lastError() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto it = state_->lines.rbegin(); it != state_->lines.rend(); ++it) {
    if (it->severity >= android::base::ERROR) return it->message;
  }
  return {};
}

LoadedPlugin loadPlugin(const PluginOptions& options) {
  kreo::runtime::SessionOptions sessionOptions;
  if (options.socId) {
    sessionOptions.chip = kreo::runtime::ChipSource::kPresented;
    sessionOptions.socId = *options.socId;
  }
  LoadedPlugin loaded;
  loaded.path =
      options.pluginPath.empty() ? kreo::runtime::defaultPluginPath() : options.pluginPath;
  sessionOptions.pluginPath = loaded.path;
  HeldLogLines held;
  try {
    loaded.session = std::make_unique<kreo::runtime::Session>(sessionOptions);
  } catch (const kreo::runtime::SessionError& error) {
    const std::string cause = held.lastError();
    throw ToolError(cause.empty() ? error.what() : std::string(error.what()) + ": " + cause);
  }
  held.release();
  loaded.host = &loaded.session->plugin();
  return loaded;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  if (file.bad()) throw ToolError("cannot read " + path);
  return bytes;
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!file) throw ToolError("cannot write " + path);
}

namespace {

// A TensorFlow Lite flatbuffer carries its file identifier in bytes 4 to 7.
bool looksLikeTflite(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 8 && std::string(bytes.begin() + 4, bytes.begin() + 8) == "TFL3";
}

}  // namespace

std::unique_ptr<kreo::runtime::CompiledGraph> compileWithProgress(
    LoadedPlugin& plugin, const kreo::runtime::Model& model,
    const kreo::runtime::CompileOptions& options) {
  Progress progress("compiling", 0);
  progress.step(0);
  return plugin.session->compile(model, options);
}

kreo::runtime::ModelFile readModelFile(const std::string& path,
                                       std::vector<std::string>* skippedOperators) {
  const std::vector<uint8_t> bytes = readFileBytes(path);
  try {
    kreo::runtime::ModelFile file;
    if (looksLikeTflite(bytes)) {
      kreo::runtime::TfliteSkipped skipped;
      file.model = kreo::runtime::parseTfliteModel(bytes.data(), bytes.size(),
                                                   skippedOperators ? &skipped : nullptr);
      if (skippedOperators) *skippedOperators = skipped.operators;
      return file;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    return kreo::runtime::parseJsonModel(std::string(bytes.begin(), bytes.end()), folder);
  } catch (const std::runtime_error& error) {
    throw ToolError(path + ": " + error.what());
  }
}

std::string dimensionsText(const std::vector<uint32_t>& dimensions) {
  if (dimensions.empty()) return "scalar";
  std::string text;
  for (size_t i = 0; i < dimensions.size(); ++i) {
    text += (i ? "x" : "") + std::to_string(dimensions[i]);
  }
  return text;
}

std::string operationTypeText(vorn::tessel::OperationType type) {
  const char* name = vorn::tessel::operationTypeName(type);
  return name ? name : "operation " + std::to_string(static_cast<uint32_t>(type));
}

std::string operandTypeText(vorn::tessel::OperandType type) {
  const char* name = vorn::tessel::operandTypeName(type);
  return name ? name : "operand type " + std::to_string(static_cast<uint32_t>(type));
}

std::vector<std::string> refusedOperations(const kreo::runtime::SupportReport& report) {
  std::vector<std::string> lines;
  for (const kreo::runtime::OperationSupport& entry : report.operations) {
    if (entry.level == kreo::runtime::kLevelSupported) continue;
    std::string line = "operation " + std::to_string(entry.index) + " " +
                       operationTypeText(entry.type) + ": level " +
                       (entry.level ? std::to_string(*entry.level) : std::string("none"));
    if (!entry.reason.empty()) line += ", " + entry.reason;
    lines.push_back(line);
  }
  return lines;
}

Progress::Progress(std::string label, size_t total)
    : label_(std::move(label)), total_(total), shown_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { finish(); }

void Progress::finish() {
  if (shown_) std::fprintf(stderr, "\r\033[K");
  shown_ = false;
}

void Progress::step(size_t done) {
  if (!shown_) return;
  if (total_ == 0) {
    std::fprintf(stderr, "\r%s...", label_.c_str());
  } else {
    std::fprintf(stderr, "\r%s %zu/%zu", label_.c_str(), done, total_);
  }
  std::fflush(stderr);
}

}  // namespace tool
}  // namespace kreo
