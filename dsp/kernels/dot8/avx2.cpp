// The AVX2 path: 16-bit weights minus their zero point, taps paired for one vpmaddwd per two
// taps of eight channels, multiplied with rows of centred input codes four rows by sixteen
// channels at a time. The 8-bit multiply-add (vpmaddubsw) would saturate its 16-bit pair sums
// (255 x 128 x 2 > 32767), so this path stays on 16 bits where every sum is exact.
#include "Dot8.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace osprin {

namespace {

constexpr uint32_t kBlockChannels = 16;
constexpr uint32_t kTilePixels = 4;

// Weights of taps 2j and 2j+1 side by side for each output channel, channels rounded up to a
// whole block: [pairs][width][2]. Missing taps and channels are zero, so they add nothing.
struct Pairs {
  uint32_t pairs = 0, width = 0;
  int16_t* w = nullptr;
};

Pairs pairsOf(const Dot8Filter& f) {
  Pairs p;
  p.pairs = (f.depth + 1) / 2;
  p.width = (f.channels + kBlockChannels - 1) / kBlockChannels * kBlockChannels;
  p.w = f.packed.as<int16_t>();
  return p;
}

// Widens, centres and pairs in one pass over the 8-bit codes: sixteen channels of two filter
// rows at a time, interleaved byte by byte and then widened, are the pairs of those channels.
OSPRIN_TARGET_AVX2 void pairTapsByChannel(const FilterCodes& filter,
                                                       int32_t zeroPoint, uint32_t taps,
                                                       uint32_t outDepth, Pairs& f) {
  const uint32_t blocks = outDepth / 16 * 16;
  const __m256i zero = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(filter.flip));
  // Stored codes that read as the zero point.
  const std::vector<uint8_t> zeroRow(outDepth, filter.code(static_cast<uint8_t>(zeroPoint)));
  for (uint32_t j = 0; j < f.pairs; ++j) {
    const uint8_t* first = filter.data + uint64_t{2 * j} * outDepth;
    // A missing second tap reads zero-point codes, which centre to the zero weight.
    const uint8_t* second = 2 * j + 1 < taps ? first + outDepth : zeroRow.data();
    int16_t* dst = f.w + uint64_t{j} * f.width * 2;
    for (uint32_t o = 0; o < blocks; o += 16) {
      const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + o)), flip);
      const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second + o)), flip);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + uint64_t{o} * 2),
                          _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b)), zero));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + uint64_t{o} * 2 + 16),
                          _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b)), zero));
    }
    for (uint32_t o = blocks; o < outDepth; ++o) {
      dst[uint64_t{o} * 2] = static_cast<int16_t>(filter.code(first[o]) - zeroPoint);
      dst[uint64_t{o} * 2 + 1] = static_cast<int16_t>(filter.code(second[o]) - zeroPoint);
    }
    std::fill(dst + uint64_t{outDepth} * 2, dst + uint64_t{f.width} * 2, int16_t{0});  // missing channels
  }
}

// Unpacks of 16-, 32- and 64-bit elements, for one 128-bit lane or two at once.
OSPRIN_TARGET_AVX2 inline __m128i unpackLo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
OSPRIN_TARGET_AVX2 inline __m128i unpackHi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
OSPRIN_TARGET_AVX2 inline __m128i unpackLo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
OSPRIN_TARGET_AVX2 inline __m128i unpackHi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
OSPRIN_TARGET_AVX2 inline __m128i unpackLo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
OSPRIN_TARGET_AVX2 inline __m128i unpackHi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
OSPRIN_TARGET_AVX2 inline __m256i unpackLo16(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
OSPRIN_TARGET_AVX2 inline __m256i unpackHi16(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
OSPRIN_TARGET_AVX2 inline __m256i unpackLo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
OSPRIN_TARGET_AVX2 inline __m256i unpackHi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
OSPRIN_TARGET_AVX2 inline __m256i unpackLo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
OSPRIN_TARGET_AVX2 inline __m256i unpackHi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }

// Eight rows of eight 16-bit words to eight columns: out[j] holds word j of every row (in
// each 128-bit lane on its own).
template <typename V>
OSPRIN_TARGET_AVX2 inline void transposeWords8(const V r[8], V out[8]) {
  const V t0 = unpackLo16(r[0], r[1]), t1 = unpackHi16(r[0], r[1]);
  const V t2 = unpackLo16(r[2], r[3]), t3 = unpackHi16(r[2], r[3]);
  const V t4 = unpackLo16(r[4], r[5]), t5 = unpackHi16(r[4], r[5]);
  const V t6 = unpackLo16(r[6], r[7]), t7 = unpackHi16(r[6], r[7]);
  const V u0 = unpackLo32(t0, t2), u1 = unpackHi32(t0, t2);
  const V u2 = unpackLo32(t1, t3), u3 = unpackHi32(t1, t3);
  const V u4 = unpackLo32(t4, t6), u5 = unpackHi32(t4, t6);
  const V u6 = unpackLo32(t5, t7), u7 = unpackHi32(t5, t7);
  out[0] = unpackLo64(u0, u4);
  out[1] = unpackHi64(u0, u4);
  out[2] = unpackLo64(u1, u5);
  out[3] = unpackHi64(u1, u5);
  out[4] = unpackLo64(u2, u6);
  out[5] = unpackHi64(u2, u6);
  out[6] = unpackLo64(u3, u7);
  out[7] = unpackHi64(u3, u7);
}

// Eight channels' codes of one pair, widened and centred, into their place in the pairs.
OSPRIN_TARGET_AVX2 inline void storePairs(int16_t* dst, __m128i codes, __m256i zero) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_sub_epi16(_mm256_cvtepu8_epi16(codes), zero));
}

