// What the subcommands share: the plug-in options and the loaded plug-in, model files, log
// lines held back while a command works, and progress on a terminal.
#pragma once

#include <CLI/CLI.hpp>
#include <android-base/logging.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kreo/runtime/JsonModel.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Session.h"

namespace kreo {
namespace tool {

// Options every subcommand that loads the plug-in takes.
struct PluginOptions {
  std::optional<int> socId;
  std::string pluginPath;
};
void addPluginOptions(CLI::App& command, PluginOptions& options);

// Holds log lines back while it lives or until release(): on success a command lets them
// through, on failure the last error joins the tool's one failure line instead.
class HeldLogLines {
 public:
  HeldLogLines();
  ~HeldLogLines();
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;

  // Writes the held lines and lets later ones through.
  void release();
  // The last held line at error severity or above, or empty.
  std::string lastError() const;

 private:
  using Line = android::base::LogLine;
  // Shared with the logger: a plug-in thread may call a copy of it after release().
  struct State {
    std::mutex mutex;
    std::vector<Line> lines;
    bool released = false;
    android::base::LogFunction forward;  // the logger in place before
  };
  std::shared_ptr<State> state_;
  android::base::LogFunction previous_;
  bool restored_ = false;
};

// The plug-in loaded on the chip the options present: a session that owns both.
struct LoadedPlugin {
  std::string path;
  std::unique_ptr<kreo::runtime::Session> session;
  kreo::runtime::PluginHost* host = nullptr;  // the session's plug-in
};
// Throws ToolError with one line when the plug-in cannot be loaded.
LoadedPlugin loadPlugin(const PluginOptions& options);

// Compiles with a "compiling..." line on a terminal, since a large network takes a while. The
// compiled graph holds the model: a caller done with its own hands it over (std::move), and
// its constants are then held once.
std::unique_ptr<kreo::runtime::CompiledGraph> compileWithProgress(
    LoadedPlugin& plugin, kreo::runtime::Model model,
    const kreo::runtime::CompileOptions& options = {});

// A model file: JSON ("kreo-model") or TensorFlow Lite flatbuffer, told apart by content.
// Throws ToolError naming the file.
kreo::runtime::ModelFile readModelFile(const std::string& path,
                                       std::vector<std::string>* skippedOperators = nullptr);

// The path that means standard input (where a file is read) or standard output (where one is
// written).
constexpr const char* kStandardStream = "-";

// Raw bytes of a regular file of at most `limit` bytes ("-": standard input, once a command); throws ToolError naming it and the
// system's reason (a device, a FIFO or a folder is refused unread).
std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t limit);
// Writes the whole file or leaves it as it was (temporary file, flush, rename; "-": standard
// output); throws
// ToolError naming it and the system's reason.
void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Refuses, before any work, a path the command could not write: one that exists and is not a
// regular file, or whose folder does not exist.
void checkWritable(const std::string& path);

// The value of a whole-number option from `low` to `high`; throws CLI::ValidationError
// ("--runs: -1 is not a whole number from 1 to 100000") for a negative count, a number too
// large for the option, a fraction or text.
int64_t boundedValue(const std::string& name, const std::string& text, int64_t low, int64_t high);

// A whole-number option from `low` to `high`, refused while the command line is read, before
// any work, with one line. `value` is any integer (or std::optional of one).
template <typename T>
CLI::Option* addBoundedOption(CLI::App& command, const std::string& name, T& value, int64_t low,
                              int64_t high, const std::string& description) {
  return command.add_option_function<std::string>(
      name,
      [&value, name, low, high](const std::string& text) {
        value = static_cast<int64_t>(boundedValue(name, text, low, high));
      },
      description + " (" + std::to_string(low) + " to " + std::to_string(high) + ")");
}

// A number option from `low` to `high` with a fraction allowed ("--max-secs 2.5"), refused
// while the command line is read like addBoundedOption's.
CLI::Option* addBoundedRealOption(CLI::App& command, const std::string& name, double& value,
                                  double low, double high, const std::string& description);

// --threads N: the DSP library's worker threads (its variable OSPRIN_NN_THREADS, which it
// reads when it is loaded); applyThreads sets it before the plug-in loads.
constexpr int64_t kMostThreads = 64;
void addThreadsOption(CLI::App& command, std::optional<uint32_t>& threads);
void applyThreads(const std::optional<uint32_t>& threads);

// --mean and --std for pictures (one number, or one a channel: "123.7,116.3,103.5").
struct PixelMapping;
void addPixelMappingOptions(CLI::App& command, PixelMapping& mapping);

// Status lines ("compiled in 3.1 ms", "cache: hit ..."): written to standard error once the
// command has succeeded, after its results, so a failure stays the one line that says why.
void addStatusLine(const std::string& line);
void writeStatusLines();

// What a compile did, as status lines: "compiled in 3.1 ms", or the cache's load, the
// entry, a cache folder it made, and a cache warning.
void printCompileStatus(const kreo::runtime::CompiledGraph& graph);

// The result code's number and meaning, with the plug-in's own last error line when there
// is one: "code 1 (failure): the DSP refused the run ...".
std::string runFailureText(vorn::tessel::ResultCode code, const std::string& reason);

// "1x224x224x3"; "scalar" for no extents.
std::string dimensionsText(const std::vector<uint32_t>& dimensions);

using kreo::runtime::operandTypeText;
using kreo::runtime::operationTypeText;

// Operations of a support report that the DSP does not run, one line each: index, type,
// level and the check's own words.
std::vector<std::string> refusedOperations(const kreo::runtime::SupportReport& report);

// A one-line counter on standard error ("bench: run 3/50", or "compiling..." without a total),
// shown only when standard error is a terminal, and wiped when done.
class Progress {
 public:
  Progress(std::string label, size_t total);
  ~Progress();
  void step(size_t done);
  // Wipes the line (before the command prints its results); later steps show nothing.
  void finish();

 private:
  std::string label_;
  size_t total_;
  bool shown_;
};

}  // namespace tool
}  // namespace kreo
