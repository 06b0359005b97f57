// The dot8 paths, best first, and what they share: the packing of the dot-product paths and the
// rows' code sums their zero-point terms need.
#include <algorithm>
#include <cstring>

#include "Dot8.h"
#include "Workers.h"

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

// Sums of the four bytes of words, two bytes to a 16-bit half: each word adds at most 510 to
// a half, so 128 words fit before the halves are taken out.
class ByteSum {
 public:
  void word(uint32_t w) {
    halves_ += (w & 0x00FF00FFu) + ((w >> 8) & 0x00FF00FFu);
    if (++pending_ == 128) flush();
  }
  void byte(uint8_t b) { total_ += b; }
  int32_t total() {
    flush();
    return static_cast<int32_t>(total_);
  }

 private:
  void flush() {
    total_ += (halves_ & 0xFFFFu) + (halves_ >> 16);
    halves_ = 0;
    pending_ = 0;
  }
  uint32_t halves_ = 0, pending_ = 0, total_ = 0;
};

// Filter rows of one channel each: every channel's taps four at a time into its lane of each
// group, its code sum (as unsigned codes: stored ^ codes.flip) taken on the way.
void packChannelRowsInto(const FilterCodes& codes, uint32_t depth, uint32_t first, uint32_t count,
                         uint8_t flip, uint8_t* block, int32_t* sums) {
  const uint32_t whole = depth / 4;
  const uint32_t codeWord = codes.flip * 0x01010101u, packWord = flip * 0x01010101u;
  for (uint32_t c = 0; c < count; ++c) {
    const uint8_t* row = codes.data + uint64_t{first + c} * depth;
    uint8_t* lane = block + c * 4;
    ByteSum sum;
    for (uint32_t g = 0; g < whole; ++g) {
      uint32_t word;
      std::memcpy(&word, row + g * 4, sizeof word);
      word ^= codeWord;
      sum.word(word);
      word ^= packWord;
      std::memcpy(lane + uint64_t{g} * 64, &word, sizeof word);
    }
    for (uint32_t k = whole * 4; k < depth; ++k) {
      const uint8_t code = static_cast<uint8_t>(row[k] ^ codes.flip);
      sum.byte(code);
      lane[uint64_t{k / 4} * 64 + k % 4] = static_cast<uint8_t>(code ^ flip);
    }
    sums[first + c] = sum.total();
  }
}

// Filter rows of one tap each: the block's sixteen channels of every tap into the tap's place
// in each lane of its group, their code sums taken on the way.
void packTapRows(const FilterCodes& codes, uint32_t depth, uint32_t channels, uint32_t first,
                 uint32_t count, uint8_t flip, uint8_t* block, int32_t* sums) {
  const uint8_t codeFlip = static_cast<uint8_t>(codes.flip ^ flip);
  int32_t blockSums[16] = {};
  for (uint32_t k = 0; k < depth; ++k) {
    const uint8_t* row = codes.data + uint64_t{k} * channels + first;
    uint8_t* quad = block + uint64_t{k / 4} * 64 + k % 4;
    for (uint32_t c = 0; c < count; ++c) {
      blockSums[c] += static_cast<uint8_t>(row[c] ^ codes.flip);
      quad[c * 4] = static_cast<uint8_t>(row[c] ^ codeFlip);
    }
  }
  for (uint32_t c = 0; c < count; ++c) sums[first + c] = blockSums[c];
}

// Packing a small filter is quicker than handing its blocks to the workers; a larger one goes
// to them in tasks of about this many packed bytes (blocks are independent of one another).
constexpr uint64_t kPackTaskBytes = 32 * 1024;

}  // namespace

// Block b holds channels 16b..16b+15 as 16 lanes of 4 taps per group of four taps: byte
// g*64 + c*4 + j is tap 4g+j of channel 16b+c. Channels past the last and taps past the depth
// are zero weights, which add nothing.
void packChannelRowsPortable(const FilterCodes& codes, uint32_t depth, uint32_t first, uint32_t count,
                             uint8_t flip, uint8_t* block, int32_t* sums) {
  if (count < 16 || depth % 4 != 0) std::memset(block, 0, uint64_t{(depth + 3) / 4} * 64);
  packChannelRowsInto(codes, depth, first, count, flip, block, sums);
}

bool packQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, uint8_t flip,
               Dot8Filter& filter, ChannelRowPacker channelRows) {
  const uint32_t groups = (depth + 3) / 4;
  const uint32_t blocks = (channels + 15) / 16;
  const uint64_t blockBytes = uint64_t{groups} * 64;
  if (!filter.packed.reset(blockBytes * blocks, filter.pool)) return false;
  filter.codeSums.resize(channels);
  uint8_t* packed = filter.packed.data();
  int32_t* sums = filter.codeSums.data();
  const auto packBlock = [&](uint32_t b) {
    uint8_t* block = packed + b * blockBytes;
    const uint32_t first = b * 16;
    const uint32_t count = std::min(16u, channels - first);
    if (codes.channelRows) {
      channelRows(codes, depth, first, count, flip, block, sums);
    } else {
      if (count < 16 || depth % 4 != 0) std::memset(block, 0, blockBytes);
      packTapRows(codes, depth, channels, first, count, flip, block, sums);
    }
  };
  const uint64_t fit = blockBytes == 0 ? blocks : kPackTaskBytes / blockBytes;
  const uint32_t perTask = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(blocks, fit)));
  const uint32_t tasks = (blocks + perTask - 1) / perTask;
  runTasks(tasks, workerCount(), [&](uint32_t task, uint32_t) {
    const uint32_t end = std::min(blocks, (task + 1) * perTask);
    for (uint32_t b = task * perTask; b < end; ++b) packBlock(b);
  });
  return true;
}

void unpackQuads(const Dot8Filter& filter, const FilterCodes& layout, uint8_t flip, uint8_t* out) {
  const uint64_t blockBytes = uint64_t{(filter.depth + 3) / 4} * 64;
  const uint8_t* packed = filter.packed.data();
  storeCodes(layout, filter.depth, filter.channels, out, [&](uint32_t k, uint32_t o) {
    return static_cast<uint8_t>(packed[o / 16 * blockBytes + k / 4 * 64 + o % 16 * 4 + k % 4] ^ flip);
  });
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
