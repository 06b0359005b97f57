#include "Add.h"

#include <algorithm>

namespace osprin {

namespace {

const IsaPath<AddRow> kPaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, addRowAvx512},
    {Isa::kAvx2, addRowAvx2},
#endif
    {Isa::kPortable, addRowPortable},
};

// The portable level keeps the sums and the stage.
const IsaPath<AddCodesRow> kCodePaths[] = {
#if OSPRIN_HAS_X86_PATHS
    {Isa::kAvx512Vnni, addCodesAvx512},
    {Isa::kAvx2, addCodesAvx2},
#endif
    {Isa::kPortable, nullptr},
};

}  // namespace

AddRow addRowPath(Isa level) { return pickPath(kPaths, level); }
AddCodesRow addCodesPath(Isa level) { return pickPath(kCodePaths, level); }

void addRowPortable(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                    const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = ta[a[i * sa]] + tb[b[i * sb]];
}

void addCodesPortable(const AffineAdd& f, const uint8_t* a, uint64_t sa, const uint8_t* b,
                      uint64_t sb, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    // The sum stays far inside int64 (multipliers below 2^32, codes below 2^8); >> of a
    // negative sum is the arithmetic shift, the floor.
    const int64_t sum = int64_t{f.ma} * a[i * sa] + int64_t{f.mb} * b[i * sb] + f.c;
    out[i] = static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(sum >> f.shift, f.low), f.high));
  }
}

}  // namespace osprin
