// Power votes around compilation and a run under the low-power preference: the DSP goes to
// full performance for the work and back to its lowest level shortly after. Its own process,
// so no other model holds a vote.
#include <gtest/gtest.h>
#include <utils/SystemClock.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace e2e {
namespace {

constexpr uint32_t kFull = 0;
constexpr uint32_t kLowest = 0x7fffffff;

struct PowerEvent {
  uint32_t level;
  int64_t timeNs;
};

std::vector<PowerEvent> powerEvents() {
  std::vector<PowerEvent> events;
  for (uint32_t i = 0; i < osprin_test_powersave_count(); ++i) {
    PowerEvent event{};
    if (osprin_test_powersave_event(i, &event.level, &event.timeNs) == 0) events.push_back(event);
  }
  return events;
}

// The time of the lowering that follows the last raise; -1 while there is none.
int64_t loweringAfterRaise(const std::vector<PowerEvent>& events) {
  for (size_t i = events.size(); i-- > 1;) {
    if (events[i].level == kLowest && events[i - 1].level == kFull) return events[i].timeNs;
  }
  return -1;
}

// Votes are applied by the voting thread: waits (at most two seconds) until a raise and the
// lowering after it are recorded.
std::vector<PowerEvent> eventsOnceLowered() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<PowerEvent> events = powerEvents();
  while (loweringAfterRaise(events) < 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    events = powerEvents();
  }
  return events;
}

TEST_F(EndToEndTest, LowPowerPreferenceLowersSoonAfterPrepareAndAfterARun) {
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {1, 4}, 0.5f, 128);
  b.addOperation(OperationType::RELU, {in}, {out}).inputs({in}).outputs({out});
  osprin_test_powersave_clear();

  // The down-votes are cast after the work, so the lowering comes at least their delay after
  // the work started.
  ExecutorContext context;
  context.set(0, 0);  // performance preference 0: low power
  const int64_t compileStart = android::elapsedRealtimeNano();
  ExecutorHandle executor = compile(b.build(), &context);
  ASSERT_NE(executor, nullptr);
  std::vector<PowerEvent> events = eventsOnceLowered();
  ASSERT_GE(loweringAfterRaise(events), 0) << "no raise followed by a lowering after prepare";
  const int64_t afterPrepare = loweringAfterRaise(events) - compileStart;
  EXPECT_GE(afterPrepare, 5000000) << "the down-vote after a prepare waits 5 ms";
  EXPECT_LT(afterPrepare, 2000000000);

  osprin_test_powersave_clear();
  ExecuteParameters params;
  ExecuteResult result;
  const int64_t runStart = android::elapsedRealtimeNano();
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);
  events = eventsOnceLowered();
  ASSERT_GE(loweringAfterRaise(events), 0) << "no raise followed by a lowering after the run";
  const int64_t afterRun = loweringAfterRaise(events) - runStart;
  EXPECT_GE(afterRun, 1000000) << "the down-vote after a run waits 1 ms";
  EXPECT_LT(afterRun, 2000000000);
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
