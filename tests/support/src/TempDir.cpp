/*
 * Ties a scratch folder to an object's lifetime: the constructor makes it, write() fills it and
 * the destructor deletes the tree, swallowing filesystem errors.
 */
#include "kreo/testing/TempDir.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kreo/runtime/SystemFileTree.h"

namespace kreo {
namespace testing {

TempDir::TempDir() : path_(kreo::runtime::makeTemporaryDirectory("kreo-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& contents) const {
  const std::filesystem::path target = std::filesystem::path(path_) / relative;
  std::error_code ignored;
  // The error is dropped here because a missing parent folder makes the open below fail, which
  // then throws.
  std::filesystem::create_directories(target.parent_path(), ignored);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target.string();
}

}  // namespace testing
}  // namespace kreo
