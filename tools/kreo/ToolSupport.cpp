/*
 * Does the work the kreo commands share: checking option values, moving bytes between files or
 * standard streams and memory, loading the plug-in, and reporting progress and status. Runtime
 * file, session and model-reading errors are turned into ToolError here, with the plug-in's last
 * logged error added when loading fails. Two things last for the whole process without a lock: the
 * mark that standard input was taken, and the list of status lines. Thread settings travel through
 * the environment, so applyThreads has to run before loadPlugin.
 */
#include "ToolSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Commands.h"
#include "ImageInput.h"
#include "kreo/runtime/Files.h"
#include "kreo/runtime/ModelReader.h"

namespace kreo {
namespace tool {

// `options` is bound by reference and written during parsing, so it must outlive the parser's run.
// An id that was not given stays empty, which loadPlugin tells apart from id 0.
void addPluginOptions(CLI::App& command, PluginOptions& options) {
  addBoundedOption(command, "--soc-id", options.socId, 0, INT32_MAX,
                   "Present this SoC id to the plug-in (default: " +
                       std::to_string(kreo::runtime::kDefaultPresentedSocId) +
                       " when the machine has no SoC identification file and KREO_SYSFS_ROOT "
                       "is unset)");
  command.add_option("--plugin", options.pluginPath,
                     "Path of the plug-in library (default: $KREO_LIB_DIR/libkreo.so, else "
                     "libkreo.so beside the runtime library)");
}

// Installs a logger that stores lines until release(). The logger owns the state through its own
// shared pointer and never touches `this`, so a late call on another thread stays valid after this
// object is gone.
HeldLogLines::HeldLogLines() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  previous_ = android::base::SetLogger([state](android::base::LogSeverity severity,
                                               const char* tag, const char* file,
                                               unsigned int line, const char* message) {
    android::base::LogFunction forward;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->released) {
        // The texts are copied because the logger's pointers need not last beyond the call; a null
        // tag or file becomes an empty string.
        state->lines.push_back({severity, tag ? tag : "", file ? file : "", line, message});
        return;
      }
      // Copied under the lock but called after it is dropped, so a slow logger, or one that logs
      // again, cannot block on this mutex.
      forward = state->forward;
    }
    if (forward) forward(severity, tag, file, line, message);
  });
  // The previous logger is known only once SetLogger has returned, and other threads may be
  // logging by then, hence the lock. Lines that arrive in between are simply held.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->forward = previous_;
}

HeldLogLines::~HeldLogLines() {
  // Without a release() the held lines are dropped. Nested holders must end in reverse order,
  // since each one puts back the logger it found.
  if (!restored_) android::base::SetLogger(std::move(previous_));
}

// Ends the holding and replays the lines in their order. Further calls do nothing.
void HeldLogLines::release() {
  if (restored_) return;
  // The old logger goes back first, so new lines reach it directly; a call still inside the
  // holding logger sees `released` and forwards its line.
  android::base::SetLogger(std::move(previous_));
  restored_ = true;
  std::vector<Line> lines;
  android::base::LogFunction forward;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Leaves the state empty, so lastError() has to be called before release(). The replay then
    // works on a private copy, without the lock.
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

// Searches from the newest line back for one of severity ERROR or above; an empty string means
// there was none.
std::string HeldLogLines::lastError() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto it = state_->lines.rbegin(); it != state_->lines.rend(); ++it) {
    if (it->severity >= android::base::ERROR) return it->message;
  }
  return {};
}

LoadedPlugin loadPlugin(const PluginOptions& options) {
  kreo::runtime::SessionOptions sessionOptions;
  // Without an id the session options keep their default choice of chip.
  if (options.socId) {
    sessionOptions.chip = kreo::runtime::ChipSource::kPresented;
    sessionOptions.socId = *options.socId;
  }
  LoadedPlugin loaded;
  loaded.path =
      options.pluginPath.empty() ? kreo::runtime::defaultPluginPath() : options.pluginPath;
  sessionOptions.pluginPath = loaded.path;
  // Covers the construction of the session, during which the library may log why it fails.
  HeldLogLines held;
  try {
    loaded.session = std::make_unique<kreo::runtime::Session>(sessionOptions);
  } catch (const kreo::runtime::SessionError& error) {
    const std::string cause = held.lastError();
    // The text is complete before `held` is destroyed, which then discards the lines; the last
    // error is already part of the message.
    throw ToolError(cause.empty() ? error.what() : std::string(error.what()) + ": " + cause);
  }
  held.release();
  // Points into the session, so it is valid only as long as `session` lives. Moving the
  // LoadedPlugin is fine, as the session stays at its heap address.
  loaded.host = &loaded.session->plugin();
  return loaded;
}

