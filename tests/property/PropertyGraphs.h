// Host graphs generated for the support property: every operation the plug-in's support query
// accepts compiles, and a run gives code 0 with every output filled at its declared size.
//
// One graph is one operation of a key of the check table (operation type, operand type), built
// the way a host would: operand shapes, types, quantization, constants and parameters drawn
// from a Chooser, output extents computed by the host's rules, and the data a run feeds the
// graph inputs. Parameters are now and then graph inputs instead of constants, filters and
// weights of another type, options present or left out, so that both sides of every check
// are reached. The same generator serves a test (a seeded random source) and a fuzz target
// (the fuzzer's bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kreo/runtime/Model.h"
#include "vorn/tessel/Interfaces.h"

namespace kreo {
namespace property {

using runtime::Model;
using vorn::tessel::OperandType;
using vorn::tessel::OperationType;

// Where the generator's choices come from.
class Chooser {
 public:
  virtual ~Chooser() = default;
  // A value in 0..count-1 (0 when count is 0).
  virtual uint32_t below(uint32_t count) = 0;

  int32_t between(int32_t low, int32_t high) {
    return low + static_cast<int32_t>(below(static_cast<uint32_t>(high - low + 1)));
  }
  bool percent(uint32_t chance) { return below(100) < chance; }
  template <typename T>
  const T& pick(const std::vector<T>& values) {
    return values[below(static_cast<uint32_t>(values.size()))];
  }
};

class RandomChooser : public Chooser {
 public:
  explicit RandomChooser(uint64_t seed) : engine_(seed) {}
  uint32_t below(uint32_t count) override {
    return count == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, count - 1)(engine_);
  }

 private:
  std::mt19937_64 engine_;
};

// Choices read from bytes (a fuzzer's input); once they run out every choice is the first.
class ByteChooser : public Chooser {
 public:
  ByteChooser(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t below(uint32_t count) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

struct PropertyKey {
  OperationType operation;
  OperandType operand;  // of input 0, or of input 1 for the two OEM operations
};

// Every key the generator builds graphs for: the keys of the check table.
const std::vector<PropertyKey>& propertyKeys();

struct GeneratedGraph {
  Model model;
  std::vector<std::vector<uint8_t>> inputs;  // the bytes of each graph input, in order
};

// A graph of one operation of the key; an empty graph when the draws never made one.
GeneratedGraph generateGraph(const PropertyKey& key, Chooser& chooser);

struct PropertyOutcome {
  bool accepted = false;  // every operation at level 0
  std::string failure;    // empty: the property held
};

// Asks the accelerator for support levels; when it accepts every operation, compiles the
// graph and runs it twice (output buffers prefilled differently) and checks that both runs
// succeed and fill every byte of every output the same way. Outputs whose extents the host
// leaves to the run get buffers of the extents the first run reports. The graph is compiled
// twice, its inputs holding other bytes at each compilation, and both give the same outputs:
// nothing a run is handed may have been read at compilation.
PropertyOutcome checkProperty(vorn::tessel::IAccelerator* accelerator, const GeneratedGraph& graph);

// The graph as the JSON model form (to replay a failure with the kreo tool).
std::string describe(const GeneratedGraph& graph);

}  // namespace property
}  // namespace kreo
