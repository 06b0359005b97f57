#include "NumpyFile.h"

#include <cstring>
#include <map>
#include <regex>

#include "Commands.h"
#include "ToolSupport.h"

namespace kreo {
namespace tool {
namespace {

using vorn::tessel::OperandType;

constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicBytes = 6;
// NumPy aligns the data to 64 bytes from the start of the file.
constexpr size_t kAlignment = 64;

// Bytes of one element of a NumPy type: the number after the byte-order character.
size_t elementBytes(const std::string& type) {
  return type.size() >= 3 ? static_cast<size_t>(std::stoul(type.substr(2))) : 0;
}

std::string shapeText(const std::vector<uint64_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
  return text.empty() ? "scalar" : text;
}

}  // namespace

bool isNumpyPath(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".npy") == 0;
}

std::optional<std::string> numpyType(OperandType type) {
  static const std::map<OperandType, const char*> kTypes = {
      {OperandType::TENSOR_QUANT8, "|u1"},
      {OperandType::TENSOR_QUANT8_SIGNED, "|i1"},
      {OperandType::TENSOR_QUANT8_SYMM, "|i1"},
      {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, "|i1"},
      {OperandType::TENSOR_QUANT16_SYMM, "<i2"},
      {OperandType::TENSOR_QUANT16_ASYMM, "<u2"},
      {OperandType::TENSOR_FP32, "<f4"},
      {OperandType::TENSOR_FLOAT16, "<f2"},
      {OperandType::TENSOR_INT32, "<i4"},
      {OperandType::TENSOR_BOOL8, "|b1"},
  };
  auto it = kTypes.find(type);
  if (it == kTypes.end()) return std::nullopt;
  return std::string(it->second);
}

NumpyArray parseNumpy(const std::vector<uint8_t>& file, const std::string& path) {
  const std::string where = "the NumPy file " + path;
  if (file.size() < kMagicBytes + 4 || std::memcmp(file.data(), kMagic, kMagicBytes) != 0) {
    throw ToolError(where + " does not start as a .npy file does");
  }
  const uint8_t major = file[6];
  size_t headerBytes = 0;
  size_t at = 0;
  if (major == 1) {
    headerBytes = file[8] | size_t{file[9]} << 8;
    at = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) throw ToolError(where + " is cut short in its header");
    headerBytes = file[8] | size_t{file[9]} << 8 | size_t{file[10]} << 16 | size_t{file[11]} << 24;
    at = 12;
  } else {
    throw ToolError(where + " has format version " + std::to_string(major) + ", not 1 to 3");
  }
  if (headerBytes > file.size() - at) throw ToolError(where + " is cut short in its header");
  const std::string header(file.begin() + at, file.begin() + at + headerBytes);
  std::smatch descr, order, shape;
  if (!std::regex_search(header, descr, std::regex("'descr'\\s*:\\s*'([<>|=][a-z][0-9]+)'")) ||
      !std::regex_search(header, order, std::regex("'fortran_order'\\s*:\\s*(True|False)")) ||
      !std::regex_search(header, shape, std::regex("'shape'\\s*:\\s*\\(([0-9,\\s]*)\\)"))) {
    throw ToolError(where + " has a header this tool cannot read: " + header);
  }
  NumpyArray array;
  array.type = descr[1];
  if (array.type[0] == '>') throw ToolError(where + " is big-endian (" + array.type + ")");
  if (array.type[0] == '=') array.type[0] = '<';  // every machine kreo runs on is little-endian
  if (order[1] == "True") {
    throw ToolError(where + " is in Fortran order: save it in C order (numpy.ascontiguousarray)");
  }
  const std::string dims = shape[1];
  static const std::regex kNumber("[0-9]+");
  for (std::sregex_iterator it(dims.begin(), dims.end(), kNumber), end; it != end; ++it) {
    array.shape.push_back(std::stoull(it->str()));
  }
  uint64_t count = 1;
  for (uint64_t extent : array.shape) {
    if (extent != 0 && count > kreo::runtime::kMaxTensorBytes / extent) {
      throw ToolError(where + " declares a shape of " + shapeText(array.shape) +
                      ", beyond any tensor");
    }
    count *= extent;
  }
  const size_t data = at + headerBytes;
  const uint64_t bytes = count * elementBytes(array.type);
  if (bytes > file.size() - data) {
    throw ToolError(where + " holds " + std::to_string(file.size() - data) + " bytes of data, " +
                    "and its shape " + shapeText(array.shape) + " of " + array.type + " takes " +
                    std::to_string(bytes));
  }
  array.data.assign(file.begin() + data, file.begin() + data + bytes);
  return array;
}

std::vector<uint8_t> numpyInputBytes(const NumpyArray& array, const std::string& path,
                                     const kreo::runtime::ModelOperand& operand,
                                     size_t position) {
  const std::string which = "graph input " + std::to_string(position) + " (" +
                            operandTypeText(operand.type) + " " +
                            dimensionsText(operand.dimensions) + ")";
  const std::optional<std::string> wanted = numpyType(operand.type);
  if (!wanted) throw ToolError(which + " has a type no NumPy array holds");
  if (array.type != *wanted) {
    throw ToolError(which + " takes NumPy type " + *wanted + ", and " + path + " holds " +
                    array.type);
  }
  const std::vector<uint64_t> extents(operand.dimensions.begin(), operand.dimensions.end());
  if (array.shape != extents) {
    throw ToolError(which + " takes shape " + shapeText(extents) + ", and " + path + " holds " +
                    shapeText(array.shape));
  }
  return array.data;
}

std::vector<uint8_t> numpyFile(const std::string& type, const std::vector<uint32_t>& shape,
                               const std::vector<uint8_t>& data) {
  std::string dims;
  for (uint32_t extent : shape) dims += std::to_string(extent) + ", ";
  if (shape.size() > 1) dims.erase(dims.size() - 2);  // "(1, 1001)"; "(1001,)" keeps its comma
  if (shape.size() == 1) dims.erase(dims.size() - 1);
  std::string header =
      "{'descr': '" + type + "', 'fortran_order': False, 'shape': (" + dims + "), }";
  const size_t used = kMagicBytes + 2 + 2 + header.size() + 1;
  header.append((kAlignment - used % kAlignment) % kAlignment, ' ');
  header += '\n';
  std::vector<uint8_t> file(kMagic, kMagic + kMagicBytes);
  file.push_back(1);
  file.push_back(0);
  file.push_back(static_cast<uint8_t>(header.size()));
  file.push_back(static_cast<uint8_t>(header.size() >> 8));
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

}  // namespace tool
}  // namespace kreo
