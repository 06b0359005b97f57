// kreo: the command-line tool over the runtime. Every failure is one line on standard error
// and a non-zero exit status.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "Commands.h"
#include "ToolSupport.h"

namespace {

constexpr int kFailure = 1;

int fail(const std::string& text) {
  std::fprintf(stderr, "kreo: %s\n", text.c_str());
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kreo: run neural-network graphs on the DSP through the kreo plug-in"};
  app.require_subcommand(1);
  std::function<void()> chosen;
  for (const kreo::tool::Command& command : kreo::tool::commands()) {
    CLI::App* sub = app.add_subcommand(command.name, command.description);
    std::function<void()> run = command.setUp(*sub);
    sub->callback([&chosen, run] { chosen = run; });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // One line: CLI11's own message, without its multi-line help suggestion.
    return fail(std::string(error.what()) + " (see kreo --help)");
  }
  // The plug-in's log lines wait until the command has succeeded: a failure is the tool's
  // one line, which already carries the cause.
  kreo::tool::HeldLogLines held;
  try {
    if (chosen) chosen();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  held.release();
  return 0;
}
