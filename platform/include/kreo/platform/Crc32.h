// CRC-32 (the reflected 0x04C11DB7 polynomial, initial value and final xor all ones): the
// checksum of the serialized DSP graph, which covers every byte of a blob and so is computed
// over megabytes of weights on each save and load.
//
//   uint32_t sum = Crc32::of(bytes.data(), bytes.size());
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kreo {
namespace platform {

class Crc32 {
 public:
  // How the bytes are folded in: one byte a step (the reference every other path is tested
  // against), sixteen bytes a step through sixteen tables, the x86-64 carry-less multiply
  // folding 64 bytes a step, or the same on 512-bit registers (AVX-512 with VPCLMULQDQ)
  // folding 256 bytes a step. Every path gives the same sums; the best one the processor has
  // is chosen at run time.
  enum class Path { kBytewise, kSlicing16, kX86CarrylessMultiply, kX86Avx512CarrylessMultiply };
  static Path bestPath();
  static std::vector<Path> availablePaths();  // kBytewise first
  // "bytewise", "slicing-16", "x86-clmul", "x86-avx512-clmul"
  static const char* pathName(Path path);

  static uint32_t of(const void* data, size_t length);
  // A path of availablePaths(), for tests and benchmarks; one the build or processor lacks
  // falls back to the byte-a-step loop.
  static uint32_t of(Path path, const void* data, size_t length);
};

}  // namespace platform
}  // namespace kreo
