// Runs the kreo tool as a user does and keeps what it printed and its exit status.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kreo/testing/TempDir.h"

namespace kreo {
namespace tooltest {

inline std::string folderOf(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : ".";
}

inline std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A path as one shell word.
inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// A shell command with its standard output and error kept; `timeout` seconds at most (a
// command still running then is stopped and counts as failed), no standard input.
inline ToolRun runShell(const std::string& command, int timeout = 60) {
  kreo::testing::TempDir scratch;
  const std::string out = scratch.file("out");
  const std::string err = scratch.file("err");
  const std::string line = "timeout " + std::to_string(timeout) + " " + command + " >'" + out +
                           "' 2>'" + err + "' </dev/null";
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents(out), contents(err)};
}

// `kreo <arguments>`; the arguments are shell words (quote paths with spaces).
inline ToolRun runKreo(const std::string& arguments, const std::string& environment = "",
                       int timeout = 300) {
  return runShell("env " + environment + " '" + folderOf("KREO_BIN_DIR") + "/kreo' " + arguments,
                  timeout);
}

inline size_t lineCount(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

inline std::string testModel(const std::string& name) {
  return folderOf("KREO_TEST_DATA") + "/models/" + name;
}

}  // namespace tooltest
}  // namespace kreo
