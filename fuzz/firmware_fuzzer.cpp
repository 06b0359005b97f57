// Mutated SoC identification and firmware version files, read the way the plug-in reads them:
// from a folder presented as the system root. The first byte chooses whether an identifier
// file exists (else classification falls back to the firmware's product flavour); the rest
// is split between the two files. Every answer must be a model number the chip table knows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "SocUtility.h"

namespace {

std::string root;

[[noreturn]] void fail(const char* what, int value) {
  std::fprintf(stderr, "firmware_fuzzer: %s (%d)\n", what, value);
  std::abort();
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

constexpr int kLargestModel = 17;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kreo-firmware-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("mkdtemp", 0);
  root = pattern;
  for (const char* folder : {"/vendor", "/vendor/firmware_mnt", "/vendor/firmware_mnt/verinfo",
                             "/sys", "/sys/devices", "/sys/devices/soc0"}) {
    mkdir((root + folder).c_str(), 0755);
  }
  setenv("KREO_SYSFS_ROOT", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string socId = root + "/sys/devices/soc0/soc_id";
  const std::string firmware = root + "/vendor/firmware_mnt/verinfo/ver_info.txt";
  const bool withId = size > 0 && (data[0] & 1) != 0;
  const uint8_t* rest = size > 0 ? data + 1 : data;
  const size_t restSize = size > 0 ? size - 1 : 0;
  const size_t idSize = withId ? std::min<size_t>(restSize, 16) : 0;
  if (withId) {
    writeFile(socId, rest, idSize);
  } else {
    unlink(socId.c_str());
  }
  writeFile(firmware, rest + idSize, restSize - idSize);

  const int flavour = android::nn::soc::get_orvalo_model_from_firmware_version();
  if (flavour < 0 || flavour > kLargestModel) fail("firmware model", flavour);
  const int model = android::nn::soc::get_orvalo_model();
  if (model < 0 || model > kLargestModel) fail("chip model", model);
  if (!withId && model != flavour) fail("fallback differs from the flavour", model);
  return 0;
}
