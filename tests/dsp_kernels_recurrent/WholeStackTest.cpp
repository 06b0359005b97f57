// The recurrent and detection kernels reached the way a host reaches them: a host graph
// compiled by the plug-in (its checks, lowerings and weight merging) and run on the DSP
// library, compared with the double-precision references.
#include <gtest/gtest.h>

#include <random>

#include "EndToEnd.h"
#include "reference/DetectionReference.h"
#include "reference/RecurrentReference.h"

namespace kreo {
namespace e2e {
namespace {

// Scales of the 16-bit LSTM test alone; the other tests state their own. All three are powers of
// two, so products and casts between float and double stay exact. With zero point 128, input and
// output codes 0 to 255 cover -1 to 127/128; a 16-bit cell code covers -16 up to just under 16.
constexpr float kIoScale = 1.0f / 128;
constexpr float kWeightScale = 0.0078125f;
constexpr float kCellScale = 1.0f / 2048;

// Builds a one-operation graph whose weights and biases are constants, then feeds the same integer
// codes to the executor and to the double reference. The order is the one the other tests follow
// too: build, compile, set the request's inputs, execute, and only then read the outputs.
TEST_F(EndToEndTest, SixteenBitLstmStepMatchesTheReference) {
  const int batches = 2, inputSize = 5, units = 16;
  // A fixed seed repeats the same data from run to run with one standard library. The mapping done
  // by uniform_int_distribution is left to the library, so the codes may differ elsewhere; no
  // expectation depends on particular codes, since the reference receives the ones drawn here.
  std::mt19937 random(13);
  auto code = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  // The bias scale has to be the product of input and weight scales, 1/128 * 1/128 = 1/16384, so
  // that biases add directly to the weighted sums. The six empty members are filled further down
  // with exactly the codes given to the model.
  reference::Lstm16Case c{batches, inputSize, units, {kIoScale, 128}, {kWeightScale, 120},
                          static_cast<double>(kIoScale) * kWeightScale, kCellScale, {}, {}, {}, {}, {}, {}};
  GraphBuilder b;
  const uint32_t input = b.addOperand(OperandType::TENSOR_QUANT8, {2, 5}, kIoScale, 128);
  // Position gives each operand its role: input, four input weights, four recurrent weights, four
  // biases, previous cell, previous output, 15 in all. The loops below must push in that order,
  // and gate g must be the same index in the operand list and in the reference case.
  std::vector<uint32_t> ins = {input};
  c.inputWeights.resize(4);
  c.recurrentWeights.resize(4);
  c.bias.resize(4);
  for (int g = 0; g < 4; ++g) {
    for (int i = 0; i < units * inputSize; ++i) c.inputWeights[g].push_back(static_cast<uint8_t>(code(0, 255)));
    ins.push_back(b.addOperand(OperandType::TENSOR_QUANT8, {16, 5}, kWeightScale, 120).uint8Data(c.inputWeights[g]));
  }
  for (int g = 0; g < 4; ++g) {
    for (int i = 0; i < units * units; ++i) c.recurrentWeights[g].push_back(static_cast<uint8_t>(code(0, 255)));
    ins.push_back(b.addOperand(OperandType::TENSOR_QUANT8, {16, 16}, kWeightScale, 120).uint8Data(c.recurrentWeights[g]));
  }
  for (int g = 0; g < 4; ++g) {
    // At 1/16384 per code, 3000 is about 0.18, small beside the weighted sums, so the weights
    // still decide most of the result.
    for (int i = 0; i < units; ++i) c.bias[g].push_back(code(-3000, 3000));
    ins.push_back(b.addOperand(OperandType::TENSOR_INT32, {16}, static_cast<float>(c.biasScale), 0).int32Data(c.bias[g]));
  }
  const uint32_t cellIn = b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2, 16}, kCellScale, 0);
  const uint32_t outputIn = b.addOperand(OperandType::TENSOR_QUANT8, {2, 16}, kIoScale, 128);
  ins.push_back(cellIn);
  ins.push_back(outputIn);
  const uint32_t cellOut = b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2, 16}, kCellScale, 0);
  const uint32_t outputOut = b.addOperand(OperandType::TENSOR_QUANT8, {2, 16}, kIoScale, 128);
  b.addOperation(OperationType::QUANTIZED_16BIT_LSTM, ins, {cellOut, outputOut})
      .inputs({input, cellIn, outputIn})
      .outputs({cellOut, outputOut});
  const Model model = b.build();
  // An EXPECT, so that a wrong support level is reported and the compile below is still tried.
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  // An ASSERT, because the executor is dereferenced below and the test must stop here when
  // compilation gives none.
  ASSERT_NE(executor, nullptr);

  for (int i = 0; i < batches * inputSize; ++i) c.input.push_back(static_cast<uint8_t>(code(0, 255)));
  // 25000 codes are about 12.2 in real terms, which uses much of the cell's range of 16 while
  // leaving room for one step to add to it.
  for (int i = 0; i < batches * units; ++i) c.previousCell.push_back(static_cast<int16_t>(code(-25000, 25000)));
  for (int i = 0; i < batches * units; ++i) c.previousOutput.push_back(static_cast<uint8_t>(code(0, 255)));
  // Request indices follow the list given to inputs() above, not the operand positions of the
  // operation: the cell is request input 1 but operand 13.
  request().setInputValues<uint8_t>(0, c.input);
  request().setInputValues<int16_t>(1, c.previousCell);
  request().setInputValues<uint8_t>(2, c.previousOutput);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);

  const reference::Lstm16Result expected = reference::lstm16(c);
  const std::vector<int16_t> cell = request().outputValues<int16_t>(0);
  const std::vector<uint8_t> output = request().outputBytes(1);
  // Both sizes are checked before the loop, which indexes the outputs by the cell's size as well;
  // the two agree because each holds batches * units = 32 values.
  ASSERT_EQ(expected.cell.size(), cell.size());
  ASSERT_EQ(expected.output.size(), output.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    // One code of slack allows for fixed-point rounding: 1/2048 for the cell, 1/128 for the
    // output.
    EXPECT_NEAR(expected.cell[i], cell[i], 1) << i;
    EXPECT_NEAR(expected.output[i], output[i], 1) << i;
  }
}

