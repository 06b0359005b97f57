// Heap accounting for the benchmark process. AllocationCounter.cpp replaces the global
// allocation functions of the executable it is compiled into; every shared library of the
// process (the plug-in, the DSP library, the runtime) allocates through them, so the counts
// cover everything the process does on the heap through new and delete.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kreo {
namespace bench {

struct HeapCounts {
  uint64_t allocations = 0;  // calls to operator new (every form)
  uint64_t bytes = 0;        // bytes asked for by those calls
};

// Totals since the process started.
HeapCounts heapCounts();
// Bytes allocated and not yet freed (usable sizes, as the allocator granted them).
size_t heapLiveBytes();
// Highest live byte count since the last resetHeapPeak().
size_t heapPeakBytes();
// Starts a new peak window at the current live byte count.
void resetHeapPeak();

// Counts of the heap work between construction and now().
class HeapWindow {
 public:
  HeapWindow() : start_(heapCounts()) {}
  HeapCounts now() const {
    const HeapCounts end = heapCounts();
    return {end.allocations - start_.allocations, end.bytes - start_.bytes};
  }

 private:
  HeapCounts start_;
};

}  // namespace bench
}  // namespace kreo
