// The dot8 paths, best first, and what they share: the packing of the dot-product paths and the
// rows' code sums their zero-point terms need.
#include <algorithm>
#include <cstring>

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

// Block b holds channels 16b..16b+15 as 16 lanes of 4 taps per group of four taps: byte
// g*64 + c*4 + j is tap 4g+j of channel 16b+c. Channels past the last and taps past the depth
// are zero weights, which add nothing.
bool packQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, uint8_t flip,
               Dot8Filter& filter) {
  const uint32_t groups = (depth + 3) / 4;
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
    const uint32_t first = b * 16;
    const uint32_t count = std::min(16u, channels - first);
    if (count < 16 || depth % 4 != 0) std::memset(block, 0, blockBytes);
    if (codes.channelRows) {
      // A channel's taps are one row: each group's 64 bytes are four taps of each of the
      // sixteen rows, written in order.
      const uint8_t* rows = codes.data + uint64_t{first} * depth;
      const uint32_t whole = depth / 4;
      for (uint32_t g = 0; g < whole; ++g) {
        uint8_t* quad = block + uint64_t{g} * 64;
        for (uint32_t c = 0; c < count; ++c) {
          uint32_t word;
          std::memcpy(&word, rows + uint64_t{c} * depth + g * 4, sizeof word);
          word ^= wordFlip;
          std::memcpy(quad + c * 4, &word, sizeof word);
        }
      }
      for (uint32_t k = whole * 4; k < depth; ++k) {
        uint8_t* quad = block + uint64_t{k / 4} * 64 + k % 4;
        for (uint32_t c = 0; c < count; ++c) {
          quad[c * 4] = static_cast<uint8_t>(rows[uint64_t{c} * depth + k] ^ codeFlip);
        }
      }
      continue;
    }
    // A tap's channels are one row: the block's sixteen of them into the tap's place in each
    // lane of its group.
    for (uint32_t k = 0; k < depth; ++k) {
      const uint8_t* row = codes.data + uint64_t{k} * channels + first;
      uint8_t* quad = block + uint64_t{k / 4} * 64 + k % 4;
      for (uint32_t c = 0; c < count; ++c) quad[c * 4] = static_cast<uint8_t>(row[c] ^ codeFlip);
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
