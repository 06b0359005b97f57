// The lowerings: one function per host operation family (namespace `prepare`), and the
// process-wide table that maps an (operation type, operand type) key to its lowering.
#pragma once

#include <map>

#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {

using OperationPrepareTable = std::map<OperationKey, OperationFunction>;

// Built on first use (thread-safe), read-only afterwards.
const OperationPrepareTable& getOperationPrepareTable();

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
