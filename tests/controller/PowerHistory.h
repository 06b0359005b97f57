// The DSP library's power-save history, as the controller tests read it.
#pragma once

#include <cstdint>
#include <vector>

#include "osprin_nn.h"
#include "osprin_nn_test.h"

namespace kreo {
namespace testing {

constexpr uint32_t kFull = OSPRIN_NN_POWERSAVE_FULL;
constexpr uint32_t kLowest = OSPRIN_NN_POWERSAVE_LOWEST;

struct PowerEvent {
  uint32_t level;
  int64_t timeNs;
};

// Copies the history in index order. The count is read once, so events recorded during the loop
// are left for the next call.
inline std::vector<PowerEvent> powerEvents() {
  std::vector<PowerEvent> events;
  const uint32_t count = osprin_test_powersave_count();
  for (uint32_t i = 0; i < count; ++i) {
    PowerEvent event{};
    // An entry that cannot be read is skipped, so the result may be shorter than the count.
    if (osprin_test_powersave_event(i, &event.level, &event.timeNs) == 0) events.push_back(event);
  }
  return events;
}

// Empty when nothing was recorded, so check that before using back().
inline std::vector<uint32_t> powerLevels() {
  std::vector<uint32_t> levels;
  for (const PowerEvent& event : powerEvents()) levels.push_back(event.level);
  return levels;
}

}  // namespace testing
}  // namespace kreo
