#include "kreo/platform/Crc32.h"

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

struct PathRow {
  Crc32::Path path;
  const char* name;
  uint32_t (*fold)(uint32_t crc, const uint8_t* data, size_t length);
};

// Best last.
const PathRow kPaths[] = {
    {Crc32::Path::kBytewise, "bytewise", bytewise},
    {Crc32::Path::kSlicing16, "slicing-16", slicing16},
};

const PathRow* rowOf(Crc32::Path path) {
  for (const PathRow& row : kPaths) {
    if (row.path == path) return &row;
  }
  return nullptr;
}

}  // namespace

Crc32::Path Crc32::bestPath() { return kPaths[sizeof kPaths / sizeof kPaths[0] - 1].path; }

std::vector<Crc32::Path> Crc32::availablePaths() {
  std::vector<Path> paths;
  for (const PathRow& row : kPaths) paths.push_back(row.path);
  return paths;
}

const char* Crc32::pathName(Path path) {
  const PathRow* row = rowOf(path);
  return row != nullptr ? row->name : "unknown";
}

uint32_t Crc32::of(const void* data, size_t length) { return of(bestPath(), data, length); }

uint32_t Crc32::of(Path path, const void* data, size_t length) {
  const PathRow* row = rowOf(path);
  const auto fold = row != nullptr ? row->fold : bytewise;
  if (length == 0) return 0;
  return ~fold(0xFFFFFFFFu, static_cast<const uint8_t*>(data), length);
}

}  // namespace platform
}  // namespace kreo
