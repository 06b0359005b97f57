/*
 * Turns a JSON document into a Model with its examples and back, and compares output bytes with
 * expected ones. Reading parses the text, then takes operands, operations, the graph's index lists
 * and examples in that order, because operations are checked against the operand count and
 * examples against the operands' types and extents. Problems are thrown as JsonModelError, led by
 * the place in the document that the readers build up as they descend. Writing builds a document
 * that keeps its key order, lays it out as text and replaces the target file in one step.
 */
#include "kreo/runtime/JsonModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "JsonModelElements.h"
#include "kreo/runtime/Files.h"

namespace kreo {
namespace runtime {
namespace {

using nlohmann::json;
// Written documents keep their keys in the order given, the way a person reads a model.
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The reader demands exactly this name and version, so changing either makes existing model files
// unreadable.
constexpr const char* kFormatName = "kreo-model";
constexpr int kFormatVersion = 1;
// Constants up to this many elements are written as readable flat lists; larger ones as
// base64, which keeps big weight tensors from dominating the file.
constexpr size_t kLargestFlatList = 32;

// Being noreturn lets functions that return a value end in a call to this. An empty place leaves
// out the prefix.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw JsonModelError(where.empty() ? what : where + ": " + what);
}

// These two build the place shown in messages: at(at("operands", 2), "type") gives
// "operands[2].type".
std::string at(const std::string& where, const char* key) { return where + "." + key; }
std::string at(const std::string& where, size_t index) {
  return where + "[" + std::to_string(index) + "]";
}

// ---- base64 ----------------------------------------------------------------------------

constexpr char kBase64Digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four digits of 6 bits, with '=' for the digits
// that have no byte behind them. The single byte 0x4D gives the group 0x4D0000, digits 19 and 16,
// and so "TQ==".
std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = uint32_t{bytes[i]} << 16;
    // The last group may have one or two bytes; the absent ones stay zero bits.
    if (left > 1) group |= uint32_t{bytes[i + 1]} << 8;
    if (left > 2) group |= bytes[i + 2];
    text += kBase64Digits[(group >> 18) & 63];
    text += kBase64Digits[(group >> 12) & 63];
    text += left > 1 ? kBase64Digits[(group >> 6) & 63] : '=';
    text += left > 2 ? kBase64Digits[group & 63] : '=';
  }
  return text;
}

// strchr also finds the terminating zero of the digit string, so '\0' needs its own test or it
// would count as digit 64.
int base64DigitValue(char c) {
  const char* found = std::strchr(kBase64Digits, c);
  return (c != '\0' && found != nullptr) ? static_cast<int>(found - kBase64Digits) : -1;
}

// Reverses encodeBase64, strictly: line breaks, spaces and missing padding are refused. Empty text
// gives no bytes.
std::vector<uint8_t> decodeBase64(const std::string& text, const std::string& where) {
  if (text.size() % 4 != 0) fail(where, "base64 text length is not a multiple of 4");
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t group = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' may only close the text, in the last one or two places of the last group.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
        // Padding still shifts, so the real digits end up in their usual places. "TQ==" becomes
        // 19, 16 and two empty places, which is 0x4D0000.
        group <<= 6;
        continue;
      }
      const int value = base64DigitValue(c);
      // A digit after padding is refused as well as a character outside the alphabet.
      if (value < 0 || padding > 0) {
        fail(where, "invalid base64 character at position " + std::to_string(i + j));
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    // One '=' drops the third byte and two drop the second as well, so "TQ==" gives just 0x4D.
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
  }
  return bytes;
}

// ---- names of types --------------------------------------------------------------------

constexpr uint32_t kLastOperandTypeValue = 14;
// The name lookups try the values from 0 up to these limits, inclusive. A type added above its
// limit is not found by name until the limit is raised.
constexpr uint32_t kLastOperationTypeValue = 101;

// Finds a type by comparing the name with that of each candidate value. The values up to the limit
// must have names, because a std::string must not be compared with a null pointer. The custom byte
// type lies outside the range and is tried separately.
std::optional<OperandType> operandTypeNamed(const std::string& name) {
  for (uint32_t value = 0; value <= kLastOperandTypeValue; ++value) {
    const auto type = static_cast<OperandType>(value);
    if (name == vorn::tessel::operandTypeName(type)) return type;
  }
  if (name == vorn::tessel::operandTypeName(OperandType::TENSOR_CUSTOM_BYTE)) {
    return OperandType::TENSOR_CUSTOM_BYTE;
  }
  return std::nullopt;
}

