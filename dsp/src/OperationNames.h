// Names of every operation id of the register, for op_id_to_name, op_name_to_id and the
// graph's printout.
#pragma once

#include <cstdint>

namespace osprin {

// The name of an operation id, or null when the id is not in the register.
const char* operationName(uint32_t id);
// The id of an operation name; false when no operation has that name.
bool operationId(const char* name, uint32_t& id);

}  // namespace osprin
