// Box selection with suppression and region proposals: outputs whose counts depend on the
// data. The node's outputs are planned for more boxes than are selected; each output record
// reports the extents actually filled. Selected boxes come by class, then by score within a
// class, as the host orders them; equal scores within a class by box index, and at a batch's
// limit equal scores keep the lower class first, in both the kernels and the references, so
// results compare exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "KernelRun.h"
#include "reference/DetectionReference.h"

namespace recurrent_test {
namespace {

using namespace vorn::tessel::kreo;
using reference::RealBox;

// Runs the box selection and region proposal nodes on small generated scenes and compares what
// they keep with plain reference loops written here around a shared suppression routine. Each test
// builds quantized constants, runs the node, and then reads both the data and the extents in the
// output records, since the number of kept boxes is a result in itself. Box coordinates are 16-bit
// codes and scores 8-bit codes, and the references work on their real values. Other tests pin down
// ordering, empty results, unknown counts and refusals.
constexpr double kBoxStep = 0.125;
// The largest coordinate a 16-bit code can hold, 65535 / 8 = 8191.875; it is passed to the nodes
// as the top of the box range.
constexpr float kBoxRangeMax = static_cast<float>(65535 * kBoxStep);
constexpr double kScoreScale = 1.0 / 255;  // scores in [0, 1]

// Rounds to the nearest eighth and clamps to what 16 bits hold: 50.5 becomes 404, and a negative
// coordinate becomes 0 instead of wrapping.
uint16_t boxCode(double real) {
  const long q = std::lround(real / kBoxStep);
  return static_cast<uint16_t>(std::min(65535L, std::max(0L, q)));
}

// Reads four consecutive codes in the order x1, y1, x2, y2, so the pointer must be at the start of
// a box.
RealBox realBox(const uint16_t* codes) {
  return {codes[0] * kBoxStep, codes[1] * kBoxStep, codes[2] * kBoxStep, codes[3] * kBoxStep};
}

// ---- Box selection ---------------------------------------------------------------------------

struct NmsCase {
  const char* name;
  // 0 is hard, 1 linear and 2 gaussian suppression, as the cases below use them.
  int32_t kind;
  // The most boxes kept per batch, over its classes together; a negative value means no limit.
  int32_t limit;
  float iouThreshold, sigma, softThreshold;
};

void PrintTo(const NmsCase& c, std::ostream* os) { *os << c.name; }

// Room for 8 * 3 = 24 boxes is more than can be selected: class 0 is skipped, which leaves at most
// 16.
constexpr uint32_t kBoxes = 8, kClasses = 3, kRoom = 24;

// The rows of the three lists describe the same boxes, so their lengths must agree. A box has its
// own coordinates for each class.
struct NmsInputs {
  std::vector<uint8_t> scores;   // [box][class]
  std::vector<uint16_t> boxes;   // [box][class][4]
  std::vector<int32_t> batch;
  float scoreThreshold = 0.1f;
};

// Clusters of overlapping boxes per class, in two batches; scores are distinct per class.
NmsInputs nmsInputs() {
  NmsInputs in;
  std::mt19937 random(17);
  // Shuffling all 256 codes and taking the first 24 gives scores without duplicates, so ties
  // cannot decide the order in the cases built on this data.
  std::vector<int> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = i;
  std::shuffle(codes.begin(), codes.end(), random);
  for (uint32_t b = 0; b < kBoxes; ++b) {
    for (uint32_t c = 0; c < kClasses; ++c) {
      in.scores.push_back(static_cast<uint8_t>(codes[b * kClasses + c]));
      // Boxes are 20 by 16, and even and odd ones sit 40 apart. Box 3 in class 1 has shift 9 + 1.5
      // = 10.5 and cluster 40, giving (50.5, 45.25, 70.5, 61.25). Two boxes of one cluster in one
      // batch are shifted by 6 and 3, so they share 14 * 13 = 182 of a union of 458, an overlap
      // near 0.397. The coordinates are all multiples of 0.125, so coding loses nothing.
      const double shift = (b % 4) * 3.0 + c * 1.5, cluster = (b % 2) * 40.0;
      for (double v : {cluster + shift, cluster + shift / 2, cluster + shift + 20, cluster + shift / 2 + 16}) {
        in.boxes.push_back(boxCode(v));
      }
    }
  }
  // The first four boxes are batch 0 and the last four batch 1, so each batch holds two boxes of
  // each cluster.
  in.batch = {0, 0, 0, 0, 1, 1, 1, 1};
  return in;
}

// Works batch by batch: suppress each class on its own, cut to the limit over the classes
// together, then put the survivors in output order. The limit is applied after suppression, so a
// suppressed box never takes a place.
std::vector<reference::Kept> nmsReference(const NmsInputs& in, const NmsCase& c) {
  std::vector<reference::Kept> all;
  for (int batch : {0, 1}) {
    std::vector<reference::Kept> kept;
    // Class 0 is left out of the selection, so its scores and boxes never reach the result.
    for (uint32_t cls = 1; cls < kClasses; ++cls) {
      std::vector<RealBox> boxes(kBoxes);
      std::vector<std::pair<int, double>> candidates;
      for (uint32_t b = 0; b < kBoxes; ++b) {
        const double score = in.scores[b * kClasses + cls] * kScoreScale;
        // A score has to be above the threshold, not equal to it. At 0.1, code 25 (0.098) is
        // dropped and code 26 (0.102) stays.
        if (in.batch[b] != batch || score <= in.scoreThreshold) continue;
        // Stored under the box's own index, because the candidates refer to boxes by that index;
        // the slots of skipped boxes stay unused.
        boxes[b] = realBox(&in.boxes[(b * kClasses + cls) * 4]);
        candidates.push_back({static_cast<int>(b), score});
      }
      // The last argument, -1, asks for no limit per class. The returned score is the one after
      // suppression, and it is what the limit and the final order use.
      for (const auto& k : reference::suppressClass(candidates, boxes, c.kind, c.iouThreshold, c.sigma,
                                                    c.softThreshold, -1)) {
        kept.push_back({k.first, static_cast<int>(cls), batch, k.second});
      }
    }
    if (c.limit >= 0 && kept.size() > static_cast<size_t>(c.limit)) {
      // The list is still grouped by ascending class here, so a stable sort keeps the lower class
      // first among equal scores, and the cut then drops the higher class.
      std::stable_sort(kept.begin(), kept.end(),
                       [](const reference::Kept& a, const reference::Kept& b) { return a.score > b.score; });
      kept.resize(c.limit);
    }
    // Sorting for the cut mixed the classes, so they are grouped again. Stability leaves equal
    // scores of a class in the order they already had.
    std::stable_sort(kept.begin(), kept.end(), [](const reference::Kept& a, const reference::Kept& b) {
      return a.cls != b.cls ? a.cls < b.cls : a.score > b.score;
    });
    all.insert(all.end(), kept.begin(), kept.end());
  }
  return all;
}

// Builds and runs one selection node. The room value is the box count written into the output
// descriptors, and 0 leaves it open. The input shapes are fixed at kBoxes rows, so the data must
// come from nmsInputs or match its size.
NodeRun runNms(osprin_nn_handle handle, const NmsInputs& in, const NmsCase& c, uint32_t room) {
  GraphBuilder g(handle);
  const std::vector<osprin_nn_input> inputs = {
      constantOf(g, 1, 1, kBoxes, kClasses, in.scores), constantOf(g, 1, 1, kBoxes, 4 * kClasses, in.boxes),
      constantOf(g, 1, 1, 1, kBoxes, in.batch), g.scalar(in.scoreThreshold), int32Of(g, c.limit),
      int32Of(g, c.kind), g.scalar(c.iouThreshold), g.scalar(c.sigma), g.scalar(c.softThreshold),
      g.scalar(0.0f), g.scalar(1.0f), g.scalar(0.0f), g.scalar(kBoxRangeMax)};
  // Node outputs: scores, boxes, classes, batch indices, then the two ranges.
  const std::vector<osprin_nn_output> outputs = {
      dsptest::descriptor(1, 1, 1, room, 1), dsptest::descriptor(1, 1, room, 4, 2),
      dsptest::descriptor(1, 1, 1, room, 4), dsptest::descriptor(1, 1, 1, room, 4),
      dsptest::rangeDescriptor(), dsptest::rangeDescriptor(), dsptest::rangeDescriptor(),
      dsptest::rangeDescriptor()};
  return runNode(handle, g, OP_QuantizedBoxWithNmsLimit_8, inputs, outputs);
}

class BoxWithNmsTest : public dsptest::DspTest, public ::testing::WithParamInterface<NmsCase> {};

TEST_P(BoxWithNmsTest, SelectsWhatTheReferenceSelectsAndReportsTheCount) {
  const NmsInputs in = nmsInputs();
  const NodeRun run = runNms(handle_, in, GetParam(), kRoom);
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;
  ASSERT_EQ(0u, run.runStatus);
  const std::vector<reference::Kept> expected = nmsReference(in, GetParam());
  // An empty expectation would let the comparison loop pass without checking a box.
  ASSERT_GT(expected.size(), 0u);
  // Staying below the planned room means a record that merely repeated the planned extent would
  // fail the count checks.
  ASSERT_LT(expected.size(), kRoom);
  const uint32_t count = static_cast<uint32_t>(expected.size());
  EXPECT_EQ(count, run.outputs[0].record.depth);
  // Boxes are laid out one per row, so their count is in the width, while the other three lists
  // hold it in the depth.
  EXPECT_EQ(count, run.outputs[1].record.width);
  EXPECT_EQ(4u, run.outputs[1].record.depth);
  EXPECT_EQ(count, run.outputs[2].record.depth);
  EXPECT_EQ(count, run.outputs[3].record.depth);
  const std::vector<uint8_t> scores = run.outputs[0].as<uint8_t>();
  const std::vector<uint16_t> boxes = run.outputs[1].as<uint16_t>();
  const std::vector<int32_t> classes = run.outputs[2].as<int32_t>();
  const std::vector<int32_t> batches = run.outputs[3].as<int32_t>();
  // These sizes are asserted because the loop below indexes the vectors up to count.
  ASSERT_EQ(count, scores.size());
  ASSERT_EQ(4 * count, boxes.size());
  for (uint32_t k = 0; k < count; ++k) {
    const reference::Kept& e = expected[k];
    EXPECT_EQ(e.cls, classes[k]) << k;
    EXPECT_EQ(e.batch, batches[k]) << k;
    // Soft kinds lower scores, so the node's rounding may differ from the real value by up to one
    // code.
    EXPECT_NEAR(e.score / kScoreScale, scores[k], 1.0) << k;
    // Coordinates are copies of the selected input box for that class, so they must match exactly.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(in.boxes[(e.box * kClasses + e.cls) * 4 + j], boxes[k * 4 + j]) << k;
  }
  EXPECT_FLOAT_EQ(1.0f, run.outputs[5].scalar());
  EXPECT_FLOAT_EQ(kBoxRangeMax, run.outputs[7].scalar());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BoxWithNmsTest,
    ::testing::Values(NmsCase{"hard", 0, -1, 0.4f, 1.0f, 0.0f}, NmsCase{"hard_two_per_batch", 0, 2, 0.4f, 1.0f, 0.0f},
                      NmsCase{"linear", 1, -1, 0.3f, 1.0f, 0.2f}, NmsCase{"gaussian", 2, -1, 0.0f, 0.5f, 0.25f},
                      NmsCase{"gaussian_three_per_batch", 2, 3, 0.0f, 0.3f, 0.05f}),
    [](const ::testing::TestParamInfo<NmsCase>& info) { return std::string(info.param.name); });

class BoxWithNmsEdges : public dsptest::DspTest {};

// Four far-apart boxes (no suppression) in one batch, classes 1 and 2 scored so that class 2
// holds the best and the worst scores. The output comes by class, then by score; with a limit
// the best scores of the batch stay and still come by class. Equal scores: within a class the
// lower box first; at the limit the lower class is kept.
TEST_F(BoxWithNmsEdges, KeptBoxesComeByClassThenByScore) {
  struct Order {
    const char* name;
    int32_t limit;
    std::vector<uint8_t> scores;  // [box][class 0, 1, 2]
    std::vector<std::pair<int32_t, int32_t>> expected;  // (class, box)
  };
  // In limit_three the best scores are 250 and 240 from class 2 and 200 from class 1; these three
  // stay, and class 1 is still listed first. In equal_scores_at_the_limit, 200 is kept and the two
  // 80s compete for the last place, which goes to class 1.
  const Order cases[] = {
      {"no_limit", -1, {0, 100, 250, 0, 200, 30, 0, 150, 240, 0, 50, 20},
       {{1, 1}, {1, 2}, {1, 0}, {1, 3}, {2, 0}, {2, 2}, {2, 1}, {2, 3}}},
      {"limit_three", 3, {0, 100, 250, 0, 200, 30, 0, 150, 240, 0, 50, 20}, {{1, 1}, {2, 0}, {2, 2}}},
      {"limit_above_count", 9, {0, 100, 250, 0, 200, 30, 0, 150, 240, 0, 50, 20},
       {{1, 1}, {1, 2}, {1, 0}, {1, 3}, {2, 0}, {2, 2}, {2, 1}, {2, 3}}},
      {"equal_scores_in_a_class", -1, {0, 90, 0, 0, 120, 0, 0, 90, 0, 0, 90, 0}, {{1, 1}, {1, 0}, {1, 2}, {1, 3}}},
      {"equal_scores_at_the_limit", 2, {0, 0, 200, 0, 80, 0, 0, 0, 80, 0, 0, 0}, {{1, 1}, {2, 0}}},
  };
  for (const Order& c : cases) {
    SCOPED_TRACE(c.name);
    NmsInputs in;
    in.scores = c.scores;
    for (uint32_t b = 0; b < 4; ++b) {
      for (uint32_t cls = 0; cls < kClasses; ++cls) {
        // Boxes are 10 wide and start 50 apart, so none overlap and only scores and the limit
        // decide the result.
        const double x = b * 50.0;
        for (double v : {x, x, x + 10, x + 10}) in.boxes.push_back(boxCode(v));
      }
    }
    in.batch = {0, 0, 0, 0};
    GraphBuilder g(handle_);
    const std::vector<osprin_nn_input> inputs = {
        constantOf(g, 1, 1, 4, kClasses, in.scores), constantOf(g, 1, 1, 4, 4 * kClasses, in.boxes),
        constantOf(g, 1, 1, 1, 4, in.batch), g.scalar(0.05f), int32Of(g, c.limit), int32Of(g, 0),
        g.scalar(0.5f), g.scalar(1.0f), g.scalar(0.0f), g.scalar(0.0f), g.scalar(1.0f),
        g.scalar(0.0f), g.scalar(kBoxRangeMax)};
    // Room for 8 is four boxes times the two classes that can be selected.
    const std::vector<osprin_nn_output> outputs = {
        dsptest::descriptor(1, 1, 1, 8, 1), dsptest::descriptor(1, 1, 8, 4, 2),
        dsptest::descriptor(1, 1, 1, 8, 4), dsptest::descriptor(1, 1, 1, 8, 4),
        dsptest::rangeDescriptor(), dsptest::rangeDescriptor(), dsptest::rangeDescriptor(),
        dsptest::rangeDescriptor()};
    const NodeRun run = runNode(handle_, g, OP_QuantizedBoxWithNmsLimit_8, inputs, outputs);
    ASSERT_EQ(0, run.status) << run.log;
    ASSERT_EQ(0u, run.runStatus) << run.log;
    // The expected tensors are picked out of the inputs by (class, box). Hard suppression without
    // overlap changes no score, so codes can be compared exactly.
    std::vector<uint8_t> scores;
    std::vector<uint16_t> boxes;
    std::vector<int32_t> classes;
    for (const auto& [cls, box] : c.expected) {
      scores.push_back(c.scores[box * kClasses + cls]);
      for (int j = 0; j < 4; ++j) boxes.push_back(in.boxes[(box * kClasses + cls) * 4 + j]);
      classes.push_back(cls);
    }
    EXPECT_EQ(scores, run.outputs[0].as<uint8_t>());
    EXPECT_EQ(boxes, run.outputs[1].as<uint16_t>());
    EXPECT_EQ(classes, run.outputs[2].as<int32_t>());
    EXPECT_EQ(std::vector<int32_t>(c.expected.size(), 0), run.outputs[3].as<int32_t>());
  }
}

// Hard suppression keeps fewer boxes than soft suppression with a low floor on the same data,
// so the kinds are told apart.
TEST_F(BoxWithNmsEdges, SoftSuppressionKeepsMoreBoxesThanHard) {
  const NmsInputs in = nmsInputs();
  // The two boxes of a cluster overlap by about 0.397, which is above 0.3, so hard suppression
  // removes the weaker one. The gaussian run only lowers its score, and the floor of 0.01 is low
  // enough to keep more.
  const NodeRun hard = runNms(handle_, in, NmsCase{"h", 0, -1, 0.3f, 1.0f, 0.0f}, kRoom);
  const NodeRun soft = runNms(handle_, in, NmsCase{"g", 2, -1, 0.3f, 0.5f, 0.01f}, kRoom);
  ASSERT_EQ(0, hard.status) << hard.log;
  ASSERT_EQ(0, soft.status) << soft.log;
  EXPECT_LT(hard.outputs[0].record.depth, soft.outputs[0].record.depth);
}

TEST_F(BoxWithNmsEdges, NoScoreAboveTheThresholdGivesEmptyOutputs) {
  NmsInputs in = nmsInputs();
  // Code 255 is a score of exactly 1.0, and a score must be above the threshold, so nothing can be
  // selected.
  in.scoreThreshold = 1.0f;
  const NodeRun run = runNms(handle_, in, NmsCase{"h", 0, -1, 0.4f, 1.0f, 0.0f}, kRoom);
  ASSERT_EQ(0, run.status) << run.log;
  // Selecting nothing is a normal result, not a failed run; the data lists must then report no
  // elements and no valid bytes.
  EXPECT_EQ(0u, run.runStatus);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(0u, run.outputs[k].elements()) << k;
    EXPECT_EQ(0u, run.outputs[k].record.data_valid_len) << k;
  }
}

// Outputs described with no boxes leave the count to the data: the node plans for the most it
// can select and the records report what it did select.
TEST_F(BoxWithNmsEdges, OutputsDescribedWithoutACountGetTheSelectedCount) {
  const NmsInputs in = nmsInputs();
  const NmsCase c{"h", 0, 2, 0.4f, 1.0f, 0.0f};
  // The room of 0 makes the box extents in the descriptors zero.
  const NodeRun run = runNms(handle_, in, c, 0);
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;
  const std::vector<reference::Kept> expected = nmsReference(in, c);
  ASSERT_EQ(4u, expected.size());  // two per batch
  EXPECT_EQ(4u, run.outputs[0].record.depth);
  EXPECT_EQ(4u, run.outputs[1].record.width);
  EXPECT_EQ(4u, run.outputs[3].record.depth);
  // The boxes of batch 0 come before those of batch 1, two of each.
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 1}), run.outputs[3].as<int32_t>());
}