namespace {

// Standard input is read whole, once: a second "-" would find it empty.
std::vector<uint8_t> readStandardInput(uint64_t limit) {
  static bool taken = false;
  if (taken) throw ToolError("standard input ('-') can be read only once in a command");
  // Marked before reading, so an attempt that fails counts as well: part of the stream is gone by
  // then.
  taken = true;
  std::vector<uint8_t> bytes;
  uint8_t block[1 << 16];
  for (;;) {
    const size_t n = std::fread(block, 1, sizeof(block), stdin);
    // Compares with the room left instead of adding, so nothing can overflow. With a limit of 100
    // and 90 bytes held, a block of 20 is refused since 20 > 10. `bytes` never exceeds the limit,
    // so the subtraction cannot wrap.
    if (n > limit - bytes.size()) {
      throw ToolError("standard input holds more than the " + std::to_string(limit) +
                      " bytes it may");
    }
    bytes.insert(bytes.end(), block, block + n);
    // fread returns a short count only at the end of the stream or on an error; the test after the
    // loop tells the two apart.
    if (n < sizeof(block)) break;
  }
  if (std::ferror(stdin)) throw ToolError("cannot read standard input: " + std::string(std::strerror(errno)));
  return bytes;
}

}  // namespace

// Sends "-" to standard input and any other path to the runtime's file reader, under the same
// limit.
std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t limit) {
  if (path == kStandardStream) return readStandardInput(limit);
  try {
    return kreo::runtime::readRegularFile(path, limit);
  } catch (const kreo::runtime::FileError& error) {
    throw ToolError(error.what());
  }
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (path == kStandardStream) {
    // The flush belongs to the check: fwrite may merely fill the buffer, and a full disk or closed
    // pipe would show up only later.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
      throw ToolError("cannot write standard output: " + std::string(std::strerror(errno)));
    }
    return;
  }
  try {
    kreo::runtime::writeFileAtomically(path, bytes);
  } catch (const kreo::runtime::FileError& error) {
    throw ToolError(error.what());
  }
}

// Tests without creating or opening anything, so a later write can still fail, for example for
// lack of permission. An existing target must be a regular file; a missing one needs an existing
// folder.
void checkWritable(const std::string& path) {
  if (path == kStandardStream) return;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      throw ToolError("cannot write " + path + ": it is not a regular file");
    }
    return;
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  // "out.npy" has an empty parent, meaning the current folder, and needs no test. The overload
  // with an error code does not throw; a folder that cannot be examined counts as missing.
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    throw ToolError("cannot write " + path + ": its folder " + folder.string() +
                    " does not exist");
  }
}

// Accepts a decimal number only when the whole text is used: "12x", "" and " 5" are refused, and
// "010" is 10. Both bounds are allowed values.
int64_t boundedValue(const std::string& name, const std::string& text, int64_t low,
                     int64_t high) {
  // strtoll sets errno on failure but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  // An overflowing number comes back clamped to the type's limit, which could pass a wide range,
  // so ERANGE is tested. Blanks are searched for because strtoll skips leading ones.
  const bool whole = !text.empty() && end != nullptr && *end == '\0' && errno != ERANGE &&
                     text.find_first_of(" \t") == std::string::npos;
  if (!whole || number < low || number > high) {
    throw CLI::ValidationError(name, text + " is not a whole number from " + std::to_string(low) +
                                         " to " + std::to_string(high));
  }
  return number;
}

