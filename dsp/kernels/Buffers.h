// Memory the kernels read with vector loads: blocks aligned to a cache line, not zero-filled
// unless asked (packing writes every byte it reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace osprin {

constexpr size_t kCacheLine = 64;

// Large blocks for a graph's constants and packed filters, which live as long as the graph:
// carved one after another from blocks of a few megabytes, so that a graph made again after
// another lands on the blocks that one gave back, already mapped, where the heap would have
// returned its pages to the system (a recompilation or a cache hit then takes no page fault).
// Nothing is freed before the pool. Pieces may be taken
// from several threads at once (the nodes of a graph are prepared on the workers).
class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // Pieces smaller than this are better off in the ordinary heap, which keeps pages of that
  // size mapped.
  static constexpr size_t kSmallest = 4 * 1024;

  // `bytes` on a cache-line boundary, or null when they cannot be had.
  uint8_t* take(size_t bytes);

 private:
  struct Block {
    uint8_t* base;
    size_t size, used;
  };
  std::mutex mutex_;
  std::vector<Block> blocks_;
};

class AlignedBytes {
 public:
  AlignedBytes() = default;
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  AlignedBytes(AlignedBytes&& other) noexcept
      : data_(other.data_), size_(other.size_), pooled_(other.pooled_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  AlignedBytes& operator=(AlignedBytes&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      pooled_ = other.pooled_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~AlignedBytes() { release(); }

  // Holds `size` bytes afterwards (their contents unspecified); false when they cannot be had.
  // With a pool, large sizes come from it (and go back only with the pool).
  bool reset(size_t size, BlockPool* pool = nullptr) {
    release();
    if (size == 0) return true;
    if (pool != nullptr && size >= BlockPool::kSmallest) {
      data_ = pool->take(size);
      if (data_ == nullptr) return false;
      size_ = size;
      pooled_ = true;
      return true;
    }
    const size_t rounded = (size + kCacheLine - 1) / kCacheLine * kCacheLine;
    data_ = static_cast<uint8_t*>(::operator new(rounded, std::align_val_t{kCacheLine}, std::nothrow));
    if (data_ == nullptr) return false;
    size_ = size;
    return true;
  }
  bool resetZeroed(size_t size) {
    if (!reset(size)) return false;
    if (size) std::memset(data_, 0, size);
    return true;
  }
  // Grows to at least `size` bytes, keeping nothing.
  bool reserve(size_t size) { return size <= size_ || reset(size); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }

 private:
  void release() {
    if (data_ != nullptr && !pooled_) ::operator delete(data_, std::align_val_t{kCacheLine});
    data_ = nullptr;
    size_ = 0;
    pooled_ = false;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool pooled_ = false;
};

}  // namespace osprin
