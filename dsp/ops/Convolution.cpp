// Convolutions and depthwise convolutions to 32-bit sums (or, with the output stage fused,
// straight to the next layer's 8-bit codes). The operators live here: shape rules, what prepare
// builds (the geometry, the filter packed for the kernel path of the graph's level) and runs
// that only compute. The sums themselves come from the micro-kernels of kernels/dot8 (plain
// convolutions: the rows of a 1x1 convolution, or the windows listed as rows) and
// kernels/depthwise.
//
// A sum is of (input code - input zero point) x (filter code - filter zero point); its real
// value is that sum times input scale times filter scale, so the result's range is
// [-2^31 s, 2^31 s] with s = input scale x filter scale and no rounding happens before the
// requantization.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Depthwise.h"
#include "Dot8.h"
#include "Kernels.h"
#include "KernelSupport.h"
#include "LayerRun.h"
#include "StageSteps.h"

namespace osprin {

namespace {

// Inputs of a convolution and depthwise convolution node.
enum : size_t { kData = 0, kFilter = 1, kDataMin = 2, kFilterMin = 4, kStride = 6 };

// The filter's extents in the H x W x I x O order the geometry is read in.
Shape4 tapsByChannelShape(const Shape4& filter, bool channelRows) {
  if (!channelRows) return filter;
  return Shape4{{filter.dims[1], filter.dims[2], filter.dims[3], filter.dims[0]}};
}

// The extents of data and filter (H x W x I x O; for depthwise I x multiplier in the last axis).
bool readExtents(const Shape4& data, const Shape4& filter, bool depthwise, ConvGeometry& g,
                 std::string& why) {
  g.batches = data.dims[kBatches];
  g.inHeight = data.dims[kHeight];
  g.inWidth = data.dims[kWidth];
  g.inDepth = data.dims[kDepth];
  g.filterHeight = filter.dims[0];
  g.filterWidth = filter.dims[1];
  if (filter.dims[2] != g.inDepth) {
    return refuse(why, "the filter has " + std::to_string(filter.dims[2]) +
                           " input channels, the data " + std::to_string(g.inDepth));
  }
  g.multiplier = depthwise ? filter.dims[3] : 1;
  g.outDepth = depthwise ? g.inDepth * filter.dims[3] : filter.dims[3];
  return true;
}

bool windowAxes(uint32_t padding, ConvGeometry& g, std::string& why) {
  return windowAxis(g.inHeight, g.filterHeight, g.strideHeight, 1, padding, g.rows, why) &&
         windowAxis(g.inWidth, g.filterWidth, g.strideWidth, 1, padding, g.cols, why);
}

bool readGeometry(const std::vector<const Tensor*>& in, uint32_t padding, bool depthwise,
                  ConvGeometry& g, std::string& why, bool channelRows = false) {
  return readExtents(in[kData]->shape, tapsByChannelShape(in[kFilter]->shape, channelRows),
                     depthwise, g, why) &&
         readWindowShape(*in[kStride], "stride", g.strideHeight, g.strideWidth, why) &&
         windowAxes(padding, g, why);
}

bool shapeOfConvolutionKind(ShapeArgs& args, bool depthwise) {
  for (size_t i = kDataMin; i < kStride; ++i) {
    if (!isScalarFloat(*args.in[i])) {
      return refuse(args.why, "input " + std::to_string(i) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  if (!expectElementSize(args, kData, 1, "8-bit data") ||
      !expectElementSize(args, kFilter, 1, "8-bit filter")) {
    return false;
  }
  ConvGeometry g;
  if (!readGeometry(args.in, args.padding, depthwise, g, args.why)) return false;
  setOutputsWithRanges(args, Shape4{{g.batches, g.rows.output, g.cols.output, g.outDepth}}, 4);
  return true;
}

struct ConvRanges {
  QuantRange data, filter;
};

bool readConvRanges(KernelArgs& args, ConvRanges& r) {
  return read8BitRange(args, kDataMin, r.data) && read8BitRange(args, kFilterMin, r.filter);
}

// What prepare keeps for a convolution node: its geometry as planned, the kernel paths, and the
// filter packed for them (when it is a constant: then once, unless its range changes).
struct ConvState : NodeState {
  bool depthwise = false;
  ConvGeometry g;
  bool pointwise = false;  // 1x1 windows over every pixel: the input pixels are the rows
  bool constantFilter = false;
  const Dot8Path* dot = nullptr;
  Dot8Filter filter;
  const DepthwisePath* dw = nullptr;
  DepthwiseFilter dwFilter;
  bool packed = false;
  int32_t packedZero = 0;
  uint32_t chunkRows = 16;      // through the sums
  uint32_t codeChunkRows = 24;  // through a kernel that writes the fused stage's codes
  size_t computeBytes = 0;
  OutputStageRun stageRun = nullptr;
  std::vector<int32_t> columnTerms;  // the dot path's, made once a run
};

bool isPointwise(const ConvGeometry& g) {
  return g.filterHeight == 1 && g.filterWidth == 1 && g.strideHeight == 1 && g.strideWidth == 1 &&
         g.rows.output == g.inHeight && g.cols.output == g.inWidth && g.rows.padBefore == 0 &&
         g.cols.padBefore == 0;
}

uint32_t depthOf(const ConvGeometry& g) { return g.taps() * g.inDepth; }

FilterCodes filterCodesOf(const Tensor& filter, const WeightView& view) {
  return FilterCodes{filter.data, view.channelRows, view.flip};
}

bool packFilter(ConvState& s, const FilterCodes& codes, int32_t filterZero) {
  const bool ok = s.depthwise
                      ? packDepthwiseFilter(*s.dw, codes, s.g.taps(), s.g.outDepth, filterZero, s.dwFilter)
                      : packDot8Filter(*s.dot, codes, depthOf(s.g), s.g.outDepth, filterZero, s.filter);
  s.packed = ok;
  s.packedZero = filterZero;
  return ok;
}

// The listed windows of a chunk of `rows` (plain convolutions that are not pointwise), which
// come first in a worker's scratch.
size_t listedBytesOf(const ConvState& s, uint32_t rows) {
  return s.pointwise ? 0 : alignedBytes(uint64_t{rows} * depthOf(s.g));
}

// The scratch one worker needs for a chunk, either way: listed windows and the kernel's own.
size_t computeBytesOf(const ConvState& s) {
  if (s.depthwise) {
    return s.dw->scratchBytes(s.dwFilter, s.g, std::max(s.chunkRows, s.dw->runCodes != nullptr ? s.codeChunkRows : 0));
  }
  const auto bytesFor = [&](uint32_t rows) { return listedBytesOf(s, rows) + s.dot->scratchBytes(s.filter, rows); };
  return std::max(bytesFor(s.chunkRows), s.dot->runCodes != nullptr ? bytesFor(s.codeChunkRows) : 0);
}

void choosePaths(ConvState& s, Isa isa) {
  if (s.depthwise) s.dw = &depthwisePathFor(isa, s.g);
  else s.dot = &dot8PathFor(isa, depthOf(s.g));
  s.filter.path = s.dot;
  s.filter.depth = depthOf(s.g);
  s.filter.channels = s.g.outDepth;
  s.dwFilter.path = s.dw;
  s.dwFilter.taps = s.g.taps();
  s.dwFilter.channels = s.g.outDepth;
  s.chunkRows = chunkRowsFor(s.g.outDepth, s.g.outputPixels());
  s.codeChunkRows = codeChunkRowsFor(s.depthwise ? 256 : depthOf(s.g), s.g.outputPixels());
  if (!s.depthwise) {
    if (s.dot->columnTerms != nullptr) s.columnTerms.resize(dot8TermCount(s.g.outDepth));
  }
  s.computeBytes = computeBytesOf(s);
  s.stageRun = outputStagePath(isa);
}

bool prepareConvolutionKind(PrepareArgs& args, bool depthwise) {
  auto s = std::make_unique<ConvState>();
  s->depthwise = depthwise;
  if (!readGeometry(args.in, args.padding, depthwise, s->g, args.why, args.view.channelRows)) return false;
  s->pointwise = !depthwise && isPointwise(s->g);
  choosePaths(*s, args.isa);
  const Tensor& filter = *args.in[kFilter];
  s->constantFilter = filter.data != nullptr;
  if (s->constantFilter) s->filter.pool = s->dwFilter.pool = args.pool;
  double min = 0.0, max = 0.0;
  QuantRange range;
  // A constant filter with a constant range is packed now, once.
  if (s->constantFilter && readScalarFloat(*args.in[kFilterMin], min) &&
      readScalarFloat(*args.in[kFilterMin + 1], max) && rangeOf8Bit(min, max, range) &&
      !packFilter(*s, filterCodesOf(filter, args.view), range.zeroPoint)) {
    return refuse(args.why, "the filter cannot be packed: out of memory");
  }
  // Packed with its constant range, the filter is never packed again (the range cannot change),
  // so no run reads the constant itself.
  if (s->packed) {
    args.packed.view = args.view;
    if (depthwise) args.packed.depthwise = &s->dwFilter;
    else args.packed.dot = &s->filter;
  }
  args.scratchBytes = layerScratchBytes(s->computeBytes, args.fused, s->chunkRows, s->g.outDepth);
  args.state = std::move(s);
  return true;
}

// n bytes from src to dst. The runs a window row copies are short (a 3x3 window over three
// channels: nine bytes), where a call of memcpy with a size known only at run time costs more
// than the copy: up to 16 bytes take two overlapping fixed-size copies instead.
inline void copyRun(uint8_t* dst, const uint8_t* src, uint64_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Rows of window codes for output pixels [first, first + count): each window's taps in the
// filter's order, taps in the padding as zero-point codes (which centre to zero). The pixels
// are walked in order (one division for the first); a window wholly inside the image is its
// rows' runs copied from where the window starts, a window row inside the image one run.
void listWindows(const ConvGeometry& g, const uint8_t* data, uint8_t zero, uint64_t first,
                 uint32_t count, uint8_t* rows) {
  const uint64_t depth = uint64_t{g.taps()} * g.inDepth;
  const uint64_t run = uint64_t{g.filterWidth} * g.inDepth;
  const uint64_t lineBytes = uint64_t{g.inWidth} * g.inDepth;
  PixelAt at = pixelAt(g, first);
  for (uint32_t p = 0; p < count; ++p) {
    uint8_t* row = rows + p * depth;
    const int64_t ix = static_cast<int64_t>(at.col) * g.strideWidth - g.cols.padBefore;
    const int64_t iy0 = static_cast<int64_t>(at.row) * g.strideHeight - g.rows.padBefore;
    const bool across = ix >= 0 && ix + g.filterWidth <= g.inWidth;  // every column inside
    const uint8_t* image = data + uint64_t{at.batch} * g.inHeight * lineBytes;
    if (across && iy0 >= 0 && iy0 + g.filterHeight <= g.inHeight) {
      const uint8_t* src = image + static_cast<uint64_t>(iy0) * lineBytes + static_cast<uint64_t>(ix) * g.inDepth;
      for (uint32_t ky = 0; ky < g.filterHeight; ++ky) copyRun(row + ky * run, src + ky * lineBytes, run);
    } else {
      for (uint32_t ky = 0; ky < g.filterHeight; ++ky) {
        uint8_t* dst = row + ky * run;
        const int64_t iy = iy0 + ky;
        if (iy < 0 || iy >= g.inHeight) {
          std::memset(dst, zero, run);
          continue;
        }
        const uint8_t* line = image + static_cast<uint64_t>(iy) * lineBytes;
        if (across) {
          copyRun(dst, line + static_cast<uint64_t>(ix) * g.inDepth, run);
          continue;
        }
        for (uint32_t kx = 0; kx < g.filterWidth; ++kx) {
          const int64_t x = ix + kx;
          if (x >= 0 && x < g.inWidth) copyRun(dst + kx * g.inDepth, line + static_cast<uint64_t>(x) * g.inDepth, g.inDepth);
          else std::memset(dst + kx * g.inDepth, zero, g.inDepth);
        }
      }
    }
    if (++at.col == g.cols.output) {
      at.col = 0;
      if (++at.row == g.rows.output) {
        at.row = 0;
        ++at.batch;
      }
    }
  }
}

// The sums (or codes) of every output pixel, from the state's packed filter.
void convolveRows(const KernelArgs& args, ConvState& s, const ConvGeometry& g,
                  const uint8_t* data, int32_t dataZero) {
  const uint64_t pixels = g.outputPixels();
  const EpilogueForm* dwForm =
      s.depthwise ? fusedEpilogue(args, s.dw->runCodes != nullptr, dot8SumBound(g.taps())) : nullptr;
  if (dwForm != nullptr) {
    runLayerCodeRows(args, pixels, g.outDepth, s.codeChunkRows,
                     [&](uint64_t first, uint32_t count, uint32_t channelFirst, uint32_t channelEnd,
                         uint8_t* codes, uint8_t* scratch) {
                       DepthwiseRun run{&g, data, dataZero, first, count, channelFirst, channelEnd};
                       s.dw->runCodes(s.dwFilter, run, *dwForm, codes, scratch);
                     });
    return;
  }
  if (s.depthwise) {
    runLayerRows(args, pixels, g.outDepth, s.chunkRows, s.computeBytes, s.stageRun,
                 [&](uint64_t first, uint32_t count, int32_t* sums, uint8_t* scratch) {
                   DepthwiseRun run{&g, data, dataZero, first, count};
                   s.dw->run(s.dwFilter, run, sums, scratch);
                 });
    return;
  }
  const uint32_t depth = depthOf(g);
  const EpilogueForm* form = fusedEpilogue(args, s.dot->runCodes != nullptr, dot8SumBound(depth));
  const int32_t* terms = nullptr;
  if (s.dot->columnTerms != nullptr) {
    s.dot->columnTerms(s.filter, dataZero, form, s.columnTerms.data());
    terms = s.columnTerms.data();
  }
  const auto rowsOf = [&](uint64_t first, uint32_t count, uint8_t* scratch) {
    Dot8Rows rows;
    rows.count = count;
    rows.zero = dataZero;
    rows.stride = depth;
    rows.columnTerms = terms;
    if (s.pointwise) {
      rows.x = data + first * depth;
    } else {
      listWindows(g, data, static_cast<uint8_t>(dataZero), first, count, scratch);
      rows.x = scratch;
    }
    return rows;
  };
  if (form != nullptr) {
    const size_t listedBytes = listedBytesOf(s, s.codeChunkRows);
    runLayerCodeRows(args, pixels, g.outDepth, s.codeChunkRows,
                     [&](uint64_t first, uint32_t count, uint32_t channelFirst, uint32_t channelEnd,
                         uint8_t* codes, uint8_t* scratch) {
                       Dot8Rows rows = rowsOf(first, count, scratch);
                       rows.channelFirst = channelFirst;
                       rows.channelEnd = channelEnd;
                       s.dot->runCodes(s.filter, rows, *form, codes, scratch + listedBytes);
                     });
    return;
  }
  const size_t listedBytes = listedBytesOf(s, s.chunkRows);
  runLayerRows(args, pixels, g.outDepth, s.chunkRows, s.computeBytes, s.stageRun,
               [&](uint64_t first, uint32_t count, int32_t* sums, uint8_t* scratch) {
                 s.dot->run(s.filter, rowsOf(first, count, scratch), sums, scratch + listedBytes);
               });
}

bool runConvolutionKind(KernelArgs& args) {
  ConvRanges r;
  if (!readConvRanges(args, r)) return false;
  auto& s = *static_cast<ConvState*>(args.state);
  ConvGeometry g;
  if (!readGeometry(args.in, args.padding, s.depthwise, g, args.why, args.view.channelRows)) return false;
  if (!(g == s.g)) {
    // Only the batch can differ from the planned extents (a batch axis of the configuration):
    // the same filter and rows, fewer of them.
    if (g.outputPixels() > s.g.outputPixels()) return refuse(args.why, "more pixels than planned");
  }
  if (!s.constantFilter || !s.packed || s.packedZero != r.filter.zeroPoint) {
    // Packed again at run time: on the heap, where the next packing returns it.
    s.filter.pool = s.dwFilter.pool = nullptr;
    if (!packFilter(s, filterCodesOf(*args.in[kFilter], args.view), r.filter.zeroPoint)) {
      return refuse(args.why, "the filter cannot be packed: out of memory");
    }
  }
  convolveRows(args, s, g, args.in[kData]->data, r.data.zeroPoint);
  write32BitRange(*args.out[1], *args.out[2], r.data.scale * r.filter.scale);
  return true;
}

}  // namespace

bool shapeOfConvolution(ShapeArgs& args) { return shapeOfConvolutionKind(args, false); }
bool prepareConvolution(PrepareArgs& args) { return prepareConvolutionKind(args, false); }
bool runConvolution(KernelArgs& args) { return runConvolutionKind(args); }
bool shapeOfDepthwiseConvolution(ShapeArgs& args) { return shapeOfConvolutionKind(args, true); }
bool prepareDepthwiseConvolution(PrepareArgs& args) { return prepareConvolutionKind(args, true); }
bool runDepthwiseConvolution(KernelArgs& args) { return runConvolutionKind(args); }

bool rangesOfConvolution(KernelArgs& args) {
  ConvRanges r;
  if (!readConvRanges(args, r)) return false;
  write32BitRange(*args.out[1], *args.out[2], r.data.scale * r.filter.scale);
  return true;
}

// The convolution core shared with the convolution variants (ConvolutionVariants.cpp), which
// express dilated, grouped and transposed convolutions as plain ones over re-arranged data.
namespace {

bool plainGeometry(const Shape4& data, const Shape4& filter, uint32_t strideHeight,
                   uint32_t strideWidth, uint32_t padding, ConvGeometry& g, std::string& why) {
  if (!readExtents(data, filter, false, g, why)) return false;
  g.strideHeight = strideHeight;
  g.strideWidth = strideWidth;
  return windowAxes(padding, g, why);
}

}  // namespace

bool convolutionShape(const Shape4& data, const Shape4& filter, uint32_t strideHeight,
                      uint32_t strideWidth, uint32_t padding, Shape4& out, std::string& why) {
  ConvGeometry g;
  if (!plainGeometry(data, filter, strideHeight, strideWidth, padding, g, why)) return false;
  out = Shape4{{g.batches, g.rows.output, g.cols.output, g.outDepth}};
  return true;
}

bool convolveCentred(Isa isa, const Tensor& data, int32_t dataZero, const Tensor& filter,
                     int32_t filterZero, uint32_t strideHeight, uint32_t strideWidth,
                     uint32_t padding, Tensor& sums, std::string& why) {
  ConvGeometry g;
  if (!plainGeometry(data.shape, filter.shape, strideHeight, strideWidth, padding, g, why)) {
    return false;
  }
  const uint32_t depth = depthOf(g);
  const Dot8Path& path = dot8PathFor(isa, depth);
  Dot8Filter packed;
  const uint32_t chunk = chunkRowsFor(g.outDepth, g.outputPixels());
  AlignedBytes listed, scratch;
  if (!packDot8Filter(path, FilterCodes{filter.data}, depth, g.outDepth, filterZero, packed) ||
      !listed.reset(uint64_t{chunk} * depth) || !scratch.reset(path.scratchBytes(packed, chunk))) {
    return refuse(why, "the filter cannot be packed: out of memory");
  }
  std::vector<int32_t> terms(path.columnTerms != nullptr ? dot8TermCount(g.outDepth) : 0);
  if (path.columnTerms != nullptr) path.columnTerms(packed, dataZero, nullptr, terms.data());
  int32_t* out = reinterpret_cast<int32_t*>(sums.data);
  const uint64_t pixels = g.outputPixels();
  for (uint64_t first = 0; first < pixels; first += chunk) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunk, pixels - first));
    listWindows(g, data.data, static_cast<uint8_t>(dataZero), first, count, listed.data());
    Dot8Rows rows;
    rows.x = listed.data();
    rows.stride = depth;
    rows.count = count;
    rows.zero = dataZero;
    rows.columnTerms = terms.data();
    path.run(packed, rows, out + first * g.outDepth, scratch.data());
  }
  return true;
}

}  // namespace osprin
