// Shape rules and kernels of every operation family, named in OperationTable.cpp. Each family
// lives in a file of its own.
#pragma once

#include <string>
#include <vector>

#include "OperationTable.h"

namespace osprin {

// GraphIo.cpp: graph input and output, identity, batch-sequence configuration.
bool shapeFromDescriptors(ShapeArgs& args);
bool shapeOfGraphOutput(ShapeArgs& args);
bool shapeOfIdentity(ShapeArgs& args);
bool runIdentity(KernelArgs& args);
bool shapeOfBatchConfig(ShapeArgs& args);

// The batch size and per-input / per-output batch axes (-1: none) a batch-sequence
// configuration node carries in its three constant inputs.
struct BatchConfig {
  uint32_t batchSize = 0;
  std::vector<int32_t> inputAxes;
  std::vector<int32_t> outputAxes;
};
bool readBatchConfig(const std::vector<const Tensor*>& in, BatchConfig& config,
                     std::string& why);

// Quantize.cpp: conversions between real and quantized values, and the sign casts.
bool shapeOfQuantize(ShapeArgs& args);
bool runQuantize(KernelArgs& args);
bool shapeOfDequantize(ShapeArgs& args);
bool runDequantize(KernelArgs& args);
bool shapeOfRequantize32to8(ShapeArgs& args);
bool runRequantize32to8(KernelArgs& args);
bool shapeOfSignCast8(ShapeArgs& args);
bool runSignCast8(KernelArgs& args);

// Activations.cpp: relu, relu with an upper bound, clamp (8-bit and float), logistic.
bool shapeOfQuantizedActivation(ShapeArgs& args);
bool runQuantizedRelu(KernelArgs& args);
bool runQuantizedReluMax(KernelArgs& args);
bool runQuantizedClamp(KernelArgs& args);
bool runQuantizedLogistic(KernelArgs& args);
bool shapeOfFloatActivation(ShapeArgs& args);
bool runFloatRelu(KernelArgs& args);
bool runFloatReluMax(KernelArgs& args);
bool runFloatClamp(KernelArgs& args);

}  // namespace osprin
