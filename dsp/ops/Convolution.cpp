// Convolutions to 32-bit accumulators, and the two steps that follow them in a chain:
// per-channel scaling and the bias addition. Fully connected layers (FullyConnected.cpp) run
// as 1x1 convolutions over their rows.
//
// An accumulator is the sum of (input code - input zero point) x (filter code - filter zero
// point); its real value is that sum times input scale times filter scale, so the result's
// range is [-2^31 s, 2^31 s] with s = input scale x filter scale and no rounding happens
// before the requantization. Zero points are taken out once per run (the filter is widened to
// 16 bits minus its zero point, the input code minus its zero point as each product is listed),
// so the inner loop over a block of output channels is a plain multiply-add the compiler
// vectorizes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Kernels.h"
#include "KernelSupport.h"
#include "WeightViews.h"

#if OSPRIN_HAS_AVX2_PATH
#include <immintrin.h>
#endif

namespace osprin {

namespace {

// Inputs of a convolution and depthwise convolution node.
enum : size_t { kData = 0, kFilter = 1, kDataMin = 2, kFilterMin = 4, kStride = 6 };

// Products of two codes minus zero points are at most 255 x 255; this many of them always fit
// in an int32 before the running sum moves to 64 bits.
constexpr uint32_t kRowsPerInt32Block = 32000;

struct ConvGeometry {
  uint32_t batches = 0, inHeight = 0, inWidth = 0, inDepth = 0;
  uint32_t filterHeight = 0, filterWidth = 0, outDepth = 0, multiplier = 1;
  uint32_t strideHeight = 1, strideWidth = 1;
  WindowAxis rows, cols;
};

// The filter's codes as a convolution reads them: H x W x I x O as the node describes it, or
// the host's O x H x W x I that prepare lets a plain convolution read in place of a transpose.
// Signed codes are flipped to unsigned ones as they are read, which is what the cast to
// unsigned codes would have made of them.
struct FilterCodes {
  const uint8_t* data = nullptr;
  bool channelRows = false;  // O x H x W x I: each output channel's taps in one row
  uint8_t flip = 0;          // 0x80 for signed codes

