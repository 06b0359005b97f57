// The check table: its keys and the check each key leads to.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "OsprinOperationsCheck.h"
#include "OsprinOperationsCheckSupport.h"  // the names the messages print: the module's own

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

using CheckPointer = bool (*)(const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                              OsprinModel*);

// Most rows of the table pair an operation with both of these types. Rows that list one alone, or
// other types, are the exceptions a change is likeliest to upset.
constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;

// One row stands for several keys, one for each operand type listed, because the table is keyed by
// the pair of operation and operand type. The CAST row alone yields eight keys.
struct Expected {
  OperationType operation;
  std::vector<OperandType> operands;
  // A plain function pointer, so that it can be compared with ==. Its type also fixes the
  // signature a row's function must have. Different operations may name the same function: the six
  // comparisons all lead to compare, and MUL and SUB share elementWiseOpCheck while ADD has its
  // own.
  CheckPointer check;
};

// The table is written out by hand, not derived from the module's, so a key that is dropped or
// sent to another function shows up as a difference. Row order does not matter, since each key is
// looked up by itself.
const std::vector<Expected>& expectedTable() {
  // Built on the first call and kept until the program ends, which keeps the returned reference
  // valid for every caller.
  static const std::vector<Expected> table = {
      {OperationType::ADD, {Q8, Q8S}, elementWiseAddCheck},
      {OperationType::AVERAGE_POOL_2D, {Q8, Q8S}, average_pool_2d},
      {OperationType::CONCATENATION, {Q8, Q8S}, concatenation},
      {OperationType::CONV_2D, {Q8, Q8S}, conv_2d},
      {OperationType::DEPTHWISE_CONV_2D, {Q8, Q8S}, depthwise_conv_2d},
      {OperationType::DEPTH_TO_SPACE, {Q8, Q8S}, depth_to_space},
      {OperationType::DEQUANTIZE, {Q8, Q8S}, dequantize},
      {OperationType::FULLY_CONNECTED, {Q8, Q8S}, fully_connected},
      {OperationType::L2_NORMALIZATION, {Q8, Q8S}, l2_normalization},
      {OperationType::LOGISTIC, {Q8, Q8S}, logistic},
      {OperationType::MAX_POOL_2D, {Q8, Q8S}, max_pool_2d},
      {OperationType::MUL, {Q8, Q8S}, elementWiseOpCheck},
      {OperationType::RELU, {Q8, Q8S}, relu},
      {OperationType::RELU1, {Q8, Q8S}, relu1},
      {OperationType::RELU6, {Q8, Q8S}, relu6},
      {OperationType::RESHAPE, {Q8, Q8S}, reshape},
      {OperationType::RESIZE_BILINEAR, {Q8, Q8S}, resize_bilinear},
      {OperationType::SOFTMAX, {Q8, Q8S}, softmax},
      {OperationType::SPACE_TO_DEPTH, {Q8, Q8S}, space_to_depth},
      {OperationType::TANH, {Q8, Q8S}, tanh},
      {OperationType::BATCH_TO_SPACE_ND, {Q8, Q8S}, batch_to_space_nd},
      {OperationType::MEAN, {Q8, Q8S}, mean},
      {OperationType::PAD, {Q8, Q8S}, pad},
      {OperationType::SPACE_TO_BATCH_ND, {Q8, Q8S}, space_to_batch_nd},
      {OperationType::SQUEEZE, {Q8, Q8S}, squeeze},
      {OperationType::STRIDED_SLICE, {Q8, Q8S}, strided_slice},
      {OperationType::SUB, {Q8, Q8S}, elementWiseOpCheck},
      {OperationType::TRANSPOSE, {Q8, Q8S}, transposeCheck},
      {OperationType::ARGMAX, {Q8, Q8S}, argmax},
      {OperationType::ARGMIN, {Q8, Q8S}, argmin},
      {OperationType::AXIS_ALIGNED_BBOX_TRANSFORM, {OperandType::TENSOR_QUANT16_ASYMM},
       axis_aligned_bbox_transform},
      {OperationType::BOX_WITH_NMS_LIMIT, {Q8, Q8S}, box_with_nms_limit},
      {OperationType::CAST,
       {Q8, Q8S, OperandType::TENSOR_FP32, OperandType::TENSOR_INT32,
        OperandType::TENSOR_QUANT8_SYMM, OperandType::TENSOR_BOOL8,
        OperandType::TENSOR_QUANT16_ASYMM, OperandType::TENSOR_QUANT16_SYMM},
       cast},
      {OperationType::CHANNEL_SHUFFLE, {Q8, Q8S}, channel_shuffle},
      {OperationType::EQUAL, {Q8, Q8S}, compare},
      {OperationType::EXPAND_DIMS, {Q8, Q8S}, expand_dims},
      {OperationType::GATHER, {Q8, Q8S}, gather},
      {OperationType::GENERATE_PROPOSALS, {Q8, Q8S}, generate_proposal},
      {OperationType::GREATER, {Q8, Q8S}, compare},
      {OperationType::GREATER_EQUAL, {Q8, Q8S}, compare},
      {OperationType::GROUPED_CONV_2D, {Q8, Q8S}, grouped_conv_2d},
      {OperationType::HEATMAP_MAX_KEYPOINT, {Q8, Q8S}, heatmap_max_keypoint},
      {OperationType::LESS, {Q8, Q8S}, compare},
      {OperationType::LESS_EQUAL, {Q8, Q8S}, compare},
      {OperationType::MAXIMUM, {Q8, Q8S}, maximum},
      {OperationType::MINIMUM, {Q8, Q8S}, minimum},
      {OperationType::NOT_EQUAL, {Q8, Q8S}, compare},
      {OperationType::PAD_V2, {Q8, Q8S}, pad_v2},
      {OperationType::PRELU, {Q8, Q8S}, prelu},
      {OperationType::QUANTIZE, {OperandType::TENSOR_FP32}, quantize},
      {OperationType::QUANTIZED_16BIT_LSTM, {Q8, Q8S}, quantized_16bit_lstm},
      {OperationType::REDUCE_MAX, {Q8, Q8S}, reduce_ops},
      {OperationType::REDUCE_MIN, {Q8, Q8S}, reduce_ops},
      {OperationType::REDUCE_SUM, {Q8, Q8S}, reduce_ops},
      {OperationType::ROI_ALIGN, {Q8, Q8S}, roi_align},
      {OperationType::SELECT, {OperandType::TENSOR_BOOL8}, select},
      {OperationType::SLICE, {Q8, Q8S}, slice},
      {OperationType::SPLIT, {Q8, Q8S}, split},
      {OperationType::TILE, {Q8, Q8S}, tile},
      {OperationType::TOPK_V2, {Q8, Q8S}, topk},
      {OperationType::TRANSPOSE_CONV_2D, {Q8, Q8S}, transpose_conv_2d},
      {OperationType::RESIZE_NEAREST_NEIGHBOR, {Q8, Q8S}, resize_nearest_neighbor},
      {OperationType::QUANTIZED_LSTM, {Q8S}, quantized_lstm},
      {OperationType::HARD_SWISH, {Q8, Q8S}, hard_swish},
      {OperationType::OEM_LSTM, {Q8}, oemLstmCheck},
      {OperationType::OEM_SPLIT, {Q8}, oemSplitCheck},
  };
  return table;
}