TEST_F(EndToEndTest, AxisAlignedBoxTransformMatchesTheReference) {
  // Corners are x1, y1, x2, y2 in steps of 0.125, so the first box is (10, 20, 50, 60). The third
  // is (60, 70, 95, 99) and lies on an image 80 wide and 90 high, so it starts out crossing the
  // right and bottom edges.
  const std::vector<uint16_t> boxes = {80, 160, 400, 480, 0, 0, 244, 98, 480, 560, 760, 792};
  std::vector<uint8_t> deltas(3 * 8);
  // 53 is odd, so the 24 codes are all different and a mix-up of box, class or corner shows. Code
  // 17 at index 0 means 0.01 * (17 - 128) = -1.11.
  for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = static_cast<uint8_t>((i * 53 + 17) % 256);
  const std::vector<uint16_t> images = {800, 960, 720, 640};  // (height, width) of two images
  GraphBuilder b;
  const uint32_t rois = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {3, 4}, 0.125f, 0).uint16Data(boxes);
  const uint32_t delta = b.addOperand(OperandType::TENSOR_QUANT8, {3, 8}, 0.01f, 128);
  // Boxes 1 and 2 share image 1, so the kernel has to look the image up by this index and not by
  // the box's own position. imageOf below repeats the mapping for the reference and must change
  // with it.
  const uint32_t batch = b.addOperand(OperandType::TENSOR_INT32, {3}).int32Data({0, 1, 1});
  const uint32_t info = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {2, 2}, 0.125f, 0).uint16Data(images);
  // Each row holds four corners for each of two classes, so one input box yields two moved boxes.
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {3, 8}, 0.125f, 0);
  b.addOperation(OperationType::AXIS_ALIGNED_BBOX_TRANSFORM, {rois, delta, batch, info}, {out})
      .inputs({delta})
      .outputs({out});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, deltas);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);

  const std::vector<uint16_t> got = request().outputValues<uint16_t>(0);
  ASSERT_EQ(got.size(), 24u);
  const int imageOf[3] = {0, 1, 1};
  for (int r = 0; r < 3; ++r) {
    const reference::RealBox box{boxes[r * 4] * 0.125, boxes[r * 4 + 1] * 0.125, boxes[r * 4 + 2] * 0.125,
                                 boxes[r * 4 + 3] * 0.125};
    for (int c = 0; c < 2; ++c) {
      double d[4];
      // Deltas are laid out box, class, corner. For box 1, class 1, corner 0 the index is 8 + 4 =
      // 12, whose code is 653 % 256 = 141, giving 0.13.
      for (int j = 0; j < 4; ++j) d[j] = 0.01 * (deltas[r * 8 + c * 4 + j] - 128);
      const reference::RealBox moved =
          reference::transformBox(box, d, images[imageOf[r] * 2] * 0.125, images[imageOf[r] * 2 + 1] * 0.125);
      const double corners[4] = {moved.x1, moved.y1, moved.x2, moved.y2};
      // The reference corner is turned into code units but not rounded, so the slack of 1.0 has to
      // cover the kernel's final rounding of up to half a code as well as its arithmetic error.
      // One code is an eighth of a pixel.
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(corners[j] / 0.125, got[r * 8 + c * 4 + j], 1.0) << r << " " << c << " " << j;
    }
  }
}

