// The two steps between a convolution's sums and their requantization: per-channel scaling
// (sums made against a common filter scale, multiplied by each channel's share of it) and the
// bias addition. Both keep their input's 32-bit range. When prepare fuses them into the layer
// before them, their stage steps below record what they would do instead (StageSteps.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kernels.h"
#include "KernelSupport.h"
#include "StageSteps.h"

#if OSPRIN_HAS_AVX2_PATH
#include <immintrin.h>
#endif

namespace osprin {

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
OSPRIN_TARGET_AVX2 void addBiasAvx2(const uint8_t* in, const int32_t* bias,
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

void addBias([[maybe_unused]] Isa isa, const uint8_t* in, const std::vector<int64_t>& bias, uint64_t rows, uint8_t* out) {
  const uint32_t channels = static_cast<uint32_t>(bias.size());
#if OSPRIN_HAS_AVX2_PATH
  if (isaAllows(isa, Isa::kAvx2) && channels >= 8 && std::all_of(bias.begin(), bias.end(), fitsInt32)) {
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
  addBias(args.isa, in.data, converted, rows, args.out[0]->data);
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
OSPRIN_TARGET_AVX2 void scaleChannelsAvx2(const uint8_t* in, const double* factor,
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

void scaleChannels([[maybe_unused]] Isa isa, const uint8_t* in, const std::vector<double>& factor, uint64_t rows, uint8_t* out) {
  const uint32_t channels = static_cast<uint32_t>(factor.size());
#if OSPRIN_HAS_AVX2_PATH
  const auto finite = [](double f) { return std::isfinite(f); };
  if (isaAllows(isa, Isa::kAvx2) && channels >= 4 && std::all_of(factor.begin(), factor.end(), finite)) {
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
  scaleChannels(args.isa, in.data, factor, rows, args.out[0]->data);
  copyScalar(*args.in[2], *args.out[1]);
  copyScalar(*args.in[3], *args.out[2]);
  return true;
}

bool stageOfBiasAdd(KernelArgs& args, OutputStageBuilder& stage) {
  double step = 0.0, biasStep = 0.0;
  if (!read32BitStep(args, 2, step) || !read32BitStep(args, 4, biasStep)) return false;
  stage.bias = args.in[1];
  stage.sumStep = step;
  stage.biasStep = biasStep;
  copyScalar(*args.in[2], *args.out[1]);
  copyScalar(*args.in[3], *args.out[2]);
  return true;
}

bool stageOfChannelScale(KernelArgs& args, OutputStageBuilder& stage) {
  double step = 0.0;
  if (!read32BitStep(args, 2, step)) return false;
  stage.scales = args.in[1];
  copyScalar(*args.in[2], *args.out[1]);
  copyScalar(*args.in[3], *args.out[2]);
  return true;
}

}  // namespace osprin
