// The box transform, ROI align and heat-map keypoint nodes, with node inputs in the order the
// plug-in's lowerings give them, against the double-precision references. Boxes travel in
// unsigned 16-bit codes of 0.125.
#include <gtest/gtest.h>

#include <random>

#include "KernelRun.h"
#include "reference/DetectionReference.h"

namespace recurrent_test {
namespace {

using namespace vorn::tessel::kreo;
using reference::RealBox;

// Runs single detection nodes over constant inputs and compares their output codes with a
// double-precision reference computed from the same data. Inputs are quantized first, and the
// reference starts from the values those codes stand for, so input rounding does not count as a
// node error. Its results are then turned into codes of the output's range, and a difference of
// one code is allowed. Box coordinates go through boxCode and realBoxes, 8-bit data through
// Range8. Other tests give bad inputs and expect a refusal at prepare or at run, with the reason
// in the log.
constexpr double kBoxStep = 0.125;
// The real value of the largest code, 65535 * 0.125 = 8191.875, which a float holds exactly.
constexpr float kBoxRangeMax = static_cast<float>(65535 * kBoxStep);

// Rounds to the nearest step and clamps to the 16-bit range, so a negative coordinate becomes 0
// and does not wrap: 12.25 gives 98, -3 gives 0.
uint16_t boxCode(double real) {
  const long q = std::lround(real / kBoxStep);
  return static_cast<uint16_t>(std::min(65535L, std::max(0L, q)));
}

std::vector<uint16_t> boxCodes(const std::vector<RealBox>& boxes) {
  std::vector<uint16_t> codes;
  for (const RealBox& b : boxes) {
    for (double v : {b.x1, b.y1, b.x2, b.y2}) codes.push_back(boxCode(v));
  }
  return codes;
}

// Boxes as the node sees them: the codes' real values.
std::vector<RealBox> realBoxes(const std::vector<uint16_t>& codes) {
  std::vector<RealBox> boxes;
  // Four codes make a box; an incomplete group at the end is ignored.
  for (size_t i = 0; i + 3 < codes.size(); i += 4) {
    boxes.push_back({codes[i] * kBoxStep, codes[i + 1] * kBoxStep, codes[i + 2] * kBoxStep, codes[i + 3] * kBoxStep});
  }
  return boxes;
}

// Affine 8-bit coding of [min, max], which needs max above min. For [-1, 1.5] the step is 2.5 /
// 255 and the zero code 102, so code(1.2) is 122 + 102 = 224 and real(224) is about 1.196.
struct Range8 {
  float min, max;
  double scale() const { return (static_cast<double>(max) - min) / 255.0; }
  // The zero point is rounded to a whole code so that 0 is exact. The ends may shift for that:
  // [-1, 3] gives 63.75, rounded to 64, and code 0 then means about -1.004.
  int zero() const { return static_cast<int>(std::lround(-min / scale())); }
  double real(uint8_t q) const { return scale() * (q - zero()); }
  uint8_t code(double v) const {
    const long q = std::lround(v / scale()) + zero();
    // Values outside the range saturate at 0 or 255; without the clamp the cast would wrap.
    return static_cast<uint8_t>(std::min(255L, std::max(0L, q)));
  }
};

std::vector<uint8_t> randomCodes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> codes(n);
  // Drawn as int because the standard does not allow uniform_int_distribution over 8-bit character
  // types.
  for (auto& c : codes) c = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(random));
  return codes;
}

class DetectionTest : public dsptest::DspTest {};

// ---- Axis-aligned box transform ----------------------------------------------------------

struct TransformInputs {
  std::vector<uint16_t> boxes;
  // Eight per box: four for each of two classes.
  std::vector<uint8_t> deltas;
  // For each box, the index of its image; images holds two codes for each of those.
  std::vector<int32_t> batch;
  std::vector<uint16_t> images;
};

constexpr Range8 kDeltaRange{-1.0f, 1.5f};

TransformInputs transformInputs() {
  TransformInputs in;
  // The third box grows past the right and bottom of its image and is clipped.
  in.boxes = boxCodes({{10, 20, 50, 60}, {0, 0, 30.5, 12.25}, {60, 70, 95, 99}});
  in.deltas = randomCodes(3 * 8, 11);
  // Offset 16 is the third box (2 * 8); +2 and +3 belong to its first class, +6 and +7 to its
  // second.
  for (int k : {16 + 2, 16 + 3, 16 + 6, 16 + 7}) in.deltas[k] = kDeltaRange.code(1.2);
  in.batch = {0, 1, 1};
  in.images = {boxCode(100), boxCode(120), boxCode(90), boxCode(80)};  // (height, width)
  return in;
}

