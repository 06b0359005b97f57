/*
 * Answers the keyed questions a plug-in asks about an executor, an execution or a buffer, and
 * records what it reports back. The parameter classes return false for a key or index they don't
 * know, while the executor context returns zero. Session::run reads the recorded shapes once
 * execute returns.
 */
#include "kreo/runtime/Recorders.h"

#include <cstring>

namespace kreo {
namespace runtime {

namespace {
// Keys of the execution and buffer parameters.
constexpr uint32_t kDeadlineKey = 0;
constexpr uint32_t kRankKey = 0;
constexpr uint32_t kExtentKey = 1;
constexpr uint32_t kElementTypeKey = 2;
// Keys of the executor context that carry a cached graph.
constexpr uint32_t kCachedGraphKey = 3;
constexpr uint32_t kCachedGraphLengthKey = 4;
}  // namespace

std::vector<uint32_t> SupportLevelRecorder::levels() const {
  std::vector<uint32_t> result;
  result.reserve(entries_.size());
  for (const Entry& entry : entries_) result.push_back(entry.level);
  return result;
}

// An unset key reads the same as one set to 0, but keysRead_ notes it either way, repeats
// included.
int64_t ExecutorContext::getValue(uint32_t key) {
  keysRead_.push_back(key);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second;
}

// Stores the address, not a copy, so the bytes must outlive their use through this context.
ExecutorContext& ExecutorContext::setCachedGraph(const void* data, size_t length) {
  set(kCachedGraphKey, static_cast<int64_t>(reinterpret_cast<intptr_t>(data)));
  return set(kCachedGraphLengthKey, static_cast<int64_t>(length));
}

bool ExecuteParameters::getParameter(uint32_t key, uint32_t index, void* out) {
  if (key != kDeadlineKey || index != 0 || out == nullptr) return false;
  std::memcpy(out, &deadline_, sizeof(deadline_));
  return true;
}

void ExecuteResult::setOutputShape(size_t operandIndex, bool sufficient, size_t rank,
                                   const uint64_t* dims) {
  OutputShape shape{operandIndex, sufficient, {}};
  // Null dims leaves the dimensions empty, whatever the rank.
  if (dims != nullptr) shape.dimensions.assign(dims, dims + rank);
  shapes_.push_back(std::move(shape));
}

// With dimensions {1, 224, 3}, the rank is 3, extent 1 is 224, and extent 3 returns false with out
// untouched.
bool BufferParameters::getParameter(uint32_t key, uint32_t index, void* out) {
  if (out == nullptr || failing_.count({key, index}) != 0) return false;
  uint32_t value = 0;
  if (key == kElementTypeKey && index == 0) {
    value = static_cast<uint32_t>(type_);
  } else if (key == kRankKey && index == 0) {
    value = static_cast<uint32_t>(dimensions_.size());
  } else if (key == kExtentKey && index < dimensions_.size()) {
    value = dimensions_[index];
  } else {
    return false;
  }
  std::memcpy(out, &value, sizeof(value));
  return true;
}

}  // namespace runtime
}  // namespace kreo
