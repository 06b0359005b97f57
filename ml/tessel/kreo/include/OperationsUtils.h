// Shape record, quantization arithmetic and output-shape rules shared by the support checks.
// The functions declared here (all but the module-private ones) are exported from the
// plug-in library.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/tessel/Types.h"

namespace vorn {
namespace tessel {
namespace kreo {

struct Shape {
  OperandType type = OperandType::SCALAR_FP32;
  std::vector<uint32_t> dimensions;  // outermost first; NHWC for 4-D tensors
  float scale = 0.0f;
  int32_t offset = 0;
};

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
