/*
 * Finds which instruction-set levels the processor can run and keeps the one in force for the
 * process. Detection runs once and is cached; the level in force starts from the environment on
 * first use and afterwards changes only through forceIsa, resetIsa and forcePortable. Those three
 * also update a separate portable flag, which portableForced reports. Both values are relaxed
 * atomics, so a reader gets a whole value but no ordering with other memory.
 */
#include "Isa.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LibraryState.h"

#if OSPRIN_HAS_X86_PATHS
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_ASIMDDP
#define HWCAP_ASIMDDP (1 << 20)
#endif
#endif

namespace osprin {

namespace {

// Indexed by the enum's value, and isaFromName casts the index back, so the order must match Isa:
// "neon" at 4 is kNeon.
const char* const kNames[kIsaCount] = {"portable", "avx2", "avxvnni", "avx512vnni", "neon", "neondot"};

#if OSPRIN_HAS_X86_PATHS
// The processor's feature bits and the registers the system saves (a feature whose registers
// the system does not save on a switch cannot be used).
struct X86Features {
  bool avx2 = false, avxVnni = false, avx512 = false;
};

bool bit(unsigned value, unsigned n) { return ((value >> n) & 1u) != 0; }

// Each early return leaves the features not yet proven at false, so a failed query falls back to
// plainer levels.
X86Features readX86Features() {
  X86Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  // Taken out now because the leaf 7 query below overwrites the same registers. Without OSXSAVE,
  // xgetbv would raise an illegal-instruction fault, hence the return before it.
  const bool fma = bit(c, 12), osxsave = bit(c, 27);
  if (!osxsave) return f;
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // Bits 1 and 2 cover the XMM and YMM state, bits 5 to 7 the AVX-512 state. A low word of 0x07
  // passes only this test; 0xe7 passes both.
  const bool ymmSaved = (low & 0x6u) == 0x6u;
  const bool zmmSaved = ymmSaved && (low & 0xe0u) == 0xe0u;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.avx2 = ymmSaved && fma && bit(b, 5) && bit(b, 8);  // AVX2, BMI2
  // F, DQ, BW, VL and VNNI, matching the extensions OSPRIN_TARGET_AVX512 lets the compiler emit; a
  // path must not run with one of them absent.
  f.avx512 = f.avx2 && zmmSaved && bit(b, 16) && bit(b, 17) && bit(b, 30) && bit(b, 31) && bit(c, 11);
  unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
  if (__get_cpuid_count(7, 1, &a1, &b1, &c1, &d1)) f.avxVnni = f.avx2 && bit(a1, 4);
  return f;
}

const X86Features& x86Features() {
  static const X86Features features = readX86Features();
  return features;
}
#endif

bool detect(Isa isa) {
  switch (isa) {
    case Isa::kPortable: return true;
#if OSPRIN_HAS_X86_PATHS
    case Isa::kAvx2: return x86Features().avx2;
    case Isa::kAvxVnni: return x86Features().avxVnni;
    case Isa::kAvx512Vnni: return x86Features().avx512;
#endif
#if OSPRIN_HAS_NEON_PATHS
    case Isa::kNeon: return true;
    case Isa::kNeonDot:
#if defined(__linux__)
      return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#else
      return false;
#endif
#endif
    // Levels of a family this build does not compile land here, such as kAvx2 on Arm.
    default: return false;
  }
}

// The best first: the order the default level is chosen in.
const Isa kPreference[] = {Isa::kAvx512Vnni, Isa::kAvxVnni, Isa::kAvx2, Isa::kNeonDot, Isa::kNeon,
                           Isa::kPortable};

bool portableRequestedByEnvironment();

Isa requestedByEnvironment() {
  if (portableRequestedByEnvironment()) return Isa::kPortable;
  const char* named = std::getenv("OSPRIN_NN_KERNEL_PATH");
  if (named == nullptr || *named == 0) return bestIsa();
  Isa isa;
  // `isa` is uninitialized until isaFromName returns true, so it is read only past this check.
  if (!isaFromName(named, isa)) {
    libraryLog(std::string("OSPRIN_NN_KERNEL_PATH=") + named +
               " names no kernel path; using " + isaName(bestIsa()));
    return bestIsa();
  }
  if (!processorHas(isa)) {
    libraryLog(std::string("OSPRIN_NN_KERNEL_PATH=") + named +
               ": this processor lacks it; using " + isaName(bestIsa()));
    return bestIsa();
  }
  return isa;
}

bool portableRequestedByEnvironment() {
  const char* portable = std::getenv("OSPRIN_NN_PORTABLE_KERNELS");
  return portable != nullptr && std::strcmp(portable, "1") == 0;
}

std::atomic<bool>& portableSwitch() {
  static std::atomic<bool> forced{portableRequestedByEnvironment()};
  return forced;
}

std::atomic<Isa>& levelInForce() {
  static std::atomic<Isa> level{requestedByEnvironment()};
  return level;
}

}  // namespace

const char* isaName(Isa isa) { return kNames[static_cast<size_t>(isa)]; }

bool isaFromName(const char* name, Isa& isa) {
  if (name == nullptr) return false;
  for (size_t i = 0; i < kIsaCount; ++i) {
    if (std::strcmp(name, kNames[i]) == 0) {
      isa = static_cast<Isa>(i);
      return true;
    }
  }
  return false;
}

bool processorHas(Isa isa) {
  // Listed in enum order, because the lookup below indexes by the enum's value.
  static const bool supported[kIsaCount] = {
      detect(Isa::kPortable), detect(Isa::kAvx2), detect(Isa::kAvxVnni),
      detect(Isa::kAvx512Vnni), detect(Isa::kNeon), detect(Isa::kNeonDot)};
  return supported[static_cast<size_t>(isa)];
}

Isa bestIsa() {
  for (Isa isa : kPreference) {
    if (processorHas(isa)) return isa;
  }
  return Isa::kPortable;
}

Isa isaInForce() { return levelInForce().load(std::memory_order_relaxed); }

bool forceIsa(Isa isa) {
  // Checked before either store, so a refused level leaves both values as they were.
  if (!processorHas(isa)) return false;
  portableSwitch().store(isa == Isa::kPortable, std::memory_order_relaxed);
  levelInForce().store(isa, std::memory_order_relaxed);
  return true;
}

void resetIsa() {
  portableSwitch().store(portableRequestedByEnvironment(), std::memory_order_relaxed);
  levelInForce().store(requestedByEnvironment(), std::memory_order_relaxed);
}

void forcePortable(bool enable) {
  portableSwitch().store(enable, std::memory_order_relaxed);
  // Switching off goes to the best level without consulting the environment, unlike resetIsa.
  levelInForce().store(enable ? Isa::kPortable : bestIsa(), std::memory_order_relaxed);
}

bool portableForced() { return portableSwitch().load(std::memory_order_relaxed); }

// Enum order is no ranking: kAvxVnni is below kAvx512Vnni, yet that level refuses its paths, so a
// numeric comparison would not do.
bool isaAllows(Isa level, Isa path) {
  if (path == Isa::kPortable || path == level) return true;
  switch (level) {
    case Isa::kAvxVnni:
    case Isa::kAvx512Vnni: return path == Isa::kAvx2;
    case Isa::kNeonDot: return path == Isa::kNeon;
    default: return false;
  }
}

}  // namespace osprin
