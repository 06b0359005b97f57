// The dot8 paths, best first, and what they share: the packing of the dot-product paths and the
// rows' code sums their zero-point terms need.
#include <algorithm>

#include "Dot8.h"

namespace osprin {

namespace {

const IsaPath<const Dot8Path*> kPaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, &kDot8Avx512Vnni},
    {Isa::kAvxVnni, &kDot8AvxVnni},
    {Isa::kAvx2, &kDot8Avx2},
#endif
#if OSPRIN_HAS_NEON_PATHS
    {Isa::kNeonDot, &kDot8NeonDot},
    {Isa::kNeon, &kDot8Neon},
#endif
    {Isa::kPortable, &kDot8Portable},
};

}  // namespace

const Dot8Path& dot8PathFor(Isa level, uint32_t depth) {
  if (depth > kMaxDot8Depth) return kDot8Portable;
  return *pickPath(kPaths, level);
}

bool packDot8Filter(const Dot8Path& path, const FilterCodes& codes, uint32_t depth,
                    uint32_t channels, int32_t filterZero, Dot8Filter& filter) {
  filter.path = &path;
  filter.depth = depth;
  filter.channels = channels;
  filter.filterZero = filterZero;
  return path.pack(codes, depth, channels, filterZero, filter);
}

namespace {

// Each channel's sum of its codes (as unsigned codes: stored ^ flip).
void channelCodeSums(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t* sums) {
  for (uint32_t o = 0; o < channels; ++o) sums[o] = 0;
  if (codes.channelRows) {
    for (uint32_t o = 0; o < channels; ++o) {
      const uint8_t* row = codes.data + uint64_t{o} * depth;
      int32_t sum = 0;
      for (uint32_t k = 0; k < depth; ++k) sum += static_cast<uint8_t>(row[k] ^ codes.flip);
      sums[o] = sum;
    }
    return;
  }
  for (uint32_t k = 0; k < depth; ++k) {
    const uint8_t* row = codes.data + uint64_t{k} * channels;
    for (uint32_t o = 0; o < channels; ++o) sums[o] += static_cast<uint8_t>(row[o] ^ codes.flip);
  }
}

}  // namespace

bool packQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, uint8_t flip,
               Dot8Filter& filter) {
  const uint32_t groups = (depth + 3) / 4;
  const uint32_t whole = depth / 4;
  const uint32_t blocks = (channels + 15) / 16;
  const uint64_t blockBytes = uint64_t{groups} * 64;
  if (!filter.packed.reset(blockBytes * blocks, filter.pool)) return false;
  filter.codeSums.resize(channels);
  channelCodeSums(codes, depth, channels, filter.codeSums.data());
  uint8_t* packed = filter.packed.data();
  const uint8_t codeFlip = static_cast<uint8_t>(codes.flip ^ flip);
  const uint32_t wordFlip = codeFlip * 0x01010101u;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* block = packed + b * blockBytes;
    for (uint32_t c = 0; c < 16; ++c) {
      const uint32_t o = b * 16 + c;
      uint8_t* lane = block + c * 4;
      if (o >= channels) {  // channels past the last: zero weights, which add nothing
        for (uint32_t g = 0; g < groups; ++g) std::memset(lane + uint64_t{g} * 64, 0, 4);
        continue;
      }
      uint32_t g = 0;
      if (codes.channelRows) {
        // The channel's taps are one row: four at a time into their places.
        const uint8_t* row = codes.data + uint64_t{o} * depth;
        for (; g < whole; ++g) {
          uint32_t word;
          std::memcpy(&word, row + g * 4, sizeof word);
          word ^= wordFlip;
          std::memcpy(lane + uint64_t{g} * 64, &word, sizeof word);
        }
      }
      for (; g < groups; ++g) {
        for (uint32_t j = 0; j < 4; ++j) {
          const uint32_t k = g * 4 + j;
          lane[uint64_t{g} * 64 + j] =
              k < depth ? static_cast<uint8_t>(codes.at(k, o, depth, channels) ^ flip) : 0;
        }
      }
    }
  }
  return true;
}

void rowCodeSums(const Dot8Rows& rows, uint32_t depth, int32_t* sums) {
  for (uint32_t r = 0; r < rows.count; ++r) {
    const uint8_t* x = rows.x + r * rows.stride;
    int32_t sum = 0;
    for (uint32_t k = 0; k < depth; ++k) sum += x[k];
    sums[r] = sum;
  }
}

}  // namespace osprin
