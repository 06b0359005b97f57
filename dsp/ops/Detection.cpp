// Detection operations with one result per input box: the box transform, region-of-interest
// alignment and the heat-map keypoints. Boxes are (x1, y1, x2, y2) corners in unsigned 16-bit
// codes; image sizes are (height, width).
#include <cmath>
#include <vector>

#include "DetectionSupport.h"
#include "Kernels.h"

namespace osprin {

namespace {

// ---- Axis-aligned box transform ---------------------------------------------------------
// Inputs: 0 boxes [R, 4], 1 deltas [R, 4C] (dx, dy, dw, dh per class), 2 batch index per box,
// 3 image sizes [B, 2], 4-5 the deltas' range, 6-7 the image sizes' range. Output: the
// moved boxes [R, 4C], clipped to their image, in the fixed box quantization.
enum BoxTransformInput : size_t {
  kTransformBoxes = 0,
  kTransformDeltas = 1,
  kTransformBatches = 2,
  kTransformImages = 3,
  kTransformDeltaRange = 4,
  kTransformImageRange = 6,
};

// Divides the total element count, so any arrangement of leading extents works as long as the last
// one is 4. The shape functions check that before a run uses the count.
uint64_t boxCount(const Tensor& boxes) { return boxes.elements() / 4; }

// The deltas are relative to the box: dx and dy move the centre by fractions of the box's size, dw
// and dh scale the size as logarithms. Box (10, 20, 30, 60) with deltas (0.5, 0, 0, 0) has width
// 20 and centre 20; the centre moves by 10 to 30 and the result is (20, 20, 40, 60) before
// clipping.
Box applyDeltas(const Box& box, const double (&delta)[4], double imageHeight, double imageWidth) {
  const double width = box.width();
  const double height = box.height();
  const double centerX = box.x1 + width / 2 + delta[0] * width;
  const double centerY = box.y1 + height / 2 + delta[1] * height;
  // A delta of 0 gives the factor 1 and keeps the size. The exponential is positive, so a negative
  // delta shrinks the box but cannot turn its corners around.
  const double newWidth = std::exp(delta[2]) * width;
  const double newHeight = std::exp(delta[3]) * height;
  // Corners are clipped one by one, not the box as a whole: x corners 120 and 140 in an image 100
  // wide both become 100, which leaves a box of zero width on the border.
  auto clip = [](double v, double high) { return std::min(std::max(v, 0.0), high); };
  return Box{clip(centerX - newWidth / 2, imageWidth), clip(centerY - newHeight / 2, imageHeight),
             clip(centerX + newWidth / 2, imageWidth), clip(centerY + newHeight / 2, imageHeight)};
}

// ---- Region-of-interest alignment ---------------------------------------------------------
// Inputs: 0-2 feature map [B, H, W, C] with its range, 3 boxes [R, 4] in image coordinates,
// 4 batch index per box, 5 output height, 6 output width, 7 image-to-map factor in height,
// 8 in width, 9 sampling points in height, 10 in width (0: adaptive), 11-12 output range.
enum RoiAlignInput : size_t {
  kAlignFeatures = 0,
  kAlignFeatureRange = 1,
  kAlignBoxes = 3,
  kAlignBatches = 4,
  kAlignOutHeight = 5,
  kAlignOutWidth = 6,
  kAlignHeightFactor = 7,
  kAlignWidthFactor = 8,
  kAlignSamplesHeight = 9,
  kAlignSamplesWidth = 10,
  kAlignOutputRange = 11,
};

struct AlignParameters {
  int32_t outHeight = 0, outWidth = 0, samplesHeight = 0, samplesWidth = 0;
  double heightFactor = 0.0, widthFactor = 0.0;
};

// Called by both the shape function and the run, so both apply the same checks to the parameters.
// The chain stops at the first input that fails, and `why` then describes that one.
bool readAlignParameters(const std::vector<const Tensor*>& in, AlignParameters& p,
                         std::string& why) {
  if (!readParameter(in, kAlignOutHeight, "output height", p.outHeight, why) ||
      !readParameter(in, kAlignOutWidth, "output width", p.outWidth, why) ||
      !readParameter(in, kAlignHeightFactor, "height factor", p.heightFactor, why) ||
      !readParameter(in, kAlignWidthFactor, "width factor", p.widthFactor, why) ||
      !readParameter(in, kAlignSamplesHeight, "height sampling points", p.samplesHeight, why) ||
      !readParameter(in, kAlignSamplesWidth, "width sampling points", p.samplesWidth, why)) {
    return false;
  }
  if (p.outHeight <= 0 || p.outWidth <= 0) return refuse(why, "output height and width must be at least 1");
  // Zero passes on purpose: it asks runRoiAlign to derive the number of points from the size of
  // the box.
  if (p.samplesHeight < 0 || p.samplesWidth < 0) return refuse(why, "sampling points must not be negative");
  // Written as a negated comparison because NaN > 0 is false, so NaN is refused here along with
  // zero and negative factors. Infinity passes the comparison and needs the isfinite tests.
  if (!(p.heightFactor > 0.0) || !(p.widthFactor > 0.0) || !std::isfinite(p.heightFactor) ||
      !std::isfinite(p.widthFactor)) {
    return refuse(why, "the image-to-map factors must be positive");
  }
  return true;
}

// Real value of the feature map at (y, x) of one channel, bilinear between the four codes
// around it; a point more than one cell outside the map contributes nothing.
double bilinear(const Tensor& map, const RealOfCode& reals, uint32_t batch, double y, double x,
                uint32_t channel) {
  const uint32_t height = map.shape.dims[kHeight];
  const uint32_t width = map.shape.dims[kWidth];
  const uint32_t depth = map.shape.dims[kDepth];
  // Cells sit at whole coordinates, so one cell beyond the last row, height - 1, is `height`
  // itself. Points within that margin are clamped below and take the value of the edge: y = -0.5
  // reads row 0, y = -1.5 gives 0.
  if (y < -1.0 || y > height || x < -1.0 || x > width) return 0.0;
  // Must come before the casts below: once clamped to 0..height-1, the value converts to unsigned
  // without wrapping, and truncation equals rounding down.
  y = std::min(std::max(y, 0.0), static_cast<double>(height - 1));
  x = std::min(std::max(x, 0.0), static_cast<double>(width - 1));
  const uint32_t y0 = static_cast<uint32_t>(y);
  const uint32_t x0 = static_cast<uint32_t>(x);
  // On the last row y0 + 1 would lie outside the map. There y1 falls back to y0, and since ly is 0
  // the second row has no weight anyway. Inside the map, y = 2.25 blends rows 2 and 3 with weights
  // 0.75 and 0.25.
  const uint32_t y1 = std::min(y0 + 1, height - 1);
  const uint32_t x1 = std::min(x0 + 1, width - 1);
  const double ly = y - y0, lx = x - x0;
  // The channel is the innermost extent, so neighbouring columns are `depth` codes apart. Widening
  // the batch first keeps the whole product in 64 bits.
  auto at = [&](uint32_t yy, uint32_t xx) {
    return reals.value[map.data[((static_cast<uint64_t>(batch) * height + yy) * width + xx) * depth + channel]];
  };
  return (1 - ly) * ((1 - lx) * at(y0, x0) + lx * at(y0, x1)) +
         ly * ((1 - lx) * at(y1, x0) + lx * at(y1, x1));
}

// ---- Heat-map keypoints ---------------------------------------------------------------------
// Inputs: 0-2 heat maps with their range ([N, H, W, K], or [N, K, H, W] when input 4 is 1),
// 3 boxes [N, 4], 4 layout. Outputs: 0-2 keypoint scores [N, K] in the heat maps' range,
// 3 keypoint locations [N, K, 2] as (x, y) in the fixed box quantization.
enum HeatmapInput : size_t {
  kHeatmaps = 0,
  kHeatmapRange = 1,
  kHeatmapBoxes = 3,
  kHeatmapLayout = 4,
};

struct HeatmapGeometry {
  uint32_t rois = 0, height = 0, width = 0, keypoints = 0;
  bool channelsFirst = false;

