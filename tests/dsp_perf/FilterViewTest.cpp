// Plain convolution nodes whose constant filter reaches them through the transpose from the
// host's O x H x W x I order (and, for signed codes, the cast to unsigned ones) read the
// constant directly; prepare leaves those nodes out. The sums must be the very integers of the
// path that runs them, on both kernel paths; any other reader of the re-laid filter keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DspTestSupport.h"
#include "KernelPathTest.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

constexpr const char* kLeftOut = " left out: ";

// What else reads the re-laid filter besides the convolution.
enum class Also {
  kNothing,           // left out
  kSecondConv,        // a second convolution over the same filter: left out
  kOutputReadsData,   // the graph output: run
  kOutputReadsRange,  // the graph output reads the transpose's range: run
  kReluReadsData,     // another kind of node: run
};

bool leftOut(Also also) { return also == Also::kNothing || also == Also::kSecondConv; }

struct Conv {
  const char* name;
  uint32_t batches, height, width, inDepth;
  uint32_t filterHeight, filterWidth, outDepth, stride, padding;
  int32_t dataZero, filterZero;
  bool signedFilter;
  Also also = Also::kNothing;

  uint64_t filterBytes() const { return uint64_t{outDepth} * filterHeight * filterWidth * inDepth; }
};

// Ranges of step 1/16 with the given zero point.
float rangeMin(int32_t zero) { return -static_cast<float>(zero) / 16.0f; }
float rangeMax(int32_t zero) { return static_cast<float>(255 - zero) / 16.0f; }

struct ConvData {
  std::vector<uint8_t> data;    // batches x height x width x inDepth
  std::vector<uint8_t> filter;  // O x H x W x I as the host gives it (signed codes as bytes)
};

ConvData makeData(const Conv& c, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> code(0, 255);
  ConvData d;
  d.data.resize(uint64_t{c.batches} * c.height * c.width * c.inDepth);
  d.filter.resize(c.filterBytes());
  for (uint8_t& v : d.data) v = static_cast<uint8_t>(code(random));
  for (uint8_t& v : d.filter) v = static_cast<uint8_t>(code(random));
  return d;
}

// The unsigned code of filter element (o, ky, kx, i): what the cast makes of a signed byte.
int32_t filterCode(const Conv& c, const ConvData& d, uint32_t o, uint32_t ky, uint32_t kx,
                   uint32_t i) {
  const uint8_t byte = d.filter[((uint64_t{o} * c.filterHeight + ky) * c.filterWidth + kx) * c.inDepth + i];
  return c.signedFilter ? byte ^ 0x80 : byte;
}

// The sums by the formula, in 64 bits; pads add nothing.
std::vector<int32_t> directSums(const Conv& c, const ConvData& d) {
  const WindowAxis rows = windowAxis(c.height, c.filterHeight, c.stride, c.padding);
  const WindowAxis cols = windowAxis(c.width, c.filterWidth, c.stride, c.padding);
  std::vector<int32_t> sums;
  for (uint32_t b = 0; b < c.batches; ++b) {
    for (uint32_t oy = 0; oy < rows.out; ++oy) {
      for (uint32_t ox = 0; ox < cols.out; ++ox) {
        for (uint32_t o = 0; o < c.outDepth; ++o) {
          int64_t sum = 0;
          for (uint32_t ky = 0; ky < c.filterHeight; ++ky) {
            for (uint32_t kx = 0; kx < c.filterWidth; ++kx) {
              const int64_t iy = int64_t{oy} * c.stride - rows.before + ky;
              const int64_t ix = int64_t{ox} * c.stride - cols.before + kx;
              if (iy < 0 || ix < 0 || iy >= c.height || ix >= c.width) continue;
              const uint8_t* pixel = d.data.data() + ((b * uint64_t{c.height} + iy) * c.width + ix) * c.inDepth;
              for (uint32_t i = 0; i < c.inDepth; ++i) {
                sum += int64_t{pixel[i] - c.dataZero} * (filterCode(c, d, o, ky, kx, i) - c.filterZero);
              }
            }
          }
          sums.push_back(static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, sum))));
        }
      }
    }
  }
  return sums;
}