  uint8_t code(uint8_t stored) const { return static_cast<uint8_t>(stored ^ flip); }
};

// The filter's extents in the H x W x I x O order the geometry is read in.
Shape4 tapsByChannelShape(const Shape4& filter, bool channelRows) {
  if (!channelRows) return filter;
  return Shape4{{filter.dims[1], filter.dims[2], filter.dims[3], filter.dims[0]}};
}

// The extents of data and filter (H x W x I x O; for depthwise I x multiplier in the last axis).
bool readExtents(const Shape4& data, const Shape4& filter, bool depthwise, ConvGeometry& g,
                 std::string& why) {
  g.batches = data.dims[kBatches];
  g.inHeight = data.dims[kHeight];
  g.inWidth = data.dims[kWidth];
  g.inDepth = data.dims[kDepth];
  g.filterHeight = filter.dims[0];
  g.filterWidth = filter.dims[1];
  if (filter.dims[2] != g.inDepth) {
    return refuse(why, "the filter has " + std::to_string(filter.dims[2]) +
                           " input channels, the data " + std::to_string(g.inDepth));
  }
  g.multiplier = depthwise ? filter.dims[3] : 1;
  g.outDepth = depthwise ? g.inDepth * filter.dims[3] : filter.dims[3];
  return true;
}

bool windowAxes(uint32_t padding, ConvGeometry& g, std::string& why) {
  return windowAxis(g.inHeight, g.filterHeight, g.strideHeight, 1, padding, g.rows, why) &&
         windowAxis(g.inWidth, g.filterWidth, g.strideWidth, 1, padding, g.cols, why);
}

bool readGeometry(const std::vector<const Tensor*>& in, uint32_t padding, bool depthwise,
                  ConvGeometry& g, std::string& why, bool channelRows = false) {
  return readExtents(in[kData]->shape, tapsByChannelShape(in[kFilter]->shape, channelRows),
                     depthwise, g, why) &&
         readWindowShape(*in[kStride], "stride", g.strideHeight, g.strideWidth, why) &&
         windowAxes(padding, g, why);
}

bool shapeOfConvolutionKind(ShapeArgs& args, bool depthwise) {
  for (size_t i = kDataMin; i < kStride; ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  if (!expectElementSize(args, kData, 1, "8-bit data") ||
      !expectElementSize(args, kFilter, 1, "8-bit filter")) {
    return false;
  }
  ConvGeometry g;
  if (!readGeometry(args.in, args.padding, depthwise, g, args.why)) return false;
  setOutputsWithRanges(args, Shape4{{g.batches, g.rows.output, g.cols.output, g.outDepth}}, 4);
  return true;
}

struct ConvRanges {
  QuantRange data, filter;
};

bool readConvRanges(KernelArgs& args, ConvRanges& r) {
  return read8BitRange(args, kDataMin, r.data) && read8BitRange(args, kFilterMin, r.filter);
}

// The filter's codes minus its zero point, in the filter's own layout.
std::vector<int16_t> centredFilter(const Tensor& filter, int32_t zeroPoint) {
  const uint64_t count = filter.elements();
  std::vector<int16_t> centred(count);
  for (uint64_t i = 0; i < count; ++i) {
    centred[i] = static_cast<int16_t>(static_cast<int32_t>(filter.data[i]) - zeroPoint);
  }
  return centred;
}

// The filter's codes minus its zero point in [taps][outDepth] order, from either layout.
std::vector<int16_t> centredFilter(const FilterCodes& filter, int32_t zeroPoint, uint32_t taps,
                                   uint32_t outDepth) {
  std::vector<int16_t> centred(uint64_t{taps} * outDepth);
  if (!filter.channelRows) {
    for (uint64_t i = 0; i < centred.size(); ++i) {
      centred[i] = static_cast<int16_t>(static_cast<int32_t>(filter.code(filter.data[i])) - zeroPoint);
    }
    return centred;
  }
  for (uint32_t o = 0; o < outDepth; ++o) {
    const uint8_t* row = filter.data + uint64_t{o} * taps;
    for (uint32_t t = 0; t < taps; ++t) {
      centred[uint64_t{t} * outDepth + o] =
          static_cast<int16_t>(static_cast<int32_t>(filter.code(row[t])) - zeroPoint);
    }
  }
  return centred;
}

// The depthwise sum: per output channel, centred input codes times their weights, in an int32
// block flushed into 64-bit totals before it could overflow.
class Accumulator {
 public:
  explicit Accumulator(uint32_t channels) : block_(channels), total_(channels) {}

  void clear() {
    std::fill(block_.begin(), block_.end(), 0);
    std::fill(total_.begin(), total_.end(), 0);
    rows_ = 0;
  }

  // Adds (pixel[o / multiplier] - zero) * weights[o] into channel o: one window tap.
  void addTap(const uint8_t* pixel, int32_t zero, uint32_t multiplier, const int16_t* weights) {
    int32_t* block = block_.data();
    const size_t n = block_.size();
    if (multiplier == 1) {
      for (size_t o = 0; o < n; ++o) block[o] += (static_cast<int32_t>(pixel[o]) - zero) * weights[o];
    } else {
      for (size_t i = 0, o = 0; o < n; ++i) {
        const int32_t x = static_cast<int32_t>(pixel[i]) - zero;
        for (uint32_t j = 0; j < multiplier; ++j, ++o) block[o] += x * weights[o];
      }
    }
    if (++rows_ == kRowsPerInt32Block) flush();
  }

  void store(uint8_t* out) {
    flush();
    for (size_t o = 0; o < total_.size(); ++o) {
      const int32_t value = saturate32(total_[o]);
      std::memcpy(out + o * sizeof(int32_t), &value, sizeof value);
    }
  }

 private:
  void flush() {
    for (size_t o = 0; o < block_.size(); ++o) {
      total_[o] += block_[o];
      block_[o] = 0;
    }
    rows_ = 0;
  }

  std::vector<int32_t> block_;
  std::vector<int64_t> total_;
  uint32_t rows_ = 0;
};

// The products one output pixel sums: each centred input code
// and the weight row (of one weight per output channel) it scales. Zero codes add nothing and
// are left out. Kept across pixels so its storage is reused.
struct PixelRows {
  std::vector<int32_t> x;
  std::vector<uint32_t> row;

  void clear() {
    x.clear();
    row.clear();
  }
  void add(int32_t value, uint32_t weightRow) {
    if (value == 0) return;
    x.push_back(value);
    row.push_back(weightRow);
  }
};

// Output channels are summed kLanes at a time so the running sums stay in registers while the
// products stream past; int32 sums move to 64 bits every kRowsPerInt32Block products.
constexpr uint32_t kLanes = 16;

template <uint32_t Lanes>
void sumLanes(const PixelRows& p, size_t start, size_t end, const int16_t* weights, uint32_t width,
              uint32_t lanes, int64_t total[kLanes]) {
  int32_t acc[kLanes] = {};
  const uint32_t n = Lanes == 0 ? lanes : Lanes;
  for (size_t k = start; k < end; ++k) {
    const int16_t* w = weights + uint64_t{p.row[k]} * width;
    const int32_t x = p.x[k];
    for (uint32_t l = 0; l < n; ++l) acc[l] += x * w[l];
  }
  for (uint32_t l = 0; l < n; ++l) total[l] += acc[l];
}

// out[o] = sum over k of x[k] * weights[row[k]][o], saturated to int32, for o < width.
void dotRows(const PixelRows& p, const int16_t* weights, uint32_t width, uint8_t* out) {
  const size_t n = p.x.size();
  for (uint32_t first = 0; first < width; first += kLanes) {
    const uint32_t lanes = std::min(kLanes, width - first);
    int64_t total[kLanes] = {};
    for (size_t start = 0; start < n || start == 0; start += kRowsPerInt32Block) {
      const size_t end = std::min(n, start + kRowsPerInt32Block);
      if (lanes == kLanes) sumLanes<kLanes>(p, start, end, weights + first, width, lanes, total);
      else sumLanes<0>(p, start, end, weights + first, width, lanes, total);
      if (end == n) break;
    }
    for (uint32_t l = 0; l < lanes; ++l) {
      const int32_t value = saturate32(total[l]);
      std::memcpy(out + (uint64_t{first} + l) * sizeof(int32_t), &value, sizeof value);
    }
  }
}

// The first and one-past-last window taps that fall inside the input, for an output position.
struct TapSpan {
  uint32_t first = 0, last = 0;
  int64_t origin = 0;  // input position of tap 0
};

TapSpan tapsInside(uint32_t outIndex, uint32_t stride, int64_t padBefore, uint32_t taps,
                   uint32_t input) {
  TapSpan span;
  span.origin = static_cast<int64_t>(outIndex) * stride - padBefore;
  const int64_t first = std::max<int64_t>(0, -span.origin);
  const int64_t last = std::min<int64_t>(taps, static_cast<int64_t>(input) - span.origin);
  span.first = static_cast<uint32_t>(std::min<int64_t>(first, taps));
  span.last = static_cast<uint32_t>(std::max<int64_t>(last, span.first));
  return span;
}

#if OSPRIN_HAS_AVX2_PATH
// A faster path for processors with 256-bit integer vectors: a blocked matrix product of the
// listed input codes of a few pixels by the filter, two taps per 16-bit multiply-add. The sums
// are the same integers as the portable path's, so the results are identical; it is used only
// when every sum fits an int32 (at most kRowsPerInt32Block taps), where the portable path's
// 64-bit totals never saturate either.

// Weights of taps 2j and 2j+1 side by side for each output channel, channels rounded up to a
// whole block: [pairs][width][2]. Missing taps and channels are zero, so they add nothing.
constexpr uint32_t kBlockChannels = 16;
constexpr uint32_t kTilePixels = 4;
constexpr uint32_t kChunkPixels = 64;

struct PairedFilter {
  uint32_t pairs = 0, width = 0;
  std::unique_ptr<int16_t[]> w;  // every element written by pairFilter: no zero-fill first
};

PairedFilter emptyPairs(uint32_t taps, uint32_t outDepth) {
  PairedFilter f;
  f.pairs = (taps + 1) / 2;
  f.width = (outDepth + kBlockChannels - 1) / kBlockChannels * kBlockChannels;
  f.w.reset(new int16_t[uint64_t{f.pairs} * f.width * 2]);
  return f;
}

// Widens, centres and pairs in one pass over the 8-bit codes: sixteen channels of two filter
// rows at a time, interleaved byte by byte and then widened, are the pairs of those channels.
__attribute__((target("avx2"))) void pairTapsByChannel(const FilterCodes& filter,
                                                       int32_t zeroPoint, uint32_t taps,
                                                       uint32_t outDepth, PairedFilter& f) {
  const uint32_t blocks = outDepth / 16 * 16;
  const __m256i zero = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  const __m128i flip = _mm_set1_epi8(static_cast<char>(filter.flip));
  // Stored codes that read as the zero point.
  const std::vector<uint8_t> zeroRow(outDepth, filter.code(static_cast<uint8_t>(zeroPoint)));
  for (uint32_t j = 0; j < f.pairs; ++j) {
    const uint8_t* first = filter.data + uint64_t{2 * j} * outDepth;
    // A missing second tap reads zero-point codes, which centre to the zero weight.
    const uint8_t* second = 2 * j + 1 < taps ? first + outDepth : zeroRow.data();
    int16_t* dst = f.w.get() + uint64_t{j} * f.width * 2;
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
__attribute__((target("avx2"))) inline __m128i unpackLo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
__attribute__((target("avx2"))) inline __m128i unpackHi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
__attribute__((target("avx2"))) inline __m128i unpackLo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
__attribute__((target("avx2"))) inline __m128i unpackHi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
__attribute__((target("avx2"))) inline __m128i unpackLo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
__attribute__((target("avx2"))) inline __m128i unpackHi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
__attribute__((target("avx2"))) inline __m256i unpackLo16(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
__attribute__((target("avx2"))) inline __m256i unpackHi16(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
__attribute__((target("avx2"))) inline __m256i unpackLo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
__attribute__((target("avx2"))) inline __m256i unpackHi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
__attribute__((target("avx2"))) inline __m256i unpackLo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
__attribute__((target("avx2"))) inline __m256i unpackHi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }

// Eight rows of eight 16-bit words to eight columns: out[j] holds word j of every row (in
// each 128-bit lane on its own).
template <typename V>
__attribute__((target("avx2"))) inline void transposeWords8(const V r[8], V out[8]) {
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
__attribute__((target("avx2"))) inline void storePairs(int16_t* dst, __m128i codes, __m256i zero) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_sub_epi16(_mm256_cvtepu8_epi16(codes), zero));
}

// The same pairs from the host's order, where the two taps of a pair are already side by side
// in their channel's row: as 16-bit words, eight rows by sixteen pairs (two lanes of eight) are
// transposed into sixteen pairs of eight channels, then widened; a last run of eight pairs
// takes one lane. Pairs are filled a run at a time across every channel, so the stores stay
// within a few rows of the result. Channels and taps outside whole blocks are paired one by one.
__attribute__((target("avx2"))) void pairChannelRows(const FilterCodes& filter,
                                                     int32_t zeroPoint, uint32_t taps,
                                                     uint32_t outDepth, PairedFilter& f) {
  const uint32_t channelBlocks = outDepth / 8 * 8;
  const uint32_t wholePairs = taps / 16 * 8;  // pairs inside whole 16-tap loads
  const __m256i zero = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(filter.flip));
  const uint64_t pairStride = uint64_t{f.width} * 2;
  for (uint32_t j = 0; j < wholePairs;) {
    const bool twoLanes = j + 16 <= wholePairs;
    for (uint32_t o = 0; o < channelBlocks; o += 8) {
      const uint8_t* rows = filter.data + uint64_t{o} * taps + 2 * j;
      int16_t* dst = f.w.get() + j * pairStride + uint64_t{o} * 2;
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
    int16_t* dst = f.w.get() + j * pairStride;
    for (uint32_t o = j < wholePairs ? channelBlocks : 0; o < outDepth; ++o) {
      dst[uint64_t{o} * 2] = centred(o, 2 * j);
      dst[uint64_t{o} * 2 + 1] = centred(o, 2 * j + 1);
    }
    std::fill(dst + uint64_t{outDepth} * 2, dst + pairStride, int16_t{0});  // missing channels
  }
}

PairedFilter pairFilter(const FilterCodes& filter, int32_t zeroPoint, uint32_t taps,
                        uint32_t outDepth) {
  PairedFilter f = emptyPairs(taps, outDepth);
  if (filter.channelRows) pairChannelRows(filter, zeroPoint, taps, outDepth, f);
  else pairTapsByChannel(filter, zeroPoint, taps, outDepth, f);
  return f;
}

inline int32_t loadPair(const int16_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out rows (of outDepth int32 sums) for kTilePixels listed pixels; rows past `pixels` are
// computed over zeros and not stored.
__attribute__((target("avx2"))) void multiplyTile(const int16_t* x, uint32_t xStride,
                                                  uint32_t pixels, const PairedFilter& f,
                                                  uint32_t first, uint32_t outDepth,
                                                  uint8_t* out) {
  __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00;
  __m256i a20 = a00, a21 = a00, a30 = a00, a31 = a00;
  const int16_t* w = f.w.get() + uint64_t{first} * 2;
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
      uint8_t* dst = out + (uint64_t{p} * outDepth + first) * sizeof(int32_t);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), sums[p][0]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), sums[p][1]);
    }
    return;
  }
  for (uint32_t p = 0; p < pixels; ++p) {
    int32_t row[kBlockChannels];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), sums[p][0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 8), sums[p][1]);
    std::memcpy(out + (uint64_t{p} * outDepth + first) * sizeof(int32_t), row,
                lanes * sizeof(int32_t));
  }
}

