#include "kreo/runtime/CompilationCache.h"

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "kreo/platform/Crc32.h"
#include "kreo/platform/Sha256.h"
#include "kreo/platform/SystemFiles.h"
#include "kreo/runtime/Files.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/LogTap.h"
#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"

static_assert(std::is_same_v<kreo::runtime::Fingerprint, kreo::platform::Sha256::Digest>,
              "a cache fingerprint is a SHA-256 digest");

namespace kreo {
namespace runtime {
namespace {

class Sha256Sink {
 public:
  void bytes(const void* data, size_t length) { hash.update(data, length); }
  void constant(const void* data, size_t length) { bytes(data, length); }
  kreo::platform::Sha256 hash;
};

// The key's encoding, gathered and hashed in one pass (field by field, the hash's calls cost
// more than its blocks): a constant's bytes are stood for by their CRC-32, little-endian (its
// byte count is encoded in front of it already).
class KeySink {
 public:
  KeySink() { gathered_.reserve(64 * 1024); }
  void bytes(const void* data, size_t length) {
    const size_t at = gathered_.size();
    gathered_.resize(at + length);
    std::memcpy(gathered_.data() + at, data, length);
  }
  void constant(const void* data, size_t length) {
    const uint32_t sum = kreo::platform::Crc32::of(data, length);
    const uint8_t le[4] = {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8),
                           static_cast<uint8_t>(sum >> 16), static_cast<uint8_t>(sum >> 24)};
    bytes(le, sizeof(le));
  }
  Fingerprint finish() const {
    return kreo::platform::Sha256::of(gathered_.data(), gathered_.size());
  }

 private:
  std::vector<uint8_t> gathered_;
};

// Takes the encoding as pieces for a tree digest: runs of small fields gathered into a buffer
// of its own, large constants left where they are (they must stay there until finish).
class TreeSink {
 public:
  void bytes(const void* data, size_t length) {
    if (length >= kInPlace) {
      segments_.push_back({static_cast<const uint8_t*>(data), 0, length});
      return;
    }
    if (length == 0) return;
    if (segments_.empty() || segments_.back().inPlace != nullptr) {
      segments_.push_back({nullptr, gathered_.size(), 0});
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    gathered_.insert(gathered_.end(), bytes, bytes + length);
    segments_.back().length += length;
  }
  void constant(const void* data, size_t length) { bytes(data, length); }
  Fingerprint finish() const {
    std::vector<kreo::platform::Sha256::Piece> pieces;
    pieces.reserve(segments_.size());
    for (const Segment& s : segments_) {
      pieces.push_back({s.inPlace != nullptr ? s.inPlace : gathered_.data() + s.offset, s.length});
    }
    return kreo::platform::Sha256::tree(pieces.data(), pieces.size());
  }

 private:
  static constexpr size_t kInPlace = 4096;
  struct Segment {
    const uint8_t* inPlace;  // null: `length` bytes of gathered_ from `offset`
    size_t offset, length;
  };
  std::vector<Segment> segments_;
  std::vector<uint8_t> gathered_;
};

// The model's encoding, explicit little-endian so that it is independent of the machine's
// byte order and padding; any sink with bytes(data, length) takes it.
template <typename Sink>
class ModelEncoder {
 public:
  explicit ModelEncoder(Sink& sink) : sink_(sink) {}

  void u64(uint64_t value) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
    sink_.bytes(le, sizeof(le));
  }
  void u32(uint32_t value) { u64(value); }
  void f32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    u32(bits);
  }
  // Lengths go in front of every list so that [1, 2][3] and [1][2, 3] differ.
  void list(const std::vector<uint32_t>& values) {
    u64(values.size());
    for (uint32_t value : values) u32(value);
  }
  void text(const std::string& value) {
    u64(value.size());
    sink_.bytes(value.data(), value.size());
  }

