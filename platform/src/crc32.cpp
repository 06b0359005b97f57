#include "kreo/platform/Crc32.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// GCC 12 warns that the undefined vectors its own AVX-512 intrinsics start from (the unused
// merge source of shuffles) may be used uninitialized; they are overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#endif

#include "PathTable.h"

namespace kreo {
namespace platform {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;
constexpr int kSlices = 16;

// tables[0] is the sum of one byte; tables[k] that byte followed by k zero bytes, so sixteen
// bytes are folded in with sixteen independent look-ups.
struct Tables {
  uint32_t entries[kSlices][256];
};

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = c & 1 ? kReflectedPolynomial ^ (c >> 1) : c >> 1;
    t.entries[0][i] = c;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t previous = t.entries[k - 1][i];
      t.entries[k][i] = (previous >> 8) ^ t.entries[0][previous & 0xFF];
    }
  }
  return t;
}

constexpr Tables kTables = makeTables();

// Sums run on the register as it stands between bytes: ones in, ones xored out by the caller.
uint32_t bytewise(uint32_t crc, const uint8_t* data, size_t length) {
  const auto& table = kTables.entries[0];
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t littleEndianWord(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t slicing16(uint32_t crc, const uint8_t* data, size_t length) {
  const auto& t = kTables.entries;
  for (; length >= kSlices; length -= kSlices, data += kSlices) {
    const uint32_t a = littleEndianWord(data) ^ crc;
    const uint32_t b = littleEndianWord(data + 4);
    const uint32_t c = littleEndianWord(data + 8);
    const uint32_t d = littleEndianWord(data + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
  }
  return bytewise(crc, data, length);
}

#if defined(__x86_64__)
// Carry-less multiply folding. A 16-byte lane pair holds a polynomial with the first byte's
// lowest bit as its highest term (bit k of the register is x^(127-k)), as the sum reads bytes;
// its first 8 bytes H and last 8 bytes L stand for H x^64 + L. Moving it `bits` further along
// the message multiplies it by x^bits, which modulo the polynomial is H (x^(64+bits) mod P) +
// L (x^bits mod P): two multiplies of 64 by 32 bits, each a degree below 96. The multiply of
// two such reflected lanes comes out one place short (a factor x), so the constants are
// x^(e-1) mod P, kept reflected in a 64-bit lane.
constexpr uint64_t kPolynomial = 0x104C11DB7ull;

constexpr uint64_t reflected64(uint64_t value) {
  uint64_t out = 0;
  for (int bit = 0; bit < 64; ++bit) out |= ((value >> bit) & 1) << (63 - bit);
  return out;
}

// x^e mod P, reflected into a 64-bit lane (the term x^d at bit 63 - d).
constexpr uint64_t powerModP(int e) {
  uint64_t r = 1;
  for (int i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kPolynomial;
  }
  return reflected64(r);
}

// (for H, for L) when moving on by 128 and by 512 bits.
constexpr uint64_t kBy128High = powerModP(64 + 128 - 1), kBy128Low = powerModP(128 - 1);
constexpr uint64_t kBy512High = powerModP(64 + 512 - 1), kBy512Low = powerModP(512 - 1);

__attribute__((target("pclmul,sse2"))) inline __m128i moveOn(__m128i lanes, __m128i by) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lanes, by, 0x00),
                       _mm_clmulepi64_si128(lanes, by, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One lane pair moved on 16 bytes a step over what is left, then what it stands for summed
// through the table from a register of zero, and the tail after it.
__attribute__((target("pclmul,sse2"))) uint32_t finishFold(__m128i x, const uint8_t* data,
                                                          size_t length) {
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kBy128Low),
                                       static_cast<long long>(kBy128High));
  for (; length >= 16; length -= 16, data += 16) x = _mm_xor_si128(moveOn(x, by128), load16(data));
  uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), x);
  return slicing16(slicing16(0, folded, sizeof folded), data, length);
}

// Four lane pairs 64 bytes a step, then folded into one.
__attribute__((target("pclmul,sse2"))) uint32_t x86Clmul(uint32_t crc, const uint8_t* data,
                                                        size_t length) {
  if (length < 64) return slicing16(crc, data, length);
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kBy512Low),
                                       static_cast<long long>(kBy512High));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kBy128Low),
                                       static_cast<long long>(kBy128High));
  // The register so far enters as the first four message bytes xored with it.
  __m128i x0 = _mm_xor_si128(load16(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load16(data + 16), x2 = load16(data + 32), x3 = load16(data + 48);
  data += 64;
  length -= 64;
  for (; length >= 64; length -= 64, data += 64) {
    x0 = _mm_xor_si128(moveOn(x0, by512), load16(data));
    x1 = _mm_xor_si128(moveOn(x1, by512), load16(data + 16));
    x2 = _mm_xor_si128(moveOn(x2, by512), load16(data + 32));
    x3 = _mm_xor_si128(moveOn(x3, by512), load16(data + 48));
  }
  __m128i x = _mm_xor_si128(moveOn(x0, by128), x1);
  x = _mm_xor_si128(moveOn(x, by128), x2);
  x = _mm_xor_si128(moveOn(x, by128), x3);
  return finishFold(x, data, length);
}

// The same folding on 512-bit registers: each holds four lane pairs, and four registers move
// on 256 bytes (2048 bits) a step; then they fold into one 64 bytes (512 bits) apart, and its
// four lane pairs into one 16 bytes apart.
constexpr uint64_t kBy2048High = powerModP(64 + 2048 - 1), kBy2048Low = powerModP(2048 - 1);

#define KREO_AVX512_CLMUL __attribute__((target("avx512f,vpclmulqdq,pclmul,sse2")))

KREO_AVX512_CLMUL inline __m512i moveOn512(__m512i lanes, __m512i by) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(lanes, by, 0x00),
                          _mm512_clmulepi64_epi128(lanes, by, 0x11));
}

