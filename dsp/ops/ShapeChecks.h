// Checks the shape rules share: element sizes, scalar parameters, and the conventional
// outputs of an 8-bit node (data, then its minimum and maximum as 1x1x1x1 floats).
#pragma once

#include <cstddef>
#include <string>

#include "OperationTable.h"
#include "Quantization.h"

namespace osprin {

inline Shape4 scalarShape() { return Shape4{}; }

inline bool isScalarFloat(const Tensor& tensor) {
  return saturatingElements(tensor.shape) == 1 && tensor.elementSize == sizeof(float);
}

inline bool refuse(std::string& why, const std::string& reason) {
  why = reason;
  return false;
}

// Input `index` must hold elements of `size` bytes.
inline bool expectElementSize(ShapeArgs& args, size_t index, uint32_t size, const char* what) {
  const Tensor& tensor = *args.in[index];
  if (tensor.elementSize == size) return true;
  return refuse(args.why, "input " + std::to_string(index) + " (" + what + ") has elements of " +
                              std::to_string(tensor.elementSize) + " bytes, expected " +
                              std::to_string(size));
}

// Inputs from `first` to the last must each be a 1x1x1x1 float.
inline bool expectScalarFloats(ShapeArgs& args, size_t first, const char* what) {
  for (size_t i = first; i < args.in.size(); ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (" + what +
                                  ") must be a 1x1x1x1 float tensor");
    }
  }
  return true;
}

// Outputs of an 8-bit node: the data with the given shape, then two 1x1x1x1 floats.
// Output 0 of the given extents and element size; every further output a scalar range.
inline void setOutputsWithRanges(ShapeArgs& args, const Shape4& shape, uint32_t elementSize) {
  args.out[0] = TensorShape{shape, elementSize};
  for (size_t i = 1; i < args.out.size(); ++i) args.out[i] = TensorShape{scalarShape(), 4};
}

inline void set8BitOutputs(ShapeArgs& args, const Shape4& shape) {
  setOutputsWithRanges(args, shape, 1);
}

// Reads the range [min, max] held by two scalar inputs and derives the 8-bit quantization.
inline bool read8BitRange(KernelArgs& args, size_t minIndex, QuantRange& range) {
  double min = 0.0, max = 0.0;
  if (!readScalarFloat(*args.in[minIndex], min) || !readScalarFloat(*args.in[minIndex + 1], max) ||
      !rangeOf8Bit(min, max, range)) {
    args.why = "unusable range [" + std::to_string(min) + ", " + std::to_string(max) +
               "] in inputs " + std::to_string(minIndex) + " and " + std::to_string(minIndex + 1);
    return false;
  }
  return true;
}

// Copies a 1x1x1x1 float from an input to an output (a range passed through).
inline void copyScalar(const Tensor& from, Tensor& to) {
  std::memcpy(to.data, from.data, sizeof(float));
}

}  // namespace osprin
