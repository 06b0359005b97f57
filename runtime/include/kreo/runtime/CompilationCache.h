// The host's compilation cache: one file per compiled model in a folder, named by a stable
// hash of the model, holding the plug-in's serialized graph exactly as the plug-in gave it.
//
//   CompilationCache cache("/tmp/kreo-cache");
//   std::string key = modelKey(model);
//   std::optional<std::vector<uint8_t>> blob = cache.load(key);
//   ...
//   cache.store(key, bytes);   // atomically: a reader sees the old entry or the new, never half
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A 64-bit hash of everything that decides the compiled graph: every operand (type, extents,
// original extents, quantization, channel scales, data, omitted), every operation, the graph
// inputs and outputs. Operand names are left out: they change nothing the plug-in builds.
// The value is the same on every machine and in every run (explicit little-endian encoding).
uint64_t modelHash(const Model& model);

// modelHash as 16 lower-case hexadecimal digits: the cache entry's name.
std::string modelKey(const Model& model);

class CompilationCache {
 public:
  // The folder is made (with its parents) on the first store.
  explicit CompilationCache(std::string folder);

  const std::string& folder() const { return folder_; }
  // Where the entry of this key lives (whether or not it exists).
  std::string entryPath(const std::string& key) const;

  // The entry's bytes; none when there is no entry (or it cannot be read, or it is empty:
  // an empty blob is never a graph).
  std::optional<std::vector<uint8_t>> load(const std::string& key) const;

  // Writes the entry under a temporary name in the same folder and renames it into place, so
  // a concurrent reader or a crash never leaves a partial entry. Throws CacheError.
  void store(const std::string& key, const std::vector<uint8_t>& bytes) const;

 private:
  std::string folder_;
};

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
