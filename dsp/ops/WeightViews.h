// Weights read in the layout they were appended in.
//
// Fully connected weights: a fully connected node takes its weights as inputs x units; a host
// gives them as units x inputs, so a transpose of the constant (and, for signed codes, the cast
// to unsigned ones) sits in between. Prepare leaves those nodes out when nothing else reads
// them, and the fully connected node reads the constant itself with the kernels below: no
// second copy of the weights, no per-run re-layout, and each unit's weights contiguous, which
// is the better order for its dot products anyway.
//
// Convolution filters: a convolution node takes its filter as H x W x I x O (output channels
// innermost); a host gives it as O x H x W x I, so the same transpose (and cast) sits in
// between, and a plain convolution node reads the constant itself in the same way. Its kernels
// widen and centre the filter once per run in any case, and in the host's order each output
// channel's taps are contiguous, which is the order the blocked path pairs them in.
#pragma once

#include <vector>

#include "OperationTable.h"

namespace osprin {

// Transpose.cpp: whether a transpose node's inputs swap the two axes of a matrix
// (1x1xRxC to 1x1xCxR).
bool transposesMatrix(const std::vector<const Tensor*>& in);
// Transpose.cpp: whether a transpose node's inputs move the first axis behind the other three
// (O x H x W x I to H x W x I x O: a host's filter to the convolution's).
bool movesChannelsBehindTaps(const std::vector<const Tensor*>& in);

// FullyConnected.cpp: the fully connected kernel with input 1 the weights as 1x1xUxN (unit u's
// N weights in a row), in place of the 1x1xNxU the node describes. The signed one reads codes
// that are still signed: what the cast to unsigned codes would have made of them.
bool runFullyConnectedOverUnitRows(KernelArgs& args);
bool runFullyConnectedOverSignedUnitRows(KernelArgs& args);

// Convolution.cpp: the convolution kernel with input 1 the filter as O x H x W x I, in place of
// the H x W x I x O the node describes; the signed one reads codes that are still signed.
bool runConvolutionOverChannelRows(KernelArgs& args);
bool runConvolutionOverSignedChannelRows(KernelArgs& args);

}  // namespace osprin
