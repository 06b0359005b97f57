// Kernels that move codes without changing them: every output code must be the input code at
// the position the host operation's index rule names, and the range must be the input's.
// The rules are written here once more, plainly, as loops over coordinates.
#include <algorithm>
#include <array>
#include <functional>
#include <numeric>

#include "KernelHarness.h"

namespace kerneltest {
namespace {

using namespace vorn::tessel::kreo;
using Coord = std::array<int64_t, 4>;

class TensorMovesTest : public KernelTest {};

uint64_t offset(const Dims& d, const Coord& c) {
  return ((c[0] * d.h + c[1]) * d.w + c[2]) * d.d + c[3];
}

Coord coordOf(const Dims& d, uint64_t i) {
  Coord c;
  c[3] = i % d.d; i /= d.d;
  c[2] = i % d.w; i /= d.w;
  c[1] = i % d.h; i /= d.h;
  c[0] = i;
  return c;
}

// The output of a moving kernel, checked element by element against source(output coord),
// which gives the input coordinate or -1 in axis 0 for the pad code.
template <typename Source>
void expectMoved(const Result& res, const Tensor8& in, const Dims& out, Source source,
                 uint8_t pad = 0) {
  ASSERT_TRUE(res.ran()) << res.log;
  ASSERT_EQ(out.count(), res.outputs[0].bytes.size());
  EXPECT_EQ(in.min, res.outputs[1].scalar());
  EXPECT_EQ(in.max, res.outputs[2].scalar());
  for (uint64_t i = 0; i < out.count(); ++i) {
    const Coord c = source(coordOf(out, i));
    const uint8_t want = c[0] < 0 ? pad : in.codes[offset(in.dims, c)];
    ASSERT_EQ(want, res.outputs[0].bytes[i]) << "output element " << i;
  }
}

Tensor8 input(const Dims& d) { return Tensor8{d, sweep(d.count(), 1, 1), -3.0f, 5.0f}; }

TEST_F(TensorMovesTest, SliceTakesTheBoxOfTheLastAxesWithMinusOneMeaningToTheEnd) {
  const Tensor8 x = input({2, 3, 4, 5});
  struct Case {
    std::vector<int32_t> begin, size;
    Dims out;
    Coord start;
  };
  const Case cases[] = {
      {{1, 0, 1, 2}, {1, 2, -1, 3}, {1, 2, 3, 3}, {1, 0, 1, 2}},
      {{1, 2}, {2, -1}, {2, 3, 2, 3}, {0, 0, 1, 2}},  // rank 2: the host's last two axes
      {{0}, {0}, {2, 3, 4, 0}, {0, 0, 0, 0}},           // an empty slice
  };
  for (const Case& c : cases) {
    NodeRun n(handle_);
    n.data(x.dims, x.codes.data(), x.codes.size()).int32s(c.begin).int32s(c.size);
    n.scalar(x.min).scalar(x.max);
    // A descriptor at the host's own lower rank gets the same values (rank-2 host output).
    const Result res = n.run(OP_QuantizedSlice_8, q8Outputs(c.out));
    if (c.out.count() == 0) {
      EXPECT_TRUE(res.ran()) << res.log;
      continue;
    }
    expectMoved(res, x, c.out, [&](Coord o) {
      for (int a = 0; a < 4; ++a) o[a] += c.start[a];
      return o;
    });
  }
}

TEST_F(TensorMovesTest, SliceOutsideTheTensorIsRefused) {
  const Tensor8 x = input({1, 1, 4, 5});
  NodeRun n(handle_);
  n.data(x.dims, x.codes.data(), x.codes.size()).int32s({2, 1}).int32s({3, 2});
  n.scalar(x.min).scalar(x.max);
  const Result res = n.run(OP_QuantizedSlice_8, q8Outputs({1, 1, 3, 2}));
  EXPECT_EQ(5, res.prepare);
  EXPECT_NE(std::string::npos, res.log.find("leave the extent")) << res.log;
}

// The host rules: negative positions count from the end, masked ends run to the edge in the
// stride's direction, positions clamp into the axis, shrunk axes keep one position, and
// negative strides walk backwards. Masks arrive already re-counted for four axes.
TEST_F(TensorMovesTest, StridedSliceFollowsMasksNegativeIndicesAndStrides) {
  const Tensor8 x = input({1, 4, 6, 5});
  struct Case {
    const char* name;
    std::vector<int32_t> begin, end, strides;
    int32_t beginMask, endMask, shrinkMask;
    Dims out;                        // descriptor (the host's shape right-aligned)
    std::array<int64_t, 4> start, step;
  };
  const Case cases[] = {
      {"plain", {0, 1, 0, 1}, {1, 4, 6, 4}, {1, 2, 3, 1}, 0, 0, 0, {1, 2, 2, 3}, {0, 1, 0, 1}, {1, 2, 3, 1}},
      {"negative stride", {0, -1, -1, 0}, {1, 0, -7, 5}, {1, -1, -2, 2}, 0, 0, 0, {1, 3, 3, 3},
       {0, 3, 5, 0}, {1, -1, -2, 2}},
      {"masks", {0, 3, 2, 4}, {1, 1, 4, 0}, {1, 1, 1, -1}, 2, 8, 0, {1, 1, 2, 5}, {0, 0, 2, 4},
       {1, 1, 1, -1}},
      {"clamped", {0, -9, 1, 0}, {1, 99, 3, 5}, {1, 3, 1, 4}, 0, 0, 0, {1, 2, 2, 2}, {0, 0, 1, 0},
       {1, 3, 1, 4}},
      // Rank-3 host lists with shrink on the host's axis 0 (the 4-D height): output 6x5 host.
      {"shrink", {2, 0, 0}, {3, 6, 5}, {1, 1, 1}, 0, 0, 2, {1, 1, 6, 5}, {0, 2, 0, 0}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRun m(handle_);
    m.data(x.dims, x.codes.data(), x.codes.size()).int32s(c.begin).int32s(c.end).int32s(c.strides);
    m.int32(c.beginMask).int32(c.endMask).int32(c.shrinkMask).scalar(x.min).scalar(x.max);
    const Result res = m.run(OP_QuantizedStridedSlice_8, q8Outputs(c.out));
    expectMoved(res, x, c.out, [&](Coord o) {
      for (int a = 0; a < 4; ++a) o[a] = c.start[a] + o[a] * c.step[a];
      return o;
    });
  }
}

TEST_F(TensorMovesTest, StridedSliceRefusesAZeroStride) {
  const Tensor8 x = input({1, 1, 2, 3});
  NodeRun n(handle_);
  n.data(x.dims, x.codes.data(), 6).int32s({0}).int32s({3}).int32s({0});
  n.int32(0).int32(0).int32(0).scalar(x.min).scalar(x.max);
  EXPECT_EQ(5, n.run(OP_QuantizedStridedSlice_8, q8Outputs({1, 1, 2, 3})).prepare);
}

TEST_F(TensorMovesTest, TileRepeatsAlongEachAxisIncludingRankOneMultiples) {
  const Tensor8 x = input({1, 2, 3, 2});
  struct Case {
    std::vector<int32_t> multiples;
    Dims out;
  };
  for (const Case& c : {Case{{2, 1, 3, 2}, {2, 2, 9, 4}}, Case{{3}, {1, 2, 3, 6}}}) {
    NodeRun n(handle_);
    n.data(x.dims, x.codes.data(), x.codes.size()).int32s(c.multiples).scalar(x.min).scalar(x.max);
    expectMoved(n.run(OP_QuantizedTile_8, q8Outputs(c.out)), x, c.out, [&](Coord o) {
      return Coord{o[0] % 1, o[1] % 2, o[2] % 3, o[3] % 2};
    });
  }
}

// Pad with a given code: zero-extent pads on some axes, rank-2 pad lists, and the code
// written as given (the plug-in has already turned the host's pad value into it).
TEST_F(TensorMovesTest, PadV2FillsWithTheGivenCodeAndAllowsZeroExtentPads) {
  const Tensor8 x = input({1, 2, 3, 2});
  struct Case {
    std::vector<int32_t> pads;
    Dims padsDims, out;
    Coord before;
  };
  const Case cases[] = {
      {{0, 0, 1, 2, 0, 3, 1, 0}, {1, 1, 4, 2}, {1, 5, 6, 3}, {0, 1, 0, 1}},
      {{2, 0, 0, 1}, {1, 1, 2, 2}, {1, 2, 5, 3}, {0, 0, 2, 0}},
      {{0, 0, 0, 0}, {1, 1, 2, 2}, {1, 2, 3, 2}, {0, 0, 0, 0}},
  };
  const uint8_t code = 0x37;
  for (const Case& c : cases) {
    NodeRun n(handle_);
    n.tensor8(x).int32s(c.padsDims, c.pads).data({1, 1, 1, 1}, &code, 1);
    const Result res = n.run(OP_QuantizedPadV2_8, q8Outputs(c.out));
    expectMoved(res, x, c.out, [&](Coord o) {
      Coord i;
      const int64_t ext[4] = {1, 2, 3, 2};
      for (int a = 0; a < 4; ++a) {
        i[a] = o[a] - c.before[a];
        if (i[a] < 0 || i[a] >= ext[a]) return Coord{-1, 0, 0, 0};
      }
      return i;
    }, code);
  }
}

// Gather along each axis with indices of one axis, and with a 2-D index tensor (the host's
// output then has one more axis, described at its own rank).
TEST_F(TensorMovesTest, GatherPicksSlicesAlongTheAxis) {
  const Tensor8 x = input({2, 3, 4, 5});
  struct Case {
    int32_t axis;
    Dims indexDims;
    std::vector<int32_t> indices;
    Dims out;
  };
  const Case cases[] = {
      {0, {1, 1, 1, 3}, {1, 0, 1}, {3, 3, 4, 5}},
      {2, {1, 1, 1, 2}, {3, 0}, {2, 3, 2, 5}},
      {-1, {1, 1, 1, 4}, {4, 4, 0, 2}, {2, 3, 4, 4}},
      {1, {1, 1, 2, 2}, {2, 0, 1, 1}, {2, 4, 4, 5}},  // host output 2x2x2x4x5, same element order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    NodeRun n(handle_);
    n.int32s(c.indexDims, c.indices).tensor8(x).int32(c.axis);
    const uint32_t axis = static_cast<uint32_t>(c.axis < 0 ? c.axis + 4 : c.axis);
    expectMoved(n.run(OP_QuantizedGather_8, q8Outputs(c.out)), x, c.out, [&](Coord o) {
      o[axis] = c.indices[o[axis]];
      return o;
    });
  }
}

TEST_F(TensorMovesTest, GatherRefusesAnIndexOutsideTheAxisAtRunTime) {
  const Tensor8 x = input({1, 1, 2, 3});
  for (int32_t bad : {3, -1}) {
    NodeRun n(handle_);
    n.int32s({0, bad}).tensor8(x).int32(3);
    const Result res = n.run(OP_QuantizedGather_8, q8Outputs({1, 1, 2, 2}));
    EXPECT_EQ(0, res.prepare) << res.log;
    EXPECT_EQ(0, res.call);
    EXPECT_EQ(9u, res.runStatus);
    EXPECT_NE(std::string::npos, res.log.find("outside the axis")) << res.log;
  }
}

// Space to batch pads with the code of real zero; batch to space undoes it and crops.
TEST_F(TensorMovesTest, SpaceToBatchAndBackFollowTheBlockOrder) {
  const Tensor8 x = input({2, 3, 4, 2});
  const int zero = x.range().zero;
  const Dims mid{8, 2, 3, 2};  // (3 + 1 + 0) / 2, (4 + 1 + 1) / 2
  NodeRun n(handle_);
  n.data(x.dims, x.codes.data(), x.codes.size()).int32s({2, 2}).int32s({1, 1, 1, 1, 0, 0}).scalar(x.min).scalar(x.max);
  // Paddings must be four values: six are refused.
  EXPECT_EQ(5, n.run(OP_SpaceToBatchND_8, q8Outputs(mid)).prepare);

  NodeRun s(handle_);
  s.data(x.dims, x.codes.data(), x.codes.size()).int32s({2, 2}).int32s({1, 0, 1, 1}).scalar(x.min).scalar(x.max);
  const Result res = s.run(OP_SpaceToBatchND_8, q8Outputs(mid));
  expectMoved(res, x, mid, [&](Coord o) {
    const int64_t b = o[0] % 2, block = o[0] / 2;
    const Coord i{b, o[1] * 2 + block / 2 - 1, o[2] * 2 + block % 2 - 1, o[3]};
    if (i[1] < 0 || i[1] >= 3 || i[2] < 0 || i[2] >= 4) return Coord{-1, 0, 0, 0};
    return i;
  }, static_cast<uint8_t>(zero));

  const Tensor8 batched{mid, res.outputs[0].bytes, x.min, x.max};
  NodeRun back(handle_);
  back.data(mid, batched.codes.data(), batched.codes.size()).int32s({2, 2}).int32s({1, 0, 1, 1});
  back.scalar(x.min).scalar(x.max);
  const Result restored = back.run(OP_BatchToSpaceND_8, q8Outputs(x.dims));
  ASSERT_TRUE(restored.ran()) << restored.log;
  EXPECT_EQ(x.codes, restored.outputs[0].bytes);
}

TEST_F(TensorMovesTest, SpaceToDepthAndDepthToSpaceAreInverseBlockMoves) {
  const Tensor8 x = input({2, 4, 6, 3});
  const Dims deep{2, 2, 3, 12};
  NodeRun n(handle_);
  n.data(x.dims, x.codes.data(), x.codes.size()).int32(2).scalar(x.min).scalar(x.max);
  const Result res = n.run(OP_SpaceToDepth_8, q8Outputs(deep));
  expectMoved(res, x, deep, [&](Coord o) {
    const int64_t block = o[3] / 3;
    return Coord{o[0], o[1] * 2 + block / 2, o[2] * 2 + block % 2, o[3] % 3};
  });
  NodeRun back(handle_);
  back.data(deep, res.outputs[0].bytes.data(), res.outputs[0].bytes.size()).int32(2).scalar(x.min).scalar(x.max);
  const Result restored = back.run(OP_DepthToSpace_8, q8Outputs(x.dims));
  ASSERT_TRUE(restored.ran()) << restored.log;
  EXPECT_EQ(x.codes, restored.outputs[0].bytes);

  NodeRun odd(handle_);
  odd.data(x.dims, x.codes.data(), x.codes.size()).int32(4).scalar(x.min).scalar(x.max);
  EXPECT_EQ(5, odd.run(OP_SpaceToDepth_8, q8Outputs({2, 1, 1, 48})).prepare);
}

TEST_F(TensorMovesTest, ChannelShuffleTransposesGroupsAlongTheAxis) {
  const Tensor8 x = input({1, 2, 6, 4});
  struct Case {
    int32_t axis, groups;
  };
  for (const Case c : {Case{3, 2}, Case{-1, 4}, Case{2, 3}}) {
    NodeRun n(handle_);
    n.data(x.dims, x.codes.data(), x.codes.size()).int32(c.axis).int32(c.groups).scalar(x.min).scalar(x.max);
    const int axis = c.axis < 0 ? c.axis + 4 : c.axis;
    const int64_t extent = axis == 3 ? 4 : 6, per = extent / c.groups;
    expectMoved(n.run(OP_QuantizedChannelShuffle_8, q8Outputs(x.dims)), x, x.dims, [&](Coord o) {
      const int64_t k = o[axis] / c.groups, g = o[axis] % c.groups;
      o[axis] = g * per + k;
      return o;
    });
  }
  NodeRun bad(handle_);
  bad.data(x.dims, x.codes.data(), x.codes.size()).int32(3).int32(3).scalar(x.min).scalar(x.max);
  EXPECT_EQ(5, bad.run(OP_QuantizedChannelShuffle_8, q8Outputs(x.dims)).prepare);
}

// Every kind of permutation the kernel tells apart: plain copies, matrix transposes (whole
// tiles and ragged edges), transposes under a block that stays in front, and permutations
// that are neither; axes of extent 1 anywhere; 8- and 32-bit elements.
TEST_F(TensorMovesTest, TransposePutsEveryAxisWhereThePermutationSays) {
  struct Case {
    Dims in;
    std::vector<int32_t> perm;  // right-aligned, as the host gives it
  };
  const Case cases[] = {
      {{1, 1, 37, 70}, {1, 0}},             // a matrix with ragged tiles
      {{1, 1, 64, 32}, {1, 0}},             // whole tiles only
      {{40, 3, 3, 24}, {1, 2, 3, 0}},       // a filter's channels moved behind its taps
      {{24, 3, 3, 40}, {3, 0, 1, 2}},       // and back
      {{2, 33, 35, 1}, {0, 2, 1, 3}},       // matrices under a leading block
      {{3, 5, 7, 9}, {0, 3, 1, 2}},
      {{1, 40, 1, 50}, {3, 2, 1, 0}},       // extents of 1 between the swapped axes
      {{2, 3, 4, 5}, {3, 1, 0, 2}},         // no block structure: strided walk
      {{2, 3, 4, 5}, {0, 1, 2, 3}},         // identity: a copy
      {{2, 1, 1, 5}, {3, 1, 2, 0}},         // only extents of 1 move past each other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.perm));
    uint32_t full[4] = {0, 1, 2, 3};
    const uint32_t r = static_cast<uint32_t>(c.perm.size());
    for (uint32_t i = 0; i < r; ++i) full[4 - r + i] = 4 - r + static_cast<uint32_t>(c.perm[i]);
    const uint32_t inDims[4] = {c.in.b, c.in.h, c.in.w, c.in.d};
    const Dims out{inDims[full[0]], inDims[full[1]], inDims[full[2]], inDims[full[3]]};
    auto source = [&](const Coord& o) {
      Coord from{};
      for (uint32_t i = 0; i < 4; ++i) from[full[i]] = o[i];
      return from;
    };
    const Tensor8 x = input(c.in);
    NodeRun bytes(handle_);
    bytes.data(c.in, x.codes.data(), static_cast<uint32_t>(x.codes.size()))
        .int32s(c.perm).scalar(x.min).scalar(x.max);
    expectMoved(bytes.run(OP_QuantizedTranspose_8, q8Outputs(out)), x, out, source);

    std::vector<int32_t> words(c.in.count());
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<int32_t>(i * 2654435761u);
    NodeRun wide(handle_);
    wide.int32s(c.in, words).int32s(c.perm).scalar(x.min).scalar(x.max);
    const Result res = wide.run(OP_QuantizedTranspose_8, int32Outputs(out));
    ASSERT_TRUE(res.ran()) << res.log;
    ASSERT_EQ(out.count() * 4, res.outputs[0].bytes.size());
    for (uint64_t i = 0; i < out.count(); ++i) {
      ASSERT_EQ(words[offset(c.in, source(coordOf(out, i)))], res.outputs[0].at<int32_t>(i))
          << "32-bit element " << i;
    }
  }
}

// Nearest resize: scale in/out (or (in-1)/(out-1) with align-corners), from pixel centres
// with half-pixel centres, rounded with align-corners and floored otherwise.
TEST_F(TensorMovesTest, ResizeNearestTakesTheNearestSourcePixel) {
  const Tensor8 x = input({1, 3, 5, 2});
  struct Case {
    int32_t align, half;
    uint32_t h, w;
  };
  for (const Case c : {Case{0, 0, 7, 8}, Case{1, 0, 7, 8}, Case{0, 1, 6, 3}, Case{1, 1, 2, 9}}) {
    SCOPED_TRACE(std::to_string(c.align) + std::to_string(c.half));
    const Dims out{1, c.h, c.w, 2};
    NodeRun n(handle_);
    n.data(x.dims, x.codes.data(), x.codes.size()).int32s({int32_t(c.h), int32_t(c.w)});
    n.scalar(x.min).scalar(x.max).int32(c.align).int32(c.half);
    auto source = [&](int64_t o, int64_t in, int64_t outExtent) {
      const double scale = c.align && outExtent > 1 ? double(in - 1) / (outExtent - 1)
                                                    : double(in) / outExtent;
      const double p = c.half ? (o + 0.5) * scale : o * scale;
      const int64_t i = static_cast<int64_t>(c.align ? std::round(p) : std::floor(p));
      return std::min<int64_t>(std::max<int64_t>(i, 0), in - 1);
    };
    expectMoved(n.run(OP_QuantizedResizeNearestNeighbor_8, q8Outputs(out)), x, out, [&](Coord o) {
      return Coord{o[0], source(o[1], 3, c.h), source(o[2], 5, c.w), o[3]};
    });
  }
}

// Top-k along the last axis, ties in position order, every k from 1 to the depth.
TEST_F(TensorMovesTest, TopKGivesTheLargestValuesInOrderWithTheirPositions) {
  const Dims d{1, 2, 3, 6};
  Tensor8 x{d, {5, 9, 9, 0, 255, 9, 1, 1, 1, 1, 1, 1, 200, 3, 7, 7, 100, 0,
                4, 4, 8, 8, 2, 2, 0, 0, 0, 0, 0, 255, 60, 50, 40, 30, 20, 10},
            -1.0f, 1.0f};
  for (int32_t k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    NodeRun n(handle_);
    n.data(d, x.codes.data(), x.codes.size()).int32(k).scalar(x.min).scalar(x.max);
    const Result res = n.run(OP_QuantizedTopK_8, {descriptor(1, 2, 3, k, 1), descriptor(1, 2, 3, k, 4),
                                                  rangeDescriptor(), rangeDescriptor()});
    ASSERT_TRUE(res.ran()) << res.log;
    EXPECT_EQ(x.min, res.outputs[2].scalar());
    EXPECT_EQ(x.max, res.outputs[3].scalar());
    for (uint32_t row = 0; row < 6; ++row) {
      std::vector<int> order(6);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return x.codes[row * 6 + a] > x.codes[row * 6 + b];
      });
      for (int32_t i = 0; i < k; ++i) {
        ASSERT_EQ(order[i], res.outputs[1].at<int32_t>(row * k + i)) << "row " << row;
        ASSERT_EQ(x.codes[row * 6 + order[i]], res.outputs[0].bytes[row * k + i]);
      }
    }
  }
  NodeRun tooMany(handle_);
  tooMany.data(d, x.codes.data(), x.codes.size()).int32(7).scalar(x.min).scalar(x.max);
  EXPECT_EQ(5, tooMany.run(OP_QuantizedTopK_8, {descriptor(1, 2, 3, 7, 1), descriptor(1, 2, 3, 7, 4),
                                                rangeDescriptor(), rangeDescriptor()}).prepare);
}

}  // namespace
}  // namespace kerneltest

