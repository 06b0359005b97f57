// The codes of a fused addition straight from its two input codes. The reference is the path
// through the sums: each code in the sums' steps from its table, the two added, the stage
// applied. There are only 65,536 pairs of codes, so that reference is computed once for all of
// them, by the stage's own run, and an affine form is used only when it gives every one of
// those codes; otherwise the codes themselves become the table the run looks pairs up in.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Add.h"

namespace osprin {

namespace {

constexpr uint32_t kPairs = 65536;

// The form nearest the real map, code = floor(a x sa/so + b x sb/so + zo + 1/2 - za x sa/so -
// zb x sb/so), at the largest shift that keeps both multipliers below 2^32; the sums then stay
// below 2^42 in size.
bool affineCandidate(const QuantRange& ra, const QuantRange& rb, const OutputStage& stage, AffineAdd& f) {
  const double so = stage.range.scale;
  if (!(ra.scale > 0.0 && rb.scale > 0.0 && so > 0.0)) return false;
  const double ga = ra.scale / so, gb = rb.scale / so;
  const double offset = stage.range.zeroPoint + 0.5 - ra.zeroPoint * ga - rb.zeroPoint * gb;
  if (!std::isfinite(ga) || !std::isfinite(gb) || !(std::fabs(offset) < 1e6) || std::max(ga, gb) > 1e3) {
    return false;
  }
  f.low = stage.low;
  f.high = stage.high;
  for (int shift = 62; shift > 0; --shift) {
    const double unit = std::ldexp(1.0, shift);
    const double ma = std::round(ga * unit), mb = std::round(gb * unit), c = std::round(offset * unit);
    if (ma >= 4294967296.0 || mb >= 4294967296.0 || std::fabs(c) >= 4398046511104.0) continue;  // 2^32, 2^42
    f.ma = static_cast<uint32_t>(ma);
    f.mb = static_cast<uint32_t>(mb);
    f.c = static_cast<int64_t>(c);
    f.shift = shift;
    return true;
  }
  return false;
}

// The pairs [first, first + count) in a-major order: a = pair / 256, b = pair % 256.
void listPairs(uint32_t first, uint32_t count, uint8_t* a, uint8_t* b) {
  for (uint32_t i = 0; i < count; ++i) {
    a[i] = static_cast<uint8_t>((first + i) >> 8);
    b[i] = static_cast<uint8_t>(first + i);
  }
}

}  // namespace

void buildAddCodes(const QuantRange& ra, const QuantRange& rb, const int32_t* ta, const int32_t* tb,
                   const OutputStage& stage, OutputStageRun stageRun, AddCodesRow row, AddCodes& codes) {
  codes.kind = AddCodes::Kind::kSums;
  codes.table.clear();
  if (row == nullptr || stage.scaled() || stage.biased()) return;
  // The stage is the same for every channel: its run takes any whole number of rows of sums.
  const uint32_t channels = std::max<uint32_t>(stage.channels, 1);
  const uint32_t rows = std::max<uint32_t>(1, 4096 / channels);
  const uint32_t chunk = rows * channels;
  std::vector<int32_t> sums(chunk);
  std::vector<uint8_t> a(chunk), b(chunk), affine(chunk);
  std::vector<uint8_t> exact(kPairs);
  std::vector<uint8_t> rowCodes(chunk);
  AffineAdd form;
  bool agrees = affineCandidate(ra, rb, stage, form);
  for (uint32_t first = 0; first < kPairs; first += chunk) {
    const uint32_t count = std::min(chunk, kPairs - first);
    listPairs(first, count, a.data(), b.data());
    for (uint32_t i = 0; i < count; ++i) sums[i] = ta[a[i]] + tb[b[i]];
    std::fill(sums.begin() + count, sums.end(), 0);
    stageRun(stage, sums.data(), rows, rowCodes.data());
    std::memcpy(exact.data() + first, rowCodes.data(), count);
    if (agrees) {
      row(form, a.data(), 1, b.data(), 1, count, affine.data());
      agrees = std::memcmp(affine.data(), rowCodes.data(), count) == 0;
    }
  }
  if (agrees) {
    codes.kind = AddCodes::Kind::kAffine;
    codes.affine = form;
    return;
  }
  codes.kind = AddCodes::Kind::kTable;
  codes.table = std::move(exact);
}

void addCodes(const AddCodes& codes, AddCodesRow row, const uint8_t* a, uint64_t sa, const uint8_t* b,
              uint64_t sb, uint32_t n, uint8_t* out) {
  if (codes.kind == AddCodes::Kind::kAffine) {
    row(codes.affine, a, sa, b, sb, n, out);
    return;
  }
  const uint8_t* table = codes.table.data();
  for (uint32_t i = 0; i < n; ++i) out[i] = table[uint32_t{a[i * sa]} << 8 | b[i * sb]];
}

}  // namespace osprin
