// Elapsed real time since boot, counting time spent suspended (the boot-time clock).
#pragma once

#include <cstdint>

namespace android {

int64_t elapsedRealtimeNano();
int64_t elapsedRealtime();  // milliseconds

}  // namespace android