// The graph the plug-in builds for a convolution over a constant filter: the filter as given
// (O x H x W x I), a transpose to H x W x I x O, for signed codes the cast, then the
// convolution.
struct ConvGraph {
  std::unique_ptr<GraphBuilder> g;
  uint32_t filterNode = 0, transpose = 0, cast = 0, conv = 0, secondConv = 0;
  uint32_t outputs = 1;  // records the output node takes
  WindowAxis rows, cols;

  ConvGraph(osprin_nn_handle handle, const Conv& c, const ConvData& d)
      : g(new GraphBuilder(handle)),
        rows(windowAxis(c.height, c.filterHeight, c.stride, c.padding)),
        cols(windowAxis(c.width, c.filterWidth, c.stride, c.padding)) {
    const uint32_t in = g->node(OP_INPUT, {}, {descriptor(c.batches, c.height, c.width, c.inDepth, 1)});
    const osprin_nn_input filter = g->constant(c.outDepth, c.filterHeight, c.filterWidth, c.inDepth,
                                               d.filter.data(), static_cast<uint32_t>(d.filter.size()));
    filterNode = filter.src_id;
    const osprin_nn_input fMin = g->scalar(rangeMin(c.filterZero));
    const osprin_nn_input fMax = g->scalar(rangeMax(c.filterZero));
    const std::vector<osprin_nn_output> relaidOutputs =
        quantizedOutputs(c.filterHeight, c.filterWidth, c.inDepth, c.outDepth);
    transpose = g->node(OP_QuantizedTranspose_8, {filter, g->int32s({1, 2, 3, 0}), fMin, fMax},
                        relaidOutputs);
    osprin_nn_input relaid{transpose, 0};
    if (c.signedFilter) {
      cast = g->node(OP_CastSignedToUnsigned8, {relaid, fMin, fMax}, relaidOutputs);
      relaid = {cast, 0};
    }
    const uint8_t none[4] = {};
    const osprin_nn_input stride = g->constant(1, c.stride, c.stride, 1, none, sizeof none);
    const std::vector<osprin_nn_input> inputs = {{in, 0}, relaid, g->scalar(rangeMin(c.dataZero)),
                                                 g->scalar(rangeMax(c.dataZero)), fMin, fMax, stride};
    const std::vector<osprin_nn_output> sums = {descriptor(c.batches, rows.out, cols.out, c.outDepth, 4),
                                                rangeDescriptor(), rangeDescriptor()};
    conv = g->node(OP_QuantizedConv2d_8, inputs, sums, c.padding);
    std::vector<osprin_nn_input> out = {{conv, 0}};
    switch (c.also) {
      case Also::kNothing: break;
      case Also::kSecondConv:
        secondConv = g->node(OP_QuantizedConv2d_8, inputs, sums, c.padding);
        out.push_back({secondConv, 0});
        break;
      case Also::kOutputReadsData: out.push_back(relaid); break;
      case Also::kOutputReadsRange: out.push_back({transpose, 1}); break;
      case Also::kReluReadsData: g->node(OP_QuantizedRelu_8, {relaid, fMin, fMax}, relaidOutputs); break;
    }
    g->node(OP_OUTPUT, out, {});
    outputs = static_cast<uint32_t>(out.size());
  }
};

// Runs the graph once; the second record gets what the output node reads besides the sums.
ViewRun runConv(osprin_nn_handle handle, uint32_t graph, const Conv& c, const ConvData& d,
                const ConvGraph& built) {
  return runViewGraph(handle, graph, d.data, {c.batches, c.height, c.width, c.inDepth},
                      uint64_t{c.batches} * built.rows.out * built.cols.out * c.outDepth,
                      c.filterBytes(), built.outputs, c.also == Also::kSecondConv);
}

class FilterViewTest : public KernelPathTest {};

