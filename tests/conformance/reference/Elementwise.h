// References of element-wise operations with broadcasting (ranks right-aligned, an extent of
// 1 repeats) and of softmax along the last axis.
#pragma once

#include <functional>

#include "reference/RealTensor.h"

namespace kreo {
namespace conformance {

RealTensor broadcast(const RealTensor& a, const RealTensor& b,
                     const std::function<double(double, double)>& op);

RealTensor softmax(const RealTensor& input, double beta);

}  // namespace conformance
}  // namespace kreo
