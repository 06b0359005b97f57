// Dilated, grouped and transposed convolution nodes against a direct double-precision
// reference of each definition (sums over taps of real input x real filter, plus the bias),
// requantized into the output's range: every code within one step.
#include <algorithm>
#include <cmath>

#include "KernelHarness.h"

namespace kerneltest {
namespace {

using namespace vorn::tessel::kreo;

// Checks three quantized convolution nodes by using the same operands twice: as constant inputs
// for the node, and as real numbers for nested loops that compute the expected output. operands()
// fills an Operands, whose biasReal and filterReal turn stored integers into reals, and
// expectCodes compares the finished reference with the node's bytes. Inputs are positional, so a
// test has to append data, filter, ranges, bias and options in the order its node takes. One
// further test expects a grouping to be refused at prepare.
class ConvolutionVariantsTest : public KernelTest {};

// bias holds one entry per output channel, and so does channelScales unless it is empty, so the
// index o below must stay under the outChannels given to operands().
struct Operands {
  Tensor8 data, filter;
  std::vector<int32_t> bias;
  float biasMin = -4.0f, biasMax = 4.0f;  // 32-bit range: one step is 8 / 2^32
  std::vector<float> channelScales;       // empty: one scale for the whole filter
  Range out{-6.0, 6.0};