  // The tag changes whenever the encoding below or the digest over it changes.
  void model(const Model& model, const char* tag) {
    sink_.bytes(tag, std::strlen(tag) + 1);
    u64(model.operands.size());
    for (const ModelOperand& operand : model.operands) this->operand(operand);
    u64(model.operations.size());
    for (const ModelOperation& operation : model.operations) {
      u32(static_cast<uint32_t>(operation.type));
      list(operation.inputs);
      list(operation.outputs);
    }
    list(model.inputs);
    list(model.outputs);
  }

 private:
  void operand(const ModelOperand& operand) {
    u32(static_cast<uint32_t>(operand.type));
    list(operand.dimensions);
    list(operand.originalDimensions);
    u32(operand.quantization.has_value());
    if (operand.quantization) {
      f32(operand.quantization->scale);
      u32(static_cast<uint32_t>(operand.quantization->zeroPoint));
    }
    u64(operand.channelScales.size());
    for (float scale : operand.channelScales) f32(scale);
    u32(operand.data.has_value());
    if (operand.data) {
      u64(operand.data->size());
      sink_.constant(operand.data->data(), operand.data->size());
    }
    u32(operand.omitted);
  }

  Sink& sink_;
};

// ---- Entries ---------------------------------------------------------------------------------

// An entry: magic, format version, the fingerprint, then the serialized graph.
constexpr char kEntryMagic[4] = {'K', 'R', 'C', 'E'};
constexpr uint32_t kEntryVersion = 1;
constexpr size_t kEntryHeaderBytes = sizeof(kEntryMagic) + 4 + sizeof(Fingerprint);

uint32_t readWord(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The entry's header, then (when the header is of this format) its graph read straight into
// place: a graph of megabytes is read once and never copied.
CacheEntry readEntry(const RegularFile& file) {
  CacheEntry entry;
  if (file.size() <= kEntryHeaderBytes) return entry;
  const std::vector<uint8_t> header = file.read(0, kEntryHeaderBytes);
  if (std::memcmp(header.data(), kEntryMagic, sizeof(kEntryMagic)) != 0 ||
      readWord(header.data() + sizeof(kEntryMagic)) != kEntryVersion) {
    return entry;
  }
  std::memcpy(entry.fingerprint.data(), header.data() + sizeof(kEntryMagic) + 4,
              entry.fingerprint.size());
  entry.graph = file.readPages(kEntryHeaderBytes, file.size() - kEntryHeaderBytes);
  entry.wellFormed = true;
  return entry;
}

// Makes room for a regular entry where something else stands: a symbolic link, a FIFO or a
// device node is only a name in the cache folder and goes; a folder goes only when empty.
void clearNonRegularEntry(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return;
  const int removed = S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (removed != 0) {
    throw CacheError("cannot replace the cache entry " + path + ", which is not a regular file: " +
                     std::strerror(errno));
  }
}

// ---- The environment -------------------------------------------------------------------------

std::string hexOf(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The GNU build ID note of a loaded object's program headers, or empty.
std::string buildIdOf(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(info.dlpi_addr + header.p_vaddr);
    const uint8_t* end = at + header.p_memsz;
    while (static_cast<size_t>(end - at) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof(note));
      const size_t nameBytes = (note.n_namesz + 3u) & ~size_t{3};
      const size_t descBytes = (note.n_descsz + 3u) & ~size_t{3};
      const uint8_t* name = at + sizeof(note);
      if (static_cast<size_t>(end - name) < nameBytes + descBytes) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return hexOf(name + nameBytes, note.n_descsz);
      }
      at = name + nameBytes + descBytes;
    }
  }
  return {};
}

// A loaded object, found by its file name or by an address within it.
struct LoadedObject {
  std::string fileName;            // when not empty
  const void* within = nullptr;    // otherwise
  std::string identity;
};

bool holdsAddress(const dl_phdr_info& info, const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    const uintptr_t start = info.dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD && at >= start && at - start < header.p_memsz) return true;
  }
  return false;
}

