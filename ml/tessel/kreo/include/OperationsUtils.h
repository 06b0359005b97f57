// Shape record, quantization arithmetic and output-shape rules shared by the support checks.
// The functions declared here (all but the module-private ones) are exported from the
// plug-in library.
//
// Every function is pure apart from logging. A failed precondition is one ERROR line tagged
// "OperationsUtils" reading "NN_CHECK failed: <condition>'\n" and a false result; nothing
// throws. A rule that fails may already have written part of its output: callers discard it.
#pragma once

#include <cstdint>
#include <vector>

#include "KreoExport.h"
#include "vorn/tessel/Types.h"

namespace vorn {
namespace tessel {
namespace kreo {

struct Shape {
  OperandType type = OperandType::SCALAR_FP32;
  std::vector<uint32_t> dimensions;  // outermost first; NHWC for 4-D tensors
  float scale = 0.0f;
  int32_t offset = 0;
};

// ---- Shape record ---------------------------------------------------------------------------

// Same type and the same dimensions; quantization is not compared.
KREO_EXPORT bool SameShape(const Shape& in1, const Shape& in2);
// Copies only the dimensions, and only between shapes of one type and one rank.
KREO_EXPORT bool SetShape(const Shape& in, Shape* out);
// Product of the dimensions in wrapping 32-bit arithmetic; 1 for a scalar.
KREO_EXPORT uint32_t getNumberOfElements(const Shape& shape);
KREO_EXPORT uint32_t getNumberOfDimensions(const Shape& shape);
// A dimension that does not exist reads as 0, so callers never index past the list.
KREO_EXPORT uint32_t getSizeOfDimension(const Shape& shape, uint32_t dimensionIdx);

// ---- Quantization arithmetic ----------------------------------------------------------------

KREO_EXPORT bool QuantizeMultiplierSmallerThanOne(double double_multiplier,
                                                  int32_t* quantized_multiplier,
                                                  int32_t* right_shift);
KREO_EXPORT bool QuantizeMultiplierGreaterThanOne(double double_multiplier,
                                                  int32_t* quantized_multiplier,
                                                  int* left_shift);
KREO_EXPORT bool GetQuantizedConvolutionMultipler(const Shape& inputShape,
                                                  const Shape& filterShape,
                                                  const Shape& biasShape,
                                                  const Shape& outputShape, float* multiplier);
// Activation codes are the host's fused-activation codes: 0 none, 1 RELU, 2 RELU1, 3 RELU6.
// An unknown code logs one error line and leaves both outputs as the caller set them.
KREO_EXPORT void CalculateActivationRangeUint8(int32_t activation, const Shape& outputShape,
                                               int32_t* act_min, int32_t* act_max);
KREO_EXPORT void CalculateActivationRangeFloat(int32_t activation, float* activation_min,
                                               float* activation_max);
KREO_EXPORT int32_t CalculateInputRadius(int input_integer_bits, int input_left_shift);

// Module-private (not exported): the index a strided slice starts or stops at, clamped into
// a dimension of size `dim`.
int32_t ClampedIndex(int32_t index, int32_t dim, bool pos_stride);

// ---- Output-shape rules used by the support checks -----------------------------------------

KREO_EXPORT bool addMulPrepare(const Shape& in1, const Shape& in2, Shape* out);
KREO_EXPORT bool addPrepare(const Shape& in1, const Shape& in2, Shape* out);
KREO_EXPORT bool dequantizePrepare(const Shape& input, Shape* output);
KREO_EXPORT bool genericActivationPrepare(const Shape& input, Shape* output);
KREO_EXPORT bool genericPoolingPrepare(const Shape& input, int32_t padding_left,
                                       int32_t padding_right, int32_t padding_top,
                                       int32_t padding_bottom, int32_t stride_width,
                                       int32_t stride_height, int32_t filter_width,
                                       int32_t filter_height, Shape* output);
KREO_EXPORT bool convPrepare(const Shape& input, const Shape& filter, const Shape& bias,
                             int32_t padding_left, int32_t padding_right, int32_t padding_top,
                             int32_t padding_bottom, int32_t stride_width,
                             int32_t stride_height, Shape* output);
KREO_EXPORT bool depthwiseConvPrepare(const Shape& input, const Shape& filter,
                                      const Shape& bias, int32_t padding_left,
                                      int32_t padding_right, int32_t padding_top,
                                      int32_t padding_bottom, int32_t stride_width,
                                      int32_t stride_height, Shape* output);
KREO_EXPORT bool fullyConnectedPrepare(const Shape& input, const Shape& weights,
                                       const Shape& bias, Shape* output);
KREO_EXPORT bool concatenationPrepare(const std::vector<Shape>& inputShapes, int32_t axis,
                                      Shape* output);
// `targetDims` holds `targetDimsSize` values (null only when the count is 0).
KREO_EXPORT bool reshapePrepare(const Shape& input, const int32_t* targetDims,
                                int32_t targetDimsSize, Shape* output);
KREO_EXPORT bool resizeBilinearPrepare(const Shape& input, int32_t width, int32_t height,
                                       Shape* output);
// `axis` holds as many values as axisShape's first dimension says.
KREO_EXPORT bool meanPrepare(const Shape& input, const int32_t* axis, const Shape& axisShape,
                             bool keepDims, Shape* output);
KREO_EXPORT bool topkPrepare(const Shape& input, int32_t kValue, Shape* output,
                             Shape* indexes);

// ---- Output-shape rules that no check calls ----------------------------------------------
// Each value list holds as many values as its shape says; the rules do not see lengths.

KREO_EXPORT bool floorPrepare(const Shape& input, Shape* output);
KREO_EXPORT bool genericNormalizationPrepare(const Shape& input, Shape* output);
KREO_EXPORT bool depthToSpacePrepare(const Shape& input, int32_t blockSize, Shape* output);
KREO_EXPORT bool spaceToDepthPrepare(const Shape& input, int32_t blockSize, Shape* output);
KREO_EXPORT bool embeddingLookupPrepare(const Shape& valueShape, const Shape& lookupShape,
                                        Shape* outputShape);
KREO_EXPORT bool hashtableLookupPrepare(const Shape& lookupShape, const Shape& keyShape,
                                        const Shape& valueShape, Shape* outputShape,
                                        Shape* hitShape);
KREO_EXPORT bool padPrepare(const Shape& input, const int32_t* paddingsData,
                            const Shape& paddingsShape, Shape* output);
KREO_EXPORT bool batchToSpacePrepare(const Shape& input, const int32_t* blockSizeData,
                                     const Shape& blockSizeShape, Shape* output);
KREO_EXPORT bool spaceToBatchPrepare(const Shape& input, const int32_t* blockSizeData,
                                     const Shape& blockSizeShape, const int32_t* paddingsData,
                                     const Shape& paddingsShape, Shape* output);
KREO_EXPORT bool squeezePrepare(const Shape& input, const int32_t* squeezeDims,
                                const Shape& squeezeDimsShape, Shape* output);
KREO_EXPORT bool transposePrepare(const Shape& input, const int32_t* permData,
                                  const Shape& permShape, Shape* output);
KREO_EXPORT bool stridedSlicePrepare(const Shape& input, const int32_t* beginData,
                                     const Shape& beginShape, int32_t beginMask,
                                     const int32_t* endData, const Shape& endShape,
                                     int32_t endMask, const int32_t* stridesData,
                                     const Shape& stridesShape, Shape* output);

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
