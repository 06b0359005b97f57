// SHA-256 against the published test vectors, whole and fed in pieces of every size, on every
// block path this processor runs against the portable loop.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kreo/platform/Sha256.h"

namespace {

using kreo::platform::Sha256;

// A message and its expected digest in lower-case hex, the form compared with Sha256::hex().
struct Vector {
  std::string message;
  const char* digest;
};

// Other tests pick entries by index, "abc" at 1 and the 56-byte message at 2, so the order
// matters. The last message is exactly 15625 blocks of 64 bytes, leaving the padding a block of
// its own.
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
  // 56 + 56 + 4 = 116 bytes, so the data crosses a block boundary, and pieces of 116 bytes or more
  // pass it in a single update.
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
  // The portable loop comes first because the other paths are compared with it, and bestPath()
  // must be the last one listed.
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
  // Includes 55 and 56 bytes, where the padding stops fitting in the same block, and the same edge
  // in the following blocks.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {511u, 512u, 513u, 4095u, 4096u, 65536u, 70000u}) lengths.push_back(n);
  for (Sha256::Path path : Sha256::availablePaths()) {
    for (size_t length : lengths) {
      EXPECT_EQ(Sha256::of(path, bytes.data(), length),
                Sha256::of(Sha256::Path::kPortable, bytes.data(), length))
          << Sha256::pathName(path) << ", " << length << " bytes";
    }
    Sha256 pieces(path);
    // Piece sizes run 1, 4, 13, 40, 121, 364, 93 and so on, between 1 and 1000, so updates start
    // at varying places within a block. The last piece is cut to what remains.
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
  // An empty update in the middle of a message must leave the digest of "abc" unchanged.
  hash.update(nullptr, 0);
  EXPECT_EQ(Sha256::hex(hash.finish()), kVectors[1].digest);
}

TEST(Sha256, WordsAreLittleEndian) {
  Sha256 words;
  // The low byte goes in first: 0x04030201 adds the bytes 1, 2, 3, 4, and the quad then adds 5 to
  // 12.
  words.word(0x04030201u);
  words.quad(0x0c0b0a0908070605ull);
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(words.finish(), Sha256::of(bytes, sizeof(bytes)));
}

// The tree digest as its definition says, one leaf at a time on this thread.
Sha256::Digest treeByDefinition(const uint8_t* data, size_t length) {
  Sha256 root;
  // Root input starts with 1 and leaf input with 0, so the two kinds of input cannot be the same
  // bytes.
  const uint8_t rootKind = 0x01;
  root.update(&rootKind, 1);
  // The total length and the leaf size follow the kind byte, making a 13-byte header. Empty data
  // has no leaves, so its root hashes this header alone.
  root.quad(length);
  root.word(static_cast<uint32_t>(Sha256::kTreeLeafBytes));
  for (size_t at = 0; at < length; at += Sha256::kTreeLeafBytes) {
    Sha256 leaf;
    const uint8_t leafKind = 0x00;
    leaf.update(&leafKind, 1);
    // The last leaf may be short and is hashed at its real length, without filling.
    leaf.update(data + at, std::min(Sha256::kTreeLeafBytes, length - at));
    const Sha256::Digest digest = leaf.finish();
    // Leaf digests enter the root in data order, so an implementation using threads has to combine
    // them in that order too.
    root.update(digest.data(), digest.size());
  }
  return root.finish();
}

TEST(Sha256Tree, IsItsDefinitionOnEveryThreadCountAndCutIntoAnyPieces) {
  constexpr size_t kLeaf = Sha256::kTreeLeafBytes;
  std::mt19937 random(11);
  std::vector<uint8_t> bytes(6 * kLeaf + 1);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  // Up to seven leaves: on one thread, and on several with two leaves or more each.
  for (size_t length :
       {size_t{0}, size_t{1}, kLeaf - 1, kLeaf, kLeaf + 1, 3 * kLeaf + 17, 6 * kLeaf + 1}) {
    const Sha256::Digest expected = treeByDefinition(bytes.data(), length);
    // Zero threads must be accepted, and 16 exceeds the seven leaves of the longest input; the
    // digest may not depend on either.
    for (unsigned threads : {0u, 1u, 2u, 4u, 16u}) {
      EXPECT_EQ(Sha256::tree(bytes.data(), length, threads), expected)
          << length << " bytes on " << threads << " threads";
    }
    // Pieces of uneven sizes, some empty, some across a leaf's end.
    std::vector<Sha256::Piece> pieces;
    // Sizes run 0, 3, 24, 171, 1200 and so on; only the first is empty, and the 3 added each time
    // keeps the loop moving.
    for (size_t at = 0, piece = 0; at < length; piece = piece * 7 % 300001 + 3) {
      const size_t take = std::min(piece, length - at);
      pieces.push_back({bytes.data() + at, take});
      at += take;
    }
    // A null, empty piece at the end must add nothing; for length zero it is the only piece.
    pieces.push_back({nullptr, 0});
    EXPECT_EQ(Sha256::tree(pieces.data(), pieces.size()), expected)
        << length << " bytes in " << pieces.size() << " pieces";
  }
}

TEST(Sha256Tree, TellsApartWhatTheFlatDigestWouldAndSeesAByteInTheLastLeaf) {
  std::vector<uint8_t> bytes(2 * Sha256::kTreeLeafBytes + 5, 0x33);
  const Sha256::Digest tree = Sha256::tree(bytes.data(), bytes.size());
  EXPECT_NE(tree, Sha256::of(bytes.data(), bytes.size()));
  bytes.back() ^= 1;
  EXPECT_NE(Sha256::tree(bytes.data(), bytes.size()), tree);
  // Undoes the flip, so the last check differs from the first tree only by the added byte, which
  // still falls in the third leaf.
  bytes.back() ^= 1;
  bytes.push_back(0x33);
  EXPECT_NE(Sha256::tree(bytes.data(), bytes.size()), tree) << "one byte longer";
}

}  // namespace
