// Conversions between real and quantized values: quantize (float to 8-bit in a given range),
// dequantize (8-bit to float), requantize (32-bit accumulators to 8-bit in a given range),
// and the casts between signed and unsigned 8-bit, which keep the real range.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Kernels.h"
#include "KernelSupport.h"
#include "ShapeChecks.h"
#include "StageSteps.h"

#if OSPRIN_HAS_AVX2_PATH
#include <immintrin.h>
#endif

namespace osprin {

bool shapeOfQuantize(ShapeArgs& args) {
  if (!expectElementSize(args, 0, sizeof(float), "float values") ||
      !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

namespace {

#if OSPRIN_HAS_AVX2_PATH
// round(x) with halves away from zero, as std::round: the truncation, plus one toward the sign
// when at least half remains (both steps exact).
OSPRIN_TARGET_AVX2 inline __m256d roundHalfAway(__m256d x) {
  const __m256d signBit = _mm256_set1_pd(-0.0);
  const __m256d whole = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d rest = _mm256_andnot_pd(signBit, _mm256_sub_pd(x, whole));
  const __m256d away = _mm256_or_pd(_mm256_and_pd(x, signBit), _mm256_set1_pd(1.0));
  return _mm256_add_pd(whole, _mm256_and_pd(_mm256_cmp_pd(rest, _mm256_set1_pd(0.5), _CMP_GE_OQ), away));
}

// quantize8 of four floats as int32 codes before saturation: the same double quotient, NaN
// as zero, values clamped to +-1024 first (anything beyond saturates either way).
OSPRIN_TARGET_AVX2 inline __m128i quantizeFour(__m128 reals, __m256d scale, __m128i zero) {
  __m256d q = _mm256_div_pd(_mm256_cvtps_pd(reals), scale);
  q = _mm256_and_pd(q, _mm256_cmp_pd(q, q, _CMP_ORD_Q));
  q = _mm256_min_pd(_mm256_max_pd(q, _mm256_set1_pd(-1024.0)), _mm256_set1_pd(1024.0));
  return _mm_add_epi32(_mm256_cvttpd_epi32(roundHalfAway(q)), zero);
}

// Whole groups of eight floats; returns how many it converted.
OSPRIN_TARGET_AVX2 uint64_t quantizeAvx2(const uint8_t* in, const QuantRange& range,
                                                      uint64_t count, uint8_t* out) {
  const __m256d scale = _mm256_set1_pd(range.scale);
  const __m128i zero = _mm_set1_epi32(range.zeroPoint);
  const uint64_t whole8 = count / 8 * 8;
  for (uint64_t i = 0; i < whole8; i += 8) {
    const float* reals = reinterpret_cast<const float*>(in + i * sizeof(float));
    const __m128i low = quantizeFour(_mm_loadu_ps(reals), scale, zero);
    const __m128i high = quantizeFour(_mm_loadu_ps(reals + 4), scale, zero);
    const __m128i words = _mm_packs_epi32(low, high);  // within -1024..1279: exact
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
  return whole8;
}
#endif

}  // namespace

bool runQuantize(KernelArgs& args) {
  QuantRange range;
  if (!read8BitRange(args, 1, range)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  uint64_t done = 0;
#if OSPRIN_HAS_AVX2_PATH
  // The vector loop divides by the scale; a zero-width range has none (every value is code 0).
  if (isaAllows(args.isa, Isa::kAvx2) && range.scale != 0.0) done = quantizeAvx2(in.data, range, count, out.data);
#endif
  for (uint64_t i = done; i < count; ++i) out.data[i] = quantize8(in.load<float>(i), range);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

bool shapeOfDequantize(ShapeArgs& args) {
  if (!expectElementSize(args, 0, 1, "8-bit values") || !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  args.out[0] = TensorShape{args.in[0]->shape, sizeof(float)};
  return true;
}

bool runDequantize(KernelArgs& args) {
  QuantRange range;
  if (!read8BitRange(args, 1, range)) return false;
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  // Every one of the 256 codes has one real value: look them up instead of computing each.
  float table[256];
  for (int q = 0; q < 256; ++q) table[q] = static_cast<float>(dequantize8(static_cast<uint8_t>(q), range));
  const uint64_t count = out.elements();
  const uint8_t* codes = in.data;
  uint8_t* reals = out.data;
  for (uint64_t i = 0; i < count; ++i) std::memcpy(reals + i * sizeof(float), &table[codes[i]], sizeof(float));
  return true;
}

bool shapeOfRequantize32to8(ShapeArgs& args) {
  if (!expectElementSize(args, 0, sizeof(int32_t), "32-bit values") ||
      !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

namespace {

// The requantization is the output stage of no layer: its own stage, built once per range and
// kept in the node's state.
struct RequantizeState : NodeState {
  OutputStageRun run = nullptr;
  bool built = false;
  OutputStageBuilder recipe;
  OutputStage stage;
};

}  // namespace

bool prepareRequantize32to8(PrepareArgs& args) {
  auto state = std::make_unique<RequantizeState>();
  state->run = outputStagePath(args.isa);
  args.state = std::move(state);
  return true;
}

bool stageOfRequantize(KernelArgs& args, OutputStageBuilder& stage) {
  double inMin = 0.0, inMax = 0.0;
  if (!readScalarFloat(*args.in[1], inMin) || !readScalarFloat(*args.in[2], inMax) ||
      !stepOf32Bit(inMin, inMax, stage.step)) {
    args.why = "unusable 32-bit range [" + std::to_string(inMin) + ", " + std::to_string(inMax) +
               "] in inputs 1 and 2";
    return false;
  }
  if (!read8BitRange(args, 3, stage.range)) return false;
  stage.requantized = true;
  stage.outMin = stage.range.min;
  stage.outMax = stage.range.max;
  copyScalar(*args.in[3], *args.out[1]);
  copyScalar(*args.in[4], *args.out[2]);
  return true;
}

bool runRequantize32to8(KernelArgs& args) {
  OutputStageBuilder recipe;
  if (!stageOfRequantize(args, recipe)) return false;
  const uint64_t count = args.out[0]->elements();
  const int32_t* sums = reinterpret_cast<const int32_t*>(args.in[0]->data);
  auto* state = static_cast<RequantizeState*>(args.state);
  if (state == nullptr) {
    OutputStage stage;
    recipe.build(stage);
    outputStagePath(args.isa)(stage, sums, count, args.out[0]->data);
    return true;
  }
  if (!state->built || !recipe.sameAs(state->recipe)) {
    recipe.build(state->stage);
    state->recipe = recipe;
    state->built = true;
  }
  state->run(state->stage, sums, count, args.out[0]->data);
  return true;
}

bool shapeOfSignCast8(ShapeArgs& args) {
  if (!expectElementSize(args, 0, 1, "8-bit values") || !expectScalarFloats(args, 1, "range")) {
    return false;
  }
  set8BitOutputs(args, args.in[0]->shape);
  return true;
}

// Signed q - 128 and unsigned q are the same real value in the same range, and in two's
// complement that subtraction is a flip of the top bit, in either direction.
bool runSignCast8(KernelArgs& args) {
  const Tensor& in = *args.in[0];
  const Tensor& out = *args.out[0];
  const uint64_t count = out.elements();
  // Byte pointers of their own: through the tensors, every store could change the tensors'
  // pointers (bytes alias anything), so the loop would reload them and not vectorize.
  const uint8_t* from = in.data;
  uint8_t* to = out.data;
  for (uint64_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(from[i] ^ 0x80u);
  copyScalar(*args.in[1], *args.out[1]);
  copyScalar(*args.in[2], *args.out[2]);
  return true;
}

}  // namespace osprin
