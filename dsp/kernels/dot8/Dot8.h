// Sums of 8-bit products, the core of convolutions and fully connected layers: rows of input
// codes (the pixels of a 1x1 convolution, the windows a convolution lists, the rows of a fully
// connected layer) times a filter of `channels` columns of `depth` weights,
//
//   out[r][o] = sum over k of (x[r][k] - data zero point) x (w[k][o] - filter zero point),
//
// as exact integers. Up to kMaxDot8Depth taps every sum fits an int32, and every path gives
// it; beyond that only the portable loop runs, summing in 64 bits and saturating to int32.
//
// Each path packs the filter once, at prepare, into the layout its loop reads:
//   portable     16-bit weights minus the zero point, [depth][channels]
//   avx2, neon   the same in blocks of sixteen channels (avx2: taps paired for vpmaddwd)
//   avxvnni, avx512vnni, neondot
//                blocks of sixteen channels of four taps side by side, [block][depth/4][16][4],
//                as signed codes - 128 (x86: unsigned data x signed weights) or as the codes
//                themselves (neondot: unsigned x unsigned); the zero points are taken out after
//                the sum from the row's code sum and the channel's code sum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Buffers.h"
#include "Isa.h"
#include "OutputStage.h"

namespace osprin {

// Products of two centred codes are at most 255 x 255 in size; this many always fit an int32.
constexpr uint32_t kMaxDot8Depth = 32000;

// A filter's codes as a node holds them: depth x channels (output channels innermost), or
// channels x depth (each channel's taps in one row, the host's order); signed codes are read
// as the unsigned ones a cast would make of them (the top bit flipped).
struct FilterCodes {
  const uint8_t* data = nullptr;
  bool channelRows = false;
  uint8_t flip = 0;

  uint8_t code(uint8_t stored) const { return static_cast<uint8_t>(stored ^ flip); }
  uint8_t at(uint32_t k, uint32_t o, uint32_t depth, uint32_t channels) const {
    const uint64_t index = channelRows ? uint64_t{o} * depth + k : uint64_t{k} * channels + o;
    return static_cast<uint8_t>(data[index] ^ flip);
  }
};

struct Dot8Path;

// A filter packed for one path.
struct Dot8Filter {
  const Dot8Path* path = nullptr;
  uint32_t depth = 0, channels = 0;
  int32_t filterZero = 0;
  AlignedBytes packed;
  BlockPool* pool = nullptr;  // where a constant filter's packing lives, when set
  std::vector<int32_t> codeSums;  // per channel: the sum of its depth codes
};

// Rows of input codes: `count` rows of the filter's depth, `stride` bytes apart, and the
// channels [channelFirst, channelEnd) of the filter to compute for them (channelFirst a
// multiple of 64, so that every path's blocks of sixteen fall inside; channelEnd past the
// filter's channels means all the rest), so that the work of few rows can be split by channels.
struct Dot8Rows {
  const uint8_t* x = nullptr;
  uint64_t stride = 0;
  uint32_t count = 0;
  int32_t zero = 0;
  uint32_t channelFirst = 0, channelEnd = UINT32_MAX;
  // The path's column terms for this data zero point (and, for runCodes, the stage's offsets),
  // made once per run by its columnTerms; required by the paths that have that function.
  const int32_t* columnTerms = nullptr;

