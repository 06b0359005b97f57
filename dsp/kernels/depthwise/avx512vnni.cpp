// The AVX-512 VNNI depthwise path: sixteen channels a register as 32-bit lanes, each holding a
// code (or a weight) in its low half and zero in its high half, so one vpdpwssd adds code x
// weight to every lane. The run walks output pixels row by row, reading each tap straight from
// the input row under it (taps in the padding read a row of zero-point codes); a 3x3 window's
// weights stay in registers while four output pixels are summed at once, each input column
// loaded once for the four.
// Each pixel's sums end either stored or, with the output stage fused, as codes from the
// stage applied in the registers (Epilogue512.h).
#include "Depthwise.h"

#if OSPRIN_HAS_X86_PATHS
#include <immintrin.h>

OSPRIN_QUIET_AVX512_HEADERS

#include <algorithm>
#include <cstring>

#include "Accumulate512.h"
#include "Epilogue512.h"

namespace osprin {

namespace {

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

void unpackLanes(const DepthwiseFilter& f, const FilterCodes& layout, uint8_t* out) {
  const uint32_t* w = f.packed.as<uint32_t>();
  storeCodes(layout, f.taps, f.channels, out, [&](uint32_t t, uint32_t c) {
    return uncentred(static_cast<int16_t>(w[(uint64_t{c / 16} * f.taps + t) * 16 + c % 16]), f.filterZero);
  });
}

// One run over a block of sixteen channels: where its inputs and outputs are.
struct BlockRun {
  const ConvGeometry* g;
  const uint32_t* weights;    // the block's taps
  const uint8_t* zeros;       // zero-point codes, a pixel of them
  __m512i shift;              // added to every sum: -zero point x weight sums (+ the stage's offsets)
  __mmask16 lanes;            // the block's channels
  uint32_t first;             // its first channel
  const EpilogueLanes512* stage;  // codes through the stage, or sums
  uint8_t* codes;             // of the run's first pixel
  int32_t* sums;
};

// The input rows under one output row: each window row's first pixel, and the step to the
// next pixel (0 for a row in the padding, which reads the zero-point codes throughout).
struct WindowRows {
  const uint8_t* row[64];
  uint64_t step[64];
};

OSPRIN_TARGET_AVX512 inline __m512i codes16(const uint8_t* p, __mmask16 mask) {
  return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, p));
}

OSPRIN_TARGET_AVX512 inline void store16(uint8_t* dst, __m128i codes, __mmask16 lanes) {
  if (lanes == 0xffff) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), codes);
  else _mm_mask_storeu_epi8(dst, lanes, codes);
}

// Stores the sums (or codes) of N pixels from pixel p of the run, given in acc.
template <int N>
OSPRIN_TARGET_AVX512 inline void storePixels(const BlockRun& r, uint64_t p, const __m512i* acc) {
  const uint32_t channels = r.g->outDepth;
  if (r.stage == nullptr) {
    for (int i = 0; i < N; ++i) {
      int32_t* dst = r.sums + (p + i) * channels + r.first;
      const __m512i sum = _mm512_add_epi32(acc[i], r.shift);
      if (r.lanes == 0xffff) _mm512_storeu_si512(dst, sum);
      else _mm512_mask_storeu_epi32(dst, r.lanes, sum);
    }
    return;
  }
  __m512i levels[4];
  for (int i = 0; i < 4; ++i) {
    levels[i] = i < N ? epilogueLevels(*r.stage, _mm512_add_epi32(acc[i], r.shift)) : _mm512_setzero_si512();
  }
  // Pixel i's sixteen codes are bytes 16 i of the packed codes.
  const __m512i codes = epilogueCodes(*r.stage, levels[0], levels[1], levels[2], levels[3]);
  uint8_t* dst = r.codes + p * channels + r.first;
  store16(dst, _mm512_castsi512_si128(codes), r.lanes);
  if (N > 1) store16(dst + channels, _mm512_extracti32x4_epi32(codes, 1), r.lanes);
  if (N > 2) store16(dst + 2 * channels, _mm512_extracti32x4_epi32(codes, 2), r.lanes);
  if (N > 3) store16(dst + 3 * channels, _mm512_extracti32x4_epi32(codes, 3), r.lanes);
}

