// Presents a chip to the plug-in for one test: a system-file tree in a fresh folder, named
// by KREO_SYSFS_ROOT while the fixture lives (the previous value comes back afterwards).
//
//   SocFixture chip;
//   chip.socId("415");                    // /sys/devices/soc0/soc_id
//   chip.legacySocId("415");              // /sys/devices/system/soc/soc0/id
//   chip.firmware("...");                 // /vendor/firmware_mnt/verinfo/ver_info.txt
//
// A fixture with no files presents a machine without any identification file.
#pragma once

#include "kreo/runtime/SystemFileTree.h"

namespace kreo {
namespace testing {

using SocFixture = kreo::runtime::SystemFileTree;

}  // namespace testing
}  // namespace kreo