TEST_F(EndToEndTest, RoiAlignMatchesTheReference) {
  const int height = 6, width = 8, channels = 2;
  std::vector<uint8_t> map(height * width * channels);
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
  // In real units the boxes are (2, 1, 15, 9) and (5, 0, 7, 12). At two image units per map cell
  // the second is one cell wide and spans all six rows, which gives a very different sampling
  // pattern from the first.
  const std::vector<uint16_t> boxes = {16, 8, 120, 72, 40, 0, 56, 96};  // image coordinates, 0.125
  GraphBuilder b;
  const uint32_t features = b.addOperand(OperandType::TENSOR_QUANT8, {1, 6, 8, 2}, 0.05f, 100);
  const uint32_t rois = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {2, 4}, 0.125f, 0).uint16Data(boxes);
  const uint32_t batch = b.addOperand(OperandType::TENSOR_INT32, {2}).int32Data({0, 0});
  // The shape is box, row, column, channel. Scale and zero point differ from the input's, so the
  // kernel must requantize: real 0 is code 100 going in and code 90 coming out.
  const uint32_t out = b.addOperand(OperandType::TENSOR_QUANT8, {2, 2, 3, 2}, 0.04f, 90);
  b.addOperation(OperationType::ROI_ALIGN,
                 {features, rois, batch, b.scalarInt32(2), b.scalarInt32(3), b.scalarFloat(2.0f),
                  b.scalarFloat(2.0f), b.scalarInt32(2), b.scalarInt32(0), b.scalarBool(false)},
                 {out})
      .inputs({features})
      .outputs({out});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, map);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);

  reference::FeatureMap m{1, height, width, channels, {}};
  // The reference pools real values, so the codes are converted with the input operand's own
  // parameters; code 11, the first one, becomes 0.05 * (11 - 100) = -4.45.
  for (uint8_t q : map) m.values.push_back(dequantizeValue(q, 0.05f, 100));
  std::vector<reference::RealBox> real;
  for (size_t i = 0; i < boxes.size(); i += 4) {
    real.push_back({boxes[i] * 0.125, boxes[i + 1] * 0.125, boxes[i + 2] * 0.125, boxes[i + 3] * 0.125});
  }
  // The batch indices and the scalars 2, 3, 2.0, 2.0, 2, 0 repeat those of the operation in the
  // same order; a change to either list has to be made in both.
  const std::vector<double> pooled = reference::roiAlign(m, real, {0, 0}, 2, 3, 2.0, 2.0, 2, 0);
  const std::vector<uint8_t> got = request().outputBytes(0);
  ASSERT_EQ(pooled.size(), got.size());
  // Here the reference is rounded to a code first, so the slack is one whole code between two
  // integers. The final false selects unsigned codes.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(quantizeReal(pooled[i], 0.04f, 90, false), got[i], 1) << i;
}

