// SHA-256 digests: what the compilation cache, the serialized DSP graphs and the plug-in's
// check of a loaded graph use to tell one graph (or one build of a library) from another.
//
//   Sha256 hash;
//   hash.update(bytes.data(), bytes.size());
//   Sha256::Digest digest = hash.finish();   // the object is then spent
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kreo {
namespace platform {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  // How blocks are compressed: the portable loop, or the processor's SHA instructions (the
  // x86-64 SHA extensions, the 64-bit Arm SHA-2 instructions). Every path gives the same
  // digests; the best one the processor has is chosen at run time.
  enum class Path { kPortable, kX86ShaExtensions, kArmSha2 };
  static Path bestPath();
  static std::vector<Path> availablePaths();  // kPortable first
  static const char* pathName(Path path);     // "portable", "x86-sha", "arm-sha2"

  Sha256();
  explicit Sha256(Path path);  // a path of availablePaths(), for tests and benchmarks
  void update(const void* data, size_t length);
  // Little-endian words, as every serialized format of this project writes them.
  void word(uint32_t value);
  void quad(uint64_t value);
  Digest finish();

  static Digest of(const void* data, size_t length);
  static Digest of(Path path, const void* data, size_t length);

  // A tree digest of bytes that may be megabytes of weights: the bytes are cut into leaves of
  // kTreeLeafBytes, each leaf is hashed on its own (0x00 and the leaf's bytes), on up to
  // `threads` threads at once, and the root hashes 0x01, the byte count (u64) and the leaf
  // size (u32), little-endian, and then every leaf's digest in order. As hard to collide as
  // SHA-256 itself; the same digest whatever the thread count or the cut into pieces. A
  // thread is started for two leaves or more, so a small input is hashed on the caller's.
  struct Piece {
    const void* data;
    size_t length;
  };
  static constexpr size_t kTreeLeafBytes = 256 * 1024;
  static constexpr unsigned kTreeThreads = 4;
  static Digest tree(const Piece* pieces, size_t count, unsigned threads = kTreeThreads);
  static Digest tree(const void* data, size_t length, unsigned threads = kTreeThreads);
  // 64 lower-case hexadecimal digits.
  static std::string hex(const Digest& digest);

 private:
  using Blocks = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);
  Blocks blocks_;
  uint32_t state_[8];
  uint8_t block_[64];
  size_t filled_ = 0;
  uint64_t total_ = 0;
};

}  // namespace platform
}  // namespace kreo
