// Detection operations that select boxes, so that how many come out depends on the data:
// box selection with non-maximum suppression per class, and region proposals from anchors.
// Their outputs are planned for the boxes the plug-in described, or, when it described none
// (count unknown), for the most the operation can select; a run gives each output the extents
// it filled, and a run that selects more boxes than were planned fails rather than dropping
// some silently.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "DetectionSupport.h"
#include "Kernels.h"

namespace osprin {

namespace {

// How a selected box lowers the scores of the boxes that overlap it.
enum class Suppression : int32_t { kHard = 0, kLinear = 1, kGaussian = 2 };

struct SuppressionParameters {
  Suppression kind = Suppression::kHard;
  double iouThreshold = 0.0;
  double sigma = 1.0;
  double scoreThreshold = 0.0;  // soft kinds: a lowered score below it drops the box
};

struct Candidate {
  uint64_t box = 0;  // index of the input box
  double score = 0.0;
  uint32_t order = 0;  // position before sorting, so equal scores keep a fixed order
};

bool higherScore(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.order < b.order;
}

// Greedy selection: repeatedly the highest remaining score is kept and every box that
// overlaps it is suppressed (removed, or its score lowered) before the next choice.
std::vector<Candidate> suppress(std::vector<Candidate> left, const std::vector<Box>& boxes,
                                const SuppressionParameters& p, int64_t limit) {
  std::vector<Candidate> kept;
  while (!left.empty() && (limit < 0 || static_cast<int64_t>(kept.size()) < limit)) {
    auto best = std::min_element(left.begin(), left.end(), higherScore);
    const Candidate chosen = *best;
    left.erase(best);
    kept.push_back(chosen);
    std::vector<Candidate> next;
    for (Candidate c : left) {
      const double iou = intersectionOverUnion(boxes[chosen.box], boxes[c.box]);
      switch (p.kind) {
        case Suppression::kHard:
          if (iou < p.iouThreshold) next.push_back(c);
          continue;
        case Suppression::kLinear:
          if (iou >= p.iouThreshold) c.score *= 1.0 - iou;
          break;
        case Suppression::kGaussian:
          c.score *= std::exp(-iou * iou / p.sigma);
          break;
      }
      if (c.score >= p.scoreThreshold) next.push_back(c);
    }
    left.swap(next);
  }
  return kept;
}

// ---- Box selection with a limit ---------------------------------------------------------------
// Inputs: 0 scores [N, C], 1 boxes [N, 4C], 2 batch index per box, 3 score threshold,
// 4 most boxes per batch (negative: no limit), 5 suppression kind (0 hard, 1 linear,
// 2 Gaussian), 6 overlap threshold, 7 Gaussian sigma, 8 score threshold after suppression,
// 9-10 scores' range, 11-12 boxes' range. Outputs: 0 scores [M], 1 boxes [M, 4], 2 classes [M],
// 3 batch index [M], 4-5 scores' range, 6-7 boxes' range.
enum NmsInput : size_t {
  kNmsScores = 0,
  kNmsBoxes = 1,
  kNmsBatches = 2,
  kNmsScoreThreshold = 3,
  kNmsLimit = 4,
  kNmsKind = 5,
  kNmsIouThreshold = 6,
  kNmsSigma = 7,
  kNmsSoftThreshold = 8,
  kNmsScoreRange = 9,
  kNmsBoxRange = 11,
};

struct NmsParameters {
  SuppressionParameters suppression;
  double scoreThreshold = 0.0;
  int32_t limit = -1;
};

bool readNmsParameters(const std::vector<const Tensor*>& in, NmsParameters& p, std::string& why) {
  int32_t kind = 0;
  if (!readParameter(in, kNmsScoreThreshold, "score threshold", p.scoreThreshold, why) ||
      !readParameter(in, kNmsLimit, "most boxes", p.limit, why) ||
      !readParameter(in, kNmsKind, "suppression kind", kind, why) ||
      !readParameter(in, kNmsIouThreshold, "overlap threshold", p.suppression.iouThreshold, why) ||
      !readParameter(in, kNmsSigma, "sigma", p.suppression.sigma, why) ||
      !readParameter(in, kNmsSoftThreshold, "suppression score threshold",
                     p.suppression.scoreThreshold, why)) {
    return false;
  }
  if (kind < 0 || kind > 2) return refuse(why, "suppression kind " + std::to_string(kind) + " is not 0, 1 or 2");
  p.suppression.kind = static_cast<Suppression>(kind);
  if (p.suppression.kind == Suppression::kGaussian && !(p.suppression.sigma > 0.0)) {
    return refuse(why, "Gaussian suppression needs a positive sigma");
  }
  return true;
}

struct Selected {
  uint64_t box;     // input box
  uint32_t cls;     // class
  int32_t batch;
  double score;
};

// Batches in the order their boxes first appear.
std::vector<int32_t> batchOrder(const std::vector<int32_t>& batchOfBox) {
  std::vector<int32_t> order;
  for (int32_t b : batchOfBox) {
    if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
  }
  return order;
}

// ---- Region proposals -------------------------------------------------------------------------
// Inputs: 0-2 scores [B, H, W, A] with range, 3-5 deltas [B, H, W, 4A] with range, 6-8 anchors
// [A, 4] (signed 16-bit) with range, 9-11 image sizes [B, 2] with range, 12 height stride,
// 13 width stride, 14 boxes kept before suppression, 15 after (non-positive: all), 16 overlap
// threshold, 17 minimum box size. Outputs: 0-2 scores [M] with range, 3-5 boxes [M, 4] with
// range, 6 batch index [M] (optional: a caller that has no use for it leaves it out).
enum ProposalInput : size_t {
  kProposalScores = 0,
  kProposalScoreRange = 1,
  kProposalDeltas = 3,
  kProposalDeltaRange = 4,
  kProposalAnchors = 6,
  kProposalAnchorRange = 7,
  kProposalImages = 9,
  kProposalImageRange = 10,
  kProposalHeightStride = 12,
  kProposalWidthStride = 13,
  kProposalBefore = 14,
  kProposalAfter = 15,
  kProposalIouThreshold = 16,
  kProposalMinSize = 17,
};

struct ProposalParameters {
  double heightStride = 0.0, widthStride = 0.0, iouThreshold = 0.0, minSize = 0.0;
  int32_t before = 0, after = 0;
};

bool readProposalParameters(const std::vector<const Tensor*>& in, ProposalParameters& p,
                            std::string& why) {
  return readParameter(in, kProposalHeightStride, "height stride", p.heightStride, why) &&
         readParameter(in, kProposalWidthStride, "width stride", p.widthStride, why) &&
         readParameter(in, kProposalBefore, "boxes before suppression", p.before, why) &&
         readParameter(in, kProposalAfter, "boxes after suppression", p.after, why) &&
         readParameter(in, kProposalIouThreshold, "overlap threshold", p.iouThreshold, why) &&
         readParameter(in, kProposalMinSize, "minimum size", p.minSize, why);
}

// Moves a box by (dx, dy, dw, dh) relative to its size and clips it to the image.
Box moveBox(const Box& box, const double (&d)[4], double imageHeight, double imageWidth) {
  const double w = box.width(), h = box.height();
  const double cx = box.x1 + w / 2 + d[0] * w, cy = box.y1 + h / 2 + d[1] * h;
  const double nw = std::exp(d[2]) * w, nh = std::exp(d[3]) * h;
  auto clip = [](double v, double high) { return std::min(std::max(v, 0.0), high); };
  return Box{clip(cx - nw / 2, imageWidth), clip(cy - nh / 2, imageHeight), clip(cx + nw / 2, imageWidth),
             clip(cy + nh / 2, imageHeight)};
}

bool expectRanges(ShapeArgs& args, std::initializer_list<size_t> indices) {
  for (size_t index : indices) {
    if (!isScalarFloat(*args.in[index])) {
      return refuse(args.why, "input " + std::to_string(index) + " (range) must be a 1x1x1x1 float tensor");
    }
  }
  return true;
}

// The planned outputs of a selection: every list must have room for the same number of boxes.
bool sameRoom(ShapeArgs& args, std::initializer_list<std::pair<size_t, uint32_t>> lists) {
  uint64_t room = UINT64_MAX;
  for (const auto& list : lists) {
    const TensorShape& declared = args.declared[list.first];
    const uint64_t here = saturatingElements(declared.shape) / list.second;
    if (room != UINT64_MAX && here != room) {
      return refuse(args.why, "outputs are described for different numbers of boxes");
    }
    room = here;
  }
  return true;
}

// A list of boxes is planned at its descriptor; a descriptor of no elements leaves the count
// to the data, and the list is planned for the most boxes the operation can select.
void planBoxes(ShapeArgs& args, size_t index, uint32_t perBox, uint32_t elementSize, uint64_t most) {
  const Shape4& declared = args.declared[index].shape;
  if (saturatingElements(declared) != 0) {
    args.out[index] = TensorShape{declared, elementSize, true};
    return;
  }
  Tensor planned;
  setBoxCount(planned, static_cast<uint32_t>(std::min<uint64_t>(most, UINT32_MAX)), perBox);
  args.out[index] = TensorShape{planned.shape, elementSize, true};
}

bool tooMany(std::string& why, size_t count, uint64_t room) {
  return refuse(why, std::to_string(count) + " boxes were selected but the outputs have room for " +
                         std::to_string(room));
}

}  // namespace

bool shapeOfBoxWithNmsLimit(ShapeArgs& args) {
  if (!expectElementSize(args, kNmsScores, 1, "scores") ||
      !expectElementSize(args, kNmsBoxes, 2, "boxes") ||
      !expectElementSize(args, kNmsBatches, 4, "batch indices") ||
      !expectRanges(args, {9, 10, 11, 12})) {
    return false;
  }
  NmsParameters p;
  if (!readNmsParameters(args.in, p, args.why)) return false;
  const Tensor& scores = *args.in[kNmsScores];
  const uint32_t classes = scores.shape.dims[kDepth];
  const uint64_t count = classes == 0 ? 0 : scores.elements() / classes;
  const Tensor& boxes = *args.in[kNmsBoxes];
  if (boxes.shape.dims[kDepth] != 4 * classes || boxes.elements() != count * 4 * classes) {
    return refuse(args.why, "boxes must hold 4 values per class for each of the " +
                                std::to_string(count) + " scored boxes");
  }
  if (!sameRoom(args, {{0, 1}, {1, 4}, {2, 1}, {3, 1}})) return false;
  // Each box is selected at most once per class but the background, and at most `limit`
  // boxes per batch (there are at most as many batches as boxes).
  uint64_t most = count * (classes > 0 ? classes - 1 : 0);
  if (p.limit >= 0) most = std::min<uint64_t>(most, count * static_cast<uint64_t>(p.limit));
  planBoxes(args, 0, 1, 1, most);
  planBoxes(args, 1, 4, 2, most);
  planBoxes(args, 2, 1, 4, most);
  planBoxes(args, 3, 1, 4, most);
  for (size_t k = 4; k < 8; ++k) args.out[k] = TensorShape{scalarShape(), 4};
  return true;
}

bool runBoxWithNmsLimit(KernelArgs& args) {
  QuantRange scoreRange;
  Range16 boxRange;
  NmsParameters p;
  if (!read8BitRange(args, kNmsScoreRange, scoreRange) ||
      !read16BitRange(args, kNmsBoxRange, kUnsigned16, boxRange) ||
      !readNmsParameters(args.in, p, args.why)) {
    return false;
  }
  const Tensor& scores = *args.in[kNmsScores];
  const Tensor& boxes = *args.in[kNmsBoxes];
  const uint32_t classes = scores.shape.dims[kDepth];
  const uint64_t count = classes == 0 ? 0 : scores.elements() / classes;
  std::vector<int32_t> batchOfBox;
  if (!readIndices(*args.in[kNmsBatches], count, UINT32_MAX, "batch index", batchOfBox, args.why)) {
    return false;
  }
  const RealOfCode reals(scoreRange);
  std::vector<Selected> selected;
  for (int32_t batch : batchOrder(batchOfBox)) {
    std::vector<Selected> inBatch;
    // Class 0 is the background and is never selected.
    for (uint32_t c = 1; c < classes; ++c) {
      std::vector<Box> classBoxes(count);
      std::vector<Candidate> candidates;
      for (uint64_t i = 0; i < count; ++i) {
        if (batchOfBox[i] != batch) continue;
        const double score = reals.value[scores.data[i * classes + c]];
        if (score <= p.scoreThreshold) continue;
        classBoxes[i] = loadBox(boxes, (i * classes + c) * 4, boxRange);
        candidates.push_back({i, score, static_cast<uint32_t>(candidates.size())});
      }
      for (const Candidate& kept : suppress(candidates, classBoxes, p.suppression, -1)) {
        inBatch.push_back({kept.box, c, batch, kept.score});
      }
    }
    // inBatch holds the classes in order, each in the order of selection (falling scores;
    // equal scores by box). Over the limit, the highest scores of the batch stay (equal ones:
    // the lower class, then the box selected first); what stays comes out by class, and by
    // score within a class.
    if (p.limit >= 0 && inBatch.size() > static_cast<size_t>(p.limit)) {
      std::stable_sort(inBatch.begin(), inBatch.end(),
                       [](const Selected& a, const Selected& b) { return a.score > b.score; });
      inBatch.resize(p.limit);
      std::stable_sort(inBatch.begin(), inBatch.end(), [](const Selected& a, const Selected& b) {
        return a.cls != b.cls ? a.cls < b.cls : a.score > b.score;
      });
    }
    selected.insert(selected.end(), inBatch.begin(), inBatch.end());
  }
  const uint64_t room = roomFor(*args.out[0], 1);
  if (selected.size() > room) return tooMany(args.why, selected.size(), room);
  for (size_t k = 0; k < selected.size(); ++k) {
    const Selected& s = selected[k];
    args.out[0]->data[k] = quantize8(s.score, scoreRange);
    // The codes of a kept box are copied, so it comes out exactly as it went in.
    const uint64_t from = (s.box * classes + s.cls) * 4;
    for (uint64_t j = 0; j < 4; ++j) args.out[1]->store<uint16_t>(k * 4 + j, boxes.load<uint16_t>(from + j));
    args.out[2]->store<int32_t>(k, static_cast<int32_t>(s.cls));
    args.out[3]->store<int32_t>(k, s.batch);
  }
  const uint32_t filled = static_cast<uint32_t>(selected.size());
  setBoxCount(*args.out[0], filled, 1);
  setBoxCount(*args.out[1], filled, 4);
  setBoxCount(*args.out[2], filled, 1);
  setBoxCount(*args.out[3], filled, 1);
  copyScalar(*args.in[kNmsScoreRange], *args.out[4]);
  copyScalar(*args.in[kNmsScoreRange + 1], *args.out[5]);
  copyScalar(*args.in[kNmsBoxRange], *args.out[6]);
  copyScalar(*args.in[kNmsBoxRange + 1], *args.out[7]);
  return true;
}

bool shapeOfGenerateProposals(ShapeArgs& args) {
  if (!expectElementSize(args, kProposalScores, 1, "scores") ||
      !expectElementSize(args, kProposalDeltas, 1, "deltas") ||
      !expectElementSize(args, kProposalAnchors, 2, "anchors") ||
      !expectElementSize(args, kProposalImages, 2, "image sizes") ||
      !expectRanges(args, {1, 2, 4, 5, 7, 8, 10, 11})) {
    return false;
  }
  ProposalParameters p;
  if (!readProposalParameters(args.in, p, args.why)) return false;
  const Shape4& s = args.in[kProposalScores]->shape;
  const Shape4& d = args.in[kProposalDeltas]->shape;
  const uint32_t anchors = s.dims[kDepth];
  if (d.dims[kBatches] != s.dims[kBatches] || d.dims[kHeight] != s.dims[kHeight] ||
      d.dims[kWidth] != s.dims[kWidth] || d.dims[kDepth] != 4 * anchors) {
    return refuse(args.why, "deltas must hold 4 values for each anchor at each position of the scores");
  }
  const Tensor& anchorBoxes = *args.in[kProposalAnchors];
  if (anchorBoxes.shape.dims[kDepth] != 4 || anchorBoxes.elements() != 4ull * anchors) {
    return refuse(args.why, "anchors must be " + std::to_string(anchors) + " boxes of 4 values");
  }
  const Tensor& images = *args.in[kProposalImages];
  if (images.shape.dims[kDepth] != 2 || images.elements() != 2ull * s.dims[kBatches]) {
    return refuse(args.why, "image sizes must be one (height, width) pair per batch");
  }
  const bool batchIndices = args.out.size() > 6;
  if (!sameRoom(args, {{0, 1}, {3, 4}}) || (batchIndices && !sameRoom(args, {{0, 1}, {6, 1}}))) {
    return false;
  }
  // Every batch keeps at most its positions times anchors, the count before suppression and
  // the count after it.
  uint64_t most = static_cast<uint64_t>(s.dims[kHeight]) * s.dims[kWidth] * anchors;
  if (p.before > 0) most = std::min<uint64_t>(most, static_cast<uint64_t>(p.before));
  if (p.after > 0) most = std::min<uint64_t>(most, static_cast<uint64_t>(p.after));
  most *= s.dims[kBatches];
  planBoxes(args, 0, 1, 1, most);
  args.out[1] = args.out[2] = TensorShape{scalarShape(), 4};
  planBoxes(args, 3, 4, 2, most);
  args.out[4] = args.out[5] = TensorShape{scalarShape(), 4};
  if (batchIndices) planBoxes(args, 6, 1, 4, most);
  return true;
}

bool runGenerateProposals(KernelArgs& args) {
  QuantRange scoreRange, deltaRange;
  Range16 anchorRange, imageRange;
  ProposalParameters p;
  if (!read8BitRange(args, kProposalScoreRange, scoreRange) ||
      !read8BitRange(args, kProposalDeltaRange, deltaRange) ||
      !read16BitRange(args, kProposalAnchorRange, kSigned16, anchorRange) ||
      !read16BitRange(args, kProposalImageRange, kUnsigned16, imageRange) ||
      !readProposalParameters(args.in, p, args.why)) {
    return false;
  }
  const Tensor& scores = *args.in[kProposalScores];
  const Tensor& deltas = *args.in[kProposalDeltas];
  const Tensor& anchorBoxes = *args.in[kProposalAnchors];
  const Tensor& images = *args.in[kProposalImages];
  const uint32_t batches = scores.shape.dims[kBatches], height = scores.shape.dims[kHeight];
  const uint32_t width = scores.shape.dims[kWidth], anchors = scores.shape.dims[kDepth];
  const RealOfCode scoreReals(scoreRange), deltaReals(deltaRange);
  std::vector<Box> anchor(anchors);
  for (uint32_t a = 0; a < anchors; ++a) {
    for (int j = 0; j < 4; ++j) {
      (&anchor[a].x1)[j] = dequantize16(anchorBoxes.load<int16_t>(a * 4u + j), anchorRange);
    }
  }
  const uint64_t perBatch = static_cast<uint64_t>(height) * width * anchors;
  const SuppressionParameters hard{Suppression::kHard, p.iouThreshold, 1.0, 0.0};
  std::vector<Selected> selected;
  std::vector<Box> selectedBoxes;
  std::vector<Box> proposals(perBatch);
  for (uint32_t b = 0; b < batches; ++b) {
    const double imageHeight = dequantize16(images.load<uint16_t>(b * 2u), imageRange);
    const double imageWidth = dequantize16(images.load<uint16_t>(b * 2u + 1), imageRange);
    std::vector<Candidate> candidates(perBatch);
    for (uint64_t i = 0; i < perBatch; ++i) {
      const uint64_t a = i % anchors, position = i / anchors;
      const double shiftX = (position % width) * p.widthStride;
      const double shiftY = (position / width) * p.heightStride;
      const Box shifted{anchor[a].x1 + shiftX, anchor[a].y1 + shiftY, anchor[a].x2 + shiftX,
                        anchor[a].y2 + shiftY};
      const uint64_t at = (b * perBatch + i) * 4;
      const double d[4] = {deltaReals.value[deltas.data[at]], deltaReals.value[deltas.data[at + 1]],
                           deltaReals.value[deltas.data[at + 2]], deltaReals.value[deltas.data[at + 3]]};
      proposals[i] = moveBox(shifted, d, imageHeight, imageWidth);
      candidates[i] = {i, scoreReals.value[scores.data[b * perBatch + i]], static_cast<uint32_t>(i)};
    }
    // The best-scored boxes go on, those smaller than the minimum size are dropped, then the
    // overlapping ones are suppressed.
    std::stable_sort(candidates.begin(), candidates.end(), higherScore);
    if (p.before > 0 && candidates.size() > static_cast<size_t>(p.before)) candidates.resize(p.before);
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) {
                                      return proposals[c.box].width() < p.minSize ||
                                             proposals[c.box].height() < p.minSize;
                                    }),
                     candidates.end());
    for (const Candidate& kept : suppress(candidates, proposals, hard, p.after > 0 ? p.after : -1)) {
      selected.push_back({b * perBatch + kept.box, 0, static_cast<int32_t>(b), kept.score});
      selectedBoxes.push_back(proposals[kept.box]);
    }
  }
  const uint64_t room = roomFor(*args.out[0], 1);
  if (selected.size() > room) return tooMany(args.why, selected.size(), room);
  for (size_t k = 0; k < selected.size(); ++k) {
    const Selected& s = selected[k];
    args.out[0]->data[k] = quantize8(s.score, scoreRange);
    storeBox(*args.out[3], k * 4, selectedBoxes[k], kBoxRange);
    if (args.out.size() > 6) args.out[6]->store<int32_t>(k, s.batch);
  }
  const uint32_t filled = static_cast<uint32_t>(selected.size());
  setBoxCount(*args.out[0], filled, 1);
  setBoxCount(*args.out[3], filled, 4);
  if (args.out.size() > 6) setBoxCount(*args.out[6], filled, 1);
  // Scores keep the input's range; boxes are in the fixed box quantization.
  copyScalar(*args.in[kProposalScoreRange], *args.out[1]);
  copyScalar(*args.in[kProposalScoreRange + 1], *args.out[2]);
  args.out[4]->store<float>(0, static_cast<float>(dequantize16(0, kBoxRange)));
  args.out[5]->store<float>(0, static_cast<float>(dequantize16(65535, kBoxRange)));
  return true;
}

}  // namespace osprin
