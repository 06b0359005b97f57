// References of the convolution family on NHWC real tensors.
#pragma once

#include "reference/RealTensor.h"

namespace kreo {
namespace conformance {

struct Window2d {
  uint32_t strideH = 1, strideW = 1;
  uint32_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
  uint32_t dilationH = 1, dilationW = 1;
};

// filter [O, H, W, I], bias [O]; padding positions are real zeros.
RealTensor conv2d(const RealTensor& input, const RealTensor& filter, const std::vector<double>& bias,
                  const Window2d& window);

// filter [1, H, W, I * multiplier]; output channel c reads input channel c / multiplier.
RealTensor depthwiseConv2d(const RealTensor& input, const RealTensor& filter,
                           const std::vector<double>& bias, uint32_t multiplier,
                           const Window2d& window);

// input [..., N] as rows of N, weights [U, N], bias [U]: output [rows, U].
RealTensor fullyConnected(const RealTensor& input, const RealTensor& weights,
                          const std::vector<double>& bias);

// The host's fused activation codes: 0 none, 1 relu, 2 relu1, 3 relu6.
void applyActivation(RealTensor& tensor, int32_t activation);

// SAME padding of one axis: the total split with the smaller half in front.
void samePadding(uint32_t input, uint32_t filter, uint32_t stride, uint32_t dilation,
                 uint32_t& before, uint32_t& after);

}  // namespace conformance
}  // namespace kreo
