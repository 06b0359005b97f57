#include "kreo/runtime/CompilationCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace kreo {
namespace runtime {
namespace {

// 64-bit FNV-1a over an explicit little-endian encoding: simple, well spread for this use
// (tens of entries per folder), and independent of the machine's byte order and padding.
class StableHasher {
 public:
  void bytes(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
      state_ ^= p[i];
      state_ *= kPrime;
    }
  }
  void u64(uint64_t value) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
    bytes(le, sizeof(le));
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
  void text(const char* value) { bytes(value, std::strlen(value) + 1); }

  uint64_t value() const { return state_; }

 private:
  static constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
  static constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t state_ = kOffsetBasis;
};

void hashOperand(StableHasher& hash, const ModelOperand& operand) {
  hash.u32(static_cast<uint32_t>(operand.type));
  hash.list(operand.dimensions);
  hash.list(operand.originalDimensions);
  hash.u32(operand.quantization.has_value());
  if (operand.quantization) {
    hash.f32(operand.quantization->scale);
    hash.u32(static_cast<uint32_t>(operand.quantization->zeroPoint));
  }
  hash.u64(operand.channelScales.size());
  for (float scale : operand.channelScales) hash.f32(scale);
  hash.u32(operand.data.has_value());
  if (operand.data) {
    hash.u64(operand.data->size());
    hash.bytes(operand.data->data(), operand.data->size());
  }
  hash.u32(operand.omitted);
}

std::string systemError() { return std::strerror(errno); }

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

std::string temporarySuffix() {
  std::random_device seed;
  char text[32];
  std::snprintf(text, sizeof(text), ".%d.%08x.tmp", static_cast<int>(getpid()), seed());
  return text;
}

}  // namespace

uint64_t modelHash(const Model& model) {
  StableHasher hash;
  hash.text("kreo-model-hash 1");  // changes whenever the encoding below changes
  hash.u64(model.operands.size());
  for (const ModelOperand& operand : model.operands) hashOperand(hash, operand);
  hash.u64(model.operations.size());
  for (const ModelOperation& operation : model.operations) {
    hash.u32(static_cast<uint32_t>(operation.type));
    hash.list(operation.inputs);
    hash.list(operation.outputs);
  }
  hash.list(model.inputs);
  hash.list(model.outputs);
  return hash.value();
}

std::string modelKey(const Model& model) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64, modelHash(model));
  return text;
}

CompilationCache::CompilationCache(std::string folder) : folder_(std::move(folder)) {}

std::string CompilationCache::entryPath(const std::string& key) const {
  return folder_ + "/" + key + ".graph";
}

std::optional<std::vector<uint8_t>> CompilationCache::load(const std::string& key) const {
  std::ifstream file(entryPath(key), std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  if (file.bad() || bytes.empty()) return std::nullopt;
  return bytes;
}

void CompilationCache::store(const std::string& key, const std::vector<uint8_t>& bytes) const {
  std::error_code made;
  std::filesystem::create_directories(folder_, made);
  if (made) {
    throw CacheError("cannot make the cache folder " + folder_ + ": " + made.message());
  }
  const std::string target = entryPath(key);
  const std::string temporary = target + temporarySuffix();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw CacheError("cannot write the cache entry " + temporary + ": " + systemError());
  // The data must be on disk before the rename makes it the entry, or a crash could leave a
  // complete-looking entry with missing bytes.
  const bool complete = writeAll(fd, bytes) && ::fsync(fd) == 0;
  const std::string writeProblem = complete ? std::string() : systemError();
  const bool closed = ::close(fd) == 0;
  if (!complete || !closed) {
    ::unlink(temporary.c_str());
    throw CacheError("cannot write the cache entry " + temporary + ": " +
                     (complete ? systemError() : writeProblem));
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string problem = systemError();
    ::unlink(temporary.c_str());
    throw CacheError("cannot move the cache entry into place as " + target + ": " + problem);
  }
}

}  // namespace runtime
}  // namespace kreo