// The loop proves that each expected key is present and leads to the right function; the counts
// after it prove that the table holds nothing more. A new operation needs a row above and new
// totals below.
TEST(CheckTable, HasEveryKeyLeadingToItsCheck) {
  const OperationCheckTable& table = getOperationCheckTable();
  size_t keys = 0;
  // Collects distinct operations, so a row entered twice for one operation leaves the set smaller
  // than the number of rows.
  std::set<uint32_t> operations;
  for (const Expected& expected : expectedTable()) {
    operations.insert(static_cast<uint32_t>(expected.operation));
    for (OperandType operand : expected.operands) {
      ++keys;
      // Names the failing pair by its numbers, as the assertions below would otherwise not tell
      // which turn of the loop failed.
      SCOPED_TRACE(testing::Message() << static_cast<uint32_t>(expected.operation) << " over "
                                      << static_cast<uint32_t>(operand));
      auto entry = table.find(OperationKey{expected.operation, operand});
      // Must stop the test rather than carry on, because the next line dereferences the iterator.
      ASSERT_NE(entry, table.end());
      // The stored callable is handed back only if its type is exactly CheckPointer. A lambda or
      // functor registered in the table would give null here, even if it called the right check.
      const CheckPointer* target = entry->second.target<CheckPointer>();
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(*target, expected.check);
    }
  }
  // 59 rows with two types give 118, the six rows with one type give 6, and CAST gives 8: 132 in
  // all.
  EXPECT_EQ(keys, 132u);
  EXPECT_EQ(operations.size(), 66u);
  // Every expected key was found above, so an equal size leaves no room for an extra key.
  EXPECT_EQ(table.size(), 132u);
}

