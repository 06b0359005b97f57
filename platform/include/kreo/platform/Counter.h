// The processor's free-running counter and its frequency. On 64-bit Arm these are the
// virtual counter and counter-frequency registers; elsewhere a monotonic clock read at a
// fixed frequency stands in, so code that converts ticks to time behaves the same.
#pragma once

#include <cstdint>

namespace kreo {
namespace platform {

// Frequency of the stand-in counter where there is no counter register.
constexpr uint64_t kStandInCounterFrequency = 19200000;  // 19.2 MHz

#if defined(__aarch64__)
inline uint64_t readCounter() {
  uint64_t value;
  asm volatile("isb; mrs %0, cntvct_el0" : "=r"(value) : : "memory");
  return value;
}
inline uint64_t readCounterFrequency() {
  uint64_t value;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(value));
  return value;
}
#else
uint64_t readCounter();
inline uint64_t readCounterFrequency() { return kStandInCounterFrequency; }
#endif

}  // namespace platform
}  // namespace kreo