TEST_F(EndToEndTest, HeatmapMaxKeypointMatchesTheReference) {
  const int rois = 2, size = 5, keypoints = 2;
  std::vector<uint8_t> maps(rois * size * size * keypoints);
  for (int r = 0; r < rois; ++r)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        for (int k = 0; k < keypoints; ++k) {
          // Each map is a smooth bump whose centre falls between cells, for example x 2.4, y 1.6
          // for box 0, keypoint 0, so picking the largest cell alone would misplace the point. The
          // centre shifts with box and keypoint so that swapped maps are noticed, and its nearest
          // cell stays inside the border, with neighbours on each side.
          const double py = 1.6 + k + 0.3 * r, px = 2.4 - k;
          const double v = 4.0 * std::exp(-((y - py) * (y - py) + (x - px) * (x - px)) / 3.0);
          // The peak of 4.0 would be code 4 * 32 + 16 = 144, well below 255, so no bump is
          // flattened by saturation. At cell (2, 2) of the first map the value is about 3.595,
          // stored as 131.
          maps[((r * size + y) * size + x) * keypoints + k] = static_cast<uint8_t>(quantizeReal(v, 1.0f / 32, 16, false));
        }
  // The first box is 50 wide and 40 high, so a heatmap cell is 10 by 8 and a swap of the axes
  // would show; the second is 40 by 40 with its corner at (2, 30).
  const std::vector<uint16_t> boxes = {80, 80, 480, 400, 16, 240, 336, 560};
  GraphBuilder b;
  const uint32_t heat = b.addOperand(OperandType::TENSOR_QUANT8, {2, 5, 5, 2}, 1.0f / 32, 16);
  const uint32_t box = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {2, 4}, 0.125f, 0).uint16Data(boxes);
  const uint32_t scores = b.addOperand(OperandType::TENSOR_QUANT8, {2, 2}, 1.0f / 32, 16);
  // The shape is box, keypoint, then x before y, which the index at * 2 and at * 2 + 1 below
  // relies on.
  const uint32_t locations = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {2, 2, 2}, 0.125f, 0);
  b.addOperation(OperationType::HEATMAP_MAX_KEYPOINT, {heat, box, b.scalarBool(false)}, {scores, locations})
      .inputs({heat})
      .outputs({scores, locations});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, maps);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);

  const std::vector<uint8_t> gotScores = request().outputBytes(0);
  const std::vector<uint16_t> gotLocations = request().outputValues<uint16_t>(1);
  ASSERT_EQ(4u, gotScores.size());
  ASSERT_EQ(8u, gotLocations.size());
  for (int r = 0; r < rois; ++r)
    for (int k = 0; k < keypoints; ++k) {
      std::vector<double> map;
      // Keypoints are interleaved in the last dimension, so one keypoint's map is gathered with a
      // stride of keypoints. The reference starts from the rounded codes, not the exact bump,
      // since those are what the kernel sees.
      for (int i = 0; i < size * size; ++i) map.push_back(dequantizeValue(maps[(r * size * size + i) * keypoints + k], 1.0f / 32, 16));
      const reference::RealBox real{boxes[r * 4] * 0.125, boxes[r * 4 + 1] * 0.125, boxes[r * 4 + 2] * 0.125,
                                    boxes[r * 4 + 3] * 0.125};
      const reference::KeypointResult point = reference::keypoint(map, size, size, real);
      const int at = r * keypoints + k;
      EXPECT_NEAR(quantizeReal(point.score, 1.0f / 32, 16, false), gotScores[at], 1) << at;
      EXPECT_NEAR(point.x / 0.125, gotLocations[at * 2], 1.0) << at;
      EXPECT_NEAR(point.y / 0.125, gotLocations[at * 2 + 1], 1.0) << at;
    }
}

