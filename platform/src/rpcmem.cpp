// The RPC layer's shared-memory allocator. Off the device the "shared" memory is ordinary
// page-aligned memory; the heap id and flags are accepted and not interpreted.
#include <rpcmem.h>
#include <unistd.h>

#include <cstdlib>

extern "C" {

void* rpcmem_alloc(int /*heapid*/, uint32_t /*flags*/, int size) {
  if (size < 0) return nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  const size_t alignment = page > 0 ? static_cast<size_t>(page) : 4096;
  // A zero size still gets a valid block of its own.
  size_t bytes = size == 0 ? alignment : static_cast<size_t>(size);
  bytes = (bytes + alignment - 1) / alignment * alignment;
  void* block = nullptr;
  if (posix_memalign(&block, alignment, bytes) != 0) return nullptr;
  return block;
}

void rpcmem_free(void* po) { std::free(po); }

}  // extern "C"
