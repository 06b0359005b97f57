// Fully connected layers to 32-bit sums (or, fused, to the next layer's codes): the data is a
// list of rows of N values (whatever its extents) and the weights are N x U, so each row gives
// U sums; the rows are the rows of the dot8 micro-kernels (kernels/dot8), with the weights as
// their filter of U channels of N taps.
//
// Constant weights usually arrive as U x N instead (see WeightViews.h): the node then reads
// the constant itself, each unit's weights one row, packed once at prepare. Either way the sum
// is of (data code - zero point) x (weight code - zero point), exact, saturated to int32 only
// where more than kMaxDot8Depth products could overflow it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Dot8.h"
#include "Kernels.h"
#include "KernelSupport.h"
#include "LayerRun.h"
#include "StageSteps.h"
#include "WeightViews.h"

namespace osprin {

namespace {

// Inputs: data, weights, data range, weights range.
enum : size_t { kData = 0, kWeights = 1, kDataMin = 2, kWeightsMin = 4 };

struct DenseGeometry {
  uint64_t rows = 0;
  uint32_t inputs = 0, units = 0;
};

// The weights' extents: N x U as the node describes them, or U x N when read in a view.
bool readDenseGeometry(const std::vector<const Tensor*>& in, bool unitRows, DenseGeometry& g,
                       std::string& why) {
  const Shape4& weights = in[kWeights]->shape;
  if (weights.dims[0] != 1 || weights.dims[1] != 1) {
    return refuse(why, "the weights must be a matrix (1x1xNxU)");
  }
  g.inputs = unitRows ? weights.dims[3] : weights.dims[2];
  g.units = unitRows ? weights.dims[2] : weights.dims[3];
  const uint64_t count = in[kData]->elements();
  if (g.inputs == 0 || count % g.inputs != 0) {
    return refuse(why, "the data's " + std::to_string(count) + " values are not rows of " +
                           std::to_string(g.inputs));
  }
  g.rows = count / g.inputs;
  if (g.rows > UINT32_MAX) return refuse(why, "too many rows");
  return true;
}

struct DenseState : NodeState {
  DenseGeometry g;
  bool constantWeights = false;
  const Dot8Path* dot = nullptr;
  Dot8Filter filter;
  bool packed = false;
  int32_t packedZero = 0;
  uint32_t chunkRows = 16;      // through the sums
  uint32_t codeChunkRows = 24;  // through a kernel that writes the fused stage's codes
  size_t computeBytes = 0;
  OutputStageRun stageRun = nullptr;
  std::vector<int32_t> columnTerms;  // the dot path's, made once a run
};

bool pack(DenseState& s, const Tensor& weights, const WeightView& view, int32_t zero) {
  s.packed = packDot8Filter(*s.dot, FilterCodes{weights.data, view.channelRows, view.flip},
                            s.g.inputs, s.g.units, zero, s.filter);
  s.packedZero = zero;
  return s.packed;
}

}  // namespace

bool shapeOfFullyConnected(ShapeArgs& args) {
  if (!expectElementSize(args, kData, 1, "8-bit data") ||
      !expectElementSize(args, kWeights, 1, "8-bit weights") ||
      !expectScalarFloats(args, kDataMin, "range")) {
    return false;
  }
  DenseGeometry g;
  if (!readDenseGeometry(args.in, false, g, args.why)) return false;
  setOutputsWithRanges(args, Shape4{{1, 1, static_cast<uint32_t>(g.rows), g.units}}, 4);
  return true;
}

bool prepareFullyConnected(PrepareArgs& args) {
  auto s = std::make_unique<DenseState>();
  if (!readDenseGeometry(args.in, args.view.channelRows, s->g, args.why)) return false;
  s->dot = &dot8PathFor(args.isa, s->g.inputs);
  s->filter.path = s->dot;
  s->filter.depth = s->g.inputs;
  s->filter.channels = s->g.units;
  s->chunkRows = chunkRowsFor(s->g.units, s->g.rows);
  s->codeChunkRows = codeChunkRowsFor(s->g.inputs, s->g.rows);
  s->computeBytes = std::max(s->dot->scratchBytes(s->filter, s->chunkRows),
                             s->dot->scratchBytes(s->filter, s->codeChunkRows));
  if (s->dot->columnTerms != nullptr) s->columnTerms.resize(dot8TermCount(s->g.units));
  s->stageRun = outputStagePath(args.isa);
  const Tensor& weights = *args.in[kWeights];
  s->constantWeights = weights.data != nullptr;
  if (s->constantWeights) s->filter.pool = args.pool;
  double min = 0.0, max = 0.0;
  QuantRange range;
  if (s->constantWeights && readScalarFloat(*args.in[kWeightsMin], min) &&
      readScalarFloat(*args.in[kWeightsMin + 1], max) && rangeOf8Bit(min, max, range) &&
      !pack(*s, weights, args.view, range.zeroPoint)) {
    return refuse(args.why, "the weights cannot be packed: out of memory");
  }
  // Packed with their constant range, the weights are never packed again, so no run reads the
  // constant itself.
  if (s->packed) {
    args.packed.view = args.view;
    args.packed.dot = &s->filter;
  }
  args.scratchBytes = layerScratchBytes(s->computeBytes, args.fused, s->chunkRows, s->g.units);
  args.state = std::move(s);
  return true;
}

bool rangesOfFullyConnected(KernelArgs& args) {
  QuantRange data, weights;
  if (!read8BitRange(args, kDataMin, data) || !read8BitRange(args, kWeightsMin, weights)) {
    return false;
  }
  write32BitRange(*args.out[1], *args.out[2], data.scale * weights.scale);
  return true;
}

bool runFullyConnected(KernelArgs& args) {
  QuantRange data, weights;
  if (!read8BitRange(args, kDataMin, data) || !read8BitRange(args, kWeightsMin, weights)) {
    return false;
  }
  auto& s = *static_cast<DenseState*>(args.state);
  DenseGeometry g;
  if (!readDenseGeometry(args.in, args.view.channelRows, g, args.why)) return false;
  if (g.rows > s.g.rows) return refuse(args.why, "more rows than planned");
  const Tensor& w = *args.in[kWeights];
  if (w.elementSize != 1 || w.bytes < uint64_t{g.units} * g.inputs) {
    return refuse(args.why, "the weights do not hold " + std::to_string(g.units) + " rows of " +
                                std::to_string(g.inputs) + " codes");
  }
  if (!s.constantWeights || !s.packed || s.packedZero != weights.zeroPoint) {
    s.filter.pool = nullptr;  // packed again at run time: on the heap
    if (!pack(s, w, args.view, weights.zeroPoint)) {
      return refuse(args.why, "the weights cannot be packed: out of memory");
    }
  }
  const uint8_t* x = args.in[kData]->data;
  const EpilogueForm* form = fusedEpilogue(args, s.dot->runCodes != nullptr, dot8SumBound(g.inputs));
  if (s.dot->columnTerms != nullptr) s.dot->columnTerms(s.filter, data.zeroPoint, form, s.columnTerms.data());
  const auto rowsOf = [&](uint64_t first, uint32_t count) {
    Dot8Rows rows;
    rows.x = x + first * g.inputs;
    rows.stride = g.inputs;
    rows.count = count;
    rows.zero = data.zeroPoint;
    rows.columnTerms = s.columnTerms.data();
    return rows;
  };
  if (form != nullptr) {
    runLayerCodeRows(args, g.rows, g.units, s.codeChunkRows,
                     [&](uint64_t first, uint32_t count, uint32_t channelFirst, uint32_t channelEnd,
                         uint8_t* codes, uint8_t* scratch) {
                       Dot8Rows rows = rowsOf(first, count);
                       rows.channelFirst = channelFirst;
                       rows.channelEnd = channelEnd;
                       s.dot->runCodes(s.filter, rows, *form, codes, scratch);
                     });
  } else {
    runLayerRows(args, g.rows, g.units, s.chunkRows, s.computeBytes, s.stageRun,
                 [&](uint64_t first, uint32_t count, int32_t* sums, uint8_t* scratch) {
                   s.dot->run(s.filter, rowsOf(first, count), sums, scratch);
                 });
  }
  write32BitRange(*args.out[1], *args.out[2], data.scale * weights.scale);
  return true;
}

}  // namespace osprin
