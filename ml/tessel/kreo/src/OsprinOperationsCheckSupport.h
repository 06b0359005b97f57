// What the check families share and nothing else reads: operation names for messages,
// operand screening, constant requirements, parameter reads and shape storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "OsprinOperationsCheck.h"

namespace vorn {
namespace tessel {
namespace kreo {

// The operation's name as the messages print it; "UNKNOWN_OPERATION_TYPE" outside the names
// the messages use.
const char* toString(OperationType type);

// True when every index the operation names is in the operand table and it has at least
// this many inputs and outputs. Checks call it before reading any operand.
bool operandsUsable(const Indices& ins, const Indices& outs, const OsprinModel* model,
                    size_t minInputs, size_t minOutputs);

// An input that must be constant, with the message that rejects it otherwise.
struct ConstantRequirement {
  size_t input;         // position in the operation's input list
  const char* message;
};
// Tests the requirements in order; logs the first that fails and returns false.
bool requireConstant(const Indices& ins, const OsprinModel* model,
                     const std::vector<ConstantRequirement>& requirements);

// Parameter reads: false when the operand does not carry enough data.
bool readInt(const OsprinModel* model, uint32_t index, int32_t* value);
bool readFloat(const OsprinModel* model, uint32_t index, float* value);
bool readFlag(const OsprinModel* model, uint32_t index, bool* value);  // one byte, non-zero
// `count` int32 values; false when the data holds fewer.
bool readInts(const OsprinModel* model, uint32_t index, size_t count,
              std::vector<int32_t>* values);

// Pads of one axis as SAME padding chooses them: the head gets the smaller half.
struct AxisPadding {
  int32_t head = 0;
  int32_t tail = 0;
};
AxisPadding samePadding(int32_t input, int32_t stride, int32_t filter);

bool isOneOf(size_t value, std::initializer_list<size_t> accepted);

// Ends a check that inferred an output shape: stores it and accepts when the rule accepted,
// rejects with "Error getting shape" otherwise.
bool storeInferredShape(OsprinModel* model, uint32_t output, bool ruleAccepted,
                        const Shape& shape);

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
