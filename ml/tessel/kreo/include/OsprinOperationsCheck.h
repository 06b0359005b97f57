// The support checks: one function per host operation family, and the process-wide table
// that maps an (operation type, operand type) key to its check.
#pragma once

#include <map>

#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {

using OperationCheckTable = std::map<OperationKey, OperationFunction>;

// Built on first use (thread-safe), read-only afterwards.
const OperationCheckTable& getOperationCheckTable();

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
