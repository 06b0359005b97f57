// Block functions of SHA-256 that live in files of their own, because they are compiled for
// an instruction set the rest of the library may not assume.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kreo {
namespace platform {

// The 64 round constants, shared by every path.
extern const uint32_t kSha256Rounds[64];

#if defined(__aarch64__)
// With the 64-bit Arm SHA-2 instructions (sha256_arm.cpp, built for them): call only when
// hasArmSha2() says the processor has them.
void armSha2Blocks(uint32_t state[8], const uint8_t* data, size_t blocks);
bool hasArmSha2();
#endif

}  // namespace platform
}  // namespace kreo