  // The first bias, -150000000, stands for -150000000 x 8 / 2^32, about -0.279. The range is
  // symmetric, so code 0 is real zero and no offset is needed.
  double biasReal(uint32_t o) const { return bias[o] * (double{biasMax} - biasMin) / 4294967296.0; }
  double filterReal(uint64_t i, uint32_t o) const {
    const double s = channelScales.empty() ? 1.0 : channelScales[o];
    return filter.range().real(filter.codes[i]) * s;
  }
};

Operands operands(const Dims& data, const Dims& filter, uint32_t outChannels, bool perChannel) {
  Operands p;
  // Steps 31 and 97 are odd, so each sweep passes through 256 different codes before repeating,
  // and an index that is slightly off reads a clearly different value.
  p.data = Tensor8{data, sweep(data.count(), 31, 7), -1.0f, 2.0f};
  p.filter = Tensor8{filter, sweep(filter.count(), 97, 50), -0.6f, 0.4f};
  for (uint32_t o = 0; o < outChannels; ++o) {
    // Channels 0 and 1 get a negative bias, later ones a positive one. The cast comes before the
    // subtraction because o is unsigned and small products would otherwise wrap below zero.
    p.bias.push_back(static_cast<int32_t>(o * 90000000) - 150000000);
    // Scales cycle through 0.25, 0.5, 0.75 and 1.0; a fifth channel is back at 0.25.
    if (perChannel) p.channelScales.push_back(0.25f + 0.25f * (o % 4));
  }
  return p;
}

// Call it after data and filter have been appended. The transposed node takes its bias later in
// the list, so that test appends these inputs itself.
void addRangesAndBias(NodeRun& n, const Operands& p) {
  n.data({1, 1, 1, static_cast<uint32_t>(p.bias.size())}, p.bias.data(), p.bias.size() * 4);
  n.scalar(p.data.min).scalar(p.data.max).scalar(p.filter.min).scalar(p.filter.max);
  n.scalar(p.biasMin).scalar(p.biasMax);
}

// The reference must be in output order, with channels varying fastest. A failed ASSERT leaves
// only this helper, so the caller's loop still goes on to its next case.
void expectCodes(const Result& res, const Operands& p, const std::vector<double>& reference) {
  ASSERT_TRUE(res.ran()) << res.log;
  ASSERT_EQ(reference.size(), res.outputs[0].bytes.size());
  EXPECT_EQ(float(p.out.min), res.outputs[1].scalar());
  int largest = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    // quantize clamps to 0..255, so a reference outside the range expects saturation: 7.0 gives
    // round(148.75) + 128 = 277, hence code 255.
    largest = std::max(largest, std::abs(p.out.quantize(reference[i]) - int{res.outputs[0].bytes[i]}));
    ASSERT_LE(largest, 1) << "element " << i << ": reference " << reference[i];
  }
}

// SAME padding of one axis for a window of `span` positions: the smaller half in front.
uint32_t sameOutput(uint32_t in, uint32_t stride) { return (in + stride - 1) / stride; }
// With 8 inputs, stride 2 and span 3 there are 4 outputs, which need 3 x 2 + 3 = 9 positions; the
// one missing goes behind and the result is 0. When the windows already fit, nothing is padded.
int64_t samePadBefore(uint32_t in, uint32_t stride, uint32_t span) {
  const int64_t needed = (int64_t{sameOutput(in, stride)} - 1) * stride + span;
  return needed > in ? (needed - in) / 2 : 0;
}

struct DilatedCase {
  const char* name;
  Dims data;
  uint32_t kh, kw, outC, dh, dw, stride;
  uint32_t padding;  // NN_PAD_SAME or NN_PAD_VALID
  bool perChannel;
};

TEST_F(ConvolutionVariantsTest, DilatedConvolutionMatchesTheDirectDefinition) {
  const DilatedCase cases[] = {
      {"same_2x2", {1, 7, 8, 3}, 3, 3, 4, 2, 2, 1, NN_PAD_SAME, false},
      {"valid_3x1", {2, 9, 6, 2}, 3, 2, 3, 3, 1, 1, NN_PAD_VALID, false},
      {"same_stride2_per_channel", {1, 8, 7, 2}, 2, 3, 5, 2, 3, 2, NN_PAD_SAME, true},
  };
  for (const DilatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Operands p = operands(c.data, {c.kh, c.kw, c.data.d, c.outC}, c.outC, c.perChannel);
    // Dilation spreads the taps: 3 taps spaced 2 apart cover (3 - 1) x 2 + 1 = 5 positions.
    const uint32_t spanH = (c.kh - 1) * c.dh + 1, spanW = (c.kw - 1) * c.dw + 1;
    const bool same = c.padding == NN_PAD_SAME;
    // VALID keeps only windows lying wholly inside the input: 9 rows with span 7 give 3. The
    // subtraction is unsigned, so a case must not have a span larger than its input.
    const Dims out{c.data.b, same ? sameOutput(c.data.h, c.stride) : (c.data.h - spanH) / c.stride + 1,
                   same ? sameOutput(c.data.w, c.stride) : (c.data.w - spanW) / c.stride + 1, c.outC};
    const int64_t top = same ? samePadBefore(c.data.h, c.stride, spanH) : 0;
    const int64_t left = same ? samePadBefore(c.data.w, c.stride, spanW) : 0;
    std::vector<double> reference;
    for (uint32_t b = 0; b < out.b; ++b)
      for (uint32_t y = 0; y < out.h; ++y)
        for (uint32_t x = 0; x < out.w; ++x)
          for (uint32_t o = 0; o < out.d; ++o) {
            double sum = p.biasReal(o);
            for (uint32_t ky = 0; ky < c.kh; ++ky)
              for (uint32_t kx = 0; kx < c.kw; ++kx) {
                // Signed, because padding puts early taps before the input: with top = 2, the
                // first tap of row 0 is at -2.
                const int64_t iy = int64_t{y} * c.stride + ky * c.dh - top;
                const int64_t ix = int64_t{x} * c.stride + kx * c.dw - left;
                // A tap in the padding counts as real zero. This check must also come before di,
                // which is computed unsigned.
                if (iy < 0 || iy >= c.data.h || ix < 0 || ix >= c.data.w) continue;
                for (uint32_t ch = 0; ch < c.data.d; ++ch) {
                  const uint64_t di = ((uint64_t{b} * c.data.h + iy) * c.data.w + ix) * c.data.d + ch;
                  // Filter layout is height x width x input channels x output channels, so o
                  // varies fastest.
                  const uint64_t fi = ((uint64_t{ky} * c.kw + kx) * c.data.d + ch) * c.outC + o;
                  sum += p.data.range().real(p.data.codes[di]) * p.filterReal(fi, o);
                }
              }
            reference.push_back(sum);
          }
    NodeRun n(handle_);
    n.data(c.data, p.data.codes.data(), p.data.codes.size())
        .data(p.filter.dims, p.filter.codes.data(), p.filter.codes.size());
    addRangesAndBias(n, p);
    const uint32_t stride = c.stride;
    n.data({1, stride, stride, 1}, &stride, 4);  // a shape-only constant: the stride's extents
    n.int32s({int32_t(c.dh), int32_t(c.dw)}).scalar(float(p.out.min)).scalar(float(p.out.max));
    // The optional scales come last, so leaving them out does not move any other input.
    if (c.perChannel) n.floats({1, 1, 1, c.outC}, p.channelScales);
    expectCodes(n.run(OP_QuantizedDilatedConv2d_8, q8Outputs(out), c.padding), p, reference);
  }
}

TEST_F(ConvolutionVariantsTest, GroupedConvolutionConvolvesEachGroupOverItsOwnChannels) {
  struct Case {
    const char* name;
    Dims data;
    uint32_t k, groups, outC, stride, padding;
    bool perChannel;
  };
  const Case cases[] = {
      {"two_groups_same", {1, 5, 6, 4}, 3, 2, 6, 1, NN_PAD_SAME, false},
      {"four_groups_valid_stride2", {2, 7, 7, 8}, 3, 4, 4, 2, NN_PAD_VALID, true},
      {"one_group", {1, 4, 4, 3}, 2, 1, 2, 1, NN_PAD_VALID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Six outputs in two groups over four channels: outputs 0 to 2 read channels 0 and 1, outputs
    // 3 to 5 read channels 2 and 3.
    const uint32_t cg = c.data.d / c.groups, og = c.outC / c.groups;
    const Operands p = operands(c.data, {c.k, c.k, cg, c.outC}, c.outC, c.perChannel);
    const bool same = c.padding == NN_PAD_SAME;
    const Dims out{c.data.b, same ? sameOutput(c.data.h, c.stride) : (c.data.h - c.k) / c.stride + 1,
                   same ? sameOutput(c.data.w, c.stride) : (c.data.w - c.k) / c.stride + 1, c.outC};
    const int64_t top = same ? samePadBefore(c.data.h, c.stride, c.k) : 0;
    const int64_t left = same ? samePadBefore(c.data.w, c.stride, c.k) : 0;
    std::vector<double> reference;
    for (uint32_t b = 0; b < out.b; ++b)
      for (uint32_t y = 0; y < out.h; ++y)
        for (uint32_t x = 0; x < out.w; ++x)
          for (uint32_t o = 0; o < out.d; ++o) {
            double sum = p.biasReal(o);
            const uint32_t g = o / og;
            for (uint32_t ky = 0; ky < c.k; ++ky)
              for (uint32_t kx = 0; kx < c.k; ++kx) {
                const int64_t iy = int64_t{y} * c.stride + ky - top, ix = int64_t{x} * c.stride + kx - left;
                if (iy < 0 || iy >= c.data.h || ix < 0 || ix >= c.data.w) continue;
                for (uint32_t ch = 0; ch < cg; ++ch) {
                  const uint64_t di = ((uint64_t{b} * c.data.h + iy) * c.data.w + ix) * c.data.d + g * cg + ch;
                  // The filter stores only one group's cg input channels, so ch is used without
                  // the group offset that di needs, while o still counts over all outputs.
                  const uint64_t fi = ((uint64_t{ky} * c.k + kx) * cg + ch) * c.outC + o;
                  sum += p.data.range().real(p.data.codes[di]) * p.filterReal(fi, o);
                }
              }
            reference.push_back(sum);
          }
    NodeRun n(handle_);
    n.data(c.data, p.data.codes.data(), p.data.codes.size())
        .data(p.filter.dims, p.filter.codes.data(), p.filter.codes.size());
    addRangesAndBias(n, p);
    const uint32_t stride = c.stride;
    // The group count takes the position that the dilation pair has in the dilated node.
    n.data({1, stride, stride, 1}, &stride, 4).int32(int32_t(c.groups));
    n.scalar(float(p.out.min)).scalar(float(p.out.max));
    if (c.perChannel) n.floats({1, 1, 1, c.outC}, p.channelScales);
    expectCodes(n.run(OP_QuantizedGroupedConv2d_8, q8Outputs(out), c.padding), p, reference);
  }
}

TEST_F(ConvolutionVariantsTest, GroupedConvolutionRefusesGroupsThatDoNotSplitTheChannels) {
  const Operands p = operands({1, 4, 4, 6}, {3, 3, 2, 4}, 4, false);  // 6 / 2 = 3 groups, 4 % 3
  NodeRun n(handle_);
  n.data(p.data.dims, p.data.codes.data(), p.data.codes.size())
      .data(p.filter.dims, p.filter.codes.data(), p.filter.codes.size());
  addRangesAndBias(n, p);
  const uint32_t one = 1;
  n.data({1, 1, 1, 1}, &one, 4).int32(3).scalar(-6).scalar(6);
  // The output extents are right for a 3x3 VALID window on 4x4, leaving the grouping as the
  // mismatch. A failed prepare returns early, with no outputs to read.
  const Result res = n.run(OP_QuantizedGroupedConv2d_8, q8Outputs({1, 2, 2, 4}), NN_PAD_VALID);
  EXPECT_EQ(5, res.prepare);
  // The broadcast refusal in the element-wise tests expects status 5 too, so the log text
  // identifies the cause.
  EXPECT_NE(std::string::npos, res.log.find("groups do not split")) << res.log;
}

// Transposed convolution: each input value scattered through the filter (host layout output
// channels x height x width x input channels) at stride spacing, minus the top and left pads.
TEST_F(ConvolutionVariantsTest, TransposedConvolutionScattersEachInputThroughTheFilter) {
  struct Case {
    const char* name;
    Dims data;
    uint32_t kh, kw, outC, stride;
    int32_t pads[4];  // top, bottom, left, right
    uint32_t outH, outW;
    bool perChannel;
  };
  const Case cases[] = {
      {"same_stride2", {1, 4, 4, 3}, 3, 3, 2, 2, {0, 1, 0, 1}, 8, 8, false},
      {"valid_stride1", {1, 3, 5, 2}, 2, 3, 4, 1, {0, 0, 0, 0}, 4, 7, false},
      {"pads_stride3_per_channel", {2, 3, 3, 2}, 4, 2, 3, 3, {1, 2, 0, 1}, 8, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Operands p = operands(c.data, {c.outC, c.kh, c.kw, c.data.d}, c.outC, c.perChannel);
    const Dims out{c.data.b, c.outH, c.outW, c.outC};
    std::vector<double> reference(out.count(), 0.0);
    // Every element starts at its bias because some receive no input at all: with stride 3, filter
    // width 2 and no left pad, columns 2 and 5 stay bias only.
    for (uint64_t i = 0; i < out.count(); ++i) reference[i] = p.biasReal(i % c.outC);
    for (uint32_t b = 0; b < c.data.b; ++b)
      for (uint32_t iy = 0; iy < c.data.h; ++iy)
        for (uint32_t ix = 0; ix < c.data.w; ++ix)
          for (uint32_t ky = 0; ky < c.kh; ++ky)
            for (uint32_t kx = 0; kx < c.kw; ++kx) {
              const int64_t y = int64_t{iy} * c.stride + ky - c.pads[0];
              const int64_t x = int64_t{ix} * c.stride + kx - c.pads[2];
              // Drops what falls outside the output: in the first case input row 3 with ky = 2
              // lands on row 3 x 2 + 2 = 8, past the last row, 7.
              if (y < 0 || y >= c.outH || x < 0 || x >= c.outW) continue;
              for (uint32_t o = 0; o < c.outC; ++o)
                for (uint32_t ch = 0; ch < c.data.d; ++ch) {
                  const uint64_t di = ((uint64_t{b} * c.data.h + iy) * c.data.w + ix) * c.data.d + ch;
                  const uint64_t fi = ((uint64_t{o} * c.kh + ky) * c.kw + kx) * c.data.d + ch;
                  // Adds rather than assigns, since windows overlap when the filter is larger than
                  // the stride: at stride 2, row 2 gets both input row 0 with ky = 2 and input row
                  // 1 with ky = 0.
                  reference[((uint64_t{b} * c.outH + y) * c.outW + x) * c.outC + o] +=
                      p.data.range().real(p.data.codes[di]) * p.filterReal(fi, o);
                }
            }
    NodeRun n(handle_);
    n.data(c.data, p.data.codes.data(), p.data.codes.size())
        .data(p.filter.dims, p.filter.codes.data(), p.filter.codes.size());
    n.scalar(p.data.min).scalar(p.data.max).scalar(p.filter.min).scalar(p.filter.max);
    n.int32s({c.pads[0], c.pads[1], c.pads[2], c.pads[3]});
    const uint32_t stride = c.stride;
    n.data({1, stride, stride, 1}, &stride, 4);
    n.data({1, 1, 1, c.outC}, p.bias.data(), p.bias.size() * 4).scalar(p.biasMin).scalar(p.biasMax);
    n.scalar(float(p.out.min)).scalar(float(p.out.max));
    if (c.perChannel) n.floats({1, 1, 1, c.outC}, p.channelScales);
    // No padding mode is passed, as the pads are an input of this node.
    expectCodes(n.run(OP_QuantizedTransposeConv2d_8, q8Outputs(out)), p, reference);
  }
}

}  // namespace
}  // namespace kerneltest
