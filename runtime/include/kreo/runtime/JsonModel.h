// The "kreo-model" JSON form of a Model, with optional examples to run it with.
//
//   ModelFile file = readJsonModel("conv.json");     // throws JsonModelError
//   std::string text = writeJsonModel(file.model, file.examples);
//
// Constant data may be a flat list in the element type, {"base64": "..."} with the raw
// little-endian bytes, or {"file": "w.bin", "offset": 0, "length": 12} naming bytes of a file
// in the JSON file's own folder (or below it). Every problem is one JsonModelError whose text
// names the place, e.g. "operands[3].dimensions: expected a list of non-negative integers".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class JsonModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One named run of the graph: a value for every graph input and the expected value of the
// graph outputs. Values are raw little-endian bytes in the operand's element type, exactly
// what the graph reads and writes.
struct ModelExample {
  std::string name;
  std::map<uint32_t, std::vector<uint8_t>> inputs;                  // by operand index
  std::map<uint32_t, std::optional<std::vector<uint8_t>>> outputs;  // nullopt: run, not compared
  std::optional<double> tolerance;  // none: exact for integer types, 1e-5 relative for floats
  std::map<uint32_t, std::vector<uint32_t>> outputDimensions;  // extents the run reports

  bool operator==(const ModelExample& other) const;
  bool operator!=(const ModelExample& other) const { return !(*this == other); }
};

struct ModelFile {
  Model model;
  std::vector<ModelExample> examples;
};

// Reads a JSON model file; file references in constant data resolve against its folder.
ModelFile readJsonModel(const std::string& path);

// Reads JSON text. `folder` is where file references resolve; empty refuses them.
ModelFile parseJsonModel(const std::string& text, const std::string& folder = {});

// The JSON text of any model: small constants as flat lists, larger ones (and any whose
// values a JSON number cannot carry exactly) as base64. parseJsonModel(writeJsonModel(m))
// gives back m.
std::string writeJsonModel(const Model& model, const std::vector<ModelExample>& examples = {});

// Writes writeJsonModel's text to `path`; throws JsonModelError when it cannot.
void writeJsonModelFile(const std::string& path, const Model& model,
                        const std::vector<ModelExample>& examples = {});

// The element values of raw bytes of this type, as numbers (booleans 0 or 1); empty for a type
// without a known element form. Trailing bytes that make no whole element are ignored.
std::vector<double> elementValues(OperandType type, const std::vector<uint8_t>& bytes);

// How an actual output compares with an example's expected one.
struct OutputComparison {
  bool passed = false;
  double largestDifference = 0.0;  // largest absolute difference over the compared elements
  size_t mismatches = 0;           // elements outside the tolerance
  std::string problem;             // set when the two cannot be compared (lengths differ, ...)
};

// Compares element by element with the example's tolerance: an absolute bound when one is
// given, otherwise 0 for integer types and 1e-5 of the expected magnitude for float types.
OutputComparison compareOutput(OperandType type, std::optional<double> tolerance,
                               const std::vector<uint8_t>& expected,
                               const std::vector<uint8_t>& actual);

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