// One pixel's centred input codes in filter-row order, zero where a tap falls in the padding.
// Compiled for the processors the blocked path runs on, so the widening loop uses 256-bit
// vectors.
__attribute__((target("avx2"))) void listPixel(const Tensor& data, int32_t dataZero,
                                               const ConvGeometry& g, uint32_t b, uint32_t oy,
                                               uint32_t ox, int16_t* row) {
  const TapSpan ys = tapsInside(oy, g.strideHeight, g.rows.padBefore, g.filterHeight, g.inHeight);
  const TapSpan xs = tapsInside(ox, g.strideWidth, g.cols.padBefore, g.filterWidth, g.inWidth);
  const uint32_t inDepth = g.inDepth;
  if (xs.first == 0 && xs.last == g.filterWidth) {
    // The window's row lies inside: its taps are one run of filterWidth x inDepth codes.
    const uint64_t run = uint64_t{g.filterWidth} * inDepth;
    for (uint32_t ky = 0; ky < g.filterHeight; ++ky) {
      int16_t* dst = row + ky * run;
      if (ky < ys.first || ky >= ys.last) {
        std::fill(dst, dst + run, int16_t{0});
        continue;
      }
      const uint64_t iy = static_cast<uint64_t>(ys.origin + ky);
      const uint8_t* codes = data.data + ((b * uint64_t{g.inHeight} + iy) * g.inWidth +
                                          static_cast<uint64_t>(xs.origin)) * inDepth;
      for (uint64_t c = 0; c < run; ++c) dst[c] = static_cast<int16_t>(static_cast<int32_t>(codes[c]) - dataZero);
    }
    return;
  }
  for (uint32_t ky = 0; ky < g.filterHeight; ++ky) {
    for (uint32_t kx = 0; kx < g.filterWidth; ++kx) {
      int16_t* dst = row + (uint64_t{ky} * g.filterWidth + kx) * inDepth;
      if (ky < ys.first || ky >= ys.last || kx < xs.first || kx >= xs.last) {
        std::fill(dst, dst + inDepth, int16_t{0});
        continue;
      }
      const uint64_t iy = static_cast<uint64_t>(ys.origin + ky);
      const uint64_t ix = static_cast<uint64_t>(xs.origin + kx);
      const uint8_t* pixel = data.data + ((b * uint64_t{g.inHeight} + iy) * g.inWidth + ix) * inDepth;
      for (uint32_t c = 0; c < inDepth; ++c) {
        dst[c] = static_cast<int16_t>(static_cast<int32_t>(pixel[c]) - dataZero);
      }
    }
  }
}

