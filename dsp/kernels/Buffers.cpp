#include "Buffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace osprin {

namespace {

constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kBlock = 2 * kHugePage;

}  // namespace

BlockPool::~BlockPool() {
  for (const Block& block : blocks_) std::free(block.base);
}

uint8_t* BlockPool::take(size_t bytes) {
  const size_t rounded = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
  if (!blocks_.empty() && blocks_.back().size - blocks_.back().used >= rounded) {
    Block& block = blocks_.back();
    uint8_t* piece = block.base + block.used;
    block.used += rounded;
    return piece;
  }
  const size_t size = std::max(kBlock, (rounded + kHugePage - 1) / kHugePage * kHugePage);
  void* base = std::aligned_alloc(kHugePage, size);
  if (base == nullptr) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only a hint: without it the pages are the ordinary ones.
  madvise(base, size, MADV_HUGEPAGE);
#endif
  blocks_.push_back(Block{static_cast<uint8_t*>(base), size, rounded});
  return static_cast<uint8_t*>(base);
}

}  // namespace osprin
