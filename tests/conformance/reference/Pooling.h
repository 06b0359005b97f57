// References of the pooling family: windows over height and width of NHWC tensors; padding
// positions take no part (not in the maximum, not in the average's count).
#pragma once

#include "reference/Convolution.h"

namespace kreo {
namespace conformance {

RealTensor maxPool2d(const RealTensor& input, uint32_t filterH, uint32_t filterW, const Window2d& window);
RealTensor averagePool2d(const RealTensor& input, uint32_t filterH, uint32_t filterW,
                         const Window2d& window);

}  // namespace conformance
}  // namespace kreo
