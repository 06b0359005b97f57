// The AVX-512 VNNI path: vpdpbusd multiplies four unsigned input codes by four signed weights
// (codes - 128) and adds the four products to a 32-bit lane, sixteen channels a register. A
// tile holds P rows by NB blocks of sixteen channels in registers; each step loads NB weight
// vectors and broadcasts four codes of each row. The tile ends either by storing its sums or
// by applying the output stage to them in its registers and storing the codes.
#include "Dot8.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

#include <algorithm>
#include <cstring>

#include "Accumulate512.h"
#include "Epilogue512.h"
#include "QuadTerms.h"

namespace osprin {

namespace {

// A 16 x 16 transpose of 32-bit words: row c's word j becomes word c of row j.
OSPRIN_TARGET_AVX512 inline void transposeWords(__m512i r[16]) {
  __m512i t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4i + q], lane L: word 4L + q of rows 4i .. 4i + 3.
  for (int i = 0; i < 4; ++i) {
    u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    const __m512i even = _mm512_shuffle_i32x4(u[q], u[4 + q], 0x88);  // lanes 0, 2 of each
    const __m512i odd = _mm512_shuffle_i32x4(u[q], u[4 + q], 0xDD);   // lanes 1, 3
    const __m512i evenHigh = _mm512_shuffle_i32x4(u[8 + q], u[12 + q], 0x88);
    const __m512i oddHigh = _mm512_shuffle_i32x4(u[8 + q], u[12 + q], 0xDD);
    r[q] = _mm512_shuffle_i32x4(even, evenHigh, 0x88);
    r[8 + q] = _mm512_shuffle_i32x4(even, evenHigh, 0xDD);
    r[4 + q] = _mm512_shuffle_i32x4(odd, oddHigh, 0x88);
    r[12 + q] = _mm512_shuffle_i32x4(odd, oddHigh, 0xDD);
  }
}

bool packSignedQuads(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t,
                     Dot8Filter& filter) {
  return packQuads(codes, depth, channels, 0x80, filter, packChannelRows512);
}

void unpackSignedQuads(const Dot8Filter& filter, const FilterCodes& layout, uint8_t* out) {
  unpackQuads(filter, layout, 0x80, out);
}

OSPRIN_TARGET_AVX512 inline int32_t load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Where a tile's results go: sums (with the column terms), or codes (with the column terms,
// which then hold the stage's offsets too, and the stage's lanes).
struct TileOut {
  const int32_t* rowTerm;
  const int32_t* colTerm;
  int32_t* sums;
  uint8_t* codes;
  const EpilogueLanes512* stage;
  uint32_t channelEnd;
};

template <int NB>
OSPRIN_TARGET_AVX512 inline void storeRowCodes(const TileOut& o, const __m512i* acc, __m512i rowTerm,
                                               uint32_t block0, uint8_t* dst) {
  __m512i levels[4];
  for (int b = 0; b < 4; ++b) {
    if (b >= NB) {
      levels[b] = _mm512_setzero_si512();
      continue;
    }
    const __m512i u = _mm512_add_epi32(_mm512_add_epi32(acc[b], rowTerm),
                                       _mm512_loadu_si512(o.colTerm + (block0 + b) * 16));
    levels[b] = epilogueLevels(*o.stage, u);
  }
  const uint32_t first = block0 * 16;
  storeEpilogueCodes(*o.stage, levels[0], levels[1], levels[2], levels[3], dst + first,
                     std::min<uint32_t>(NB * 16, o.channelEnd - first));
}

// P rows from rows[0..P) (rows past `valid` repeat a real row and are not stored) by NB blocks
// from block0; the results of row p at sums/codes + (rowIndex + p) x channels.
template <int P, int NB, bool Codes>
OSPRIN_TARGET_AVX512 void tile(const Dot8Filter& f, const uint8_t* const* rows, uint32_t valid,
                               uint32_t block0, const TileOut& o, uint64_t rowIndex) {
  const uint32_t groups = (f.depth + 3) / 4;
  const uint32_t whole = f.depth / 4;
  const uint64_t blockBytes = uint64_t{groups} * 64;
  const uint8_t* w = f.packed.data() + block0 * blockBytes;
  __m512i acc[P][NB];
  OSPRIN_UNROLL
  for (int p = 0; p < P; ++p) {
    OSPRIN_UNROLL
    for (int b = 0; b < NB; ++b) acc[p][b] = _mm512_setzero_si512();
  }
  for (uint32_t g = 0; g < whole; ++g) {
    __m512i wv[NB];
    OSPRIN_UNROLL
    for (int b = 0; b < NB; ++b) wv[b] = _mm512_load_si512(w + b * blockBytes + uint64_t{g} * 64);
    OSPRIN_UNROLL
    for (int p = 0; p < P; ++p) {
      const __m512i x = _mm512_set1_epi32(load32(rows[p] + uint64_t{g} * 4));
      OSPRIN_UNROLL
      for (int b = 0; b < NB; ++b) acc[p][b] = dotAddBytes(acc[p][b], x, wv[b]);
    }
  }
  if (whole < groups) {  // the last codes of a depth that is not a multiple of four
    const __mmask16 tailMask = static_cast<__mmask16>((1u << (f.depth - whole * 4)) - 1);
    __m512i wv[NB];
    OSPRIN_UNROLL
    for (int b = 0; b < NB; ++b) wv[b] = _mm512_load_si512(w + b * blockBytes + uint64_t{whole} * 64);
    OSPRIN_UNROLL
    for (int p = 0; p < P; ++p) {
      const __m512i x = _mm512_broadcastd_epi32(_mm_maskz_loadu_epi8(tailMask, rows[p] + uint64_t{whole} * 4));
      OSPRIN_UNROLL
      for (int b = 0; b < NB; ++b) acc[p][b] = dotAddBytes(acc[p][b], x, wv[b]);
    }
  }
  OSPRIN_UNROLL
  for (int p = 0; p < P; ++p) {
    if (static_cast<uint32_t>(p) >= valid) break;
    const __m512i rt = _mm512_set1_epi32(o.rowTerm[rowIndex + p]);
    const uint64_t at = (rowIndex + p) * f.channels;
    if (Codes) {
      storeRowCodes<NB>(o, acc[p], rt, block0, o.codes + at);
      continue;
    }
    int32_t* dst = o.sums + at;
    OSPRIN_UNROLL
    for (int b = 0; b < NB; ++b) {
      const uint32_t first = (block0 + b) * 16;
      const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(acc[p][b], rt), _mm512_loadu_si512(o.colTerm + first));
      const uint32_t lanes = std::min<uint32_t>(16, o.channelEnd - first);
      if (lanes == 16) _mm512_storeu_si512(dst + first, sum);
      else _mm512_mask_storeu_epi32(dst + first, static_cast<__mmask16>((1u << lanes) - 1), sum);
    }
  }
}