// Outputs whose count the host leaves unknown: a first run with no room reports the counts
// (output too small, with the shapes), a second one with that room gives the boxes.
TEST_F(EndToEndTest, BoxWithNmsLimitReportsTheSelectedCountAndBoxes) {
  // Each row of eight holds the class 0 corners, then the class 1 corners. For class 1, box 1 is
  // box 0 shifted by one unit in x and y, box 2 lies far away and box 3 equals box 0.
  const std::vector<uint16_t> boxes = {0, 0, 80, 80, 0,   0,   80,  80,  8, 8, 88, 88, 8, 8, 88, 88,
                                       0, 0, 80, 80, 400, 400, 480, 480, 0, 0, 80, 80, 0, 0, 80, 80};
  // Class 0 scores of 30 and 40 lie above the 0.1 threshold (about 0.12 and 0.16), so treating the
  // background as an ordinary class would raise the count and fail the checks below.
  const std::vector<uint8_t> scores = {10, 200, 20, 150, 30, 100, 40, 90};  // [box][class]
  GraphBuilder b;
  const uint32_t in = b.addOperand(OperandType::TENSOR_QUANT8, {4, 2}, 1.0f / 255, 0);
  const uint32_t rois = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {4, 8}, 0.125f, 0).uint16Data(boxes);
  const uint32_t split = b.addOperand(OperandType::TENSOR_INT32, {4}).int32Data({0, 0, 0, 0});
  const std::vector<uint32_t> ins = {in, rois, split, b.scalarFloat(0.1f), b.scalarInt32(10), b.scalarInt32(0),
                                     b.scalarFloat(0.5f), b.scalarFloat(1.0f), b.scalarFloat(0.0f)};
  // An extent of 0 marks the unknown count. In the boxes operand only the first extent is unknown;
  // the 4 corners are fixed.
  const uint32_t outScores = b.addOperand(OperandType::TENSOR_QUANT8, {0}, 1.0f / 255, 0);
  const uint32_t outBoxes = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {0, 4}, 0.125f, 0);
  const uint32_t outClasses = b.addOperand(OperandType::TENSOR_INT32, {0});
  const uint32_t outBatches = b.addOperand(OperandType::TENSOR_INT32, {0});
  b.addOperation(OperationType::BOX_WITH_NMS_LIMIT, ins, {outScores, outBoxes, outClasses, outBatches})
      .inputs({in})
      .outputs({outScores, outBoxes, outClasses, outBatches});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);
  request().setInputValues<uint8_t>(0, scores);

  // Class 1 only (class 0 is the background): box 1 and box 3 overlap box 0 too much.
  std::vector<reference::RealBox> real;
  std::vector<std::pair<int, double>> candidates;
  for (int i = 0; i < 4; ++i) {
    // Skips the four class 0 corners of row i.
    const uint16_t* c = &boxes[i * 8 + 4];
    real.push_back({c[0] * 0.125, c[1] * 0.125, c[2] * 0.125, c[3] * 0.125});
    candidates.push_back({i, scores[i * 2 + 1] / 255.0});
  }
  // Boxes 0 and 1 share 9 * 9 = 81 of a union of 119, an overlap of 0.68, above the limit of 0.5;
  // box 3 overlaps box 0 fully. Boxes 0 and 2 remain. The scalars 0, 0.5, 1.0 and 0.0 match the
  // last four of the operation, and -1 sets no cap.
  const auto kept = reference::suppressClass(candidates, real, 0, 0.5, 1.0, 0.0, -1);
  // The literal sizes further down assume two boxes, so the reference is checked before it is
  // used.
  ASSERT_EQ(2u, kept.size());

  ExecuteParameters params;
  ExecuteResult first;
  // This run must come before any output size is set, because it is the lack of room that makes
  // the executor return the shapes.
  ASSERT_EQ(executor->execute(&params, &first), vorn::tessel::RESULT_OUTPUT_INSUFFICIENT);
  ASSERT_EQ(4u, first.shapes().size());
  // Copies the dimensions into a plain vector so that they compare with a literal.
  auto extents = [&](size_t k) {
    const auto& d = first.shapes()[k].dimensions;
    return std::vector<uint32_t>(d.begin(), d.end());
  };
  EXPECT_EQ((std::vector<uint32_t>{2}), extents(0));
  EXPECT_EQ((std::vector<uint32_t>{2, 4}), extents(1));
  EXPECT_EQ((std::vector<uint32_t>{2}), extents(3));

  // Sizes are in bytes: 2 scores of one byte, 2 * 4 corners of two bytes, then 2 classes and 2
  // batch indices of four bytes each. The inputs set earlier serve the second run too.
  request().setOutputSize(0, 2).setOutputSize(1, 16).setOutputSize(2, 8).setOutputSize(3, 8);
  ExecuteResult second;
  ASSERT_EQ(executor->execute(&params, &second), vorn::tessel::RESULT_SUCCESS);
  const std::vector<uint8_t> gotScores = request().outputBytes(0);
  const std::vector<uint16_t> gotBoxes = request().outputValues<uint16_t>(1);
  ASSERT_EQ(2u, gotScores.size());
  ASSERT_EQ(8u, gotBoxes.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    EXPECT_NEAR(kept[k].second * 255.0, gotScores[k], 1.0) << k;
    // Exact equality holds here because suppression only selects boxes and does no arithmetic on
    // their corners. kept[k].first is the row in the original list, so box 2 is read from offset
    // 20.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(boxes[kept[k].first * 8 + 4 + j], gotBoxes[k * 4 + j]) << k;
  }
  EXPECT_EQ((std::vector<int32_t>{1, 1}), request().outputValues<int32_t>(2));
  EXPECT_EQ((std::vector<int32_t>{0, 0}), request().outputValues<int32_t>(3));
}

