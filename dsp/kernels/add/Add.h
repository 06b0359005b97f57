// The sums of an 8-bit addition: both operands' codes looked up as whole numbers of the
// result's 32-bit step (two tables of 256) and added. The vector paths look sixteen codes up at
// once; the integers are the same.
#pragma once

#include <cstdint>

#include "Isa.h"

namespace osprin {

// out[i] = ta[a[i * sa]] + tb[b[i * sb]] for i below n.
using AddRow = void (*)(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                        const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);

AddRow addRowPath(Isa level);

void addRowPortable(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                    const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);
#if OSPRIN_HAS_X86_PATHS
void addRowAvx2(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);
void addRowAvx512(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                  const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);
#endif

}  // namespace osprin
