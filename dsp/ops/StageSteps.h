// The nodes an output stage is made of, run on their parameters alone when prepare has fused
// them into the layer before them (Fusion.cpp). Each step reads its inputs and writes its range
// outputs exactly as its kernel does, and records what its kernel would do to the data.
#pragma once

#include <cstdint>

#include "OperationTable.h"
#include "OutputStage.h"

namespace osprin {

// What the steps of one run recorded; equal recipes give equal stages, so a fused layer builds
// its stage once and again only when a range changes.
struct OutputStageBuilder {
  uint32_t channels = 1;
  const Tensor* scales = nullptr;  // float per channel
  const Tensor* bias = nullptr;    // int32 per channel (or one for all)
  double biasStep = 0.0, sumStep = 0.0;
  bool requantized = false;
  double step = 0.0;
  double outMin = 0.0, outMax = 0.0;
  QuantRange range;
  uint8_t low = 0, high = 255;

  bool sameAs(const OutputStageBuilder& other) const;
  // The stage the recipe describes, its integer form built.
  void build(OutputStage& stage) const;
};

// Quantize.cpp, BiasScale.cpp, Activations.cpp.
bool stageOfChannelScale(KernelArgs& args, OutputStageBuilder& stage);
bool stageOfBiasAdd(KernelArgs& args, OutputStageBuilder& stage);
bool stageOfRequantize(KernelArgs& args, OutputStageBuilder& stage);
bool stageOfRelu(KernelArgs& args, OutputStageBuilder& stage);
bool stageOfReluMax(KernelArgs& args, OutputStageBuilder& stage);
bool stageOfClamp(KernelArgs& args, OutputStageBuilder& stage);

// The range outputs of the layers a stage can follow, as their kernels write them: what the
// stage steps read.
bool rangesOfConvolution(KernelArgs& args);
bool rangesOfFullyConnected(KernelArgs& args);
bool rangesOfAdd(KernelArgs& args);

}  // namespace osprin
