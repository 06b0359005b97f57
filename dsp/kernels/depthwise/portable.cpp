// The reference loop: per output pixel, the taps inside the input (padding adds nothing), each
// scaling its input pixel's codes minus the zero point by the tap's centred weights. With one
// output channel per input channel and few enough taps, sixteen channels at a time sum in
// registers; otherwise a block of int32 sums moves to 64 bits before it could overflow.
#include <algorithm>
#include <cstring>

#include "Depthwise.h"
#include "Quantization.h"

namespace osprin {

namespace {

// Filters are packed once as 16-bit weights, tap by tap with the channels innermost, and the run
// reads them in that order. For each output pixel the run lists the input pixel and weight row of
// every tap that is not padding, in scratch memory laid out by the carving function. Those two
// lists then feed either the register sums or the 32-bit block with its 64-bit totals. The table
// at the end publishes the functions together, because packing, unpacking, scratch size and run
// all depend on the same layouts.
constexpr uint32_t kLanes = 16;

// Fills only the packed weights. Unpacking and running also read the taps, channels and zero point
// from the filter, so these must match the arguments given here.
bool packCentred(const FilterCodes& codes, uint32_t taps, uint32_t channels, int32_t filterZero,
                 DepthwiseFilter& filter) {
  if (!filter.packed.reset(uint64_t{taps} * channels * sizeof(int16_t), filter.pool)) return false;
  int16_t* w = filter.packed.as<int16_t>();
  for (uint32_t t = 0; t < taps; ++t) {
    for (uint32_t c = 0; c < channels; ++c) {
      w[uint64_t{t} * channels + c] =
          static_cast<int16_t>(static_cast<int32_t>(codes.at(t, c, taps, channels)) - filterZero);
    }
  }
  return true;
}

// Adds the zero point back: code 200 with zero point 128 is kept as 72 and returns as 200.
void unpackCentred(const DepthwiseFilter& f, const FilterCodes& layout, uint8_t* out) {
  const int16_t* w = f.packed.as<int16_t>();
  storeCodes(layout, f.taps, f.channels, out, [&](uint32_t t, uint32_t c) {
    return uncentred(w[uint64_t{t} * f.channels + c], f.filterZero);
  });
}

struct Scratch {
  const uint8_t** pixels;
  const int16_t** weights;
  int32_t* block;
  int64_t* total;
};

// The 8-byte totals come before the 4-byte block, so both stay aligned when the scratch starts on
// an 8-byte boundary. With 9 taps, 32 channels and 8-byte pointers, the weights start at byte 72,
// the totals at 144 and the block at 400, ending at 528, the size scratchCentred returns.
Scratch carve(uint8_t* scratch, uint32_t taps, uint32_t channels) {
  Scratch s;
  s.pixels = reinterpret_cast<const uint8_t**>(scratch);
  s.weights = reinterpret_cast<const int16_t**>(scratch + uint64_t{taps} * sizeof(void*));
  s.total = reinterpret_cast<int64_t*>(scratch + uint64_t{taps} * 2 * sizeof(void*));
  s.block = reinterpret_cast<int32_t*>(scratch + uint64_t{taps} * 2 * sizeof(void*) +
                                       uint64_t{channels} * sizeof(int64_t));
  return s;
}

size_t scratchCentred(const DepthwiseFilter& f, const ConvGeometry&, uint32_t) {
  return uint64_t{f.taps} * 2 * sizeof(void*) + uint64_t{f.channels} * (sizeof(int64_t) + sizeof(int32_t));
}

// Lanes fixes the loop count at compile time; 0 takes it from `lanes`, for the last group when the
// channels are no multiple of sixteen.
template <uint32_t Lanes>
void sumLanes(const Scratch& s, size_t taps, uint32_t first, uint32_t lanes, int32_t zero, int32_t* out) {
  int32_t acc[kLanes] = {};
  const uint32_t n = Lanes == 0 ? lanes : Lanes;
  for (size_t t = 0; t < taps; ++t) {
    const uint8_t* p = s.pixels[t] + first;
    const int16_t* w = s.weights[t] + first;
    for (uint32_t l = 0; l < n; ++l) acc[l] += (static_cast<int32_t>(p[l]) - zero) * w[l];
  }
  // Copies just n sums, so a short group does not write past the pixel's channels.
  std::memcpy(out + first, acc, n * sizeof(int32_t));
}

// (pixel[o / multiplier] - zero) x weights[o] into every channel o: one window tap.
void addTap(const uint8_t* pixel, int32_t zero, uint32_t multiplier, const int16_t* weights,
            uint32_t channels, int32_t* block) {
  if (multiplier == 1) {
    for (uint32_t o = 0; o < channels; ++o) block[o] += (static_cast<int32_t>(pixel[o]) - zero) * weights[o];
    return;
  }
  // The inner loop does not check `channels`, which must therefore be a multiple of the
  // multiplier.
  for (uint32_t i = 0, o = 0; o < channels; ++i) {
    const int32_t x = static_cast<int32_t>(pixel[i]) - zero;
    for (uint32_t j = 0; j < multiplier; ++j, ++o) block[o] += x * weights[o];
  }
}

void flush(int32_t* block, int64_t* total, uint32_t channels) {
  for (uint32_t o = 0; o < channels; ++o) {
    total[o] += block[o];
    block[o] = 0;
  }
}

void runCentred(const DepthwiseFilter& f, const DepthwiseRun& run, int32_t* out, uint8_t* scratch) {
  const ConvGeometry& g = *run.g;
  const Scratch s = carve(scratch, f.taps, f.channels);
  const int16_t* weights = f.packed.as<int16_t>();
  // 32000 products of at most 65025 reach 2,080,800,000, still below the int32 limit of
  // 2,147,483,647.
  const bool inRegisters = g.multiplier == 1 && f.taps <= kMaxDot8Depth;
  for (uint32_t p = 0; p < run.count; ++p) {
    const PixelAt at = pixelAt(g, run.first + p);
    size_t n = 0;
    for (uint32_t ky = 0; ky < g.filterHeight; ++ky) {
      for (uint32_t kx = 0; kx < g.filterWidth; ++kx) {
        const uint8_t* pixel = tapPixel(g, run.data, at, ky, kx);
        if (pixel == nullptr) continue;  // padding: a real zero
        s.pixels[n] = pixel;
        // Weights are listed beside their pixel, since skipped taps make n fall behind the tap
        // number.
        s.weights[n] = weights + (uint64_t{ky} * g.filterWidth + kx) * f.channels;
        ++n;
      }
    }
    int32_t* dst = out + uint64_t{p} * f.channels;
    if (inRegisters) {
      for (uint32_t first = 0; first < f.channels; first += kLanes) {
        const uint32_t lanes = std::min(kLanes, f.channels - first);
        if (lanes == kLanes) sumLanes<kLanes>(s, n, first, lanes, run.dataZero, dst);
        else sumLanes<0>(s, n, first, lanes, run.dataZero, dst);
      }
      continue;
    }
    std::fill(s.block, s.block + f.channels, 0);
    std::fill(s.total, s.total + f.channels, 0);
    for (size_t t = 0; t < n; ++t) {
      addTap(s.pixels[t], run.dataZero, g.multiplier, s.weights[t], f.channels, s.block);
      // Emptying the block after every 32000 taps keeps its int32 sums in range.
      if ((t + 1) % kMaxDot8Depth == 0) flush(s.block, s.total, f.channels);
    }
    // Moves the remaining taps; with no taps listed, the outputs become zero.
    flush(s.block, s.total, f.channels);
    for (uint32_t o = 0; o < f.channels; ++o) dst[o] = saturate<int32_t>(s.total[o]);
  }
}

}  // namespace

const DepthwisePath kDepthwisePortable = {Isa::kPortable, "portable", packCentred, unpackCentred, runCentred,
                                          scratchCentred};

}  // namespace osprin