std::optional<OperationType> operationTypeNamed(const std::string& name) {
  for (uint32_t value = 0; value <= kLastOperationTypeValue; ++value) {
    const auto type = static_cast<OperationType>(value);
    if (name == vorn::tessel::operationTypeName(type)) return type;
  }
  // These two lie outside the scanned range.
  for (OperationType type : {OperationType::OEM_LSTM, OperationType::OEM_SPLIT}) {
    if (name == vorn::tessel::operationTypeName(type)) return type;
  }
  return std::nullopt;
}

// A type given by its name or its number. Numbers without a name are kept: a model may
// deliberately carry a type the plug-in does not know.
uint32_t readTypeValue(const json& value, const std::string& where, bool operand) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    if (operand) {
      if (auto type = operandTypeNamed(name)) return static_cast<uint32_t>(*type);
      fail(where, "unknown operand type \"" + name + "\"");
    }
    if (auto type = operationTypeNamed(name)) return static_cast<uint32_t>(*type);
    fail(where, "unknown operation type \"" + name + "\"");
  }
  // The parser holds non-negative integers as unsigned, so -1 and 3.0 both fail this test. The
  // range is checked on 64 bits, before the narrowing could turn 4294967296 into 0.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  fail(where, "expected a type name or a non-negative number");
}

// A type without a name is written as its number, which readTypeValue accepts, so it survives
// being written and read back.
ordered_json operandTypeJson(OperandType type) {
  const char* name = vorn::tessel::operandTypeName(type);
  return name ? ordered_json(name) : ordered_json(static_cast<uint32_t>(type));
}

ordered_json operationTypeJson(OperationType type) {
  const char* name = vorn::tessel::operationTypeName(type);
  return name ? ordered_json(name) : ordered_json(static_cast<uint32_t>(type));
}

// ---- small readers ---------------------------------------------------------------------

void refuseUnknownKeys(const json& object, const std::string& where,
                       std::initializer_list<const char*> known) {
  // Refusing unlisted keys makes a misspelt optional key an error instead of a silently ignored
  // setting. A new key has to be added to the list its reader passes here.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const bool listed = std::any_of(known.begin(), known.end(),
                                    [&](const char* key) { return it.key() == key; });
    if (!listed) fail(where, "unknown key \"" + it.key() + "\"");
  }
}

// Returns the reference it was given, so a check can stand inside an expression. The value must
// outlive the result.
const json& requireObject(const json& value, const std::string& where) {
  if (!value.is_object()) fail(where, "expected an object");
  return value;
}

// One message serves for a value that is not a list and for an item that does not fit 32 bits;
// `what` names the kind of item expected.
std::vector<uint32_t> readUint32List(const json& value, const std::string& where,
                                     const char* what) {
  const std::string message = std::string("expected a list of ") + what;
  if (!value.is_array()) fail(where, message);
  std::vector<uint32_t> list;
  list.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_number_unsigned() || item.get<uint64_t>() > UINT32_MAX) fail(where, message);
    list.push_back(static_cast<uint32_t>(item.get<uint64_t>()));
  }
  return list;
}

std::vector<uint32_t> readDimensions(const json& value, const std::string& where) {
  return readUint32List(value, where, "non-negative integers");
}

// Checks the indices against the operand count, so code that later uses them to reach
// model.operands needs no test of its own. With 3 operands, index 3 is refused.
std::vector<uint32_t> readIndices(const json& value, const std::string& where, size_t count) {
  std::vector<uint32_t> indices = readUint32List(value, where, "operand indices");
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= count) {
      fail(at(where, i), "operand " + std::to_string(indices[i]) + " does not exist (" +
                             std::to_string(count) + " operands)");
    }
  }
  return indices;
}

// singlePrecision decides whether the number can be held as a float; a refusal names the place.
float readFloat(const json& value, const std::string& where) {
  float number = 0.0f;
  if (!singlePrecision(value, &number)) fail(where, "expected a number in single precision");
  return number;
}

// ---- constant data ---------------------------------------------------------------------

