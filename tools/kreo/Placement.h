// Where a host would place a model's operations, as `kreo support` and `kreo graph --host`
// tell it: what each support level means, the partitions of the operations the DSP runs, and
// the refused operations grouped by type with their reasons.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kreo/runtime/Session.h"

namespace kreo {
namespace tool {

// "DSP", "refused", "shape refused" or "no level" (the plug-in reported none).
std::string levelName(std::optional<uint32_t> level);

// What the level column of the support table means, one line.
extern const char* const kLevelLegend;

// "29 of 31 operations on the DSP in 2 partitions".
std::string placementLine(const kreo::runtime::SupportReport& report,
                          const std::vector<std::vector<size_t>>& partitions);

// The refused operations of one type, and each distinct reason with how many gave it.
struct RefusedType {
  std::string type;
  std::vector<size_t> operations;  // indices, in order
  std::vector<std::pair<std::string, size_t>> reasons;  // in first-seen order
};
std::vector<RefusedType> refusalsByType(const kreo::runtime::SupportReport& report);

}  // namespace tool
}  // namespace kreo