int matchLoadedObject(dl_phdr_info* info, size_t, void* data) {
  auto* object = static_cast<LoadedObject*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  const bool matches = !object->fileName.empty()
                           ? std::filesystem::path(info->dlpi_name).filename() == object->fileName
                           : holdsAddress(*info, object->within);
  if (!matches) return 0;
  const std::string buildId = buildIdOf(*info);
  if (!buildId.empty()) {
    object->identity = "build " + buildId;
    return 1;
  }
  try {
    const std::vector<uint8_t> bytes = readRegularFile(info->dlpi_name, kMaxModelFileBytes);
    object->identity = "file " + kreo::platform::Sha256::hex(
                                     kreo::platform::Sha256::of(bytes.data(), bytes.size()));
  } catch (const FileError&) {
    object->identity = std::string("unreadable ") + info->dlpi_name;
  }
  return 1;
}

// How many objects the dynamic loader has loaded and unloaded in this process so far.
struct LoaderCounts {
  unsigned long long adds = 0, subs = 0;
  bool operator==(const LoaderCounts& other) const {
    return adds == other.adds && subs == other.subs;
  }
};

int readLoaderCounts(dl_phdr_info* info, size_t size, void* data) {
  auto* counts = static_cast<LoaderCounts*>(data);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    *counts = {info->dlpi_adds, info->dlpi_subs};
  }
  return 1;  // the first object carries them
}

// The identities found so far, each with the loader's counts when it was found: while nothing
// has been loaded or unloaded since, the same object is in place, and so is its build.
struct KnownIdentities {
  struct Known {
    LoaderCounts counts;
    std::string identity;
  };
  std::mutex mutex;
  std::map<std::pair<std::string, const void*>, Known> known;
};

KnownIdentities& knownIdentities() {
  static KnownIdentities* identities = new KnownIdentities;  // used until the process ends
  return *identities;
}

// The identity of a library loaded in this process; empty when it is not loaded. Worked out
// once per loaded library (a file without a build ID is hashed whole), and again after the
// loader has loaded or unloaded anything.
std::string loadedLibraryIdentity(const LoadedObject& wanted) {
  LoaderCounts counts;
  dl_iterate_phdr(readLoaderCounts, &counts);
  KnownIdentities& identities = knownIdentities();
  const std::pair<std::string, const void*> name{wanted.fileName, wanted.within};
  {
    std::lock_guard<std::mutex> lock(identities.mutex);
    auto it = identities.known.find(name);
    if (it != identities.known.end() && it->second.counts == counts && counts.adds != 0) {
      return it->second.identity;
    }
  }
  LoadedObject object = wanted;
  dl_iterate_phdr(matchLoadedObject, &object);
  std::lock_guard<std::mutex> lock(identities.mutex);
  identities.known[name] = {counts, object.identity};
  return object.identity;
}

// The name the plug-in opens its DSP library by.
constexpr const char* kDspLibraryName = "libosprin_nn_stub.so";

std::string chipIdentity() {
  std::string text;
  for (const char* path : {"/sys/devices/soc0/soc_id", "/sys/devices/system/soc/soc0/id",
                           "/vendor/firmware_mnt/verinfo/ver_info.txt"}) {
    text += path;
    try {
      const std::vector<uint8_t> bytes = readRegularFile(platform::systemFilePath(path), 1 << 16);
      text += "=" + std::string(bytes.begin(), bytes.end());
    } catch (const FileError&) {
      text += " absent";
    }
    text += '\n';
  }
  return text;
}

}  // namespace

std::string dspLibraryIdentity(PluginHost& plugin) {
  const LoadedObject dspLibrary{kDspLibraryName, nullptr, {}};
  std::string identity = loadedLibraryIdentity(dspLibrary);
  if (!identity.empty()) return identity;
  // The plug-in opens the library on first use: a query over a graph without operations is
  // the smallest such use, and answers nothing.
  LogTap quiet(android::base::GetMinimumLogSeverity());
  Model empty;
  HostGraph graph(empty);
  SupportLevelRecorder recorder;
  plugin->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
  identity = loadedLibraryIdentity(dspLibrary);
  return identity.empty() ? "not loaded" : identity;
}