// The same pairs from the host's order, where the two taps of a pair are already side by side
// in their channel's row: as 16-bit words, eight rows by sixteen pairs (two lanes of eight) are
// transposed into sixteen pairs of eight channels, then widened; a last run of eight pairs
// takes one lane. Pairs are filled a run at a time across every channel, so the stores stay
// within a few rows of the result. Channels and taps outside whole blocks are paired one by one.
OSPRIN_TARGET_AVX2 void pairChannelRows(const FilterCodes& filter,
                                                     int32_t zeroPoint, uint32_t taps,
                                                     uint32_t outDepth, Pairs& f) {
  const uint32_t channelBlocks = outDepth / 8 * 8;
  const uint32_t wholePairs = taps / 16 * 8;  // pairs inside whole 16-tap loads
  const __m256i zero = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(filter.flip));
  const uint64_t pairStride = uint64_t{f.width} * 2;
  for (uint32_t j = 0; j < wholePairs;) {
    const bool twoLanes = j + 16 <= wholePairs;
    for (uint32_t o = 0; o < channelBlocks; o += 8) {
      const uint8_t* rows = filter.data + uint64_t{o} * taps + 2 * j;
      int16_t* dst = f.w + j * pairStride + uint64_t{o} * 2;
      if (twoLanes) {
        __m256i in[8], pairs[8];
        for (uint32_t c = 0; c < 8; ++c) {
          in[c] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + c * uint64_t{taps})), flip);
        }
        transposeWords8(in, pairs);
        for (uint32_t k = 0; k < 8; ++k) {
          storePairs(dst + k * pairStride, _mm256_castsi256_si128(pairs[k]), zero);
          storePairs(dst + (k + 8) * pairStride, _mm256_extracti128_si256(pairs[k], 1), zero);
        }
      } else {
        __m128i in[8], pairs[8];
        for (uint32_t c = 0; c < 8; ++c) {
          in[c] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + c * uint64_t{taps})),
                                _mm256_castsi256_si128(flip));
        }
        transposeWords8(in, pairs);
        for (uint32_t k = 0; k < 8; ++k) storePairs(dst + k * pairStride, pairs[k], zero);
      }
    }
    j += twoLanes ? 16 : 8;
  }
  // One weight: zero past the last tap, so an odd tap count's last pair adds nothing for it.
  const auto centred = [&](uint32_t o, uint32_t t) {
    if (t >= taps) return int16_t{0};
    return static_cast<int16_t>(filter.code(filter.data[uint64_t{o} * taps + t]) - zeroPoint);
  };
  for (uint32_t j = 0; j < f.pairs; ++j) {
    int16_t* dst = f.w + j * pairStride;
    for (uint32_t o = j < wholePairs ? channelBlocks : 0; o < outDepth; ++o) {
      dst[uint64_t{o} * 2] = centred(o, 2 * j);
      dst[uint64_t{o} * 2 + 1] = centred(o, 2 * j + 1);
    }
    std::fill(dst + uint64_t{outDepth} * 2, dst + pairStride, int16_t{0});  // missing channels
  }
}

