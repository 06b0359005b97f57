// The subcommands of the kreo tool. Each registers itself on the command line and runs when
// chosen; a failure is a ToolError whose text is the one line the tool prints.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kreo {
namespace tool {

// Exit statuses, as `kreo --help` lists them.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;    // the work failed
constexpr int kExitUsage = 2;      // the command line is wrong
constexpr int kExitRefused = 3;    // support --require-full: an operation is refused

class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& text, int status = kExitFailure)
      : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct Command {
  const char* name;
  const char* description;
  // Adds the subcommand's options to `command` and returns what runs it.
  std::function<std::function<void()>(CLI::App& command)> setUp;
};

// Every subcommand, in the order the help lists them.
const std::vector<Command>& commands();

// Subcommand set-up functions, one per file.
std::function<void()> setUpSupport(CLI::App& command);
std::function<void()> setUpRun(CLI::App& command);
std::function<void()> setUpBench(CLI::App& command);
std::function<void()> setUpGraph(CLI::App& command);
std::function<void()> setUpConvert(CLI::App& command);
std::function<void()> setUpDemo(CLI::App& command);

}  // namespace tool
}  // namespace kreo
