// How the layers that end in 32-bit sums (convolutions, fully connected layers, additions) run
// their rows: in chunks, spread over the library's workers, each chunk either stored straight
// into the node's 32-bit output or, when prepare fused the node's output stage, summed into the
// worker's scratch and turned into the stage's 8-bit codes there, so no 32-bit tensor is stored.
#pragma once

#include <algorithm>
#include <cstdint>

#include "Buffers.h"
#include "OperationTable.h"
#include "OutputStage.h"
#include "Workers.h"

namespace osprin {

// Rows a chunk holds: about 16 KiB of sums, a whole number of 16 rows.
inline uint32_t chunkRowsFor(uint32_t channels, uint64_t rows) {
  const uint32_t wanted = std::max<uint32_t>(16, 4096 / std::max<uint32_t>(channels, 1) / 16 * 16);
  return static_cast<uint32_t>(std::min<uint64_t>(std::min<uint32_t>(wanted, 256), std::max<uint64_t>(rows, 1)));
}

inline size_t alignedBytes(size_t bytes) { return (bytes + kCacheLine - 1) / kCacheLine * kCacheLine; }

// Scratch one worker needs: the compute's own, then (fused) a chunk of sums.
inline size_t layerScratchBytes(size_t computeBytes, bool fused, uint32_t chunkRows, uint32_t channels) {
  return alignedBytes(computeBytes) + (fused ? alignedBytes(uint64_t{chunkRows} * channels * 4) : 0);
}

// compute(first, count, sums, scratch) writes count rows of `channels` sums from row `first`.
template <typename Compute>
void runLayerRows(const KernelArgs& args, uint64_t rows, uint32_t channels, uint32_t chunkRows,
                  size_t computeBytes, OutputStageRun stageRun, Compute compute) {
  const uint32_t chunks = static_cast<uint32_t>((rows + chunkRows - 1) / chunkRows);
  const FusedOutput* fused = args.fused;
  int32_t* direct = reinterpret_cast<int32_t*>(args.out[0]->data);
  const Scratch scratch = args.scratch;
  const size_t sumsAt = alignedBytes(computeBytes);
  runTasks(chunks, scratch.workers, [&](uint32_t chunk, uint32_t worker) {
    const uint64_t first = uint64_t{chunk} * chunkRows;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunkRows, rows - first));
    uint8_t* own = scratch.of(worker);
    if (fused == nullptr) {
      compute(first, count, direct + first * channels, own);
      return;
    }
    int32_t* sums = reinterpret_cast<int32_t*>(own + sumsAt);
    compute(first, count, sums, own);
    stageRun(*fused->stage, sums, count, fused->out->data + first * channels);
  });
}

}  // namespace osprin