// One pixel at output column x, any window, taps outside the image reading the zero points.
OSPRIN_TARGET_AVX512 inline void onePixel(const BlockRun& r, const WindowRows& w, uint32_t x, uint64_t p) {
  const ConvGeometry& g = *r.g;
  const int64_t origin = int64_t{x} * g.strideWidth - g.cols.padBefore;
  __m512i acc = _mm512_setzero_si512();
  for (uint32_t ky = 0; ky < g.filterHeight; ++ky) {
    for (uint32_t kx = 0; kx < g.filterWidth; ++kx) {
      const int64_t ix = origin + kx;
      const uint8_t* pixel = ix < 0 || ix >= g.inWidth ? r.zeros : w.row[ky] + static_cast<uint64_t>(ix) * w.step[ky];
      acc = dotAddPairs(acc, codes16(pixel + (pixel == r.zeros ? 0 : r.first), r.lanes),
                                _mm512_load_si512(r.weights + (ky * g.filterWidth + kx) * 16));
    }
  }
  storePixels<1>(r, p, &acc);
}

// N pixels from output column x with a 3x3 window at stride S, its weights in registers: each
// window row's columns are loaded once for all N pixels (with `Border`, the columns outside the
// image read the zero points). Fewer than three pixels keep one sum per window row, so that no
// chain of nine dependent multiply-adds sets the pace.
template <int N, int S, bool Border>
OSPRIN_TARGET_AVX512 inline void pixels3x3(const BlockRun& r, const WindowRows& w, const __m512i* weights,
                                           uint32_t x, uint64_t p) {
  constexpr int kColumns = (N - 1) * S + 3;
  constexpr int kChains = N >= 3 ? 1 : 3;
  const ConvGeometry& g = *r.g;
  const int64_t origin = int64_t{x} * S - g.cols.padBefore;
  __m512i acc[N][kChains];
  for (int i = 0; i < N; ++i) {
    for (int c = 0; c < kChains; ++c) acc[i][c] = _mm512_setzero_si512();
  }
  for (uint32_t ky = 0; ky < 3; ++ky) {
    const uint64_t step = w.step[ky];
    const uint8_t* row = w.row[ky] + (step == 0 ? 0 : r.first);
    __m512i column[kColumns];
    for (int j = 0; j < kColumns; ++j) {
      const int64_t ix = origin + j;
      const bool outside = Border && (ix < 0 || ix >= static_cast<int64_t>(g.inWidth));
      column[j] = codes16(outside ? r.zeros : row + static_cast<uint64_t>(ix) * step, r.lanes);
    }
    for (int kx = 0; kx < 3; ++kx) {
      for (int i = 0; i < N; ++i) {
        __m512i& sum = acc[i][ky % kChains];
        sum = dotAddPairs(sum, column[i * S + kx], weights[ky * 3 + kx]);
      }
    }
  }
  __m512i total[N];
  for (int i = 0; i < N; ++i) {
    total[i] = acc[i][0];
    for (int c = 1; c < kChains; ++c) total[i] = _mm512_add_epi32(total[i], acc[i][c]);
  }
  storePixels<N>(r, p, total);
}

// Pixels [x0, x1) of a row with a 3x3 window at stride S: fours inside the image, the rest
// (borders, a last one to three) with the columns checked. Inside are the pixels [a, b).
template <int S>
OSPRIN_TARGET_AVX512 void row3x3(const BlockRun& r, const WindowRows& w, uint32_t x0, uint32_t x1, uint32_t a,
                                 uint32_t b, uint64_t p) {
  __m512i weights[9];
  for (uint32_t t = 0; t < 9; ++t) weights[t] = _mm512_load_si512(r.weights + t * 16);
  uint32_t x = x0;
  const auto bordered = [&](uint32_t until) OSPRIN_TARGET_AVX512 {
    for (; x + 4 <= until; x += 4) pixels3x3<4, S, true>(r, w, weights, x, p + (x - x0));
    switch (until - x) {
      case 3: pixels3x3<3, S, true>(r, w, weights, x, p + (x - x0)); break;
      case 2: pixels3x3<2, S, true>(r, w, weights, x, p + (x - x0)); break;
      case 1: pixels3x3<1, S, true>(r, w, weights, x, p + (x - x0)); break;
      default: break;
    }
    x = until;
  };
  bordered(a);
  for (; x + 4 <= b; x += 4) pixels3x3<4, S, false>(r, w, weights, x, p + (x - x0));
  bordered(x1);
}

