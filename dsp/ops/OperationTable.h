// The one table of operations the library can run: for each operation id, how many inputs and
// outputs a node of it takes, the rule that gives its output shapes, and its kernel. Adding an
// operation means adding its row to OperationTable.cpp and its functions to a family file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tensor.h"

namespace osprin {

// What a node of the operation means to the graph beyond its kernel.
enum class NodeRole {
  kCompute,      // runs its kernel
  kGraphInput,   // its outputs are the run's input records
  kGraphOutput,  // its inputs are copied to the run's output records
  kBatchConfig,  // its constant inputs configure the run's batch axes
};

struct TensorShape {
  Shape4 shape;
  uint32_t elementSize = 0;
  // A count of boxes known only once the data is: the shape is the most the kernel can give,
  // the run gives the filled extents, and a descriptor of no elements (count unknown) matches.
  bool countFromData = false;
};

// Inputs of a shape rule. At prepare, node outputs have no data yet (data is null) and
// constants have theirs; at run time every input has data.
struct ShapeArgs {
  const std::vector<const Tensor*>& in;
  const std::vector<TensorShape>& declared;  // the node's output descriptors
  uint32_t padding;
  std::vector<TensorShape>& out;             // sized to the node's output count
  std::string& why;                         // reason when the rule refuses
};

struct KernelArgs {
  const std::vector<const Tensor*>& in;
  const std::vector<Tensor*>& out;  // shapes already set by the shape rule
  uint32_t padding;
  std::string& why;                 // reason when the kernel fails
};

using ShapeRule = bool (*)(ShapeArgs& args);
using Kernel = bool (*)(KernelArgs& args);

// Input and output counts are bounds, inclusive; kAnyCount is an open upper bound.
constexpr uint32_t kAnyCount = 0xffffffffu;

struct OperationRow {
  uint32_t id;
  NodeRole role;
  uint32_t minInputs;
  uint32_t maxInputs;
  uint32_t minOutputs;
  uint32_t maxOutputs;
  ShapeRule shape;
  Kernel run;  // null for roles the graph itself carries out
};

// The row of an operation id, or null when the library has no kernel for it.
const OperationRow* findOperation(uint32_t id);

}  // namespace osprin