// Every row of the call by NB blocks from block0, P rows at a time.
template <int P, int NB, bool Codes>
void tileRows(const Dot8Filter& f, const Dot8Rows& rows, uint32_t block0, const TileOut& o) {
  forEachRowTile<P>(rows.count, [&](uint32_t r) { return rows.x + r * rows.stride; },
                    [&](const uint8_t* const* tileRows, uint32_t valid, uint32_t r) {
                      tile<P, NB, Codes>(f, tileRows, valid, block0, o, r);
                    });
}

// Four blocks: tiles of six rows, then one tile of exactly the rows left (none repeated: the
// layers of a 7x7 image, and the logits' single row, would waste most of a tile).
template <bool Codes>
void tileRowsOfFour(const Dot8Filter& f, const Dot8Rows& rows, uint32_t block0, const TileOut& o) {
  const uint32_t whole = rows.count / 6 * 6;
  Dot8Rows head = rows;
  head.count = whole;
  tileRows<6, 4, Codes>(f, head, block0, o);
  const uint8_t* tail[6];
  for (uint32_t p = 0; p < rows.count - whole; ++p) tail[p] = rows.x + (whole + p) * rows.stride;
  switch (rows.count - whole) {
    case 1: tile<1, 4, Codes>(f, tail, 1, block0, o, whole); break;
    case 2: tile<2, 4, Codes>(f, tail, 2, block0, o, whole); break;
    case 3: tile<3, 4, Codes>(f, tail, 3, block0, o, whole); break;
    case 4: tile<4, 4, Codes>(f, tail, 4, block0, o, whole); break;
    case 5: tile<5, 4, Codes>(f, tail, 5, block0, o, whole); break;
    default: break;
  }
}