// Resolves a file reference inside `folder`; a path that leaves it (absolute, "..", or a
// symbolic link pointing out) is refused, so a model file can only use what sits beside it.
std::vector<uint8_t> readReferencedBytes(const json& reference, const std::string& where,
                                         const std::string& folder) {
  // The caller has already found "file". That matters because operator[] on a const json must not
  // be given a key the object lacks.
  refuseUnknownKeys(reference, where, {"file", "offset", "length"});
  if (!reference["file"].is_string()) fail(at(where, "file"), "expected a file name");
  // Text parsed without a folder has nothing to resolve a relative path against.
  if (folder.empty()) fail(where, "file references need the model file's folder");
  const fs::path relative = reference["file"].get<std::string>();
  if (relative.empty() || relative.is_absolute()) {
    fail(at(where, "file"), "the path must be relative to the model file's folder");
  }
  std::error_code error;
  const fs::path base = fs::weakly_canonical(fs::path(folder), error);
  // Resolves links and ".." before the comparison below. The weak form tolerates a missing file,
  // which then fails when it is opened.
  const fs::path target = fs::weakly_canonical(fs::path(folder) / relative, error);
  if (error) fail(at(where, "file"), "cannot resolve \"" + relative.string() + "\"");
  // Compares path components rather than characters. For base /m/a, the target /m/a/w.bin runs
  // through the whole base and passes, while /m/ab/w.bin stops at "a" against "ab" and is refused.
  const auto mismatch = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (mismatch.first != base.end()) {
    fail(at(where, "file"), "\"" + relative.string() + "\" lies outside the model file's folder");
  }
  // A FIFO, a device or a folder in the file's place is refused unread: it would block, never
  // end, or report a size it does not have.
  std::optional<RegularFile> in;
  try {
    in.emplace(target.string());
  } catch (const FileError& error) {
    fail(at(where, "file"), "\"" + relative.string() + "\": " + error.what());
  }
  // This is the size the file had when it was opened; the range checks below rest on it.
  const uint64_t fileSize = in->size();

  uint64_t offset = 0;
  if (reference.contains("offset")) {
    if (!reference["offset"].is_number_unsigned()) {
      fail(at(where, "offset"), "expected a non-negative integer");
    }
    offset = reference["offset"].get<uint64_t>();
  }
  if (offset > fileSize) {
    fail(at(where, "offset"), "offset " + std::to_string(offset) + " lies beyond the " +
                                  std::to_string(fileSize) + " bytes of the file");
  }
  // Without "length" the rest of the file is taken: offset 4 in a file of 10 bytes gives 6.
  uint64_t length = fileSize - offset;
  if (reference.contains("length")) {
    if (!reference["length"].is_number_unsigned()) {
      fail(at(where, "length"), "expected a non-negative integer");
    }
    length = reference["length"].get<uint64_t>();
  }
  // Compared by subtraction, because offset + length could wrap around 64 bits. The subtraction
  // itself cannot wrap, as the offset was checked above.
  if (length > fileSize - offset) {
    fail(at(where, "length"), "bytes " + std::to_string(offset) + " to " +
                                  std::to_string(offset) + "+" + std::to_string(length) +
                                  " lie beyond the " + std::to_string(fileSize) +
                                  " bytes of the file");
  }
  // Checked before the read, which allocates the whole length at once.
  if (length > kMaxTensorBytes) {
    fail(at(where, "length"), std::to_string(length) + " bytes, more than the " +
                                  std::to_string(kMaxTensorBytes) + " a constant may hold");
  }
  // The read can still fail, for example when the file shrinks after it was opened. The error is
  // translated so that callers meet one exception type and learn the place.
  try {
    return in->read(offset, length);
  } catch (const FileError& error) {
    fail(at(where, "file"), "\"" + relative.string() + "\": " + error.what());
  }
}

// Values of any of the three forms, as raw bytes of `type`.
std::vector<uint8_t> readValues(const json& value, OperandType type, const std::string& where,
                                const std::string& folder) {
  // A plain list is converted item by item, and appendElement reports a bad item as text, to which
  // the item's index is added here.
  if (value.is_array()) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < value.size(); ++i) {
      std::string problem = appendElement(type, value[i], &bytes);
      if (!problem.empty()) fail(at(where, i), problem);
    }
    return bytes;
  }
  // The extra keys are refused, so an object cannot give both "base64" and "file".
  if (value.is_object() && value.contains("base64")) {
    refuseUnknownKeys(value, where, {"base64"});
    if (!value["base64"].is_string()) fail(at(where, "base64"), "expected a string");
    return decodeBase64(value["base64"].get<std::string>(), at(where, "base64"));
  }
  if (value.is_object() && value.contains("file")) {
    return readReferencedBytes(value, where, folder);
  }
  fail(where, "expected a list of values, {\"base64\": ...} or {\"file\": ...}");
}