// Pixels are listed a chunk at a time so one block of the filter stays in the first-level
// cache while every tile of the chunk passes over it.
void convolveBlocked(const Tensor& data, int32_t dataZero, const FilterCodes& filter,
                     int32_t filterZero, const ConvGeometry& g, Tensor& out) {
  const uint32_t taps = g.filterHeight * g.filterWidth * g.inDepth;
  const PairedFilter f = pairFilter(filter, filterZero, taps, g.outDepth);
  const uint32_t stride = f.pairs * 2;
  std::vector<int16_t> listed(uint64_t{kChunkPixels} * stride, 0);
  const uint64_t perImage = uint64_t{g.rows.output} * g.cols.output;
  const uint64_t total = perImage * g.batches;
  for (uint64_t start = 0; start < total; start += kChunkPixels) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkPixels, total - start));
    for (uint32_t p = 0; p < count; ++p) {
      const uint64_t index = start + p;
      const uint64_t inImage = index % perImage;
      listPixel(data, dataZero, g, static_cast<uint32_t>(index / perImage),
                static_cast<uint32_t>(inImage / g.cols.output),
                static_cast<uint32_t>(inImage % g.cols.output), listed.data() + uint64_t{p} * stride);
    }
    const uint32_t tiles = (count + kTilePixels - 1) / kTilePixels;
    std::fill(listed.begin() + uint64_t{count} * stride,
              listed.begin() + uint64_t{tiles} * kTilePixels * stride, int16_t{0});
    uint8_t* dst = out.data + start * g.outDepth * sizeof(int32_t);
    for (uint32_t first = 0; first < g.outDepth; first += kBlockChannels) {
      for (uint32_t t = 0; t < tiles; ++t) {
        const uint32_t p = t * kTilePixels;
        multiplyTile(listed.data() + uint64_t{p} * stride, stride, std::min(kTilePixels, count - p), f,
                     first, g.outDepth, dst + uint64_t{p} * g.outDepth * sizeof(int32_t));
      }
    }
  }
}

bool blockedPathApplies(const ConvGeometry& g) {
  return avx2PathsEnabled() && uint64_t{g.filterHeight} * g.filterWidth * g.inDepth <= kRowsPerInt32Block;
}
#endif

// Pads fall outside the input and are real zeros: they add nothing, so only the taps inside
// are visited.
void convolvePortable(const Tensor& data, int32_t dataZero, const std::vector<int16_t>& filter,
              const ConvGeometry& g, Tensor& out) {
  PixelRows rows;
  const uint32_t inDepth = g.inDepth;
  uint8_t* dst = out.data;
  for (uint32_t b = 0; b < g.batches; ++b) {
    for (uint32_t oy = 0; oy < g.rows.output; ++oy) {
      const TapSpan ys = tapsInside(oy, g.strideHeight, g.rows.padBefore, g.filterHeight, g.inHeight);
      for (uint32_t ox = 0; ox < g.cols.output; ++ox) {
        const TapSpan xs = tapsInside(ox, g.strideWidth, g.cols.padBefore, g.filterWidth, g.inWidth);
        rows.clear();
        for (uint32_t ky = ys.first; ky < ys.last; ++ky) {
          const uint64_t iy = static_cast<uint64_t>(ys.origin + ky);
          for (uint32_t kx = xs.first; kx < xs.last; ++kx) {
            const uint64_t ix = static_cast<uint64_t>(xs.origin + kx);
            const uint8_t* pixel = data.data + ((b * uint64_t{g.inHeight} + iy) * g.inWidth + ix) * inDepth;
            const uint32_t tapRow = (ky * g.filterWidth + kx) * inDepth;
            for (uint32_t c = 0; c < inDepth; ++c) {
              rows.add(static_cast<int32_t>(pixel[c]) - dataZero, tapRow + c);
            }
          }
        }
        dotRows(rows, filter.data(), g.outDepth, dst);
        dst += uint64_t{g.outDepth} * sizeof(int32_t);
      }
    }
  }
}

