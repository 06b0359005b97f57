/*
 * Checks the blocks that rpcmem_alloc returns: their alignment to the system page, their usable
 * size, and the treatment of zero and negative sizes. Tests free the blocks they obtain, and the
 * page size is asked of the system rather than assumed.
 */
#include <gtest/gtest.h>
#include <rpcmem.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kHeapId = 25;
constexpr uint32_t kFlags = 1;

uintptr_t pageSize() { return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)); }

TEST(Rpcmem, BlocksArePageAlignedAndWritableToTheirSize) {
  const int page = static_cast<int>(pageSize());
  // The sizes straddle a page boundary: with 4096-byte pages, 4095, 4096 and 4097.
  for (int size : {1, 3, 100, page - 1, page, page + 1, 3 * page, 1 << 20}) {
    void* block = rpcmem_alloc(kHeapId, kFlags, size);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % pageSize(), 0u) << size;
    // Writing the full size touches the last byte too, which the next line reads back.
    std::memset(block, 0xA5, static_cast<size_t>(size));
    EXPECT_EQ(static_cast<unsigned char*>(block)[size - 1], 0xA5);
    rpcmem_free(block);
  }
}

TEST(Rpcmem, ZeroSizeIsGrantedAValidBlockOfItsOwn) {
  void* first = rpcmem_alloc(kHeapId, kFlags, 0);
  void* second = rpcmem_alloc(kHeapId, kFlags, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both blocks are held at once, so equal addresses would mean one block granted twice.
  EXPECT_NE(first, second);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % pageSize(), 0u);
  rpcmem_free(first);
  rpcmem_free(second);
}

TEST(Rpcmem, NegativeSizeIsRefused) {
  // INT32_MIN is included because its negation does not fit in an int.
  for (int size : {-1, -4096, INT32_MIN}) EXPECT_EQ(rpcmem_alloc(kHeapId, kFlags, size), nullptr);
}

TEST(Rpcmem, FreeingNullIsHarmless) {
  rpcmem_free(nullptr);
  void* block = rpcmem_alloc(kHeapId, kFlags, 16);  // the allocator still works afterwards
  EXPECT_NE(block, nullptr);
  rpcmem_free(block);
}

TEST(Rpcmem, HeapIdAndFlagsDoNotChangeTheBlock) {
  for (int heap : {0, 25, 1000}) {
    for (uint32_t flags : {0u, 1u, 0xFFFFFFFFu}) {
      void* block = rpcmem_alloc(heap, flags, 64);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % pageSize(), 0u);
      rpcmem_free(block);
    }
  }
}

}  // namespace