// Writes a short constant as a list of values and anything else as base64. For a type of 4 bytes,
// 128 bytes are 32 elements and stay a list, while 132 bytes become base64. A type of size 0, or
// bytes that are no whole number of elements, also take the base64 form.
ordered_json writeValues(OperandType type, const std::vector<uint8_t>& bytes) {
  const uint32_t size = vorn::tessel::getSize(type);
  if (size != 0 && bytes.size() % size == 0 && bytes.size() / size <= kLargestFlatList) {
    json list = json::array();
    // When writeElements declines, the partly filled list is dropped and base64 is used.
    if (writeElements(type, bytes, &list)) return ordered_json(list);
  }
  ordered_json reference = ordered_json::object();
  reference["base64"] = encodeBase64(bytes);
  return reference;
}

// ---- operands and operations -------------------------------------------------------------

// What no graph can take: a tensor beyond the size limit, quantization that cannot describe
// the values. (A constant whose bytes do not fill its extents is still read, so that any model
// can be written and read back; compiling refuses it.)
void checkOperand(const ModelOperand& operand, const std::string& where) {
  const std::string size = sizeProblem(operand);
  if (!size.empty()) fail(where, "the operand " + size);
  // The size limit applies to omitted operands too, but their quantization is not examined.
  if (operand.omitted) return;
  const std::string quantization = quantizationProblem(operand);
  if (!quantization.empty()) fail(where, quantization);
}

// Reads one operand and throws at the first problem. "type" is the one required key. The type
// comes before the data, whose values are converted according to it, and "omitted" is read before
// "data" so that the two can be refused together.
ModelOperand readOperand(const json& value, const std::string& where, const std::string& folder) {
  requireObject(value, where);
  refuseUnknownKeys(value, where,
                    {"type", "dimensions", "originalDimensions", "scale", "zeroPoint",
                     "channelScales", "data", "omitted", "name"});
  ModelOperand operand;
  if (!value.contains("type")) fail(where, "missing \"type\"");
  operand.type = static_cast<OperandType>(readTypeValue(value["type"], at(where, "type"), true));
  if (value.contains("dimensions")) {
    operand.dimensions = readDimensions(value["dimensions"], at(where, "dimensions"));
  }
  // Without a list of their own the original extents equal the current ones; writeOperand leaves
  // the key out in that same case.
  operand.originalDimensions = operand.dimensions;
  if (value.contains("originalDimensions")) {
    const std::string place = at(where, "originalDimensions");
    operand.originalDimensions = readDimensions(value["originalDimensions"], place);
    if (operand.originalDimensions.size() != operand.dimensions.size()) {
      fail(place, "expected " + std::to_string(operand.dimensions.size()) +
                      " extents, as many as \"dimensions\"");
    }
  }
  // Either key alone makes the operand quantized, and the other then keeps the default of
  // Quantization. "channelScales" alone does not set it.
  if (value.contains("scale") || value.contains("zeroPoint")) {
    Quantization quantization;
    if (value.contains("scale")) quantization.scale = readFloat(value["scale"], at(where, "scale"));
    if (value.contains("zeroPoint")) {
      const json& zeroPoint = value["zeroPoint"];
      // The parser holds 1.0 as a floating-point number, so it is refused even though its value is
      // whole.
      if (!zeroPoint.is_number_integer() || zeroPoint.get<int64_t>() < INT32_MIN ||
          zeroPoint.get<int64_t>() > INT32_MAX) {
        fail(at(where, "zeroPoint"), "expected a 32-bit integer");
      }
      quantization.zeroPoint = static_cast<int32_t>(zeroPoint.get<int64_t>());
    }
    operand.quantization = quantization;
  }
  if (value.contains("channelScales")) {
    const json& scales = value["channelScales"];
    if (!scales.is_array()) fail(at(where, "channelScales"), "expected a list of numbers");
    for (size_t i = 0; i < scales.size(); ++i) {
      operand.channelScales.push_back(readFloat(scales[i], at(at(where, "channelScales"), i)));
    }
  }
  if (value.contains("omitted")) {
    if (!value["omitted"].is_boolean()) fail(at(where, "omitted"), "expected true or false");
    operand.omitted = value["omitted"].get<bool>();
  }
  // A null "data" means the same as no "data": the operand has no constant value.
  if (value.contains("data") && !value["data"].is_null()) {
    if (operand.omitted) fail(at(where, "data"), "an omitted operand carries no data");
    operand.data = readValues(value["data"], operand.type, at(where, "data"), folder);
  }
  if (value.contains("name")) {
    if (!value["name"].is_string()) fail(at(where, "name"), "expected a string");
    operand.name = value["name"].get<std::string>();
  }
  // Comes last because it needs the type, extents, quantization and omitted mark together.
  checkOperand(operand, where);
  return operand;
}

