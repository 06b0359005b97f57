// SHA-256 against the published test vectors, whole and fed in pieces of every size, on every
// block path this processor runs against the portable loop.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kreo/platform/Sha256.h"

namespace {

using kreo::platform::Sha256;

struct Vector {
  std::string message;
  const char* digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, PublishedVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(Sha256::hex(Sha256::of(v.message.data(), v.message.size())), v.digest)
        << v.message.size() << " bytes";
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheWholeDigest) {
  const std::string message = kVectors[2].message + kVectors[2].message + "tail";
  const Sha256::Digest whole = Sha256::of(message.data(), message.size());
  for (size_t piece = 1; piece <= 130; ++piece) {
    Sha256 hash;
    for (size_t at = 0; at < message.size(); at += piece) {
      hash.update(message.data() + at, std::min(piece, message.size() - at));
    }
    EXPECT_EQ(hash.finish(), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, EveryPathGivesThePublishedDigests) {
  const std::vector<Sha256::Path> paths = Sha256::availablePaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), Sha256::Path::kPortable);
  EXPECT_EQ(Sha256::bestPath(), paths.back());
  for (Sha256::Path path : paths) {
    for (const Vector& v : kVectors) {
      EXPECT_EQ(Sha256::hex(Sha256::of(path, v.message.data(), v.message.size())), v.digest)
          << Sha256::pathName(path) << ", " << v.message.size() << " bytes";
    }
  }
}

TEST(Sha256, EveryPathAgreesWithThePortableLoopOnAnyLength) {
  // Random bytes of every length around the block and padding edges, and runs of many
  // blocks, whole and in uneven pieces.
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(70000);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 513u, 4095u, 4096u, 65536u, 70000u}) lengths.push_back(n);
  for (Sha256::Path path : Sha256::availablePaths()) {
    for (size_t length : lengths) {
      EXPECT_EQ(Sha256::of(path, bytes.data(), length),
                Sha256::of(Sha256::Path::kPortable, bytes.data(), length))
          << Sha256::pathName(path) << ", " << length << " bytes";
    }
    Sha256 pieces(path);
    for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 % 1000 + 1) {
      pieces.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_EQ(pieces.finish(), Sha256::of(Sha256::Path::kPortable, bytes.data(), bytes.size()))
        << Sha256::pathName(path);
  }
}

TEST(Sha256, NothingAtNoAddressAddsNothing) {
  Sha256 hash;
  hash.update("abc", 3);
  hash.update(nullptr, 0);
  EXPECT_EQ(Sha256::hex(hash.finish()), kVectors[1].digest);
}

TEST(Sha256, WordsAreLittleEndian) {
  Sha256 words;
  words.word(0x04030201u);
  words.quad(0x0c0b0a0908070605ull);
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(words.finish(), Sha256::of(bytes, sizeof(bytes)));
}

}  // namespace