// Output pixels [x0, x1) of output row (batch, y), the first of them pixel p of the run.
OSPRIN_TARGET_AVX512 void rowSegment(const BlockRun& r, uint32_t batch, uint32_t y, uint32_t x0, uint32_t x1,
                                     uint64_t p, const uint8_t* data) {
  const ConvGeometry& g = *r.g;
  WindowRows w;
  for (uint32_t ky = 0; ky < g.filterHeight; ++ky) {
    const int64_t iy = int64_t{y} * g.strideHeight - g.rows.padBefore + ky;
    if (iy < 0 || iy >= g.inHeight) {
      w.row[ky] = r.zeros;
      w.step[ky] = 0;
    } else {
      w.row[ky] = data + (uint64_t{batch} * g.inHeight + static_cast<uint64_t>(iy)) * g.inWidth * g.inDepth;
      w.step[ky] = g.inDepth;
    }
  }
  // The columns whose window lies inside the image's width.
  const int64_t pad = g.cols.padBefore;
  const int64_t inside0 = pad <= 0 ? 0 : (pad + g.strideWidth - 1) / g.strideWidth;
  const int64_t lastFit = static_cast<int64_t>(g.inWidth) - g.filterWidth + pad;
  const int64_t inside1 = lastFit < 0 ? 0 : lastFit / g.strideWidth + 1;
  const uint32_t a = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(inside0, x0), x1));
  const uint32_t b = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(inside1, a), x1));
  const bool threeByThree = g.filterHeight == 3 && g.filterWidth == 3;
  if (threeByThree && g.strideWidth == 1) return row3x3<1>(r, w, x0, x1, a, b, p);
  if (threeByThree && g.strideWidth == 2) return row3x3<2>(r, w, x0, x1, a, b, p);
  for (uint32_t x = x0; x < x1; ++x) onePixel(r, w, x, p + (x - x0));
}

// Scratch: the zero-point pixel, then the per-channel shifts.
size_t shiftsAt(const ConvGeometry& g) { return (uint64_t{g.inDepth} + 63) / 64 * 64; }

OSPRIN_TARGET_AVX512 void runRows(const DepthwiseFilter& f, const DepthwiseRun& run, const EpilogueForm* form,
                                  uint8_t* codes, int32_t* sums, uint8_t* scratch) {
  const ConvGeometry& g = *run.g;
  uint8_t* zeros = scratch;
  int32_t* shifts = reinterpret_cast<int32_t*>(scratch + shiftsAt(g));
  std::memset(zeros, run.dataZero, g.inDepth);
  const uint32_t end = std::min(run.channelEnd, f.channels);
  for (uint32_t c = run.channelFirst; c < end; ++c) {
    // Wrapped: with a fitting form the true u = sum + offset fits an int32.
    const uint32_t share = static_cast<uint32_t>(run.dataZero) * static_cast<uint32_t>(f.weightSums[c]);
    shifts[c] = static_cast<int32_t>((form != nullptr ? static_cast<uint32_t>(form->offset[c]) : 0u) - share);
  }
  EpilogueLanes512 lanes;
  if (form != nullptr) lanes = epilogueLanes512(*form);
  for (uint32_t first = run.channelFirst; first < end; first += 16) {
    const uint32_t count = std::min<uint32_t>(16, end - first);
    BlockRun r;
    r.g = &g;
    r.weights = f.packed.as<uint32_t>() + uint64_t{first / 16} * f.taps * 16;
    r.zeros = zeros;
    r.lanes = count == 16 ? 0xffff : static_cast<__mmask16>((1u << count) - 1);
    r.shift = _mm512_maskz_loadu_epi32(r.lanes, shifts + first);
    r.first = first;
    r.stage = form != nullptr ? &lanes : nullptr;
    r.codes = codes;
    r.sums = sums;
    // The run's pixels, one output row's stretch at a time.
    uint64_t p = 0;
    while (p < run.count) {
      const PixelAt at = pixelAt(g, run.first + p);
      const uint32_t stretch = static_cast<uint32_t>(std::min<uint64_t>(g.cols.output - at.col, run.count - p));
      rowSegment(r, at.batch, at.row, at.col, at.col + stretch, p, run.data);
      p += stretch;
    }
  }
}

void runSums(const DepthwiseFilter& f, const DepthwiseRun& run, int32_t* out, uint8_t* scratch) {
  runRows(f, run, nullptr, nullptr, out, scratch);
}

void runCodes(const DepthwiseFilter& f, const DepthwiseRun& run, const EpilogueForm& form, uint8_t* out,
              uint8_t* scratch) {
  runRows(f, run, &form, out, nullptr, scratch);
}

size_t scratchRows(const DepthwiseFilter& f, const ConvGeometry& g, uint32_t) {
  return shiftsAt(g) + (uint64_t{f.channels} + 63) / 64 * 64 * sizeof(int32_t);
}

}  // namespace

const DepthwisePath kDepthwiseAvx512Vnni = {Isa::kAvx512Vnni, "avx512vnni", packLanes, unpackLanes, runSums,
                                            scratchRows, runCodes};

}  // namespace osprin

#endif
