// The AVX2 depthwise path: channels in lanes and window taps in pairs, so one 16-bit
// multiply-add takes two taps of eight channels (see Depthwise.h for the zero point's share).
#include "Depthwise.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

#include <cstring>

namespace osprin {

namespace {

// Weights [pair][channel][2], taps 2j and 2j+1 side by side (an odd window's last pair has a
// zero second weight), and per channel the data zero point's share of the run.
struct Paired {
  uint32_t pairs = 0, channels = 0;
  const int16_t* w = nullptr;
  const int32_t* zeroShare = nullptr;
};

bool packPairs(const FilterCodes& codes, uint32_t taps, uint32_t channels, int32_t filterZero,
               DepthwiseFilter& filter) {
  const uint32_t pairs = (taps + 1) / 2;
  if (!filter.packed.reset(uint64_t{pairs} * channels * 2 * sizeof(int16_t), filter.pool)) return false;
  int16_t* w = filter.packed.as<int16_t>();
  std::memset(w, 0, uint64_t{pairs} * channels * 2 * sizeof(int16_t));
  for (uint32_t t = 0; t < taps; ++t) {
    int16_t* dst = w + uint64_t{t / 2} * channels * 2 + (t % 2);
    for (uint32_t c = 0; c < channels; ++c) {
      dst[uint64_t{c} * 2] = static_cast<int16_t>(codes.at(t, c, taps, channels) - filterZero);
    }
  }
  sumCentredWeights(codes, taps, channels, filterZero, filter.weightSums);
  return true;
}

void unpackPairs(const DepthwiseFilter& f, const FilterCodes& layout, uint8_t* out) {
  const int16_t* w = f.packed.as<int16_t>();
  storeCodes(layout, f.taps, f.channels, out, [&](uint32_t t, uint32_t c) {
    return uncentred(w[uint64_t{t / 2} * f.channels * 2 + uint64_t{c} * 2 + t % 2], f.filterZero);
  });
}

// Sixteen (or, with Half, eight) channels from `first` of one output pixel, stored in their
// places of the pixel's row of sums `out`.
template <bool Half>
OSPRIN_TARGET_AVX2 inline void depthwiseBlock(const uint8_t* const* taps,
                                                           const Paired& f,
                                                           uint32_t first, int32_t* out) {
  __m256i low = _mm256_setzero_si256(), high = low;
  const int16_t* w = f.w + uint64_t{first} * 2;
  const uint64_t pairStride = uint64_t{f.channels} * 2;
  for (uint32_t j = 0; j < f.pairs; ++j, w += pairStride) {
    const uint8_t* a = taps[2 * j] + first;
    const uint8_t* b = taps[2 * j + 1] + first;
    if (Half) {
      const __m128i codes = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_cvtepu8_epi16(codes),
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
    } else {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(va, vb)),
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(va, vb)),
                                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16))));
    }
  }
  const int32_t* share = f.zeroShare + first;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + first),
                      _mm256_sub_epi32(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(share))));
  if (!Half) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + first + 8),
                        _mm256_sub_epi32(high, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(share + 8))));
  }
}

// The channels past the last block of eight, one at a time.
void depthwiseTail(const uint8_t* const* taps, const Paired& f, uint32_t first,
                   int32_t* out) {
  for (uint32_t c = first; c < f.channels; ++c) {
    int32_t sum = 0;
    for (uint32_t t = 0; t < 2 * f.pairs; ++t) {
      sum += taps[t][c] * f.w[(uint64_t{t / 2} * f.channels + c) * 2 + t % 2];
    }
    sum -= f.zeroShare[c];
    out[c] = sum;
  }
}

// The run's scratch: per channel the zero point's share, a row of zero-point codes, each
// pixel's tap pointers and one pixel's (with the repeated first tap), each part on its own
// cache line, at these offsets.
struct ScratchLayout {
  size_t padding, listed, tapRows, end;
};

inline size_t line(size_t bytes) { return (bytes + 63) / 64 * 64; }

ScratchLayout layoutOf(uint32_t channels, uint32_t depth, uint32_t pixels, uint32_t taps) {
  ScratchLayout l;
  l.padding = line(uint64_t{channels} * sizeof(int32_t));
  l.listed = l.padding + line(depth);
  l.tapRows = l.listed + line(uint64_t{pixels} * taps * sizeof(const uint8_t*));
  l.end = l.tapRows + line((uint64_t{taps} + 1) * sizeof(const uint8_t*));
  return l;
}

void runPairs(const DepthwiseFilter& filter, const DepthwiseRun& run, int32_t* out, uint8_t* scratch) {
  const ConvGeometry& g = *run.g;
  const uint32_t taps = filter.taps, channels = filter.channels;
  const uint32_t slots = (taps + 1) / 2 * 2;
  const ScratchLayout l = layoutOf(channels, g.inDepth, run.count, taps);
  int32_t* zeroShare = reinterpret_cast<int32_t*>(scratch);
  uint8_t* padding = scratch + l.padding;
  const uint8_t** listed = reinterpret_cast<const uint8_t**>(scratch + l.listed);
  const uint8_t** tapRows = reinterpret_cast<const uint8_t**>(scratch + l.tapRows);
  for (uint32_t c = 0; c < channels; ++c) zeroShare[c] = run.dataZero * filter.weightSums[c];
  std::memset(padding, run.dataZero, g.inDepth);
  listDepthwiseTaps(run, padding, listed);
  Paired f;
  f.pairs = (taps + 1) / 2;
  f.channels = channels;
  f.w = filter.packed.as<int16_t>();
  f.zeroShare = zeroShare;
  const uint32_t blocks16 = channels / 16 * 16;
  const uint32_t blocks8 = channels / 8 * 8;
  for (uint32_t p = 0; p < run.count; ++p) {
    std::memcpy(tapRows, listed + uint64_t{p} * taps, taps * sizeof(const uint8_t*));
    if (slots > taps) tapRows[taps] = tapRows[0];  // its weight is zero
    int32_t* dst = out + uint64_t{p} * channels;
    for (uint32_t c = 0; c < blocks16; c += 16) depthwiseBlock<false>(tapRows, f, c, dst);
    if (blocks8 > blocks16) depthwiseBlock<true>(tapRows, f, blocks16, dst);
    depthwiseTail(tapRows, f, blocks8, dst);
  }
}

size_t scratchPairs(const DepthwiseFilter& filter, const ConvGeometry& g, uint32_t pixels) {
  return layoutOf(filter.channels, g.inDepth, pixels, filter.taps).end;
}

}  // namespace

const DepthwisePath kDepthwiseAvx2 = {Isa::kAvx2, "avx2", packPairs, unpackPairs, runPairs, scratchPairs};

}  // namespace osprin

#endif