// Channel counts off the blocks of sixteen (19, 35, 37), tap counts that are odd or leave part
// of a sixteen-tap load (1x1x5, 3x3x3, 3x3x13), both paddings, strides 1 and 2, batches of
// two and three, zero points 0, 128 and 255; 32003 taps are more than the blocked path takes.
const Conv kConvs[] = {
    {"pointwise_odd_channels", 1, 7, 6, 37, 1, 1, 19, 1, NN_PAD_VALID, 64, 120, false},
    {"pointwise_odd_channels_signed", 1, 7, 6, 37, 1, 1, 19, 1, NN_PAD_VALID, 64, 120, true},
    {"pointwise_few_taps_batches", 3, 5, 5, 5, 1, 1, 35, 1, NN_PAD_SAME, 0, 0, false},
    {"pointwise_stride2_signed", 2, 9, 8, 48, 1, 1, 32, 2, NN_PAD_VALID, 128, 128, true},
    {"three_by_three_same_stride2", 2, 9, 11, 3, 3, 3, 33, 2, NN_PAD_SAME, 255, 255, false},
    {"three_by_three_same_signed", 1, 8, 7, 13, 3, 3, 35, 1, NN_PAD_SAME, 255, 255, true},
    {"three_by_three_valid_zero", 2, 8, 8, 16, 3, 3, 16, 1, NN_PAD_VALID, 0, 0, true},
    {"three_by_three_valid_stride2", 1, 11, 9, 21, 3, 3, 17, 2, NN_PAD_VALID, 128, 7, false},
    {"more_taps_than_blocked", 1, 1, 1, 32003, 1, 1, 3, 1, NN_PAD_VALID, 200, 30, true},
    // Deep enough that a channel's code sum is taken out of its 16-bit halves several times.
    {"pointwise_deep", 1, 2, 3, 4099, 1, 1, 18, 1, NN_PAD_VALID, 64, 120, false},
    {"second_conv", 1, 5, 5, 13, 3, 3, 19, 1, NN_PAD_SAME, 10, 20, false, Also::kSecondConv},
    {"second_conv_signed", 1, 5, 5, 13, 3, 3, 19, 1, NN_PAD_SAME, 10, 20, true, Also::kSecondConv},
    {"output_reads_relaid", 1, 5, 5, 13, 3, 3, 19, 1, NN_PAD_SAME, 10, 20, false, Also::kOutputReadsData},
    {"output_reads_cast", 1, 5, 5, 13, 3, 3, 19, 1, NN_PAD_SAME, 10, 20, true, Also::kOutputReadsData},
    {"output_reads_range", 1, 5, 5, 13, 3, 3, 19, 1, NN_PAD_SAME, 10, 20, false, Also::kOutputReadsRange},
    {"relu_reads_relaid", 1, 5, 5, 13, 3, 3, 19, 1, NN_PAD_SAME, 10, 20, false, Also::kReluReadsData},
    {"relu_reads_cast", 1, 5, 5, 13, 3, 3, 19, 1, NN_PAD_SAME, 10, 20, true, Also::kReluReadsData},
};

// Each convolution is run as built and, as the path that runs the transpose, with the graph
// output also reading the re-laid filter: both give the formula's sums, and that path's
// re-laid bytes are the H x W x I x O transpose of the constant.
TEST_P(FilterViewTest, SumsAreThoseOfThePathThatRunsTheRelayout) {
  uint32_t seed = 1;
  for (const Conv& c : kConvs) {
    SCOPED_TRACE(c.name);
    const ConvData d = makeData(c, seed++);
    const std::vector<int32_t> expected = directSums(c, d);

    ConvGraph built(handle_, c, d);
    ASSERT_EQ(0, built.g->prepare()) << built.g->log();
    EXPECT_EQ(leftOut(c.also), built.g->log().find(kLeftOut) != std::string::npos) << built.g->log();
    // Only a filter the convolution alone reads is held by its packing alone; either way the
    // node view gives back the bytes appended.
    EXPECT_EQ(c.also == Also::kNothing, constantHeld(built.g->graph(), built.filterNode));
    EXPECT_EQ(d.filter, constantBytes(built.g->graph(), built.filterNode));
    const ViewRun got = runConv(handle_, built.g->graph(), c, d, built);
    expectSums(expected, got.sums);
    if (c.also == Also::kSecondConv) expectSums(expected, got.secondSums);

    Conv running = c;
    running.also = Also::kOutputReadsData;
    ConvGraph reference(handle_, running, d);
    ASSERT_EQ(0, reference.g->prepare()) << reference.g->log();
    ASSERT_EQ(std::string::npos, reference.g->log().find(kLeftOut));
    const ViewRun ran = runConv(handle_, reference.g->graph(), running, d, reference);
    EXPECT_EQ(ran.sums, got.sums);
    uint64_t k = 0;
    for (uint32_t ky = 0; ky < c.filterHeight; ++ky) {
      for (uint32_t kx = 0; kx < c.filterWidth; ++kx) {
        for (uint32_t i = 0; i < c.inDepth; ++i) {
          for (uint32_t o = 0; o < c.outDepth; ++o, ++k) {
            ASSERT_EQ(filterCode(c, d, o, ky, kx, i), ran.relaid[k])
                << "tap " << ky << "," << kx << "," << i << " channel " << o;
          }
        }
      }
    }
  }
}