void convolve(const Tensor& data, int32_t dataZero, const FilterCodes& filter, int32_t filterZero,
              const ConvGeometry& g, Tensor& out) {
#if OSPRIN_HAS_AVX2_PATH
  if (blockedPathApplies(g)) {
    convolveBlocked(data, dataZero, filter, filterZero, g, out);
    return;
  }
#endif
  const uint32_t taps = g.filterHeight * g.filterWidth * g.inDepth;
  convolvePortable(data, dataZero, centredFilter(filter, filterZero, taps, g.outDepth), g, out);
}

// The taps of one output pixel that fall inside the input: where each one's input pixel and
// weights start.
struct DepthwiseTaps {
  std::vector<const uint8_t*> pixels;
  std::vector<const int16_t*> weights;
};

template <uint32_t Lanes>
void sumDepthwiseLanes(const DepthwiseTaps& taps, uint32_t first, uint32_t lanes, int32_t zero,
                       uint8_t* out) {
  int32_t acc[kLanes] = {};
  const uint32_t n = Lanes == 0 ? lanes : Lanes;
  for (size_t t = 0; t < taps.pixels.size(); ++t) {
    const uint8_t* p = taps.pixels[t] + first;
    const int16_t* w = taps.weights[t] + first;
    for (uint32_t l = 0; l < n; ++l) acc[l] += (static_cast<int32_t>(p[l]) - zero) * w[l];
  }
  std::memcpy(out + uint64_t{first} * sizeof(int32_t), acc, n * sizeof(int32_t));
}

// With one output channel per input channel and a window of fewer taps than could overflow
// an int32, each block of channels sums over the window in registers.
bool depthwiseFitsRegisters(const ConvGeometry& g) {
  return g.multiplier == 1 && uint64_t{g.filterHeight} * g.filterWidth <= kRowsPerInt32Block;
}

#if OSPRIN_HAS_AVX2_PATH
// Depthwise on processors with 256-bit integer vectors: channels in lanes and window taps in
// pairs, so one 16-bit multiply-add takes two taps of eight channels. Input codes enter as
// they are (0..255) and the filter's zero-point-free weights scale them; the zero point's share,
// zero x (sum of the channel's weights), is taken off at the end. Taps in the padding read a
// row of zero-point codes, whose share that subtraction cancels exactly, so border pixels take
// the same loop as interior ones. Every partial sum stays within int32 (at most
// kRowsPerInt32Block taps of 255 x 255), so the sums are the portable path's integers.
struct PairedDepthwiseFilter {
  uint32_t pairs = 0, channels = 0;
  std::vector<int16_t> w;           // [pair][channel][2]: taps 2j and 2j+1 side by side
  std::vector<int32_t> zeroShare;   // per channel: data zero point x sum of its weights
};

PairedDepthwiseFilter pairDepthwiseFilter(const std::vector<int16_t>& centred, uint32_t taps,
                                          uint32_t channels, int32_t dataZero) {
  PairedDepthwiseFilter f;
  f.pairs = (taps + 1) / 2;
  f.channels = channels;
  f.w.assign(uint64_t{f.pairs} * channels * 2, 0);
  f.zeroShare.assign(channels, 0);
  for (uint32_t t = 0; t < taps; ++t) {
    const int16_t* src = centred.data() + uint64_t{t} * channels;
    int16_t* dst = f.w.data() + uint64_t{t / 2} * channels * 2 + (t % 2);
    for (uint32_t c = 0; c < channels; ++c) {
      dst[uint64_t{c} * 2] = src[c];
      f.zeroShare[c] += dataZero * src[c];
    }
  }
  return f;
}

// Sixteen (or, with Half, eight) channels from `first` of one output pixel, stored in their
// places of the pixel's row of sums `out`.
template <bool Half>
__attribute__((target("avx2"))) inline void depthwiseBlock(const uint8_t* const* taps,
                                                           const PairedDepthwiseFilter& f,
                                                           uint32_t first, uint8_t* out) {
  __m256i low = _mm256_setzero_si256(), high = low;
  const int16_t* w = f.w.data() + uint64_t{first} * 2;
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
  const int32_t* share = f.zeroShare.data() + first;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + uint64_t{first} * 4),
                      _mm256_sub_epi32(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(share))));
  if (!Half) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + uint64_t{first} * 4 + 32),
                        _mm256_sub_epi32(high, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(share + 8))));
  }
}

// The channels past the last block of eight, one at a time.
void depthwiseTail(const uint8_t* const* taps, const PairedDepthwiseFilter& f, uint32_t first,
                   uint8_t* out) {
  for (uint32_t c = first; c < f.channels; ++c) {
    int32_t sum = 0;
    for (uint32_t t = 0; t < 2 * f.pairs; ++t) {
      sum += taps[t][c] * f.w[(uint64_t{t / 2} * f.channels + c) * 2 + t % 2];
    }
    sum -= f.zeroShare[c];
    std::memcpy(out + uint64_t{c} * sizeof sum, &sum, sizeof sum);
  }
}

