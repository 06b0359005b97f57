#pragma once

#include <string>

#include "kreo/runtime/Session.h"

namespace kreo {
namespace runtime {

// The reason to report for the operation: the check's own words, made specific where they are
// only a shape rule's generic failure on a rank the DSP cannot hold, or, where the plug-in
// said nothing, what the model shows (a rank beyond the DSP's, an unknown extent, an output
// without extents, an input without a value, no check for the operation and input type).
// Empty for a supported operation.
std::string hostReason(const Model& model, const OperationSupport& entry);

}  // namespace runtime
}  // namespace kreo
