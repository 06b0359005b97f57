// The host's small parameter and result objects: what a host hands the plug-in around a
// support query, a compilation and a run. The result objects record every call so that a
// caller (a test, the tool) can read back what the plug-in reported, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vorn/tessel/Interfaces.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

// Records every support level the plug-in reports, in call order.
class SupportLevelRecorder : public vorn::tessel::IGraphOperationSupportLevelQuery {
 public:
  struct Entry {
    size_t operationIndex;
    uint32_t level;
    bool operator==(const Entry& other) const {
      return operationIndex == other.operationIndex && level == other.level;
    }
  };

  void setSupportLevel(size_t operationIndex, uint32_t level) override {
    entries_.push_back({operationIndex, level});
  }

  const std::vector<Entry>& entries() const { return entries_; }
  // The levels alone, in call order.
  std::vector<uint32_t> levels() const;
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// Executor context: a key -> value map. A key never set reads 0. Every key read is recorded,
// so a caller can tell which keys the plug-in consulted.
class ExecutorContext : public vorn::tessel::v2_0::IExecutorContext {
 public:
  ExecutorContext() = default;
  ExecutorContext(std::initializer_list<std::pair<const uint32_t, int64_t>> values)
      : values_(values) {}

  int64_t getValue(uint32_t key) override;

  ExecutorContext& set(uint32_t key, int64_t value) {
    values_[key] = value;
    return *this;
  }
  // Key 3 carries a pointer to a cached graph, key 4 its length.
  ExecutorContext& setCachedGraph(const void* data, size_t length);

  const std::vector<uint32_t>& keysRead() const { return keysRead_; }

 private:
  std::map<uint32_t, int64_t> values_;
  std::vector<uint32_t> keysRead_;
};

// Execution parameters: key 0 (index 0) is the 64-bit deadline, 0 for none. Any other key or
// index is refused (false, nothing written).
class ExecuteParameters : public vorn::tessel::v2_0::IExecuteParameters {
 public:
  ExecuteParameters() = default;
  explicit ExecuteParameters(uint64_t deadline) : deadline_(deadline) {}

  bool getParameter(uint32_t key, uint32_t index, void* out) override;

  void setDeadline(uint64_t deadline) { deadline_ = deadline; }
  uint64_t deadline() const { return deadline_; }

 private:
  uint64_t deadline_ = 0;
};

// Records every output shape the plug-in reports, in call order.
class ExecuteResult : public vorn::tessel::v2_0::IExecuteResult {
 public:
  struct OutputShape {
    size_t operandIndex;
    bool sufficient;
    std::vector<uint64_t> dimensions;
    bool operator==(const OutputShape& other) const {
      return operandIndex == other.operandIndex && sufficient == other.sufficient &&
             dimensions == other.dimensions;
    }
  };

  void setOutputShape(size_t operandIndex, bool sufficient, size_t rank,
                      const uint64_t* dims) override;

  const std::vector<OutputShape>& shapes() const { return shapes_; }
  void clear() { shapes_.clear(); }

 private:
  std::vector<OutputShape> shapes_;
};

// Parameters of a shared buffer: element type (key 2), rank (key 0) and the extent of each
// dimension (key 1, index = dimension). A caller may make one query fail to present a host
// that cannot answer it.
class BufferParameters : public vorn::tessel::v2_0::IAcceleratorBufferParameters {
 public:
  BufferParameters(vorn::tessel::OperandType type, std::vector<uint32_t> dimensions)
      : type_(type), dimensions_(std::move(dimensions)) {}

  bool getParameter(uint32_t key, uint32_t index, void* out) override;

  // The query (key, index) answers false from now on.
  BufferParameters& failQuery(uint32_t key, uint32_t index) {
    failing_.insert({key, index});
    return *this;
  }

 private:
  vorn::tessel::OperandType type_;
  std::vector<uint32_t> dimensions_;
  std::set<std::pair<uint32_t, uint32_t>> failing_;
};

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