// The sums of eight rows' codes in the eight 64-bit lanes of one register: each row's vpsadbw
// sums (eight per row), added across rows by pairs of interleaves.
OSPRIN_TARGET_AVX512 inline __m512i eightRowSums(const Dot8Rows& rows, uint32_t first, uint32_t depth) {
  __m512i s[8];
  for (uint32_t j = 0; j < 8; ++j) {
    const uint8_t* x = rows.x + (first + std::min(j, rows.count - first - 1)) * rows.stride;
    __m512i sum = _mm512_setzero_si512();
    for (uint32_t k = 0; k < depth; k += 64) {
      const uint32_t left = std::min<uint32_t>(64, depth - k);
      const __mmask64 mask = left == 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      sum = _mm512_add_epi64(sum, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(mask, x + k), _mm512_setzero_si512()));
    }
    s[j] = sum;
  }
  __m512i pairs[4];
  for (int j = 0; j < 4; ++j) {
    pairs[j] = _mm512_add_epi64(_mm512_unpacklo_epi64(s[2 * j], s[2 * j + 1]), _mm512_unpackhi_epi64(s[2 * j], s[2 * j + 1]));
  }
  // 128-bit lane l of pairs[j] holds rows 2j and 2j + 1.
  const __m512i q0 = _mm512_add_epi64(_mm512_shuffle_i64x2(pairs[0], pairs[1], 0x88), _mm512_shuffle_i64x2(pairs[0], pairs[1], 0xdd));
  const __m512i q1 = _mm512_add_epi64(_mm512_shuffle_i64x2(pairs[2], pairs[3], 0x88), _mm512_shuffle_i64x2(pairs[2], pairs[3], 0xdd));
  return _mm512_add_epi64(_mm512_shuffle_i64x2(q0, q1, 0x88), _mm512_shuffle_i64x2(q0, q1, 0xdd));
}

// factor x the sum of each row's codes, wrapped to 32 bits.
OSPRIN_TARGET_AVX512 void rowTerms512(const Dot8Rows& rows, uint32_t depth, int32_t factor, int32_t* rowTerm) {
  const __m512i f = _mm512_set1_epi64(factor);
  for (uint32_t r = 0; r < rows.count; r += 8) {
    const __m512i terms = _mm512_mullo_epi64(eightRowSums(rows, r, depth), f);
    const uint32_t lanes = std::min<uint32_t>(8, rows.count - r);
    _mm256_mask_storeu_epi32(rowTerm + r, static_cast<__mmask8>((1u << lanes) - 1), _mm512_cvtepi64_epi32(terms));
  }
}

template <bool Codes>
void runTiles(const Dot8Filter& f, const Dot8Rows& rows, const TileOut& o) {
  const uint32_t end = rows.blockEnd(f.channels);
  uint32_t b = rows.blockFirst();
  for (; b + 4 <= end; b += 4) tileRowsOfFour<Codes>(f, rows, b, o);
  switch (end - b) {
    case 3: tileRows<8, 3, Codes>(f, rows, b, o); break;
    case 2: tileRows<12, 2, Codes>(f, rows, b, o); break;
    case 1: tileRows<16, 1, Codes>(f, rows, b, o); break;
    default: break;
  }
}

// The terms of each channel (QuadTerms.h), with the stage's offsets when codes are made: the
// wrapped additions then give u = sum + offset exactly from a tile's sums, and u fits an int32
// (the form fits the sums' bound).
void columnTermsOfQuads(const Dot8Filter& f, int32_t dataZero, const EpilogueForm* form, int32_t* terms) {
  channelTerms(f, dataZero, terms);
  const uint32_t count = dot8TermCount(f.channels);
  for (uint32_t o = (f.channels + 15) / 16 * 16; o < count; ++o) terms[o] = 0;
  if (form == nullptr) return;
  for (uint32_t o = 0; o < count; ++o) {
    terms[o] = static_cast<int32_t>(static_cast<uint32_t>(terms[o]) + static_cast<uint32_t>(form->offset[o]));
  }
}