namespace kerneltest {
namespace {

// Tensors with an extent of 0 (a slice of nothing) flow through the moving kernels without
// their empty buffers being read or written; run under the sanitizers this shows no copy is
// handed a null pointer.
TEST_F(TensorMovesTest, EmptyTensorsPassThroughTheMovingKernels) {
  struct Case {
    const char* name;
    uint32_t op;
    std::function<std::vector<osprin_nn_input>(dsptest::GraphBuilder&, osprin_nn_input)> inputs;
    Dims out;
  };
  const Case cases[] = {
      {"tile", OP_QuantizedTile_8,
       [](dsptest::GraphBuilder& g, osprin_nn_input empty) {
         return std::vector<osprin_nn_input>{empty, g.int32s({2, 3}), g.scalar(-1), g.scalar(1)};
       },
       {1, 1, 6, 0}},
      {"resize_nearest", OP_QuantizedResizeNearestNeighbor_8,
       [](dsptest::GraphBuilder& g, osprin_nn_input empty) {
         return std::vector<osprin_nn_input>{empty, g.int32s({3, 5}), g.scalar(-1), g.scalar(1),
                                             g.int32s({0}), g.int32s({0})};
       },
       {1, 3, 5, 0}},
      {"pad_v2", OP_QuantizedPadV2_8,
       [](dsptest::GraphBuilder& g, osprin_nn_input empty) {
         const uint8_t code = 9;
         return std::vector<osprin_nn_input>{empty, g.scalar(-1), g.scalar(1), g.int32s({1, 1, 0, 0}),
                                             g.constant(1, 1, 1, 1, &code, 1)};
       },
       {1, 1, 5, 0}},
      {"space_to_batch", OP_SpaceToBatchND_8,
       [](dsptest::GraphBuilder& g, osprin_nn_input empty) {
         return std::vector<osprin_nn_input>{empty, g.int32s({1, 3}), g.int32s({0, 0, 0, 0}),
                                             g.scalar(-1), g.scalar(1)};
       },
       {3, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsptest::GraphBuilder g(handle_);
    const std::vector<uint8_t> codes = sweep(6);
    const osprin_nn_input data = g.constant(1, 1, 3, 2, codes.data(), 6);
    // Depth 0 of a 1x1x3x2 tensor: the slice is empty.
    const uint32_t empty = g.node(OP_QuantizedSlice_8,
                                  {data, g.int32s({0, 0, 0, 0}), g.int32s({1, 1, 3, 0}), g.scalar(-1), g.scalar(1)},
                                  quantizedOutputs(1, 1, 3, 0));
    const uint32_t op = g.node(c.op, c.inputs(g, {empty, 0}), q8Outputs(c.out));
    g.node(OP_OUTPUT, {{op, 0}, {op, 1}, {op, 2}}, {});
    ASSERT_EQ(0, g.prepare()) << g.log();
    float min = 0, max = 0;
    uint8_t spare = 0xEE;
    std::vector<osprin_nn_tensordef> none;
    std::vector<osprin_nn_tensordef> outs = {dsptest::record(&spare, 0, 0, 0, 0, 0),
                                             dsptest::record(&min, 4, 0, 0, 0, 0),
                                             dsptest::record(&max, 4, 0, 0, 0, 0)};
    uint32_t status = 1;
    ASSERT_EQ(0, g.run(none, outs, &status)) << g.log();
    EXPECT_EQ(0u, status);
    EXPECT_EQ(0u, outs[0].data_valid_len);
    EXPECT_EQ(c.out.w, outs[0].width);
    EXPECT_EQ(-1.0f, min);
    EXPECT_EQ(0xEE, spare);
  }
}

// A resize whose input has no rows or no columns, but values to make (batch and depth not 0),
// has nothing to sample: prepare refuses it with the reason instead of reading taps outside the
// input.
TEST_F(TensorMovesTest, ResizingAnInputOfNoPixelsIsRefused) {
  struct Case {
    const char* name;
    uint32_t op;
    std::vector<int32_t> sliceSizes;
  };
  const Case cases[] = {
      {"bilinear, no columns", OP_QuantizedResizeBilinear_8, {1, 1, 0, 2}},
      {"bilinear, no rows", OP_QuantizedResizeBilinear_8, {1, 0, 3, 2}},
      {"nearest, no columns", OP_QuantizedResizeNearestNeighbor_8, {1, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsptest::GraphBuilder g(handle_);
    const std::vector<uint8_t> codes = sweep(6);
    const osprin_nn_input data = g.constant(1, 1, 3, 2, codes.data(), 6);
    const uint32_t h = static_cast<uint32_t>(c.sliceSizes[1]), w = static_cast<uint32_t>(c.sliceSizes[2]);
    const uint32_t empty = g.node(OP_QuantizedSlice_8,
                                  {data, g.int32s({0, 0, 0, 0}), g.int32s(c.sliceSizes), g.scalar(-1), g.scalar(1)},
                                  quantizedOutputs(1, h, w, 2));
    const uint32_t op = g.node(c.op, {{empty, 0}, g.int32s({3, 5}), g.scalar(-1), g.scalar(1),
                                      g.int32s({0}), g.int32s({0})},
                               q8Outputs({1, 3, 5, 2}));
    g.node(OP_OUTPUT, {{op, 0}, {op, 1}, {op, 2}}, {});
    EXPECT_NE(0, g.prepare());
    EXPECT_NE(std::string::npos, g.log().find("has nothing to resize to 3x5")) << g.log();
  }
}

}  // namespace
}  // namespace kerneltest