// A node reading a list whose count is left to the data (the plug-in dequantizes and
// requantizes such outputs) follows the count selected at each run.
TEST_F(BoxWithNmsEdges, NodesAfterAnUnknownCountFollowTheSelectedCount) {
  const NmsInputs in = nmsInputs();
  const NmsCase c{"h", 0, 1, 0.4f, 1.0f, 0.0f};
  GraphBuilder g(handle_);
  const std::vector<osprin_nn_input> inputs = {
      constantOf(g, 1, 1, kBoxes, kClasses, in.scores), constantOf(g, 1, 1, kBoxes, 4 * kClasses, in.boxes),
      constantOf(g, 1, 1, 1, kBoxes, in.batch), g.scalar(in.scoreThreshold), int32Of(g, c.limit),
      int32Of(g, c.kind), g.scalar(c.iouThreshold), g.scalar(c.sigma), g.scalar(c.softThreshold),
      g.scalar(0.0f), g.scalar(1.0f), g.scalar(0.0f), g.scalar(kBoxRangeMax)};
  // The four data lists have a zero extent where the count belongs; the four ranges after them
  // keep their usual descriptors.
  std::vector<osprin_nn_output> outputs = {
      dsptest::descriptor(1, 1, 1, 0, 1), dsptest::descriptor(1, 1, 0, 4, 2), dsptest::descriptor(1, 1, 1, 0, 4),
      dsptest::descriptor(1, 1, 1, 0, 4)};
  for (int k = 0; k < 4; ++k) outputs.push_back(dsptest::rangeDescriptor());
  const uint32_t nms = g.node(OP_QuantizedBoxWithNmsLimit_8, inputs, outputs);
  // The second node reads the scores and their range, outputs 0, 4 and 5 of the selection. Its own
  // descriptor leaves the depth at 0, since its count is known only once the first node has run.
  const NodeRun run =
      runNode(handle_, g, OP_Dequantize, {{nms, 0}, {nms, 4}, {nms, 5}}, {dsptest::descriptor(1, 1, 1, 0, 4)});
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;
  const std::vector<reference::Kept> expected = nmsReference(in, c);
  ASSERT_EQ(2u, expected.size());  // one per batch
  EXPECT_EQ(2u, run.outputs[0].record.depth);
  const std::vector<float> reals = run.outputs[0].as<float>();
  ASSERT_EQ(2u, reals.size());
  // One score step is allowed, because the dequantized value can only be as fine as the 8-bit code
  // it came from.
  for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(expected[k].score, reals[k], kScoreScale) << k;
}

