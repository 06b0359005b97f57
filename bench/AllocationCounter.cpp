// Replacement global allocation functions that count calls, requested bytes, live bytes and
// the peak of live bytes. Counting uses relaxed atomics: the figures are read between
// measured phases, never used to order memory.
#include "AllocationCounter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kreo {
namespace bench {
namespace {

// These counters have constant initializers, so they hold valid values even when a static
// constructor elsewhere calls operator new before main. The first two only grow, which lets
// HeapWindow subtract one reading from a later one.
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gRequestedBytes{0};
std::atomic<size_t> gLiveBytes{0};
std::atomic<size_t> gPeakBytes{0};

// A failed exchange reloads peak with the value another thread stored, so the loop retries only
// while live is still higher. With live 500 and peak 400, a thread that stores 600 first makes the
// exchange fail, peak becomes 600 and the loop ends.
void raisePeak(size_t live) {
  size_t peak = gPeakBytes.load(std::memory_order_relaxed);
  while (live > peak &&
         !gPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void* countedAllocate(size_t size, size_t alignment) {
  // malloc(0) may return null, which operator new must not do on success. Such a request is
  // therefore counted as one byte.
  if (size == 0) size = 1;
  void* block = nullptr;
  // malloc already aligns to max_align_t. Only stricter alignments need posix_memalign, which
  // reports failure by its return value.
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (posix_memalign(&block, alignment, size) != 0) {
    block = nullptr;
  }
  // A failed request leaves every counter untouched.
  if (block == nullptr) return nullptr;
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gRequestedBytes.fetch_add(size, std::memory_order_relaxed);
  // countedFree gets only a pointer, so both sides use the usable size: what is added here is
  // exactly what is subtracted later.
  const size_t granted = malloc_usable_size(block);
  // fetch_add returns the value before the addition, hence the second granted: 1000 live bytes
  // plus a 24-byte block offers 1024 as the peak.
  raisePeak(gLiveBytes.fetch_add(granted, std::memory_order_relaxed) + granted);
  return block;
}

void* allocateOrThrow(size_t size, size_t alignment) {
  void* block = countedAllocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void countedFree(void* block) {
  if (block == nullptr) return;
  // The size has to be read before free, while the block is still valid.
  gLiveBytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

constexpr size_t kPlain = alignof(std::max_align_t);

}  // namespace

// The two loads are separate, so an allocation on another thread can fall between them.
HeapCounts heapCounts() {
  return {gAllocations.load(std::memory_order_relaxed),
          gRequestedBytes.load(std::memory_order_relaxed)};
}
size_t heapLiveBytes() { return gLiveBytes.load(std::memory_order_relaxed); }
size_t heapPeakBytes() { return gPeakBytes.load(std::memory_order_relaxed); }
void resetHeapPeak() { gPeakBytes.store(heapLiveBytes(), std::memory_order_relaxed); }

}  // namespace bench
}  // namespace kreo

using kreo::bench::allocateOrThrow;
using kreo::bench::countedAllocate;
using kreo::bench::countedFree;
using kreo::bench::kPlain;

void* operator new(size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new[](size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return countedAllocate(size, kPlain);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return countedAllocate(size, kPlain);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return countedAllocate(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return countedAllocate(size, static_cast<size_t>(alignment));
}

// Size and alignment arguments are ignored throughout, because free accepts blocks from both
// malloc and posix_memalign.
void operator delete(void* block) noexcept { countedFree(block); }
void operator delete[](void* block) noexcept { countedFree(block); }
void operator delete(void* block, size_t) noexcept { countedFree(block); }
void operator delete[](void* block, size_t) noexcept { countedFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { countedFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { countedFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { countedFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { countedFree(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { countedFree(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { countedFree(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  countedFree(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  countedFree(block);
}