// Leaves out what readOperand fills in by itself, such as empty dimensions or an empty name, so
// that files stay short. The keys appear in the order in which they are set here.
ordered_json writeOperand(const ModelOperand& operand) {
  ordered_json value = ordered_json::object();
  value["type"] = operandTypeJson(operand.type);
  if (!operand.dimensions.empty()) value["dimensions"] = operand.dimensions;
  if (operand.originalDimensions != operand.dimensions) {
    value["originalDimensions"] = operand.originalDimensions;
  }
  if (operand.quantization) {
    // Stored directly, the float would be widened to double and 0.1f would be written as
    // 0.10000000149011612.
    value["scale"] = shortestDecimal(operand.quantization->scale);
    value["zeroPoint"] = operand.quantization->zeroPoint;
  }
  if (!operand.channelScales.empty()) {
    ordered_json scales = ordered_json::array();
    for (float scale : operand.channelScales) scales.push_back(shortestDecimal(scale));
    value["channelScales"] = scales;
  }
  if (operand.data) value["data"] = writeValues(operand.type, *operand.data);
  if (operand.omitted) value["omitted"] = true;
  if (!operand.name.empty()) value["name"] = operand.name;
  return value;
}

// Reads one operation; operandCount must be the final number of operands, which is why the
// operands are read first. The type's number may be unknown, but the indices must exist.
ModelOperation readOperation(const json& value, const std::string& where, size_t operandCount) {
  requireObject(value, where);
  refuseUnknownKeys(value, where, {"type", "inputs", "outputs"});
  ModelOperation operation;
  if (!value.contains("type")) fail(where, "missing \"type\"");
  operation.type =
      static_cast<OperationType>(readTypeValue(value["type"], at(where, "type"), false));
  // Both lists are required even when empty, and operator[] below relies on the keys being there.
  for (const char* key : {"inputs", "outputs"}) {
    if (!value.contains(key)) fail(where, std::string("missing \"") + key + "\"");
  }
  operation.inputs = readIndices(value["inputs"], at(where, "inputs"), operandCount);
  operation.outputs = readIndices(value["outputs"], at(where, "outputs"), operandCount);
  return operation;
}

// ---- examples --------------------------------------------------------------------------

uint32_t readOperandKey(const std::string& key, const std::string& where,
                        const std::vector<uint32_t>& allowed, const char* what) {
  // JSON object keys are strings, so the index is checked digit by digit. At most 9 digits means
  // at most 999999999, which fits uint32_t and keeps std::stoul from throwing.
  const bool digits = !key.empty() && key.size() <= 9 &&
                      std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  const uint32_t index = digits ? static_cast<uint32_t>(std::stoul(key)) : 0;
  // Being in the allowed list also proves that the operand exists, since the graph's lists were
  // checked when they were read.
  if (!digits || std::find(allowed.begin(), allowed.end(), index) == allowed.end()) {
    fail(where, "\"" + key + "\" is not the index of a graph " + what);
  }
  return index;
}

// An example's values must fill the operand when its extents are known.
void checkValueCount(const std::vector<uint8_t>& bytes, OperandType type,
                     const std::vector<uint32_t>& dimensions, const std::string& where) {
  const size_t elements = elementCount(dimensions);
  const uint32_t size = vorn::tessel::getSize(type);
  // An element count or type size of 0 leaves nothing to compare with. Otherwise, 4-byte elements
  // with extents {2, 3} need 24 bytes.
  if (elements == 0 || size == 0 || bytes.size() == elements * size) return;
  fail(where, "expected " + std::to_string(elements) + " values, found " +
                  std::to_string(bytes.size() / size));
}