NodeRun runTransform(osprin_nn_handle handle, const TransformInputs& in) {
  GraphBuilder g(handle);
  const uint32_t r = static_cast<uint32_t>(in.batch.size());
  // A braced list is evaluated from left to right, so the constants are appended in this order,
  // before the node that reads them.
  const std::vector<osprin_nn_input> inputs = {
      constantOf(g, 1, 1, r, 4, in.boxes), constantOf(g, 1, 1, r, 8, in.deltas),
      constantOf(g, 1, 1, 1, r, in.batch), constantOf(g, 1, 1, 2, 2, in.images),
      g.scalar(kDeltaRange.min),           g.scalar(kDeltaRange.max),
      g.scalar(0.0f),                      g.scalar(kBoxRangeMax)};
  return runNode(handle, g, OP_AxisAlignedBboxTransform, inputs, {dsptest::descriptor(1, 1, r, 8, 2)});
}

TEST_F(DetectionTest, BoxTransformMatchesTheReferenceAndClipsToTheImage) {
  const TransformInputs in = transformInputs();
  const NodeRun run = runTransform(handle_, in);
  ASSERT_EQ(0, run.status) << run.log;
  const std::vector<RealBox> boxes = realBoxes(in.boxes);
  std::vector<uint16_t> expected;
  for (size_t r = 0; r < boxes.size(); ++r) {
    // Height comes first: box 2 has batch index 1, so it reads entries 2 and 3, which are 90 and
    // 80.
    const double height = in.images[in.batch[r] * 2] * kBoxStep, width = in.images[in.batch[r] * 2 + 1] * kBoxStep;
    for (int c = 0; c < 2; ++c) {
      double d[4];
      for (int j = 0; j < 4; ++j) d[j] = kDeltaRange.real(in.deltas[r * 8 + c * 4 + j]);
      const RealBox moved = reference::transformBox(boxes[r], d, height, width);
      for (double v : {moved.x1, moved.y1, moved.x2, moved.y2}) expected.push_back(boxCode(v));
    }
  }
  const std::vector<uint16_t> got = run.outputs[0].as<uint16_t>();
  // Must come before the comparison, as largestDifference looks only at the length both have in
  // common.
  ASSERT_EQ(expected.size(), got.size());
  EXPECT_LE(largestDifference(expected, got), 1);
  // The grown third box ends at its image's width (80) and height (90).
  EXPECT_EQ(boxCode(80), got[16 + 2]);
  EXPECT_EQ(boxCode(90), got[16 + 3]);
}

TEST_F(DetectionTest, BoxTransformRefusesABatchIndexWithoutAnImage) {
  TransformInputs in = transformInputs();
  in.batch[1] = 2;  // only images 0 and 1 exist
  const NodeRun run = runTransform(handle_, in);
  // The index is constant data but is checked at run time: prepare passes, the run call returns 0,
  // and the refusal is the 9 in the run status.
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(9u, run.runStatus);
  EXPECT_NE(std::string::npos, run.log.find("batch index 2 of box 1")) << run.log;
}

// ---- ROI align ---------------------------------------------------------------------------------

