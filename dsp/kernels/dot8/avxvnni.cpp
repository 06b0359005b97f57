// The AVX-VNNI path: the same packing and sums as the AVX-512 VNNI path on 256-bit registers
// (vpdpbusd in its VEX form), for processors with the 8-bit dot product but no 512-bit
// vectors. A tile holds six rows by one block of sixteen channels (two registers each), within
// the sixteen registers this path has.
#include "Dot8.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "QuadTerms.h"

namespace osprin {

namespace {

// Six rows of two sums take twelve registers, and two weight vectors and one broadcast bring a
// step to fifteen of the sixteen.
constexpr uint32_t kRows = 6;

// The flip by 0x80 turns an unsigned weight code into code - 128 as a signed byte: 130 becomes 2.
// The filter's zero point plays no part here; the row terms bring it in at run time.
bool packSignedQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t,
                     Dot8Filter& filter) {
  return packQuads(codes, depth, channels, 0x80, filter);
}

void unpackSignedQuads(const Dot8Filter& filter, const FilterCodes& layout, uint8_t* out) {
  unpackQuads(filter, layout, 0x80, out);
}

OSPRIN_TARGET_AVXVNNI inline int32_t load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A partial store goes through a local row, because a full one would run over the next pixel's
// first channels.
OSPRIN_TARGET_AVXVNNI inline void storeLanes(int32_t* dst, __m256i sum, uint32_t lanes) {
  if (lanes >= 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), sum);
    return;
  }
  int32_t row[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), sum);
  std::memcpy(dst, row, lanes * sizeof(int32_t));
}

// All kRows row pointers are read, so those past `valid` must point at readable codes too. rowTerm
// and out start at the tile's first row, colTerm at channel 0.
OSPRIN_TARGET_AVXVNNI void tile(const Dot8Filter& f, const uint8_t* const* rows, uint32_t valid,
                                uint32_t block, const int32_t* rowTerm, const int32_t* colTerm,
                                int32_t* out) {
  const uint32_t groups = (f.depth + 3) / 4;
  const uint32_t whole = f.depth / 4;
  const uint8_t* w = f.packed.data() + block * (uint64_t{groups} * 64);
  __m256i acc[kRows][2];
  for (uint32_t p = 0; p < kRows; ++p) acc[p][0] = acc[p][1] = _mm256_setzero_si256();
  for (uint32_t g = 0; g < groups; ++g) {
    const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(w + uint64_t{g} * 64));
    const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(w + uint64_t{g} * 64 + 32));
    // A depth of 10 gives three groups taking 4, 4 and 2 codes; a four-byte load in the last would
    // read past the row's depth.
    const uint32_t left = g < whole ? 4 : f.depth - whole * 4;
    for (uint32_t p = 0; p < kRows; ++p) {
      const uint8_t* codes = rows[p] + uint64_t{g} * 4;
      const __m256i x = _mm256_set1_epi32(left == 4 ? load32(codes) : loadQuad(codes, left));
      // The operand order matters: vpdpbusd takes x as unsigned and the weights as signed bytes.
      acc[p][0] = _mm256_dpbusd_avx_epi32(acc[p][0], x, w0);
      acc[p][1] = _mm256_dpbusd_avx_epi32(acc[p][1], x, w1);
    }
  }
  const uint32_t first = block * 16;
  const uint32_t lanes = std::min<uint32_t>(16, f.channels - first);
  // Sixteen terms are loaded even for a partial block, so colTerm must be readable up to a whole
  // block.
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colTerm + first));
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colTerm + first + 8));
  for (uint32_t p = 0; p < valid; ++p) {
    const __m256i rt = _mm256_set1_epi32(rowTerm[p]);
    int32_t* dst = out + uint64_t{p} * f.channels + first;
    storeLanes(dst, _mm256_add_epi32(_mm256_add_epi32(acc[p][0], rt), c0), lanes);
    // The test also keeps the unsigned lanes - 8 from wrapping.
    if (lanes > 8) storeLanes(dst + 8, _mm256_add_epi32(_mm256_add_epi32(acc[p][1], rt), c1), lanes - 8);
  }
}

void runSignedQuads(const Dot8Filter& f, const Dot8Rows& rows, int32_t* out, uint8_t* scratch) {
  int32_t* rowTerm = reinterpret_cast<int32_t*>(scratch);
  int32_t* colTerm = rowTerm + rows.count;
  // With x = 3, weight 130 and filter zero 120, the tile adds 3 x 2 and this term (128 - 120) x 3,
  // together 3 x (130 - 120) = 30.
  rowTerms(rows, f.depth, 128 - f.filterZero, rowTerm);
  channelTerms(f, rows.zero, colTerm);
  for (uint32_t b = rows.blockFirst(); b < rows.blockEnd(f.channels); ++b) {
    forEachRowTile<kRows>(rows.count, [&](uint32_t r) { return rows.x + r * rows.stride; },
                          [&](const uint8_t* const* tileRows, uint32_t valid, uint32_t r) {
                            tile(f, tileRows, valid, b, rowTerm + r, colTerm, out + uint64_t{r} * f.channels);
                          });
  }
}

size_t scratchSignedQuads(const Dot8Filter& f, uint32_t rows) { return termBytes(f, rows); }

}  // namespace

const Dot8Path kDot8AvxVnni = {Isa::kAvxVnni, "avxvnni", packSignedQuads, unpackSignedQuads, runSignedQuads,
                               scratchSignedQuads};

}  // namespace osprin

#endif
