// Where the plug-in finds the system's identification files. Android reads the paths as they
// stand; other builds read them under the folder named by KREO_SYSFS_ROOT (default "/"), so
// tests and tools can present any chip without touching /sys.
#pragma once

#include <string>

namespace kreo {
namespace platform {

// `path` is absolute as on the device ("/sys/devices/soc0/soc_id"); the result is the path
// to open on this machine.
std::string systemFilePath(const char* path);

}  // namespace platform
}  // namespace kreo
