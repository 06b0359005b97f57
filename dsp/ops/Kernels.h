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
bool prepareRequantize32to8(PrepareArgs& args);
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

// Convolution.cpp: convolution and depthwise convolution to 32-bit accumulators.
bool shapeOfConvolution(ShapeArgs& args);
bool prepareConvolution(PrepareArgs& args);
bool runConvolution(KernelArgs& args);
bool shapeOfDepthwiseConvolution(ShapeArgs& args);
bool prepareDepthwiseConvolution(PrepareArgs& args);
bool runDepthwiseConvolution(KernelArgs& args);

// FullyConnected.cpp: fully connected layers to 32-bit accumulators.
bool shapeOfFullyConnected(ShapeArgs& args);
bool prepareFullyConnected(PrepareArgs& args);
bool runFullyConnected(KernelArgs& args);
// BiasScale.cpp: the per-channel scale and bias addition that follow them.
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
bool prepareAdd(PrepareArgs& args);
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
bool prepareResizeBilinear(PrepareArgs& args);
bool runResizeBilinear(KernelArgs& args);

// Reduce.cpp: arg max and mean.
bool shapeOfArgMax(ShapeArgs& args);
bool runArgMax(KernelArgs& args);
bool shapeOfMean(ShapeArgs& args);
bool runMean(KernelArgs& args);

// Lstm.cpp: the 16-bit LSTM cell.
bool shapeOfLstm16(ShapeArgs& args);
bool runLstm16(KernelArgs& args);
// Lstm.cpp: the LSTM step with optional layer normalization and projection.
bool shapeOfQuantizedLstm(ShapeArgs& args);
bool runQuantizedLstm(KernelArgs& args);

// Detection.cpp: box transform, region-of-interest alignment, heat-map keypoints.
bool shapeOfAxisAlignedBboxTransform(ShapeArgs& args);
bool runAxisAlignedBboxTransform(KernelArgs& args);
bool shapeOfRoiAlign(ShapeArgs& args);
bool runRoiAlign(KernelArgs& args);
bool shapeOfHeatmapMaxKeypoint(ShapeArgs& args);
bool runHeatmapMaxKeypoint(KernelArgs& args);

// Suppression.cpp: box selection with non-maximum suppression, region proposals (their
// output counts depend on the data).
bool shapeOfBoxWithNmsLimit(ShapeArgs& args);
bool runBoxWithNmsLimit(KernelArgs& args);
bool shapeOfGenerateProposals(ShapeArgs& args);
bool runGenerateProposals(KernelArgs& args);

// The element-wise and tensor operations beyond those above, one block per family file.

// Arithmetic.cpp (continued): multiply and subtract to 32-bit results, maximum and minimum in
// the output's range.
bool shapeOfMul(ShapeArgs& args);
bool runMul(KernelArgs& args);
bool shapeOfSub(ShapeArgs& args);
bool runSub(KernelArgs& args);
bool shapeOfExtremum(ShapeArgs& args);
bool runMaximum(KernelArgs& args);
bool runMinimum(KernelArgs& args);

// Convolution.cpp (continued): the plain convolution core for the variants. Data
// B x H x W x C and a filter H x W x C x O (8-bit codes with their zero points) give the
// 32-bit sums of centred products, B x OH x OW x O, into `sums` (int32, sized by
// convolutionShape).
bool convolutionShape(const Shape4& data, const Shape4& filter, uint32_t strideHeight,
                      uint32_t strideWidth, uint32_t padding, Shape4& out, std::string& why);
bool convolveCentred(Isa isa, const Tensor& data, int32_t dataZero, const Tensor& filter,
                     int32_t filterZero, uint32_t strideHeight, uint32_t strideWidth,
                     uint32_t padding, Tensor& sums, std::string& why);

// ConvolutionVariants.cpp: dilated, grouped and transposed convolutions with their bias and
// requantization to the output's range.
bool shapeOfDilatedConvolution(ShapeArgs& args);
bool runDilatedConvolution(KernelArgs& args);
bool shapeOfGroupedConvolution(ShapeArgs& args);
bool runGroupedConvolution(KernelArgs& args);
bool shapeOfTransposedConvolution(ShapeArgs& args);
bool runTransposedConvolution(KernelArgs& args);