__attribute__((target("avx2"))) void convolveDepthwiseAvx2(const Tensor& data, int32_t dataZero,
                                                           const std::vector<int16_t>& filter,
                                                           const ConvGeometry& g, Tensor& out) {
  const uint32_t taps = g.filterHeight * g.filterWidth;
  const PairedDepthwiseFilter f = pairDepthwiseFilter(filter, taps, g.outDepth, dataZero);
  const std::vector<uint8_t> padding(g.inDepth, static_cast<uint8_t>(dataZero));
  // An odd window's last pair reads its first tap twice; the second weight is zero.
  std::vector<const uint8_t*> tapRows(uint64_t{f.pairs} * 2, padding.data());
  // Where each tap's pixel starts relative to the window's first one, for windows wholly inside.
  std::vector<uint64_t> tapOffsets(taps);
  for (uint32_t t = 0; t < taps; ++t) {
    tapOffsets[t] = (uint64_t{t / g.filterWidth} * g.inWidth + t % g.filterWidth) * g.inDepth;
  }
  uint8_t* dst = out.data;
  const uint32_t blocks16 = g.outDepth / 16 * 16;
  const uint32_t blocks8 = g.outDepth / 8 * 8;
  for (uint32_t b = 0; b < g.batches; ++b) {
    for (uint32_t oy = 0; oy < g.rows.output; ++oy) {
      const TapSpan ys = tapsInside(oy, g.strideHeight, g.rows.padBefore, g.filterHeight, g.inHeight);
      for (uint32_t ox = 0; ox < g.cols.output; ++ox) {
        const TapSpan xs = tapsInside(ox, g.strideWidth, g.cols.padBefore, g.filterWidth, g.inWidth);
        const bool interior = ys.first == 0 && ys.last == g.filterHeight && xs.first == 0 &&
                              xs.last == g.filterWidth;
        if (interior) {
          const uint8_t* origin =
              data.data + ((b * uint64_t{g.inHeight} + static_cast<uint64_t>(ys.origin)) * g.inWidth +
                           static_cast<uint64_t>(xs.origin)) * g.inDepth;
          for (uint32_t t = 0; t < taps; ++t) tapRows[t] = origin + tapOffsets[t];
        }
        for (uint32_t ky = 0; ky < g.filterHeight && !interior; ++ky) {
          const bool rowInside = ky >= ys.first && ky < ys.last;
          const uint64_t iy = static_cast<uint64_t>(ys.origin + ky);
          for (uint32_t kx = 0; kx < g.filterWidth; ++kx) {
            const bool inside = rowInside && kx >= xs.first && kx < xs.last;
            const uint64_t ix = static_cast<uint64_t>(xs.origin + kx);
            tapRows[uint64_t{ky} * g.filterWidth + kx] =
                inside ? data.data + ((b * uint64_t{g.inHeight} + iy) * g.inWidth + ix) * g.inDepth
                       : padding.data();
          }
        }
        if (taps % 2 == 1) tapRows[taps] = tapRows[0];
        for (uint32_t c = 0; c < blocks16; c += 16) depthwiseBlock<false>(tapRows.data(), f, c, dst);
        if (blocks8 > blocks16) depthwiseBlock<true>(tapRows.data(), f, blocks16, dst);
        depthwiseTail(tapRows.data(), f, blocks8, dst);
        dst += uint64_t{g.outDepth} * sizeof(int32_t);
      }
    }
  }
}
#endif

void convolveDepthwise(const Tensor& data, int32_t dataZero, const std::vector<int16_t>& filter,
                       const ConvGeometry& g, Tensor& out) {
#if OSPRIN_HAS_AVX2_PATH
  if (avx2PathsEnabled() && depthwiseFitsRegisters(g)) {
    convolveDepthwiseAvx2(data, dataZero, filter, g, out);
    return;
  }
#endif
  Accumulator acc(g.outDepth);
  DepthwiseTaps taps;
  const bool inRegisters = depthwiseFitsRegisters(g);
  uint8_t* dst = out.data;
  for (uint32_t b = 0; b < g.batches; ++b) {
    for (uint32_t oy = 0; oy < g.rows.output; ++oy) {
      const TapSpan ys = tapsInside(oy, g.strideHeight, g.rows.padBefore, g.filterHeight, g.inHeight);
      for (uint32_t ox = 0; ox < g.cols.output; ++ox) {
        const TapSpan xs = tapsInside(ox, g.strideWidth, g.cols.padBefore, g.filterWidth, g.inWidth);
        taps.pixels.clear();
        taps.weights.clear();
        for (uint32_t ky = ys.first; ky < ys.last; ++ky) {
          const uint64_t iy = static_cast<uint64_t>(ys.origin + ky);
          for (uint32_t kx = xs.first; kx < xs.last; ++kx) {
            const uint64_t ix = static_cast<uint64_t>(xs.origin + kx);
            taps.pixels.push_back(data.data + ((b * uint64_t{g.inHeight} + iy) * g.inWidth + ix) * g.inDepth);
            taps.weights.push_back(filter.data() + (uint64_t{ky} * g.filterWidth + kx) * g.outDepth);
          }
        }
        if (inRegisters) {
          for (uint32_t first = 0; first < g.outDepth; first += kLanes) {
            const uint32_t lanes = std::min(kLanes, g.outDepth - first);
            if (lanes == kLanes) sumDepthwiseLanes<kLanes>(taps, first, lanes, dataZero, dst);
            else sumDepthwiseLanes<0>(taps, first, lanes, dataZero, dst);
          }
        } else {
          acc.clear();
          for (size_t t = 0; t < taps.pixels.size(); ++t) {
            acc.addTap(taps.pixels[t], dataZero, g.multiplier, taps.weights[t]);
          }
          acc.store(dst);
        }
        dst += uint64_t{g.outDepth} * sizeof(int32_t);
      }
    }
  }
}

// A plain convolution over the filter codes as `layout` describes them (its data pointer is
// taken from input 1); the range input keeps the unsigned codes' zero point in either case.
bool runPlainConvolution(KernelArgs& args, FilterCodes layout) {
  ConvRanges r;
  if (!readConvRanges(args, r)) return false;
  ConvGeometry g;
  if (!readGeometry(args.in, args.padding, false, g, args.why, layout.channelRows)) return false;
  layout.data = args.in[kFilter]->data;
  convolve(*args.in[kData], r.data.zeroPoint, layout, r.filter.zeroPoint, g, *args.out[0]);
  write32BitRange(*args.out[1], *args.out[2], r.data.scale * r.filter.scale);
  return true;
}