void runSignedQuads(const Dot8Filter& f, const Dot8Rows& rows, int32_t* out, uint8_t* scratch) {
  int32_t* rowTerm = reinterpret_cast<int32_t*>(scratch);
  rowTerms512(rows, f.depth, 128 - f.filterZero, rowTerm);
  runTiles<false>(f, rows, TileOut{rowTerm, rows.columnTerms, out, nullptr, nullptr, std::min(rows.channelEnd, f.channels)});
}

OSPRIN_TARGET_AVX512 void runSignedQuadCodes(const Dot8Filter& f, const Dot8Rows& rows, const EpilogueForm& form,
                                             uint8_t* out, uint8_t* scratch) {
  int32_t* rowTerm = reinterpret_cast<int32_t*>(scratch);
  rowTerms512(rows, f.depth, 128 - f.filterZero, rowTerm);
  const EpilogueLanes512 lanes = epilogueLanes512(form);
  runTiles<true>(f, rows, TileOut{rowTerm, rows.columnTerms, nullptr, out, &lanes, std::min(rows.channelEnd, f.channels)});
}

// The row terms, rounded up to whole groups of eight rows.
size_t scratchSignedQuads(const Dot8Filter&, uint32_t rows) { return (uint64_t{rows} + 7) / 8 * 8 * sizeof(int32_t); }

}  // namespace

// Sixty-four taps of each of the block's channels at a time: each channel row's bytes are a
// register of sixteen words, which a transpose turns into sixteen groups of the block. Bytes
// past the depth and rows past the channels load as zero and stay zero weights.
OSPRIN_TARGET_AVX512 void packChannelRows512(const FilterCodes& codes, uint32_t depth, uint32_t first,
                                             uint32_t count, uint8_t flip, uint8_t* block,
                                             int32_t* sums) {
  const __m512i codeFlip = _mm512_set1_epi8(static_cast<char>(codes.flip));
  const __m512i packFlip = _mm512_set1_epi8(static_cast<char>(flip));
  const __m512i zero = _mm512_setzero_si512();
  __m512i sum[16];
  for (uint32_t c = 0; c < 16; ++c) sum[c] = zero;
  const uint32_t groups = (depth + 3) / 4;
  for (uint32_t k = 0; k < depth; k += 64) {
    const uint32_t taps = std::min(64u, depth - k);
    const __mmask64 valid = taps == 64 ? ~__mmask64{0} : (__mmask64{1} << taps) - 1;
    __m512i r[16];
    for (uint32_t c = 0; c < 16; ++c) {
      if (c >= count) {
        r[c] = zero;
        continue;
      }
      const uint8_t* row = codes.data + uint64_t{first + c} * depth + k;
      const __m512i code = _mm512_maskz_mov_epi8(valid, _mm512_xor_si512(_mm512_maskz_loadu_epi8(valid, row), codeFlip));
      sum[c] = _mm512_add_epi64(sum[c], _mm512_sad_epu8(code, zero));
      r[c] = _mm512_maskz_mov_epi8(valid, _mm512_xor_si512(code, packFlip));
    }
    transposeWords(r);
    const uint32_t here = std::min(16u, groups - k / 4);
    uint8_t* group = block + uint64_t{k / 4} * 64;
    for (uint32_t j = 0; j < here; ++j) _mm512_storeu_si512(group + j * 64, r[j]);
  }
  for (uint32_t c = 0; c < count; ++c) sums[first + c] = static_cast<int32_t>(_mm512_reduce_add_epi64(sum[c]));
}

const Dot8Path kDot8Avx512Vnni = {Isa::kAvx512Vnni, "avx512vnni", packSignedQuads, unpackSignedQuads, runSignedQuads,
                                  scratchSignedQuads, runSignedQuadCodes, columnTermsOfQuads};

}  // namespace osprin

#endif