// A descriptor of no elements is a count left to the data only where the operation's count
// depends on the data: elsewhere it is still a mismatch.
TEST_F(BoxWithNmsEdges, EmptyDescriptorOfAFixedShapeIsStillRefused) {
  GraphBuilder g(handle_);
  const std::vector<uint8_t> data(4, 1);
  // Four input elements fix the output at four, so a depth of 0 contradicts the shape and is
  // refused at prepare.
  const NodeRun run = runNode(handle_, g, OP_Dequantize,
                              {constantOf(g, 1, 1, 1, 4, data), g.scalar(0.0f), g.scalar(1.0f)},
                              {dsptest::descriptor(1, 1, 1, 0, 4)});
  EXPECT_EQ(5, run.prepareStatus);
  EXPECT_NE(std::string::npos, run.log.find("but the descriptor says")) << run.log;
}

// More selected boxes than the outputs were planned for fail the run instead of being cut.
TEST_F(BoxWithNmsEdges, MoreBoxesThanPlannedFailTheRun) {
  // With an overlap threshold of 0.99 nothing in this data is suppressed, so more than the 3
  // planned boxes are left.
  const NodeRun run = runNms(handle_, nmsInputs(), NmsCase{"h", 0, -1, 0.99f, 1.0f, 0.0f}, 3);
  // The call itself returns 0; the failure shows up in runStatus and in the log, so a caller has
  // to look at both values.
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(9u, run.runStatus);
  EXPECT_NE(std::string::npos, run.log.find("have room for 3")) << run.log;
}

