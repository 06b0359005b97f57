// The lowering table itself: the keys it holds against the check table's, read through the
// plug-in's own library.
#include <gtest/gtest.h>

#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "OsprinOperationsCheck.h"
#include "OsprinOperationsPrepare.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

using Key = std::pair<int32_t, int32_t>;

template <typename Table>
std::set<Key> keysOf(const Table& table) {
  std::set<Key> keys;
  for (const auto& entry : table) {
    keys.emplace(static_cast<int32_t>(entry.first.operation),
                 static_cast<int32_t>(entry.first.operand));
  }
  return keys;
}

// A check is the plug-in's own function, a lowering lives in its namespace `prepare`; the check
// module's operation names are not part of its interface.
template <typename T, typename = void>
struct CheckModuleNamesOperations : std::false_type {};
template <typename T>
struct CheckModuleNamesOperations<T, std::void_t<decltype(toString(std::declval<T>()))>>
    : std::true_type {};

TEST(LoweringTableTest, ChecksAndLoweringsLiveInTheirNamespaces) {
  using Function = bool (*)(const std::vector<uint32_t>&, const std::vector<uint32_t>&, OsprinModel*);
  const Function checks[] = {&vorn::tessel::kreo::conv_2d, &vorn::tessel::kreo::tanh,
                             &vorn::tessel::kreo::oemSplitCheck};
  const Function lowerings[] = {&vorn::tessel::kreo::prepare::conv_2d,
                                &vorn::tessel::kreo::prepare::tanh,
                                &vorn::tessel::kreo::prepare::oemSplit};
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(checks[i], lowerings[i]);
  EXPECT_FALSE(CheckModuleNamesOperations<OperationType>::value);
}

// Every operation the support query accepts can be compiled: the two tables hold the same keys.
TEST(LoweringTableTest, HoldsExactlyTheCheckTableKeys) {
  const std::set<Key> lowering = keysOf(getOperationPrepareTable());
  const std::set<Key> checks = keysOf(getOperationCheckTable());
  EXPECT_EQ(lowering.size(), 132u);
  EXPECT_EQ(lowering, checks);
}

TEST(LoweringTableTest, KeysOfTheUnusualRows) {
  const OperationPrepareTable& table = getOperationPrepareTable();
  struct Case {
    OperationType operation;
    OperandType operand;
    bool present;
  };
  const Case cases[] = {
      {OperationType::QUANTIZE, OperandType::TENSOR_FP32, true},
      {OperationType::QUANTIZE, OperandType::TENSOR_QUANT8, false},
      {OperationType::QUANTIZED_LSTM, OperandType::TENSOR_QUANT8_SIGNED, true},
      {OperationType::QUANTIZED_LSTM, OperandType::TENSOR_QUANT8, false},
      {OperationType::AXIS_ALIGNED_BBOX_TRANSFORM, OperandType::TENSOR_QUANT16_ASYMM, true},
      {OperationType::AXIS_ALIGNED_BBOX_TRANSFORM, OperandType::TENSOR_QUANT8, false},
      {OperationType::SELECT, OperandType::TENSOR_BOOL8, true},
      {OperationType::CAST, OperandType::TENSOR_QUANT16_SYMM, true},
      {OperationType::CAST, OperandType::TENSOR_FLOAT16, false},
      {OperationType::OEM_LSTM, OperandType::TENSOR_QUANT8, true},
      {OperationType::OEM_SPLIT, OperandType::TENSOR_QUANT8_SIGNED, false},
      {OperationType::REDUCE_SUM, OperandType::TENSOR_QUANT8, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.count(OperationKey{c.operation, c.operand}) == 1, c.present)
        << static_cast<int>(c.operation) << "/" << static_cast<int>(c.operand);
  }
  // Built once: every call hands out the same table.
  EXPECT_EQ(&table, &getOperationPrepareTable());
}

}  // namespace
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
