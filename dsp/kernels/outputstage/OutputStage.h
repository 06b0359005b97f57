// The output stage of a layer: what turns its 32-bit sums into the 8-bit codes of the next
// layer's input. In the graph it is a chain of nodes after the layer (per-channel scale, bias
// add, requantization into an 8-bit range, clamp); when prepare fuses the chain, the layer's
// kernel applies it to its sums as they come, and nothing 32-bit is stored.
//
// Every path gives, for each sum, exactly the code of the chain's own formulas:
//   v = saturate32(round(sum x scale[c]))       (when scaled)
//   v = saturate32(v + bias[c])                 (when biased)
//   q = saturate8(round(v x step / range.scale) + range.zeroPoint)
//   q = min(max(q, low), high)
// The vector paths take the integer form of the requantization (FixedPoint.h), checked against
// the exact formula when the stage is built. A stage whose form is refused (factors so small
// that 32 bits of multiplier cannot place every step) takes Requantizer's double product in
// vector lanes when it has no per-channel steps, and the portable loop otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FixedPoint.h"
#include "Isa.h"
#include "Quantization.h"

namespace osprin {

// The stage as a layer kernel applies it to the sums in its registers, with no clamp before
// the product: u = sum + offset[c] (the bias less the form's span start), then
//   code = min(max((u x multiplier + addend) >> shift, low), high)
// with a signed 32 x 32-bit product and 64-bit sums (the addend holds the form's base), the
// level saturated to 0..255 by the narrowing packs. Outside the span the level only keeps
// falling or rising, as the exact codes saturate there. It needs u to fit an int32, which
// holds for every sum within `sumBound` when fits(sumBound).
struct EpilogueForm {
  bool usable = false;
  int64_t multiplier = 0, addend = 0;
  int shift = 0;
  std::vector<int32_t> offset;  // per channel, zero past the last (a multiple of 64 long)
  int64_t largestOffset = 0;
  uint8_t low = 0, high = 255;

  bool fits(uint64_t sumBound) const {
    return usable && sumBound + static_cast<uint64_t>(largestOffset) < 2147483648u;
  }
};

struct OutputStage {
  uint32_t channels = 1;
  std::vector<double> scale;  // per channel, when scaled
  std::vector<int64_t> bias;  // per channel, in the sums' steps, when biased
  double step = 0.0;          // real value of one step of the (scaled, biased) sums
  QuantRange range;           // the 8-bit codes' range
  uint8_t low = 0, high = 255;

  // Filled by finish().
  bool vectorForm = false;        // the integer form holds for every channel
  bool doubleForm = false;        // no integer form, but the double one of Requantizer
  FixedPointForm form;
  std::vector<int32_t> sumLow, sumHigh;  // per channel: the sums the form's span covers
  std::vector<uint32_t> offset;          // per channel: bias - span start, wrapped
  EpilogueForm epilogue;                 // for stages without a channel scale

  bool scaled() const { return !scale.empty(); }
  bool biased() const { return !bias.empty(); }
  // Builds what the vector paths read; call after setting the fields above.
  void finish();
  // The exact code of one sum of channel c (the reference every path matches).
  uint8_t code(int32_t sum, uint32_t c) const;

 private:
  template <typename Exact>
  void buildEpilogue(Exact exact);
};

// Applies the stage to `rows` rows of `channels` sums into `rows x channels` codes.
using OutputStageRun = void (*)(const OutputStage& stage, const int32_t* sums, uint64_t rows,
                                uint8_t* out);

OutputStageRun outputStagePath(Isa level);

void runOutputStagePortable(const OutputStage& stage, const int32_t* sums, uint64_t rows,
                            uint8_t* out);
#if OSPRIN_HAS_X86_PATHS
void runOutputStageAvx2(const OutputStage& stage, const int32_t* sums, uint64_t rows, uint8_t* out);
void runOutputStageAvx512(const OutputStage& stage, const int32_t* sums, uint64_t rows, uint8_t* out);
#endif
#if OSPRIN_HAS_NEON_PATHS
void runOutputStageNeon(const OutputStage& stage, const int32_t* sums, uint64_t rows, uint8_t* out);
#endif

}  // namespace osprin
