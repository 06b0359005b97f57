// NumPy .npy files as inputs and outputs: the array's element type and shape are read from
// its header and checked against the graph operand they fill; outputs are written with the
// operand's type (or as float32 real values) and the extents the run reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

namespace kreo {
namespace tool {

// Whether the path names a .npy file (by its extension, as NumPy's own save does).
bool isNumpyPath(const std::string& path);

// The NumPy element type ("descr") an operand type's values have: "|u1" for TENSOR_QUANT8,
// "|i1" for the signed 8-bit types, "<f4" for TENSOR_FP32, ...; none for a type NumPy has no
// such type for.
std::optional<std::string> numpyType(vorn::tessel::OperandType type);

struct NumpyArray {
  std::string type;             // the header's "descr"
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;    // little-endian, C order
};

// Reads a .npy file's bytes (format versions 1 to 3). Throws ToolError naming `path` for a
// damaged header, a Fortran-order or big-endian array, or data shorter than its shape.
NumpyArray parseNumpy(const std::vector<uint8_t>& file, const std::string& path);

// The bytes of graph input `position` from a .npy array: its type must be the operand's and
// its shape the operand's extents; throws ToolError naming both otherwise.
std::vector<uint8_t> numpyInputBytes(const NumpyArray& array, const std::string& path,
                                     const kreo::runtime::ModelOperand& operand,
                                     size_t position);

// A .npy file (format 1.0, header padded to 64 bytes) holding `data` of this type and shape.
std::vector<uint8_t> numpyFile(const std::string& type, const std::vector<uint32_t>& shape,
                               const std::vector<uint8_t>& data);

}  // namespace tool
}  // namespace kreo
