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
// between, and a plain convolution node reads the constant itself in the same way. Depthwise
// filters of signed codes come through a cast alone. Each of these nodes packs its filter once,
// at prepare, from the constant in the order it finds it (the view of OperationTable.h).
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

}  // namespace osprin
