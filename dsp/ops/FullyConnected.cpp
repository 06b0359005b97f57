// Fully connected layers to 32-bit accumulators: the data is a list of rows of N values
// (whatever its extents) and the weights are laid out N x U, so each row gives U accumulators.
// The rows are the pixels of a 1x1 convolution over a one-row image, and run as one.
//
// Constant weights usually arrive as U x N instead (see WeightViews.h): each accumulator is
// then a dot product of a data row with one unit's contiguous weights, computed in place from
// the 8-bit codes. Both give the same integers: the sum of (data code - zero point) x (weight
// code - zero point) in 64 bits, taken in int32 blocks that cannot overflow, saturated to int32.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Kernels.h"
#include "KernelSupport.h"
#include "WeightViews.h"

#if OSPRIN_HAS_AVX2_PATH
#include <immintrin.h>
#endif

namespace osprin {

namespace {

// Inputs: data, weights, data range, weights range.
enum : size_t { kData = 0, kWeights = 1, kDataMin = 2, kWeightsMin = 4 };

// The caller padded already: no padding.
constexpr uint32_t kNoPadding = 0;

// How the weights input is laid out: as the node describes it, or one row per unit.
enum class WeightLayout { kInputsByUnits, kUnitsByInputs };

struct DenseGeometry {
  uint64_t rows = 0;
  uint32_t inputs = 0, units = 0;
};

bool readDenseGeometry(const std::vector<const Tensor*>& in, WeightLayout layout,
                       DenseGeometry& g, std::string& why) {
  const Shape4& weights = in[kWeights]->shape;
  if (weights.dims[0] != 1 || weights.dims[1] != 1) {
    return refuse(why, "the weights must be a matrix (1x1xNxU)");
  }
  const bool byUnits = layout == WeightLayout::kUnitsByInputs;
  g.inputs = byUnits ? weights.dims[3] : weights.dims[2];
  g.units = byUnits ? weights.dims[2] : weights.dims[3];
  const uint64_t count = in[kData]->elements();
  if (g.inputs == 0 || count % g.inputs != 0) {
    return refuse(why, "the data's " + std::to_string(count) + " values are not rows of " +
                           std::to_string(g.inputs));
  }
  g.rows = count / g.inputs;
  if (g.rows > UINT32_MAX) return refuse(why, "too many rows");
  return true;
}

// ---- Dot products over unit rows -----------------------------------------------------------

// Centred codes are within -255..255, so a product is at most 255 x 255 in size and this many
// of them always fit in an int32 (the convolution's bound); it is a whole number of vector
// steps, so only the last block of a row has a tail.
constexpr uint32_t kStep = 16;
constexpr uint32_t kInputsPerInt32Block = 32000;
static_assert(kInputsPerInt32Block % kStep == 0, "blocks are whole vector steps");

// The data rows minus their zero point as 16-bit values, each row padded with zeros to a whole
// number of vector steps: padded inputs multiply whatever weight code they meet by zero. This
// is the only copy a run makes, of the data, never of the weights.
struct CentredRows {
  uint32_t rows = 0, inputs = 0, stride = 0;
  std::vector<int16_t> x;

  CentredRows(const Tensor& data, int32_t zero, uint32_t rowCount, uint32_t n)
      : rows(rowCount), inputs(n), stride((n + kStep - 1) / kStep * kStep),
        x(uint64_t{rowCount} * stride, 0) {
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* src = data.data + uint64_t{r} * inputs;
      int16_t* dst = x.data() + uint64_t{r} * stride;
      for (uint32_t i = 0; i < inputs; ++i) dst[i] = static_cast<int16_t>(src[i] - zero);
    }
  }
  const int16_t* row(uint32_t r) const { return x.data() + uint64_t{r} * stride; }
};

// A weight code as an integer: unsigned codes as they are; signed ones as their signed value,
// with the zero point moved down by 128 (the cast to unsigned adds 128 to every code).
template <bool SignedCodes>
inline int32_t weightCode(uint8_t code) {
  return SignedCodes ? static_cast<int32_t>(static_cast<int8_t>(code)) : static_cast<int32_t>(code);
}

template <bool SignedCodes>
inline int32_t weightZero(int32_t zeroPoint) {
  return SignedCodes ? zeroPoint - 128 : zeroPoint;
}

inline void storeSum(uint8_t* out, uint64_t index, int64_t total) {
  const int32_t value = saturate32(total);
  std::memcpy(out + index * sizeof(int32_t), &value, sizeof value);
}

// The reference loop, which the compiler vectorizes: one accumulator per (row, unit).
template <bool SignedCodes>
void dotUnitRowsPortable(const CentredRows& x, const uint8_t* weights, uint32_t units,
                         int32_t weightZeroPoint, uint8_t* out) {
  const uint32_t n = x.inputs;
  const int32_t zero = weightZero<SignedCodes>(weightZeroPoint);
  for (uint32_t r = 0; r < x.rows; ++r) {
    const int16_t* xr = x.row(r);
    for (uint32_t u = 0; u < units; ++u) {
      const uint8_t* w = weights + uint64_t{u} * n;
      int64_t total = 0;
      for (uint32_t begin = 0; begin < n; begin += kInputsPerInt32Block) {
        const uint32_t end = std::min(n, begin + kInputsPerInt32Block);
        int32_t acc = 0;
        for (uint32_t i = begin; i < end; ++i) acc += xr[i] * (weightCode<SignedCodes>(w[i]) - zero);
        total += acc;
      }
      storeSum(out, uint64_t{r} * units + u, total);
    }
  }
}

#if OSPRIN_HAS_AVX2_PATH
// On processors with 256-bit integer vectors: sixteen weight codes widened to 16 bits in a
// register, centred, and multiplied with sixteen centred data values in pairs. A tile of
// R rows by U units shares each widened weight vector across its rows and each data vector
// across its units. Same integers as the portable loop.

template <bool SignedCodes>
__attribute__((target("avx2"))) inline __m256i centredWeights(const uint8_t* codes, __m256i zero) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
  const __m256i wide = SignedCodes ? _mm256_cvtepi8_epi16(bytes) : _mm256_cvtepu8_epi16(bytes);
  return _mm256_sub_epi16(wide, zero);
}

