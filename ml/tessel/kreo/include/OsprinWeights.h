// Weight re-layout helpers shared by the model's re-layout functions.
#pragma once

#include <cstdint>
#include <vector>

#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {

// Copies the 2-D weight matrix of `unit` (walked by its current extents, rows x columns) into
// the merged row-major byte matrix of `mergedRows` x `mergedColumns`, element (r, c) landing at
// (rowOffset + r, columnOffset + c). Refuses (false, one debug line, nothing written) a unit
// that is not 2-D, holds fewer bytes than its extents say, or would not fit the merged matrix.
bool copyUnitIntoWeights(const OperandInfo& unit, uint32_t rowOffset, uint32_t columnOffset,
                         uint32_t mergedRows, uint32_t mergedColumns, std::vector<uint8_t>* merged);

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
