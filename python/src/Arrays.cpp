/*
 * Converts between NumPy arrays and the bytes of graph operands. The kForms table links each
 * supported operand type to a dtype and, for integers, a clamping range; the dtype checks, the
 * error texts and the quantization all draw on it. Inputs are checked against the operand's dtype
 * and extents and then copied out in row order, while outputs are checked for size and copied into
 * a new array. In operand dimensions an extent of 0 means unknown and is shown as None. Failed
 * checks throw exceptions whose text describes the operand or the array at fault.
 */
#include "Arrays.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <pybind11/stl.h>

#include "Errors.h"

namespace kreo {
namespace python {

namespace {

using runtime::OperandType;

// What an operand type is in NumPy; integer types carry the range their codes clamp to.
struct ElementForm {
  OperandType type;
  const char* dtype;
  bool integer;
  // Meaningful for integer forms; the others hold 0 in both bounds, and quantize refuses them
  // before reading either. int64_t holds the full range of both int32 and uint32.
  int64_t lowest;
  int64_t highest;
};

template <typename T>
constexpr ElementForm integerForm(OperandType type, const char* dtype) {
  return {type, dtype, true, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()};
}

constexpr ElementForm kForms[] = {
    {OperandType::SCALAR_FP32, "float32", false, 0, 0},
    {OperandType::TENSOR_FP32, "float32", false, 0, 0},
    {OperandType::FLOAT16, "float16", false, 0, 0},
    {OperandType::TENSOR_FLOAT16, "float16", false, 0, 0},
    {OperandType::BOOL, "bool", false, 0, 0},
    {OperandType::TENSOR_BOOL8, "bool", false, 0, 0},
    integerForm<int32_t>(OperandType::SCALAR_INT32, "int32"),
    integerForm<int32_t>(OperandType::TENSOR_INT32, "int32"),
    integerForm<uint32_t>(OperandType::SCALAR_UNSIGNED_INT32, "uint32"),
    integerForm<uint8_t>(OperandType::TENSOR_QUANT8, "uint8"),
    integerForm<int8_t>(OperandType::TENSOR_QUANT8_SIGNED, "int8"),
    integerForm<int8_t>(OperandType::TENSOR_QUANT8_SYMM, "int8"),
    integerForm<int8_t>(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, "int8"),
    integerForm<int16_t>(OperandType::TENSOR_QUANT16_SYMM, "int16"),
    integerForm<uint16_t>(OperandType::TENSOR_QUANT16_ASYMM, "uint16"),
    integerForm<uint8_t>(OperandType::TENSOR_CUSTOM_BYTE, "uint8"),
};

// Returns null for a type not in the table, which callers must test. The pointer is into a
// constant table, so it stays valid for the whole run.
const ElementForm* findForm(OperandType type) {
  for (const ElementForm& form : kForms) {
    if (form.type == type) return &form;
  }
  return nullptr;
}

std::string typeName(OperandType type) {
  const char* name = vorn::tessel::operandTypeName(type);
  // A type without a name is still identifiable in an error message, by its number.
  return name ? name : "type " + std::to_string(static_cast<uint32_t>(type));
}

std::string arrayText(const py::array& array) {
  return std::string(py::str(array.dtype())) + " of shape " +
         std::string(py::str(py::tuple(py::cast(std::vector<py::ssize_t>(
             array.shape(), array.shape() + array.ndim())))));
}

// Stores clamped integer codes as elements of the array's own dtype.
template <typename T>
void storeCodes(const std::vector<int64_t>& codes, void* out) {
  // The codes must already lie within T's range, since the cast does not clamp, and out must have
  // room for codes.size() elements.
  T* elements = static_cast<T*>(out);
  for (size_t i = 0; i < codes.size(); ++i) elements[i] = static_cast<T>(codes[i]);
}

void storeCodesAs(const std::string& dtype, const std::vector<int64_t>& codes, void* out) {
  using Store = void (*)(const std::vector<int64_t>&, void*);
  // These names must cover every integer dtype in kForms; an integer form added there without a
  // row here would end in the throw below.
  static const std::pair<const char*, Store> kStores[] = {
      {"uint8", storeCodes<uint8_t>},   {"int8", storeCodes<int8_t>},
      {"int16", storeCodes<int16_t>},   {"uint16", storeCodes<uint16_t>},
      {"int32", storeCodes<int32_t>},   {"uint32", storeCodes<uint32_t>},
  };
  for (const auto& [name, store] : kStores) {
    if (dtype == name) return store(codes, out);
  }
  throw py::value_error("no integer element type " + dtype);
}

}  // namespace

const char* dtypeName(OperandType type) {
  const ElementForm* form = findForm(type);
  return form ? form->dtype : nullptr;
}

std::string shapeText(const std::vector<uint32_t>& dimensions) {
  std::string text = "(";
  for (size_t i = 0; i < dimensions.size(); ++i) {
    if (i) text += ", ";
    text += dimensions[i] == 0 ? "None" : std::to_string(dimensions[i]);
  }
  // Follows Python's tuple notation, where a single element needs a trailing comma: {3} gives
  // "(3,)", {0, 4} gives "(None, 4)" and no dimensions give "()".
  return text + (dimensions.size() == 1 ? ",)" : ")");
}

std::string Operand::title() const {
  std::string text = std::string(isInput ? "input " : "output ") + std::to_string(position) + " (";
  if (!operand.name.empty()) text += "'" + operand.name + "', ";
  return text + "operand " + std::to_string(index) + ")";
}

py::dtype Operand::dtype() const {
  const char* name = dtypeName(operand.type);
  if (name == nullptr) {
    throw py::value_error(title() + " is of " + typeName(operand.type) +
                          ", which has no NumPy element type");
  }
  return py::dtype(name);
}

py::tuple Operand::shape() const {
  py::tuple shape(operand.dimensions.size());
  for (size_t i = 0; i < operand.dimensions.size(); ++i) {
    shape[i] = operand.dimensions[i] == 0 ? py::object(py::none())
                                          : py::object(py::int_(operand.dimensions[i]));
  }
  return shape;
}

py::array Operand::quantize(const py::object& values) const {
  // Needs an integer type with one scale and zero point for the whole operand; per-channel scales
  // are refused, as one formula could not serve all channels.
  const ElementForm* form = findForm(operand.type);
  if (form == nullptr || !form->integer || !operand.quantization ||
      !operand.channelScales.empty()) {
    throw py::value_error(title() + " (" + typeName(operand.type) +
                          ") has no single scale and zero point to quantize with");
  }
  // Gives contiguous doubles in row order, so the loop can index them flat. A plain number becomes
  // an array of no dimensions with one element. On failure ensure clears the Python error and
  // returns an empty handle, hence the test.
  auto real = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!real) throw py::type_error("quantize takes numbers or an array of them");
  const runtime::Quantization& q = *operand.quantization;
  std::vector<int64_t> codes(static_cast<size_t>(real.size()));
  const double* in = real.data();
  for (size_t i = 0; i < codes.size(); ++i) {
    // Clamping would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(in[i])) throw py::value_error("quantize cannot take NaN");
    // With scale 0.5 and zero point 10, 1.25 gives 2.5, rounds to 3 and becomes code 13. For
    // uint8, 200 gives 410 and is clamped to 255. The clamp is done in double, before the cast,
    // because casting an out-of-range double is undefined.
    const double code = std::round(in[i] / q.scale) + q.zeroPoint;
    codes[i] = static_cast<int64_t>(
        std::clamp(code, static_cast<double>(form->lowest), static_cast<double>(form->highest)));
  }
  py::array result(py::dtype(form->dtype),
                   std::vector<py::ssize_t>(real.shape(), real.shape() + real.ndim()));
  // The result has the shape of the input and NumPy's default row order, so the flat codes line up
  // with its elements.
  storeCodesAs(form->dtype, codes, result.mutable_data());
  return result;
}

py::array Operand::dequantize(const py::object& codes) const {
  if (!operand.quantization || !operand.channelScales.empty()) {
    throw py::value_error(title() + " (" + typeName(operand.type) +
                          ") has no single scale and zero point to dequantize with");
  }
  py::array given = py::array::ensure(codes);
  if (!given) throw py::type_error("dequantize takes an array of integer codes");
  const char kind = given.dtype().kind();
  // Only signed and unsigned integers pass; floats and booleans are refused rather than converted.
  if (kind != 'i' && kind != 'u') {
    throw py::value_error("dequantize takes integer codes, not " + arrayText(given));
  }
  auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
  py::array_t<float> result(std::vector<py::ssize_t>(values.shape(),
                                                     values.shape() + values.ndim()));
  const runtime::Quantization& q = *operand.quantization;
  const double* in = values.data();
  float* out = result.mutable_data();
  for (py::ssize_t i = 0; i < values.size(); ++i) {
    // Computed in double and narrowed at the end: scale 0.5 and zero point 10 turn code 13 into
    // 1.5.
    out[i] = static_cast<float>(q.scale * (in[i] - q.zeroPoint));
  }
  return std::move(result);
}

InputBytes inputBytes(const Operand& operand, const py::handle& value) {
  py::array array = py::array::ensure(value);
  if (!array) {
    throw py::type_error(operand.title() + " takes a NumPy array, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  const std::vector<uint32_t>& extents = operand.operand.dimensions;
  const std::string expected =
      std::string(dtypeName(operand.operand.type) ? dtypeName(operand.operand.type) : "?") +
      " of shape " + shapeText(extents);
  // The dtype must match exactly, so float64 is refused for a float32 operand rather than
  // converted. The rank is compared first because the loop reads one array extent for each operand
  // extent.
  bool fits = array.dtype().equal(operand.dtype()) &&
              static_cast<size_t>(array.ndim()) == extents.size();
  InputBytes input;
  for (size_t i = 0; fits && i < extents.size(); ++i) {
    const py::ssize_t given = array.shape(static_cast<py::ssize_t>(i));
    // Empty extents are refused, and the upper bound makes the cast to uint32_t lossless. An
    // operand of extents (0, 4) takes (7, 4) but not (7, 5).
    fits = given > 0 && given <= static_cast<py::ssize_t>(UINT32_MAX) &&
           (extents[i] == 0 || static_cast<uint32_t>(given) == extents[i]);
    input.dimensions.push_back(static_cast<uint32_t>(given));
  }
  if (!fits) {
    throw py::value_error(operand.title() + " takes " + expected + ", given " + arrayText(array));
  }
  // The elements in row order, whatever the array's strides.
  py::array contiguous = py::array::ensure(array, py::array::c_style);
  const size_t size = static_cast<size_t>(contiguous.nbytes());
  if (size > runtime::kMaxTensorBytes) {
    throw py::value_error(operand.title() + " of " + std::to_string(size) +
                          " bytes is larger than a tensor may be");
  }
  const auto* bytes = static_cast<const uint8_t*>(contiguous.data());
  // The bytes are copied, so the result does not depend on the Python array staying alive or
  // unchanged.
  input.bytes.assign(bytes, bytes + size);
  return input;
}

py::array outputArray(const Operand& operand, const std::vector<uint32_t>& dimensions,
                      const std::vector<uint8_t>& bytes) {
  const size_t expected = runtime::byteSize(operand.operand.type, dimensions);
  // Both tests must pass before the copy: a zero extent means the real shape is unknown, and a
  // differing size would make memcpy run past the array or leave part of it unset.
  if (std::find(dimensions.begin(), dimensions.end(), 0u) != dimensions.end() ||
      expected != bytes.size()) {
    throw Error(operand.title() + " came back with " + std::to_string(bytes.size()) +
                " bytes for the extents " + shapeText(dimensions) +
                ", which is not an array the run can stand behind");
  }
  py::array result(operand.dtype(), std::vector<py::ssize_t>(dimensions.begin(), dimensions.end()));
  // An empty vector's data may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(result.mutable_data(), bytes.data(), bytes.size());
  return result;
}

}  // namespace python
}  // namespace kreo