// With the transpose left out the filter is held once: the plan is below the filter's size,
// where the path that runs the transpose plans a buffer at least that large.
TEST_P(FilterViewTest, LeftOutFilterHoldsNoBuffer) {
  for (const bool signedFilter : {false, true}) {
    SCOPED_TRACE(signedFilter ? "signed" : "unsigned");
    const Conv c{"buffers", 1, 4, 4, 64, 3, 3, 64, 1, NN_PAD_SAME, 3, 250, signedFilter};
    const ConvData d = makeData(c, 77);
    ConvGraph built(handle_, c, d);
    ASSERT_EQ(0, built.g->prepare()) << built.g->log();
    EXPECT_LT(plannedBytes(built.g->log()), c.filterBytes() / 4) << built.g->log();

    Conv running = c;
    running.also = Also::kOutputReadsData;
    ConvGraph reference(handle_, running, d);
    ASSERT_EQ(0, reference.g->prepare()) << reference.g->log();
    EXPECT_GE(plannedBytes(reference.g->log()), c.filterBytes()) << reference.g->log();
  }
}

// A serialized graph holds the nodes as appended; the loaded one prepares them again, leaves
// the same nodes out and gives the same sums.
TEST_P(FilterViewTest, LoadedGraphLeavesTheRelayoutOutAgain) {
  for (const bool signedFilter : {false, true}) {
    SCOPED_TRACE(signedFilter ? "signed" : "unsigned");
    const Conv c{"serialized", 2, 6, 5, 24, 3, 3, 40, 2, NN_PAD_SAME, 90, 140, signedFilter};
    const ConvData d = makeData(c, 5);
    ConvGraph built(handle_, c, d);
    ASSERT_EQ(0, built.g->prepare()) << built.g->log();
    const ViewRun original = runConv(handle_, built.g->graph(), c, d, built);

    // The blob carries the filter as appended, though the graph holds it only in its packing,
    // and the loaded graph, holding it the same way, serializes to the same blob.
    std::vector<uint8_t> blob = serialized(handle_, built.g->graph());
    ASSERT_TRUE(constantHeld(built.g->graph(), built.filterNode));
    EXPECT_NE(blob.end(), std::search(blob.begin(), blob.end(), d.filter.begin(), d.filter.end()));
    const uint32_t size = static_cast<uint32_t>(blob.size());
    uint32_t copy = 0, error = 99;
    ASSERT_EQ(0, osprin_nn_domains_deserialize(handle_, blob.data(), size, &copy, &error)) << libraryLog();
    ASSERT_NE(0u, copy);
    EXPECT_TRUE(constantHeld(copy, built.filterNode));
    EXPECT_EQ(d.filter, constantBytes(copy, built.filterNode));
    EXPECT_EQ(blob, serialized(handle_, copy));
    const std::string log = graphLog(handle_, copy);
    EXPECT_NE(std::string::npos, log.find(kLeftOut)) << log;
    EXPECT_LT(plannedBytes(log), c.filterBytes()) << log;
    const ViewRun loaded = runConv(handle_, copy, c, d, built);
    EXPECT_EQ(original.sums, loaded.sums);
    expectSums(directSums(c, d), loaded.sums);
    EXPECT_EQ(0, osprin_nn_domains_teardown(handle_, copy));
  }
}