Fingerprint modelDigest(const Model& model) {
  TreeSink sink;
  ModelEncoder<TreeSink>(sink).model(model, "kreo-model-hash 2");  // 2: a tree digest
  return sink.finish();
}

std::string modelKey(const Model& model) {
  KeySink sink;
  ModelEncoder<KeySink>(sink).model(model, "kreo-model-key 1");
  const Fingerprint digest = sink.finish();
  return hexOf(digest.data(), 8);
}

std::string pluginDescription(PluginHost& plugin) {
  const char* identifier = plugin->getUniqueIdentifier();
  return std::string(identifier ? identifier : "") + " version " +
         std::to_string(plugin->getVersion());
}

CompileEnvironment environmentBeforeLoad(const PluginHost& plugin,
                                         const std::string& pluginDescription) {
  CompileEnvironment environment;
  environment.batchSizeProperty =
      android::base::GetProperty("debug.tessel.default_batch_size", "");
  environment.chip = chipIdentity();
  // The plug-in's library is the object that holds its entry.
  const LoadedObject library{{}, plugin.symbol(kPluginEntryName), {}};
  environment.plugin = pluginDescription + " " + loadedLibraryIdentity(library);
  return environment;
}

CompileEnvironment currentEnvironment(PluginHost& plugin) {
  CompileEnvironment environment = environmentBeforeLoad(plugin, pluginDescription(plugin));
  environment.dspLibrary = dspLibraryIdentity(plugin);
  return environment;
}

Fingerprint compilationFingerprint(const Model& model, const CompileEnvironment& environment) {
  return compilationFingerprint(modelDigest(model), environment);
}

Fingerprint compilationFingerprint(const Fingerprint& modelDigest,
                                   const CompileEnvironment& environment) {
  Sha256Sink sink;
  ModelEncoder<Sha256Sink> encode(sink);
  encode.text("kreo-compilation 2");
  sink.bytes(modelDigest.data(), modelDigest.size());
  encode.text(environment.batchSizeProperty);
  encode.text(environment.chip);
  encode.text(environment.plugin);
  encode.text(environment.dspLibrary);
  return sink.hash.finish();
}

CompilationCache::CompilationCache(std::string folder) : folder_(std::move(folder)) {}

std::string CompilationCache::entryPath(const std::string& key) const {
  return folder_ + "/" + key + ".graph";
}

std::optional<CacheEntry> CompilationCache::load(const std::string& key) const {
  try {
    const RegularFile file(entryPath(key));
    if (file.size() == 0 || file.size() > kMaxModelFileBytes) return std::nullopt;
    return readEntry(file);
  } catch (const FileError&) {
    return std::nullopt;  // absent, unreadable or not a regular file: compiled and replaced
  }
}

void CompilationCache::store(const std::string& key, const Fingerprint& fingerprint,
                             const uint8_t* graph, size_t size) const {
  std::error_code made;
  std::filesystem::create_directories(folder_, made);
  if (made) {
    throw CacheError("cannot make the cache folder " + folder_ + ": " + made.message());
  }
  const std::string target = entryPath(key);
  clearNonRegularEntry(target);
  std::vector<uint8_t> bytes(kEntryMagic, kEntryMagic + sizeof(kEntryMagic));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(kEntryVersion >> (8 * i)));
  bytes.insert(bytes.end(), fingerprint.begin(), fingerprint.end());
  bytes.insert(bytes.end(), graph, graph + size);
  try {
    writeFileAtomically(target, bytes);
  } catch (const FileError& error) {
    throw CacheError(std::string("cannot write the cache entry: ") + error.what());
  }
}

}  // namespace runtime
}  // namespace kreo
