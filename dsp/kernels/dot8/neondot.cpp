// The Arm dot-product path: udot multiplies four unsigned input codes by four unsigned filter
// codes and adds the four products to a 32-bit lane, four channels a register. A tile holds
// four rows by sixteen channels; the zero points' terms are added after the sums (Dot8.h).
#include "Dot8.h"

#if OSPRIN_HAS_NEON_PATHS
#include <arm_neon.h>

#include <algorithm>
#include <cstring>

#include "QuadTerms.h"

#define OSPRIN_TARGET_NEONDOT __attribute__((target("arch=armv8.2-a+dotprod")))

namespace osprin {

namespace {

constexpr uint32_t kRows = 4;

// The filter's zero point is ignored here and 0 is passed on, so the packed codes stay unsigned as
// udot needs them. runUnsignedQuads brings the zero point back through the row terms.
bool packUnsignedQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t,
                       Dot8Filter& filter) {
  return packQuads(codes, depth, channels, 0, filter);
}

// Must pass the same 0 as packUnsignedQuads, or the codes would come back shifted.
void unpackUnsignedQuads(const Dot8Filter& filter, const FilterCodes& layout, uint8_t* out) {
  unpackQuads(filter, layout, 0, out);
}

// The copy allows any alignment, as a group of four codes can start at any address.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

OSPRIN_TARGET_NEONDOT void tile(const Dot8Filter& f, const uint8_t* const* rows, uint32_t valid,
                                uint32_t block, const int32_t* rowTerm, const int32_t* colTerm,
                                int32_t* out) {
  // Depth 10 gives three groups but two whole ones, so the last group has 2 codes left. At depth 8
  // both counts are 2 and no partial group occurs.
  const uint32_t groups = (f.depth + 3) / 4;
  const uint32_t whole = f.depth / 4;
  // A group takes 64 bytes: sixteen channels of four codes each, one channel per 32-bit lane.
  const uint8_t* w = f.packed.data() + block * (uint64_t{groups} * 64);
  uint32x4_t acc[kRows][4];
  for (uint32_t p = 0; p < kRows; ++p) {
    for (uint32_t q = 0; q < 4; ++q) acc[p][q] = vdupq_n_u32(0);
  }
  for (uint32_t g = 0; g < groups; ++g) {
    const uint8_t* wg = w + uint64_t{g} * 64;
    const uint8x16_t w0 = vld1q_u8(wg), w1 = vld1q_u8(wg + 16), w2 = vld1q_u8(wg + 32), w3 = vld1q_u8(wg + 48);
    const uint32_t left = g < whole ? 4 : f.depth - whole * 4;
    for (uint32_t p = 0; p < kRows; ++p) {
      const uint8_t* codes = rows[p] + uint64_t{g} * 4;
      // A four-byte load in a partial group would read past the row's depth, so loadQuad is given
      // the number of codes that remain.
      const uint32_t word = left == 4 ? load32(codes) : static_cast<uint32_t>(loadQuad(codes, left));
      // The same four input codes are repeated in every 32-bit lane, so each channel's four
      // weights meet them in one udot.
      const uint8x16_t x = vreinterpretq_u8_u32(vdupq_n_u32(word));
      acc[p][0] = vdotq_u32(acc[p][0], w0, x);
      acc[p][1] = vdotq_u32(acc[p][1], w1, x);
      acc[p][2] = vdotq_u32(acc[p][2], w2, x);
      acc[p][3] = vdotq_u32(acc[p][3], w3, x);
    }
  }
  const uint32_t first = block * 16;
  const uint32_t lanes = std::min<uint32_t>(16, f.channels - first);
  for (uint32_t p = 0; p < valid; ++p) {
    const int32x4_t rt = vdupq_n_s32(rowTerm[p]);
    int32_t sums[16];
    for (uint32_t q = 0; q < 4; ++q) {
      // The product (x - zx)(w - zw) expands to xw - zw x - zx w + zx zw. The accumulators hold
      // only the xw part, and the row and channel terms supply the rest. All sixteen entries of
      // colTerm from first on are read, even in a block with fewer channels, so that array must
      // extend to a multiple of sixteen.
      const int32x4_t v = vaddq_s32(vaddq_s32(vreinterpretq_s32_u32(acc[p][q]), rt), vld1q_s32(colTerm + first + q * 4));
      vst1q_s32(sums + q * 4, v);
    }
    std::memcpy(out + uint64_t{p} * f.channels + first, sums, lanes * sizeof(int32_t));
  }
}

void runUnsignedQuads(const Dot8Filter& f, const Dot8Rows& rows, int32_t* out, uint8_t* scratch) {
  // Scratch holds one int32 term per row, followed by the channel terms; scratchUnsignedQuads has
  // to cover both.
  int32_t* rowTerm = reinterpret_cast<int32_t*>(scratch);
  int32_t* colTerm = rowTerm + rows.count;
  // The row terms carry the factor -filterZero, the part left out when the codes were packed with
  // zero point 0.
  rowTerms(rows, f.depth, -f.filterZero, rowTerm);
  channelTerms(f, rows.zero, colTerm);
  for (uint32_t b = rows.blockFirst(); b < rows.blockEnd(f.channels); ++b) {
    forEachRowTile<kRows>(rows.count, [&](uint32_t r) { return rows.x + r * rows.stride; },
                          [&](const uint8_t* const* tileRows, uint32_t valid, uint32_t r) {
                            // rowTerm moves on by r because tile counts its rows from the first
                            // row of the tile.
                            tile(f, tileRows, valid, b, rowTerm + r, colTerm, out + uint64_t{r} * f.channels);
                          });
  }
}

size_t scratchUnsignedQuads(const Dot8Filter& f, uint32_t rows) { return termBytes(f, rows); }

}  // namespace

const Dot8Path kDot8NeonDot = {Isa::kNeonDot, "neondot", packUnsignedQuads, unpackUnsignedQuads, runUnsignedQuads,
                               scratchUnsignedQuads};

}  // namespace osprin

#endif
