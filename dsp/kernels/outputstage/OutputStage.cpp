// Building an output stage, its reference formula, the portable loop and the path table.
#include "OutputStage.h"

#include <algorithm>
#include <cmath>

namespace osprin {

namespace {

const IsaPath<OutputStageRun> kPaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, runOutputStageAvx512},
    {Isa::kAvx2, runOutputStageAvx2},
#endif
#if OSPRIN_HAS_NEON_PATHS
    {Isa::kNeon, runOutputStageNeon},
#endif
    {Isa::kPortable, runOutputStagePortable},
};

bool fitsInt32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

}  // namespace

OutputStageRun outputStagePath(Isa level) { return pickPath(kPaths, level); }

void OutputStage::finish() {
  vectorForm = false;
  epilogue.usable = false;
  doubleForm = false;
  sumLow.clear();
  sumHigh.clear();
  offset.clear();
  // A stage of no channels codes nothing: it has no per-channel form to read.
  if (channels == 0) return;
  for (double s : scale) {
    if (!std::isfinite(s)) return;
  }
  const Requantizer exact(step, range);
  if (!std::isfinite(exact.factor())) return;
  const auto formula = [&exact](int32_t value) { return exact.exactCode(value); };
  // Without per-channel steps, the vector paths can also take the product in doubles.
  doubleForm = !scaled() && !biased();
  if (!form.build(exact.factor(), range.zeroPoint, formula)) return;
  // Per channel, the sums whose biased value falls in the form's span: clamping the sum there
  // is clamping the biased value into the span, where the form is exact.
  sumLow.resize(channels);
  sumHigh.resize(channels);
  offset.resize(channels);
  for (uint32_t c = 0; c < channels; ++c) {
    const int64_t b = biased() ? bias[c] : 0;
    const int64_t lowSum = int64_t{form.low} - b, highSum = int64_t{form.high} - b;
    if (!fitsInt32(lowSum) || !fitsInt32(highSum)) return;
    sumLow[c] = static_cast<int32_t>(lowSum);
    sumHigh[c] = static_cast<int32_t>(highSum);
    offset[c] = static_cast<uint32_t>(b - form.low);
  }
  vectorForm = true;
  buildEpilogue(formula);
}

template <typename Exact>
void OutputStage::buildEpilogue(Exact exact) {
  epilogue.usable = false;
  if (scaled()) return;
  FixedPointForm signedForm;
  if (!signedForm.build(stepsIn(step, range.scale), range.zeroPoint, exact, true)) return;
  const int totalShift = 32 + signedForm.shift;
  epilogue.multiplier = signedForm.multiplier;
  epilogue.addend = static_cast<int64_t>(signedForm.addend) + int64_t{signedForm.base} * (int64_t{1} << totalShift);
  epilogue.shift = totalShift;
  epilogue.offset.assign((channels + 63) / 64 * 64, 0);
  epilogue.largestOffset = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    const int64_t offset = (biased() ? bias[c] : 0) - int64_t{signedForm.low};
    if (!fitsInt32(offset)) return;
    epilogue.offset[c] = static_cast<int32_t>(offset);
    epilogue.largestOffset = std::max<int64_t>(epilogue.largestOffset, offset < 0 ? -offset : offset);
  }
  epilogue.low = low;
  epilogue.high = high;
  epilogue.usable = true;
}

uint8_t OutputStage::code(int32_t sum, uint32_t c) const {
  int32_t value = sum;
  if (scaled()) value = saturate<int32_t>(roundHalfAwayFromZero(value * scale[c]));
  if (biased()) value = saturate<int32_t>(value + bias[c]);
  const uint8_t q = Requantizer(step, range).code(value);
  return std::min(std::max(q, low), high);
}

void runOutputStagePortable(const OutputStage& stage, const int32_t* sums, uint64_t rows,
                            uint8_t* out) {
  const Requantizer requantizer(stage.step, stage.range);
  const uint32_t channels = stage.channels;
  for (uint64_t r = 0; r < rows; ++r) {
    const int32_t* in = sums + r * channels;
    uint8_t* dst = out + r * channels;
    for (uint32_t c = 0; c < channels; ++c) {
      int32_t value = in[c];
      if (stage.scaled()) value = saturate<int32_t>(roundHalfAwayFromZero(value * stage.scale[c]));
      if (stage.biased()) value = saturate<int32_t>(value + stage.bias[c]);
      dst[c] = std::min(std::max(requantizer.code(value), stage.low), stage.high);
    }
  }
}

}  // namespace osprin
