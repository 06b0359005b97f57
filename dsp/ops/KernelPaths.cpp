// Which loops the kernels take: the processor's vector support, read once, and the switch that
// forces the portable loops. The switch is read before every kernel run, so it is atomic; its
// first value comes from the environment, so a whole process (a test suite run through the
// plug-in, which loads this library itself) can be put on the portable loops.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "KernelSupport.h"

namespace osprin {

namespace {

bool portableRequestedByEnvironment() {
  const char* value = std::getenv("OSPRIN_NN_PORTABLE_KERNELS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<bool>& portableSwitch() {
  static std::atomic<bool> forced{portableRequestedByEnvironment()};
  return forced;
}

}  // namespace

bool processorHasAvx2() {
#if OSPRIN_HAS_AVX2_PATH
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

bool portableKernelsForced() { return portableSwitch().load(std::memory_order_relaxed); }

void forcePortableKernels(bool force) { portableSwitch().store(force, std::memory_order_relaxed); }

}  // namespace osprin