// Each key is a near miss: a listed operation with an operand type its row leaves out, such as
// QUANTIZED_LSTM, which takes Q8S but not Q8. DIV is the exception, having no row for any type.
TEST(CheckTable, HasNoKeyForOtherOperandTypes) {
  const OperationCheckTable& table = getOperationCheckTable();
  const OperationKey absent[] = {
      {OperationType::ADD, OperandType::TENSOR_FP32},
      {OperationType::QUANTIZED_LSTM, Q8},
      {OperationType::QUANTIZE, Q8},
      {OperationType::OEM_LSTM, Q8S},
      {OperationType::OEM_SPLIT, OperandType::TENSOR_FP32},
      {OperationType::CAST, OperandType::TENSOR_FLOAT16},
      {OperationType::DIV, Q8},
      {OperationType::SELECT, Q8},
  };
  for (const OperationKey& key : absent) {
    SCOPED_TRACE(testing::Message() << static_cast<uint32_t>(key.operation) << " over "
                                    << static_cast<uint32_t>(key.operand));
    EXPECT_EQ(table.count(key), 0u);
  }
}

// Compares addresses, not contents: two calls must hand out the same object, so a table rebuilt
// for each call would fail even with equal entries.
TEST(CheckTable, IsBuiltOnce) {
  EXPECT_EQ(&getOperationCheckTable(), &getOperationCheckTable());
}

// Having a check does not imply having a name: HARD_SWISH has a row in the table above, yet prints
// the fallback. The last case casts a number to the enum to show that an arbitrary value also gets
// the fallback text.
TEST(CheckMessages, OperationNames) {
  struct Case {
    OperationType type;
    const char* name;
  };
  const Case cases[] = {
      {OperationType::ADD, "ADD"},
      {OperationType::LOCAL_RESPONSE_NORMALIZATION, "LOCAL_RESPONSE_NORMALIZATION"},
      {OperationType::MAX_POOL_2D, "MAX_POOL_2D"},
      {OperationType::TRANSPOSE, "TRANSPOSE"},
      {OperationType::ABS, "UNKNOWN_OPERATION_TYPE"},
      {OperationType::HARD_SWISH, "UNKNOWN_OPERATION_TYPE"},
      {OperationType::OEM_LSTM, "OEM_LSTM"},
      {OperationType::OEM_SPLIT, "OEM_SPLIT"},
      {static_cast<OperationType>(123456), "UNKNOWN_OPERATION_TYPE"},
  };
  // Compares the characters, since equal names need not share one address.
  for (const Case& c : cases) EXPECT_STREQ(toString(c.type), c.name);
}

}  // namespace
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
