/*
 * Flattens the flatbuffer tables of a model into the records of File. readFile gathers the buffers
 * first, since readTensor resolves each tensor against them, then the tensors, whose count bounds
 * the indices of the graph and its operators. Problems are reported through FlatReader::damaged,
 * which throws, so a caller never gets a half-filled File. Tensor bytes and operator options are
 * not copied but keep pointing into the caller's data. integerValues later decodes such bytes into
 * 64-bit integers.
 */
#include "TfliteModelFile.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace kreo {
namespace runtime {
namespace tflite {
namespace {

// Field numbers of the tables the conversion reads.
namespace model_field { constexpr int kOperatorCodes = 1, kSubgraphs = 2, kBuffers = 4; }
namespace code_field { constexpr int kDeprecatedBuiltin = 0, kCustom = 1, kBuiltin = 3; }
namespace subgraph_field { constexpr int kTensors = 0, kInputs = 1, kOutputs = 2, kOperators = 3; }
namespace tensor_field {
// These are field ids, not byte offsets: FlatTable::slot turns id n into vtable slot 4 + 2n, so
// kQuantization is looked up at slot 12.
constexpr int kShape = 0, kType = 1, kBuffer = 2, kName = 3, kQuantization = 4;
}
namespace quantization_field { constexpr int kScale = 2, kZeroPoint = 3, kDimension = 6; }
namespace buffer_field { constexpr int kData = 0; }
namespace operator_field {
constexpr int kOpcodeIndex = 0, kInputs = 1, kOutputs = 2, kOptions = 4;
}

struct TypeInfo {
  TensorType type;
  const char* name;
  size_t size;
};

// Sizes are bytes per element, and readTensor multiplies them by the shape. A wrong size here
// would make it refuse good constant tensors.
constexpr TypeInfo kTypes[] = {
    {TensorType::FLOAT32, "FLOAT32", 4}, {TensorType::FLOAT16, "FLOAT16", 2},
    {TensorType::INT32, "INT32", 4},     {TensorType::UINT8, "UINT8", 1},
    {TensorType::INT64, "INT64", 8},     {TensorType::BOOL, "BOOL", 1},
    {TensorType::INT16, "INT16", 2},     {TensorType::INT8, "INT8", 1},
};

// Null means a type outside kTypes, which can happen because readTensor casts the file's byte to
// the enum without a range check. Callers must test for it.
const TypeInfo* typeInfo(TensorType type) {
  for (const TypeInfo& info : kTypes) {
    if (info.type == type) return &info;
  }
  return nullptr;
}

// A view into the file's bytes that owns nothing. An absent data vector gives a null pointer and
// size 0.
struct Buffer {
  const uint8_t* data;
  size_t size;
};

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  if (first < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, and 0x80 to 0xbf are
  // continuation bytes, so they all fall through to 0.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    // A lower second byte would be an overlong form: e0 80 80 would spell U+0000 in three bytes.
    // The 0xf0 case below is the same for four bytes.
    if (first == 0xe0) low = 0xa0;
    if (first == 0xed) high = 0x9f;  // no surrogates
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    if (first == 0xf0) low = 0x90;
    // f4 90 would already be past U+10FFFF, the last code point.
    if (first == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length test comes before the continuation bytes are read, so a sequence cut off by the end
  // of the text counts as malformed.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return length;
}

// Names become operand names, which the JSON form writes as text: bytes that are not UTF-8
// are replaced by U+FFFD so that every model read from a file can be written out and back.
std::string validText(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      // Only the one bad byte is skipped, so a good character right after it survives: 'a', c3,
      // 'b' becomes 'a', U+FFFD, 'b'. The replacement takes three bytes, so the result can outgrow
      // the reserved size.
      valid += "\xef\xbf\xbd";
      ++i;
    } else {
      valid.append(text, i, length);
      i += length;
    }
  }
  return valid;
}

int32_t operatorCode(const FlatTable& code) {
  // Older files keep small codes in the first field only; newer ones write both.
  const int32_t deprecated = code.scalar<int8_t>(code_field::kDeprecatedBuiltin, 0);
  const int32_t builtin = code.scalar<int32_t>(code_field::kBuiltin, 0);
  // An absent field reads as 0, so the larger value is the real code: 3 with no wide field gives
  // 3, while 127 beside a wide 150 gives 150.
  return std::max(deprecated, builtin);
}

// Returns only when each index names one of the count tensors, or is -1 where allowOmitted is set.
// The error names the position too, as in "subgraphs[0].inputs[2]".
void checkTensorIndices(const std::vector<int32_t>& indices, size_t count, bool allowOmitted,
                        const FlatReader& reader, const std::string& where) {
  for (size_t i = 0; i < indices.size(); ++i) {
    const int32_t index = indices[i];
    if ((index == -1 && allowOmitted) || (index >= 0 && static_cast<size_t>(index) < count)) {
      continue;
    }
    reader.damaged(where + "[" + std::to_string(i) + "]",
                   "tensor " + std::to_string(index) + " does not exist (" +
                       std::to_string(count) + " tensors)");
  }
}

// Shape and type are read before the buffer because the byte count is checked against them. A
// tensor without constant bytes comes back with data null, which is what isConstant tests.
Tensor readTensor(const FlatTable& table, const std::vector<Buffer>& buffers,
                  const FlatReader& reader) {
  Tensor tensor;
  for (int32_t extent : table.scalars<int32_t>(tensor_field::kShape)) {
    // A negative extent is a size the file leaves open: the host's unknown extent.
    tensor.shape.push_back(extent < 0 ? 0 : static_cast<uint32_t>(extent));
  }
  tensor.type = static_cast<TensorType>(table.scalar<int8_t>(tensor_field::kType, 0));
  tensor.name = validText(table.string(tensor_field::kName));
  if (auto quantization = table.table(tensor_field::kQuantization, "quantization")) {
    tensor.quantization.scales = quantization->scalars<float>(quantization_field::kScale);
    tensor.quantization.zeroPoints = quantization->scalars<int64_t>(quantization_field::kZeroPoint);
    tensor.quantization.quantizedDimension =
        quantization->scalar<int32_t>(quantization_field::kDimension, 0);
    // NaN compares false with everything, so the test for a negative scale would let it through
    // without isfinite. A scale of 0 is accepted.
    for (float scale : tensor.quantization.scales) {
      // A scale says how large one step is: it cannot be negative, infinite or not a number.
      if (!std::isfinite(scale) || scale < 0.0f) {
        std::ostringstream text;
        text << "quantization scale " << scale;
        reader.damaged(quantization->where(), text.str());
      }
    }
    const size_t points = tensor.quantization.zeroPoints.size();
    // A single zero point may serve all scales, and none at all is accepted. With three scales, 0,
    // 1 or 3 zero points pass and 2 are refused.
    if (points > 1 && points != tensor.quantization.scales.size()) {
      reader.damaged(table.where(), std::to_string(tensor.quantization.scales.size()) +
                                        " scales but " + std::to_string(points) + " zero points");
    }
  }
  // An absent field means buffer 0, so even a tensor that names no buffer needs the file to have
  // at least one.
  const uint32_t bufferIndex = table.scalar<uint32_t>(tensor_field::kBuffer, 0);
  if (bufferIndex >= buffers.size()) {
    reader.damaged(table.where(), "buffer " + std::to_string(bufferIndex) + " does not exist (" +
                                      std::to_string(buffers.size()) + " buffers)");
  }
  const Buffer& buffer = buffers[bufferIndex];
  if (buffer.size == 0) return tensor;

  // Constant data must be exactly what the extents need: the plug-in reads that many bytes.
  const TypeInfo* info = typeInfo(tensor.type);
  // For INT32 with shape {2, 3} this goes 4, 8, 24; an empty shape leaves one element. An extent
  // of 0 makes it 0, so constant bytes under an open extent are refused.
  uint64_t needed = info ? info->size : 0;
  for (uint32_t extent : tensor.shape) {
    // The product sticks at UINT64_MAX instead of wrapping, since a wrapped value could happen to
    // equal the buffer's size.
    needed = (extent != 0 && needed > UINT64_MAX / extent) ? UINT64_MAX : needed * extent;
  }
  if (info != nullptr && needed != buffer.size) {
    reader.damaged(table.where() + " (" + tensor.name + ")",
                   "buffer " + std::to_string(bufferIndex) + " holds " +
                       std::to_string(buffer.size) + " bytes where the shape needs " +
                       std::to_string(needed));
  }
  tensor.data = buffer.data;
  tensor.size = buffer.size;
  return tensor;
}

}  // namespace

// A type outside kTypes is shown by its number, for instance "type 5", so error texts can still
// name it.
std::string tensorTypeName(TensorType type) {
  const TypeInfo* info = typeInfo(type);
  return info ? info->name : "type " + std::to_string(static_cast<int>(type));
}

File readFile(const uint8_t* data, size_t size) {
  File file;
  // The reader lives on the heap because each FlatTable keeps a raw pointer to it. Its address
  // stays the same when the File is moved, so the options stay usable.
  file.reader = std::make_unique<FlatReader>(data, size);
  const FlatReader& reader = *file.reader;
  const FlatTable model = reader.root();

  std::vector<Buffer> buffers;
  // Empty buffers are kept too, because tensors refer to buffers by position.
  for (const FlatTable& buffer : model.tables(model_field::kBuffers, "buffers")) {
    const auto bytes = buffer.bytes(buffer_field::kData);
    buffers.push_back({bytes.first, bytes.second});
  }
  std::vector<FlatTable> codeTables = model.tables(model_field::kOperatorCodes, "operator_codes");
  std::vector<FlatTable> subgraphs = model.tables(model_field::kSubgraphs, "subgraphs");
  // damaged does not return, so subgraphs[0] below is reached only when it exists.
  if (subgraphs.empty()) reader.damaged("model", "there is no subgraph");
  const FlatTable& subgraph = subgraphs[0];

  for (const FlatTable& tensor : subgraph.tables(subgraph_field::kTensors, "tensors")) {
    file.tensors.push_back(readTensor(tensor, buffers, reader));
  }
  const size_t tensorCount = file.tensors.size();
  file.inputs = subgraph.scalars<int32_t>(subgraph_field::kInputs);
  file.outputs = subgraph.scalars<int32_t>(subgraph_field::kOutputs);
  checkTensorIndices(file.inputs, tensorCount, false, reader, subgraph.where() + ".inputs");
  checkTensorIndices(file.outputs, tensorCount, false, reader, subgraph.where() + ".outputs");

  for (const FlatTable& table : subgraph.tables(subgraph_field::kOperators, "operators")) {
    Operator op;
    const uint32_t codeIndex = table.scalar<uint32_t>(operator_field::kOpcodeIndex, 0);
    // An absent index reads as 0, so an operator in a file without operator codes is refused here
    // as well.
    if (codeIndex >= codeTables.size()) {
      reader.damaged(table.where(), "operator code " + std::to_string(codeIndex) +
                                        " does not exist (" + std::to_string(codeTables.size()) +
                                        " codes)");
    }
    op.code = operatorCode(codeTables[codeIndex]);
    op.custom = validText(codeTables[codeIndex].string(code_field::kCustom));
    op.inputs = table.scalars<int32_t>(operator_field::kInputs);
    op.outputs = table.scalars<int32_t>(operator_field::kOutputs);
    // Operator inputs are the one list where -1 may stand for an omitted tensor; in outputs it
    // counts as damage.
    checkTensorIndices(op.inputs, tensorCount, true, reader, table.where() + ".inputs");
    checkTensorIndices(op.outputs, tensorCount, false, reader, table.where() + ".outputs");
    // Stays a checked table rather than a record, and is empty when the operator has no options.
    // Its fields are verified when they are read.
    op.options = table.table(operator_field::kOptions, "builtin_options");
    file.operators.push_back(std::move(op));
  }
  return file;
}

// On false the caller's vector is left as it was. On true its old contents are replaced, and a
// tensor without constant data gives an empty list.
bool integerValues(const Tensor& tensor, std::vector<int64_t>* values) {
  const TypeInfo* info = typeInfo(tensor.type);
  const bool integer = tensor.type == TensorType::INT32 || tensor.type == TensorType::INT64 ||
                       tensor.type == TensorType::UINT8 || tensor.type == TensorType::INT8 ||
                       tensor.type == TensorType::INT16;
  if (!integer || info == nullptr) return false;
  values->clear();
  // The bound stops before a partial last element: 10 bytes of INT32 would give two values.
  for (size_t offset = 0; offset + info->size <= tensor.size; offset += info->size) {
    const uint8_t* p = tensor.data + offset;
    switch (tensor.type) {
      // The bytes come from a byte vector with no alignment promised for wider types, so they are
      // copied out rather than read through a cast pointer.
      case TensorType::INT32: { int32_t v; std::memcpy(&v, p, 4); values->push_back(v); break; }
      case TensorType::INT64: { int64_t v; std::memcpy(&v, p, 8); values->push_back(v); break; }
      case TensorType::INT16: { int16_t v; std::memcpy(&v, p, 2); values->push_back(v); break; }
      // The cast keeps the sign: byte 0xff becomes -1 here, but 255 in the default case, which
      // only UINT8 reaches.
      case TensorType::INT8: values->push_back(static_cast<int8_t>(*p)); break;
      default: values->push_back(*p); break;
    }
  }
  return true;
}

}  // namespace tflite
}  // namespace runtime
}  // namespace kreo
