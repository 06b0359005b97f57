#include "PresentedChip.h"

#include <cstdlib>
#include <filesystem>

#include "Commands.h"

namespace kreo {
namespace tool {
namespace {

bool machineHasSocIdFile() {
  std::error_code ignored;
  return std::filesystem::exists(kreo::runtime::SystemFileTree::kSocIdPath, ignored);
}

}  // namespace

PresentedChip::PresentedChip(std::optional<int> socId) {
  const char* root = std::getenv("KREO_SYSFS_ROOT");
  const bool rootGiven = root != nullptr && root[0] != '\0';
  if (!socId && rootGiven) {
    description_ = std::string("system files under ") + root;
    return;
  }
  if (!socId && machineHasSocIdFile()) {
    description_ = "this machine's system files";
    return;
  }
  const int presented = socId.value_or(kDefaultPresentedSocId);
  try {
    tree_ = std::make_unique<kreo::runtime::SystemFileTree>();
    tree_->socId(presented);
  } catch (const std::exception& error) {
    throw ToolError(std::string("cannot present a chip: ") + error.what());
  }
  description_ = "presented SoC id " + std::to_string(presented);
}

}  // namespace tool
}  // namespace kreo