// Compare.cpp: the six comparisons of two 8-bit tensors, to booleans.
bool shapeOfComparison(ShapeArgs& args);
bool runEqual(KernelArgs& args);
bool runNotEqual(KernelArgs& args);
bool runLess(KernelArgs& args);
bool runLessEqual(KernelArgs& args);
bool runGreater(KernelArgs& args);
bool runGreaterEqual(KernelArgs& args);

// Select.cpp: choose between two 8-bit tensors by a boolean condition.
bool shapeOfSelect(ShapeArgs& args);
bool runSelect(KernelArgs& args);

// Unary.cpp: tanh, hard swish, L2 normalization, PReLU.
bool shapeOfUnary8(ShapeArgs& args);
bool runTanh(KernelArgs& args);
bool runHardSwish(KernelArgs& args);
bool shapeOfL2Normalize(ShapeArgs& args);
bool runL2Normalize(KernelArgs& args);
bool shapeOfPRelu(ShapeArgs& args);
bool runPRelu(KernelArgs& args);

// Slice.cpp: slice and strided slice.
bool shapeOfSlice(ShapeArgs& args);
bool runSlice(KernelArgs& args);
bool shapeOfStridedSlice(ShapeArgs& args);
bool runStridedSlice(KernelArgs& args);

// Tile.cpp: tile, and pad with a given code.
bool shapeOfTile(ShapeArgs& args);
bool runTile(KernelArgs& args);
bool shapeOfPadWithCode(ShapeArgs& args);
bool runPadWithCode(KernelArgs& args);

// Gather.cpp: slices picked by indices along one axis.
bool shapeOfGather(ShapeArgs& args);
bool runGather(KernelArgs& args);

// SpaceMoves.cpp: space to batch and back, space to depth and back, channel shuffle.
bool shapeOfSpaceToBatch(ShapeArgs& args);
bool runSpaceToBatch(KernelArgs& args);
bool shapeOfBatchToSpace(ShapeArgs& args);
bool runBatchToSpace(KernelArgs& args);
bool shapeOfSpaceToDepth(ShapeArgs& args);
bool runSpaceToDepth(KernelArgs& args);
bool shapeOfDepthToSpace(ShapeArgs& args);
bool runDepthToSpace(KernelArgs& args);
bool shapeOfChannelShuffle(ShapeArgs& args);
bool runChannelShuffle(KernelArgs& args);

// Resize.cpp (continued): nearest-neighbour resize.
bool shapeOfResizeNearest(ShapeArgs& args);
bool runResizeNearest(KernelArgs& args);

// Reduce.cpp (continued): reduce min, max and sum, arg min.
bool shapeOfReduceCodes(ShapeArgs& args);
bool runReduceMin(KernelArgs& args);
bool runReduceMax(KernelArgs& args);
bool shapeOfReduceSum(ShapeArgs& args);
bool runReduceSum(KernelArgs& args);
bool shapeOfArgMin(ShapeArgs& args);
bool runArgMin(KernelArgs& args);

// TopK.cpp: the k largest values of each row and their positions.
bool shapeOfTopK(ShapeArgs& args);
bool runTopK(KernelArgs& args);

// Casts.cpp: numeric casts between float, int32 and 8-bit values.
bool shapeOfCastFloatToInt32(ShapeArgs& args);
bool runCastFloatToInt32(KernelArgs& args);
bool shapeOfCastFloatToQuant8(ShapeArgs& args);
bool runCastFloatToQuant8(KernelArgs& args);
bool shapeOfCastInt32ToFloat(ShapeArgs& args);
bool runCastInt32ToFloat(KernelArgs& args);
bool shapeOfCastInt32ToQuant8(ShapeArgs& args);
bool runCastInt32ToQuant8(KernelArgs& args);
bool shapeOfCastQuant8ToFloat(ShapeArgs& args);
bool runCastQuant8ToFloat(KernelArgs& args);
bool shapeOfCastQuant8ToInt32(ShapeArgs& args);
bool runCastQuant8ToInt32(KernelArgs& args);

}  // namespace osprin
