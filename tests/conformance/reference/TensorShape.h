// References of the operations that move, select, reduce or resample values.
#pragma once

#include "reference/RealTensor.h"

namespace kreo {
namespace conformance {

// pads: a before/after pair per axis of the input's rank.
RealTensor pad(const RealTensor& input, const std::vector<std::pair<uint32_t, uint32_t>>& pads,
               double value);
RealTensor transpose(const RealTensor& input, const std::vector<uint32_t>& perm);
RealTensor concatenate(const std::vector<RealTensor>& inputs, uint32_t axis);
std::vector<RealTensor> split(const RealTensor& input, uint32_t axis, uint32_t parts);
// Mean over the given axes (non-negative, of the input's rank); reduced axes kept at 1.
RealTensor mean(const RealTensor& input, const std::vector<uint32_t>& axes);
// Index of the first largest value along `axis`; that axis removed.
std::vector<int32_t> argMax(const RealTensor& input, uint32_t axis);
// NHWC bilinear resize to (height, width).
RealTensor resizeBilinear(const RealTensor& input, uint32_t height, uint32_t width,
                          bool alignCorners, bool halfPixelCenters);

}  // namespace conformance
}  // namespace kreo
