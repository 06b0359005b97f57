/*
 * Converts operand data between JSON values and packed element bytes. An operand type is looked up
 * in one constant table, and the row found there gives the kind, size and signedness that steer
 * both directions. Appending checks a single JSON value before adding its bytes to a buffer;
 * reading walks a buffer in strides of the element size, into either a JSON list or plain doubles.
 * The functions share no mutable state, so they need no particular call order.
 */
#include "JsonModelElements.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kreo {
namespace runtime {
namespace {

// Selects the branch in the switches below; the width of an integer comes from the form's size,
// not from the kind.
enum class Kind { Integer, Float32, Float16, Boolean };

struct ElementForm {
  OperandType type;
  Kind kind;
  // Bytes per element, which is both the stride through a buffer and, times eight, the shift count
  // for ranges and sign extension.
  uint32_t size;
  bool isSigned;  // integers only
};

// The element form of every operand type that has one.
constexpr ElementForm kForms[] = {
    {OperandType::SCALAR_FP32, Kind::Float32, 4, true},
    {OperandType::TENSOR_FP32, Kind::Float32, 4, true},
    {OperandType::SCALAR_INT32, Kind::Integer, 4, true},
    {OperandType::TENSOR_INT32, Kind::Integer, 4, true},
    {OperandType::SCALAR_UNSIGNED_INT32, Kind::Integer, 4, false},
    {OperandType::TENSOR_QUANT8, Kind::Integer, 1, false},
    {OperandType::TENSOR_CUSTOM_BYTE, Kind::Integer, 1, false},
    {OperandType::TENSOR_QUANT8_SIGNED, Kind::Integer, 1, true},
    {OperandType::TENSOR_QUANT8_SYMM, Kind::Integer, 1, true},
    {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, Kind::Integer, 1, true},
    {OperandType::TENSOR_QUANT16_SYMM, Kind::Integer, 2, true},
    {OperandType::TENSOR_QUANT16_ASYMM, Kind::Integer, 2, false},
    {OperandType::BOOL, Kind::Boolean, 1, false},
    {OperandType::TENSOR_BOOL8, Kind::Boolean, 1, false},
    {OperandType::FLOAT16, Kind::Float16, 2, true},
    {OperandType::TENSOR_FLOAT16, Kind::Float16, 2, true},
};

// Returns a pointer into the constant table, so it stays valid for the whole run, or null when the
// type has no row. Callers must test for null before using the size.
const ElementForm* formOf(OperandType type) {
  for (const ElementForm& form : kForms) {
    if (form.type == type) return &form;
  }
  return nullptr;
}

// Two's complement lower bound: a signed one-byte form gives -(1 << 7) = -128, an unsigned one
// gives 0.
int64_t smallestInteger(const ElementForm& form) {
  return form.isSigned ? -(int64_t{1} << (form.size * 8 - 1)) : 0;
}
// The 64-bit shift matters for unsigned four-byte forms, where 1 << 32 minus 1 gives 4294967295.
// Sizes must stay below eight bytes, or the shift would leave the range of int64_t.
int64_t largestInteger(const ElementForm& form) {
  return form.isSigned ? (int64_t{1} << (form.size * 8 - 1)) - 1
                       : (int64_t{1} << (form.size * 8)) - 1;
}

// IEEE half precision, rounding to nearest even; out-of-range values become infinities.
uint16_t halfFromFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t exponent = (bits >> 23) & 0xffu;
  uint32_t mantissa = bits & 0x7fffffu;
  // The 0x200 bit keeps a NaN a NaN; with an empty mantissa the result would read as infinity.
  if (exponent == 0xff) return sign | 0x7c00u | (mantissa ? 0x200u : 0u);
  // Swaps the float exponent bias of 127 for the half bias of 15, so 1.0f goes from 127 to 15 and
  // ends up as 0x3c00.
  const int32_t halfExponent = static_cast<int32_t>(exponent) - 127 + 15;
  if (halfExponent >= 31) return sign | 0x7c00u;
  if (halfExponent <= 0) {
    // Anything this small is below half of the least subnormal, 2^-24, and rounds to a zero that
    // keeps its sign.
    if (halfExponent < -10) return sign;
    // Subnormal halves have no implicit leading one, so it is made explicit before shifting.
    // Rounding up from 0x3ff gives 0x400, which is correctly the smallest normal half.
    mantissa |= 0x800000u;
    const uint32_t shift = static_cast<uint32_t>(14 - halfExponent);
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(halfExponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1fffu;
  // For example, 65520 gives half 0x7bff with a rest of exactly 0x1000; the odd low bit rounds it
  // up to 0x7c00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
  return static_cast<uint16_t>(sign | half);
}

float floatFromHalf(uint16_t half) {
  const uint32_t sign = uint32_t{half & 0x8000u} << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  float magnitude;
  if (exponent == 0) {
    // Zero and subnormals count in steps of 2^-24, without the implicit one.
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    magnitude = mantissa ? NAN : INFINITY;
  } else {
    // The ten fraction bits are treated as an integer, hence 25 rather than the bias of 15: 0x3c00
    // gives 1024 * 2^-10 = 1.
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  }
  uint32_t bits;
  std::memcpy(&bits, &magnitude, sizeof bits);
  // Setting the sign as a bit, rather than by negating, covers zero and NaN in the same way as
  // other values.
  bits |= sign;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void appendBytes(std::vector<uint8_t>* bytes, const void* source, size_t size) {
  const auto* first = static_cast<const uint8_t*>(source);
  bytes->insert(bytes->end(), first, first + size);
}

// Little-endian integer of `size` bytes at `p`, sign-extended when the form is signed.
int64_t readInteger(const uint8_t* p, const ElementForm& form) {
  uint64_t raw = 0;
  for (uint32_t i = 0; i < form.size; ++i) raw |= uint64_t{p[i]} << (8 * i);
  // A signed one-byte 0x80 has its top bit set, so the bits above it are filled and the result is
  // -128. The size test prevents a shift by 64, which is undefined.
  if (form.isSigned && form.size < 8 && (raw >> (form.size * 8 - 1)) & 1u) {
    raw |= ~uint64_t{0} << (form.size * 8);
  }
  return static_cast<int64_t>(raw);
}

// Needs form.size readable bytes at p. A double holds integers of up to 32 bits exactly, so no
// table entry loses precision.
double readElement(const uint8_t* p, const ElementForm& form) {
  switch (form.kind) {
    case Kind::Integer:
      return static_cast<double>(readInteger(p, form));
    case Kind::Boolean:
      return p[0] != 0 ? 1.0 : 0.0;
    case Kind::Float32: {
      float value;
      // Copying instead of casting the pointer avoids alignment and aliasing trouble, since p
      // points into a byte buffer.
      std::memcpy(&value, p, sizeof value);
      return value;
    }
    case Kind::Float16:
      return floatFromHalf(static_cast<uint16_t>(p[0] | (p[1] << 8)));
  }
  return 0.0;
}

}  // namespace

// Returns an empty string on success and otherwise a message for the user. Each check comes before
// the first write, so a rejected value leaves the buffer unchanged.
std::string appendElement(OperandType type, const nlohmann::json& value,
                          std::vector<uint8_t>* bytes) {
  const ElementForm* form = formOf(type);
  if (form == nullptr) {
    return "this operand type has no list form; give the data as {\"base64\": ...}";
  }
  switch (form->kind) {
    case Kind::Boolean: {
      // A floating-point 1.0 is refused here, because only JSON integers pass the number test.
      const bool isFlag = value.is_boolean() ||
                          (value.is_number_integer() && (value == 0 || value == 1));
      if (!isFlag) return "expected true, false, 0 or 1";
      bytes->push_back(value.is_boolean() ? (value.get<bool>() ? 1 : 0)
                                          : static_cast<uint8_t>(value.get<int>()));
      return {};
    }
    case Kind::Float32:
    case Kind::Float16: {
      float number = 0.0f;
      if (!singlePrecision(value, &number)) return "expected a number in single precision";
      if (form->kind == Kind::Float32) {
        appendBytes(bytes, &number, sizeof number);
      } else {
        const uint16_t half = halfFromFloat(number);
        appendBytes(bytes, &half, sizeof half);
      }
      return {};
    }
    case Kind::Integer: {
      // Unsigned values are compared as uint64_t, since one above the int64_t maximum would turn
      // negative and could slip past the upper bound. For TENSOR_QUANT8, 300 fails against 255.
      const bool fits = value.is_number_unsigned()
                            ? value.get<uint64_t>() <= static_cast<uint64_t>(largestInteger(*form))
                            : value.is_number_integer() &&
                                  value.get<int64_t>() >= smallestInteger(*form) &&
                                  value.get<int64_t>() <= largestInteger(*form);
      if (!fits) {
        return "expected an integer from " + std::to_string(smallestInteger(*form)) + " to " +
               std::to_string(largestInteger(*form));
      }
      const auto raw = static_cast<uint64_t>(value.is_number_unsigned()
                                                 ? static_cast<int64_t>(value.get<uint64_t>())
                                                 : value.get<int64_t>());
      // Emits the low byte first, matching readInteger: -2 in a signed two-byte form becomes 0xfe,
      // 0xff.
      for (uint32_t i = 0; i < form->size; ++i) {
        bytes->push_back(static_cast<uint8_t>(raw >> (8 * i)));
      }
      return {};
    }
  }
  return "unknown element form";
}

// Returns false when the bytes cannot be shown as a list: no form, a partial last element, a
// non-boolean byte or a non-finite float. A failure inside the loop leaves the earlier elements in
// the list, so its contents count only on true. Empty bytes succeed and add nothing.
bool writeElements(OperandType type, const std::vector<uint8_t>& bytes, nlohmann::json* list) {
  const ElementForm* form = formOf(type);
  if (form == nullptr || bytes.size() % form->size != 0) return false;
  for (size_t offset = 0; offset < bytes.size(); offset += form->size) {
    const uint8_t* p = bytes.data() + offset;
    switch (form->kind) {
      case Kind::Integer:
        list->push_back(readInteger(p, *form));
        break;
      case Kind::Boolean:
        // Only 0 and 1 survive as booleans; any other byte needs the raw form.
        if (p[0] > 1) return false;
        list->push_back(p[0] == 1);
        break;
      case Kind::Float32:
      case Kind::Float16: {
        const double value = readElement(p, *form);
        // JSON has no literal for infinity or NaN.
        if (!std::isfinite(value)) return false;
        // Halves widen exactly to floats, so the float's shortest form reads back as the half.
        list->push_back(shortestDecimal(static_cast<float>(value)));
        break;
      }
    }
  }
  return true;
}

// More lenient than writeElements: non-finite values are kept, and a type without a form gives an
// empty vector.
std::vector<double> decodeElements(OperandType type, const std::vector<uint8_t>& bytes) {
  const ElementForm* form = formOf(type);
  std::vector<double> values;
  if (form == nullptr) return values;
  values.reserve(bytes.size() / form->size);
  // Stops before a trailing partial element, so five bytes of a four-byte form give one value.
  for (size_t offset = 0; offset + form->size <= bytes.size(); offset += form->size) {
    values.push_back(readElement(bytes.data() + offset, *form));
  }
  return values;
}

// Tries one to eight significant digits and returns the first decimal that narrows back to the
// same float. For 0.1f one digit is enough, giving the double 0.1 instead of 0.10000000149011612,
// which keeps the written JSON short.
double shortestDecimal(float value) {
  if (!std::isfinite(value)) return value;
  for (int digits = 1; digits < 9; ++digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    const double candidate = std::strtod(text, nullptr);
    if (static_cast<float>(candidate) == value) return candidate;
  }
  return value;  // nine digits always suffice, and the value itself is exact
}

// Accepts integers as well as fractions, and writes to number only when it returns true.
bool singlePrecision(const nlohmann::json& value, float* number) {
  if (!value.is_number()) return false;
  const double wide = value.get<double>();
  // Narrowing a double beyond the float range is undefined; such a value is a mistake.
  if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max()) return false;
  *number = static_cast<float>(wide);
  return true;
}

// True for both float widths, scalar or tensor; a type without a form counts as not float.
bool isFloatType(OperandType type) {
  const ElementForm* form = formOf(type);
  return form != nullptr && (form->kind == Kind::Float32 || form->kind == Kind::Float16);
}

}  // namespace runtime
}  // namespace kreo
