// The support checks: one function per host operation family, and the process-wide table
// that maps an (operation type, operand type) key to its check.
//
// A check answers whether the DSP can run one operation with these operands and parameters.
// It reads operands only through the model, rejects as soon as one rule fails with at most one
// debug line, and stores the output shape it infers (where it infers one) so that the next
// operation's check sees it. Whatever the host graph declares, a check reads no operand index
// outside the operand table, no entry past an operation's operand lists and no byte past an
// operand's data: such an operation is rejected without a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {

using OperationCheckTable = std::map<OperationKey, OperationFunction>;

// Built on first use (thread-safe), read-only afterwards.
const OperationCheckTable& getOperationCheckTable();

// The main limits of an operation type's check, in words, for the operations document: one
// entry for every operation type of the table (OsprinOperationsCheckLimits.cpp).
struct OperationLimits {
  OperationType type;
  std::string text;
};
const std::vector<OperationLimits>& getOperationCheckLimits();

using Indices = std::vector<uint32_t>;

// ---- Convolution and fully connected --------------------------------------------------------
bool conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model);
bool depthwise_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model);
bool grouped_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model);
bool transpose_conv_2d(const Indices& ins, const Indices& outs, OsprinModel* model);
bool fully_connected(const Indices& ins, const Indices& outs, OsprinModel* model);

// ---- Pooling, activation, normalization and element-wise -------------------------------
bool pool(const Indices& ins, const Indices& outs, OsprinModel* model, OperationType type);
bool max_pool_2d(const Indices& ins, const Indices& outs, OsprinModel* model);
bool average_pool_2d(const Indices& ins, const Indices& outs, OsprinModel* model);
bool activation(const Indices& ins, const Indices& outs, OsprinModel* model, size_t numInputs,
                OperationType type);
bool logistic(const Indices& ins, const Indices& outs, OsprinModel* model);
bool relu(const Indices& ins, const Indices& outs, OsprinModel* model);
bool relu1(const Indices& ins, const Indices& outs, OsprinModel* model);
bool relu6(const Indices& ins, const Indices& outs, OsprinModel* model);
bool softmax(const Indices& ins, const Indices& outs, OsprinModel* model);
bool tanh(const Indices& ins, const Indices& outs, OsprinModel* model);
bool hard_swish(const Indices& ins, const Indices& outs, OsprinModel* model);
bool elementWiseAddCheck(const Indices& ins, const Indices& outs, OsprinModel* model);
bool elementWiseOpCheck(const Indices& ins, const Indices& outs, OsprinModel* model);
bool compare(const Indices& ins, const Indices& outs, OsprinModel* model);
bool maximum(const Indices& ins, const Indices& outs, OsprinModel* model);
bool minimum(const Indices& ins, const Indices& outs, OsprinModel* model);
bool quantize(const Indices& ins, const Indices& outs, OsprinModel* model);
bool cast(const Indices& ins, const Indices& outs, OsprinModel* model);
bool dequantize(const Indices& ins, const Indices& outs, OsprinModel* model);
bool select(const Indices& ins, const Indices& outs, OsprinModel* model);
bool prelu(const Indices& ins, const Indices& outs, OsprinModel* model);
bool l2_normalization(const Indices& ins, const Indices& outs, OsprinModel* model);

// ---- Tensor-shape operations ----------------------------------------------------------------
bool reshape(const Indices& ins, const Indices& outs, OsprinModel* model);
bool squeeze(const Indices& ins, const Indices& outs, OsprinModel* model);
bool expand_dims(const Indices& ins, const Indices& outs, OsprinModel* model);
bool pad(const Indices& ins, const Indices& outs, OsprinModel* model);
bool pad_v2(const Indices& ins, const Indices& outs, OsprinModel* model);
bool transposeCheck(const Indices& ins, const Indices& outs, OsprinModel* model);
bool space_to_batch_nd(const Indices& ins, const Indices& outs, OsprinModel* model);
bool batch_to_space_nd(const Indices& ins, const Indices& outs, OsprinModel* model);
bool depth_to_space(const Indices& ins, const Indices& outs, OsprinModel* model);
bool space_to_depth(const Indices& ins, const Indices& outs, OsprinModel* model);
bool concatenation(const Indices& ins, const Indices& outs, OsprinModel* model);
bool split(const Indices& ins, const Indices& outs, OsprinModel* model);
bool slice(const Indices& ins, const Indices& outs, OsprinModel* model);
bool strided_slice(const Indices& ins, const Indices& outs, OsprinModel* model);
bool tile(const Indices& ins, const Indices& outs, OsprinModel* model);
bool gather(const Indices& ins, const Indices& outs, OsprinModel* model);
bool mean(const Indices& ins, const Indices& outs, OsprinModel* model);
bool reduce_ops(const Indices& ins, const Indices& outs, OsprinModel* model);
bool argmax(const Indices& ins, const Indices& outs, OsprinModel* model);
bool argmin(const Indices& ins, const Indices& outs, OsprinModel* model);
bool resize_bilinear(const Indices& ins, const Indices& outs, OsprinModel* model);
bool resize_nearest_neighbor(const Indices& ins, const Indices& outs, OsprinModel* model);
bool channel_shuffle(const Indices& ins, const Indices& outs, OsprinModel* model);
bool topk(const Indices& ins, const Indices& outs, OsprinModel* model);

// ---- Recurrent, detection and OEM -------------------------------------------------------
bool quantized_lstm(const Indices& ins, const Indices& outs, OsprinModel* model);
bool quantized_16bit_lstm(const Indices& ins, const Indices& outs, OsprinModel* model);
bool roi_align(const Indices& ins, const Indices& outs, OsprinModel* model);
bool generate_proposal(const Indices& ins, const Indices& outs, OsprinModel* model);
bool box_with_nms_limit(const Indices& ins, const Indices& outs, OsprinModel* model);
bool axis_aligned_bbox_transform(const Indices& ins, const Indices& outs, OsprinModel* model);
bool heatmap_max_keypoint(const Indices& ins, const Indices& outs, OsprinModel* model);
bool oemLstmCheck(const Indices& ins, const Indices& outs, OsprinModel* model);
bool oemSplitCheck(const Indices& ins, const Indices& outs, OsprinModel* model);

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
