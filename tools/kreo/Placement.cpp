#include "Placement.h"

#include <algorithm>
#include <map>

namespace kreo {
namespace tool {

const char* const kLevelLegend =
    "level: 0 runs on the DSP; 1 refused (the reason says why); 2 accepted by its check, but an "
    "operand's shape is not; - no level reported";

std::string levelName(std::optional<uint32_t> level) {
  static const std::map<uint32_t, const char*> kNames = {
      {kreo::runtime::kLevelSupported, "DSP"},
      {kreo::runtime::kLevelUnsupported, "refused"},
      {kreo::runtime::kLevelShapeUnsupported, "shape refused"},
  };
  if (!level) return "no level";
  auto it = kNames.find(*level);
  return it != kNames.end() ? it->second : "level " + std::to_string(*level);
}

std::string placementLine(const kreo::runtime::SupportReport& report,
                          const std::vector<std::vector<size_t>>& partitions) {
  const size_t total = report.operations.size();
  return std::to_string(report.supportedCount()) + " of " + std::to_string(total) +
         (total == 1 ? " operation" : " operations") + " on the DSP in " +
         std::to_string(partitions.size()) +
         (partitions.size() == 1 ? " partition" : " partitions");
}

std::vector<RefusedType> refusalsByType(const kreo::runtime::SupportReport& report) {
  std::vector<RefusedType> types;
  for (const kreo::runtime::OperationSupport& entry : report.operations) {
    if (entry.level == kreo::runtime::kLevelSupported) continue;
    const std::string type = kreo::runtime::operationTypeText(entry.type);
    auto group = std::find_if(types.begin(), types.end(),
                              [&](const RefusedType& t) { return t.type == type; });
    if (group == types.end()) group = types.insert(types.end(), RefusedType{type, {}, {}});
    group->operations.push_back(entry.index);
    const std::string reason = entry.reason.empty() ? "(no reason given)" : entry.reason;
    auto same = std::find_if(group->reasons.begin(), group->reasons.end(),
                             [&](const auto& r) { return r.first == reason; });
    if (same == group->reasons.end()) {
      group->reasons.emplace_back(reason, 1);
    } else {
      ++same->second;
    }
  }
  return types;
}

}  // namespace tool
}  // namespace kreo
