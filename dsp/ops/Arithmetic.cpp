// Element-wise arithmetic on two 8-bit tensors with broadcasting: an axis of extent 1 in one
// operand repeats along the other's extent. Every operation of this file walks the operands
// by rows of the broadcasting walk the other element-wise families use (TensorHelpers.h).
//
// Add gives 32-bit results in a range chosen so that both operands' codes map to integers with
// at least 21 bits below the larger input step: the requantization after it rounds once, from
// an exact-enough sum.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Kernels.h"
#include "Add.h"
#include "KernelSupport.h"
#include "LayerRun.h"
#include "StageSteps.h"
#include "TensorHelpers.h"

namespace osprin {

namespace {

enum : size_t { kA = 0, kB = 1, kMinA = 2, kMinB = 4 };

// Two operands walked together over their broadcast shape.
struct Broadcast {
  Shape4 out;
  BroadcastStrides in[2];
};

bool broadcastOperands(const Shape4& a, const Shape4& b, Broadcast& bc, std::string& why) {
  if (!broadcastShapes({a, b}, bc.out, why)) return false;
  bc.in[0] = broadcastStrides(a);
  bc.in[1] = broadcastStrides(b);
  return true;
}

// Calls row(indexA, indexB, indexOut, count, stepA, stepB) once per row of the last axis.
template <typename Row>
void forEachOperandRow(const Broadcast& bc, Row row) {
  forEachBroadcastRow(bc.out, bc.in, [&](uint64_t io, const uint64_t (&at)[2], uint32_t count) {
    row(at[0], at[1], io, count, bc.in[0].s[3], bc.in[1].s[3]);
  });
}

bool checkTwoOperands(ShapeArgs& args, Broadcast& bc) {
  return expectElementSize(args, kA, 1, "8-bit data") &&
         expectElementSize(args, kB, 1, "8-bit data") && expectScalarFloats(args, kMinA, "range") &&
         broadcastOperands(args.in[kA]->shape, args.in[kB]->shape, bc, args.why);
}

// Each of the 256 codes of a range as a whole number of `step`s.
void codesInSteps(const QuantRange& range, double step, int32_t table[256]) {
  for (int q = 0; q < 256; ++q) {
    table[q] = static_cast<int32_t>(roundHalfAwayFromZero(stepsIn(dequantize8(static_cast<uint8_t>(q), range), step)));
  }
}

constexpr double kAddStepsBelowInputStep = 2097152.0;  // 2^21

}  // namespace

bool shapeOfAdd(ShapeArgs& args) {
  Broadcast bc;
  if (!checkTwoOperands(args, bc)) return false;
  setOutputsWithRanges(args, bc.out, 4);
  return true;
}

// The kernels, all on one walk over the broadcast operands.
//
// Multiply's 32-bit result is exact: the product of the two codes' distances from their zero
// points, one step being the product of the two scales. Subtract uses add's steps. Maximum and
// minimum are given the output's range: quantizing is monotonic, so the larger of the two
// values requantized is the requantized larger value and the codes can be compared directly.
namespace {

enum : size_t { kMinOut = 6 };

template <typename Combine>
void combineCodes(KernelArgs& args, const Broadcast& bc, const int32_t (&ta)[256],
                  const int32_t (&tb)[256], Combine combine) {
  const uint8_t* a = args.in[kA]->data;
  const uint8_t* b = args.in[kB]->data;
  // A pointer of its own: stores through the tensor could (as bytes) change its pointer, and
  // the loop would reload it for every element.
  uint8_t* out = args.out[0]->data;
  forEachOperandRow(bc, [&](uint64_t ia, uint64_t ib, uint64_t io, uint32_t n, uint64_t sa,
                            uint64_t sb) {
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t value = combine(ta[a[ia + i * sa]], tb[b[ib + i * sb]]);
      std::memcpy(out + (io + i) * sizeof value, &value, sizeof value);
    }
  });
}

// Add and subtract: both operands' codes as whole numbers of add's 32-bit step, and the
// broadcast walk over them.
struct AddSteps {
  Broadcast bc;
  QuantRange ra, rb;
  double step = 0.0;
  int32_t ta[256], tb[256];