// Reads one example against a model whose operands and graph lists are already complete. Values
// are converted by the type of the operand their key names.
ModelExample readExample(const json& value, const std::string& where, const Model& model,
                         const std::string& folder) {
  requireObject(value, where);
  refuseUnknownKeys(value, where, {"name", "inputs", "outputs", "tolerance", "outputDimensions"});
  ModelExample example;
  if (value.contains("name")) {
    if (!value["name"].is_string()) fail(at(where, "name"), "expected a string");
    example.name = value["name"].get<std::string>();
  }
  if (value.contains("tolerance")) {
    const json& tolerance = value["tolerance"];
    if (!tolerance.is_number() || tolerance.get<double>() < 0) {
      fail(at(where, "tolerance"), "expected a non-negative number");
    }
    example.tolerance = tolerance.get<double>();
  }
  // Read before the outputs, whose value counts are checked against these extents when they are
  // given.
  if (value.contains("outputDimensions")) {
    const std::string place = at(where, "outputDimensions");
    for (auto& [key, dims] : requireObject(value["outputDimensions"], place).items()) {
      const uint32_t index = readOperandKey(key, place, model.outputs, "output");
      example.outputDimensions[index] = readDimensions(dims, place + "." + key);
    }
  }
  const std::string inputsPlace = at(where, "inputs");
  // A missing key counts as an empty object. The conditional yields a temporary, which the
  // reference keeps alive to the end of the function.
  const json& inputs = value.contains("inputs") ? value["inputs"] : json::object();
  for (auto& [key, values] : requireObject(inputs, inputsPlace).items()) {
    const uint32_t index = readOperandKey(key, inputsPlace, model.inputs, "input");
    const ModelOperand& operand = model.operands[index];
    const std::string place = inputsPlace + "." + key;
    example.inputs[index] = readValues(values, operand.type, place, folder);
    checkValueCount(example.inputs[index], operand.type, operand.dimensions, place);
  }
  // The graph cannot run without every input; an output left out is simply not compared.
  for (uint32_t input : model.inputs) {
    if (example.inputs.count(input) == 0) {
      fail(inputsPlace, "no value for graph input " + std::to_string(input));
    }
  }
  const std::string outputsPlace = at(where, "outputs");
  const json& outputs = value.contains("outputs") ? value["outputs"] : json::object();
  for (auto& [key, values] : requireObject(outputs, outputsPlace).items()) {
    const uint32_t index = readOperandKey(key, outputsPlace, model.outputs, "output");
    if (values.is_null()) {
      // A null output is kept as an entry without bytes, distinct from a key that is absent, so
      // writeExample can write the null back.
      example.outputs[index] = std::nullopt;
      continue;
    }
    const ModelOperand& operand = model.operands[index];
    const std::string place = outputsPlace + "." + key;
    std::vector<uint8_t> bytes = readValues(values, operand.type, place, folder);
    // Extents given by the example take precedence over the operand's own, which may be unknown
    // until the graph has run.
    const auto reported = example.outputDimensions.find(index);
    checkValueCount(bytes, operand.type,
                    reported != example.outputDimensions.end() ? reported->second
                                                               : operand.dimensions,
                    place);
    example.outputs[index] = std::move(bytes);
  }
  return example;
}

ordered_json writeExample(const ModelExample& example, const Model& model) {
  ordered_json value = ordered_json::object();
  if (!example.name.empty()) value["name"] = example.name;
  // An example may name an operand the model lacks; its bytes are then written as TENSOR_QUANT8
  // instead of reading past the operands.
  auto typeOf = [&](uint32_t index) {
    return index < model.operands.size() ? model.operands[index].type : OperandType::TENSOR_QUANT8;
  };
  ordered_json inputs = ordered_json::object();
  for (const auto& [index, bytes] : example.inputs) {
    inputs[std::to_string(index)] = writeValues(typeOf(index), bytes);
  }
  value["inputs"] = inputs;
  ordered_json outputs = ordered_json::object();
  for (const auto& [index, bytes] : example.outputs) {
    // An entry without bytes becomes null, the form readExample turns back into one.
    outputs[std::to_string(index)] = bytes ? writeValues(typeOf(index), *bytes) : ordered_json(nullptr);
  }
  value["outputs"] = outputs;
  if (example.tolerance) value["tolerance"] = *example.tolerance;
  if (!example.outputDimensions.empty()) {
    ordered_json dims = ordered_json::object();
    for (const auto& [index, extents] : example.outputDimensions) {
      dims[std::to_string(index)] = extents;
    }
    value["outputDimensions"] = dims;
  }
  return value;
}

