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

// The fused stage's form for a kernel that applies it in its own registers, or null: none fused,
// the kernel has no such ending, or the stage's form does not fit sums within `sumBound`.
inline const EpilogueForm* fusedEpilogue(const KernelArgs& args, bool kernelHasCodes, uint64_t sumBound) {
  if (args.fused == nullptr || !kernelHasCodes) return nullptr;
  const EpilogueForm& form = args.fused->stage->epilogue;
  return form.fits(sumBound) ? &form : nullptr;
}

// How the rows and channels of a layer that writes codes split into tasks: chunks of rows by
// parts of channels (multiples of 64, so every path's blocks fall inside one part).
struct LayerTasks {
  uint32_t chunkRows = 1, chunks = 1;
  uint32_t partChannels = 64, parts = 1;
  uint32_t count() const { return chunks * parts; }
};

// On one worker, chunks of `chunkRows` and every channel at once. On several, about four tasks
// a worker: rows first (chunks of at least 24 rows, a multiple of the tiles' heights), then,
// for layers of few rows (down to the logits' one), parts of the channels. Each output is the
// same sum whoever computes it, so the codes are the same for every split.
inline LayerTasks planLayerTasks(uint64_t rows, uint32_t channels, uint32_t chunkRows, uint32_t workers) {
  LayerTasks t;
  rows = std::max<uint64_t>(rows, 1);
  t.chunkRows = static_cast<uint32_t>(std::min<uint64_t>(chunkRows, rows));
  const uint32_t groups = std::max<uint32_t>(1, (channels + 63) / 64);
  t.partChannels = groups * 64;
  if (workers > 1) {
    const uint64_t wanted = uint64_t{workers} * 4;
    const uint64_t even = (rows + wanted - 1) / wanted;
    t.chunkRows = static_cast<uint32_t>(std::min<uint64_t>(t.chunkRows, std::max<uint64_t>(24, (even + 5) / 6 * 6)));
    const uint64_t chunks = (rows + t.chunkRows - 1) / t.chunkRows;
    if (chunks < wanted) {
      const uint32_t parts = static_cast<uint32_t>(std::min<uint64_t>(groups, (wanted + chunks - 1) / chunks));
      t.partChannels = (groups + parts - 1) / parts * 64;
    }
  }
  t.chunks = static_cast<uint32_t>((rows + t.chunkRows - 1) / t.chunkRows);
  t.parts = (groups * 64 + t.partChannels - 1) / t.partChannels;
  return t;
}

// compute(first, count, channelFirst, channelEnd, codes, scratch) writes the stage's codes of
// count rows from row `first` for those channels, codes pointing at the first row's (a kernel
// that applies the fused stage itself).
template <typename Compute>
void runLayerCodeRows(const KernelArgs& args, uint64_t rows, uint32_t channels, uint32_t chunkRows,
                      Compute compute) {
  if (rows == 0) return;  // an output of no pixels: nothing to write, no window to list
  const Scratch scratch = args.scratch;
  const LayerTasks plan = planLayerTasks(rows, channels, chunkRows, std::min(scratch.workers, workerCount()));
  uint8_t* codes = args.fused->out->data;
  runTasks(plan.count(), scratch.workers, [&](uint32_t task, uint32_t worker) {
    const uint32_t chunk = task / plan.parts, part = task % plan.parts;
    const uint64_t first = uint64_t{chunk} * plan.chunkRows;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(plan.chunkRows, rows - first));
    const uint32_t channelFirst = part * plan.partChannels;
    const uint32_t channelEnd = std::min(channels, channelFirst + plan.partChannels);
    compute(first, count, channelFirst, channelEnd, codes + first * channels, scratch.of(worker));
  });
}

// Rows a chunk of a layer that writes codes holds: its listed rows (depth codes each) about
// 16 KiB, between 24 and 96 rows, a multiple of 24 (the heights of the dot-product tiles).
inline uint32_t codeChunkRowsFor(uint32_t depth, uint64_t rows) {
  const uint32_t wanted = std::min<uint32_t>(96, std::max<uint32_t>(24, 16384 / std::max<uint32_t>(depth, 1) / 24 * 24));
  return static_cast<uint32_t>(std::min<uint64_t>(wanted, std::max<uint64_t>(rows, 1)));
}

}  // namespace osprin