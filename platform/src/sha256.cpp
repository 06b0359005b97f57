/*
 * Computes SHA-256 digests, either of one byte stream or as a two-level tree whose leaves are
 * hashed in parallel. A hash picks its block function from kPaths when constructed; update feeds
 * that function whole 64-byte blocks and keeps the remainder in block_, and finish pads the
 * remainder and writes out the state. The tree treats a list of pieces as one run of bytes, hashes
 * it in leaves of kTreeLeafBytes, then hashes the leaf digests in order into a root. Every block
 * function must give the same state for the same input, since the choice depends on the processor.
 */
#include "kreo/platform/Sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "PathTable.h"
#include "Sha256Blocks.h"

namespace kreo {
namespace platform {
// Kept outside the unnamed namespace because the Arm block function reads the table too. The
// vector paths load it four constants at a time.
const uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

namespace {

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Valid for 1 to 31 bits; with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rotate(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

// Reads exactly 64 * blocks bytes from data and updates state in place; zero blocks leave it
// unchanged.
void portableBlocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Message words are big-endian. Building them from bytes gives the same result on any host
      // and needs no alignment: 61 62 63 80 becomes 0x61626380.
      w[i] = uint32_t{data[4 * i]} << 24 | uint32_t{data[4 * i + 1]} << 16 |
             uint32_t{data[4 * i + 2]} << 8 | uint32_t{data[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) +
                          ((e & f) ^ (~e & g)) + kSha256Rounds[i] + w[i];
      const uint32_t t2 =
          (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order of these moves matters: each variable takes its neighbour's value before that
      // neighbour is overwritten. t1 and t2 were computed first because they need the old values.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The state from before the block is added back in, so a, b and the rest had to be working
    // copies.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// The SHA extensions keep the state as two vectors, (A, B, E, F) and (C, D, G, H), highest
// lane first, and do two rounds an instruction; the message schedule takes two more.
__attribute__((target("sha,sse4.1,ssse3"))) void x86ShaBlocks(uint32_t state[8],
                                                             const uint8_t* data,
                                                             size_t blocks) {
  // Reverses the bytes within each 32-bit lane, turning big-endian message words into native ones.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Loading leaves the lanes in the order a b c d and e f g h. Swapping neighbours gives b a d c
  // and reversing gives h g f e, from which the two halves are joined.
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);    // lanes f e b a
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);  // lanes h g d c
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byteSwap);
    }
    for (int group = 0; group < 16; ++group) {
      __m128i& words = w[group & 3];  // words 4*group to 4*group + 3
      if (group >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time; `words` still
        // holds W[t-16..t-13].
        const __m128i& w12 = w[(group + 1) & 3];
        // With group 4, `words` holds W[0..3], w12 W[4..7], w8 W[8..11] and w4 W[12..15]. Shifting
        // w4:w8 by one word yields W[9..12], the W[t-7] terms.
        const __m128i& w8 = w[(group + 2) & 3];
        const __m128i& w4 = w[(group + 3) & 3];
        const __m128i partial =
            _mm_add_epi32(_mm_sha256msg1_epu32(words, w12), _mm_alignr_epi8(w4, w8, 4));
        // The last two new words depend on the first two through s1(W[t-2]); this instruction
        // resolves that itself, so it has to come last.
        words = _mm_sha256msg2_epu32(partial, w4);
      }
      __m128i wk = _mm_add_epi32(
          words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Rounds + 4 * group)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);  // now (A, B, E, F) after two rounds
      // The round instruction uses the low two lanes of wk, so the upper two are moved down for
      // the next two rounds. The old (A, B, E, F) serves as the new (C, D, G, H), which is why the
      // two variables swap roles and are back in place after four rounds.
      wk = _mm_shuffle_epi32(wk, 0x0e);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Undoes the packing done before the loop, so that state is again a to h in memory order.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);  // lanes a b e f
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);  // lanes g h c d
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// All three features are required because x86ShaBlocks is compiled for all three. A processor that
// does not report leaf 7 counts as lacking them.
bool cpuidSaysShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1u << 9);
  const bool sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