__attribute__((target("avx2"))) inline int64_t sumLanes(__m256i v) {
  int32_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), v);
  int64_t sum = 0;
  for (int32_t lane : lanes) sum += lane;
  return sum;
}

// One step of a tile: sixteen codes of each of U units against sixteen data values of each of
// R rows.
template <int R, int U, bool SignedCodes>
__attribute__((target("avx2"))) inline void multiplyStep(const uint8_t* const codes[U],
                                                         const int16_t* const xr[R], uint32_t i,
                                                         __m256i zero, __m256i acc[R][U]) {
  __m256i wc[U];
  for (int u = 0; u < U; ++u) wc[u] = centredWeights<SignedCodes>(codes[u], zero);
  for (int r = 0; r < R; ++r) {
    const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr[r] + i));
    for (int u = 0; u < U; ++u) acc[r][u] = _mm256_add_epi32(acc[r][u], _mm256_madd_epi16(xv, wc[u]));
  }
}

// Adds to total[r][u] the sum over inputs [begin, end) of rows row0.. and units unit0.., where
// begin is a whole number of steps and only the row's last block may end inside a step.
template <int R, int U, bool SignedCodes>
__attribute__((target("avx2"))) void dotTile(const CentredRows& x, uint32_t row0,
                                             const uint8_t* weights, uint32_t unit0,
                                             int32_t zeroPoint, uint32_t begin, uint32_t end,
                                             int64_t total[R][U]) {
  const uint32_t n = x.inputs;
  const __m256i zero = _mm256_set1_epi16(static_cast<int16_t>(zeroPoint));
  const uint8_t* w[U];
  for (int u = 0; u < U; ++u) w[u] = weights + uint64_t{unit0 + u} * n;
  const int16_t* xr[R];
  for (int r = 0; r < R; ++r) xr[r] = x.row(row0 + r);
  __m256i acc[R][U];
  for (int r = 0; r < R; ++r) {
    for (int u = 0; u < U; ++u) acc[r][u] = _mm256_setzero_si256();
  }
  const uint8_t* codes[U];
  uint32_t i = begin;
  for (; i + kStep <= end; i += kStep) {
    for (int u = 0; u < U; ++u) codes[u] = w[u] + i;
    multiplyStep<R, U, SignedCodes>(codes, xr, i, zero, acc);
  }
  if (i < end) {
    // The last codes of a row, copied so the load stays inside the weights; the data past the
    // row's end is zero, so whatever the copy holds there adds nothing.
    uint8_t tail[U][kStep] = {};
    for (int u = 0; u < U; ++u) {
      std::memcpy(tail[u], w[u] + i, end - i);
      codes[u] = tail[u];
    }
    multiplyStep<R, U, SignedCodes>(codes, xr, i, zero, acc);
  }
  for (int r = 0; r < R; ++r) {
    for (int u = 0; u < U; ++u) total[r][u] += sumLanes(acc[r][u]);
  }
}

template <int R, int U, bool SignedCodes>
void dotTileRows(const CentredRows& x, uint32_t row0, const uint8_t* weights, uint32_t unit0,
                 uint32_t units, int32_t zeroPoint, uint8_t* out) {
  int64_t total[R][U] = {};
  for (uint32_t begin = 0; begin < x.inputs; begin += kInputsPerInt32Block) {
    const uint32_t end = std::min(x.inputs, begin + kInputsPerInt32Block);
    dotTile<R, U, SignedCodes>(x, row0, weights, unit0, zeroPoint, begin, end, total);
  }
  for (int r = 0; r < R; ++r) {
    for (int u = 0; u < U; ++u) storeSum(out, uint64_t{row0 + r} * units + unit0 + u, total[r][u]);
  }
}

