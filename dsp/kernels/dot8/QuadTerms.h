// The zero-point terms of the dot-product paths. With the filter packed as codes - 128 (x86)
// or as codes (Arm), a path sums acc = x . w over the depth, and
//
//   sum of (x - xz)(c - cz) = acc + rowFactor x (sum of the row's codes)
//                                 + xz x (depth x cz - sum of the channel's codes)
//
// with rowFactor 128 - cz (x86) or -cz (Arm). The true sum fits an int32 (depth at most
// kMaxDot8Depth) and every step is a wrapping 32-bit add or multiply, so the wrapped result is
// the true sum.
#pragma once

#include <cstdint>

#include "Dot8.h"

namespace osprin {

inline int32_t wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// colTerm[o] for every channel of the filter's blocks (zero past the channels).
inline void channelTerms(const Dot8Filter& f, int32_t dataZero, int32_t* colTerm) {
  const uint32_t padded = (f.channels + 15) / 16 * 16;
  const int64_t depthZero = int64_t{f.depth} * f.filterZero;
  for (uint32_t o = 0; o < padded; ++o) {
    colTerm[o] = o < f.channels ? wrap32(int64_t{dataZero} * (depthZero - f.codeSums[o])) : 0;
  }
}

inline void rowTerms(const Dot8Rows& rows, uint32_t depth, int32_t rowFactor, int32_t* rowTerm) {
  rowCodeSums(rows, depth, rowTerm);
  for (uint32_t r = 0; r < rows.count; ++r) rowTerm[r] = wrap32(int64_t{rowFactor} * rowTerm[r]);
}

// Bytes of the terms for `rows` rows: rows, then the padded channels.
inline size_t termBytes(const Dot8Filter& f, uint32_t rows) {
  return (uint64_t{rows} + (f.channels + 15) / 16 * 16) * sizeof(int32_t);
}

// Four codes from `x`, of which only `valid` (1..4) are read; the rest are zero.
inline int32_t loadQuad(const uint8_t* x, uint32_t valid) {
  uint32_t word = 0;
  std::memcpy(&word, x, valid);
  return static_cast<int32_t>(word);
}

}  // namespace osprin
