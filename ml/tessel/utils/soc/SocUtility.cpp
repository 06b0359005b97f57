// Turns the chip's identification files into a small model number, with 0 for a chip the tables
// don't know. The main path picks an identifier file, reads its leading digits and looks the
// number up in one table. If that file can't be opened, a regular expression takes a product
// flavour from the firmware's version text, and a second table maps it to the same model numbers.
// The DSP check is built on the first path, so each call goes back to the files.
#define LOG_TAG "SocUtility"

#include "SocUtility.h"

#include <android-base/logging.h>
#include <fcntl.h>
#include <kreo/platform/SystemFiles.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <fstream>
#include <regex>
#include <string>

namespace android {
namespace nn {
namespace soc {
namespace {

constexpr const char kSocIdPath[] = "/sys/devices/soc0/soc_id";
constexpr const char kLegacySocIdPath[] = "/sys/devices/system/soc/soc0/id";
constexpr const char kFirmwareInfoPath[] = "/vendor/firmware_mnt/verinfo/ver_info.txt";

struct SocIdEntry {
  int socId;
  int model;
};

// The chip vendor's identifiers, grouped by the model they belong to.
constexpr SocIdEntry kSocIds[] = {
    {321, 1},  {336, 1},  {337, 1},  {341, 1},             //
    {339, 2},  {365, 2},                                   //
    {356, 3},  {361, 3},                                   //
    {366, 4},  {367, 4},  {368, 4},  {369, 4},             //
    {384, 5},  {386, 5},                                   //
    {400, 6},  {404, 6},  {407, 6},                        //
    {410, 7},                                              //
    {415, 8},                                              //
    {417, 9},  {420, 9},  {444, 9},                        //
    {425, 10}, {441, 10},                                  //
    {450, 11}, {455, 11}, {457, 11},                       //
    {460, 12}, {461, 12}, {475, 12}, {476, 12},            //
    {482, 13}, {491, 13},                                  //
    {496, 14}, {497, 14},                                  //
    {500, 15},                                             //
    {505, 16}, {507, 16},                                  //
    {515, 17},
};

struct FlavourEntry {
  const char* flavour;
  int model;
};

// Product flavours some firmware reports where the identifier files are missing.
constexpr FlavourEntry kFlavours[] = {
    {"6150", 4}, {"6150_iot", 4}, {"8150", 1}, {"8150_au", 1}, {"9220", 17}, {"9220_pro", 17},
};

int modelFromSocId(int socId) {
  for (const SocIdEntry& entry : kSocIds) {
    if (entry.socId == socId) return entry.model;
  }
  // An identifier missing from the table ends here as 0; the firmware flavour is not consulted for
  // it.
  return 0;
}

// Whole-string, case-sensitive comparison: a suffixed flavour never matches its bare prefix.
int modelFromFlavour(const std::string& flavour) {
  if (flavour.empty()) return 0;
  for (const FlavourEntry& entry : kFlavours) {
    if (flavour == entry.flavour) return entry.model;
  }
  return 0;
}

// The identifier as a decimal number from its leading digits; text without any reads as 0.
int parseLeadingDecimal(const char* text) {
  int value = 0;
  // Stops at the first non-digit, so "415\n" goes 4, 41, 415 and the newline ends it. The cast
  // matters because isdigit is undefined for negative char values.
  for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
  }
  return value;
}

std::string chooseSocIdFile() {
  std::string path = kreo::platform::systemFilePath(kSocIdPath);
  if (access(path.c_str(), F_OK) == 0) return path;
  // Returned without an existence check: if this file is missing too, the caller's open fails and
  // starts the firmware fallback.
  return kreo::platform::systemFilePath(kLegacySocIdPath);
}

}  // namespace

int get_orvalo_model() {
  const std::string path = chooseSocIdFile();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return get_orvalo_model_from_firmware_version();

  // Identifiers have at most four digits; a short or failed read leaves zeros, which read as
  // no identifier at all.
  char text[5] = {};
  [[maybe_unused]] const ssize_t count = read(fd, text, 4);
  text[4] = '\0';
  close(fd);
  return modelFromSocId(parseLeadingDecimal(text));
}

int get_orvalo_model_from_firmware_version() {
  std::string flavour;
  try {
    std::ifstream file(kreo::platform::systemFilePath(kFirmwareInfoPath));
    if (file.is_open()) {
      // The value must start with a digit and run to the closing quote in word characters:
      // "Product_Flavor": "6150_iot" captures 6150_iot, while a value starting with a letter
      // doesn't match and the scan goes on.
      const std::regex pattern(R"re(\s*"Product_Flavor"\s*:\s*"(\d+\w*)")re",
                               std::regex::ECMAScript);
      std::string line;
      while (std::getline(file, line)) {
        if (line.empty()) continue;
        std::smatch match;
        if (std::regex_search(line, match, pattern)) {
          if (match[1].matched) flavour = match[1].str();
          // The first matching line decides, even if its flavour is not in the table.
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "get_orvalo_model_from_firmware_version" << " failed with: " << e.what();
  }
  // With no file, no match or a caught exception the flavour is still empty, which maps to 0.
  return modelFromFlavour(flavour);
}

bool isLurnSupported() {
  // Held in a local so that the three comparisons share one reading of the files; an unrecognised
  // chip's 0 gives false.
  const int model = get_orvalo_model();
  return model == 13 || model == 15 || model == 16;
}

}  // namespace soc
}  // namespace nn
}  // namespace android
