// The table of an algorithm's paths chosen at run time (portable first, best last): rows with
// a `path` tag, a `name` and an `available()` test of the processor, and the lookups the
// algorithms' classes answer from it.
#pragma once

#include <cstddef>
#include <vector>

namespace kreo {
namespace platform {

template <typename Row, size_t N, typename Path>
const Row* pathRow(const Row (&rows)[N], Path path) {
  for (const Row& row : rows) {
    if (row.path == path) return &row;
  }
  return nullptr;
}

// The paths this processor can take, in the table's order (the best last).
template <typename Row, size_t N>
auto availablePathsOf(const Row (&rows)[N]) {
  std::vector<decltype(rows[0].path)> paths;
  for (const Row& row : rows) {
    if (row.available()) paths.push_back(row.path);
  }
  return paths;
}

template <typename Row, size_t N, typename Path>
const char* pathNameOf(const Row (&rows)[N], Path path) {
  const Row* row = pathRow(rows, path);
  return row != nullptr ? row->name : "unknown";
}

}  // namespace platform
}  // namespace kreo