CLI::Option* addBoundedRealOption(CLI::App& command, const std::string& name, double& value,
                                  double low, double high, const std::string& description) {
  char bounds[64];
  std::snprintf(bounds, sizeof(bounds), "%g to %g", low, high);
  const std::string range = bounds;
  return command.add_option_function<std::string>(
      name,
      [&value, name, low, high, range](const std::string& text) {
        errno = 0;
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        // strtod also reads "inf" and "nan", and a NaN would pass both range comparisons, so
        // finiteness is tested on its own. A refused text leaves `value` unchanged.
        if (text.empty() || end == nullptr || *end != '\0' || errno == ERANGE ||
            !std::isfinite(number) || number < low || number > high ||
            text.find_first_of(" \t") != std::string::npos) {
          throw CLI::ValidationError(name, text + " is not a number from " + range);
        }
        value = number;
      },
      description + " (" + range + ")");
}

void addThreadsOption(CLI::App& command, std::optional<uint32_t>& threads) {
  addBoundedOption(command, "--threads", threads, 1, kMostThreads,
                   "Worker threads of the DSP library (sets OSPRIN_NN_THREADS before the "
                   "plug-in loads; default the variable's value, else the processor's cores, at "
                   "most 4)");
}

void applyThreads(const std::optional<uint32_t>& threads) {
  // Replaces a value already in the environment; without the option that value stands.
  if (threads) setenv("OSPRIN_NN_THREADS", std::to_string(*threads).c_str(), 1);
}

namespace {

// "127.5" or "123.7,116.3,103.5": finite numbers; `positive` refuses 0 and below.
std::vector<double> numberList(const std::string& name, const std::string& text, bool positive) {
  // Splits at commas and converts each piece whole: "123.7,116.3,103.5" gives three values. The
  // number of channels is not known here, so the count is not checked.
  std::vector<double> values;
  size_t at = 0;
  // `<=` allows one more turn when the text ends in a comma; that piece is empty, so "1," is
  // refused, as is an empty text.
  while (at <= text.size()) {
    // With no comma left, find gives npos and the minimum takes the end of the text; `at` then
    // moves past the end and the loop stops.
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(item.c_str(), &end);
    if (item.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value) ||
        (positive && value <= 0)) {
      throw CLI::ValidationError(name, text + " is not a list of " +
                                           (positive ? "positive " : "") + "numbers, one a channel");
    }
    values.push_back(value);
    at = comma + 1;
  }
  return values;
}

}  // namespace

void addPixelMappingOptions(CLI::App& command, PixelMapping& mapping) {
  CLI::Option* mean = command.add_option_function<std::string>(
      "--mean", [&mapping](const std::string& text) { mapping.mean = numberList("--mean", text, false); },
      "For a picture input: the real value is (pixel - mean) / std, which a quantized input "
      "codes with its own scale and zero point (one value, or one a channel; needs --std). "
      "Without them 8-bit inputs take the pixels as codes and float inputs (pixel - 127.5) / "
      "127.5");
  CLI::Option* std = command.add_option_function<std::string>(
      "--std", [&mapping](const std::string& text) { mapping.std = numberList("--std", text, true); },
      "For a picture input: see --mean (positive; one value, or one a channel)");
  // Each option requires the other, so a mapping has both a mean and a deviation or neither.
  mean->needs(std);
  std->needs(mean);
}

namespace {

// A local static is built at its first use, so a line can be added at any point of the program.
std::vector<std::string>& statusLines() {
  static std::vector<std::string> lines;
  return lines;
}

// `pattern` must take one floating-point number and then one string, in that order; text beyond
// 255 characters is cut.
std::string format(const char* pattern, double value, const char* text) {
  char line[256];
  std::snprintf(line, sizeof(line), pattern, value, text);
  return line;
}

}  // namespace

void addStatusLine(const std::string& line) { statusLines().push_back(line); }

// Empties the list after printing, so a second call does not repeat the lines.
void writeStatusLines() {
  for (const std::string& line : statusLines()) std::fprintf(stderr, "%s\n", line.c_str());
  statusLines().clear();
}

