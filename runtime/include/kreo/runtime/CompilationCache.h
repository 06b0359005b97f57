// The host's compilation cache: one file per compiled model in a folder, named by a cheap key
// of the model, holding a fingerprint of everything that decided the compiled graph and then
// the plug-in's serialized graph exactly as the plug-in gave it.
//
//   CompilationCache cache("/tmp/kreo-cache");
//   std::optional<CacheEntry> entry = cache.load(modelKey(model));   // found by the key
//   const Fingerprint wanted =
//       compilationFingerprint(modelDigest(model), currentEnvironment(plugin));
//   if (entry && entry->wellFormed && entry->fingerprint == wanted) ... use entry->graph
//   cache.store(modelKey(model), wanted, bytes);   // atomically: the old entry or the new
//
// The key only finds the entry; the fingerprint, as strong as SHA-256, decides whether it is
// this compilation's. Two models of one key cost a refused entry, never a wrong graph.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kreo/runtime/Files.h"
#include "kreo/runtime/Model.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class PluginHost;

class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A SHA-256 digest. Spelled out rather than taken from the platform's hashing header, which is
// not part of the installed interface.
using Fingerprint = std::array<uint8_t, 32>;

// SHA-256 tree digest (leaves hashed on several threads) of everything in the model that
// decides the compiled graph: every operand (type, extents, original extents, quantization,
// channel scales, data, omitted), every operation, the graph inputs and outputs. Operand names
// are left out: they change nothing the plug-in builds. The value is the same on every machine
// and in every run (explicit little-endian encoding). With the environment it makes the
// entry's fingerprint.
Fingerprint modelDigest(const Model& model);

// The entry's name: 16 lower-case hexadecimal digits, the first 64 bits of a SHA-256 of the
// same encoding with each constant's bytes stood for by their count and CRC-32 (a pass over
// the weights at memory speed instead of a SHA-256 of them). Models that differ in anything
// but their operands' names get other keys but for CRC-32 collisions, which cost a refusal.
std::string modelKey(const Model& model);

// What, besides the model, decides the graph the plug-in compiles.
struct CompileEnvironment {
  std::string batchSizeProperty;  // "debug.tessel.default_batch_size" as the plug-in reads it
  std::string chip;               // the SoC identification files the plug-in reads
  std::string plugin;             // the accelerator's identifier and version, its library's build
  std::string dspLibrary;         // the build of the DSP library the plug-in loaded
};

// The environment of this process for graphs compiled by `plugin`. A library's build is its
// GNU build ID as loaded, else the SHA-256 of its file, read once while the library stays
// loaded; the DSP library is loaded first when the plug-in has not loaded it yet.
CompileEnvironment currentEnvironment(PluginHost& plugin);

// currentEnvironment in steps, for a caller that works out the middle one on another thread
// while the plug-in loads a graph: the plug-in's identifier and version (a call into it); the
// batch property, the chip's files and the plug-in library's build, no call into the plug-in
// (`dspLibrary` left empty); the DSP library's build, after the plug-in has loaded it.
std::string pluginDescription(PluginHost& plugin);
CompileEnvironment environmentBeforeLoad(const PluginHost& plugin,
                                         const std::string& pluginDescription);
std::string dspLibraryIdentity(PluginHost& plugin);

// SHA-256 over the model's digest and the environment.
Fingerprint compilationFingerprint(const Model& model, const CompileEnvironment& environment);
Fingerprint compilationFingerprint(const Fingerprint& modelDigest,
                                   const CompileEnvironment& environment);

// One entry as read from the folder.
struct CacheEntry {
  bool wellFormed = false;   // false: not an entry of this format (damaged, cut, older)
  Fingerprint fingerprint{};  // of the compilation that wrote it
  PageBytes graph;            // the serialized graph
};

class CompilationCache {
 public:
  // The folder is made (with its parents) on the first store.
  explicit CompilationCache(std::string folder);

  const std::string& folder() const { return folder_; }
  // Where the entry of this key lives (whether or not it exists).
  std::string entryPath(const std::string& key) const;

  // The entry; none when there is none: no file, an empty one, or one that is not a regular
  // file (a folder, a device, a FIFO: never read, so never a hang).
  std::optional<CacheEntry> load(const std::string& key) const;

  // Writes the entry under a temporary name in the same folder and renames it into place, so
  // a concurrent reader or a crash never leaves a partial entry. Something that is not a
  // regular file in the entry's place is removed first (a folder only when empty). Throws
  // CacheError.
  void store(const std::string& key, const Fingerprint& fingerprint, const uint8_t* graph,
             size_t size) const;
  void store(const std::string& key, const Fingerprint& fingerprint,
             const std::vector<uint8_t>& graph) const {
    store(key, fingerprint, graph.data(), graph.size());
  }

 private:
  std::string folder_;
};

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