bool runDepthwise(KernelArgs& args) {
  ConvRanges r;
  if (!readConvRanges(args, r)) return false;
  ConvGeometry g;
  if (!readGeometry(args.in, args.padding, true, g, args.why)) return false;
  convolveDepthwise(*args.in[kData], r.data.zeroPoint,
                    centredFilter(*args.in[kFilter], r.filter.zeroPoint), g, *args.out[0]);
  write32BitRange(*args.out[1], *args.out[2], r.data.scale * r.filter.scale);
  return true;
}

}  // namespace

bool shapeOfConvolution(ShapeArgs& args) { return shapeOfConvolutionKind(args, false); }
bool runConvolution(KernelArgs& args) { return runPlainConvolution(args, FilterCodes{}); }
bool runConvolutionOverChannelRows(KernelArgs& args) {
  return runPlainConvolution(args, FilterCodes{nullptr, true, 0});
}
bool runConvolutionOverSignedChannelRows(KernelArgs& args) {
  return runPlainConvolution(args, FilterCodes{nullptr, true, 0x80});
}
bool shapeOfDepthwiseConvolution(ShapeArgs& args) { return shapeOfConvolutionKind(args, true); }
bool runDepthwiseConvolution(KernelArgs& args) { return runDepthwise(args); }

// Bias add: inputs accumulators, bias, accumulator range, bias range. The bias is brought to
// the accumulators' step once per channel; the result keeps the accumulators' range.
bool shapeOfBiasAdd32(ShapeArgs& args) {
  if (!expectElementSize(args, 0, 4, "32-bit values") ||
      !expectElementSize(args, 1, 4, "32-bit bias") || !expectScalarFloats(args, 2, "range")) {
    return false;
  }
  const uint32_t channels = args.in[0]->shape.dims[kDepth];
  const uint64_t biasCount = args.in[1]->elements();
  if (biasCount != channels && biasCount != 1) {
    return refuse(args.why, "the bias has " + std::to_string(biasCount) + " values for " +
                                std::to_string(channels) + " channels");
  }
  setOutputsWithRanges(args, args.in[0]->shape, 4);
  return true;
}

namespace {

// in + bias of one row of channels, saturated to int32, from index `first` of the row on.
void addBiasRowFrom(const uint8_t* in, const int64_t* bias, uint32_t first, uint32_t channels,
                    uint8_t* out) {
  for (uint32_t c = first; c < channels; ++c) {
    int32_t value;
    std::memcpy(&value, in + uint64_t{c} * sizeof value, sizeof value);
    value = saturate32(value + bias[c]);
    std::memcpy(out + uint64_t{c} * sizeof value, &value, sizeof value);
  }
}

#if OSPRIN_HAS_AVX2_PATH
// With every bias within int32, saturate32(in + bias) is a 32-bit add whose overflow (both
// operands of one sign, the sum of the other) is replaced by the bound of the operands' sign.
__attribute__((target("avx2"))) void addBiasAvx2(const uint8_t* in, const int32_t* bias,
                                                 const int64_t* wideBias, uint64_t rows,
                                                 uint32_t channels, uint8_t* out) {
  const uint32_t blocks = channels / 8 * 8;
  const __m256i largest = _mm256_set1_epi32(INT32_MAX);
  const uint64_t rowBytes = uint64_t{channels} * sizeof(int32_t);
  for (uint64_t r = 0; r < rows; ++r, in += rowBytes, out += rowBytes) {
    for (uint32_t c = 0; c < blocks; c += 8) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + c * 4));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bias + c));
      const __m256i sum = _mm256_add_epi32(a, b);
      const __m256i overflow =
          _mm256_srai_epi32(_mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(b, sum)), 31);
      const __m256i bound = _mm256_xor_si256(_mm256_srai_epi32(a, 31), largest);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c * 4),
                          _mm256_blendv_epi8(sum, bound, overflow));
    }
    addBiasRowFrom(in, wideBias, blocks, channels, out);
  }
}

bool fitsInt32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }
#endif

void addBias(const uint8_t* in, const std::vector<int64_t>& bias, uint64_t rows, uint8_t* out) {
  const uint32_t channels = static_cast<uint32_t>(bias.size());
#if OSPRIN_HAS_AVX2_PATH
  if (avx2PathsEnabled() && channels >= 8 && std::all_of(bias.begin(), bias.end(), fitsInt32)) {
    const std::vector<int32_t> narrow(bias.begin(), bias.end());
    addBiasAvx2(in, narrow.data(), bias.data(), rows, channels, out);
    return;
  }
#endif
  const uint64_t rowBytes = uint64_t{channels} * sizeof(int32_t);
  for (uint64_t r = 0; r < rows; ++r) {
    addBiasRowFrom(in + r * rowBytes, bias.data(), 0, channels, out + r * rowBytes);
  }
}

}  // namespace

