// NumPy arrays and the graph's operands: the element type each operand type is in NumPy, the
// checks an input array passes before its bytes reach the graph, output bytes as arrays, and
// the quantization arithmetic of one operand.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

namespace kreo {
namespace python {

namespace py = pybind11;

// The NumPy name of an operand type's elements ("uint8"), or null for a type without one.
const char* dtypeName(runtime::OperandType type);

// "(1, 224, 224, 3)", with None for an unknown extent: how the operand's shape reads in Python.
std::string shapeText(const std::vector<uint32_t>& dimensions);

// One graph input or output as Python sees it.
struct Operand {
  size_t position = 0;  // among the graph's inputs or outputs
  bool isInput = true;
  uint32_t index = 0;  // in the model's operand list
  runtime::ModelOperand operand;

  // "input 0 ('image', operand 87)"
  std::string title() const;
  py::dtype dtype() const;  // throws ValueError for a type NumPy cannot hold
  py::tuple shape() const;

  // The values as this operand's codes: round(value / scale) + zero point, halves away from
  // zero, clamped to the element type. Throws ValueError without quantization.
  py::array quantize(const py::object& values) const;
  // Codes as real values (float32): scale * (code - zero point).
  py::array dequantize(const py::object& codes) const;
};

// An input array checked against its operand and flattened to the bytes the graph reads:
// the dtype must be the operand's and the shape its extents (any extent where the model
// leaves one unknown). Throws ValueError naming the input, the expected and the given.
struct InputBytes {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> dimensions;  // the array's extents
};
InputBytes inputBytes(const Operand& operand, const py::handle& value);

// An output's bytes as an array of its real extents. Throws kreo::python::RunError when the
// extents are unknown or the bytes do not fill them.
py::array outputArray(const Operand& operand, const std::vector<uint32_t>& dimensions,
                      const std::vector<uint8_t>& bytes);

}  // namespace python
}  // namespace kreo
