// Small free functions the plug-in shares across its areas: the choice of the DSP-side
// library for this chip, the text forms of DSP records used in log lines, extent alignment,
// classification of explicit pads, output descriptors and the activation tables.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "OperationsUtils.h"
#include "OsprinOps.h"
#include "osprin_nn.h"

namespace vorn {
namespace tessel {
namespace kreo {

// ---- Skeleton selection -----------------------------------------------------------------

// The URI of the DSP-side library for this chip; never null. Throws
// std::runtime_error("Failed to detect supported SOC.") on a chip this plug-in does not serve.
const char* getSkelUriIfSupported();

// ---- Text forms for log lines -------------------------------------------------------------

std::string toString(unsigned int value);
std::string toString(int value);
std::string toString(float value);  // six decimals
std::string toString(op_type_enum op);
std::string toString(osprin_nn_padding_type padding);  // a type of its own beside unsigned int
std::string toString(const osprin_nn_input& input);
std::string toString(const osprin_nn_output& output);
std::string toString(const osprin_nn_tensordef& tensor);
std::string toString(const osprin_nn_perfinfo& perf);
std::string toString(const Shape& shape);

// "[a, b, c]"; "[]" for none.
template <typename T>
std::string toString(const T* values, unsigned int count) {
  std::string text = "[";
  for (unsigned int i = 0; i < count; ++i) {
    if (i != 0) text += ", ";
    text += toString(values[i]);
  }
  return text + "]";
}

std::ostream& operator<<(std::ostream& stream, const osprin_nn_input& input);

// ---- Extents, padding and output descriptors --------------------------------------------

// Left-pads the extents with 1s to N entries; more than N extents give an empty list (and a
// debug line), which callers take as "rank too high".
std::vector<uint32_t> getAlignedDimensions(const std::vector<uint32_t>& dims, uint32_t N);

// Classifies explicit pads: NN_PAD_VALID when there are none, NN_PAD_SAME when they are the
// pads SAME would choose for these sizes, NN_PAD_NA otherwise (a pad node is needed).
osprin_nn_padding_type getPadding(int32_t inputWidth, int32_t inputHeight, int32_t strideWidth,
                                  int32_t strideHeight, int32_t filterWidth,
                                  int32_t filterHeight, int32_t padLeft, int32_t padRight,
                                  int32_t padTop, int32_t padBottom);

// Output descriptor of a node output with these extents; rank 0 (the empty descriptor apart
// from the element size) when the extents do not fit in four dimensions.
osprin_nn_output make_osprin_nn_output(const std::vector<uint32_t>& dimensions,
                                       uint32_t elementSize);

// Output descriptor of a range end (min or max): one float.
osprin_nn_output rangeDescriptor();

// ---- Activation tables ------------------------------------------------------------------

// Host fused-activation code to the DSP operation applying it; unknown codes mean none.
op_type_enum getQuantizedActivationFunction(int32_t activation);
op_type_enum getFloatActivationFunction(int32_t activation);

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
