/*
 * Checks the lookups that turn raw operand and operation type numbers into element sizes and
 * names, including numbers that have no meaning. A size lookup for an unknown operand type returns
 * 0 and writes one debug line, which the tests observe through a log capture that must exist
 * before the lookup runs. Name lookups return null for unknown numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kreo/testing/LogCapture.h"
#include "vorn/tessel/Types.h"

namespace {

using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

constexpr const char* kUnknownTypeLine = "Error: type exceeds max enum value";

TEST(HostTypes, ElementSizeOfEveryTypeAndTheLineForUnknownOnes) {
  // Unknown numbers sit next to known ones to pin the range limits: 15 follows the last
  // consecutive type, and 10000 and 10002 surround the single type 10001.
  const struct {
    uint32_t type;
    uint32_t size;
    const char* name;  // null: the type has no name
  } cases[] = {
      {0, 4, "SCALAR_FP32"},
      {1, 4, "SCALAR_INT32"},
      {2, 4, "SCALAR_UNSIGNED_INT32"},
      {3, 4, "TENSOR_FP32"},
      {4, 4, "TENSOR_INT32"},
      {5, 1, "TENSOR_QUANT8"},
      {6, 1, "BOOL"},
      {7, 2, "TENSOR_QUANT16_SYMM"},
      {8, 2, "TENSOR_FLOAT16"},
      {9, 1, "TENSOR_BOOL8"},
      {10, 2, "FLOAT16"},
      {11, 1, "TENSOR_QUANT8_SYMM_PER_CHANNEL"},
      {12, 2, "TENSOR_QUANT16_ASYMM"},
      {13, 1, "TENSOR_QUANT8_SYMM"},
      {14, 1, "TENSOR_QUANT8_SIGNED"},
      {15, 0, nullptr},
      {10000, 0, nullptr},
      {10001, 1, "TENSOR_CUSTOM_BYTE"},
      {10002, 0, nullptr},
      {UINT32_MAX, 0, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the line counts from adding up across cases.
    kreo::testing::LogCapture logs(android::base::DEBUG);
    const auto type = static_cast<OperandType>(c.type);
    EXPECT_EQ(vorn::tessel::getSize(type), c.size) << "type " << c.type;
    const bool unknown = c.name == nullptr;
    EXPECT_EQ(logs.countExact(kUnknownTypeLine), unknown ? 1u : 0u) << "type " << c.type;
    if (unknown) {
      // Checked before the name lookup, so the one line counted comes from `getSize`.
      ASSERT_EQ(logs.lines().size(), 1u) << logs.dump();
      EXPECT_EQ(logs.lines()[0].severity, android::base::DEBUG);
      EXPECT_EQ(vorn::tessel::operandTypeName(type), nullptr);
    } else {
      EXPECT_TRUE(logs.lines().empty()) << logs.dump();
      EXPECT_EQ(std::string(vorn::tessel::operandTypeName(type)), c.name);
    }
  }
}

// With the capture at INFO, the lookup still returns 0 but leaves no line.
TEST(HostTypes, UnknownTypeLineIsNotFormattedAboveDebug) {
  kreo::testing::LogCapture logs(android::base::INFO);
  EXPECT_EQ(vorn::tessel::getSize(static_cast<OperandType>(15)), 0u);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();
}

// The null entries mark the edges: 102 follows RANK, and 19999 and 20002 enclose the two OEM
// codes.
TEST(HostTypes, OperationNames) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0, "ADD"},          {3, "CONV_2D"},     {9, "FULLY_CONNECTED"}, {45, "CAST"},
      {91, "TRANSPOSE_CONV_2D"}, {99, "HARD_SWISH"}, {20000, "OEM_LSTM"}, {20001, "OEM_SPLIT"},
      {100, "FILL"},       {101, "RANK"},      {102, nullptr},   {19999, nullptr},
      {20002, nullptr},
  };
  for (const auto& c : cases) {
    const char* name = vorn::tessel::operationTypeName(static_cast<OperationType>(c.code));
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.code;
    } else {
      ASSERT_NE(name, nullptr) << c.code;
      EXPECT_STREQ(name, c.name);
    }
  }
}

}  // namespace