  void tabulate() {
    codesInSteps(ra, step, ta);
    codesInSteps(rb, step, tb);
  }
};

// The ranges, the broadcast walk and the step; the tables only with `tables`.
bool readAddSteps(KernelArgs& args, AddSteps& s, bool tables = true) {
  if (!read8BitRange(args, kMinA, s.ra) || !read8BitRange(args, kMinB, s.rb)) return false;
  if (!broadcastOperands(args.in[kA]->shape, args.in[kB]->shape, s.bc, args.why)) return false;
  s.step = std::max(s.ra.scale, s.rb.scale) / kAddStepsBelowInputStep;
  if (tables) s.tabulate();
  return true;
}

template <typename Combine>
bool combineInAddSteps(KernelArgs& args, Combine combine) {
  AddSteps s;
  if (!readAddSteps(args, s)) return false;
  combineCodes(args, s.bc, s.ta, s.tb, combine);
  write32BitRange(*args.out[1], *args.out[2], s.step);
  return true;
}

template <typename Pick>
bool runExtremum(KernelArgs& args, Pick pick) {
  QuantRange ra, rb, ro;
  if (!read8BitRange(args, kMinA, ra) || !read8BitRange(args, kMinB, rb) ||
      !read8BitRange(args, kMinOut, ro)) {
    return false;
  }
  Broadcast bc;
  if (!broadcastOperands(args.in[kA]->shape, args.in[kB]->shape, bc, args.why)) return false;
  uint8_t ta[256], tb[256];
  requantizeTable(ra, ro, ta);
  requantizeTable(rb, ro, tb);
  const uint8_t* a = args.in[kA]->data;
  const uint8_t* b = args.in[kB]->data;
  uint8_t* out = args.out[0]->data;
  forEachOperandRow(bc, [&](uint64_t ia, uint64_t ib, uint64_t io, uint32_t n, uint64_t sa,
                              uint64_t sb) {
    for (uint32_t i = 0; i < n; ++i) out[io + i] = pick(ta[a[ia + i * sa]], tb[b[ib + i * sb]]);
  });
  copyScalar(*args.in[kMinOut], *args.out[1]);
  copyScalar(*args.in[kMinOut + 1], *args.out[2]);
  return true;
}

}  // namespace

bool shapeOfMul(ShapeArgs& args) { return shapeOfAdd(args); }
bool shapeOfSub(ShapeArgs& args) { return shapeOfAdd(args); }

bool runMul(KernelArgs& args) {
  QuantRange ra, rb;
  if (!read8BitRange(args, kMinA, ra) || !read8BitRange(args, kMinB, rb)) return false;
  Broadcast bc;
  if (!broadcastOperands(args.in[kA]->shape, args.in[kB]->shape, bc, args.why)) return false;
  int32_t ta[256], tb[256];
  for (int q = 0; q < 256; ++q) {
    ta[q] = q - ra.zeroPoint;
    tb[q] = q - rb.zeroPoint;
  }
  combineCodes(args, bc, ta, tb, [](int32_t x, int32_t y) { return x * y; });
  write32BitRange(*args.out[1], *args.out[2], ra.scale * rb.scale);
  return true;
}

namespace {

// What a fused addition's codes were last built from: its operands' ranges and its stage's.
struct AddCodesKey {
  double aMin = 0, aMax = 0, bMin = 0, bMax = 0, step = 0, outMin = 0, outMax = 0;
  uint8_t low = 0, high = 0;
  bool operator==(const AddCodesKey& o) const {
    return aMin == o.aMin && aMax == o.aMax && bMin == o.bMin && bMax == o.bMax && step == o.step &&
           outMin == o.outMin && outMax == o.outMax && low == o.low && high == o.high;
  }
};

// What prepare keeps for an addition: its rows (the broadcast shape's last axis), how many a
// chunk takes, and the paths; a fused one also its codes of code pairs, built at the first run
// and again only when a range changes.
struct AddState : NodeState {
  uint32_t chunkRows = 16;
  AddRow addRow = nullptr;
  OutputStageRun stageRun = nullptr;
  AddCodesRow codesRow = nullptr;
  AddCodes codes;
  AddCodesKey key;
  bool built = false;
};

// Row r of the broadcast shape: where it starts in each operand.
void rowStarts(const Broadcast& bc, uint64_t r, uint64_t& ia, uint64_t& ib) {
  const uint32_t* d = bc.out.dims;
  const uint64_t w = r % d[2], h = r / d[2] % d[1], b = r / (uint64_t{d[2]} * d[1]);
  ia = b * bc.in[0].s[0] + h * bc.in[0].s[1] + w * bc.in[0].s[2];
  ib = b * bc.in[1].s[0] + h * bc.in[1].s[1] + w * bc.in[1].s[2];
}

}  // namespace

bool prepareAdd(PrepareArgs& args) {
  auto s = std::make_unique<AddState>();
  const Shape4& out = args.out[0].shape;
  const uint32_t depth = out.dims[kDepth];
  const uint64_t rows = depth == 0 ? 0 : saturatingElements(out) / depth;
  s->chunkRows = chunkRowsFor(depth, rows);
  s->addRow = addRowPath(args.isa);
  s->stageRun = outputStagePath(args.isa);
  s->codesRow = addCodesPath(args.isa);
  args.scratchBytes = layerScratchBytes(0, args.fused, s->chunkRows, depth);
  args.state = std::move(s);
  return true;
}

