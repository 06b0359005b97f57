// Element values of the operand types in the JSON form: flat lists of numbers (or booleans)
// on one side, raw little-endian bytes on the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kreo/runtime/Model.h"

namespace kreo {
namespace runtime {

// Appends one JSON value as an element of `type`; the text of the problem when the value is
// not of the element's kind or does not fit it, empty on success.
std::string appendElement(OperandType type, const nlohmann::json& value,
                          std::vector<uint8_t>* bytes);

// Writes every element of `bytes` into `list`; false when the type has no element form or a
// value has no exact JSON number (NaN, infinities), so the caller writes raw bytes instead.
bool writeElements(OperandType type, const std::vector<uint8_t>& bytes, nlohmann::json* list);

// Every whole element of `bytes` as a number; empty for a type without an element form.
std::vector<double> decodeElements(OperandType type, const std::vector<uint8_t>& bytes);

bool isFloatType(OperandType type);

// The double with the fewest decimal digits that still reads back as exactly `value`, so a
// written 0.1f shows as 0.1 and not as 0.10000000149011612.
double shortestDecimal(float value);

// A JSON number as a float; false for a non-number or one beyond single precision's range.
bool singlePrecision(const nlohmann::json& value, float* number);

}  // namespace runtime
}  // namespace kreo
