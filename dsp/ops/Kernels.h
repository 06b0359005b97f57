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

// Convolution.cpp: convolution, depthwise convolution and fully connected to 32-bit
// accumulators; the per-channel scale and bias addition that follow them.
bool shapeOfConvolution(ShapeArgs& args);
bool runConvolution(KernelArgs& args);
bool shapeOfDepthwiseConvolution(ShapeArgs& args);
bool runDepthwiseConvolution(KernelArgs& args);
bool shapeOfFullyConnected(ShapeArgs& args);
bool runFullyConnected(KernelArgs& args);
bool shapeOfBiasAdd32(ShapeArgs& args);
bool runBiasAdd32(KernelArgs& args);
bool shapeOfChannelScale32(ShapeArgs& args);
bool runChannelScale32(KernelArgs& args);

// Pooling.cpp: maximum and average pooling.
bool shapeOfPool(ShapeArgs& args);
bool runMaxPool(KernelArgs& args);
bool runAvgPool(KernelArgs& args);

// Padding.cpp: pad with the zero point or a given value.
bool shapeOfPad(ShapeArgs& args);
bool runPad(KernelArgs& args);

// Transpose.cpp: axis permutation.
bool shapeOfTranspose(ShapeArgs& args);
bool runTranspose(KernelArgs& args);

// Arithmetic.cpp: element-wise operations with broadcasting.
bool shapeOfAdd(ShapeArgs& args);
bool runAdd(KernelArgs& args);

// Reshape.cpp: new extents for the same values.
bool shapeOfReshape(ShapeArgs& args);
bool runReshape(KernelArgs& args);

// Softmax.cpp: softmax along the last axis.
bool shapeOfSoftmax(ShapeArgs& args);
bool runSoftmax(KernelArgs& args);

// Concat.cpp: concatenation and split along one axis.
bool shapeOfConcat(ShapeArgs& args);
bool runConcat(KernelArgs& args);
bool shapeOfSplit(ShapeArgs& args);
bool runSplit(KernelArgs& args);

// Resize.cpp: bilinear resize.
bool shapeOfResizeBilinear(ShapeArgs& args);
bool runResizeBilinear(KernelArgs& args);

// Reduce.cpp: arg max and mean.
bool shapeOfArgMax(ShapeArgs& args);
bool runArgMax(KernelArgs& args);
bool shapeOfMean(ShapeArgs& args);
bool runMean(KernelArgs& args);

}  // namespace osprin