json parseDocument(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& error) {
    // Syntax errors, and numbers too large for a double, which the library reports apart.
    // Its text starts with its own error code in brackets; keep the part that says what.
    const std::string message = error.what();
    // "[json.exception.parse_error.101] parse error at ..." is cut to "parse error at ...". Text
    // without "] " is kept whole.
    const size_t start = message.find("] ");
    throw JsonModelError("invalid JSON: " +
                         (start == std::string::npos ? message : message.substr(start + 2)));
  }
}

// JSON text is Unicode: a name holding bytes that are not UTF-8 is written with U+FFFD in
// their place rather than refused, so any model can be written.
std::string dumpText(const ordered_json& value) {
  // The indent of -1 puts the value on a single line, which layOut counts on. The false leaves
  // non-ASCII characters as they are instead of escaping them.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// One key a line, and each operand, operation or example on a line of its own: a model stays
// readable and diffable without a line per extent.
std::string layOut(const ordered_json& document) {
  std::string text = "{\n";
  // Counted down so that the last key gets no comma, which JSON does not allow there.
  size_t keysLeft = document.size();
  for (auto it = document.begin(); it != document.end(); ++it) {
    // Dumping the key as a JSON string adds its quotes and any escapes.
    text += "  " + json(it.key()).dump() + ": ";
    const ordered_json& value = it.value();
    // Lists of objects are spread over lines. Index lists, empty lists and plain values go on the
    // line of their key.
    if (value.is_array() && !value.empty() && value.front().is_object()) {
      text += "[\n";
      for (size_t i = 0; i < value.size(); ++i) {
        text += "    " + dumpText(value[i]) + (i + 1 < value.size() ? ",\n" : "\n");
      }
      text += "  ]";
    } else {
      text += dumpText(value);
    }
    text += --keysLeft > 0 ? ",\n" : "\n";
  }
  return text + "}\n";
}

}  // namespace

// A field added to ModelExample must be added here too, or examples that differ in it compare
// equal.
bool ModelExample::operator==(const ModelExample& other) const {
  return name == other.name && inputs == other.inputs && outputs == other.outputs &&
         tolerance == other.tolerance && outputDimensions == other.outputDimensions;
}

// Builds the model from text, with `folder` as the base for file references; an empty folder
// refuses them. An exception leaves nothing behind, as the result is local until it is returned.
ModelFile parseJsonModel(const std::string& text, const std::string& folder) {
  const json document = parseDocument(text);
  // Must come before value() below, which the JSON library allows on objects alone.
  requireObject(document, "model");
  refuseUnknownKeys(document, "model",
                    {"format", "version", "operands", "operations", "inputs", "outputs",
                     "examples"});
  // A missing key yields null, which differs from the expected value, so it fails with the same
  // message as a wrong one.
  if (document.value("format", json()) != kFormatName) {
    fail("format", std::string("expected \"") + kFormatName + "\"");
  }
  if (document.value("version", json()) != kFormatVersion) {
    fail("version", "expected " + std::to_string(kFormatVersion));
  }
  // Both lists are required but may be empty; "inputs", "outputs" and "examples" may be left out.
  for (const char* key : {"operands", "operations"}) {
    if (!document.contains(key) || !document[key].is_array()) fail(key, "expected a list");
  }

  ModelFile file;
  Model& model = file.model;
  const json& operands = document["operands"];
  for (size_t i = 0; i < operands.size(); ++i) {
    model.operands.push_back(readOperand(operands[i], at("operands", i), folder));
  }
  const json& operations = document["operations"];
  for (size_t i = 0; i < operations.size(); ++i) {
    model.operations.push_back(
        readOperation(operations[i], at("operations", i), model.operands.size()));
  }
  // Called after the operands are read, since the indices are checked against their number.
  auto graphIndices = [&](const char* key) {
    return document.contains(key) ? readIndices(document[key], key, model.operands.size())
                                  : std::vector<uint32_t>{};
  };
  model.inputs = graphIndices("inputs");
  model.outputs = graphIndices("outputs");
  if (document.contains("examples")) {
    const json& examples = document["examples"];
    if (!examples.is_array()) fail("examples", "expected a list");
    for (size_t i = 0; i < examples.size(); ++i) {
      file.examples.push_back(readExample(examples[i], at("examples", i), model, folder));
    }
  }
  return file;
}