bool runBiasAdd32(KernelArgs& args) {
  double step = 0.0, biasStep = 0.0;
  if (!read32BitStep(args, 2, step) || !read32BitStep(args, 4, biasStep)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& bias = *args.in[1];
  const uint32_t channels = in.shape.dims[kDepth];
  std::vector<int64_t> converted(channels);
  for (uint32_t c = 0; c < channels; ++c) {
    const int32_t b = bias.load<int32_t>(bias.elements() == 1 ? 0 : c);
    converted[c] = roundHalfAwayFromZero(stepsIn(b * biasStep, step));
  }
  const uint64_t rows = channels == 0 ? 0 : in.elements() / channels;
  addBias(in.data, converted, rows, args.out[0]->data);
  copyScalar(*args.in[2], *args.out[1]);
  copyScalar(*args.in[3], *args.out[2]);
  return true;
}

// Channel scale: accumulators made against a common filter scale are multiplied by each
// channel's share of it; the result keeps the accumulators' range.
bool shapeOfChannelScale32(ShapeArgs& args) {
  if (!expectElementSize(args, 0, 4, "32-bit values") ||
      !expectElementSize(args, 1, 4, "float channel scales") ||
      !expectScalarFloats(args, 2, "range")) {
    return false;
  }
  const uint32_t channels = args.in[0]->shape.dims[kDepth];
  if (args.in[1]->elements() != channels) {
    return refuse(args.why, "there are " + std::to_string(args.in[1]->elements()) +
                                " channel scales for " + std::to_string(channels) + " channels");
  }
  setOutputsWithRanges(args, args.in[0]->shape, 4);
  return true;
}

namespace {

// saturate32(round(in x factor)) of one row of channels from index `first` on.
void scaleRowFrom(const uint8_t* in, const double* factor, uint32_t first, uint32_t channels,
                  uint8_t* out) {
  for (uint32_t c = first; c < channels; ++c) {
    int32_t value;
    std::memcpy(&value, in + uint64_t{c} * sizeof value, sizeof value);
    value = saturate32(roundHalfAwayFromZero(value * factor[c]));
    std::memcpy(out + uint64_t{c} * sizeof value, &value, sizeof value);
  }
}

#if OSPRIN_HAS_AVX2_PATH
// Four channels at a time: the same double product; halves rounded away from zero as
// std::round does (the truncation, plus one toward the sign when at least half remains, both
// exact); then the int32 bounds. With finite factors there is no NaN to treat.
__attribute__((target("avx2"))) void scaleChannelsAvx2(const uint8_t* in, const double* factor,
                                                       uint64_t rows, uint32_t channels,
                                                       uint8_t* out) {
  const uint32_t blocks = channels / 4 * 4;
  const __m256d half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m256d lowest = _mm256_set1_pd(-2147483648.0), highest = _mm256_set1_pd(2147483647.0);
  const uint64_t rowBytes = uint64_t{channels} * sizeof(int32_t);
  for (uint64_t r = 0; r < rows; ++r, in += rowBytes, out += rowBytes) {
    for (uint32_t c = 0; c < blocks; c += 4) {
      const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c * 4));
      const __m256d product = _mm256_mul_pd(_mm256_cvtepi32_pd(values), _mm256_loadu_pd(factor + c));
      const __m256d whole = _mm256_round_pd(product, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m256d rest = _mm256_andnot_pd(signBit, _mm256_sub_pd(product, whole));
      const __m256d away = _mm256_or_pd(_mm256_and_pd(product, signBit), one);  // +-1
      const __m256d rounded =
          _mm256_add_pd(whole, _mm256_and_pd(_mm256_cmp_pd(rest, half, _CMP_GE_OQ), away));
      const __m256d bounded = _mm256_min_pd(_mm256_max_pd(rounded, lowest), highest);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * 4), _mm256_cvttpd_epi32(bounded));
    }
    scaleRowFrom(in, factor, blocks, channels, out);
  }
}
#endif

void scaleChannels(const uint8_t* in, const std::vector<double>& factor, uint64_t rows, uint8_t* out) {
  const uint32_t channels = static_cast<uint32_t>(factor.size());
#if OSPRIN_HAS_AVX2_PATH
  const auto finite = [](double f) { return std::isfinite(f); };
  if (avx2PathsEnabled() && channels >= 4 && std::all_of(factor.begin(), factor.end(), finite)) {
    scaleChannelsAvx2(in, factor.data(), rows, channels, out);
    return;
  }
#endif
  const uint64_t rowBytes = uint64_t{channels} * sizeof(int32_t);
  for (uint64_t r = 0; r < rows; ++r) {
    scaleRowFrom(in + r * rowBytes, factor.data(), 0, channels, out + r * rowBytes);
  }
}

}  // namespace

bool runChannelScale32(KernelArgs& args) {
  double step = 0.0;
  if (!read32BitStep(args, 2, step)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& scales = *args.in[1];
  const uint32_t channels = in.shape.dims[kDepth];
  std::vector<double> factor(channels);
  for (uint32_t c = 0; c < channels; ++c) factor[c] = scales.load<float>(c);
  const uint64_t rows = channels == 0 ? 0 : in.elements() / channels;
  scaleChannels(in.data, factor, rows, args.out[0]->data);
  copyScalar(*args.in[2], *args.out[1]);
  copyScalar(*args.in[3], *args.out[2]);
  return true;
}

// The convolution core shared with the convolution variants (ConvolutionVariants.cpp), which
// express dilated, grouped and transposed convolutions as plain ones over re-arranged data.
namespace {

bool plainGeometry(const Shape4& data, const Shape4& filter, uint32_t strideHeight,
                   uint32_t strideWidth, uint32_t padding, ConvGeometry& g, std::string& why) {
  if (!readExtents(data, filter, false, g, why)) return false;
  g.strideHeight = strideHeight;
  g.strideWidth = strideWidth;
  return windowAxes(padding, g, why);
}

}  // namespace

bool convolutionShape(const Shape4& data, const Shape4& filter, uint32_t strideHeight,
                      uint32_t strideWidth, uint32_t padding, Shape4& out, std::string& why) {
  ConvGeometry g;
  if (!plainGeometry(data, filter, strideHeight, strideWidth, padding, g, why)) return false;
  out = Shape4{{g.batches, g.rows.output, g.cols.output, g.outDepth}};
  return true;
}

bool convolveCentred(const Tensor& data, int32_t dataZero, const Tensor& filter,
                     int32_t filterZero, uint32_t strideHeight, uint32_t strideWidth,
                     uint32_t padding, Tensor& sums, std::string& why) {
  ConvGeometry g;
  if (!plainGeometry(data.shape, filter.shape, strideHeight, strideWidth, padding, g, why)) {
    return false;
  }
  convolve(data, dataZero, FilterCodes{filter.data}, filterZero, g, sums);
  return true;
}

}  // namespace osprin
