// DSP operation ids: the register of every operation the plug-in appends. The list is the
// one table both the plug-in (its enumeration) and the DSP library (its names) are built from.
#pragma once

#include <cstdint>

// X(id, name)
#define OSPRIN_NN_OPS(X) \
  X(0, OP_INPUT) \
  X(1, OP_OUTPUT) \
  X(2, OP_Identity) \
  X(15, OP_QuantizedConv2d_8) \
  X(17, OP_QuantizedFullyConnected_8) \
  X(21, OP_QuantizedRelu_8) \
  X(23, OP_QuantizedReluMax_8) \
  X(25, OP_QuantizedMaxPool_8) \
  X(27, OP_QuantizedAvgPool_8) \
  X(31, OP_QuantizedConcat_8) \
  X(39, OP_Quantize) \
  X(41, OP_Dequantize) \
  X(49, OP_Relu_f) \
  X(50, OP_ReluMax_f) \
  X(60, OP_QuantizedReshape) \
  X(65, OP_QuantizedSlice_8) \
  X(70, OP_Requantize_32to8) \
  X(109, OP_QuantizedSplit_8) \
  X(113, OP_QuantizedMul_8) \
  X(115, OP_QuantizedAdd_8) \
  X(117, OP_QuantizedLogistic_8) \
  X(119, OP_QuantizedTanh_8) \
  X(121, OP_QuantizedSoftmax_8) \
  X(127, OP_QuantizedSub_8) \
  X(129, OP_QuantizedMaximum_8) \
  X(131, OP_QuantizedMinimum_8) \
  X(136, OP_QuantizedPad_8) \
  X(143, OP_QuantizedResizeBilinear_8) \
  X(158, OP_QuantizedDepthwiseConv2d_8) \
  X(160, OP_QuantizedTransposeConv2d_8) \
  X(170, OP_QuantizedClamp_8) \
  X(172, OP_Clamp_f) \
  X(179, OP_QuantizedBiasAdd_32) \
  X(202, OP_QuantizedGather_8) \
  X(211, OP_SpaceToBatchND_8) \
  X(212, OP_BatchToSpaceND_8) \
  X(215, OP_SpaceToDepth_8) \
  X(216, OP_DepthToSpace_8) \
  X(272, OP_QuantizedStridedSlice_8) \
  X(277, OP_QuantizedLstm16bitCell_8) \
  X(281, OP_QuantizedReduceMin_8) \
  X(282, OP_QuantizedReduceMax_8) \
  X(283, OP_QuantizedTranspose_8) \
  X(292, OP_BatchSeqConfig) \
  X(303, OP_QuantizedTile_8) \
  X(306, OP_QuantizedReduceSum_8) \
  X(318, OP_QuantizedArgMax_8) \
  X(323, OP_QuantizedTopK_8) \
  X(324, OP_CastFloatToInt32) \
  X(325, OP_CastFloatToQuant8) \
  X(326, OP_CastInt32ToFloat) \
  X(327, OP_CastInt32ToQuant8) \
  X(328, OP_CastQuant8ToFloat) \
  X(329, OP_CastQuant8ToInt32) \
  X(330, OP_QuantizedChannelShuffle_8) \
  X(331, OP_QuantizedResizeNearestNeighbor_8) \
  X(332, OP_QuantizedHeatmapMaxKeypoint_8) \
  X(335, OP_QuantizedArgMin_8) \
  X(337, OP_QuantizedSelect_8) \
  X(338, OP_QuantizedGroupedConv2d_8) \
  X(354, OP_QuantizedPRelu_8) \
  X(356, OP_QuantizedMean_8) \
  X(357, OP_QuantizedRoiAlign_8) \
  X(362, OP_QuantizedDilatedConv2d_8) \
  X(364, OP_QuantizedEqual_8) \
  X(365, OP_QuantizedNotEqual_8) \
  X(366, OP_QuantizedLess_8) \
  X(367, OP_QuantizedLessEqual_8) \
  X(368, OP_QuantizedGreater_8) \
  X(369, OP_QuantizedGreaterEqual_8) \
  X(387, OP_AxisAlignedBboxTransform) \
  X(397, OP_QuantizedChannelScale_32) \
  X(404, OP_QuantizedGenerateProposals_8) \
  X(406, OP_QuantizedPadV2_8) \
  X(408, OP_QuantizedBoxWithNmsLimit_8) \
  X(409, OP_QuantizedL2Normalize_8) \
  X(434, OP_QuantizedHardSwish_8) \
  X(440, OP_QuantizedLstm_8) \
  X(443, OP_CastUnsignedToSigned8) \
  X(445, OP_CastSignedToUnsigned8) \
  X(455, OP_QuantizedFullyConnectedDynamic_8) \

namespace vorn {
namespace tessel {
namespace kreo {

// Each enumerator takes its value from the id column, so neither the order of the list nor the
// gaps between ids affects the numbering. The underlying type matches the 32-bit operation
// parameter of append_node, and because the enumeration is unscoped a value converts to that
// parameter without a cast. The DSP library receives just the number, so changing an id changes
// which operation it is asked to run.
enum op_type_enum : uint32_t {
// Turns one list entry into one enumerator: X(15, OP_QuantizedConv2d_8) becomes
// OP_QuantizedConv2d_8 = 15, with its comma. The comma left after the last entry is legal in an
// enumerator list.
#define KREO_OP_ENUMERATOR(id, name) name = id,
  // A name entered twice fails to compile here, but two names with the same id compile without
  // complaint, so a new id has to be compared with the existing ones by hand. The last entry of
  // the list also ends in a continuation, so the line after it must stay blank or it would become
  // part of the macro.
  OSPRIN_NN_OPS(KREO_OP_ENUMERATOR)
#undef KREO_OP_ENUMERATOR
};

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
