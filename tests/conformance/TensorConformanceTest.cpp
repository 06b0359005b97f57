// Pooling, pad, transpose, add with broadcasting, reshape, softmax, concatenation, split,
// bilinear resize, arg max and mean against the references, in both 8-bit types. Each row
// builds one host operation over quantized inputs and says what it should give.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "ConformanceSupport.h"
#include "reference/Elementwise.h"
#include "reference/Pooling.h"
#include "reference/TensorShape.h"

namespace kreo {
namespace conformance {
namespace {

// One expected host output: quantized with `q`, or int32 values.
struct Expected {
  // For an int32 output this carries only the extents; its values stay empty and the numbers to
  // compare are in `ints`.
  RealTensor real;
  Quant q;
  std::vector<int32_t> ints;  // set for an int32 output
};

// The quantized graph inputs of one row as three parallel vectors: index i in each of them refers
// to the same input. The test fills them before it calls the row's Make.
struct Inputs {
  std::vector<uint32_t> operands;
  std::vector<RealTensor> reals;
  std::vector<Quant> quants;
};

using Make = std::function<std::vector<Expected>(GraphBuilder&, const Inputs&, OperandType,
                                                 std::vector<uint32_t>& outputs)>;

// `make` adds the operation to the builder, appends its output operands to `outputs` and returns
// the expectations in that same order, because the test pairs actual and expected outputs by
// index.
struct OneOpCase {
  const char* name;
  std::vector<std::vector<uint32_t>> inputs;  // extents of each quantized graph input
  Make make;
};

Quant quantFor(const RealTensor& t) {
  const auto [lo, hi] = std::minmax_element(t.values.begin(), t.values.end());
  // Widening the range to include 0 keeps the zero point within 0..255, so real zero has a code
  // even when all values share one sign.
  const double min = std::min(*lo, 0.0), max = std::max(*hi, 0.0);
  Quant q;
  // The floor of 1e-3 keeps the scale above zero for an all-zero tensor, which would otherwise
  // divide by zero on the next line.
  q.scale = std::max(max - min, 1e-3) / 255.0;
  q.zeroPoint = std::clamp(static_cast<int32_t>(std::lround(-min / q.scale)), 0, 255);
  return q;
}

// A quantized output of the given extents and quantization, recorded as a graph output.
uint32_t quantOut(GraphBuilder& b, OperandType type, const std::vector<uint32_t>& dims,
                  const Quant& q, std::vector<uint32_t>& outputs) {
  // The order of calls fixes the order of the graph outputs, so callers with several outputs must
  // list their expectations in the same sequence.
  const uint32_t k = quantOperand(b, type, dims, q);
  outputs.push_back(k);
  return k;
}

// With empty `pads` the operation takes the implicit form and receives `code`, where 1 makes the
// reference compute SAME padding and another value leaves it at zero. With four pads the explicit
// form is built and `code` is ignored.
Make pool(bool average, uint32_t fh, uint32_t fw, uint32_t sh, uint32_t sw, int32_t code,
          std::vector<uint32_t> pads /* left right top bottom, when explicit */) {
  // The captures are copies, here and in the other factories, because the closure is kept in the
  // static case table long after the factory's arguments are gone.
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    Window2d w;
    w.strideH = sh;
    w.strideW = sw;
    std::vector<uint32_t> ins = {in.operands[0]};
    if (pads.empty()) {
      // The reference needs actual pad counts while the host gets just the code. In max_pool_same,
      // height 7 with filter 3 and stride 2 needs 9 positions, so 1 above and 1 below; width 6
      // needs 7, so 0 left and 1 right.
      if (code == 1) {
        samePadding(in.reals[0].dims[1], fh, sh, 1, w.padTop, w.padBottom);
        samePadding(in.reals[0].dims[2], fw, sw, 1, w.padLeft, w.padRight);
      }
      ins.push_back(b.scalarInt32(code));
    } else {
      w.padLeft = pads[0], w.padRight = pads[1], w.padTop = pads[2], w.padBottom = pads[3];
      for (uint32_t p : pads) ins.push_back(b.scalarInt32(static_cast<int32_t>(p)));
    }
    // The host takes width before height, and strides before filter extents, the reverse of this
    // factory's parameter order. The 0 that follows is the fused activation code for none.
    for (uint32_t v : {sw, sh, fw, fh}) ins.push_back(b.scalarInt32(static_cast<int32_t>(v)));
    ins.push_back(b.scalarInt32(0));
    const RealTensor e = average ? averagePool2d(in.reals[0], fh, fw, w) : maxPool2d(in.reals[0], fh, fw, w);
    // A maximum or an average stays inside the range of the input values, so the input's
    // quantization also fits the output.
    const uint32_t out = quantOut(b, t, e.dims, in.quants[0], outs);
    b.addOperation(average ? OperationType::AVERAGE_POOL_2D : OperationType::MAX_POOL_2D, ins, {out});
    return std::vector<Expected>{{e, in.quants[0], {}}};
  };
}

// One (before, after) pair per input dimension, in dimension order. In pad_rank4, extents {1, 3,
// 4, 2} grow to {1, 6, 6, 3}.
Make padOp(std::vector<std::pair<uint32_t, uint32_t>> pads) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    std::vector<int32_t> list;
    // Flattened pair by pair, which is the row-major layout of the [rank, 2] operand declared
    // next.
    for (auto [before, after] : pads) list.insert(list.end(), {int32_t(before), int32_t(after)});
    const uint32_t p = b.addOperand(OperandType::TENSOR_INT32, {uint32_t(pads.size()), 2}).int32Data(list);
    // The fill is real 0.0, so in the quantized output the added cells hold the zero point and not
    // code 0.
    const RealTensor e = pad(in.reals[0], pads, 0.0);
    const uint32_t out = quantOut(b, t, e.dims, in.quants[0], outs);
    b.addOperation(OperationType::PAD, {in.operands[0], p}, {out});
    return std::vector<Expected>{{e, in.quants[0], {}}};
  };
}

