#include "PresentedChip.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace kreo {
namespace runtime {
namespace {

std::string presentedText(int socId) { return "presented SoC id " + std::to_string(socId); }

// Where the machine's own identity comes from, or empty when it has none to offer.
std::string machineChipText() {
  const char* root = std::getenv("KREO_SYSFS_ROOT");
  if (root != nullptr && root[0] != '\0') return std::string("system files under ") + root;
  std::error_code ignored;
  if (std::filesystem::exists(SystemFileTree::kSocIdPath, ignored)) {
    return "this machine's system files";
  }
  return {};
}

// The tree the sessions of this process present, while any of them lives.
struct SharedTree {
  std::recursive_mutex mutex;  // recursive: a tree that fails to fill is removed under it
  std::weak_ptr<SystemFileTree> tree;
  int socId = 0;
};

// Never destroyed: a session that outlives static destruction still removes its tree.
SharedTree& sharedTree() {
  static SharedTree* shared = new SharedTree;
  return *shared;
}

}  // namespace

PresentedChip::PresentedChip(ChipSource source, [[maybe_unused]] int socId) {
#if defined(__ANDROID__)
  // The plug-in reads the device's own files there; claiming another chip would be untrue.
  if (source == ChipSource::kPresented) {
    throw SessionError("cannot present a chip on Android: the plug-in reads the device's files");
  }
  description_ = "this machine's system files";
#else
  SharedTree& shared = sharedTree();
  std::lock_guard<std::recursive_mutex> lock(shared.mutex);
  if (std::shared_ptr<SystemFileTree> live = shared.tree.lock()) {
    // The chip another session presents is what the plug-in sees now; sharing the tree keeps
    // it while this session lives.
    if (source == ChipSource::kPresented && socId != shared.socId) {
      throw SessionError("cannot present SoC id " + std::to_string(socId) + ": SoC id " +
                         std::to_string(shared.socId) +
                         " is presented already, and a process shows the plug-in one chip");
    }
    tree_ = std::move(live);
    description_ = presentedText(shared.socId);
    return;
  }
  if (source != ChipSource::kPresented) {
    description_ = machineChipText();
    if (!description_.empty()) return;
    if (source == ChipSource::kMachine) {
      description_ = "this machine's system files (none found)";
      return;
    }
  }
  try {
    // Removed under the lock, so that a tree made meanwhile never sees the root variable
    // put back from under it.
    std::shared_ptr<SystemFileTree> tree(new SystemFileTree(), [](SystemFileTree* gone) {
      std::lock_guard<std::recursive_mutex> removal(sharedTree().mutex);
      delete gone;
    });
    tree->socId(socId);
    tree_ = std::move(tree);
  } catch (const std::exception& error) {
    throw SessionError(std::string("cannot present a chip: ") + error.what());
  }
  shared.tree = tree_;
  shared.socId = socId;
  description_ = presentedText(socId);
#endif
}

}  // namespace runtime
}  // namespace kreo
