// The AVX-512 VNNI depthwise path: sixteen channels a register as 32-bit lanes, each holding a
// code (or a weight) in its low half and zero in its high half, so one vpdpwssd adds code x
// weight to every lane. A block's weights for a 3x3 window stay in registers while the output
// pixels of a chunk pass four at a time; other windows read their weights from the first-level
// cache.
#include "Depthwise.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

#include <algorithm>
#include <cstring>

namespace osprin {

namespace {

constexpr uint32_t kPixels = 4;

// [block of sixteen channels][tap][16] 32-bit lanes, zero past the channels.
bool packLanes(const FilterCodes& codes, uint32_t taps, uint32_t channels, int32_t filterZero,
               DepthwiseFilter& filter) {
  const uint32_t blocks = (channels + 15) / 16;
  if (!filter.packed.reset(uint64_t{blocks} * taps * 16 * sizeof(int32_t), filter.pool)) return false;
  uint32_t* w = filter.packed.as<uint32_t>();
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint32_t t = 0; t < taps; ++t) {
      uint32_t* dst = w + (uint64_t{b} * taps + t) * 16;
      for (uint32_t l = 0; l < 16; ++l) {
        const uint32_t c = b * 16 + l;
        const int32_t centred = c < channels ? codes.at(t, c, taps, channels) - filterZero : 0;
        dst[l] = static_cast<uint16_t>(static_cast<int16_t>(centred));
      }
    }
  }
  sumCentredWeights(codes, taps, channels, filterZero, filter.weightSums);
  return true;
}

OSPRIN_TARGET_AVX512 inline __m512i codes16(const uint8_t* p, __mmask16 mask) {
  return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, p));
}

OSPRIN_TARGET_AVX512 inline void store16(int32_t* dst, __m512i v, __mmask16 mask) {
  _mm512_mask_storeu_epi32(dst, mask, v);
}

// A block of sixteen channels from `first` over the run's pixels, the window's Taps weights
// held in registers.
template <uint32_t Taps>
OSPRIN_TARGET_AVX512 void blockHeld(const uint8_t* const* listed, uint32_t count, uint32_t first,
                                    const uint32_t* weights, __m512i zeroShare, __mmask16 mask,
                                    uint32_t channels, int32_t* out) {
  __m512i w[Taps];
  for (uint32_t t = 0; t < Taps; ++t) w[t] = _mm512_load_si512(weights + t * 16);
  uint32_t p = 0;
  for (; p + kPixels <= count; p += kPixels) {
    __m512i acc[kPixels];
    for (uint32_t k = 0; k < kPixels; ++k) acc[k] = _mm512_setzero_si512();
    for (uint32_t t = 0; t < Taps; ++t) {
      for (uint32_t k = 0; k < kPixels; ++k) {
        acc[k] = _mm512_dpwssd_epi32(acc[k], codes16(listed[(p + k) * Taps + t] + first, mask), w[t]);
      }
    }
    for (uint32_t k = 0; k < kPixels; ++k) {
      store16(out + uint64_t{p + k} * channels + first, _mm512_sub_epi32(acc[k], zeroShare), mask);
    }
  }
  for (; p < count; ++p) {
    __m512i acc = _mm512_setzero_si512();
    for (uint32_t t = 0; t < Taps; ++t) {
      acc = _mm512_dpwssd_epi32(acc, codes16(listed[p * Taps + t] + first, mask), w[t]);
    }
    store16(out + uint64_t{p} * channels + first, _mm512_sub_epi32(acc, zeroShare), mask);
  }
}

OSPRIN_TARGET_AVX512 void blockRead(const uint8_t* const* listed, uint32_t taps, uint32_t count,
                                    uint32_t first, const uint32_t* weights, __m512i zeroShare,
                                    __mmask16 mask, uint32_t channels, int32_t* out) {
  for (uint32_t p = 0; p < count; ++p) {
    __m512i acc = _mm512_setzero_si512();
    const uint8_t* const* tapRows = listed + uint64_t{p} * taps;
    for (uint32_t t = 0; t < taps; ++t) {
      acc = _mm512_dpwssd_epi32(acc, codes16(tapRows[t] + first, mask), _mm512_load_si512(weights + t * 16));
    }
    store16(out + uint64_t{p} * channels + first, _mm512_sub_epi32(acc, zeroShare), mask);
  }
}

OSPRIN_TARGET_AVX512 void runLanes(const DepthwiseFilter& f, const DepthwiseRun& run, int32_t* out,
                                   uint8_t* scratch) {
  const ConvGeometry& g = *run.g;
  uint8_t* padding = scratch;
  const uint8_t** listed = reinterpret_cast<const uint8_t**>(scratch + (uint64_t{g.inDepth} + 63) / 64 * 64);
  std::memset(padding, run.dataZero, g.inDepth);
  listDepthwiseTaps(run, padding, listed);
  const uint32_t blocks = (f.channels + 15) / 16;
  const __m512i dataZero = _mm512_set1_epi32(run.dataZero);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t first = b * 16;
    const uint32_t lanes = std::min<uint32_t>(16, f.channels - first);
    const __mmask16 mask = lanes == 16 ? 0xffff : static_cast<__mmask16>((1u << lanes) - 1);
    const __m512i zeroShare =
        _mm512_mullo_epi32(dataZero, _mm512_maskz_loadu_epi32(mask, f.weightSums.data() + first));
    const uint32_t* weights = f.packed.as<uint32_t>() + uint64_t{b} * f.taps * 16;
    if (f.taps == 9) blockHeld<9>(listed, run.count, first, weights, zeroShare, mask, f.channels, out);
    else blockRead(listed, f.taps, run.count, first, weights, zeroShare, mask, f.channels, out);
  }
}

size_t scratchLanes(const DepthwiseFilter& f, const ConvGeometry& g, uint32_t pixels) {
  return (uint64_t{g.inDepth} + 63) / 64 * 64 + uint64_t{pixels} * f.taps * sizeof(const uint8_t*);
}

}  // namespace

const DepthwisePath kDepthwiseAvx512Vnni = {Isa::kAvx512Vnni, "avx512vnni", packLanes, runLanes,
                                            scratchLanes};

}  // namespace osprin

#endif