inline int32_t loadPair(const int16_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out rows (of outDepth int32 sums) for kTilePixels listed pixels; rows past `pixels` are
// computed over zeros and not stored.
OSPRIN_TARGET_AVX2 void multiplyTile(const int16_t* x, uint32_t xStride,
                                                  uint32_t pixels, const Pairs& f,
                                                  uint32_t first, uint32_t outDepth,
                                                  int32_t* out) {
  __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00;
  __m256i a20 = a00, a21 = a00, a30 = a00, a31 = a00;
  const int16_t* w = f.w + uint64_t{first} * 2;
  const int16_t* x0 = x;
  const int16_t* x1 = x + xStride;
  const int16_t* x2 = x + 2 * uint64_t{xStride};
  const int16_t* x3 = x + 3 * uint64_t{xStride};
  for (uint32_t j = 0; j < f.pairs; ++j, w += uint64_t{f.width} * 2) {
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
    const __m256i b0 = _mm256_set1_epi32(loadPair(x0 + 2 * j));
    a00 = _mm256_add_epi32(a00, _mm256_madd_epi16(b0, w0));
    a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(b0, w1));
    const __m256i b1 = _mm256_set1_epi32(loadPair(x1 + 2 * j));
    a10 = _mm256_add_epi32(a10, _mm256_madd_epi16(b1, w0));
    a11 = _mm256_add_epi32(a11, _mm256_madd_epi16(b1, w1));
    const __m256i b2 = _mm256_set1_epi32(loadPair(x2 + 2 * j));
    a20 = _mm256_add_epi32(a20, _mm256_madd_epi16(b2, w0));
    a21 = _mm256_add_epi32(a21, _mm256_madd_epi16(b2, w1));
    const __m256i b3 = _mm256_set1_epi32(loadPair(x3 + 2 * j));
    a30 = _mm256_add_epi32(a30, _mm256_madd_epi16(b3, w0));
    a31 = _mm256_add_epi32(a31, _mm256_madd_epi16(b3, w1));
  }
  const __m256i sums[kTilePixels][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};
  const uint32_t lanes = std::min(kBlockChannels, outDepth - first);
  if (lanes == kBlockChannels) {
    for (uint32_t p = 0; p < pixels; ++p) {
      int32_t* dst = out + uint64_t{p} * outDepth + first;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), sums[p][0]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8), sums[p][1]);
    }
    return;
  }
  for (uint32_t p = 0; p < pixels; ++p) {
    int32_t row[kBlockChannels];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), sums[p][0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 8), sums[p][1]);
    std::memcpy(out + uint64_t{p} * outDepth + first, row, lanes * sizeof(int32_t));
  }
}

bool packPairs(const FilterCodes& codes, uint32_t depth, uint32_t channels, int32_t filterZero,
               Dot8Filter& filter) {
  const uint32_t pairs = (depth + 1) / 2;
  const uint32_t width = (channels + kBlockChannels - 1) / kBlockChannels * kBlockChannels;
  if (!filter.packed.reset(uint64_t{pairs} * width * 2 * sizeof(int16_t), filter.pool)) return false;
  Pairs f = pairsOf(filter);
  if (codes.channelRows) pairChannelRows(codes, filterZero, depth, channels, f);
  else pairTapsByChannel(codes, filterZero, depth, channels, f);
  return true;
}

void unpackPairs(const Dot8Filter& filter, const FilterCodes& layout, uint8_t* out) {
  const Pairs f = pairsOf(filter);
  storeCodes(layout, filter.depth, filter.channels, out, [&](uint32_t k, uint32_t o) {
    return uncentred(f.w[uint64_t{k / 2} * f.width * 2 + uint64_t{o} * 2 + k % 2], filter.filterZero);
  });
}

// The rows' codes minus the zero point as 16-bit values, zero past the depth (an odd depth's
// last pair) and in the rows that fill the last tile.
OSPRIN_TARGET_AVX2 void centreRows(const Dot8Rows& rows, uint32_t depth, uint32_t stride,
                                   uint32_t tiles, int16_t* x) {
  const __m256i zero = _mm256_set1_epi16(static_cast<int16_t>(rows.zero));
  const uint32_t whole = depth / 16 * 16;
  for (uint32_t r = 0; r < rows.count; ++r) {
    const uint8_t* codes = rows.x + r * rows.stride;
    int16_t* dst = x + uint64_t{r} * stride;
    uint32_t k = 0;
    for (; k < whole; k += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_sub_epi16(_mm256_cvtepu8_epi16(c), zero));
    }
    for (; k < depth; ++k) dst[k] = static_cast<int16_t>(static_cast<int32_t>(codes[k]) - rows.zero);
    for (; k < stride; ++k) dst[k] = 0;
  }
  std::fill(x + uint64_t{rows.count} * stride, x + uint64_t{tiles} * kTilePixels * stride, int16_t{0});
}

void runPairs(const Dot8Filter& filter, const Dot8Rows& rows, int32_t* out, uint8_t* scratch) {
  const Pairs f = pairsOf(filter);
  const uint32_t stride = f.pairs * 2;
  const uint32_t tiles = (rows.count + kTilePixels - 1) / kTilePixels;
  int16_t* x = reinterpret_cast<int16_t*>(scratch);
  centreRows(rows, filter.depth, stride, tiles, x);
  const uint32_t end = rows.blockEnd(filter.channels) * kBlockChannels;
  for (uint32_t first = rows.channelFirst; first < end; first += kBlockChannels) {
    for (uint32_t t = 0; t < tiles; ++t) {
      const uint32_t p = t * kTilePixels;
      multiplyTile(x + uint64_t{p} * stride, stride, std::min(kTilePixels, rows.count - p), f, first,
                   filter.channels, out + uint64_t{p} * filter.channels);
    }
  }
}

size_t scratchPairs(const Dot8Filter& filter, uint32_t rows) {
  const uint32_t tiles = (rows + kTilePixels - 1) / kTilePixels;
  return uint64_t{tiles} * kTilePixels * ((filter.depth + 1) / 2 * 2) * sizeof(int16_t);
}

}  // namespace

const Dot8Path kDot8Avx2 = {Isa::kAvx2, "avx2", packPairs, unpackPairs, runPairs, scratchPairs};

}  // namespace osprin

#endif
