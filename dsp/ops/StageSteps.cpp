/*
 * Compares recorded recipes and turns one into an OutputStage. build() empties both per-channel
 * lists before refilling them, so a stage can be reused and a list whose tensor is null stays
 * empty. finish() comes last, once every field it may need is set.
 */
#include "StageSteps.h"

namespace osprin {

bool OutputStageBuilder::sameAs(const OutputStageBuilder& o) const {
  return channels == o.channels && scales == o.scales && bias == o.bias &&
         biasStep == o.biasStep && sumStep == o.sumStep && requantized == o.requantized &&
         step == o.step && outMin == o.outMin && outMax == o.outMax && low == o.low &&
         high == o.high;
}

void OutputStageBuilder::build(OutputStage& stage) const {
  stage.channels = channels;
  stage.scale.clear();
  stage.bias.clear();
  if (scales != nullptr) {
    stage.scale.resize(channels);
    for (uint32_t c = 0; c < channels; ++c) stage.scale[c] = scales->load<float>(c);
  }
  if (bias != nullptr) {
    // As the bias add converts it: to the sums' steps, once per channel.
    stage.bias.resize(channels);
    const bool shared = bias->elements() == 1;
    for (uint32_t c = 0; c < channels; ++c) {
      const int32_t b = bias->load<int32_t>(shared ? 0 : c);
      // The real bias is b * biasStep. With b = 6, biasStep 0.5 and sumStep 0.25 it is 3.0, which
      // makes 12 steps.
      stage.bias[c] = roundHalfAwayFromZero(stepsIn(b * biasStep, sumStep));
    }
  }
  stage.step = step;
  stage.range = range;
  stage.low = low;
  stage.high = high;
  stage.finish();
}

}  // namespace osprin
