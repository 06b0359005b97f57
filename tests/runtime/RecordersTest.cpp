/*
 * Checks the host-side objects that stand at the plug-in's callbacks: they record what is reported
 * to them or answer queries from values set beforehand. The tests play the plug-in's part by
 * calling the callbacks directly, then read the records back, so no library is loaded. Query
 * methods return whether they answered, and on refusal the caller's variable must stay as it was.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kreo/runtime/Recorders.h"

namespace {

using kreo::runtime::BufferParameters;
using kreo::runtime::ExecuteParameters;
using kreo::runtime::ExecuteResult;
using kreo::runtime::ExecutorContext;
using kreo::runtime::SupportLevelRecorder;
using vorn::tessel::OperandType;

TEST(SupportLevelRecorder, KeepsEveryLevelInCallOrder) {
  SupportLevelRecorder recorder;
  recorder.setSupportLevel(0, 0);
  recorder.setSupportLevel(2, 1);
  recorder.setSupportLevel(1, 2);
  recorder.setSupportLevel(1, 0);  // a repeated index is kept, not merged
  EXPECT_EQ(recorder.entries(), (std::vector<SupportLevelRecorder::Entry>{
                                    {0, 0}, {2, 1}, {1, 2}, {1, 0}}));
  // The same four calls with the indices dropped: still in call order, not sorted by index.
  EXPECT_EQ(recorder.levels(), (std::vector<uint32_t>{0, 1, 2, 0}));
  recorder.clear();
  EXPECT_TRUE(recorder.entries().empty());
}

TEST(ExecutorContext, AnswersSetKeysZeroOtherwiseAndRecordsWhatWasRead) {
  ExecutorContext context{{0, 1}, {1, -1}};
  int cached[4] = {1, 2, 3, 4};
  context.setCachedGraph(cached, sizeof(cached));
  EXPECT_EQ(context.getValue(0), 1);
  EXPECT_EQ(context.getValue(1), -1);
  EXPECT_EQ(context.getValue(2), 0);
  // Key 3 carries the cached graph's address as an integer and key 4 its size, here 4 ints of 4
  // bytes, or 16. The address must survive the round trip through the integer unchanged.
  EXPECT_EQ(reinterpret_cast<int*>(static_cast<intptr_t>(context.getValue(3))), cached);
  EXPECT_EQ(context.getValue(4), 16);
  // Key 2 was never set and answered zero, yet it is listed: reads are recorded whether or not a
  // value exists.
  EXPECT_EQ(context.keysRead(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  context.set(0, 2);
  EXPECT_EQ(context.getValue(0), 2);
}

TEST(ExecuteParameters, DeadlineIsKeyZeroIndexZeroOnly) {
  ExecuteParameters parameters;
  uint64_t value = 99;
  EXPECT_TRUE(parameters.getParameter(0, 0, &value));
  EXPECT_EQ(value, 0u) << "no deadline";
  parameters.setDeadline(0x123456789abcdefULL);
  EXPECT_TRUE(parameters.getParameter(0, 0, &value));
  EXPECT_EQ(value, 0x123456789abcdefULL);

  const struct {
    uint32_t key, index;
  } refused[] = {{1, 0}, {0, 1}, {7, 3}};
  for (const auto& c : refused) {
    // A non-zero start value shows that a refused query writes nothing, not even a zero.
    uint64_t untouched = 5;
    EXPECT_FALSE(parameters.getParameter(c.key, c.index, &untouched));
    EXPECT_EQ(untouched, 5u);
  }
  EXPECT_FALSE(parameters.getParameter(0, 0, nullptr));
}

TEST(ExecuteResult, RecordsEveryReportedShape) {
  ExecuteResult result;
  const uint64_t first[] = {1, 10, 10, 3};
  const uint64_t second[] = {7};
  // Operand 4 is reported again below with another shape; both reports are kept, in call order.
  result.setOutputShape(4, true, 4, first);
  result.setOutputShape(6, false, 1, second);
  result.setOutputShape(4, true, 0, nullptr);  // a scalar output
  EXPECT_EQ(result.shapes(), (std::vector<ExecuteResult::OutputShape>{
                                 {4, true, {1, 10, 10, 3}}, {6, false, {7}}, {4, true, {}}}));
}

TEST(BufferParameters, AnswersTypeRankAndExtentsAndFailsWhereTold) {
  BufferParameters parameters(OperandType::TENSOR_QUANT8, {1, 224, 224, 3});
  // Makes the extent at index 2 fail although the buffer has one (224), while its neighbours 1 and
  // 3 still answer.
  parameters.failQuery(1, 2);
  const struct {
    uint32_t key, index;
    bool answered;
    uint32_t value;
  } cases[] = {
      {2, 0, true, 5},   {0, 0, true, 4},    {1, 0, true, 1},  {1, 1, true, 224},
      {1, 2, false, 0},  {1, 3, true, 3},    {1, 4, false, 0}, {0, 1, false, 0},
      {2, 1, false, 0},  {3, 0, false, 0},
  };
  for (const auto& c : cases) {
    // 0xdead is no expected answer in the table, so finding it afterwards proves that a refused
    // query left the variable alone.
    uint32_t value = 0xdead;
    EXPECT_EQ(parameters.getParameter(c.key, c.index, &value), c.answered)
        << "key " << c.key << " index " << c.index;
    EXPECT_EQ(value, c.answered ? c.value : 0xdeadu) << "key " << c.key << " index " << c.index;
  }
  // Rank 0 is a real answer and must be told apart from a refusal, hence the start value of 9.
  BufferParameters scalar(OperandType::TENSOR_FP32, {});
  uint32_t rank = 9;
  EXPECT_TRUE(scalar.getParameter(0, 0, &rank));
  EXPECT_EQ(rank, 0u);
}

}  // namespace