  uint32_t blockFirst() const { return channelFirst / 16; }
  // One past the last block of sixteen of a filter of `channels`.
  uint32_t blockEnd(uint32_t channels) const { return (std::min(channelEnd, channels) + 15) / 16; }
};

struct Dot8Path {
  Isa isa;
  const char* name;
  // Packs the filter; false when the memory cannot be had.
  bool (*pack)(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t filterZero,
               Dot8Filter& filter);
  // The packing's exact inverse: the filter's bytes as `layout` (its data unused) orders and
  // stores them, depth x channels of them into `out`.
  void (*unpack)(const Dot8Filter& filter, const FilterCodes& layout, uint8_t* out);
  // out[r * channels + o] for every row and channel; `scratch` holds scratchBytes(filter, count).
  void (*run)(const Dot8Filter& filter, const Dot8Rows& rows, int32_t* out, uint8_t* scratch);
  size_t (*scratchBytes)(const Dot8Filter& filter, uint32_t rows);
  // Codes through an output stage applied in the tile's registers: out[r * channels + o], with
  // the sums within depth x 255 x 255 for which the form fits; null where a path has none
  // (the stage then runs over the sums). Same scratch as run.
  void (*runCodes)(const Dot8Filter& filter, const Dot8Rows& rows, const EpilogueForm& form, uint8_t* out,
                   uint8_t* scratch) = nullptr;
  // What the path adds to every channel's sums, for all the chunks of a run at once:
  // dot8TermCount(channels) values (null: the path makes what it needs in each call).
  void (*columnTerms)(const Dot8Filter& filter, int32_t dataZero, const EpilogueForm* form, int32_t* terms) = nullptr;
};

// Stores code(k, o) of every tap k and channel o where `layout` keeps it (its data unused),
// as `layout` stores it: the inverse of FilterCodes::at, in the order of the bytes written.
template <typename CodeAt>
void storeCodes(const FilterCodes& layout, uint32_t depth, uint32_t channels, uint8_t* out, CodeAt codeAt) {
  if (layout.channelRows) {
    for (uint32_t o = 0; o < channels; ++o) {
      uint8_t* row = out + uint64_t{o} * depth;
      for (uint32_t k = 0; k < depth; ++k) row[k] = static_cast<uint8_t>(codeAt(k, o) ^ layout.flip);
    }
  } else {
    for (uint32_t k = 0; k < depth; ++k) {
      uint8_t* row = out + uint64_t{k} * channels;
      for (uint32_t o = 0; o < channels; ++o) row[o] = static_cast<uint8_t>(codeAt(k, o) ^ layout.flip);
    }
  }
}

// The code a 16-bit packing keeps as `centred` (the code minus the filter's zero point).
inline uint8_t uncentred(int16_t centred, int32_t filterZero) {
  return static_cast<uint8_t>(int32_t{centred} + filterZero);
}

// The column terms' count for a filter of `channels`: whole groups of 64.
inline uint32_t dot8TermCount(uint32_t channels) { return (channels + 63) / 64 * 64; }

// The largest size of a sum over `depth` taps: each product of centred codes is at most 255^2.
inline uint64_t dot8SumBound(uint32_t depth) { return uint64_t{depth} * 255 * 255; }

// The path a node at `level` takes for a filter of `depth` taps.
const Dot8Path& dot8PathFor(Isa level, uint32_t depth);

// Packs `codes` for the path; false when the memory cannot be had.
bool packDot8Filter(const Dot8Path& path, const FilterCodes& codes, uint32_t depth,
                    uint32_t channels, int32_t filterZero, Dot8Filter& filter);

// The paths, each in its own file.
extern const Dot8Path kDot8Portable;
#if OSPRIN_HAS_X86_PATHS
extern const Dot8Path kDot8Avx2;
extern const Dot8Path kDot8AvxVnni;
extern const Dot8Path kDot8Avx512Vnni;
#endif
#if OSPRIN_HAS_NEON_PATHS
extern const Dot8Path kDot8Neon;
extern const Dot8Path kDot8NeonDot;
#endif

// Packs one block of `count` (at most sixteen) channels, from `first`, of a filter given in
// channel rows into its place `block` (every byte of it written), and the channels' code sums.
using ChannelRowPacker = void (*)(const FilterCodes& codes, uint32_t depth, uint32_t first,
                                  uint32_t count, uint8_t flip, uint8_t* block, int32_t* sums);
// The portable packer (the reference), and the vector one of the AVX-512 path.
void packChannelRowsPortable(const FilterCodes& codes, uint32_t depth, uint32_t first, uint32_t count,
                             uint8_t flip, uint8_t* block, int32_t* sums);
#if OSPRIN_HAS_X86_PATHS
void packChannelRows512(const FilterCodes& codes, uint32_t depth, uint32_t first, uint32_t count,
                        uint8_t flip, uint8_t* block, int32_t* sums);
#endif

// Shared by the packings of the dot-product paths: [block][depth/4][16][4] codes, each code
// xor `flip` (0x80 for signed weights, 0 for unsigned), zero past the depth and the channels,
// and each channel's code sum. Blocks go to the library's workers when the filter is large.
bool packQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, uint8_t flip,
               Dot8Filter& filter, ChannelRowPacker channelRows = packChannelRowsPortable);
// The inverse of packQuads with the same `flip`.
void unpackQuads(const Dot8Filter& filter, const FilterCodes& layout, uint8_t flip, uint8_t* out);
// The sum of each row's first `depth` codes.
void rowCodeSums(const Dot8Rows& rows, uint32_t depth, int32_t* sums);

// Rows 0 .. count - 1 in tiles of Rows: tile(pointers, valid, first) with each tile row's
// pointer from rowAt; the rows of a last, partial tile past `valid` repeat its last row (the
// kernels compute them and do not store them).
template <uint32_t Rows, typename RowAt, typename Tile>
void forEachRowTile(uint32_t count, RowAt rowAt, Tile tile) {
  decltype(rowAt(0u)) pointers[Rows];
  for (uint32_t r = 0; r < count; r += Rows) {
    const uint32_t valid = count - r < Rows ? count - r : Rows;
    for (uint32_t p = 0; p < Rows; ++p) pointers[p] = rowAt(r + (p < valid ? p : valid - 1));
    tile(pointers, valid, r);
  }
}

}  // namespace osprin
