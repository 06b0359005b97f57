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

// Values the DSP cannot take though the operand is constant: each refuses with one line
// naming the value ("<what> must be at least 1, not 0").
bool requireAtLeast(int64_t value, int64_t minimum, const char* what);
bool requireAllAtLeast(const std::vector<int32_t>& values, int64_t minimum, const char* what);
// An axis of a tensor of this rank, negative ones counting from the end.
bool requireAxis(int32_t axis, uint32_t rank);
// `part` (at least 1) splits `whole` into equal pieces.
bool requireDivides(int64_t part, int64_t whole, const char* what);
// The constant axis of a split names a dimension of the tensor that `splits` divides.
bool requireSplitAxis(const OsprinModel* model, uint32_t tensor, uint32_t axisOperand,
                      int32_t splits);
// The implicit padding scheme: 1 (SAME) or 2 (VALID).
bool requirePaddingScheme(int32_t scheme);

// Ends a check that inferred an output shape: stores it and accepts when the rule accepted,
// rejects with "Error getting shape" otherwise.
bool storeInferredShape(OsprinModel* model, uint32_t output, bool ruleAccepted,
                        const Shape& shape);

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