// The same permutation goes to the host as a constant int32 operand and to the reference as
// unsigned indices. Values are only moved, so the input quantization is kept.
Make transposeOp(std::vector<uint32_t> perm) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    std::vector<int32_t> list(perm.begin(), perm.end());
    const uint32_t p = b.addOperand(OperandType::TENSOR_INT32, {uint32_t(perm.size())}).int32Data(list);
    const RealTensor e = transpose(in.reals[0], perm);
    const uint32_t out = quantOut(b, t, e.dims, in.quants[0], outs);
    b.addOperation(OperationType::TRANSPOSE, {in.operands[0], p}, {out});
    return std::vector<Expected>{{e, in.quants[0], {}}};
  };
}

// Use activation 0 or 1 only: the code is handed to the host as given, but the expectation models
// just 1, relu.
Make addOp(int32_t activation) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    RealTensor e = broadcast(in.reals[0], in.reals[1], [](double x, double y) { return x + y; });
    // Clamping comes before quantFor so that the output range is fitted to the clamped sums; with
    // relu the minimum is 0 and the zero point becomes 0.
    if (activation == 1) for (double& v : e.values) v = std::max(v, 0.0);
    const Quant q = quantFor(e);
    const uint32_t out = quantOut(b, t, e.dims, q, outs);
    b.addOperation(OperationType::ADD, {in.operands[0], in.operands[1], b.scalarInt32(activation)}, {out});
    return std::vector<Expected>{{e, q, {}}};
  };
}

// `shape` is what the host receives and may contain -1 for an inferred extent; `dims` is the
// resolved result. In reshape_to_rank2 the 24 elements with shape {-1, 12} give {2, 12}. The
// values keep their order.
Make reshapeOp(std::vector<int32_t> shape, std::vector<uint32_t> dims) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    const uint32_t s = b.addOperand(OperandType::TENSOR_INT32, {uint32_t(shape.size())}).int32Data(shape);
    RealTensor e{dims, in.reals[0].values};
    const uint32_t out = quantOut(b, t, dims, in.quants[0], outs);
    b.addOperation(OperationType::RESHAPE, {in.operands[0], s}, {out});
    return std::vector<Expected>{{e, in.quants[0], {}}};
  };
}

