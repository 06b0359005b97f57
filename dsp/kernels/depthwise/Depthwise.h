// Depthwise convolution sums: each output channel o sums its own input channel o / multiplier
// over the window, (x - data zero point) x (w - filter zero point), exact integers (within
// int32 up to kMaxDot8Depth taps; beyond, the portable loop sums in 64 bits and saturates).
//
// The vector paths (one output channel per input channel) take input codes as they are and
// weights minus their zero point, and take off the data zero point's share, zero point x the
// channel's weight sum, at the end. Taps in the padding read a row of zero-point codes, whose
// share that subtraction cancels exactly, so border pixels run the same loop as inner ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Buffers.h"
#include "ConvGeometry.h"
#include "Dot8.h"
#include "Isa.h"

namespace osprin {

struct DepthwisePath;

struct DepthwiseFilter {
  const DepthwisePath* path = nullptr;
  uint32_t taps = 0, channels = 0;  // channels: output channels
  int32_t filterZero = 0;
  AlignedBytes packed;
  BlockPool* pool = nullptr;  // where a constant filter's packing lives, when set
  std::vector<int32_t> weightSums;  // per output channel: the sum of its centred weights
};

// Output pixels [first, first + count) of the geometry's batch-major listing, and the
// channels [channelFirst, channelEnd) of them (channelFirst a multiple of 64; the paths that
// have runCodes honour the range, the others compute every channel).
struct DepthwiseRun {
  const ConvGeometry* g = nullptr;
  const uint8_t* data = nullptr;
  int32_t dataZero = 0;
  uint64_t first = 0;
  uint32_t count = 0;
  uint32_t channelFirst = 0, channelEnd = UINT32_MAX;
};

struct DepthwisePath {
  Isa isa;
  const char* name;
  // `codes` are the filter's taps x channels (H x W x I x multiplier).
  bool (*pack)(const FilterCodes& codes, uint32_t taps, uint32_t channels, int32_t filterZero,
               DepthwiseFilter& filter);
  // The packing's exact inverse: the filter's taps x channels bytes as `layout` (its data
  // unused) stores them, into `out`.
  void (*unpack)(const DepthwiseFilter& filter, const FilterCodes& layout, uint8_t* out);
  // out[p * channels + o] for every pixel of the run.
  void (*run)(const DepthwiseFilter& filter, const DepthwiseRun& run, int32_t* out, uint8_t* scratch);
  size_t (*scratchBytes)(const DepthwiseFilter& filter, const ConvGeometry& g, uint32_t pixels);
  // Codes through an output stage applied in the registers, out[p * channels + o]; the sums
  // are within taps x 255 x 255. Null where a path has none (the stage then runs over the
  // sums). Same scratch as run.
  void (*runCodes)(const DepthwiseFilter& filter, const DepthwiseRun& run, const EpilogueForm& form, uint8_t* out,
                   uint8_t* scratch) = nullptr;
};

const DepthwisePath& depthwisePathFor(Isa level, const ConvGeometry& g);
bool packDepthwiseFilter(const DepthwisePath& path, const FilterCodes& codes, uint32_t taps,
                         uint32_t channels, int32_t filterZero, DepthwiseFilter& filter);

extern const DepthwisePath kDepthwisePortable;
#if OSPRIN_HAS_X86_PATHS
extern const DepthwisePath kDepthwiseAvx2;
extern const DepthwisePath kDepthwiseAvx512Vnni;
#endif

// Shared by the vector paths: for each pixel of the run, where each of its taps reads (the
// padding row for taps outside the input), `taps` pointers a pixel.
void listDepthwiseTaps(const DepthwiseRun& run, const uint8_t* padding, const uint8_t** taps);
// The centred weights' sum of each channel.
void sumCentredWeights(const FilterCodes& codes, uint32_t taps, uint32_t channels,
                       int32_t filterZero, std::vector<int32_t>& sums);

}  // namespace osprin
