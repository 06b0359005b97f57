// Which chip the plug-in will see. Without a system-file root and without this machine's
// SoC identification file (any development machine), the tool presents a supported chip of
// its own, so the plug-in can be tried anywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kreo/runtime/SystemFileTree.h"

namespace kreo {
namespace tool {

// SoC id presented when none is chosen: one the plug-in supports.
constexpr int kDefaultPresentedSocId = 415;

class PresentedChip {
 public:
  // `socId` set: that id is presented, whatever the machine has. Unset: the default id is
  // presented only when neither KREO_SYSFS_ROOT nor /sys/devices/soc0/soc_id exists.
  explicit PresentedChip(std::optional<int> socId);

  // One line saying where the chip identity comes from.
  std::string description() const { return description_; }

 private:
  std::unique_ptr<kreo::runtime::SystemFileTree> tree_;
  std::string description_;
};

}  // namespace tool
}  // namespace kreo