Make softmaxOp(float beta) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    const RealTensor e = softmax(in.reals[0], beta);
    // Fixed rather than fitted to the result: codes 0 to 255 stand for 0 to 255/256, which suits
    // probabilities.
    const Quant q{1.0 / 256.0, 0};
    const uint32_t out = quantOut(b, t, e.dims, q, outs);
    b.addOperation(OperationType::SOFTMAX, {in.operands[0], b.scalarFloat(beta)}, {out});
    return std::vector<Expected>{{e, q, {}}};
  };
}

Make concatOp(int32_t axis) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    const uint32_t rank = static_cast<uint32_t>(in.reals[0].dims.size());
    // The host is given the axis as written, negative or not, while the reference needs a resolved
    // one. Adding the unsigned rank wraps correctly: -1 with rank 4 becomes 3.
    const RealTensor e = concatenate(in.reals, axis < 0 ? axis + rank : axis);
    // The inputs carry different quantizations, so none of them need cover the joined values; the
    // output gets one fitted to the whole result.
    const Quant q = quantFor(e);
    const uint32_t out = quantOut(b, t, e.dims, q, outs);
    std::vector<uint32_t> ins = in.operands;
    ins.push_back(b.scalarInt32(axis));
    b.addOperation(OperationType::CONCATENATION, ins, {out});
    return std::vector<Expected>{{e, q, {}}};
  };
}

// Produces one output per part, each with the input's quantization. The rows use an axis extent
// divisible by `parts`, such as 8 into 2 parts of 4.
Make splitOp(int32_t axis, uint32_t parts) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    const uint32_t rank = static_cast<uint32_t>(in.reals[0].dims.size());
    const std::vector<RealTensor> e = split(in.reals[0], axis < 0 ? axis + rank : axis, parts);
    std::vector<uint32_t> pieces;
    std::vector<Expected> expected;
    for (const RealTensor& part : e) {
      // Operand, graph output and expectation are appended in the same pass, which keeps all three
      // in part order.
      pieces.push_back(quantOut(b, t, part.dims, in.quants[0], outs));
      expected.push_back({part, in.quants[0], {}});
    }
    b.addOperation(OperationType::SPLIT,
                   {in.operands[0], b.scalarInt32(axis), b.scalarInt32(int32_t(parts))}, pieces);
    return expected;
  };
}

// The host operation takes width before height, whereas the reference and this factory take height
// first; swapping them would go unnoticed only for square outputs.
Make resizeOp(uint32_t height, uint32_t width, bool align, bool half) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    const RealTensor e = resizeBilinear(in.reals[0], height, width, align, half);
    const uint32_t out = quantOut(b, t, e.dims, in.quants[0], outs);
    b.addOperation(OperationType::RESIZE_BILINEAR,
                   {in.operands[0], b.scalarInt32(int32_t(width)), b.scalarInt32(int32_t(height)),
                    b.scalarBool(false), b.scalarBool(align), b.scalarBool(half)},
                   {out});
    return std::vector<Expected>{{e, in.quants[0], {}}};
  };
}

// The result is int32 indices, so the 8-bit type is unused for the output and the expectation goes
// into `ints`.
Make argMaxOp(int32_t axis) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType, std::vector<uint32_t>& outs) {
    const std::vector<uint32_t>& d = in.reals[0].dims;
    const uint32_t a = axis < 0 ? axis + uint32_t(d.size()) : axis;
    std::vector<uint32_t> dims;
    // The searched axis is dropped from the output extents: {5, 9} with axis -1 resolves to axis 1
    // and leaves {5}.
    for (uint32_t i = 0; i < d.size(); ++i) if (i != a) dims.push_back(d[i]);
    const uint32_t out = b.addOperand(OperandType::TENSOR_INT32, dims);
    outs.push_back(out);
    b.addOperation(OperationType::ARGMAX, {in.operands[0], b.scalarInt32(axis)}, {out});
    return std::vector<Expected>{{RealTensor{dims, {}}, {}, argMax(in.reals[0], a)}};
  };
}

