// The output stage four sums at a time on NEON: the channel scale in double lanes (vrndaq
// rounds halves away from zero, as the portable loop's std::round), then the integer form of
// bias and requantization, the clamp and a narrowing store; a stage without the integer form
// takes the portable loop.
#include "OutputStage.h"

#if OSPRIN_HAS_NEON_PATHS
#include <arm_neon.h>

#include <cstring>

namespace osprin {

namespace {

// Bounding the rounded products to the int32 range before converting keeps vmovn_s64 lossless: it
// takes only the low 32 bits, so an unbounded 3e9 would wrap to a negative sum instead of stopping
// at 2147483647.
inline int32x4_t scaleFour(int32x4_t v, const double* scale) {
  const float64x2_t lo = vmulq_f64(vcvtq_f64_s64(vmovl_s32(vget_low_s32(v))), vld1q_f64(scale));
  const float64x2_t hi = vmulq_f64(vcvtq_f64_s64(vmovl_high_s32(v)), vld1q_f64(scale + 2));
  const float64x2_t low = vdupq_n_f64(-2147483648.0), high = vdupq_n_f64(2147483647.0);
  const int64x2_t a = vcvtq_s64_f64(vminq_f64(vmaxq_f64(vrndaq_f64(lo), low), high));
  const int64x2_t b = vcvtq_s64_f64(vminq_f64(vmaxq_f64(vrndaq_f64(hi), low), high));
  return vcombine_s32(vmovn_s64(a), vmovn_s64(b));
}

struct Lanes {
  uint32x2_t multiplier;
  uint64x2_t addend;
  int64x2_t shift;  // negative: a right shift
  int32x4_t base, low, high;
};

// Bounding each sum to its channel's sumLow..sumHigh has to come first, since the multiplier works
// on the unsigned sum plus offset. The 64-bit product is shifted down to a level, and base turns
// levels into codes ahead of the final bounds.
inline void store4(const Lanes& k, int32x4_t v, int32x4_t sumLow, int32x4_t sumHigh, uint32x4_t offset,
                   uint8_t* dst) {
  v = vminq_s32(vmaxq_s32(v, sumLow), sumHigh);
  const uint32x4_t u = vaddq_u32(vreinterpretq_u32_s32(v), offset);
  const uint64x2_t lo = vshlq_u64(vaddq_u64(vmull_u32(vget_low_u32(u), k.multiplier), k.addend), k.shift);
  const uint64x2_t hi = vshlq_u64(vaddq_u64(vmull_u32(vget_high_u32(u), k.multiplier), k.addend), k.shift);
  const int32x4_t levels = vreinterpretq_s32_u32(vcombine_u32(vmovn_u64(lo), vmovn_u64(hi)));
  const int32x4_t codes = vminq_s32(vmaxq_s32(vaddq_s32(levels, k.base), k.low), k.high);
  // With low and high inside 0..255 both narrowings drop only zero bits. The words are doubled
  // just to fill the register vmovn_u16 takes, so lane 0 holds all four codes and exactly four
  // bytes reach dst.
  const uint16x4_t words = vmovn_u32(vreinterpretq_u32_s32(codes));
  const uint8x8_t bytes = vmovn_u16(vcombine_u16(words, words));
  uint32_t four = vget_lane_u32(vreinterpret_u32_u8(bytes), 0);
  std::memcpy(dst, &four, sizeof four);
}

}  // namespace

void runOutputStageNeon(const OutputStage& s, const int32_t* sums, uint64_t rows, uint8_t* out) {
  if (!s.vectorForm) {
    runOutputStagePortable(s, sums, rows, out);
    return;
  }
  Lanes k;
  k.multiplier = vdup_n_u32(s.form.multiplier);
  k.addend = vdupq_n_u64(s.form.addend);
  // vshlq_u64 shifts left by a signed count, hence the negation: a form.shift of 3 gives -35, a
  // right shift by 35.
  k.shift = vdupq_n_s64(-(32 + s.form.shift));
  k.base = vdupq_n_s32(s.form.base);
  k.low = vdupq_n_s32(s.low);
  k.high = vdupq_n_s32(s.high);
  const uint32_t channels = s.channels;
  // Without scale or bias, channel 0's bounds and offset serve every channel, so vectors may cross
  // row ends: 2 rows of 3 channels are 6 sums, one vector and two single codes.
  if (!s.scaled() && !s.biased()) {
    const uint64_t count = rows * channels;
    const int32x4_t sumLow = vdupq_n_s32(s.sumLow[0]), sumHigh = vdupq_n_s32(s.sumHigh[0]);
    const uint32x4_t offset = vdupq_n_u32(s.offset[0]);
    uint64_t i = 0;
    for (; i + 4 <= count; i += 4) store4(k, vld1q_s32(sums + i), sumLow, sumHigh, offset, out + i);
    for (; i < count; ++i) out[i] = s.code(sums[i], 0);
    return;
  }
  for (uint64_t r = 0; r < rows; ++r) {
    const int32_t* in = sums + r * channels;
    uint8_t* dst = out + r * channels;
    uint32_t c = 0;
    for (; c + 4 <= channels; c += 4) {
      int32x4_t v = vld1q_s32(in + c);
      if (s.scaled()) v = scaleFour(v, s.scale.data() + c);
      store4(k, v, vld1q_s32(s.sumLow.data() + c), vld1q_s32(s.sumHigh.data() + c),
             vld1q_u32(s.offset.data() + c), dst + c);
    }
    // The last channels % 4 go singly, because a full load would run past the end of the
    // per-channel arrays; 10 channels leave c = 8 and 9.
    for (; c < channels; ++c) dst[c] = s.code(in[c], c);
  }
}

}  // namespace osprin

#endif
