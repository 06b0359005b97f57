// The reference loop: for each row, its non-zero centred codes with the weight rows they
// scale, then sixteen channels at a time summed over them in int32 blocks that move to 64 bits
// before they could overflow, saturated to int32 at the end.
#include <algorithm>
#include <cstring>

#include "Dot8.h"
#include "Quantization.h"

namespace osprin {

namespace {

constexpr uint32_t kLanes = 16;

// Weights are stored as [depth][channels] without padding, so the weights of one input code for
// neighbouring channels are adjacent. Returns false when the buffer cannot be had.
bool packCentred(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t filterZero,
                 Dot8Filter& filter) {
  if (!filter.packed.reset(uint64_t{depth} * channels * sizeof(int16_t), filter.pool)) return false;
  int16_t* w = filter.packed.as<int16_t>();
  for (uint32_t k = 0; k < depth; ++k) {
    for (uint32_t o = 0; o < channels; ++o) {
      w[uint64_t{k} * channels + o] =
          static_cast<int16_t>(static_cast<int32_t>(codes.at(k, o, depth, channels)) - filterZero);
    }
  }
  return true;
}

void unpackCentred(const Dot8Filter& f, const FilterCodes& layout, uint8_t* out) {
  const int16_t* w = f.packed.as<int16_t>();
  storeCodes(layout, f.depth, f.channels, out, [&](uint32_t k, uint32_t o) {
    return uncentred(w[uint64_t{k} * f.channels + o], f.filterZero);
  });
}

// Adds the products of taps start to end to total. Lanes fixes the loop width at compile time, and
// 0 means the width comes from lanes. The int32 accumulators hold only if the caller keeps end -
// start within kMaxDot8Depth.
template <uint32_t Lanes>
void sumLanes(const int32_t* x, const uint32_t* tap, size_t start, size_t end, const int16_t* weights,
              uint32_t width, uint32_t lanes, int64_t total[kLanes]) {
  int32_t acc[kLanes] = {};
  const uint32_t n = Lanes == 0 ? lanes : Lanes;
  for (size_t i = start; i < end; ++i) {
    // tap gives the depth position of the kept input code, and so the weight row it scales.
    const int16_t* w = weights + uint64_t{tap[i]} * width;
    const int32_t v = x[i];
    for (uint32_t l = 0; l < n; ++l) acc[l] += v * w[l];
  }
  for (uint32_t l = 0; l < n; ++l) total[l] += acc[l];
}

void runPortable(const Dot8Filter& f, const Dot8Rows& rows, int32_t* out, uint8_t* scratch) {
  int32_t* x = reinterpret_cast<int32_t*>(scratch);
  // Scratch is split in two arrays of depth entries, enough for a row without a single zero.
  uint32_t* tap = reinterpret_cast<uint32_t*>(scratch + uint64_t{f.depth} * sizeof(int32_t));
  const int16_t* weights = f.packed.as<int16_t>();
  for (uint32_t r = 0; r < rows.count; ++r) {
    const uint8_t* codes = rows.x + r * rows.stride;
    // Starts again for each row, which is why one row's scratch is enough. With zero point 5,
    // codes 7, 5, 5, 9 leave x = 2, 4 and tap = 0, 3, so n is 2.
    size_t n = 0;
    for (uint32_t k = 0; k < f.depth; ++k) {
      const int32_t v = static_cast<int32_t>(codes[k]) - rows.zero;
      if (v == 0) continue;  // adds nothing
      x[n] = v;
      tap[n] = k;
      ++n;
    }
    int32_t* dst = out + uint64_t{r} * f.channels;
    // Only channels in the range asked for are written; the others in out keep their contents.
    const uint32_t end = std::min(rows.channelEnd, f.channels);
    for (uint32_t first = rows.channelFirst; first < end; first += kLanes) {
      const uint32_t lanes = std::min(kLanes, end - first);
      int64_t total[kLanes] = {};
      // Each part is added to the 64-bit totals before the next begins. A row whose codes all
      // equal the zero point skips this loop and stores zeros.
      for (size_t start = 0; start < n; start += kMaxDot8Depth) {
        const size_t end = std::min(n, start + size_t{kMaxDot8Depth});
        if (lanes == kLanes) sumLanes<kLanes>(x, tap, start, end, weights + first, f.channels, lanes, total);
        else sumLanes<0>(x, tap, start, end, weights + first, f.channels, lanes, total);
      }
      for (uint32_t l = 0; l < lanes; ++l) dst[first + l] = saturate<int32_t>(total[l]);
    }
  }
}

// The row count does not matter, since runPortable reuses the space for each row.
size_t scratchPortable(const Dot8Filter& f, uint32_t) {
  return uint64_t{f.depth} * (sizeof(int32_t) + sizeof(uint32_t));
}

}  // namespace

const Dot8Path kDot8Portable = {Isa::kPortable, "portable", packCentred, unpackCentred, runPortable, scratchPortable};

}  // namespace osprin