// Axes may be negative or repeated. They reach the host as written, while the reference gets the
// resolved list: {0, -3, 2} at rank 3 becomes {0, 0, 2}.
Make meanOp(std::vector<int32_t> axes, bool keep) {
  return [=](GraphBuilder& b, const Inputs& in, OperandType t, std::vector<uint32_t>& outs) {
    const std::vector<uint32_t>& d = in.reals[0].dims;
    std::vector<uint32_t> resolved;
    for (int32_t a : axes) resolved.push_back(a < 0 ? a + uint32_t(d.size()) : a);
    RealTensor e = mean(in.reals[0], resolved);
    // The reference keeps reduced axes with extent 1, so dropping them changes the extents but not
    // the number or order of values: {2, 4, 5, 3} over axes 1 and 2 ends as {2, 3}.
    if (!keep) {
      std::vector<uint32_t> dims;
      for (uint32_t i = 0; i < d.size(); ++i) {
        if (std::find(resolved.begin(), resolved.end(), i) == resolved.end()) dims.push_back(d[i]);
      }
      e.dims = dims;
    }
    const uint32_t ax = b.addOperand(OperandType::TENSOR_INT32, {uint32_t(axes.size())}).int32Data(axes);
    const uint32_t out = quantOut(b, t, e.dims, in.quants[0], outs);
    b.addOperation(OperationType::MEAN, {in.operands[0], ax, b.scalarInt32(keep ? 1 : 0)}, {out});
    return std::vector<Expected>{{e, in.quants[0], {}}};
  };
}

// Built on first use, so it can be read while the test suite is being registered during static
// initialisation. Parameters refer to rows by index.
const std::vector<OneOpCase>& oneOpCases() {
  // The row name becomes part of the GoogleTest test name, so it must be unique and hold only
  // letters, digits and underscores.
  static const std::vector<OneOpCase> cases = {
      {"max_pool_same", {{1, 7, 6, 3}}, pool(false, 3, 3, 2, 2, 1, {})},
      {"max_pool_valid", {{2, 6, 6, 2}}, pool(false, 2, 2, 2, 2, 2, {})},
      {"max_pool_explicit_pads", {{1, 8, 8, 2}}, pool(false, 3, 3, 1, 1, 0, {1, 0, 1, 0})},
      {"average_pool_same", {{1, 7, 5, 4}}, pool(true, 3, 3, 2, 2, 1, {})},
      {"average_pool_valid_3x2", {{1, 6, 6, 2}}, pool(true, 3, 2, 1, 2, 2, {})},
      {"average_pool_global", {{1, 7, 7, 5}}, pool(true, 7, 7, 1, 1, 2, {})},
      {"pad_rank4", {{1, 3, 4, 2}}, padOp({{0, 0}, {1, 2}, {2, 0}, {0, 1}})},
      {"pad_rank2_zero_extent_pairs", {{3, 5}}, padOp({{0, 0}, {1, 1}})},
      {"transpose_rank4", {{2, 3, 4, 5}}, transposeOp({0, 2, 3, 1})},
      {"transpose_rank2", {{3, 7}}, transposeOp({1, 0})},
      {"add_same_shape_relu", {{1, 3, 3, 4}, {1, 3, 3, 4}}, addOp(1)},
      {"add_broadcast_rank1", {{1, 2, 3, 4}, {4}}, addOp(0)},
      {"add_broadcast_width", {{1, 3, 1, 4}, {1, 3, 5, 4}}, addOp(0)},
      {"reshape_to_rank2", {{1, 2, 3, 4}}, reshapeOp({-1, 12}, {2, 12})},
      {"softmax_beta1", {{2, 10}}, softmaxOp(1.0f)},
      {"softmax_beta_half_rank4", {{1, 2, 2, 7}}, softmaxOp(0.5f)},
      {"concat_depth", {{1, 2, 3, 2}, {1, 2, 3, 3}}, concatOp(3)},
      {"concat_depth_three", {{1, 2, 3, 1}, {1, 2, 3, 2}, {1, 2, 3, 3}}, concatOp(3)},
      {"concat_rank2_axis1", {{2, 3}, {2, 5}}, concatOp(1)},
      {"split_depth", {{1, 2, 2, 6}}, splitOp(3, 3)},
      {"split_rank2_axis_minus1", {{3, 8}}, splitOp(-1, 2)},
      {"split_width", {{1, 2, 6, 2}}, splitOp(2, 2)},
      {"resize_up", {{1, 3, 4, 2}}, resizeOp(5, 7, false, false)},
      {"resize_align_corners", {{1, 3, 4, 2}}, resizeOp(6, 7, true, false)},
      {"resize_half_pixel", {{1, 4, 3, 2}}, resizeOp(7, 5, false, true)},
      {"resize_down_half_pixel", {{1, 8, 8, 1}}, resizeOp(3, 5, false, true)},
      {"argmax_depth", {{1, 3, 4, 6}}, argMaxOp(3)},
      {"argmax_minus1_rank2", {{5, 9}}, argMaxOp(-1)},
      {"argmax_height", {{1, 5, 3, 2}}, argMaxOp(1)},
      {"mean_spatial_keep", {{1, 4, 5, 3}}, meanOp({1, 2}, true)},
      {"mean_spatial_drop", {{2, 4, 5, 3}}, meanOp({1, 2}, false)},
      {"mean_rank3_repeated_axes", {{3, 4, 5}}, meanOp({0, -3, 2}, true)},
  };
  return cases;
}

