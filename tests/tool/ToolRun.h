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

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// `kreo <arguments>`; the arguments are shell words (quote paths with spaces).
inline ToolRun runKreo(const std::string& arguments, const std::string& environment = "") {
  kreo::testing::TempDir scratch;
  const std::string out = scratch.file("out");
  const std::string err = scratch.file("err");
  const std::string command = "env " + environment + " '" + folderOf("KREO_BIN_DIR") +
                              "/kreo' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents(out), contents(err)};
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
