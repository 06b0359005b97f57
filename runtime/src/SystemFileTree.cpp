/*
 * Sets up a temporary folder that stands in for a device's system files and points the environment
 * variable KREO_SYSFS_ROOT at it while the object lives. Files are written below that folder by
 * device path, and the calls chain because each returns the object. The variable belongs to the
 * whole process, so objects whose lifetimes overlap must end in reverse order of creation for the
 * first value to come back.
 */
#include "kreo/runtime/SystemFileTree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kreo {
namespace runtime {
namespace {

constexpr const char* kRootVariable = "KREO_SYSFS_ROOT";

}  // namespace

std::string makeTemporaryDirectory(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" +
                        prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable copy that ends in a
  // null character.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " +
                             std::strerror(errno));
  }
  return buffer.data();
}

SystemFileTree::SystemFileTree() : root_(makeTemporaryDirectory("kreo-sysfs-")) {
  const char* previous = std::getenv(kRootVariable);
  // An unset variable and one set to empty text are kept apart, so the destructor can restore
  // either state.
  hadPrevious_ = previous != nullptr;
  if (hadPrevious_) previous_ = previous;
  setenv(kRootVariable, root_.c_str(), 1);
}

SystemFileTree::~SystemFileTree() {
  if (hadPrevious_) {
    setenv(kRootVariable, previous_.c_str(), 1);
  } else {
    unsetenv(kRootVariable);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

SystemFileTree& SystemFileTree::write(const std::string& devicePath, const std::string& text) {
  const std::filesystem::path file = std::filesystem::path(root_ + "/" + devicePath);
  std::error_code failure;
  // The error code is not read here: without its folder the file cannot open, and the stream check
  // below throws.
  std::filesystem::create_directories(file.parent_path(), failure);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return *this;
}

SystemFileTree& SystemFileTree::remove(const std::string& devicePath) {
  std::error_code ignored;
  std::filesystem::remove(root_ + "/" + devicePath, ignored);
  return *this;
}

SystemFileTree& SystemFileTree::socId(const std::string& text) { return write(kSocIdPath, text); }

SystemFileTree& SystemFileTree::legacySocId(const std::string& text) {
  return write(kLegacySocIdPath, text);
}

SystemFileTree& SystemFileTree::firmware(const std::string& text) {
  return write(kFirmwarePath, text);
}

}  // namespace runtime
}  // namespace kreo
