#include <time.h>
#include <utils/SystemClock.h>

#include <kreo/platform/Counter.h>

namespace android {

int64_t elapsedRealtimeNano() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t elapsedRealtime() { return elapsedRealtimeNano() / 1000000; }

}  // namespace android

namespace kreo {
namespace platform {

#if !defined(__aarch64__)
// Without a counter register the boot-time clock, scaled to the stand-in frequency, counts.
// Its zero is the boot, like the hardware counter's, so counter and elapsed time stay apart
// by a small constant offset.
uint64_t readCounter() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return static_cast<uint64_t>(ns * kStandInCounterFrequency / 1000000000u);
}
#endif

}  // namespace platform
}  // namespace kreo
