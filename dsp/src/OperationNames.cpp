/*
 * Translates between operation ids and names by linear search through one table built at compile
 * time.
 */
#include "OperationNames.h"

#include <cstring>
#include <iterator>

#include "OsprinOps.h"

namespace osprin {

namespace {

struct NamedOperation {
  uint32_t id;
  const char* name;
};

// The macro turns each OSPRIN_NN_OPS entry into an id and its name as text, so both lookups follow
// that list.
constexpr NamedOperation kOperations[] = {
#define OSPRIN_NAMED_OPERATION(id, name) {id, #name},
    OSPRIN_NN_OPS(OSPRIN_NAMED_OPERATION)
#undef OSPRIN_NAMED_OPERATION
};

}  // namespace

const char* operationName(uint32_t id) {
  for (const NamedOperation& op : kOperations) {
    if (op.id == id) return op.name;
  }
  return nullptr;
}

bool operationId(const char* name, uint32_t& id) {
  for (const NamedOperation& op : kOperations) {
    if (std::strcmp(op.name, name) == 0) {
      id = op.id;
      return true;
    }
  }
  return false;
}

}  // namespace osprin