TEST_F(BoxWithNmsEdges, UnknownSuppressionKindIsRefusedAtPrepare) {
  // Kinds 0 to 2 are the ones in use, so 3 is the first unknown one. The refusal comes before any
  // run.
  const NodeRun run = runNms(handle_, nmsInputs(), NmsCase{"x", 3, -1, 0.5f, 1.0f, 0.0f}, kRoom);
  EXPECT_EQ(5, run.prepareStatus);
  EXPECT_NE(std::string::npos, run.log.find("suppression kind 3")) << run.log;
}

// ---- Region proposals --------------------------------------------------------------------------

struct ProposalCase {
  const char* name;
  // Limits per batch: how many of the best scores enter suppression, and how many boxes may leave
  // it. In both, 0 means no limit.
  int32_t before, after;
  // The minimum size is in real box units, not codes, and applies to width and height alike.
  float iouThreshold, minSize;
  bool batchIndices = true;  // the batch index output, which a caller may leave out
};

void PrintTo(const ProposalCase& c, std::ostream* os) { *os << c.name; }

class ProposalTest : public dsptest::DspTest, public ::testing::WithParamInterface<ProposalCase> {};

// There are 2 * 3 * 4 * 2 = 48 anchor positions over both batches, so room for 64 cannot run out
// even when every box is kept.
constexpr uint32_t kBatches = 2, kHeight = 3, kWidth = 4, kAnchors = 2, kProposalRoom = 64;
constexpr float kDeltaMin = -0.5f, kDeltaMax = 0.5f;
// Distance between neighbouring grid cells in real box units, used for both x and y.
constexpr float kStride = 8.0f;