// Asked once: under a hypervisor every cpuid traps, and a hash is made for every leaf.
bool hasX86ShaExtensions() {
  static const bool has = cpuidSaysShaExtensions();
  return has;
}
#endif

// Ties a path to its code and to the check that must pass before that code runs; without the
// check, an unsupported instruction would stop the process.
struct PathRow {
  Sha256::Path path;
  const char* name;
  void (*blocks)(uint32_t state[8], const uint8_t* data, size_t blocks);
  bool (*available)();
};

bool always() { return true; }

// Best last.
const PathRow kPaths[] = {
    {Sha256::Path::kPortable, "portable", portableBlocks, always},
#if defined(__x86_64__)
    {Sha256::Path::kX86ShaExtensions, "x86-sha", x86ShaBlocks, hasX86ShaExtensions},
#endif
#if defined(__aarch64__)
    {Sha256::Path::kArmSha2, "arm-sha2", armSha2Blocks, hasArmSha2},
#endif
};

const PathRow* rowOf(Sha256::Path path) { return pathRow(kPaths, path); }

}  // namespace

Sha256::Path Sha256::bestPath() {
  // Taking the last entry relies on the order of kPaths. The static is initialised once even when
  // tree's threads construct their first hashes together.
  static const Path best = availablePaths().back();
  return best;
}

std::vector<Sha256::Path> Sha256::availablePaths() { return availablePathsOf(kPaths); }

const char* Sha256::pathName(Path path) { return pathNameOf(kPaths, path); }

Sha256::Sha256() : Sha256(bestPath()) {}

Sha256::Sha256(Path path) {
  const PathRow* row = rowOf(path);
  // A path this build or processor lacks falls back to the loop every processor runs.
  blocks_ = row != nullptr && row->available() ? row->blocks : portableBlocks;
  std::memcpy(state_, kInitial, sizeof(state_));
}

// Between calls filled_ stays in 0 to 63. With 60 bytes held and 100 given, 4 complete the held
// block, 64 are hashed straight from the caller's memory and 32 are kept.
void Sha256::update(const void* data, size_t length) {
  if (length == 0) return;  // an empty vector's data may be null
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  total_ += length;
  if (filled_ > 0) {
    const size_t take = length < 64 - filled_ ? length : 64 - filled_;
    std::memcpy(block_ + filled_, bytes, take);
    filled_ += take;
    bytes += take;
    length -= take;
    // The input is used up and the block is still partial. Going on would set filled_ to the
    // remaining length, 0, and lose the held bytes.
    if (filled_ < 64) return;
    blocks_(state_, block_, 1);
    filled_ = 0;
  }
  const size_t whole = length / 64;
  if (whole > 0) blocks_(state_, bytes, whole);
  bytes += whole * 64;
  length -= whole * 64;
  if (length > 0) std::memcpy(block_, bytes, length);
  filled_ = length;
}

// Feeds the value in little-endian order whatever the host: 0x01020304 goes in as 04 03 02 01. The
// root digest depends on this order.
void Sha256::word(uint32_t value) {
  const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  update(le, sizeof(le));
}

void Sha256::quad(uint64_t value) {
  word(static_cast<uint32_t>(value));
  word(static_cast<uint32_t>(value >> 32));
}

