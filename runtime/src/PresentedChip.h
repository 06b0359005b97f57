// The chip a session shows the plug-in: the machine's own SoC identification files, or a
// presented one in a temporary tree that KREO_SYSFS_ROOT names while any session uses it.
#pragma once

#include <memory>
#include <string>

#include "kreo/runtime/Session.h"
#include "kreo/runtime/SystemFileTree.h"

namespace kreo {
namespace runtime {

class PresentedChip {
 public:
  // Throws SessionError when a chip cannot be presented: no temporary folder, another SoC id
  // presented already in this process, or a platform whose plug-in reads the device's own files.
  PresentedChip(ChipSource source, int socId);

  // One line saying where the chip identity comes from.
  const std::string& description() const { return description_; }

 private:
  // Shared by every session of the process that presents a chip: the root variable is
  // process-wide, so there is one tree at a time.
  std::shared_ptr<SystemFileTree> tree_;
  std::string description_;
};

}  // namespace runtime
}  // namespace kreo