// With the batch split output and without it (the host may leave it out).
TEST_F(EndToEndTest, GenerateProposalsReportsTheCountAndBoxes) {
  // The whole graph is rebuilt for each case, since the number of outputs is part of the model. A
  // failed ASSERT in the first case ends the test without trying the second.
  for (const bool withBatchSplit : {true, false}) {
    SCOPED_TRACE(withBatchSplit ? "with the batch split" : "without the batch split");
    const uint32_t height = 3, width = 3, anchors = 2;
    std::vector<uint8_t> scores(height * width * anchors), deltas(height * width * anchors * 4);
    // 251 is prime and i stays below it, so the 18 scores are all different (31, 128, 225, 71 and
    // so on) and the ranking doesn't hang on how ties are broken.
    for (size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<uint8_t>((i * 97 + 31) % 251);
    // At scale 0.004 a delta code can reach only from -0.512 to 0.508, which keeps the moved boxes
    // comparable in size to their anchors.
    for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = static_cast<uint8_t>((i * 59 + 7) % 256);
    // The anchors are centred on the origin: (-6, -6, 6, 6) and the wider (-12, -4, 12, 4).
    const std::vector<int16_t> anchorCodes = {-48, -48, 48, 48, -96, -32, 96, 32};  // 0.125
    GraphBuilder b;
    const uint32_t inScores = b.addOperand(OperandType::TENSOR_QUANT8, {1, 3, 3, 2}, 1.0f / 255, 0);
    const uint32_t inDeltas = b.addOperand(OperandType::TENSOR_QUANT8, {1, 3, 3, 8}, 0.004f, 128);
    const uint32_t anchorBoxes =
        b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2, 4}, 0.125f, 0).int16Data(anchorCodes);
    const uint32_t image = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {1, 2}, 0.125f, 0).uint16Data({200, 240});
    const std::vector<uint32_t> ins = {inScores, inDeltas, anchorBoxes, image, b.scalarFloat(8.0f), b.scalarFloat(8.0f),
                                       b.scalarInt32(12), b.scalarInt32(5), b.scalarFloat(0.6f), b.scalarFloat(2.0f),
                                       b.scalarBool(false)};
    const uint32_t outScores = b.addOperand(OperandType::TENSOR_QUANT8, {0}, 1.0f / 255, 0);
    const uint32_t outBoxes = b.addOperand(OperandType::TENSOR_QUANT16_ASYMM, {0, 4}, 0.125f, 0);
    const uint32_t outBatches = b.addOperand(OperandType::TENSOR_INT32, {0});
    // The same list feeds the operation, the model outputs and the expected number of shapes, so
    // the three can't disagree when the last output is left out.
    const std::vector<uint32_t> outs = withBatchSplit ? std::vector<uint32_t>{outScores, outBoxes, outBatches}
                                                      : std::vector<uint32_t>{outScores, outBoxes};
    b.addOperation(OperationType::GENERATE_PROPOSALS, ins, outs).inputs({inScores, inDeltas}).outputs(outs);
    const Model model = b.build();
    EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
    ExecutorContext context;
    ExecutorHandle executor = compile(model, &context);
    ASSERT_NE(executor, nullptr);
    request().setInputValues<uint8_t>(0, scores).setInputValues<uint8_t>(1, deltas);

    // The reference: anchors moved to each position, deltas applied, clipped to 30 x 25, the 12
    // best kept, boxes under 2 dropped, then hard suppression up to 5.
    std::vector<reference::RealBox> boxes;
    std::vector<std::pair<int, double>> candidates;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        for (uint32_t a = 0; a < anchors; ++a) {
          // Follows the layout row, column, anchor of the score tensor; the four deltas of the
          // same anchor start at i * 4. Row 1, column 2, anchor 1 gives i = 11 and deltas from 44.
          const size_t i = (y * width + x) * anchors + a;
          // Positions are 8 units apart, matching the two 8.0 scalars. For i = 11 the anchor (-12,
          // -4, 12, 4) moves by (16, 8) to (4, 4, 28, 12).
          const reference::RealBox anchor{anchorCodes[a * 4] * 0.125 + x * 8.0, anchorCodes[a * 4 + 1] * 0.125 + y * 8.0,
                                          anchorCodes[a * 4 + 2] * 0.125 + x * 8.0, anchorCodes[a * 4 + 3] * 0.125 + y * 8.0};
          double d[4];
          for (int j = 0; j < 4; ++j) d[j] = dequantizeValue(deltas[i * 4 + j], 0.004f, 128);
          // The image height comes before the width. Boxes are appended in the order of i, so the
          // index stored in a candidate still finds its box after the sorting and removal below.
          boxes.push_back(reference::transformBox(anchor, d, 25.0, 30.0));
          candidates.push_back({static_cast<int>(i), scores[i] / 255.0});
        }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::pair<int, double>& p, const std::pair<int, double>& q) { return p.second > q.second; });
    // The cut from 18 to 12 comes before the size filter: a small box among the best 12 uses up
    // its place and isn't replaced by the 13th. Swapping the two steps could change which boxes
    // survive.
    candidates.resize(12);
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const std::pair<int, double>& p) {
                                      const reference::RealBox& r = boxes[p.first];
                                      // One short side is enough to drop a box. remove_if keeps
                                      // the remaining candidates in score order.
                                      return r.x2 - r.x1 < 2.0 || r.y2 - r.y1 < 2.0;
                                    }),
                     candidates.end());
    const auto kept = reference::suppressClass(candidates, boxes, 0, 0.6, 1.0, 0.0, 5);
    // With a single survivor, the comparison below would say nothing about the order of the
    // results.
    ASSERT_GT(kept.size(), 1u);
    const uint32_t count = static_cast<uint32_t>(kept.size());

    ExecuteParameters params;
    ExecuteResult first;
    ASSERT_EQ(executor->execute(&params, &first), vorn::tessel::RESULT_OUTPUT_INSUFFICIENT);
    ASSERT_EQ(outs.size(), first.shapes().size());
    EXPECT_EQ(count, first.shapes()[0].dimensions.at(0));
    EXPECT_EQ(count, first.shapes()[1].dimensions.at(0));
    // Byte sizes again: one byte per score and four 16-bit corners per box.
    request().setOutputSize(0, count).setOutputSize(1, count * 8);
    // Output 2 exists only in the model with the batch split; its entries are 32-bit.
    if (withBatchSplit) request().setOutputSize(2, count * 4);
    ExecuteResult second;
    ASSERT_EQ(executor->execute(&params, &second), vorn::tessel::RESULT_SUCCESS);
    const std::vector<uint8_t> gotScores = request().outputBytes(0);
    const std::vector<uint16_t> gotBoxes = request().outputValues<uint16_t>(1);
    ASSERT_EQ(count, gotScores.size());
    ASSERT_EQ(count * 4, gotBoxes.size());
    for (uint32_t k = 0; k < count; ++k) {
      // Comparing position by position checks the order of the proposals as well as their values.
      EXPECT_NEAR(kept[k].second * 255.0, gotScores[k], 1.0) << k;
      const reference::RealBox& r = boxes[kept[k].first];
      const double corners[4] = {r.x1, r.y1, r.x2, r.y2};
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(corners[j] / 0.125, gotBoxes[k * 4 + j], 1.0) << k << " " << j;
    }
    if (withBatchSplit) {
      // The graph has a single image, so each proposal belongs to batch 0.
      EXPECT_EQ(std::vector<int32_t>(count, 0), request().outputValues<int32_t>(2));
    }
  }
}

