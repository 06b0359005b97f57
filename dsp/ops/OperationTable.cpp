// The operations this library can run. An operation id of the register without a row here is
// refused by prepare, naming the operation, until its kernel is added.
#include "OperationTable.h"

#include "Kernels.h"
#include "OsprinOps.h"

namespace osprin {

namespace {

using namespace vorn::tessel::kreo;
using R = NodeRole;

// A constant table (no constructor, no destructor), so it is there for calls made while the
// process destroys its statics.
constexpr OperationRow kRows[] = {
  // id                       role             inputs          outputs   shape, kernel[, prepare]
  {OP_INPUT,                  R::kGraphInput,  0, 0,           0, kAnyCount, shapeFromDescriptors, nullptr},
  {OP_OUTPUT,                 R::kGraphOutput, 0, kAnyCount,   0, 0,   shapeOfGraphOutput, nullptr},
  {OP_Identity,               R::kCompute,     1, kAnyCount,   1, kAnyCount, shapeOfIdentity, runIdentity},
  {OP_QuantizedRelu_8,        R::kCompute,     3, 3,           3, 3,   shapeOfQuantizedActivation, runQuantizedRelu},
  {OP_QuantizedReluMax_8,     R::kCompute,     4, 4,           3, 3,   shapeOfQuantizedActivation, runQuantizedReluMax},
  {OP_Quantize,               R::kCompute,     3, 3,           3, 3,   shapeOfQuantize, runQuantize},
  {OP_Dequantize,             R::kCompute,     3, 3,           1, 1,   shapeOfDequantize, runDequantize},
  {OP_Relu_f,                 R::kCompute,     1, 1,           1, 1,   shapeOfFloatActivation, runFloatRelu},
  {OP_ReluMax_f,              R::kCompute,     2, 2,           1, 1,   shapeOfFloatActivation, runFloatReluMax},
  {OP_Requantize_32to8,       R::kCompute,     5, 5,           3, 3,   shapeOfRequantize32to8, runRequantize32to8, prepareRequantize32to8},
  {OP_QuantizedLogistic_8,    R::kCompute,     3, 3,           3, 3,   shapeOfQuantizedActivation, runQuantizedLogistic},
  {OP_QuantizedClamp_8,       R::kCompute,     5, 5,           3, 3,   shapeOfQuantizedActivation, runQuantizedClamp},
  {OP_Clamp_f,                R::kCompute,     3, 3,           1, 1,   shapeOfFloatActivation, runFloatClamp},
  {OP_BatchSeqConfig,         R::kBatchConfig, 3, 3,           0, 0,   shapeOfBatchConfig, nullptr},
  {OP_CastUnsignedToSigned8,  R::kCompute,     3, 3,           3, 3,   shapeOfSignCast8, runSignCast8},
  {OP_CastSignedToUnsigned8,  R::kCompute,     3, 3,           3, 3,   shapeOfSignCast8, runSignCast8},
  // Convolutions, pooling and the tensor operations real networks need.
  {OP_QuantizedConv2d_8,          R::kCompute, 7, 7,  3, 3,   shapeOfConvolution, runConvolution, prepareConvolution},
  {OP_QuantizedFullyConnected_8,  R::kCompute, 6, 6,  3, 3,   shapeOfFullyConnected, runFullyConnected, prepareFullyConnected},
  {OP_QuantizedDepthwiseConv2d_8, R::kCompute, 7, 7,  3, 3,   shapeOfDepthwiseConvolution, runDepthwiseConvolution, prepareDepthwiseConvolution},
  {OP_QuantizedBiasAdd_32,        R::kCompute, 6, 6,  3, 3,   shapeOfBiasAdd32, runBiasAdd32},
  {OP_QuantizedChannelScale_32,   R::kCompute, 4, 4,  3, 3,   shapeOfChannelScale32, runChannelScale32},
  {OP_QuantizedMaxPool_8,         R::kCompute, 5, 5,  3, 3,   shapeOfPool, runMaxPool},
  {OP_QuantizedAvgPool_8,         R::kCompute, 5, 5,  3, 3,   shapeOfPool, runAvgPool},
  {OP_QuantizedPad_8,             R::kCompute, 4, 5,  3, 3,   shapeOfPad, runPad},
  {OP_QuantizedTranspose_8,       R::kCompute, 4, 4,  3, 3,   shapeOfTranspose, runTranspose},
  {OP_QuantizedAdd_8,             R::kCompute, 6, 6,  3, 3,   shapeOfAdd, runAdd, prepareAdd},
  {OP_QuantizedReshape,           R::kCompute, 4, 4,  1, 3,   shapeOfReshape, runReshape},
  {OP_QuantizedSoftmax_8,         R::kCompute, 4, 4,  3, 3,   shapeOfSoftmax, runSoftmax},
  {OP_QuantizedConcat_8,          R::kCompute, 6, kAnyCount, 3, 3, shapeOfConcat, runConcat},
  {OP_QuantizedSplit_8,           R::kCompute, 4, 4,  3, kAnyCount, shapeOfSplit, runSplit},
  {OP_QuantizedResizeBilinear_8,  R::kCompute, 6, 6,  3, 3,   shapeOfResizeBilinear, runResizeBilinear, prepareResizeBilinear},
  {OP_QuantizedArgMax_8,          R::kCompute, 4, 4,  1, 1,   shapeOfArgMax, runArgMax},
  {OP_QuantizedMean_8,            R::kCompute, 4, 4,  3, 3,   shapeOfMean, runMean},
  // Recurrent and detection operations.
  {OP_QuantizedLstm16bitCell_8,   R::kCompute, 14, 14, 6, 12, shapeOfLstm16, runLstm16},
  {OP_QuantizedLstm_8,            R::kCompute, 81, 81, 9, 9,  shapeOfQuantizedLstm, runQuantizedLstm},
  {OP_AxisAlignedBboxTransform,   R::kCompute, 8, 8,  1, 1,   shapeOfAxisAlignedBboxTransform, runAxisAlignedBboxTransform},
  {OP_QuantizedRoiAlign_8,        R::kCompute, 13, 13, 3, 3,  shapeOfRoiAlign, runRoiAlign},
  {OP_QuantizedHeatmapMaxKeypoint_8, R::kCompute, 5, 5, 4, 4, shapeOfHeatmapMaxKeypoint, runHeatmapMaxKeypoint},
  {OP_QuantizedBoxWithNmsLimit_8, R::kCompute, 13, 13, 8, 8,  shapeOfBoxWithNmsLimit, runBoxWithNmsLimit},
  {OP_QuantizedGenerateProposals_8, R::kCompute, 18, 18, 6, 7, shapeOfGenerateProposals, runGenerateProposals},
  // Element-wise and tensor operations.
  {OP_QuantizedFullyConnectedDynamic_8, R::kCompute, 6, 6, 3, 3, shapeOfFullyConnected, runFullyConnected, prepareFullyConnected},
  {OP_QuantizedDilatedConv2d_8,   R::kCompute, 13, 14, 3, 3,  shapeOfDilatedConvolution, runDilatedConvolution},
  {OP_QuantizedGroupedConv2d_8,   R::kCompute, 13, 14, 3, 3,  shapeOfGroupedConvolution, runGroupedConvolution},
  {OP_QuantizedTransposeConv2d_8, R::kCompute, 13, 14, 3, 3,  shapeOfTransposedConvolution, runTransposedConvolution},
  {OP_QuantizedMul_8,             R::kCompute, 6, 6,  3, 3,   shapeOfMul, runMul},
  {OP_QuantizedSub_8,             R::kCompute, 6, 6,  3, 3,   shapeOfSub, runSub},
  {OP_QuantizedMaximum_8,         R::kCompute, 8, 8,  3, 3,   shapeOfExtremum, runMaximum},
  {OP_QuantizedMinimum_8,         R::kCompute, 8, 8,  3, 3,   shapeOfExtremum, runMinimum},
  {OP_QuantizedEqual_8,           R::kCompute, 6, 6,  1, 1,   shapeOfComparison, runEqual},
  {OP_QuantizedNotEqual_8,        R::kCompute, 6, 6,  1, 1,   shapeOfComparison, runNotEqual},
  {OP_QuantizedLess_8,            R::kCompute, 6, 6,  1, 1,   shapeOfComparison, runLess},
  {OP_QuantizedLessEqual_8,       R::kCompute, 6, 6,  1, 1,   shapeOfComparison, runLessEqual},
  {OP_QuantizedGreater_8,         R::kCompute, 6, 6,  1, 1,   shapeOfComparison, runGreater},
  {OP_QuantizedGreaterEqual_8,    R::kCompute, 6, 6,  1, 1,   shapeOfComparison, runGreaterEqual},
  {OP_QuantizedSelect_8,          R::kCompute, 7, 7,  3, 3,   shapeOfSelect, runSelect},
  {OP_QuantizedPRelu_8,           R::kCompute, 8, 8,  3, 3,   shapeOfPRelu, runPRelu},
  {OP_QuantizedTanh_8,            R::kCompute, 3, 3,  3, 3,   shapeOfUnary8, runTanh},
  {OP_QuantizedL2Normalize_8,     R::kCompute, 3, 4,  3, 3,   shapeOfL2Normalize, runL2Normalize},
  {OP_QuantizedHardSwish_8,       R::kCompute, 5, 5,  3, 3,   shapeOfUnary8, runHardSwish},
  {OP_QuantizedSlice_8,           R::kCompute, 5, 5,  3, 3,   shapeOfSlice, runSlice},
  {OP_QuantizedStridedSlice_8,    R::kCompute, 9, 9,  3, 3,   shapeOfStridedSlice, runStridedSlice},
  {OP_QuantizedTile_8,            R::kCompute, 4, 4,  3, 3,   shapeOfTile, runTile},
  {OP_QuantizedPadV2_8,           R::kCompute, 5, 5,  3, 3,   shapeOfPadWithCode, runPadWithCode},
  {OP_QuantizedGather_8,          R::kCompute, 5, 5,  3, 3,   shapeOfGather, runGather},
  {OP_SpaceToBatchND_8,           R::kCompute, 5, 5,  3, 3,   shapeOfSpaceToBatch, runSpaceToBatch},
  {OP_BatchToSpaceND_8,           R::kCompute, 5, 5,  3, 3,   shapeOfBatchToSpace, runBatchToSpace},
  {OP_SpaceToDepth_8,             R::kCompute, 4, 4,  3, 3,   shapeOfSpaceToDepth, runSpaceToDepth},
  {OP_DepthToSpace_8,             R::kCompute, 4, 4,  3, 3,   shapeOfDepthToSpace, runDepthToSpace},
  {OP_QuantizedChannelShuffle_8,  R::kCompute, 5, 5,  3, 3,   shapeOfChannelShuffle, runChannelShuffle},
  {OP_QuantizedResizeNearestNeighbor_8, R::kCompute, 6, 6, 3, 3, shapeOfResizeNearest, runResizeNearest},
  {OP_QuantizedReduceMin_8,       R::kCompute, 4, 4,  3, 3,   shapeOfReduceCodes, runReduceMin},
  {OP_QuantizedReduceMax_8,       R::kCompute, 4, 4,  3, 3,   shapeOfReduceCodes, runReduceMax},
  {OP_QuantizedReduceSum_8,       R::kCompute, 4, 4,  3, 3,   shapeOfReduceSum, runReduceSum},
  {OP_QuantizedArgMin_8,          R::kCompute, 4, 4,  1, 1,   shapeOfArgMin, runArgMin},
  {OP_QuantizedTopK_8,            R::kCompute, 4, 4,  4, 4,   shapeOfTopK, runTopK},
  {OP_CastFloatToInt32,           R::kCompute, 1, 1,  1, 1,   shapeOfCastFloatToInt32, runCastFloatToInt32},
  {OP_CastFloatToQuant8,          R::kCompute, 1, 2,  1, 1,   shapeOfCastFloatToQuant8, runCastFloatToQuant8},
  {OP_CastInt32ToFloat,           R::kCompute, 1, 1,  1, 1,   shapeOfCastInt32ToFloat, runCastInt32ToFloat},
  {OP_CastInt32ToQuant8,          R::kCompute, 1, 2,  1, 1,   shapeOfCastInt32ToQuant8, runCastInt32ToQuant8},
  {OP_CastQuant8ToFloat,          R::kCompute, 1, 1,  1, 1,   shapeOfCastQuant8ToFloat, runCastQuant8ToFloat},
  {OP_CastQuant8ToInt32,          R::kCompute, 1, 1,  1, 1,   shapeOfCastQuant8ToInt32, runCastQuant8ToInt32},
};

}  // namespace

// Compares the id with each row's in turn and hands back the address of the row itself, not a
// copy. The rows are constants with static storage, so the pointer stays valid for as long as this
// library is loaded and the caller must not free it. The row's count bounds matter to the
// functions it points to: the pad row allows 4 to 5 inputs and exactly 3 outputs, and runPad reads
// input 3 and writes outputs 1 and 2 without checking that they exist. It tests the count only for
// the optional input 4, so loosening a bound here means adding checks there.
const OperationRow* findOperation(uint32_t id) {
  // The loop variable has to be a reference. With a copy, the address returned below would point
  // at a local that is gone once the function returns. The scan assumes no order among the rows,
  // so a new one can go in any group of the table; a binary search would first need the rows
  // sorted by id. The cost grows with the number of rows, up to the whole table for an id that has
  // none, so a caller that needs the row repeatedly does better to keep the pointer. Only
  // constants are read, so concurrent calls need no lock.
  for (const OperationRow& row : kRows) {
    // The first match wins, so each id must have one row: a second row with the same id would
    // compile and never be reached. A match does not promise a kernel. The rows for OP_INPUT,
    // OP_OUTPUT and OP_BatchSeqConfig have a null run, and rows that leave out the last column
    // have a null prepare, so both need a test before a call. Different ids may also lead to the
    // same kernel, as the two sign casts do with runSignCast8. KernelArgs has no field for the id,
    // so operations that must be told apart by id alone need kernels of their own, as runMaximum
    // and runMinimum are.
    if (row.id == id) return &row;
  }
  // Reached when the whole table holds no such id. Any 32-bit value may be passed in, and there is
  // no default row to fall back on, so callers must test for null before they read a field. Null
  // here differs from a row whose run is null: the first means the operation is unknown to this
  // library, the second that it is known and the graph carries it out by its role. Nothing is
  // reported from here, since the function takes no reason string as the shape rules and kernels
  // do; wording the refusal is left to the caller, which still has the id.
  return nullptr;
}

}  // namespace osprin