struct AlignCase {
  const char* name;
  int outH, outW, samplesH, samplesW;
  // Image units per map cell; the node is given the reciprocals.
  double strideH, strideW;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes.
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

class RoiAlignTest : public dsptest::DspTest, public ::testing::WithParamInterface<AlignCase> {};

constexpr Range8 kMapRange{-1.0f, 3.0f};
// Differs from the map's range, so the node has to rescale and can't pass codes through.
constexpr Range8 kPooledRange{-0.5f, 2.5f};

TEST_P(RoiAlignTest, MatchesTheReferenceWithinOneStep) {
  const AlignCase& c = GetParam();
  const int batches = 2, height = 5, width = 6, channels = 3;
  const std::vector<uint8_t> map = randomCodes(batches * height * width * channels, 23);
  // Boxes in image coordinates: inside, partly outside, degenerate.
  const std::vector<uint16_t> boxes = boxCodes({{2, 1, 18, 9}, {10, 4, 40, 14}, {6, 6, 6, 6}});
  // The reference call below repeats these indices as a literal; change both together.
  const std::vector<int32_t> batch = {0, 1, 1};
  GraphBuilder g(handle_);
  const uint32_t r = 3;
  const std::vector<osprin_nn_input> inputs = {
      constantOf(g, batches, height, width, channels, map), g.scalar(kMapRange.min), g.scalar(kMapRange.max),
      constantOf(g, 1, 1, r, 4, boxes), constantOf(g, 1, 1, 1, r, batch), int32Of(g, c.outH), int32Of(g, c.outW),
      g.scalar(static_cast<float>(1.0 / c.strideH)), g.scalar(static_cast<float>(1.0 / c.strideW)),
      int32Of(g, c.samplesH), int32Of(g, c.samplesW), g.scalar(kPooledRange.min), g.scalar(kPooledRange.max)};
  const NodeRun run = runNode(handle_, g, OP_QuantizedRoiAlign_8, inputs,
                              dsptest::quantizedOutputs(r, c.outH, c.outW, channels));
  // Checked first because status keeps its initial -1 when prepare fails.
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;

  reference::FeatureMap m{batches, height, width, channels, {}};
  for (uint8_t q : map) m.values.push_back(kMapRange.real(q));
  // The node multiplies by the single-precision reciprocal the plug-in computes.
  const double factorH = static_cast<float>(1.0 / c.strideH), factorW = static_cast<float>(1.0 / c.strideW);
  // Dividing 1 by the rounded factor gives the stride the node really works with. The strides used
  // here are powers of two and come back exactly; one such as 3 would not.
  const std::vector<double> pooled = reference::roiAlign(m, realBoxes(boxes), {0, 1, 1}, c.outH, c.outW,
                                                         1.0 / factorH, 1.0 / factorW, c.samplesH, c.samplesW);
  std::vector<uint8_t> expected;
  for (double v : pooled) expected.push_back(kPooledRange.code(v));
  const std::vector<uint8_t> got = run.outputs[0].as<uint8_t>();
  ASSERT_EQ(expected.size(), got.size());
  EXPECT_LE(largestDifference(expected, got), 1);
  // Outputs 1 and 2 hand back the range that was asked for, not the range of the data.
  EXPECT_FLOAT_EQ(kPooledRange.min, run.outputs[1].scalar());
  EXPECT_FLOAT_EQ(kPooledRange.max, run.outputs[2].scalar());
}

INSTANTIATE_TEST_SUITE_P(Cases, RoiAlignTest,
                         ::testing::Values(AlignCase{"two_by_two_fixed_samples", 2, 2, 2, 2, 4.0, 4.0},
                                           AlignCase{"adaptive_samples", 3, 2, 0, 0, 1.0, 2.0},
                                           AlignCase{"one_bin_uneven_strides", 1, 1, 1, 3, 2.0, 8.0}),
                         [](const ::testing::TestParamInfo<AlignCase>& info) { return std::string(info.param.name); });

TEST_F(DetectionTest, RoiAlignRefusesAZeroOutputSizeAtPrepare) {
  GraphBuilder g(handle_);
  const std::vector<uint8_t> map(2 * 2 * 2, 0);
  const std::vector<uint16_t> boxes = boxCodes({{0, 0, 1, 1}});
  const std::vector<osprin_nn_input> inputs = {
      constantOf(g, 1, 2, 2, 2, map), g.scalar(0.0f), g.scalar(1.0f), constantOf(g, 1, 1, 1, 4, boxes),
      int32Of(g, 0), int32Of(g, 0), int32Of(g, 2), g.scalar(1.0f), g.scalar(1.0f), int32Of(g, 1), int32Of(g, 1),
      g.scalar(0.0f), g.scalar(1.0f)};
  const NodeRun run = runNode(handle_, g, OP_QuantizedRoiAlign_8, inputs, dsptest::quantizedOutputs(1, 0, 2, 2));
  // Prepare refuses with 5, so runNode returns before it makes any output buffers.
  EXPECT_EQ(5, run.prepareStatus);
  EXPECT_NE(std::string::npos, run.log.find("output height and width must be at least 1")) << run.log;
}

// ---- Heat-map keypoints ------------------------------------------------------------------------

struct HeatmapCase {
  const char* name;
  int layout;  // 0: [N, H, W, K], 1: [N, K, H, W]
};

void PrintTo(const HeatmapCase& c, std::ostream* os) { *os << c.name; }

class HeatmapTest : public dsptest::DspTest, public ::testing::WithParamInterface<HeatmapCase> {};

constexpr Range8 kHeatRange{-2.0f, 6.0f};

TEST_P(HeatmapTest, MatchesTheReferenceWithinOneStep) {
  const int n = 2, h = 6, w = 5, k = 3;
  // Maps [n][k][y][x]: noise below a smooth peak, one peak on the border.
  std::vector<uint8_t> maps(n * k * h * w);
  std::mt19937 random(5);
  for (int r = 0; r < n; ++r)
    for (int p = 0; p < k; ++p) {
      // Peak centres differ for each map, so mixed-up maps give wrong results: map (0, 0) peaks at
      // y 1.3, x 2.2 and map (1, 2) at y 3.9, x 1.8.
      const double py = 1.3 + 1.1 * p + 0.4 * r, px = 2.2 - 0.7 * p + r;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double v = 5.0 * std::exp(-((y - py) * (y - py) + (x - px) * (x - px)) / 2.5) +
                           std::uniform_real_distribution<double>(-0.05, 0.05)(random);
          maps[((r * k + p) * h + y) * w + x] = kHeatRange.code(v);
        }
    }
  // Peak plus noise is at most 5.05, code 225, so 255 is the only maximum of this map.
  maps[((1 * k + 2) * h + 0) * w + 4] = 255;  // the maximum of map (1, 2) in a corner
  const std::vector<uint16_t> boxes = boxCodes({{10, 20, 60, 50}, {5, 5, 5.5, 40}});
  std::vector<uint8_t> laid(maps.size());
  for (int r = 0; r < n; ++r)
    for (int p = 0; p < k; ++p)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Same value, other position: for r 1, p 2, y 0, x 4 the index is 154 with layout 1 and
          // 104 with layout 0.
          const size_t to = GetParam().layout ? ((r * k + p) * h + y) * w + x : ((r * h + y) * w + x) * k + p;
          laid[to] = maps[((r * k + p) * h + y) * w + x];
        }
  GraphBuilder g(handle_);
  const osprin_nn_input mapInput = GetParam().layout ? constantOf(g, n, k, h, w, laid) : constantOf(g, n, h, w, k, laid);
  const std::vector<osprin_nn_input> inputs = {mapInput, g.scalar(kHeatRange.min), g.scalar(kHeatRange.max),
                                               constantOf(g, 1, 1, n, 4, boxes), int32Of(g, GetParam().layout)};
  std::vector<osprin_nn_output> outputs = dsptest::quantizedOutputs(1, 1, n, k);
  // Output 3, after the scores and their range: an x and y pair of 16-bit codes for each keypoint.
  outputs.push_back(dsptest::descriptor(1, n, k, 2, 2));
  const NodeRun run = runNode(handle_, g, OP_QuantizedHeatmapMaxKeypoint_8, inputs, outputs);
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;

  const std::vector<RealBox> real = realBoxes(boxes);
  std::vector<uint8_t> scores;
  std::vector<uint16_t> locations;
  for (int r = 0; r < n; ++r)
    for (int p = 0; p < k; ++p) {
      std::vector<double> map;
      // Reads maps and not laid, so both layouts are held to the same expected values.
      for (int i = 0; i < h * w; ++i) map.push_back(kHeatRange.real(maps[(r * k + p) * h * w + i]));
      const reference::KeypointResult point = reference::keypoint(map, h, w, real[r]);
      scores.push_back(kHeatRange.code(point.score));
      locations.push_back(boxCode(point.x));
      locations.push_back(boxCode(point.y));
    }
  EXPECT_LE(largestDifference(scores, run.outputs[0].as<uint8_t>()), 1);
  EXPECT_LE(largestDifference(locations, run.outputs[3].as<uint16_t>()), 1);
  // The comparison above skips surplus elements, and the checks below index up to element 11.
  ASSERT_EQ(locations.size(), run.outputs[3].as<uint16_t>().size());
  // The corner maximum is not moved: the centre of cell (0, 4) of a map 5 wide in box 1.
  const std::vector<uint16_t> got = run.outputs[3].as<uint16_t>();
  // Box 1 is only 0.5 wide, yet the offset is scaled by 1.0, so a narrower box counts as 1 wide: 5
  // + 0.9 = 5.9, code 47.
  EXPECT_EQ(boxCode(5 + 4.5 * 1.0 / 5), got[(1 * k + 2) * 2]);
  // The height of 35 is used as it is: 5 + 0.5 * 35 / 6 is about 7.917, code 63.
  EXPECT_EQ(boxCode(5 + 0.5 * 35.0 / 6), got[(1 * k + 2) * 2 + 1]);
  EXPECT_FLOAT_EQ(kHeatRange.min, run.outputs[1].scalar());
}

INSTANTIATE_TEST_SUITE_P(Layouts, HeatmapTest,
                         ::testing::Values(HeatmapCase{"channels_last", 0}, HeatmapCase{"channels_first", 1}),
                         [](const ::testing::TestParamInfo<HeatmapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace recurrent_test