// Queues the compile time and the cache's part in it as status lines. A cache warning skips the
// queue and is printed at once.
void printCompileStatus(const kreo::runtime::CompiledGraph& graph) {
  const bool hit = graph.cacheOutcome() == kreo::runtime::CacheOutcome::kHit;
  addStatusLine(format(hit ? "loaded from the cache in %.2f ms%s" : "compiled in %.2f ms%s",
                       graph.compileMilliseconds(),
                       graph.usesSharedBuffers() ? " (shared buffers)" : ""));
  if (graph.cacheOutcome() != kreo::runtime::CacheOutcome::kNotUsed) {
    if (graph.cacheFolderCreated()) {
      // The entry is a path within the cache folder, so cutting at the last slash names the
      // folder: "/tmp/c/entry" gives "/tmp/c".
      const std::string entry = graph.cacheEntry();
      addStatusLine("cache: made the folder " + entry.substr(0, entry.rfind('/')));
    }
    addStatusLine(std::string("cache: ") + kreo::runtime::cacheOutcomeName(graph.cacheOutcome()) +
                  " " + graph.cacheEntry());
  }
  if (!graph.cacheWarning().empty()) {
    std::fprintf(stderr, "kreo: warning: %s\n", graph.cacheWarning().c_str());
  }
}

std::string runFailureText(vorn::tessel::ResultCode code, const std::string& reason) {
  return kreo::runtime::describeResultCode(code) + (reason.empty() ? "" : ": " + reason);
}

std::unique_ptr<kreo::runtime::CompiledGraph> compileWithProgress(
    LoadedPlugin& plugin, kreo::runtime::Model model,
    const kreo::runtime::CompileOptions& options) {
  // A total of 0 shows the label without a count. The destructor clears the line on return and
  // also when compile throws.
  Progress progress("compiling", 0);
  progress.step(0);
  return plugin.session->compile(std::move(model), options);
}

kreo::runtime::ModelFile readModelFile(const std::string& path,
                                       std::vector<std::string>* skippedOperators) {
  // Outside the try block, so a read error keeps its own text and is not prefixed with the path
  // below.
  const std::vector<uint8_t> bytes = readFileBytes(path, kreo::runtime::kMaxModelFileBytes);
  const size_t slash = path.rfind('/');
  // A JSON model read from standard input resolves its file references in this folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  try {
    kreo::runtime::TfliteSkipped skipped;
    // The reader gets a place for skipped operators only when the caller asked for them; on
    // success the caller's list is replaced, not extended.
    kreo::runtime::ModelFile file =
        kreo::runtime::parseModelFile(bytes, folder, skippedOperators ? &skipped : nullptr);
    if (skippedOperators) *skippedOperators = skipped.operators;
    return file;
  } catch (const std::runtime_error& error) {
    throw ToolError(path + ": " + error.what());
  }
}

std::string dimensionsText(const std::vector<uint32_t>& dimensions) {
  if (dimensions.empty()) return "scalar";
  std::string text;
  // Extents 1, 224, 224 and 3 print as "1x224x224x3"; an empty list has been answered as "scalar"
  // above.
  for (size_t i = 0; i < dimensions.size(); ++i) {
    text += (i ? "x" : "") + std::to_string(dimensions[i]);
  }
  return text;
}

std::vector<std::string> refusedOperations(const kreo::runtime::SupportReport& report) {
  std::vector<std::string> lines;
  for (const kreo::runtime::OperationSupport& entry : report.operations) {
    // An empty level never equals kLevelSupported, so an operation without one is listed as
    // refused, with "level none".
    if (entry.level == kreo::runtime::kLevelSupported) continue;
    std::string line = "operation " + std::to_string(entry.index) + " " +
                       operationTypeText(entry.type) + ": level " +
                       (entry.level ? std::to_string(*entry.level) : std::string("none"));
    if (!entry.reason.empty()) line += ", " + entry.reason;
    lines.push_back(line);
  }
  return lines;
}

// Shows anything only when standard error is a terminal, which keeps the control characters out of
// redirected logs.
Progress::Progress(std::string label, size_t total)
    : label_(std::move(label)), total_(total), shown_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { finish(); }

void Progress::finish() {
  // Goes back to the start of the line and erases it to the end. Clearing `shown_` makes a second
  // finish(), such as the destructor's, do nothing and silences later steps.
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
  // The text ends without a newline, so it is flushed to appear at once; the next step overwrites
  // it from the line's start.
  std::fflush(stderr);
}

}  // namespace tool
}  // namespace kreo
