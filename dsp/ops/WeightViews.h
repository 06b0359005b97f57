// Fully connected weights read in the layout they were appended in. A fully connected node
// takes its weights as inputs x units; a host gives them as units x inputs, so a transpose of
// the constant (and, for signed codes, the cast to unsigned ones) sits in between. Prepare
// leaves those nodes out when nothing else reads them, and the fully connected node reads the
// constant itself with the kernels below: no second copy of the weights, no per-run re-layout,
// and each unit's weights contiguous, which is the better order for its dot products anyway.
#pragma once

#include <vector>

#include "OperationTable.h"

namespace osprin {

// Transpose.cpp: whether a transpose node's inputs swap the two axes of a matrix
// (1x1xRxC to 1x1xCxR).
bool transposesMatrix(const std::vector<const Tensor*>& in);

// FullyConnected.cpp: the fully connected kernel with input 1 the weights as 1x1xUxN (unit u's
// N weights in a row), in place of the 1x1xNxU the node describes. The signed one reads codes
// that are still signed: what the cast to unsigned codes would have made of them.
bool runFullyConnectedOverUnitRows(KernelArgs& args);
bool runFullyConnectedOverSignedUnitRows(KernelArgs& args);

}  // namespace osprin