Sha256::Digest Sha256::finish() {
  // Taken before padding, because update counts the padding bytes in total_ as well.
  const uint64_t bits = total_ * 8;
  const uint8_t one = 0x80;
  // Padding is 0x80, zeros up to offset 56, then the bit length in 8 big-endian bytes, which
  // completes a block. Three bytes of input take 52 zeros; when 0x80 lands past offset 56, the
  // zeros run on into another block. The state is then spent, so further updates would not
  // continue the original message.
  update(&one, 1);
  const uint8_t zero = 0;
  while (filled_ != 56) update(&zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(length, sizeof(length));
  Digest digest;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

Sha256::Digest Sha256::of(const void* data, size_t length) {
  Sha256 hash;
  hash.update(data, length);
  return hash.finish();
}

Sha256::Digest Sha256::of(Path path, const void* data, size_t length) {
  Sha256 hash(path);
  hash.update(data, length);
  return hash.finish();
}

namespace {

// The bytes of pieces laid end to end, read by offset.
class Pieces {
 public:
  // Copies the piece descriptors but not the bytes they point to, which must stay alive while this
  // object is used. Lengths 5, 0, 3 give starts 0, 5, 5 and a total of 8.
  Pieces(const Sha256::Piece* pieces, size_t count) : pieces_(pieces, pieces + count) {
    starts_.reserve(count);
    for (const Sha256::Piece& piece : pieces_) {
      starts_.push_back(total_);
      total_ += piece.length;
    }
  }
  uint64_t total() const { return total_; }
  // Feeds bytes [from, to) to the hash.
  void feed(Sha256& hash, uint64_t from, uint64_t to) const {
    // Finds the last piece that starts at or before `from`. With starts 0, 5, 5 and from = 5 that
    // is the third piece, past the empty one. The index is 0 here only when there are no pieces.
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), from) -
                                   starts_.begin());
    i = i == 0 ? 0 : i - 1;
    for (; from < to && i < pieces_.size(); ++i) {
      const uint64_t end = starts_[i] + pieces_[i].length;
      // Steps over empty pieces, whose data pointer may be null.
      if (end <= from) continue;
      const uint64_t stop = std::min(end, to);
      hash.update(static_cast<const uint8_t*>(pieces_[i].data) + (from - starts_[i]),
                  static_cast<size_t>(stop - from));
      from = stop;
    }
  }

 private:
  std::vector<Sha256::Piece> pieces_;
  std::vector<uint64_t> starts_;
  uint64_t total_ = 0;
};

Sha256::Digest leafDigest(const Pieces& bytes, size_t leaf) {
  const uint64_t from = uint64_t{leaf} * Sha256::kTreeLeafBytes;
  const uint64_t to = std::min<uint64_t>(bytes.total(), from + Sha256::kTreeLeafBytes);
  Sha256 hash;
  // Leaves begin with 0x00 and the root with 0x01, so a leaf's input can never equal a root's.
  const uint8_t kind = 0x00;
  hash.update(&kind, 1);
  bytes.feed(hash, from, to);
  return hash.finish();
}

}  // namespace

// The result does not depend on the thread count. Empty input has no leaves, and its root covers
// just the prefix, the zero length and the leaf size.
Sha256::Digest Sha256::tree(const Piece* pieces, size_t count, unsigned threads) {
  const Pieces bytes(pieces, count);
  const size_t leaves =
      static_cast<size_t>((bytes.total() + kTreeLeafBytes - 1) / kTreeLeafBytes);
  std::vector<Digest> digests(leaves);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter hands each leaf to one thread, and digests already has its full size, so
    // the threads write to separate elements without a lock.
    for (size_t leaf = next++; leaf < leaves; leaf = next++) digests[leaf] = leafDigest(bytes, leaf);
  };
  std::vector<std::thread> helpers;
  // A thread is started only for two leaves or more of its own: starting one costs about as
  // much as hashing a tenth of a leaf.
  const size_t wanted = std::max<size_t>(1, std::min<size_t>(threads, leaves / 2));
  for (size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the leaves left are hashed here
    }
  }
  work();
  // The helpers use this function's locals by reference, and the root needs every leaf digest, so
  // all must finish first.
  for (std::thread& helper : helpers) helper.join();
  Sha256 root;
  const uint8_t kind = 0x01;
  root.update(&kind, 1);
  root.quad(bytes.total());
  root.word(static_cast<uint32_t>(kTreeLeafBytes));
  for (const Digest& digest : digests) root.update(digest.data(), digest.size());
  return root.finish();
}

Sha256::Digest Sha256::tree(const void* data, size_t length, unsigned threads) {
  const Piece whole{data, length};
  return tree(&whole, 1, threads);
}

std::string Sha256::hex(const Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace platform
}  // namespace kreo