  // Keeps the layout out of findKeypoint, which addresses cells as (n, y, x, k) in both cases.
  // With height 4, width 5 and 3 keypoints, (1, 2, 3, 1) is code ((1*4+2)*5+3)*3+1 = 100 with
  // channels last and ((1*3+1)*4+2)*5+3 = 93 with channels first.
  uint64_t index(uint32_t n, uint32_t y, uint32_t x, uint32_t k) const {
    if (channelsFirst) return ((static_cast<uint64_t>(n) * keypoints + k) * height + y) * width + x;
    return ((static_cast<uint64_t>(n) * height + y) * width + x) * keypoints + k;
  }
};

bool heatmapGeometry(const std::vector<const Tensor*>& in, HeatmapGeometry& g, std::string& why) {
  int32_t layout = 0;
  if (!readParameter(in, kHeatmapLayout, "layout", layout, why)) return false;
  if (layout != 0 && layout != 1) return refuse(why, "layout must be 0 or 1");
  const Shape4& s = in[kHeatmaps]->shape;
  g.channelsFirst = layout == 1;
  g.rois = s.dims[kBatches];
  // The dims names describe positions in a channels-last tensor. With channels first the extents
  // are N, K, H, W, so the height is found at kWidth, the width at kDepth and the keypoints at
  // kHeight.
  g.height = g.channelsFirst ? s.dims[kWidth] : s.dims[kHeight];
  g.width = g.channelsFirst ? s.dims[kDepth] : s.dims[kWidth];
  g.keypoints = g.channelsFirst ? s.dims[kHeight] : s.dims[kDepth];
  return true;
}

struct Keypoint {
  double score = 0.0, x = 0.0, y = 0.0;  // x, y in heat-map cells, from the map's corner
};

// The maximum of one map, refined by the quadratic through its 3x3 neighbourhood. A maximum
// on the border has no full neighbourhood and is taken as it is; the refinement moves at most
// 1.5 cells along either axis.
Keypoint findKeypoint(const Tensor& maps, const RealOfCode& reals, const HeatmapGeometry& g,
                      uint32_t n, uint32_t k) {
  uint32_t bestY = 0, bestX = 0;
  // Starts from cell (0, 0), so the map must have at least one cell; shapeOfHeatmapMaxKeypoint
  // refuses empty ones.
  uint8_t best = maps.data[g.index(n, 0, 0, k)];
  for (uint32_t y = 0; y < g.height; ++y) {
    for (uint32_t x = 0; x < g.width; ++x) {
      const uint8_t v = maps.data[g.index(n, y, x, k)];
      // The strict comparison keeps the first of several equal maxima in row order, so a
      // completely flat map yields cell (0, 0).
      if (v > best) best = v, bestY = y, bestX = x;
    }
  }
  // The added half places the point at the centre of its cell: column 3 becomes x = 3.5.
  Keypoint point{reals.value[best], bestX + 0.5, bestY + 0.5};
  // Guards the reads in `f`, which reach one cell to each side; without it an offset of -1 from
  // row or column 0 would wrap around as an unsigned index.
  if (bestY == 0 || bestX == 0 || bestY + 1 >= g.height || bestX + 1 >= g.width) return point;
  auto f = [&](int dy, int dx) { return reals.value[maps.data[g.index(n, bestY + dy, bestX + dx, k)]]; };
  // Gradient and second derivatives by central differences. For values 1, 4, 3 along x, with hxy =
  // 0 and no slope along y, gx = 1 and hxx = 3 - 8 + 1 = -4, so dx = 0.25 and the score becomes 4
  // + 0.25 - 0.125 = 4.125.
  const double gx = (f(0, 1) - f(0, -1)) / 2;
  const double gy = (f(1, 0) - f(-1, 0)) / 2;
  const double hxx = f(0, 1) - 2 * f(0, 0) + f(0, -1);
  const double hyy = f(1, 0) - 2 * f(0, 0) + f(-1, 0);
  const double hxy = (f(1, 1) - f(1, -1) - f(-1, 1) + f(-1, -1)) / 4;
  const double det = hxx * hyy - hxy * hxy;
  // The quadratic has no unique stationary point here, as when all nine values are equal, and the
  // solution below would divide by zero. The unrefined cell centre is the answer then.
  if (det == 0.0) return point;
  // The stationary point of f + g.d + d.H.d / 2 is d = -H^-1 g.
  double dx = -(hyy * gx - hxy * gy) / det;
  double dy = -(hxx * gy - hxy * gx) / det;
  const double largest = std::max(std::fabs(dx), std::fabs(dy));
  // Both steps shrink by the same factor, which preserves the direction: (3, 1) becomes (1.5,
  // 0.5). `largest` is computed beforehand so that changing dx does not affect the factor for dy.
  if (largest > 1.5) dx *= 1.5 / largest, dy *= 1.5 / largest;
  // Evaluated after the step is limited, so that the score belongs to the location that is
  // returned.
  point.score = f(0, 0) + gx * dx + gy * dy + 0.5 * (hxx * dx * dx + 2 * hxy * dx * dy + hyy * dy * dy);
  point.x += dx;
  point.y += dy;
  return point;
}

}  // namespace

bool shapeOfAxisAlignedBboxTransform(ShapeArgs& args) {
  if (!expectElementSize(args, kTransformBoxes, 2, "boxes") ||
      !expectElementSize(args, kTransformDeltas, 1, "deltas") ||
      !expectElementSize(args, kTransformBatches, 4, "batch indices") ||
      !expectElementSize(args, kTransformImages, 2, "image sizes") ||
      !expectScalarFloats(args, kTransformDeltaRange, "range")) {
    return false;
  }
  const Tensor& boxes = *args.in[kTransformBoxes];
  const Tensor& deltas = *args.in[kTransformDeltas];
  const uint64_t count = boxCount(boxes);
  if (boxes.shape.dims[kDepth] != 4 || args.in[kTransformImages]->shape.dims[kDepth] != 2) {
    return refuse(args.why, "boxes must have 4 and image sizes 2 values each");
  }
  const uint32_t perBox = deltas.shape.dims[kDepth];
  // Ensures that the run's index r * perBox + c stays inside the deltas. For 3 boxes and 2 classes
  // perBox is 8 and the tensor must hold 24 values.
  if (perBox == 0 || perBox % 4 != 0 || deltas.elements() != count * perBox) {
    return refuse(args.why, "deltas must hold 4 values per class for each of the " +
                                std::to_string(count) + " boxes");
  }
  // The output takes the extents of the deltas with two-byte elements, so four deltas and the four
  // corners made from them share the same element indices.
  args.out[0] = TensorShape{deltas.shape, 2};
  return true;
}

bool runAxisAlignedBboxTransform(KernelArgs& args) {
  QuantRange deltaRange;
  Range16 imageRange;
  if (!read8BitRange(args, kTransformDeltaRange, deltaRange) ||
      !read16BitRange(args, kTransformImageRange, kUnsigned16, imageRange)) {
    return false;
  }
  const Tensor& boxes = *args.in[kTransformBoxes];
  const Tensor& deltas = *args.in[kTransformDeltas];
  const Tensor& images = *args.in[kTransformImages];
  const uint64_t count = boxCount(boxes);
  const uint32_t perBox = deltas.shape.dims[kDepth];
  std::vector<int32_t> batch;
  // Done for the whole list before any box is written. It guarantees 0 <= batch[r] < number of
  // images, which the unchecked loads of the image sizes below depend on.
  if (!readIndices(*args.in[kTransformBatches], count, static_cast<uint32_t>(images.elements() / 2),
                   "batch index", batch, args.why)) {
    return false;
  }
  const RealOfCode reals(deltaRange);
  for (uint64_t r = 0; r < count; ++r) {
    const Box box = loadBox(boxes, r * 4, kBoxRange);
    // Sizes are stored in pairs, height first: batch index 1 reads elements 2 and 3.
    const double imageHeight = dequantize16(images.load<uint16_t>(batch[r] * 2u), imageRange);
    const double imageWidth = dequantize16(images.load<uint16_t>(batch[r] * 2u + 1), imageRange);
    // Each class starts again from the same input box; its deltas do not build on those of the
    // previous class.
    for (uint32_t c = 0; c < perBox; c += 4) {
      const uint64_t at = r * perBox + c;
      const double delta[4] = {reals.value[deltas.data[at]], reals.value[deltas.data[at + 1]],
                               reals.value[deltas.data[at + 2]], reals.value[deltas.data[at + 3]]};
      storeBox(*args.out[0], at, applyDeltas(box, delta, imageHeight, imageWidth), kBoxRange);
    }
  }
  return true;
}

bool shapeOfRoiAlign(ShapeArgs& args) {
  if (!expectElementSize(args, kAlignFeatures, 1, "feature map") ||
      !expectElementSize(args, kAlignBoxes, 2, "boxes") ||
      !expectElementSize(args, kAlignBatches, 4, "batch indices")) {
    return false;
  }
  for (size_t index : {size_t{1}, size_t{2}, size_t{11}, size_t{12}}) {
    if (!isScalarFloat(*args.in[index])) {
      return refuse(args.why, "input " + std::to_string(index) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  // The output extents come from parameter values, not from tensor shapes, so these inputs must
  // already be readable when shapes are worked out.
  AlignParameters p;
  if (!readAlignParameters(args.in, p, args.why)) return false;
  const Tensor& boxes = *args.in[kAlignBoxes];
  if (boxes.shape.dims[kDepth] != 4) return refuse(args.why, "boxes must have 4 values each");
  Shape4 shape;
  shape.dims[kBatches] = static_cast<uint32_t>(boxCount(boxes));
  shape.dims[kHeight] = static_cast<uint32_t>(p.outHeight);
  shape.dims[kWidth] = static_cast<uint32_t>(p.outWidth);
  shape.dims[kDepth] = args.in[kAlignFeatures]->shape.dims[kDepth];
  set8BitOutputs(args, shape);
  return true;
}

bool runRoiAlign(KernelArgs& args) {
  QuantRange in, out;
  AlignParameters p;
  if (!read8BitRange(args, kAlignFeatureRange, in) || !read8BitRange(args, kAlignOutputRange, out) ||
      !readAlignParameters(args.in, p, args.why)) {
    return false;
  }
  const Tensor& map = *args.in[kAlignFeatures];
  const Tensor& boxes = *args.in[kAlignBoxes];
  const uint64_t count = boxCount(boxes);
  std::vector<int32_t> batch;
  if (!readIndices(*args.in[kAlignBatches], count, map.shape.dims[kBatches], "batch index", batch,
                   args.why)) {
    return false;
  }
  const RealOfCode reals(in);
  const uint32_t depth = map.shape.dims[kDepth];
  // Advances by one code per result, so the order of the loops below, box, row, column, channel,
  // is the layout of the output and must match the shape set in shapeOfRoiAlign.
  uint8_t* target = args.out[0]->data;
  for (uint64_t r = 0; r < count; ++r) {
    const Box box = loadBox(boxes, r * 4, kBoxRange);
    const double x1 = box.x1 * p.widthFactor, y1 = box.y1 * p.heightFactor;
    // A degenerate box still covers one cell of the map.
    const double roiWidth = std::max(box.x2 * p.widthFactor - x1, 1.0);
    const double roiHeight = std::max(box.y2 * p.heightFactor - y1, 1.0);
    // A region 14 cells wide with 7 output columns has bins 2 cells wide. With adaptive sampling
    // that gives 2 points per bin, at 0.5 and 1.5 cells from the bin's left edge.
    const double binWidth = roiWidth / p.outWidth, binHeight = roiHeight / p.outHeight;
    // The region is at least one cell high, so binHeight is positive and its ceiling at least 1;
    // the average below therefore has no zero divisor. A bin 2.5 cells high gets 3 points.
    const int32_t samplesY = p.samplesHeight > 0 ? p.samplesHeight : static_cast<int32_t>(std::ceil(binHeight));
    const int32_t samplesX = p.samplesWidth > 0 ? p.samplesWidth : static_cast<int32_t>(std::ceil(binWidth));
    for (int32_t oy = 0; oy < p.outHeight; ++oy) {
      for (int32_t ox = 0; ox < p.outWidth; ++ox) {
        for (uint32_t c = 0; c < depth; ++c) {
          double sum = 0.0;
          for (int32_t iy = 0; iy < samplesY; ++iy) {
            const double y = y1 + oy * binHeight + (iy + 0.5) * binHeight / samplesY;
            for (int32_t ix = 0; ix < samplesX; ++ix) {
              const double x = x1 + ox * binWidth + (ix + 0.5) * binWidth / samplesX;
              // Points well outside the map add 0 but still count in the divisor, so a box that
              // hangs over the edge gets averages pulled towards zero.
              sum += bilinear(map, reals, static_cast<uint32_t>(batch[r]), y, x, c);
            }
          }
          *target++ = quantize8(sum / (static_cast<double>(samplesY) * samplesX), out);
        }
      }
    }
  }
  // The results were quantized with this range, so it is handed on unchanged to describe them.
  copyScalar(*args.in[kAlignOutputRange], *args.out[1]);
  copyScalar(*args.in[kAlignOutputRange + 1], *args.out[2]);
  return true;
}

bool shapeOfHeatmapMaxKeypoint(ShapeArgs& args) {
  if (!expectElementSize(args, kHeatmaps, 1, "heat maps") ||
      !expectElementSize(args, kHeatmapBoxes, 2, "boxes") ||
      !isScalarFloat(*args.in[1]) || !isScalarFloat(*args.in[2])) {
    // expectElementSize leaves its own reason, while isScalarFloat only answers yes or no. An
    // empty `why` therefore means that a range input failed.
    return refuse(args.why, args.why.empty() ? "inputs 1 and 2 (range) must be 1x1x1x1 floats" : args.why);
  }
  HeatmapGeometry g;
  if (!heatmapGeometry(args.in, g, args.why)) return false;
  if (g.height == 0 || g.width == 0) return refuse(args.why, "heat maps must not be empty");
  const Tensor& boxes = *args.in[kHeatmapBoxes];
  if (boxes.shape.dims[kDepth] != 4 || boxCount(boxes) != g.rois) {
    return refuse(args.why, "boxes must hold 4 values for each of the " + std::to_string(g.rois) + " heat maps");
  }
  // Scores are rows of K values, one row per box; the locations need a further extent of 2 for x
  // and y, so their box and keypoint counts each move one position forward.
  Shape4 scores;
  scores.dims[kWidth] = g.rois;
  scores.dims[kDepth] = g.keypoints;
  Shape4 locations;
  locations.dims[kHeight] = g.rois;
  locations.dims[kWidth] = g.keypoints;
  locations.dims[kDepth] = 2;
  set8BitOutputs(args, scores);
  args.out[3] = TensorShape{locations, 2};
  return true;
}

bool runHeatmapMaxKeypoint(KernelArgs& args) {
  QuantRange range;
  HeatmapGeometry g;
  if (!read8BitRange(args, kHeatmapRange, range) || !heatmapGeometry(args.in, g, args.why)) return false;
  const Tensor& maps = *args.in[kHeatmaps];
  const Tensor& boxes = *args.in[kHeatmapBoxes];
  const RealOfCode reals(range);
  for (uint32_t n = 0; n < g.rois; ++n) {
    const Box box = loadBox(boxes, n * 4u, kBoxRange);
    // Size of one heat-map cell in image coordinates, with the box taken as at least 1 wide. A box
    // 112 wide over a map of 56 columns has cells of 2, so point.x = 10.5 lies 21 to the right of
    // x1.
    const double cellWidth = std::max(box.width(), 1.0) / g.width;
    const double cellHeight = std::max(box.height(), 1.0) / g.height;
    for (uint32_t k = 0; k < g.keypoints; ++k) {
      const Keypoint point = findKeypoint(maps, reals, g, n, k);
      const uint64_t at = static_cast<uint64_t>(n) * g.keypoints + k;
      // Uses the heat maps' own range, which is why that range is copied to outputs 1 and 2 at the
      // end.
      args.out[0]->data[at] = quantize8(point.score, range);
      // A keypoint takes two consecutive codes, x then y, hence the doubled index.
      args.out[3]->store<uint16_t>(at * 2, quantizeUnsigned16(box.x1 + point.x * cellWidth, kBoxRange));
      args.out[3]->store<uint16_t>(at * 2 + 1, quantizeUnsigned16(box.y1 + point.y * cellHeight, kBoxRange));
    }
  }
  copyScalar(*args.in[kHeatmapRange], *args.out[1]);
  copyScalar(*args.in[kHeatmapRange + 1], *args.out[2]);
  return true;
}

}  // namespace osprin
