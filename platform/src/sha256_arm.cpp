// SHA-256 blocks with the 64-bit Arm SHA-2 instructions. This file alone is built for them
// (-march=armv8-a+crypto on 64-bit Arm builds): the library calls it only on processors that
// have them, and the intrinsics are not available to a single function on every compiler.
#include "Sha256Blocks.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#if defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace kreo {
namespace platform {

// The instructions keep the state as (A, B, C, D) and (E, F, G, H) and do four rounds in two
// instructions; the message schedule takes two more.
void armSha2Blocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; blocks > 0; --blocks, data += 64) {
    const uint32x4_t abcdBefore = abcd;
    const uint32x4_t efghBefore = efgh;
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    }
    for (int group = 0; group < 16; ++group) {
      uint32x4_t& words = w[group & 3];  // words 4*group to 4*group + 3
      if (group >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time; `words` still
        // holds W[t-16..t-13].
        words = vsha256su1q_u32(vsha256su0q_u32(words, w[(group + 1) & 3]), w[(group + 2) & 3],
                                w[(group + 3) & 3]);
      }
      const uint32x4_t wk = vaddq_u32(words, vld1q_u32(kSha256Rounds + 4 * group));
      const uint32x4_t abcdThen = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, abcdThen, wk);
    }
    abcd = vaddq_u32(abcd, abcdBefore);
    efgh = vaddq_u32(efgh, efghBefore);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

bool hasArmSha2() {
#if defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return false;
#endif
}

}  // namespace platform
}  // namespace kreo
#endif
