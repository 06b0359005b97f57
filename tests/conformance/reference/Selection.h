// References of the operations that pick, repeat, rearrange or reduce values, over tensors of
// the host's own rank (row-major), and of the one-input activations and L2 normalization.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "reference/RealTensor.h"

namespace kreo {
namespace conformance {

// Slice: begin and size per axis, size -1 meaning to the end.
RealTensor slice(const RealTensor& input, const std::vector<int32_t>& begin,
                 const std::vector<int32_t>& size);
// Strided slice with the host's masks (bit i for axis i).
RealTensor stridedSlice(const RealTensor& input, const std::vector<int32_t>& begin,
                        const std::vector<int32_t>& end, const std::vector<int32_t>& strides,
                        int32_t beginMask, int32_t endMask, int32_t shrinkMask);
RealTensor tile(const RealTensor& input, const std::vector<uint32_t>& multiples);
// Gather along a non-negative axis; the output has the indices' axes in place of that axis.
RealTensor gather(const RealTensor& input, uint32_t axis, const std::vector<uint32_t>& indexDims,
                  const std::vector<int32_t>& indices);
// NHWC moves.
RealTensor spaceToBatch(const RealTensor& input, uint32_t blockH, uint32_t blockW,
                        const std::vector<uint32_t>& pads /* top, bottom, left, right */);
RealTensor batchToSpace(const RealTensor& input, uint32_t blockH, uint32_t blockW);
RealTensor spaceToDepth(const RealTensor& input, uint32_t block);
RealTensor depthToSpace(const RealTensor& input, uint32_t block);
RealTensor channelShuffle(const RealTensor& input, uint32_t groups, uint32_t axis);
RealTensor resizeNearest(const RealTensor& input, uint32_t height, uint32_t width,
                         bool alignCorners, bool halfPixelCenters);

enum class Reduction { kMin, kMax, kSum };
// Over the given axes (negative counts from the end; repeats allowed), reduced axes kept at 1
// or removed.
RealTensor reduce(const RealTensor& input, const std::vector<int32_t>& axes, bool keepDims,
                  Reduction kind);
// Index of the first smallest value along `axis`; that axis removed.
std::vector<int32_t> argMin(const RealTensor& input, uint32_t axis);
// The k largest along the last axis, ties in position order: values and positions.
std::pair<RealTensor, std::vector<int32_t>> topK(const RealTensor& input, uint32_t k);

// y = x / sqrt(sum of x^2 along `axis`), 0 for an all-zero vector.
RealTensor l2Normalize(const RealTensor& input, uint32_t axis);

}  // namespace conformance
}  // namespace kreo