// Only the permutation that moves the output channels behind the taps is left out for a
// convolution: a filter re-laid another way (here by the fully connected weights' swap) keeps
// its transpose, which runs, and the sums are still the formula's.
TEST_P(FilterViewTest, OtherPermutationsRun) {
  const Conv c{"other_permutation", 1, 5, 5, 7, 1, 1, 7, 1, NN_PAD_VALID, 40, 50, false};
  const ConvData d = makeData(c, 3);
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, c.height, c.width, c.inDepth, 1)});
  const osprin_nn_input filter = g.constant(1, 1, c.inDepth, c.outDepth, d.filter.data(),
                                            static_cast<uint32_t>(d.filter.size()));
  const osprin_nn_input fMin = g.scalar(rangeMin(c.filterZero));
  const osprin_nn_input fMax = g.scalar(rangeMax(c.filterZero));
  const uint32_t transpose = g.node(OP_QuantizedTranspose_8, {filter, g.int32s({0, 1, 3, 2}), fMin, fMax},
                                    quantizedOutputs(1, 1, c.outDepth, c.inDepth));
  const uint8_t none[4] = {};
  const uint32_t conv = g.node(
      OP_QuantizedConv2d_8,
      {{in, 0}, {transpose, 0}, g.scalar(rangeMin(c.dataZero)), g.scalar(rangeMax(c.dataZero)), fMin,
       fMax, g.constant(1, 1, 1, 1, none, sizeof none)},
      {descriptor(1, c.height, c.width, c.outDepth, 4), rangeDescriptor(), rangeDescriptor()},
      c.padding);
  g.node(OP_OUTPUT, {{conv, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  EXPECT_EQ(std::string::npos, g.log().find(kLeftOut)) << g.log();

  std::vector<uint8_t> data = d.data;
  std::vector<int32_t> sums(uint64_t{c.height} * c.width * c.outDepth, 0x5a5a5a5a);
  std::vector<osprin_nn_tensordef> ins = {
      record(data.data(), static_cast<int32_t>(data.size()), 1, c.height, c.width, c.inDepth)};
  std::vector<osprin_nn_tensordef> outs = {record(sums.data(), static_cast<int32_t>(sums.size() * 4), 0, 0, 0, 0)};
  uint32_t status = 99;
  ASSERT_EQ(0, g.run(ins, outs, &status)) << g.log();
  ASSERT_EQ(0u, status);
  // Swapped, the 1 x 1 x O x I constant is the 1 x 1 x I x O filter the formula reads.
  expectSums(directSums(c, d), sums);
}

// Buffers are placed so that a large one does not go above smaller ones written before it
// when the space below is free by then. Here, over an input x of 1024 codes: a = relu(x) lives
// to position 3, b = relu(x) to the end, and the 4096-byte sums of a convolution of a are
// written at 3, when x is dead. Placed in the order they are written, x, a and b take the
// space below and the sums go above all three (7168 bytes); the plan must be no more than the
// most bytes alive at one position: at 3, a, b, the sums and their two ranges (64 bytes each).
class BufferPlanTest : public DspTest {};

TEST_F(BufferPlanTest, LargeBufferTakesTheSpaceOfDeadOnes) {
  constexpr uint32_t kDepth = 1024, kSums = 1024;
  GraphBuilder g(handle_);
  const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, kDepth, 1)});
  const osprin_nn_input lo = g.scalar(-8.0f), hi = g.scalar(7.9375f);
  const uint32_t a = g.node(OP_QuantizedRelu_8, {{in, 0}, lo, hi}, quantizedOutputs(1, 1, 1, kDepth));
  const uint32_t b = g.node(OP_QuantizedRelu_8, {{in, 0}, lo, hi}, quantizedOutputs(1, 1, 1, kDepth));
  const std::vector<uint8_t> filter(uint64_t{kDepth} * kSums, 130);
  const uint8_t none[4] = {};
  const uint32_t conv = g.node(
      OP_QuantizedConv2d_8,
      {{a, 0}, g.constant(1, 1, kDepth, kSums, filter.data(), static_cast<uint32_t>(filter.size())),
       lo, hi, lo, hi, g.constant(1, 1, 1, 1, none, sizeof none)},
      {descriptor(1, 1, 1, kSums, 4), rangeDescriptor(), rangeDescriptor()}, NN_PAD_VALID);
  g.node(OP_OUTPUT, {{b, 0}, {conv, 0}}, {});
  ASSERT_EQ(0, g.prepare()) << g.log();
  const uint64_t alive = uint64_t{kSums} * 4 + 2 * kDepth;  // sums, a and b: never overlapping
  EXPECT_LE(plannedBytes(g.log()), alive + 2 * 64) << g.log();
  EXPECT_GE(plannedBytes(g.log()), alive) << g.log();
}

INSTANTIATE_TEST_SUITE_P(EveryPath, FilterViewTest, kEveryKernelPath, kernelPathName);

}  // namespace
}  // namespace dsptest