struct OneOpParam {
  size_t index;
  OperandType type;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row name in failures
// instead of the raw bytes of the parameter.
void PrintTo(const OneOpParam& p, std::ostream* os) {
  *os << oneOpCases()[p.index].name << " " << typeName(p.type);
}

class TensorConformance : public ConformanceTest, public ::testing::WithParamInterface<OneOpParam> {};

// Creates the inputs, lets the row add its operation, runs the graph and compares output by
// output. The row's Make has to run before build(), since it adds the operation and fills
// `outputs`.
TEST_P(TensorConformance, MatchesTheReferenceWithinOneStep) {
  const OneOpCase& c = oneOpCases()[GetParam().index];
  const OperandType type = GetParam().type;
  GraphBuilder b;
  Inputs in;
  std::vector<std::vector<uint8_t>> bytes;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    // Each input gets its own scale and zero point, 0.05 and 110 for the first, 0.07 and 130 for
    // the second, so operations with several inputs must rescale them.
    const Quant q{0.05 + 0.02 * i, static_cast<int32_t>(110 + 20 * i)};
    bytes.push_back(spreadCodes(RealTensor{c.inputs[i], {}}.count(), static_cast<uint32_t>(10 + i)));
    in.operands.push_back(quantOperand(b, type, c.inputs[i], q));
    // The reals are derived from the very bytes fed to the host, so input rounding adds no
    // difference between the two results.
    in.reals.push_back(dequantize(type, q, c.inputs[i], bytes.back()));
    in.quants.push_back(q);
  }
  std::vector<uint32_t> outputs;
  const std::vector<Expected> expected = c.make(b, in, type, outputs);
  b.inputs(in.operands).outputs(outputs);
  const auto actual = run(b.build(), bytes);
  // A fatal check, because the loop below indexes `actual` by the expected count.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const std::string what = std::string(c.name) + " output " + std::to_string(k);
    // Indices must match exactly; quantized outputs may differ by one step because rounding can
    // differ. An int32 expectation must therefore be non-empty, or it would be compared as
    // quantized data.
    if (!expected[k].ints.empty()) {
      std::vector<int32_t> got(actual[k].size() / sizeof(int32_t));
      std::memcpy(got.data(), actual[k].data(), got.size() * sizeof(int32_t));
      EXPECT_EQ(got, expected[k].ints) << what;
    } else {
      expectWithinOneStep(type, actual[k], quantize(type, expected[k].q, expected[k].real), what);
    }
  }
}

// Crosses every row with both 8-bit types, so a new row in the table is picked up without a change
// here.
std::vector<OneOpParam> oneOpParams() {
  std::vector<OneOpParam> params;
  for (size_t i = 0; i < oneOpCases().size(); ++i) {
    for (OperandType t : {OperandType::TENSOR_QUANT8, OperandType::TENSOR_QUANT8_SIGNED}) {
      params.push_back({i, t});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, TensorConformance, ::testing::ValuesIn(oneOpParams()),
                         [](const ::testing::TestParamInfo<OneOpParam>& info) {
                           return std::string(oneOpCases()[info.param.index].name) + "_" +
                                  typeName(info.param.type);
                         });

}  // namespace
}  // namespace conformance
}  // namespace kreo