// A signed layer-normalized LSTM step with projection (every optional operand but the
// peepholes present), through the plug-in's 81-input lowering and the sign casts.
TEST_F(EndToEndTest, LayerNormalizedLstmStepMatchesTheReference) {
  const int batches = 2, inputSize = 3, units = 4, outputSize = 3;
  const float inScale = 1.0f / 64, weightScale = 1.0f / 128, normScale = 1.0f / 1024, biasScale = 1.0f / 4096;
  const float cellScale = 1.0f / 2048, stateScale = 1.0f / 128, hiddenScale = 1.0f / 128;
  std::mt19937 random(3);
  auto code = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  auto signedCodes = [&](size_t n) {
    std::vector<int8_t> v(n);
    for (auto& x : v) x = static_cast<int8_t>(code(-128, 127));
    return v;
  };
  // Output size comes before units here, the reverse of the declaration above. Both are ints, so a
  // swap would compile and only show up as wrong sizes.
  reference::LstmStepCase ref{batches, inputSize, outputSize, units, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0.0, 8.0};
  // This reference works on real values, unlike the 16-bit case that takes codes, so each tensor
  // is converted with the scale and zero point of its operand.
  auto reals = [](const std::vector<int8_t>& q, float scale, int zero) {
    std::vector<double> r;
    for (int8_t v : q) r.push_back(dequantizeValue(v, scale, zero));
    return r;
  };
  GraphBuilder b;
  const uint32_t input = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {2, 3}, inScale, 5);
  std::vector<uint32_t> ins = {input};
  for (int g = 0; g < 4; ++g) {
    const std::vector<int8_t> w = signedCodes(units * inputSize);
    ref.inputWeights.push_back(reals(w, weightScale, 0));
    ins.push_back(b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {4, 3}, weightScale, 0).int8Data(w));
  }
  for (int g = 0; g < 4; ++g) {
    const std::vector<int8_t> w = signedCodes(units * outputSize);
    ref.recurrentWeights.push_back(reals(w, weightScale, 0));
    ins.push_back(b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {4, 3}, weightScale, 0).int8Data(w));
  }
  // The omitted peepholes still take their three places; without them every later operand would
  // shift and be read in the wrong role.
  for (int k = 0; k < 3; ++k) ins.push_back(b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {4}, 1.0f, 0).omitted());
  ref.bias.resize(4);
  for (int g = 0; g < 4; ++g) {
    std::vector<int32_t> bias(units);
    for (auto& v : bias) v = code(-3000, 3000);
    for (int32_t v : bias) ref.bias[g].push_back(biasScale * v);
    ins.push_back(b.addOperand(OperandType::TENSOR_INT32, {4}, biasScale, 0).int32Data(bias));
  }
  const std::vector<int8_t> projection = signedCodes(outputSize * units);
  ref.projection = reals(projection, weightScale, 0);
  ins.push_back(b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {3, 4}, weightScale, 0).int8Data(projection));
  std::vector<int32_t> projectionBias(outputSize);
  for (auto& v : projectionBias) v = code(-1000, 1000);
  for (int32_t v : projectionBias) ref.projectionBias.push_back(biasScale * v);
  ins.push_back(b.addOperand(OperandType::TENSOR_INT32, {3}, biasScale, 0).int32Data(projectionBias));
  // The output state precedes the cell state in this operation, the opposite of the 16-bit LSTM
  // above. The request inputs below follow the same order.
  const uint32_t stateIn = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {2, 3}, stateScale, 0);
  const uint32_t cellIn = b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2, 4}, cellScale, 0);
  ins.push_back(stateIn);
  ins.push_back(cellIn);
  ref.norm.resize(4);
  for (int g = 0; g < 4; ++g) {
    std::vector<int16_t> norm(units);
    // These codes are gains of about 0.59 to 1.37, positive and around 1.
    for (auto& v : norm) v = static_cast<int16_t>(code(600, 1400));
    for (int16_t v : norm) ref.norm[g].push_back(normScale * v);
    ins.push_back(b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {4}, normScale, 0).int16Data(norm));
  }
  ins.push_back(b.scalarFloat(0.0f));  // no cell clip
  ins.push_back(b.scalarFloat(0.0f));  // no projection clip
  // One scale per gate for the values inside the normalization. The reference call isn't given
  // them, so rounding at this point is part of what the tolerance absorbs.
  for (int g = 0; g < 4; ++g) ins.push_back(b.scalarFloat(1.0f / 4096));
  // Zero point, then scale, of the hidden value before projection; the reference repeats both when
  // it rounds that value below.
  ins.push_back(b.scalarInt32(0));
  ins.push_back(b.scalarFloat(hiddenScale));
  const uint32_t stateOut = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {2, 3}, stateScale, 0);
  const uint32_t cellOut = b.addOperand(OperandType::TENSOR_QUANT16_SYMM, {2, 4}, cellScale, 0);
  const uint32_t output = b.addOperand(OperandType::TENSOR_QUANT8_SIGNED, {2, 3}, stateScale, 0);
  b.addOperation(OperationType::QUANTIZED_LSTM, ins, {stateOut, cellOut, output})
      .inputs({input, stateIn, cellIn})
      .outputs({stateOut, cellOut, output});
  const Model model = b.build();
  EXPECT_EQ(supportLevels(model), (std::vector<uint32_t>{0}));
  ExecutorContext context;
  ExecutorHandle executor = compile(model, &context);
  ASSERT_NE(executor, nullptr);

  const std::vector<int8_t> x = signedCodes(batches * inputSize), h = signedCodes(batches * outputSize);
  std::vector<int16_t> c(batches * units);
  for (auto& v : c) v = static_cast<int16_t>(code(-5000, 5000));
  // The input is the only tensor here with a nonzero zero point, so 5 must match its operand: code
  // 5 stands for real 0.
  ref.input = reals(x, inScale, 5);
  ref.outputState = reals(h, stateScale, 0);
  for (int16_t v : c) ref.cellState.push_back(cellScale * v);
  request().setInputValues<int8_t>(0, x).setInputValues<int8_t>(1, h).setInputValues<int16_t>(2, c);
  ExecuteParameters params;
  ExecuteResult result;
  ASSERT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_SUCCESS);

  const reference::LstmStepResult step = reference::lstmStep(ref, cellScale);
  std::vector<double> hidden;
  // The hidden value is rounded to signed codes and back because the operation quantizes it before
  // projecting. For example 0.3 becomes 38.4, then code 38, then 0.296875. Projecting the
  // unrounded value would add errors the kernel doesn't make, summed over four units.
  for (double v : step.hidden) hidden.push_back(dequantizeValue(quantizeReal(v, hiddenScale, 0, true), hiddenScale, 0));
  const std::vector<double> projected = reference::project(ref, hidden);
  const std::vector<int8_t> gotState = request().outputValues<int8_t>(0);
  const std::vector<int16_t> gotCell = request().outputValues<int16_t>(1);
  const std::vector<int8_t> gotOutput = request().outputValues<int8_t>(2);
  ASSERT_EQ(projected.size(), gotState.size());
  ASSERT_EQ(step.cell.size(), gotCell.size());
  for (size_t i = 0; i < gotCell.size(); ++i) EXPECT_NEAR(step.cell[i] / cellScale, gotCell[i], 1.0) << i;
  for (size_t i = 0; i < gotState.size(); ++i) {
    EXPECT_NEAR(quantizeReal(projected[i], stateScale, 0, true), gotState[i], 1) << i;
    // The state and the output carry the same projected result with the same scale, so they must
    // match exactly, with no slack.
    EXPECT_EQ(gotState[i], gotOutput[i]) << i;
  }
}

}  // namespace
}  // namespace e2e
}  // namespace kreo
