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

namespace kreo {
namespace platform {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  void update(const void* data, size_t length);
  // Little-endian words, as every serialized format of this project writes them.
  void word(uint32_t value);
  void quad(uint64_t value);
  Digest finish();

  static Digest of(const void* data, size_t length);
  // 64 lower-case hexadecimal digits.
  static std::string hex(const Digest& digest);

 private:
  void compress(const uint8_t* block);

  uint32_t state_[8];
  uint8_t block_[64];
  size_t filled_ = 0;
  uint64_t total_ = 0;
};

}  // namespace platform
}  // namespace kreo
