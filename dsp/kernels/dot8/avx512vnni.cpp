// The AVX-512 VNNI path: vpdpbusd multiplies four unsigned input codes by four signed weights
// (codes - 128) and adds the four products to a 32-bit lane, sixteen channels a register. A
// tile holds P rows by NB blocks of sixteen channels in registers; each step loads NB weight
// vectors and broadcasts four codes of each row.
#include "Dot8.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

#include <algorithm>
#include <cstring>

#include "QuadTerms.h"

namespace osprin {

namespace {

bool packSignedQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t,
                     Dot8Filter& filter) {
  return packQuads(codes, depth, channels, 0x80, filter);
}

OSPRIN_TARGET_AVX512 inline int32_t load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// P rows from rows[0..P) (rows past `valid` repeat a real row and are not stored) by NB blocks
// from block0.
template <int P, int NB>
OSPRIN_TARGET_AVX512 void tile(const Dot8Filter& f, const uint8_t* const* rows, uint32_t valid,
                               uint32_t block0, const int32_t* rowTerm, const int32_t* colTerm,
                               int32_t* out) {
  const uint32_t groups = (f.depth + 3) / 4;
  const uint32_t whole = f.depth / 4;
  const uint64_t blockBytes = uint64_t{groups} * 64;
  const uint8_t* w = f.packed.data() + block0 * blockBytes;
  __m512i acc[P][NB];
  for (int p = 0; p < P; ++p) {
    for (int b = 0; b < NB; ++b) acc[p][b] = _mm512_setzero_si512();
  }
  for (uint32_t g = 0; g < whole; ++g) {
    __m512i wv[NB];
    for (int b = 0; b < NB; ++b) wv[b] = _mm512_load_si512(w + b * blockBytes + uint64_t{g} * 64);
    for (int p = 0; p < P; ++p) {
      const __m512i x = _mm512_set1_epi32(load32(rows[p] + uint64_t{g} * 4));
      for (int b = 0; b < NB; ++b) acc[p][b] = _mm512_dpbusd_epi32(acc[p][b], x, wv[b]);
    }
  }
  if (whole < groups) {  // the last codes of a depth that is not a multiple of four
    const uint32_t left = f.depth - whole * 4;
    __m512i wv[NB];
    for (int b = 0; b < NB; ++b) wv[b] = _mm512_load_si512(w + b * blockBytes + uint64_t{whole} * 64);
    for (int p = 0; p < P; ++p) {
      const __m512i x = _mm512_set1_epi32(loadQuad(rows[p] + uint64_t{whole} * 4, left));
      for (int b = 0; b < NB; ++b) acc[p][b] = _mm512_dpbusd_epi32(acc[p][b], x, wv[b]);
    }
  }
  for (int p = 0; p < P; ++p) {
    if (static_cast<uint32_t>(p) >= valid) break;
    const __m512i rt = _mm512_set1_epi32(rowTerm[p]);
    int32_t* dst = out + static_cast<uint64_t>(p) * f.channels;
    for (int b = 0; b < NB; ++b) {
      const uint32_t first = (block0 + b) * 16;
      const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(acc[p][b], rt),
                                           _mm512_loadu_si512(colTerm + first));
      const uint32_t lanes = std::min<uint32_t>(16, f.channels - first);
      if (lanes == 16) _mm512_storeu_si512(dst + first, sum);
      else _mm512_mask_storeu_epi32(dst + first, static_cast<__mmask16>((1u << lanes) - 1), sum);
    }
  }
}

// Every row of the call by NB blocks from block0, P rows at a time.
template <int P, int NB>
void tileRows(const Dot8Filter& f, const Dot8Rows& rows, uint32_t block0, const int32_t* rowTerm,
              const int32_t* colTerm, int32_t* out) {
  forEachRowTile<P>(rows.count, [&](uint32_t r) { return rows.x + r * rows.stride; },
                    [&](const uint8_t* const* tileRows, uint32_t valid, uint32_t r) {
                      tile<P, NB>(f, tileRows, valid, block0, rowTerm + r, colTerm, out + uint64_t{r} * f.channels);
                    });
}

// The sum of each row's codes, 64 at a time (the masked load reads nothing past the depth).
OSPRIN_TARGET_AVX512 void codeSums512(const Dot8Rows& rows, uint32_t depth, int32_t factor,
                                      int32_t* rowTerm) {
  for (uint32_t r = 0; r < rows.count; ++r) {
    const uint8_t* x = rows.x + r * rows.stride;
    __m512i sum = _mm512_setzero_si512();
    for (uint32_t k = 0; k < depth; k += 64) {
      const uint32_t left = std::min<uint32_t>(64, depth - k);
      const __mmask64 mask = left == 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      sum = _mm512_add_epi64(sum, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(mask, x + k), _mm512_setzero_si512()));
    }
    rowTerm[r] = wrap32(int64_t{factor} * _mm512_reduce_add_epi64(sum));
  }
}

void runSignedQuads(const Dot8Filter& f, const Dot8Rows& rows, int32_t* out, uint8_t* scratch) {
  int32_t* rowTerm = reinterpret_cast<int32_t*>(scratch);
  int32_t* colTerm = rowTerm + rows.count;
  codeSums512(rows, f.depth, 128 - f.filterZero, rowTerm);
  channelTerms(f, rows.zero, colTerm);
  const uint32_t blocks = (f.channels + 15) / 16;
  uint32_t b = 0;
  for (; b + 4 <= blocks; b += 4) tileRows<6, 4>(f, rows, b, rowTerm, colTerm, out);
  switch (blocks - b) {
    case 3: tileRows<8, 3>(f, rows, b, rowTerm, colTerm, out); break;
    case 2: tileRows<12, 2>(f, rows, b, rowTerm, colTerm, out); break;
    case 1: tileRows<16, 1>(f, rows, b, rowTerm, colTerm, out); break;
    default: break;
  }
}

size_t scratchSignedQuads(const Dot8Filter& f, uint32_t rows) { return termBytes(f, rows); }

}  // namespace

const Dot8Path kDot8Avx512Vnni = {Isa::kAvx512Vnni, "avx512vnni", packSignedQuads, runSignedQuads,
                                  scratchSignedQuads};

}  // namespace osprin

#endif
