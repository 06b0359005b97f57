#include "Buffers.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace osprin {

namespace {

// Blocks come in whole steps of 2 MiB, so that a block given back fits the next graph's
// request; page-aligned (every piece is carved at a whole number of cache lines from it).
constexpr size_t kStep = 2 * 1024 * 1024;
constexpr size_t kPageBytes = 4096;
constexpr size_t kBlock = 2 * kStep;
// Blocks of the standard size a graph gave back, kept for the next graph (a recompilation, a
// cache hit) so its weights land on pages already mapped; at most this many.
constexpr size_t kKeptBlocks = 16;

// Trivially destructible, so it still reads true for graphs destroyed after the blocks kept
// (at process exit, or as the library is unloaded).
bool keptGone = false;

struct KeptBlocks {
  std::mutex mutex;
  std::vector<void*> blocks;
  ~KeptBlocks() {
    for (void* block : blocks) std::free(block);
    keptGone = true;
  }
};

KeptBlocks& kept() {
  static KeptBlocks blocks;
  return blocks;
}

void* newBlock(size_t size) {
  if (size == kBlock && !keptGone) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!k.blocks.empty()) {
      void* block = k.blocks.back();
      k.blocks.pop_back();
      return block;
    }
  }
  // Ordinary pages, not huge ones: where the system compacts memory for a region that asks for
  // huge pages, the first touch of a new block waited 25-80 ms in a third to a half of fresh
  // processes on a machine whose memory was in use, against a few milliseconds saved on faults.
  return std::aligned_alloc(kPageBytes, size);
}

void giveBack(void* base, size_t size) {
  if (size == kBlock && !keptGone) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.blocks.size() < kKeptBlocks) {
      k.blocks.push_back(base);
      return;
    }
  }
  std::free(base);
}

}  // namespace

BlockPool::~BlockPool() {
  for (const Block& block : blocks_) giveBack(block.base, block.size);
}

uint8_t* BlockPool::take(size_t bytes) {
  const size_t rounded = (bytes + kCacheLine - 1) / kCacheLine * kCacheLine;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!blocks_.empty() && blocks_.back().size - blocks_.back().used >= rounded) {
    Block& block = blocks_.back();
    uint8_t* piece = block.base + block.used;
    block.used += rounded;
    return piece;
  }
  const size_t size = std::max(kBlock, (rounded + kStep - 1) / kStep * kStep);
  void* base = newBlock(size);
  if (base == nullptr) return nullptr;
  blocks_.push_back(Block{static_cast<uint8_t*>(base), size, rounded});
  return static_cast<uint8_t*>(base);
}

}  // namespace osprin
