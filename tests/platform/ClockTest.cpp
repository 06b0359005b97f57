#include <gtest/gtest.h>
#include <kreo/platform/Counter.h>
#include <utils/SystemClock.h>

#include <chrono>
#include <thread>

namespace {

constexpr int64_t kSleepNs = 30 * 1000 * 1000;           // 30 ms
constexpr int64_t kGenerousUpperNs = 20LL * 1000000000;  // a loaded machine may stall

TEST(Clock, ElapsedRealtimeAdvancesAtLeastBySleptTime) {
  const int64_t before = android::elapsedRealtimeNano();
  const int64_t beforeMs = android::elapsedRealtime();
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSleepNs));
  const int64_t after = android::elapsedRealtimeNano();
  const int64_t afterMs = android::elapsedRealtime();
  EXPECT_GT(before, 0);
  EXPECT_GE(after - before, kSleepNs);
  EXPECT_LT(after - before, kGenerousUpperNs);
  EXPECT_GE(afterMs - beforeMs, kSleepNs / 1000000 - 1);
  // The millisecond clock is the nanosecond one, scaled.
  EXPECT_LE(beforeMs, after / 1000000);
  EXPECT_GE(afterMs, before / 1000000);
}

TEST(Counter, FrequencyIsNonZeroAndCounterAdvancesWithElapsedTime) {
  const uint64_t frequency = kreo::platform::readCounterFrequency();
  ASSERT_GT(frequency, 0u);
  const int64_t elapsedBefore = android::elapsedRealtimeNano();
  const uint64_t ticksBefore = kreo::platform::readCounter();
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSleepNs));
  const uint64_t ticksAfter = kreo::platform::readCounter();
  const int64_t elapsedAfter = android::elapsedRealtimeNano();
  ASSERT_GT(ticksAfter, ticksBefore);

  // The counter was read inside the elapsed-time window, so in time units its interval is
  // at least the sleep and at most the window (plus one tick of rounding each way).
  const double counterNs = static_cast<double>(ticksAfter - ticksBefore) * 1e9 /
                           static_cast<double>(frequency);
  const double tickNs = 1e9 / static_cast<double>(frequency);
  EXPECT_GE(counterNs + 2 * tickNs, static_cast<double>(kSleepNs));
  EXPECT_LE(counterNs, static_cast<double>(elapsedAfter - elapsedBefore) + 2 * tickNs);
}

TEST(Counter, FrequencyIsStable) {
  EXPECT_EQ(kreo::platform::readCounterFrequency(), kreo::platform::readCounterFrequency());
}

}  // namespace
