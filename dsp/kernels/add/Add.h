// The sums of an 8-bit addition: both operands' codes looked up as whole numbers of the
// result's 32-bit step (two tables of 256) and added. The vector paths look sixteen codes up at
// once; the integers are the same.
//
// An addition whose output stage is fused can skip the sums: its code depends on the two input
// codes alone, 65,536 pairs, and an integer affine form of them,
//
//   code = min(max((ma x a + mb x b + c) >> shift, low), high)
//
// (32-bit multipliers, 64-bit sums, the arithmetic shift) gives the very code of the sums and
// the stage whenever it agrees on every pair; AddCodes.cpp builds it and checks it on all of
// them, and keeps the table of the pairs' codes when it does not agree somewhere.
#pragma once

#include <cstdint>
#include <vector>

#include "Isa.h"
#include "OutputStage.h"

namespace osprin {

// out[i] = ta[a[i * sa]] + tb[b[i * sb]] for i below n.
using AddRow = void (*)(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                        const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);

AddRow addRowPath(Isa level);

struct AffineAdd {
  uint32_t ma = 0, mb = 0;
  int64_t c = 0;
  int shift = 0;
  uint8_t low = 0, high = 255;
};

// out[i] = the form's code of a[i * sa] and b[i * sb] for i below n.
using AddCodesRow = void (*)(const AffineAdd& form, const uint8_t* a, uint64_t sa, const uint8_t* b,
                             uint64_t sb, uint32_t n, uint8_t* out);

// The vector path of the form at `level`, or null where only the portable loops run (they keep
// the sums and the stage, the reference every form is checked against).
AddCodesRow addCodesPath(Isa level);

// How a fused addition turns code pairs into the stage's codes.
struct AddCodes {
  enum class Kind { kSums, kAffine, kTable };
  Kind kind = Kind::kSums;  // kSums: through the sums and the stage, as unfused
  AffineAdd affine;
  std::vector<uint8_t> table;  // kTable: the code of (a, b) at a * 256 + b
};

// Chooses the codes of an addition whose operands have ranges ra and rb, whose codes are ta and
// tb in the sums' steps, and whose fused stage is `stage` (run by `stageRun`): the affine form
// when `row` (the level's) gives every pair's code as the sums and the stage do, else the table
// of those codes. Both are built from the stage's own codes for all 65,536 pairs.
void buildAddCodes(const QuantRange& ra, const QuantRange& rb, const int32_t* ta, const int32_t* tb,
                   const OutputStage& stage, OutputStageRun stageRun, AddCodesRow row, AddCodes& codes);

// The codes of one row of an addition through `codes` (kAffine or kTable).
void addCodes(const AddCodes& codes, AddCodesRow row, const uint8_t* a, uint64_t sa, const uint8_t* b,
              uint64_t sb, uint32_t n, uint8_t* out);

void addRowPortable(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                    const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);
void addCodesPortable(const AffineAdd& form, const uint8_t* a, uint64_t sa, const uint8_t* b,
                      uint64_t sb, uint32_t n, uint8_t* out);
#if OSPRIN_HAS_X86_PATHS
void addRowAvx2(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);
void addRowAvx512(const int32_t* ta, const int32_t* tb, const uint8_t* a, uint64_t sa,
                  const uint8_t* b, uint64_t sb, uint32_t n, int32_t* out);
void addCodesAvx2(const AffineAdd& form, const uint8_t* a, uint64_t sa, const uint8_t* b,
                  uint64_t sb, uint32_t n, uint8_t* out);
void addCodesAvx512(const AffineAdd& form, const uint8_t* a, uint64_t sa, const uint8_t* b,
                    uint64_t sb, uint32_t n, uint8_t* out);
#endif

}  // namespace osprin
