#include "Add.h"

namespace osprin {

namespace {

const IsaPath<AddRow> kPaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, addRowAvx512},
    {Isa::kAvx2, addRowAvx2},
#endif
    {Isa::kPortable, addRowPortable},
};

}  // namespace

AddRow addRowPath(Isa level) { return pickPath(kPaths, level); }

void addRowPortable(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                    const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = ta[a[i * sa]] + tb[b[i * sb]];
}

}  // namespace osprin
