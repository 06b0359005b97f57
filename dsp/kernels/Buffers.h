// Memory the kernels read with vector loads: blocks aligned to a cache line, not zero-filled
// unless asked (packing writes every byte it reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace osprin {

constexpr size_t kCacheLine = 64;

class AlignedBytes {
 public:
  AlignedBytes() = default;
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  AlignedBytes(AlignedBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  AlignedBytes& operator=(AlignedBytes&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~AlignedBytes() { release(); }

  // Holds `size` bytes afterwards (their contents unspecified); false when they cannot be had.
  bool reset(size_t size) {
    release();
    if (size == 0) return true;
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
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kCacheLine});
    data_ = nullptr;
    size_ = 0;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace osprin
