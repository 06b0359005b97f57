// Instruction-set levels the kernels are written for, and the one the library runs at.
//
// Each kernel family has one table of paths, best first, each naming the level it needs; a
// graph takes the level in force when it is prepared, and each of its nodes picks the first
// path of its family that the level allows. The portable loops are the reference every other
// path must match byte for byte.
//
// The level in force is the best the processor has, unless the environment or the test
// interface names another: OSPRIN_NN_KERNEL_PATH=portable|avx2|avxvnni|avx512vnni|neon|neondot
// (a path the processor lacks is ignored, and the library log says so), or
// OSPRIN_NN_PORTABLE_KERNELS=1, which forces the portable loops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osprin {

enum class Isa : uint8_t {
  kPortable,
  kAvx2,        // 256-bit integer vectors
  kAvxVnni,     // AVX2 and the 8-bit dot product on 256-bit registers
  kAvx512Vnni,  // 512-bit vectors (F, BW, VL) and their 8-bit dot product
  kNeon,        // aarch64 Advanced SIMD
  kNeonDot,     // and its 8-bit dot product (udot, sdot)
};

constexpr size_t kIsaCount = 6;

const char* isaName(Isa isa);
bool isaFromName(const char* name, Isa& isa);
// Whether this processor (and build) can run code of the level.
bool processorHas(Isa isa);
// The best level this processor has.
Isa bestIsa();
// The level a graph prepared now runs at.
Isa isaInForce();
// Makes `isa` the level in force (false, changing nothing, when the processor lacks it).
bool forceIsa(Isa isa);
// Back to what the environment asked for (or the best level).
void resetIsa();
// The portable switch of the test interface: on, the portable level; off, the best one.
void forcePortable(bool enable);
bool portableForced();

// Whether a path written for `path` may run at `level`: the portable loops always; an x86 or
// Arm level allows its own paths and the plainer ones of its family (AVX-VNNI and AVX-512 VNNI
// both allow AVX2, neither the other).
bool isaAllows(Isa level, Isa path);

// One path of a kernel family: the level it needs and its function.
template <typename Fn>
struct IsaPath {
  Isa isa;
  Fn fn;
};

// The first path of a family's table (best first, ending with a portable one) that the level
// allows.
template <typename Fn, size_t N>
Fn pickPath(const IsaPath<Fn> (&paths)[N], Isa level) {
  for (const IsaPath<Fn>& path : paths) {
    if (path.fn != nullptr && isaAllows(level, path.isa)) return path.fn;
  }
  return paths[N - 1].fn;
}

}  // namespace osprin

// The vector paths of each family are compiled only for the processors they run on.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OSPRIN_HAS_X86_PATHS 1
#define OSPRIN_HAS_AVX2_PATH 1
#define OSPRIN_TARGET_AVX2 __attribute__((target("avx2,fma,bmi2")))
#define OSPRIN_TARGET_AVXVNNI __attribute__((target("avx2,fma,bmi2,avxvnni")))
// GCC 12 warns that the undefined vectors its own AVX-512 intrinsics start from (the unused
// merge source of unpacks and shuffles) are or may be used uninitialized; they are overwritten,
// so the files of those paths leave those warnings out.
#if defined(__GNUC__) && !defined(__clang__)
#define OSPRIN_QUIET_AVX512_HEADERS                                   \
  _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
  _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#else
#define OSPRIN_QUIET_AVX512_HEADERS
#endif
#define OSPRIN_TARGET_AVX512 \
  __attribute__((target("avx2,fma,bmi2,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#endif
#if defined(__aarch64__)
#define OSPRIN_HAS_NEON_PATHS 1
#endif
