// CRC-32 against published check values, and every path against the byte-a-step loop on
// every length around the 16-, 64- and 256-byte steps and at every alignment.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kreo/platform/Crc32.h"

namespace {

using kreo::platform::Crc32;

// A message with the CRC-32 expected for it.
struct Vector {
  std::string message;
  uint32_t sum;
};

const Vector kVectors[] = {
    {"", 0x00000000u},
    {"a", 0xE8B7BE43u},
    {"abc", 0x352441C2u},
    {"123456789", 0xCBF43926u},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
};

TEST(Crc32, EveryPathGivesThePublishedSums) {
  // The list starts with the bytewise loop, the reference for the other test, and ends with the
  // path that bestPath() picks.
  const std::vector<Crc32::Path> paths = Crc32::availablePaths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths.front(), Crc32::Path::kBytewise);
  EXPECT_EQ(Crc32::bestPath(), paths.back());
  for (Crc32::Path path : paths) {
    for (const Vector& v : kVectors) {
      EXPECT_EQ(Crc32::of(path, v.message.data(), v.message.size()), v.sum)
          << Crc32::pathName(path) << ", \"" << v.message << "\"";
    }
  }
  // A null pointer with length zero gives the same sum as the empty message.
  EXPECT_EQ(Crc32::of(nullptr, 0), 0u);
}

TEST(Crc32, EveryPathAgreesWithTheBytewiseLoopOnAnyLengthAndAlignment) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // The furthest read ends at 15 + 8192 = 8207, inside the 8256 bytes.
  std::vector<uint8_t> bytes(8192 + 64);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  // Around the 64-byte and 256-byte steps and the folds after them.
  for (size_t n : {767, 768, 769, 1000, 1023, 1024, 1025, 1087, 1279, 4095, 4096, 5000, 8191,
                   8192}) {
    lengths.push_back(n);
  }
  for (Crc32::Path path : Crc32::availablePaths()) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t n : lengths) {
        // Sixteen consecutive offsets cover every address modulo 16, wherever the vector's storage
        // begins.
        const uint8_t* data = bytes.data() + offset;
        ASSERT_EQ(Crc32::of(path, data, n), Crc32::of(Crc32::Path::kBytewise, data, n))
            << Crc32::pathName(path) << ", " << n << " bytes at offset " << offset;
      }
    }
  }
}

TEST(Crc32, EveryPathSeesASingleBitFlippedAnywhere) {
  std::vector<uint8_t> bytes(1100, 0x5a);
  for (Crc32::Path path : Crc32::availablePaths()) {
    const uint32_t clean = Crc32::of(path, bytes.data(), bytes.size());
    // Seven shares no factor with 64, so the positions reach every offset within a 64-byte step;
    // the last is 157 * 7 = 1099, the final byte.
    for (size_t at = 0; at < bytes.size(); at += 7) {
      for (int bit = 0; bit < 8; ++bit) {
        bytes[at] ^= static_cast<uint8_t>(1u << bit);
        EXPECT_NE(Crc32::of(path, bytes.data(), bytes.size()), clean)
            << Crc32::pathName(path) << ", byte " << at << " bit " << bit;
        // Flipping the same bit again restores the buffer for the next round.
        bytes[at] ^= static_cast<uint8_t>(1u << bit);
      }
    }
  }
}

}  // namespace
