// A temporary system-file tree that presents a chip: the SoC identification files and the
// firmware version file, under a fresh folder that KREO_SYSFS_ROOT names while the tree
// lives. The previous KREO_SYSFS_ROOT (or its absence) comes back, and the folder is
// removed, on destruction.
#pragma once

#include <string>

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class SystemFileTree {
 public:
  // Paths of the files as they stand on the device.
  static constexpr const char* kSocIdPath = "/sys/devices/soc0/soc_id";
  static constexpr const char* kLegacySocIdPath = "/sys/devices/system/soc/soc0/id";
  static constexpr const char* kFirmwarePath = "/vendor/firmware_mnt/verinfo/ver_info.txt";

  // Throws std::runtime_error when no temporary folder can be made.
  SystemFileTree();
  ~SystemFileTree();
  SystemFileTree(const SystemFileTree&) = delete;
  SystemFileTree& operator=(const SystemFileTree&) = delete;

  SystemFileTree& socId(const std::string& text);        // /sys/devices/soc0/soc_id
  SystemFileTree& socId(int id) { return socId(std::to_string(id)); }
  SystemFileTree& legacySocId(const std::string& text);  // /sys/devices/system/soc/soc0/id
  SystemFileTree& firmware(const std::string& text);     // the firmware version file
  // Any file of the tree, by its device path; throws std::runtime_error if it cannot be written.
  SystemFileTree& write(const std::string& devicePath, const std::string& text);
  SystemFileTree& remove(const std::string& devicePath);

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  bool hadPrevious_ = false;
  std::string previous_;
};

// Makes a fresh folder under $TMPDIR (or /tmp) from the prefix; throws std::runtime_error.
std::string makeTemporaryDirectory(const std::string& prefix);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
