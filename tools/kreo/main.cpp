// kreo: the command-line tool over the runtime. Results go to standard output; progress,
// status lines and the one line of a failure go to standard error. Exit statuses: 0 success,
// 1 the work failed, 2 the command line is wrong, 3 support --require-full found an operation
// the DSP does not run.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Commands.h"
#include "ToolSupport.h"
#include "Version.h"

namespace {

using kreo::tool::kExitFailure;
using kreo::tool::kExitUsage;

constexpr const char* kExitStatuses =
    "Exit status: 0 success; 1 the work failed (one line on standard error says why); 2 the "
    "command line is wrong; 3 support --require-full found an operation the DSP does not run.\n"
    "Results go to standard output, progress and status lines to standard error. Each "
    "subcommand has its own help: kreo SUBCOMMAND --help.\n";

int fail(const std::string& text, int status) {
  std::fprintf(stderr, "kreo: %s\n", text.c_str());
  return status;
}

std::string commandNames() {
  std::string names;
  for (const kreo::tool::Command& command : kreo::tool::commands()) {
    names += std::string(names.empty() ? "" : ", ") + command.name;
  }
  return names;
}

bool isCommand(const char* word) {
  for (const kreo::tool::Command& command : kreo::tool::commands()) {
    if (std::strcmp(command.name, word) == 0) return true;
  }
  return false;
}

// CLI11's words for a command line it refuses, as one line that names the subcommand and
// points at its help.
std::string usageText(const CLI::ParseError& error, const std::string& subcommand) {
  const std::string where = subcommand.empty() ? "kreo" : "kreo " + subcommand;
  std::string what = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const size_t colon = what.find(": ");
    what = "unknown option or argument: " +
           (colon == std::string::npos ? what : what.substr(colon + 2));
  } else if (subcommand.empty() && what == "A subcommand is required") {
    what = "a subcommand is required: " + commandNames();
  }
  return (subcommand.empty() ? "" : subcommand + ": ") + what + " (see " + where + " --help)";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kreo: run neural-network graphs on the DSP through the kreo plug-in"};
  app.require_subcommand(1);
  app.footer(kExitStatuses);
  kreo::tool::PluginOptions defaultPlugin;
  app.set_version_flag("--version", [&defaultPlugin] {
    // The version lines come out as CLI11's answer to the flag, on standard output.
    std::string text = kreo::tool::versionText(defaultPlugin);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  });
  std::function<void()> chosen;
  for (const kreo::tool::Command& command : kreo::tool::commands()) {
    CLI::App* sub = app.add_subcommand(command.name, command.description);
    sub->footer(kExitStatuses);
    std::function<void()> run = command.setUp(*sub);
    sub->callback([&chosen, run] { chosen = run; });
  }
  // An unknown first word is an unknown subcommand, not a missing one.
  if (argc > 1 && argv[1][0] != '-' && !isCommand(argv[1])) {
    return fail(std::string("unknown subcommand '") + argv[1] + "': the subcommands are " +
                    commandNames() + " (see kreo --help)",
                kExitUsage);
  }
  // Before a subcommand the tool takes only its help and version.
  if (argc > 1 && argv[1][0] == '-' && std::strcmp(argv[1], "--help") != 0 &&
      std::strcmp(argv[1], "-h") != 0 && std::strcmp(argv[1], "--version") != 0) {
    return fail(std::string("unknown option or argument: ") + argv[1] + " (see kreo --help)",
                kExitUsage);
  }
  const std::string subcommand = argc > 1 && isCommand(argv[1]) ? argv[1] : "";
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    return fail(usageText(error, subcommand), kExitUsage);
  }
  // The plug-in's log lines wait until the command has succeeded: a failure is the tool's
  // one line, which already carries the cause.
  kreo::tool::HeldLogLines held;
  try {
    if (chosen) chosen();
  } catch (const kreo::tool::ToolError& error) {
    return fail(error.what(), error.status());
  } catch (const CLI::ParseError& error) {
    return fail(usageText(error, subcommand), kExitUsage);
  } catch (const std::exception& error) {
    return fail(error.what(), kExitFailure);
  }
  kreo::tool::writeStatusLines();
  held.release();
  return kreo::tool::kExitSuccess;
}