KREO_AVX512_CLMUL inline __m512i load64(const uint8_t* p) { return _mm512_loadu_si512(p); }

KREO_AVX512_CLMUL inline __m512i everyLane(uint64_t high, uint64_t low) {
  const auto h = static_cast<long long>(high), l = static_cast<long long>(low);
  return _mm512_set_epi64(l, h, l, h, l, h, l, h);
}

// Lane pair k of the register.
template <int k>
KREO_AVX512_CLMUL inline __m128i lanePair(__m512i x) {
  return _mm512_castsi512_si128(_mm512_shuffle_i32x4(x, x, k));
}

KREO_AVX512_CLMUL uint32_t x86Avx512Clmul(uint32_t crc, const uint8_t* data, size_t length) {
  if (length < 256) return x86Clmul(crc, data, length);
  const __m512i by2048 = everyLane(kBy2048High, kBy2048Low);
  const __m512i by512 = everyLane(kBy512High, kBy512Low);
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kBy128Low),
                                       static_cast<long long>(kBy128High));
  constexpr int kRegisters = 4;
  __m512i lanes[kRegisters];
  for (int k = 0; k < kRegisters; ++k) lanes[k] = load64(data + 64 * k);
  lanes[0] = _mm512_xor_si512(lanes[0], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, crc));
  data += 64 * kRegisters;
  length -= 64 * kRegisters;
  for (; length >= 64 * kRegisters; length -= 64 * kRegisters, data += 64 * kRegisters) {
    for (int k = 0; k < kRegisters; ++k) {
      lanes[k] = _mm512_xor_si512(moveOn512(lanes[k], by2048), load64(data + 64 * k));
    }
  }
  __m512i x = lanes[0];
  for (int k = 1; k < kRegisters; ++k) x = _mm512_xor_si512(moveOn512(x, by512), lanes[k]);
  for (; length >= 64; length -= 64, data += 64) {
    x = _mm512_xor_si512(moveOn512(x, by512), load64(data));
  }
  __m128i pair = lanePair<0>(x);
  pair = _mm_xor_si128(moveOn(pair, by128), lanePair<1>(x));
  pair = _mm_xor_si128(moveOn(pair, by128), lanePair<2>(x));
  pair = _mm_xor_si128(moveOn(pair, by128), lanePair<3>(x));
  return finishFold(pair, data, length);
}

#undef KREO_AVX512_CLMUL

bool cpuidSaysCarrylessMultiply() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool pclmul = ecx & (1u << 1);
  const bool sse2 = edx & (1u << 26);
  return pclmul && sse2;
}

// AVX-512 Foundation and VPCLMULQDQ, with the system saving the 512-bit registers.
bool cpuidSaysAvx512CarrylessMultiply() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!cpuidSaysCarrylessMultiply() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & (1u << 27))) return false;  // no xgetbv
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  const unsigned kSavedState = 0xE6;  // SSE, AVX, opmask and both halves of the 512-bit file
  if ((low & kSavedState) != kSavedState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool avx512f = ebx & (1u << 16);
  const bool vpclmulqdq = ecx & (1u << 10);
  return avx512f && vpclmulqdq;
}

// Asked once: under a hypervisor every cpuid traps, and a checksum is taken on every load.
bool hasCarrylessMultiply() {
  static const bool has = cpuidSaysCarrylessMultiply();
  return has;
}

bool hasAvx512CarrylessMultiply() {
  static const bool has = cpuidSaysAvx512CarrylessMultiply();
  return has;
}
#endif

bool always() { return true; }

struct PathRow {
  Crc32::Path path;
  const char* name;
  uint32_t (*fold)(uint32_t crc, const uint8_t* data, size_t length);
  bool (*available)();
};

// Best last.
const PathRow kPaths[] = {
    {Crc32::Path::kBytewise, "bytewise", bytewise, always},
    {Crc32::Path::kSlicing16, "slicing-16", slicing16, always},
#if defined(__x86_64__)
    {Crc32::Path::kX86CarrylessMultiply, "x86-clmul", x86Clmul, hasCarrylessMultiply},
    {Crc32::Path::kX86Avx512CarrylessMultiply, "x86-avx512-clmul", x86Avx512Clmul,
     hasAvx512CarrylessMultiply},
#endif
};

const PathRow* rowOf(Crc32::Path path) { return pathRow(kPaths, path); }

}  // namespace

Crc32::Path Crc32::bestPath() {
  static const Path best = availablePaths().back();
  return best;
}

std::vector<Crc32::Path> Crc32::availablePaths() { return availablePathsOf(kPaths); }

const char* Crc32::pathName(Path path) { return pathNameOf(kPaths, path); }

uint32_t Crc32::of(const void* data, size_t length) { return of(bestPath(), data, length); }

uint32_t Crc32::of(Path path, const void* data, size_t length) {
  const PathRow* row = rowOf(path);
  const auto fold = row != nullptr && row->available() ? row->fold : bytewise;
  if (length == 0) return 0;
  return ~fold(0xFFFFFFFFu, static_cast<const uint8_t*>(data), length);
}

}  // namespace platform
}  // namespace kreo
