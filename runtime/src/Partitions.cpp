/*
 * Splits a model's operations into groups that can run on the DSP in one go, returned in running
 * order. It simulates a run: operands become ready as their writers are placed, and each group
 * takes all it can reach on one side before the other side gets its turn. Groups off the DSP are
 * placed too, since later ones may need their results, but are not returned.
 */
#include <algorithm>
#include <vector>

#include "kreo/runtime/Session.h"

namespace kreo {
namespace runtime {

namespace {

struct Placement {
  const Model& model;
  std::vector<bool> ready;   // by operand
  std::vector<bool> placed;  // by operation

  bool inputsReady(size_t operation) const {
    for (uint32_t input : model.operations[operation].inputs) {
      if (input < ready.size() && !ready[input]) return false;
    }
    return true;
  }

  void place(size_t operation) {
    placed[operation] = true;
    for (uint32_t output : model.operations[operation].outputs) {
      if (output < ready.size()) ready[output] = true;
    }
  }
};

}  // namespace

std::vector<std::vector<size_t>> dspPartitions(const Model& model, const SupportReport& report) {
  const size_t count = model.operations.size();
  auto onDsp = [&](size_t operation) {
    // An operation beyond the end of the report counts as not on the DSP.
    return operation < report.operations.size() &&
           report.operations[operation].level == kLevelSupported;
  };
  Placement placement{model, std::vector<bool>(model.operands.size(), true),
                      std::vector<bool>(count, false)};
  // Operands that no operation writes stay ready from the start.
  for (const ModelOperation& operation : model.operations) {
    for (uint32_t output : operation.outputs) {
      if (output < placement.ready.size()) placement.ready[output] = false;
    }
  }
  std::vector<std::vector<size_t>> partitions;
  for (size_t left = count; left > 0;) {
    // The side of the first operation that can run now goes next.
    size_t first = 0;
    while (first < count && (placement.placed[first] || !placement.inputsReady(first))) ++first;
    if (first == count) break;  // the rest waits on itself: nothing a host could run
    const bool dsp = onDsp(first);
    std::vector<size_t> group;
    // Passes repeat until one adds nothing, because an operation placed late may free one listed
    // earlier. The group holds at least the operation found above, so the outer loop always
    // advances.
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i < count; ++i) {
        if (placement.placed[i] || onDsp(i) != dsp || !placement.inputsReady(i)) continue;
        placement.place(i);
        group.push_back(i);
        progress = true;
      }
    }
    left -= group.size();
    if (dsp) {
      // Placement order can differ from model order after several passes.
      std::sort(group.begin(), group.end());
      partitions.push_back(std::move(group));
    }
  }
  return partitions;
}

}  // namespace runtime
}  // namespace kreo