// Reads at most kMaxModelFileBytes, and refuses a larger file before loading it. File errors
// become JsonModelError, and parse errors gain the path in front, as in "m.json: version: expected
// 1".
ModelFile readJsonModel(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = readRegularFile(path, kMaxModelFileBytes);
  } catch (const FileError& error) {
    throw JsonModelError(error.what());
  }
  // A bare name such as "m.json" has no parent path. It becomes "." because an empty folder would
  // refuse file references.
  const fs::path folder = fs::path(path).parent_path();
  try {
    return parseJsonModel(std::string(bytes.begin(), bytes.end()),
                          folder.empty() ? "." : folder.string());
  } catch (const JsonModelError& error) {
    throw JsonModelError(path + ": " + error.what());
  }
}

// Produces the complete text without touching a file. The keys follow the order in which they are
// set here, and constants are written inline, so data that was read from a referenced file no
// longer refers to it.
std::string writeJsonModel(const Model& model, const std::vector<ModelExample>& examples) {
  ordered_json document = ordered_json::object();
  document["format"] = kFormatName;
  document["version"] = kFormatVersion;
  ordered_json operands = ordered_json::array();
  for (const ModelOperand& operand : model.operands) operands.push_back(writeOperand(operand));
  document["operands"] = operands;
  ordered_json operations = ordered_json::array();
  for (const ModelOperation& operation : model.operations) {
    ordered_json value = ordered_json::object();
    value["type"] = operationTypeJson(operation.type);
    value["inputs"] = operation.inputs;
    value["outputs"] = operation.outputs;
    operations.push_back(value);
  }
  document["operations"] = operations;
  document["inputs"] = model.inputs;
  document["outputs"] = model.outputs;
  // Without examples the key is left out, which the reader takes as an empty list.
  if (!examples.empty()) {
    ordered_json list = ordered_json::array();
    for (const ModelExample& example : examples) list.push_back(writeExample(example, model));
    document["examples"] = list;
  }
  return layOut(document);
}

// The text is finished before the file system is touched, and the file is replaced by a rename, so
// a failure while building or writing the text leaves an existing file as it was.
void writeJsonModelFile(const std::string& path, const Model& model,
                        const std::vector<ModelExample>& examples) {
  const std::string text = writeJsonModel(model, examples);
  try {
    writeFileAtomically(path, text.data(), text.size());
  } catch (const FileError& error) {
    throw JsonModelError(error.what());
  }
}

std::vector<double> elementValues(OperandType type, const std::vector<uint8_t>& bytes) {
  return decodeElements(type, bytes);
}

// Compares element by element and counts the values outside their bound. An early return sets
// `problem` and leaves the counts at their initial values.
OutputComparison compareOutput(OperandType type, std::optional<double> tolerance,
                               const std::vector<uint8_t>& expected,
                               const std::vector<uint8_t>& actual) {
  OutputComparison result;
  // Equal byte counts are needed first: the loop below uses one index for both decoded lists.
  if (expected.size() != actual.size()) {
    result.problem = "expected " + std::to_string(expected.size()) + " bytes, got " +
                     std::to_string(actual.size());
    return result;
  }
  const std::vector<double> want = decodeElements(type, expected);
  const std::vector<double> got = decodeElements(type, actual);
  // Bytes that decode to no values mean a type that decodeElements does not handle. Two empty
  // outputs are not a problem and pass.
  if (want.empty() && !expected.empty()) {
    result.problem = "values of this operand type cannot be compared";
    return result;
  }
  const bool floating = isFloatType(type);
  for (size_t i = 0; i < want.size(); ++i) {
    // Is NaN when one of the two values is; two NaNs count as equal and are skipped below.
    const double difference = std::fabs(want[i] - got[i]);
    const bool bothNan = std::isnan(want[i]) && std::isnan(got[i]);
    if (!bothNan) {
      // A NaN difference is recorded as infinity, because std::max would otherwise drop it and
      // hide the mismatch from the largest difference.
      result.largestDifference = std::max(result.largestDifference,
                                          std::isnan(difference) ? INFINITY : difference);
    }
    // A given tolerance is an absolute bound for any type. Without one, floating-point values get
    // a relative bound and others must match exactly: an expected 2.0 allows 0.00002, and an
    // expected 0.0 allows nothing.
    const double bound = tolerance ? *tolerance : floating ? 1e-5 * std::fabs(want[i]) : 0.0;
    // Written as a negated <= so that a NaN difference, for which any ordered comparison is false,
    // counts as a mismatch.
    if (!bothNan && !(difference <= bound)) ++result.mismatches;
  }
  result.passed = result.mismatches == 0;
  return result;
}

}  // namespace runtime
}  // namespace kreo