// Rows R at a time; units in tiles as wide as the registers allow for R rows, then one by one.
template <int R, bool SignedCodes>
void dotRowGroup(const CentredRows& x, uint32_t row0, const uint8_t* weights, uint32_t units,
                 int32_t zeroPoint, uint8_t* out) {
  constexpr int kUnitTile = R == 1 ? 4 : 2;
  uint32_t u = 0;
  for (; u + kUnitTile <= units; u += kUnitTile) {
    dotTileRows<R, kUnitTile, SignedCodes>(x, row0, weights, u, units, zeroPoint, out);
  }
  for (; u < units; ++u) dotTileRows<R, 1, SignedCodes>(x, row0, weights, u, units, zeroPoint, out);
}

template <bool SignedCodes>
void dotUnitRowsAvx2(const CentredRows& x, const uint8_t* weights, uint32_t units,
                     int32_t weightZeroPoint, uint8_t* out) {
  const int32_t zero = weightZero<SignedCodes>(weightZeroPoint);
  constexpr uint32_t kRowTile = 4;
  uint32_t r = 0;
  for (; r + kRowTile <= x.rows; r += kRowTile) {
    dotRowGroup<kRowTile, SignedCodes>(x, r, weights, units, zero, out);
  }
  switch (x.rows - r) {
    case 3: dotRowGroup<3, SignedCodes>(x, r, weights, units, zero, out); break;
    case 2: dotRowGroup<2, SignedCodes>(x, r, weights, units, zero, out); break;
    case 1: dotRowGroup<1, SignedCodes>(x, r, weights, units, zero, out); break;
    default: break;
  }
}
#endif

template <bool SignedCodes>
void dotUnitRows(const CentredRows& x, const uint8_t* weights, uint32_t units,
                 int32_t weightZeroPoint, uint8_t* out) {
#if OSPRIN_HAS_AVX2_PATH
  if (avx2PathsEnabled()) {
    dotUnitRowsAvx2<SignedCodes>(x, weights, units, weightZeroPoint, out);
    return;
  }
#endif
  dotUnitRowsPortable<SignedCodes>(x, weights, units, weightZeroPoint, out);
}

template <bool SignedCodes>
bool runOverUnitRows(KernelArgs& args) {
  QuantRange data, weights;
  if (!read8BitRange(args, kDataMin, data) || !read8BitRange(args, kWeightsMin, weights)) {
    return false;
  }
  DenseGeometry g;
  if (!readDenseGeometry(args.in, WeightLayout::kUnitsByInputs, g, args.why)) return false;
  const Tensor& w = *args.in[kWeights];
  if (w.elementSize != 1 || w.bytes < uint64_t{g.units} * g.inputs) {
    return refuse(args.why, "the weights do not hold " + std::to_string(g.units) + " rows of " +
                                std::to_string(g.inputs) + " codes");
  }
  const CentredRows x(*args.in[kData], data.zeroPoint, static_cast<uint32_t>(g.rows), g.inputs);
  dotUnitRows<SignedCodes>(x, w.data, g.units, weights.zeroPoint, args.out[0]->data);
  write32BitRange(*args.out[1], *args.out[2], data.scale * weights.scale);
  return true;
}

}  // namespace

bool shapeOfFullyConnected(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit data") ||
      !expectElementSize(args, kWeights, 1, "8-bit weights") ||
      !expectScalarFloats(args, kDataMin, "range")) {
    return false;
  }
  DenseGeometry g;
  if (!readDenseGeometry(args.in, WeightLayout::kInputsByUnits, g, args.why)) return false;
  setOutputsWithRanges(args, Shape4{{1, 1, static_cast<uint32_t>(g.rows), g.units}}, 4);
  return true;
}

bool runFullyConnected(KernelArgs& args) {
  QuantRange data, weights;
  if (!read8BitRange(args, kDataMin, data) || !read8BitRange(args, kWeightsMin, weights)) {
    return false;
  }
  DenseGeometry g;
  if (!readDenseGeometry(args.in, WeightLayout::kInputsByUnits, g, args.why)) return false;
  Tensor rows = *args.in[kData];
  rows.shape = Shape4{{1, 1, static_cast<uint32_t>(g.rows), g.inputs}};
  if (!convolveCentred(rows, data.zeroPoint, *args.in[kWeights], weights.zeroPoint, 1, 1,
                       kNoPadding, *args.out[0], args.why)) {
    return false;
  }
  write32BitRange(*args.out[1], *args.out[2], data.scale * weights.scale);
  return true;
}

bool runFullyConnectedOverUnitRows(KernelArgs& args) { return runOverUnitRows<false>(args); }
bool runFullyConnectedOverSignedUnitRows(KernelArgs& args) { return runOverUnitRows<true>(args); }

}  // namespace osprin