TEST_P(ProposalTest, MatchesTheReferenceAndReportsTheCount) {
  const ProposalCase& c = GetParam();
  const uint32_t positions = kBatches * kHeight * kWidth * kAnchors;
  std::mt19937 random(29);
  std::vector<uint8_t> scores(positions), deltas(positions * 4);
  for (auto& s : scores) s = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(random));
  for (auto& d : deltas) d = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(random));
  // Signed, since anchors are centred on the origin: the first is -8..8 both ways, 16 by 16, and
  // the second is -16..16 by -6..6, 32 by 12.
  const std::vector<int16_t> anchors = {-64, -64, 64, 64, -128, -48, 128, 48};  // codes of 0.125
  // Two size values per batch, and they differ between the batches, so using the wrong batch's
  // size would change the boxes.
  const std::vector<uint16_t> images = {boxCode(24), boxCode(32), boxCode(20), boxCode(30)};

  GraphBuilder g(handle_);
  const std::vector<osprin_nn_input> inputs = {
      constantOf(g, kBatches, kHeight, kWidth, kAnchors, scores), g.scalar(0.0f), g.scalar(1.0f),
      constantOf(g, kBatches, kHeight, kWidth, 4 * kAnchors, deltas), g.scalar(kDeltaMin), g.scalar(kDeltaMax),
      constantOf(g, 1, 1, kAnchors, 4, anchors), g.scalar(-4096.0f), g.scalar(static_cast<float>(32767 * kBoxStep)),
      constantOf(g, 1, 1, kBatches, 2, images), g.scalar(0.0f), g.scalar(kBoxRangeMax),
      g.scalar(kStride), g.scalar(kStride), int32Of(g, c.before), int32Of(g, c.after),
      g.scalar(c.iouThreshold), g.scalar(c.minSize)};
  const std::vector<osprin_nn_output> outputs = {
      dsptest::descriptor(1, 1, 1, kProposalRoom, 1), dsptest::rangeDescriptor(), dsptest::rangeDescriptor(),
      dsptest::descriptor(1, 1, kProposalRoom, 4, 2), dsptest::rangeDescriptor(), dsptest::rangeDescriptor(),
      dsptest::descriptor(1, 1, 1, kProposalRoom, 4)};
  // Leaving out the batch indices means passing one descriptor fewer, which works because that
  // output is the last one.
  const NodeRun run = runNode(handle_, g, OP_QuantizedGenerateProposals_8, inputs,
                              c.batchIndices ? outputs : std::vector<osprin_nn_output>(
                                                             outputs.begin(), outputs.end() - 1));
  ASSERT_EQ(0, run.prepareStatus) << run.log;
  ASSERT_EQ(0, run.status) << run.log;

  const double deltaScale = (kDeltaMax - kDeltaMin) / 255.0;
  // 0.5 / (1/255) is 127.5 and rounds to 128, so code 128 is a delta of exactly 0 and code 0 is
  // -128/255, about -0.502 and not -0.5.
  const int deltaZero = static_cast<int>(std::lround(-kDeltaMin / deltaScale));
  std::vector<uint8_t> expectedScores;
  std::vector<uint16_t> expectedBoxes;
  std::vector<int32_t> expectedBatches;
  for (uint32_t b = 0; b < kBatches; ++b) {
    std::vector<RealBox> boxes;
    std::vector<std::pair<int, double>> candidates;
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x)
        for (uint32_t a = 0; a < kAnchors; ++a) {
          // Follows the batch, height, width, anchor layout of the score tensor; the last position
          // is ((1 * 3 + 2) * 4 + 3) * 2 + 1 = 47. The delta tensor has four values for each such
          // index.
          const size_t i = ((b * kHeight + y) * kWidth + x) * kAnchors + a;
          // Moves the anchor to its grid cell. At x = 2, y = 1 the first anchor (-8, -8, 8, 8)
          // becomes (8, 0, 24, 16).
          const RealBox anchor{anchors[a * 4] * kBoxStep + x * kStride, anchors[a * 4 + 1] * kBoxStep + y * kStride,
                               anchors[a * 4 + 2] * kBoxStep + x * kStride, anchors[a * 4 + 3] * kBoxStep + y * kStride};
          double d[4];
          for (int j = 0; j < 4; ++j) d[j] = deltaScale * (deltas[i * 4 + j] - deltaZero);
          boxes.push_back(reference::transformBox(anchor, d, images[b * 2] * kBoxStep, images[b * 2 + 1] * kBoxStep));
          // The index is local to this batch's box list, which starts empty for each batch, so it
          // is not the tensor position i.
          candidates.push_back({static_cast<int>(boxes.size() - 1), scores[i] * kScoreScale});
        }
    // Random 8-bit scores can repeat, so the sort is stable and equal scores stay in grid order;
    // otherwise the cut below could keep different boxes.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::pair<int, double>& p, const std::pair<int, double>& q) { return p.second > q.second; });
    // The cut comes before the size filter, so a box that is too small still uses up one of these
    // places. Swapping the two steps would change the result.
    if (c.before > 0 && candidates.size() > static_cast<size_t>(c.before)) candidates.resize(c.before);
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const std::pair<int, double>& p) {
                                      const RealBox& r = boxes[p.first];
                                      // One side that is too short is enough to drop a box, and a
                                      // side exactly at the minimum stays. A minimum of 0 drops no
                                      // box whose sides are 0 or longer.
                                      return r.x2 - r.x1 < c.minSize || r.y2 - r.y1 < c.minSize;
                                    }),
                     candidates.end());
    // Kind 0 is hard suppression, so scores come back unchanged. A limit of 0 is turned into -1,
    // the routine's value for no limit.
    for (const auto& k : reference::suppressClass(candidates, boxes, 0, c.iouThreshold, 1.0, 0.0,
                                                  c.after > 0 ? c.after : -1)) {
      // Dividing by the scale and rounding recovers the original 8-bit code.
      expectedScores.push_back(static_cast<uint8_t>(std::lround(k.second / kScoreScale)));
      const RealBox& r = boxes[k.first];
      for (double v : {r.x1, r.y1, r.x2, r.y2}) expectedBoxes.push_back(boxCode(v));
      expectedBatches.push_back(static_cast<int32_t>(b));
    }
  }
  const uint32_t count = static_cast<uint32_t>(expectedScores.size());
  ASSERT_GT(count, 0u);
  EXPECT_EQ(count, run.outputs[0].record.depth);
  EXPECT_EQ(count, run.outputs[3].record.width);
  const std::vector<uint16_t> boxes = run.outputs[3].as<uint16_t>();
  // Equal lengths are required first, so that the differences below are taken between matching
  // boxes.
  ASSERT_EQ(expectedBoxes.size(), boxes.size());
  EXPECT_LE(largestDifference(expectedScores, run.outputs[0].as<uint8_t>()), 1);
  // Box coordinates are computed from deltas here, not copied, so the last code may differ by one
  // through rounding.
  EXPECT_LE(largestDifference(expectedBoxes, boxes), 1);
  ASSERT_EQ(run.outputs.size(), c.batchIndices ? 7u : 6u);
  if (c.batchIndices) {
    EXPECT_EQ(count, run.outputs[6].record.depth);
    // Batch indices are integers without a scale and must match exactly, which also checks that
    // batches come out in order.
    EXPECT_EQ(expectedBatches, run.outputs[6].as<int32_t>());
  }
  EXPECT_FLOAT_EQ(0.0f, run.outputs[4].scalar());
  EXPECT_FLOAT_EQ(kBoxRangeMax, run.outputs[5].scalar());
}

// Both limits count per batch, so ten_before_four_after yields at most 8 boxes in all. The last
// case repeats its settings without the batch index output.
INSTANTIATE_TEST_SUITE_P(Cases, ProposalTest,
                         ::testing::Values(ProposalCase{"all_boxes", 0, 0, 0.7f, 0.0f},
                                           ProposalCase{"ten_before_four_after", 10, 4, 0.5f, 1.0f},
                                           ProposalCase{"five_before_loose_overlap", 5, 0, 0.9f, 0.0f},
                                           ProposalCase{"large_minimum_size", 0, 0, 0.3f, 14.0f},
                                           ProposalCase{"without_batch_indices", 10, 4, 0.5f, 1.0f, false}),
                         [](const ::testing::TestParamInfo<ProposalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace recurrent_test