bool rangesOfAdd(KernelArgs& args) {
  QuantRange ra, rb;
  if (!read8BitRange(args, kMinA, ra) || !read8BitRange(args, kMinB, rb)) return false;
  write32BitRange(*args.out[1], *args.out[2], std::max(ra.scale, rb.scale) / kAddStepsBelowInputStep);
  return true;
}

namespace {

// A fused addition's codes of code pairs, for the ranges of this run (its tables are made only
// when the codes are built).
const AddCodes& codesOfPairs(KernelArgs& args, AddState& s, AddSteps& steps) {
  const OutputStage& stage = *args.fused->stage;
  const QuantRange& ra = steps.ra;
  const QuantRange& rb = steps.rb;
  const AddCodesKey key{ra.min, ra.max, rb.min, rb.max, stage.step, stage.range.min, stage.range.max,
                        stage.low, stage.high};
  if (!s.built || !(key == s.key)) {
    steps.tabulate();
    buildAddCodes(ra, rb, steps.ta, steps.tb, stage, s.stageRun, s.codesRow, s.codes);
    s.key = key;
    s.built = true;
  }
  return s.codes;
}

bool sameShape(const Shape4& a, const Shape4& b) {
  return std::equal(std::begin(a.dims), std::end(a.dims), std::begin(b.dims));
}

// The stage's codes of every row straight from the code pairs; operands of the output's shape
// as one run of codes a chunk.
void addPairCodes(const KernelArgs& args, const AddState& s, const Broadcast& bc, uint64_t rows) {
  const uint32_t depth = bc.out.dims[kDepth];
  const uint8_t* a = args.in[kA]->data;
  const uint8_t* b = args.in[kB]->data;
  uint8_t* out = args.fused->out->data;
  const bool flat = sameShape(args.in[kA]->shape, bc.out) && sameShape(args.in[kB]->shape, bc.out);
  const uint32_t chunks = static_cast<uint32_t>((rows + s.chunkRows - 1) / s.chunkRows);
  runTasks(chunks, args.scratch.workers, [&](uint32_t chunk, uint32_t) {
    const uint64_t first = uint64_t{chunk} * s.chunkRows;
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(s.chunkRows, rows - first));
    if (flat) {
      const uint64_t at = first * depth;
      addCodes(s.codes, s.codesRow, a + at, 1, b + at, 1, count * depth, out + at);
      return;
    }
    for (uint32_t k = 0; k < count; ++k) {
      uint64_t ia = 0, ib = 0;
      rowStarts(bc, first + k, ia, ib);
      addCodes(s.codes, s.codesRow, a + ia, bc.in[0].s[3], b + ib, bc.in[1].s[3], depth,
               out + (first + k) * depth);
    }
  });
}

}  // namespace

bool runAdd(KernelArgs& args) {
  AddSteps steps;
  if (!readAddSteps(args, steps, false)) return false;
  const Broadcast& bc = steps.bc;
  const double step = steps.step;
  AddState& s = *static_cast<AddState*>(args.state);
  const uint32_t depth = bc.out.dims[kDepth];
  const uint64_t rows = depth == 0 ? 0 : saturatingElements(bc.out) / depth;
  if (args.fused != nullptr && codesOfPairs(args, s, steps).kind != AddCodes::Kind::kSums) {
    addPairCodes(args, s, bc, rows);
    write32BitRange(*args.out[1], *args.out[2], step);
    return true;
  }
  steps.tabulate();
  const int32_t* ta = steps.ta;
  const int32_t* tb = steps.tb;
  const uint8_t* a = args.in[kA]->data;
  const uint8_t* b = args.in[kB]->data;
  runLayerRows(args, rows, depth, s.chunkRows, 0, s.stageRun,
               [&](uint64_t first, uint32_t count, int32_t* sums, uint8_t*) {
                 for (uint32_t k = 0; k < count; ++k) {
                   uint64_t ia = 0, ib = 0;
                   rowStarts(bc, first + k, ia, ib);
                   s.addRow(ta, tb, a + ia, bc.in[0].s[3], b + ib, bc.in[1].s[3], depth,
                            sums + uint64_t{k} * depth);
                 }
               });
  write32BitRange(*args.out[1], *args.out[2], step);
  return true;
}

bool runSub(KernelArgs& args) {
  return combineInAddSteps(args, [](int32_t x, int32_t y) { return x - y; });
}

bool shapeOfExtremum(ShapeArgs& args) {
  Broadcast bc;
  if (!checkTwoOperands(args, bc)) return false;
  set8BitOutputs(args, bc.out);
  return true;
}

bool runMaximum(KernelArgs& args) {
  return runExtremum(args, [](uint8_t x, uint8_t y) { return std::max(x, y); });
}

bool runMinimum(KernelArgs& args) {
  return runExtremum(args, [](uint8_t x, uint8_t y) { return std::min(x, y); });
}

}  // namespace osprin
