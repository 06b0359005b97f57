// The plain NEON path: 16-bit weights minus their zero point in blocks of sixteen channels,
// [block][depth][16], multiplied with rows of centred input codes by widening multiply-adds
// (smlal), four rows by sixteen channels at a time. Every sum is exact within int32.
#include "Dot8.h"

#if OSPRIN_HAS_NEON_PATHS
#include <arm_neon.h>

#include <algorithm>
#include <cstring>

namespace osprin {

namespace {

constexpr uint32_t kRows = 4;

bool packBlocks(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t filterZero,
                Dot8Filter& filter) {
  // The count rounds up, so 17 channels make two blocks and the second holds one real channel and
  // fifteen lanes of padding.
  const uint32_t blocks = (channels + 15) / 16;
  if (!filter.packed.reset(uint64_t{blocks} * depth * 16 * sizeof(int16_t), filter.pool)) return false;
  int16_t* w = filter.packed.as<int16_t>();
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint32_t k = 0; k < depth; ++k) {
      int16_t* dst = w + (uint64_t{b} * depth + k) * 16;
      for (uint32_t l = 0; l < 16; ++l) {
        const uint32_t o = b * 16 + l;
        // Lanes past the last channel hold zero, and codes.at is not asked for a channel that does
        // not exist. That lets tile work on full blocks.
        dst[l] = o < channels ? static_cast<int16_t>(codes.at(k, o, depth, channels) - filterZero) : 0;
      }
    }
  }
  return true;
}

// Reverses packBlocks' index: channel 18 at depth k is lane 2 of row k in block 1. Adding the zero
// point back gives the code, and padding lanes are not visited.
void unpackBlocks(const Dot8Filter& f, const FilterCodes& layout, uint8_t* out) {
  const int16_t* w = f.packed.as<int16_t>();
  storeCodes(layout, f.depth, f.channels, out, [&](uint32_t k, uint32_t o) {
    return uncentred(w[(uint64_t{o / 16} * f.depth + k) * 16 + o % 16], f.filterZero);
  });
}

// The centred rows lie depth values apart whatever rows.stride was, which is the spacing runBlocks
// uses for its row pointers.
void centreRows(const Dot8Rows& rows, uint32_t depth, int16_t* x) {
  for (uint32_t r = 0; r < rows.count; ++r) {
    const uint8_t* codes = rows.x + r * rows.stride;
    int16_t* dst = x + uint64_t{r} * depth;
    for (uint32_t k = 0; k < depth; ++k) dst[k] = static_cast<int16_t>(codes[k] - rows.zero);
  }
}

// Sums kRows rows whatever valid says, so all four pointers in x must be readable for depth
// values. Only the first valid rows are written to out.
void tile(const Dot8Filter& f, const int16_t* const* x, uint32_t valid, uint32_t block, int32_t* out) {
  const int16_t* w = f.packed.as<int16_t>() + uint64_t{block} * f.depth * 16;
  int32x4_t acc[kRows][4];
  for (uint32_t p = 0; p < kRows; ++p) {
    for (uint32_t q = 0; q < 4; ++q) acc[p][q] = vdupq_n_s32(0);
  }
  for (uint32_t k = 0; k < f.depth; ++k, w += 16) {
    const int16x8_t w0 = vld1q_s16(w), w1 = vld1q_s16(w + 8);
    for (uint32_t p = 0; p < kRows; ++p) {
      // One input value scales all sixteen weights of this depth step, and the four accumulators
      // take channels 0-3, 4-7, 8-11 and 12-15 in that order.
      const int16_t v = x[p][k];
      acc[p][0] = vmlal_n_s16(acc[p][0], vget_low_s16(w0), v);
      acc[p][1] = vmlal_high_n_s16(acc[p][1], w0, v);
      acc[p][2] = vmlal_n_s16(acc[p][2], vget_low_s16(w1), v);
      acc[p][3] = vmlal_high_n_s16(acc[p][3], w1, v);
    }
  }
  const uint32_t first = block * 16;
  // With 20 channels, block 1 starts at 16 and keeps 4 lanes. The block must start below
  // f.channels, or the unsigned subtraction wraps.
  const uint32_t lanes = std::min<uint32_t>(16, f.channels - first);
  for (uint32_t p = 0; p < valid; ++p) {
    int32_t sums[16];
    for (uint32_t q = 0; q < 4; ++q) vst1q_s32(sums + q * 4, acc[p][q]);
    // The detour through sums keeps the padding lanes of the last block from being written over
    // the start of the next row, or past the end of out.
    std::memcpy(out + uint64_t{p} * f.channels + first, sums, lanes * sizeof(int32_t));
  }
}

void runBlocks(const Dot8Filter& f, const Dot8Rows& rows, int32_t* out, uint8_t* scratch) {
  int16_t* x = reinterpret_cast<int16_t*>(scratch);
  // Centring comes before the block loop because every block reads the same rows again.
  centreRows(rows, f.depth, x);
  for (uint32_t b = rows.blockFirst(); b < rows.blockEnd(f.channels); ++b) {
    forEachRowTile<kRows>(rows.count, [&](uint32_t r) -> const int16_t* { return x + uint64_t{r} * f.depth; },
                          [&](const int16_t* const* tileRows, uint32_t valid, uint32_t r) {
                            tile(f, tileRows, valid, b, out + uint64_t{r} * f.channels);
                          });
  }
}

// Room for each centred row as int16: 4 rows of depth 100 take 800 bytes.
size_t scratchBlocks(const Dot8Filter& f, uint32_t rows) { return uint64_t{rows} * f.depth * sizeof(int16_t); }

}  // namespace

const Dot8Path kDot8Neon = {Isa::kNeon, "neon", packBlocks, unpackBlocks, runBlocks, scratchBlocks};

}  // namespace osprin

#endif
