// Element-wise, selection, rearrangement and reduction operations, and the convolution
// variants, through the plug-in against double-precision references: each host operation in
// its parameter forms (broadcasts including rank 1, negative axes, masks, strides, zero-extent
// pads, align corners and half-pixel centres), in both 8-bit types, every code within one
// step; boolean and integer results exactly.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "ConformanceSupport.h"
#include "reference/Convolution.h"
#include "reference/Elementwise.h"
#include "reference/Selection.h"
#include "reference/TensorShape.h"

namespace kreo {
namespace conformance {
namespace {

constexpr OperandType kBool = OperandType::TENSOR_BOOL8;
constexpr OperandType kInt32 = OperandType::TENSOR_INT32;

// What one output must hold: codes within one step of these, or exactly these bytes.
struct Expected {
  bool exact = false;
  std::vector<uint8_t> bytes;
};

// One case while it is being built. inputs and inputOperands grow in step, so entry i of one is
// the data for entry i of the other. outputs must follow the order of the output operands given to
// finish, because the test compares by position.
struct Built {
  GraphBuilder b;
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint32_t> inputOperands;
  std::vector<Expected> outputs;
  // Set by the test before the builder runs, since each 8-bit operand and each expected code is
  // made for this type.
  OperandType type = OperandType::TENSOR_QUANT8;
};

// The quantization whose range is [min, max].
Quant quantOf(double min, double max) {
  // Needs max above min, or the scale is zero or negative.
  Quant q;
  q.scale = (max - min) / 255.0;
  // The zero point is counted in unsigned codes for both 8-bit types. For [-3, 3.5] the scale is
  // 6.5 / 255 = 0.02549 and -min / scale = 117.7, so real 0 sits at code 118. The clamp keeps it a
  // valid code when the range does not contain 0.
  q.zeroPoint = std::clamp(static_cast<int32_t>(std::lround(-min / q.scale)), 0, 255);
  return q;
}

// An output quantization covering the reference's values (and 0), a little narrower so that
// the ends saturate.
Quant quantCovering(const RealTensor& t) {
  // Dereferences both iterators, so the reference must hold at least one value.
  const auto [lo, hi] = std::minmax_element(t.values.begin(), t.values.end());
  // Values from -2 to 10 give the range [-1.9, 9.5], so 10 lands on the last code. The floor of
  // 1e-3 keeps the range from having width 0 when no value is positive, as with an all-zero
  // result.
  return quantOf(std::min(*lo, 0.0) * 0.95, std::max(std::max(*hi, 0.0) * 0.95, 1e-3));
}

// A graph input of the case's 8-bit type with codes over the whole range.
RealTensor addInput(Built& c, const std::vector<uint32_t>& dims, const Quant& q, uint32_t seed) {
  const uint32_t operand = quantOperand(c.b, c.type, dims, q);
  // The tensor here has a shape and no values. It serves only to turn the dimensions into an
  // element count.
  const std::vector<uint8_t> bytes = spreadCodes(RealTensor{dims, {}}.count(), seed);
  c.inputOperands.push_back(operand);
  c.inputs.push_back(bytes);
  // The reference starts from the dequantized codes, not from ideal real numbers, so input
  // rounding is the same on both sides and does not use up the one-step tolerance.
  return dequantize(c.type, q, dims, bytes);
}

// Holds only until the next input is added. Builders with two inputs save the first operand before
// they add the second, and the list must not be empty.
uint32_t lastInput(const Built& c) { return c.inputOperands.back(); }

// The data is part of the model, so the operand goes into an operation's inputs but not into
// inputOperands.
uint32_t int32Tensor(GraphBuilder& b, const std::vector<uint32_t>& dims, const std::vector<int32_t>& v) {
  return b.addOperand(kInt32, dims).int32Data(v);
}

// Records the expected codes and creates the operand in one call, with the same quantization for
// both. The order of calls therefore fixes the order in which the operands must reach finish.
uint32_t quantOutput(Built& c, const RealTensor& reference, const Quant& q) {
  c.outputs.push_back({false, quantize(c.type, q, reference)});
  return quantOperand(c.b, c.type, reference.dims, q);
}

template <typename T>
std::vector<uint8_t> rawBytes(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The last step of a builder, once its operands exist. ins holds everything the operation reads,
// parameters included, while only c.inputOperands become inputs of the graph.
void finish(Built& c, OperationType op, const std::vector<uint32_t>& ins,
            const std::vector<uint32_t>& outs) {
  c.b.addOperation(op, ins, outs).inputs(c.inputOperands).outputs(outs);
}

using Builder = std::function<void(Built&)>;

// One row of the table. The name becomes part of a generated test name, so it must be unique and
// hold only letters, digits and underscores.
struct Case {
  const char* name;
  Builder build;
  // Rows without a signed form: the casts name their own types.
  bool unsignedOnly = false;
};

// --- element-wise -------------------------------------------------------------------------

Builder arithmetic(OperationType op, std::vector<uint32_t> da, std::vector<uint32_t> db,
                   std::function<double(double, double)> f, int32_t activation) {
  // Captures by value, because the builder runs long after this factory and its arguments are
  // gone. The other factories do the same.
  return [=](Built& c) {
    const RealTensor a = addInput(c, da, {0.04, 110}, 1);
    const uint32_t ia = lastInput(c);
    const RealTensor bt = addInput(c, db, {0.03, 140}, 2);
    const uint32_t ib = lastInput(c);
    // The order of the operands counts for SUB. Shapes are aligned at their last dimensions, so
    // {3, 1, 4} with {2, 1} gives {3, 2, 4}.
    RealTensor ref = broadcast(a, bt, f);
    // Clamps before the output range is chosen. With no negative value left the range starts at 0
    // and the zero point becomes 0, so the clamp at 0 and the end of the code range coincide.
    if (activation == 1) for (double& v : ref.values) v = std::max(v, 0.0);
    const uint32_t out = quantOutput(c, ref, quantCovering(ref));
    finish(c, op, {ia, ib, c.b.scalarInt32(activation)}, {out});
  };
}

Builder extremum(OperationType op, std::vector<uint32_t> da, std::vector<uint32_t> db, bool takeMax) {
  return [=](Built& c) {
    const RealTensor a = addInput(c, da, {0.04, 110}, 3);
    const uint32_t ia = lastInput(c);
    // The two inputs have different ranges, about -4.4 to 5.8 for the first and -1.2 to 3.9 for
    // this one, so their codes cannot be compared without rescaling.
    const RealTensor bt = addInput(c, db, {0.02, 60}, 4);
    const uint32_t ib = lastInput(c);
    const RealTensor ref = broadcast(a, bt, [takeMax](double x, double y) {
      return takeMax ? std::max(x, y) : std::min(x, y);
    });
    // A fixed range narrower than the inputs: a maximum of 5.8 saturates at 3.5 and a minimum of
    // -4.4 at -3.
    const uint32_t out = quantOutput(c, ref, quantOf(-3.0, 3.5));
    finish(c, op, {ia, ib}, {out});
  };
}

// Scales 0.05 and 0.1 meet on shared real values, so equality is decided exactly.
Builder comparison(OperationType op, std::function<bool(double, double)> f) {
  return [=](Built& c) {
    const RealTensor a = addInput(c, {2, 3, 8}, {0.05, 120}, 5);
    const uint32_t ia = lastInput(c);
    const RealTensor bt = addInput(c, {8}, {0.1, 100}, 6);
    const uint32_t ib = lastInput(c);
    // Code 122 of the first input and code 101 of the second both mean 0.1. In binary floating
    // point 0.05 is stored as exactly half of 0.1, so such pairs compare equal in the reference
    // without a tolerance.
    const RealTensor ref = broadcast(a, bt, [f](double x, double y) { return f(x, y) ? 1.0 : 0.0; });
    std::vector<uint8_t> bools;
    // A boolean tensor holds one byte per element, 0 or 1, and these bytes are compared exactly.
    for (double v : ref.values) bools.push_back(v != 0 ? 1 : 0);
    c.outputs.push_back({true, bools});
    const uint32_t out = c.b.addOperand(kBool, ref.dims);
    finish(c, op, {ia, ib}, {out});
  };
}

void selectCase(Built& c) {
  const std::vector<uint32_t> dims = {2, 4, 5};
  std::vector<bool> cond;
  std::vector<uint8_t> condBytes;
  // 40 is the element count of {2, 4, 5}. As 7 and 3 share no factor, the condition is true
  // exactly where i is a multiple of 3, which makes 14 of the 40 elements.
  for (size_t i = 0; i < 40; ++i) {
    cond.push_back((i * 7) % 3 == 0);
    condBytes.push_back(cond.back() ? 1 : 0);
  }
  const uint32_t ic = c.b.addOperand(kBool, dims);
  // The condition is not of the case's 8-bit type, so addInput cannot make it. Operand and bytes
  // are registered by hand, together and ahead of the two value inputs.
  c.inputOperands.push_back(ic);
  c.inputs.push_back(condBytes);
  const RealTensor a = addInput(c, dims, {0.03, 200}, 7);
  const uint32_t ia = lastInput(c);
  const RealTensor bt = addInput(c, dims, {0.05, 20}, 8);
  const uint32_t ib = lastInput(c);
  // Copied for its shape; the loop then replaces each value. The inputs have different scales and
  // the output a third, so the chosen element is rescaled whichever side it comes from.
  RealTensor ref = a;
  for (size_t i = 0; i < ref.count(); ++i) ref.values[i] = cond[i] ? a.values[i] : bt.values[i];
  const uint32_t out = quantOutput(c, ref, quantCovering(ref));
  finish(c, OperationType::SELECT, {ic, ia, ib}, {out});
}

Builder prelu(std::vector<uint32_t> alphaDims) {
  return [=](Built& c) {
    const RealTensor x = addInput(c, {1, 3, 4, 6}, {0.05, 128}, 9);
    const uint32_t ix = lastInput(c);
    // Slopes run from -0.5 to 2.05, so a negative input can also give a positive output.
    const Quant aq{0.01, 50};
    const std::vector<uint8_t> alphaBytes = spreadCodes(RealTensor{alphaDims, {}}.count(), 10);
    auto alpha = quantOperand(c.b, c.type, alphaDims, aq);
    // The slopes are constant data in the model and are not added to the inputs, so a run supplies
    // only x.
    alpha.uint8Data(alphaBytes);
    const RealTensor at = dequantize(c.type, aq, alphaDims, alphaBytes);
    // A shape of {6} lines up with the last dimension of x, one slope per channel.
    const RealTensor ref = broadcast(x, at, [](double v, double s) { return v >= 0 ? v : s * v; });
    const uint32_t out = quantOutput(c, ref, quantCovering(ref));
    finish(c, OperationType::PRELU, {ix, alpha}, {out});
  };
}

Builder unary(OperationType op, std::function<double(double)> f, bool unitOutput) {
  return [=](Built& c) {
    // 260 elements leave room for each of the 256 codes. The inputs run from -3.9 to 3.75, past
    // both bends of hard swish at -3 and 3.
    RealTensor x = addInput(c, {2, 5, 26}, {0.03, 130}, 11);
    const uint32_t ix = lastInput(c);
    for (double& v : x.values) v = f(v);
    // The unit output covers -1 to 127/128, so a result that rounds to 1 saturates at the last
    // code. Functions without that bound get a range from their own values.
    const uint32_t out = quantOutput(c, x, unitOutput ? Quant{1.0 / 128, 128} : quantCovering(x));
    finish(c, op, {ix}, {out});
  };
}

// axisArg: 99 for the form without an axis.
Builder l2(std::vector<uint32_t> dims, int32_t axisArg) {
  return [=](Built& c) {
    const RealTensor x = addInput(c, dims, {0.05, 128}, 12);
    const uint32_t ix = lastInput(c);
    const int32_t rank = static_cast<int32_t>(dims.size());
    // The reference takes a non-negative axis: -2 at rank 3 becomes 1, and the form without an
    // axis means the last one.
    const uint32_t axis = axisArg == 99 ? rank - 1 : (axisArg < 0 ? axisArg + rank : axisArg);
    const uint32_t out = quantOutput(c, l2Normalize(x, axis), {1.0 / 128, 128});
    std::vector<uint32_t> ins = {ix};
    // The host operand carries the axis as given, so a negative one reaches the plug-in unchanged.
    // For 99 the operand is left out altogether.
    if (axisArg != 99) ins.push_back(c.b.scalarInt32(axisArg));
    finish(c, OperationType::L2_NORMALIZATION, ins, {out});
  };
}

// --- selection and rearrangement (the output keeps the input's quantization) ---------------

const Quant kMoveQuant{0.05, 100};

// Frame for operations that only move values. reference computes the expected tensor and
// parameters creates the operands after the input, in the operation's own order. Both must
// describe the same settings, as nothing here compares them.
Builder moving(OperationType op, std::vector<uint32_t> dims,
               std::function<RealTensor(const RealTensor&)> reference,
               std::function<std::vector<uint32_t>(GraphBuilder&)> parameters) {
  return [=](Built& c) {
    const RealTensor x = addInput(c, dims, kMoveQuant, 13);
    const uint32_t ix = lastInput(c);
    // With equal quantization on both sides a moved value returns to its own code: code 140 is
    // 2.0, and 2.0 is code 140 again.
    const uint32_t out = quantOutput(c, reference(x), kMoveQuant);
    std::vector<uint32_t> ins = {ix};
    for (uint32_t p : parameters(c.b)) ins.push_back(p);
    finish(c, op, ins, {out});
  };
}

// A size of -1 means up to the end of that dimension. {3, 4, 5} with begin {1, 0, 2} and size {2,
// -1, 3} gives {2, 4, 3}.
Builder sliceCase(std::vector<uint32_t> dims, std::vector<int32_t> begin, std::vector<int32_t> size) {
  const uint32_t r = static_cast<uint32_t>(dims.size());
  return moving(OperationType::SLICE, dims,
                [=](const RealTensor& x) { return slice(x, begin, size); },
                [=](GraphBuilder& b) {
                  return std::vector<uint32_t>{int32Tensor(b, {r}, begin), int32Tensor(b, {r}, size)};
                });
}

// Negative begins and ends count from the end. In strided_negative, dimension 0 starts at 3 and
// its end of -5 lies before element 0, so all four elements come out in reverse. Dimension 1
// yields 5, 3, 1 and dimension 2 yields 0, 2, 4.
Builder stridedCase(std::vector<uint32_t> dims, std::vector<int32_t> begin, std::vector<int32_t> end,
                    std::vector<int32_t> strides, int32_t bm, int32_t em, int32_t sm) {
  const uint32_t r = static_cast<uint32_t>(dims.size());
  return moving(OperationType::STRIDED_SLICE, dims,
                [=](const RealTensor& x) { return stridedSlice(x, begin, end, strides, bm, em, sm); },
                [=](GraphBuilder& b) {
                  // Bit i of a mask concerns dimension i. In strided_masks the values 1 and 4
                  // ignore the begin of dimension 0 and the end of dimension 2. The result is {1,
                  // 2, 5}, with the last dimension reversed right down to element 0.
                  return std::vector<uint32_t>{int32Tensor(b, {r}, begin), int32Tensor(b, {r}, end),
                                               int32Tensor(b, {r}, strides), b.scalarInt32(bm),
                                               b.scalarInt32(em), b.scalarInt32(sm)};
                });
}

Builder tileCase(std::vector<uint32_t> dims, std::vector<int32_t> multiples) {
  // The reference takes unsigned counts and the operand signed ones, hence the two copies. {3, 4}
  // with multiples {2, 3} gives {6, 12}.
  std::vector<uint32_t> m(multiples.begin(), multiples.end());
  return moving(OperationType::TILE, dims, [=](const RealTensor& x) { return tile(x, m); },
                [=](GraphBuilder& b) {
                  return std::vector<uint32_t>{int32Tensor(b, {uint32_t(multiples.size())}, multiples)};
                });
}

// The index shape takes the place of the gathered dimension: {4, 5} on axis 0 with indices of
// shape {2, 2} gives {2, 2, 5}. An index may occur more than once. The host gets the axis as
// given, the reference its non-negative form.
Builder gatherCase(std::vector<uint32_t> dims, int32_t axis, std::vector<uint32_t> indexDims,
                   std::vector<int32_t> indices) {
  const int32_t rank = static_cast<int32_t>(dims.size());
  return moving(OperationType::GATHER, dims,
                [=](const RealTensor& x) { return gather(x, axis < 0 ? axis + rank : axis, indexDims, indices); },
                [=](GraphBuilder& b) {
                  return std::vector<uint32_t>{b.scalarInt32(axis), int32Tensor(b, indexDims, indices)};
                });
}

Builder padV2Case(std::vector<uint32_t> dims, std::vector<int32_t> pads, int32_t padCode) {
  return [=](Built& c) {
    const RealTensor x = addInput(c, dims, kMoveQuant, 14);
    const uint32_t ix = lastInput(c);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // The flat list holds the amount before and after for each dimension in turn, so its length is
    // twice the rank. {0, 1, 2, 0, 1, 1} turns {2, 3, 4} into {3, 5, 6}.
    for (size_t i = 0; i < pads.size(); i += 2) pairs.push_back({uint32_t(pads[i]), uint32_t(pads[i + 1])});
    // The pad value is a code of the input's type; its real value is what fills.
    const int32_t code = c.type == OperandType::TENSOR_QUANT8_SIGNED ? padCode - 128 : padCode;
    // Computed from the unsigned code for both types. Code 37 is 0.05 * (37 - 100) = -3.15, and
    // the signed form of the same value is code -91.
    const double fill = kMoveQuant.scale * (padCode - kMoveQuant.zeroPoint);
    const uint32_t out = quantOutput(c, pad(x, pairs, fill), kMoveQuant);
    finish(c, OperationType::PAD_V2,
           {ix, int32Tensor(c.b, {uint32_t(dims.size()), 2}, pads), c.b.scalarInt32(code)}, {out});
  };
}

Builder resizeNearestCase(std::vector<uint32_t> dims, uint32_t h, uint32_t w, bool align, bool half) {
  return moving(OperationType::RESIZE_NEAREST_NEIGHBOR, dims,
                [=](const RealTensor& x) { return resizeNearest(x, h, w, align, half); },
                [=](GraphBuilder& b) {
                  // The host takes the width before the height, the reverse of the reference's
                  // arguments. The rows use different values for the two, so an exchange shows up
                  // in the output shape.
                  return std::vector<uint32_t>{b.scalarInt32(int32_t(w)), b.scalarInt32(int32_t(h)),
                                               b.scalarBool(false), b.scalarBool(align), b.scalarBool(half)};
                });
}

Builder reduceCase(OperationType op, Reduction kind, std::vector<uint32_t> dims,
                   std::vector<int32_t> axes, bool keep) {
  return [=](Built& c) {
    const RealTensor x = addInput(c, dims, {0.02, 100}, 15);
    const uint32_t ix = lastInput(c);
    // The axes go to the reference as given, negative or repeated. {1, -1} at rank 2 names one
    // axis twice, and it is reduced once.
    const RealTensor ref = reduce(x, axes, keep, kind);
    // Min and max keep the input's quantization; the sum gets one that holds it.
    const uint32_t out = quantOutput(c, ref, kind == Reduction::kSum ? quantCovering(ref) : Quant{0.02, 100});
    finish(c, op, {ix, int32Tensor(c.b, {uint32_t(axes.size())}, axes), c.b.scalarBool(keep)}, {out});
  };
}

Builder argMinCase(std::vector<uint32_t> dims, int32_t axis) {
  return [=](Built& c) {
    const RealTensor x = addInput(c, dims, kMoveQuant, 16);
    const uint32_t ix = lastInput(c);
    const uint32_t a = static_cast<uint32_t>(axis < 0 ? axis + int32_t(dims.size()) : axis);
    const std::vector<int32_t> ref = argMin(x, a);
    std::vector<uint32_t> outDims = dims;
    // The searched dimension disappears from the output: {3, 4, 7} with axis -1 gives {3, 4}.
    outDims.erase(outDims.begin() + a);
    // Positions are compared exactly, so where the minimum occurs more than once the plug-in must
    // choose the same index as the reference.
    c.outputs.push_back({true, rawBytes(ref)});
    const uint32_t out = c.b.addOperand(kInt32, outDims);
    finish(c, OperationType::ARGMIN, {ix, c.b.scalarInt32(axis)}, {out});
  };
}

Builder topKCase(std::vector<uint32_t> dims, uint32_t k) {
  return [=](Built& c) {
    const RealTensor x = addInput(c, dims, kMoveQuant, 17);
    const uint32_t ix = lastInput(c);
    const auto [values, positions] = topK(x, k);
    // Values are recorded first and positions second, matching the operand order given to finish.
    // The values may differ by a step, the positions must be equal, including the order among
    // ties.
    const uint32_t outValues = quantOutput(c, values, kMoveQuant);
    c.outputs.push_back({true, rawBytes(positions)});
    const uint32_t outIndices = c.b.addOperand(kInt32, values.dims);
    finish(c, OperationType::TOPK_V2, {ix, c.b.scalarInt32(int32_t(k))}, {outValues, outIndices});
  };
}

// --- convolution variants -------------------------------------------------------------------

Window2d windowOf(uint32_t strideH, uint32_t strideW) {
  // Pads and dilation keep the defaults of Window2d. The VALID cases of groupedConv rely on those
  // pads being zero.
  Window2d w;
  w.strideH = strideH;
  w.strideW = strideW;
  return w;
}

std::vector<int32_t> biasFor(uint32_t n) {
  std::vector<int32_t> bias;
  // Spreads the biases over -1500 to 1500 in a fixed order that starts -1500, -263, 974, -790, so
  // both signs occur from three channels on.
  for (uint32_t i = 0; i < n; ++i) bias.push_back(static_cast<int32_t>(i * 1237 % 3001) - 1500);
  return bias;
}

// Every bias 0, as many models have: with a per-channel filter its range has width 0.
std::vector<int32_t> biasFor(uint32_t n, bool zero) {
  return zero ? std::vector<int32_t>(n, 0) : biasFor(n);
}

// A filter [O, ...] of the case's type with one scale, or per output channel (axis 0) as
// TENSOR_QUANT8_SYMM_PER_CHANNEL; gives its operand, its real values and the real bias.
struct Filter {
  uint32_t operand = 0;
  RealTensor real;
  std::vector<double> bias;
  // Stays 0 for a per-channel filter, where no single scale fits all biases. The bias operand is
  // then created with scale 0.
  float biasScale = 0.0f;
};

Filter makeFilter(Built& c, const std::vector<uint32_t>& dims, const Quant& inQ, bool perChannel,
                  const std::vector<int32_t>& bias, uint32_t seed) {
  const Quant fQ{0.02, 140};
  const std::vector<uint8_t> bytes = spreadCodes(RealTensor{dims, {}}.count(), seed);
  const uint32_t outC = dims[0];
  // Elements per output channel. For {3, 3, 3, 2} this is 18, so i / inner below is the channel of
  // element i; it works because the output channel is the outermost dimension.
  const size_t inner = RealTensor{dims, {}}.count() / outC;
  Filter f;
  if (perChannel) {
    std::vector<float> scales;
    std::vector<int8_t> codes;
    // The scales repeat as 0.01, 0.02, 0.03, so neighbouring channels differ and one scale applied
    // to all of them gives wrong results.
    for (uint32_t o = 0; o < outC; ++o) scales.push_back(0.01f * (1 + o % 3));
    f.real = RealTensor{dims, {}};
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Recentres the byte to a signed code: 128 becomes 0 and 255 becomes 127. The symmetric type
      // has no code -128, so byte 0 becomes -127.
      codes.push_back(static_cast<int8_t>(std::max(int32_t{bytes[i]} - 128, -127)));
      f.real.values.push_back(scales[i / inner] * codes.back());
    }
    // Scale and zero point of the operand itself are 0, because the scales are attached per
    // channel.
    f.operand = c.b.addOperand(OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, dims, 0.0f, 0)
                    .channelScales(scales)
                    .int8Data(codes);
    // A bias counts in units of input scale times filter scale, here the scale of its own channel.
    for (uint32_t o = 0; o < outC; ++o) f.bias.push_back(bias[o] * inQ.scale * scales[o]);
  } else {
    auto ref = quantOperand(c.b, c.type, dims, fQ);
    ref.uint8Data(bytes);
    f.operand = ref;
    f.real = dequantize(c.type, fQ, dims, bytes);
    // Rounded to float first, and the real biases use this rounded number, so the reference works
    // with the same scale the bias operand states.
    f.biasScale = static_cast<float>(inQ.scale * fQ.scale);
    for (int32_t v : bias) f.bias.push_back(v * f.biasScale);
  }
  return f;
}

// CONV_2D with dilation (implicit SAME padding, layout flag, dilation factors).
Builder dilatedConv(std::vector<uint32_t> in, uint32_t k, uint32_t outC, uint32_t dh, uint32_t dw,
                    bool perChannel = false, bool zeroBias = false) {
  return [=](Built& c) {
    const Quant inQ{0.05, 120};
    const RealTensor x = addInput(c, in, inQ, 18);
    const uint32_t ix = lastInput(c);
    const std::vector<int32_t> bias = biasFor(outC, zeroBias);
    const Filter f = makeFilter(c, {outC, k, k, in[3]}, inQ, perChannel, bias, 19);
    // The stride stays 1 in both directions and only the dilation varies.
    Window2d w = windowOf(1, 1);
    w.dilationH = dh;
    w.dilationW = dw;
    // A kernel of 3 with dilation 2 spans 5 elements, so stride 1 needs 2 in front and 2 behind to
    // keep the extent. Height and width are worked out apart because their dilations can differ.
    samePadding(in[1], k, 1, dh, w.padTop, w.padBottom);
    samePadding(in[2], k, 1, dw, w.padLeft, w.padRight);
    const RealTensor ref = conv2d(x, f.real, f.bias, w);
    const uint32_t bi = c.b.addOperand(kInt32, {outC}, f.biasScale, 0).int32Data(bias);
    const uint32_t out = quantOutput(c, ref, quantCovering(ref));
    // After the bias come SAME padding, two strides of 1, no activation, the layout flag and the
    // dilation factors, width before height. The row with factors 3 and 1 fails if those two are
    // exchanged.
    finish(c, OperationType::CONV_2D,
           {ix, f.operand, bi, c.b.scalarInt32(1), c.b.scalarInt32(1), c.b.scalarInt32(1),
            c.b.scalarInt32(0), c.b.scalarBool(false), c.b.scalarInt32(int32_t(dw)),
            c.b.scalarInt32(int32_t(dh))},
           {out});
  };
}

// paddingCode 1 SAME, 2 VALID; with `explicitForm` the SAME or VALID pads are given one by one.
Builder groupedConv(std::vector<uint32_t> in, uint32_t k, uint32_t groups, uint32_t outC,
                    uint32_t stride, int32_t paddingCode, bool explicitForm = false,
                    bool perChannel = false, bool zeroBias = false) {
  return [=](Built& c) {
    const Quant inQ{0.05, 120};
    const RealTensor x = addInput(c, in, inQ, 20);
    const uint32_t ix = lastInput(c);
    // groups must divide both channel counts. With 4 input channels, 6 output channels and 2
    // groups, each group reads 2 channels and writes 3.
    const uint32_t cg = in[3] / groups, og = outC / groups;
    const std::vector<uint32_t> fd = {outC, k, k, cg};
    const std::vector<int32_t> bias = biasFor(outC, zeroBias);
    const Filter filter = makeFilter(c, fd, inQ, perChannel, bias, 21);
    const RealTensor& f = filter.real;
    Window2d w = windowOf(stride, stride);
    // VALID leaves the pads alone. The explicit form sends these same computed numbers, so the
    // reference is the same for both forms.
    if (paddingCode == 1) {
      samePadding(in[1], k, stride, 1, w.padTop, w.padBottom);
      samePadding(in[2], k, stride, 1, w.padLeft, w.padRight);
    }
    // One plain convolution per group over its slice of channels.
    RealTensor ref;
    for (uint32_t g = 0; g < groups; ++g) {
      RealTensor part = slice(x, {0, 0, 0, int32_t(g * cg)}, {-1, -1, -1, int32_t(cg)});
      RealTensor kernel = slice(f, {int32_t(g * og), 0, 0, 0}, {int32_t(og), -1, -1, -1});
      // The biases of this group's output channels, in step with the kernels cut out above.
      const std::vector<double> realBias(filter.bias.begin() + g * og, filter.bias.begin() + (g + 1) * og);
      const RealTensor partOut = conv2d(part, kernel, realBias, w);
      // The output height and width are known only after the first convolution, so the full tensor
      // is allocated here and the later groups fill their channels.
      if (g == 0) ref = zeros({partOut.dims[0], partOut.dims[1], partOut.dims[2], outC});
      for (size_t i = 0; i < partOut.count(); ++i) {
        // Weaves the group's channels into the full output. With og = 3 and outC = 6, element 7 of
        // group 1 is pixel 2, channel 1, and goes to 2 * 6 + 3 + 1 = 16.
        ref.values[(i / og) * outC + g * og + i % og] = partOut.values[i];
      }
    }
    const uint32_t bi = c.b.addOperand(kInt32, {outC}, filter.biasScale, 0).int32Data(bias);
    const uint32_t out = quantOutput(c, ref, quantCovering(ref));
    std::vector<uint32_t> ins = {ix, filter.operand, bi};
    if (explicitForm) {
      // The host order is left, right, top, bottom. In grouped_explicit_same_pads these are 1, 1,
      // 0, 1, so the two axes cannot be exchanged unnoticed.
      for (uint32_t p : {w.padLeft, w.padRight, w.padTop, w.padBottom}) {
        ins.push_back(c.b.scalarInt32(int32_t(p)));
      }
    } else {
      ins.push_back(c.b.scalarInt32(paddingCode));
    }
    for (uint32_t v : {stride, stride, groups}) ins.push_back(c.b.scalarInt32(int32_t(v)));
    // No fused activation, then the layout flag.
    ins.push_back(c.b.scalarInt32(0));
    ins.push_back(c.b.scalarBool(false));
    finish(c, OperationType::GROUPED_CONV_2D, ins, {out});
  };
}

// TRANSPOSE_CONV_2D, explicit form (pads left, right, top, bottom), or with `implicitSame`
// the implicit form: SAME padding and the host's output shape, input extents x stride.
Builder transposedConv(std::vector<uint32_t> in, uint32_t k, uint32_t outC, uint32_t stride,
                       std::vector<uint32_t> explicitPads, bool implicitSame = false,
                       bool perChannel = false, bool zeroBias = false) {
  return [=](Built& c) {
    std::vector<uint32_t> pads = explicitPads;
    if (implicitSame) {
      // The padding that gives input x stride outputs: k - stride in all, the smaller half
      // in front.
      const uint32_t total = k > stride ? k - stride : 0;
      // Replaces whatever pads were passed in. Kernel 3 with stride 2 gives 0 in front and 1
      // behind, the numbers transpose_stride2 passes explicitly, so those two rows expect the same
      // result through different operand forms.
      pads = {total / 2, total - total / 2, total / 2, total - total / 2};
    }
    const Quant inQ{0.05, 120};
    const RealTensor x = addInput(c, in, inQ, 22);
    const uint32_t ix = lastInput(c);
    const std::vector<uint32_t> fd = {outC, k, k, in[3]};
    const std::vector<int32_t> bias = biasFor(outC, zeroBias);
    const Filter filter = makeFilter(c, fd, inQ, perChannel, bias, 23);
    const RealTensor& f = filter.real;
    // Four inputs with stride 2, kernel 3 and pads 0 and 1 give 3 * 2 + 3 - 1 = 8 = 4 * 2. The
    // 64-bit signed type keeps the subtraction of the pads from wrapping.
    const int64_t outH = int64_t{in[1] - 1} * stride + k - pads[2] - pads[3];
    const int64_t outW = int64_t{in[2] - 1} * stride + k - pads[0] - pads[1];
    RealTensor ref = zeros({in[0], uint32_t(outH), uint32_t(outW), outC});
    // The bias goes in once per output element before anything is added. Adding it inside the
    // loops would count it once for each overlapping kernel position.
    for (size_t i = 0; i < ref.count(); ++i) ref.values[i] = filter.bias[i % outC];
    for (uint32_t n = 0; n < in[0]; ++n)
      for (uint32_t iy = 0; iy < in[1]; ++iy)
        for (uint32_t ixx = 0; ixx < in[2]; ++ixx)
          for (uint32_t ky = 0; ky < k; ++ky)
            for (uint32_t kx = 0; kx < k; ++kx) {
              // Each input element spreads its kernel over the output from its own position times
              // the stride. With a pad of 1 in front, the first kernel row of the first input row
              // falls on y = -1 and is cropped by the check below, so the position must be signed.
              const int64_t y = int64_t{iy} * stride + ky - pads[2], xx = int64_t{ixx} * stride + kx - pads[0];
              if (y < 0 || y >= outH || xx < 0 || xx >= outW) continue;
              for (uint32_t o = 0; o < outC; ++o)
                for (uint32_t ch = 0; ch < in[3]; ++ch) {
                  // Overlapping kernels add up here. The filter is indexed as output channel, row,
                  // column, input channel.
                  ref.values[at4(ref.dims, n, y, xx, o)] +=
                      x.values[at4(in, n, iy, ixx, ch)] * f.values[at4(fd, o, ky, kx, ch)];
                }
            }
    const uint32_t bi = c.b.addOperand(kInt32, {outC}, filter.biasScale, 0).int32Data(bias);
    const uint32_t out = quantOutput(c, ref, quantCovering(ref));
    std::vector<uint32_t> ins = {ix, filter.operand, bi};
    if (implicitSame) {
      // The implicit form states the output shape as an operand followed by the padding code. The
      // shape must agree with the extents computed above.
      ins.push_back(int32Tensor(c.b, {4}, {int32_t(in[0]), int32_t(outH), int32_t(outW), int32_t(outC)}));
      ins.push_back(c.b.scalarInt32(1));
    } else {
      // Already in the host's order: left, right, top, bottom.
      for (uint32_t p : pads) ins.push_back(c.b.scalarInt32(int32_t(p)));
    }
    for (uint32_t s : {stride, stride}) ins.push_back(c.b.scalarInt32(int32_t(s)));
    ins.push_back(c.b.scalarInt32(0));
    ins.push_back(c.b.scalarBool(false));
    finish(c, OperationType::TRANSPOSE_CONV_2D, ins, {out});
  };
}

// --- casts: numbers converted, quantization ignored -----------------------------------------

const std::vector<float> kFloatValues = {-300.0f, -128.5f, -2.5f, -0.4f, 0.0f, 0.5f, 1.49f,
                                         2.5f, 126.6f, 127.5f, 254.5f, 1e6f};
// Values on both sides of the limits of the signed and unsigned 8-bit types, with one far outside
// at each end.
const std::vector<int32_t> kIntValues = {-70000, -129, -128, -1, 0, 1, 127, 128, 255, 256, 99999};

// 2.5 becomes 3 and -2.5 becomes -3, where rounding halves to even would give 2 and -2. The value
// must fit into 64 bits.
int64_t roundAway(double v) { return static_cast<int64_t>(std::round(v)); }

// The bytes of each value rounded (halves away from zero) and saturated to the output type.
std::vector<uint8_t> castBytes(const std::vector<double>& values, OperandType to) {
  std::vector<uint8_t> bytes;
  for (double v : values) {
    const int64_t r = roundAway(v);
    if (to == kInt32) {
      // Clamps while still in 64 bits, since narrowing first would wrap a large value instead of
      // saturating it.
      const int32_t i = static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
      const auto b = rawBytes(std::vector<int32_t>{i});
      bytes.insert(bytes.end(), b.begin(), b.end());
    } else if (to == OperandType::TENSOR_FP32) {
      // A float output takes the value itself, not the rounded one.
      const auto b = rawBytes(std::vector<float>{static_cast<float>(v)});
      bytes.insert(bytes.end(), b.begin(), b.end());
    } else if (to == OperandType::TENSOR_QUANT8_SIGNED) {
      // -128.5 rounds to -129 and saturates to -128; 127.5 rounds to 128 and saturates to 127. The
      // last cast only keeps the bit pattern as a byte.
      bytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::clamp<int64_t>(r, -128, 127))));
    } else {
      // Negative values become 0. 254.5 rounds to 255, and 1e6 saturates there as well.
      bytes.push_back(static_cast<uint8_t>(std::clamp<int64_t>(r, 0, 255)));
    }
  }
  return bytes;
}

uint32_t castOperand(GraphBuilder& b, OperandType type, uint32_t count) {
  const bool quantized = type == OperandType::TENSOR_QUANT8 || type == OperandType::TENSOR_QUANT8_SIGNED;
  // The quantization is far from the identity, so a cast that applied it shows up: unsigned code
  // 100 must come out as 100, not as (100 - 128) * 0.5 = -14.
  return quantized ? b.addOperand(type, {count}, 0.5f, type == OperandType::TENSOR_QUANT8 ? 128 : 0)
                   : b.addOperand(type, {count});
}

// from: TENSOR_FP32, TENSOR_INT32 or the case's 8-bit type (kQuantInput).
constexpr OperandType kQuantInput = OperandType::TENSOR_QUANT8;
// Uses the two types given and ignores the case's own type, which is why its rows run once, as
// unsigned only.
Builder castCase(OperandType from, OperandType to) {
  return [=](Built& c) {
    std::vector<double> values;
    std::vector<uint8_t> bytes;
    if (from == OperandType::TENSOR_FP32) {
      values.assign(kFloatValues.begin(), kFloatValues.end());
      bytes = rawBytes(kFloatValues);
    } else if (from == kInt32) {
      values.assign(kIntValues.begin(), kIntValues.end());
      bytes = rawBytes(kIntValues);
    } else {
      bytes = spreadCodes(16, 24);
      // The number to convert is the code itself, read as unsigned, without scale or zero point.
      for (uint8_t q : bytes) values.push_back(q);
    }
    const uint32_t count = static_cast<uint32_t>(values.size());
    const uint32_t in = castOperand(c.b, from, count);
    c.inputOperands.push_back(in);
    c.inputs.push_back(bytes);
    // Exact for each target type, floats included: their bytes must match.
    c.outputs.push_back({true, castBytes(values, to)});
    const uint32_t out = castOperand(c.b, to, count);
    finish(c, OperationType::CAST, {in}, {out});
  };
}

// FULLY_CONNECTED whose weights are a graph input: the runtime-weights node.
Builder runtimeWeightsFullyConnected(std::vector<uint32_t> in, uint32_t units, int32_t activation) {
  return [=](Built& c) {
    const Quant inQ{0.04, 100}, wQ{0.015, 130};
    const RealTensor x = addInput(c, in, inQ, 25);
    const uint32_t ix = lastInput(c);
    // The second graph input, so a run supplies x and then the weights. The weight columns must
    // equal the last extent of the input.
    const RealTensor weights = addInput(c, {units, in.back()}, wQ, 26);
    const uint32_t iw = lastInput(c);
    const float biasScale = static_cast<float>(inQ.scale * wQ.scale);
    const std::vector<int32_t> bias = biasFor(units);
    std::vector<double> realBias;
    for (int32_t v : bias) realBias.push_back(v * biasScale);
    RealTensor ref = fullyConnected(x, weights, realBias);
    // Applied before the output range is chosen, so with ReLU the range covers the clamped values.
    applyActivation(ref, activation);
    const uint32_t bi = c.b.addOperand(kInt32, {units}, biasScale, 0).int32Data(bias);
    const uint32_t out = quantOutput(c, ref, quantCovering(ref));
    finish(c, OperationType::FULLY_CONNECTED, {ix, iw, bi, c.b.scalarInt32(activation)}, {out});
  };
}

// Gives 0 up to -3 and x itself from 3 on. In between it bends, for example 1 * 4 / 6 = 0.667 at x
// = 1, and dips to -0.375 at x = -1.5.
double hardSwish(double x) { return x * std::min(std::max(x + 3, 0.0), 6.0) / 6; }

using O = OperationType;

// The table stores builders, not graphs: each test builds its own graph when it runs. The
// parameters below hold pointers into this array, so it must keep its address and outlive them.
const Case kCases[] = {
    {"mul_same", arithmetic(O::MUL, {2, 3, 4}, {2, 3, 4}, std::multiplies<double>(), 0)},
    {"mul_rank1_relu", arithmetic(O::MUL, {2, 3, 5}, {5}, std::multiplies<double>(), 1)},
    {"mul_both_broadcast", arithmetic(O::MUL, {3, 1, 4}, {2, 1}, std::multiplies<double>(), 0)},
    {"sub_same", arithmetic(O::SUB, {4, 6}, {4, 6}, std::minus<double>(), 0)},
    {"sub_scalar_rank1", arithmetic(O::SUB, {2, 2, 3, 4}, {1}, std::minus<double>(), 0)},
    {"sub_rank1_relu", arithmetic(O::SUB, {3, 7}, {7}, std::minus<double>(), 1)},
    {"maximum_rank1", extremum(O::MAXIMUM, {2, 3, 6}, {6}, true)},
    {"maximum_same", extremum(O::MAXIMUM, {4, 9}, {4, 9}, true)},
    {"minimum_rank1", extremum(O::MINIMUM, {2, 3, 6}, {6}, false)},
    {"minimum_both_broadcast", extremum(O::MINIMUM, {3, 1, 4}, {2, 4}, false)},
    {"equal", comparison(O::EQUAL, [](double x, double y) { return x == y; })},
    {"not_equal", comparison(O::NOT_EQUAL, [](double x, double y) { return x != y; })},
    {"less", comparison(O::LESS, [](double x, double y) { return x < y; })},
    {"less_equal", comparison(O::LESS_EQUAL, [](double x, double y) { return x <= y; })},
    {"greater", comparison(O::GREATER, [](double x, double y) { return x > y; })},
    {"greater_equal", comparison(O::GREATER_EQUAL, [](double x, double y) { return x >= y; })},
    {"select", selectCase},
    {"prelu_per_channel", prelu({6})},
    {"tanh", unary(O::TANH, [](double x) { return std::tanh(x); }, true)},
    {"hard_swish", unary(O::HARD_SWISH, hardSwish, false)},
    {"l2_no_axis", l2({2, 3, 8}, 99)},
    {"l2_axis_rank2", l2({4, 9}, 1)},
    {"l2_negative_axis", l2({3, 5, 4}, -2)},
    {"l2_rank4_axis3", l2({1, 2, 3, 7}, 3)},
    {"slice_rank3", sliceCase({3, 4, 5}, {1, 0, 2}, {2, -1, 3})},
    {"slice_rank4", sliceCase({2, 3, 4, 5}, {1, 1, 0, 1}, {1, 2, 4, -1})},
    {"strided_plain", stridedCase({4, 6, 5}, {0, 1, 0}, {4, 6, 5}, {2, 2, 1}, 0, 0, 0)},
    {"strided_negative", stridedCase({4, 6, 5}, {-1, -1, 0}, {-5, 0, 5}, {-1, -2, 2}, 0, 0, 0)},
    {"strided_masks", stridedCase({4, 6, 5}, {3, 2, 4}, {1, 4, 0}, {1, 1, -1}, 1, 4, 0)},
    {"strided_shrink", stridedCase({4, 6, 5}, {2, 0, 1}, {3, 6, 4}, {1, 1, 1}, 0, 0, 1)},
    {"strided_rank2_mask", stridedCase({6, 7}, {2, 3}, {5, 6}, {1, 2}, 1, 0, 0)},
    {"tile_rank2", tileCase({3, 4}, {2, 3})},
    {"tile_rank4", tileCase({1, 2, 3, 2}, {2, 1, 2, 3})},
    {"gather_axis0", gatherCase({5, 4}, 0, {3}, {4, 0, 2})},
    {"gather_negative_axis", gatherCase({2, 3, 6}, -1, {4}, {5, 0, 5, 2})},
    {"gather_matrix_indices", gatherCase({4, 5}, 0, {2, 2}, {3, 1, 0, 3})},
    {"space_to_batch", moving(O::SPACE_TO_BATCH_ND, {1, 5, 6, 2},
                              [](const RealTensor& x) { return spaceToBatch(x, 2, 2, {1, 0, 1, 1}); },
                              [](GraphBuilder& b) {
                                // Block sizes, then the pads before and after for height and
                                // width. Heights 5 + 1 = 6 and widths 6 + 2 = 8 must be divisible
                                // by the block of 2; the result is {4, 3, 4, 2}.
                                return std::vector<uint32_t>{int32Tensor(b, {2}, {2, 2}),
                                                             int32Tensor(b, {2, 2}, {1, 0, 1, 1})};
                              })},
    {"batch_to_space", moving(O::BATCH_TO_SPACE_ND, {8, 2, 3, 3},
                              [](const RealTensor& x) { return batchToSpace(x, 2, 2); },
                              [](GraphBuilder& b) { return std::vector<uint32_t>{int32Tensor(b, {2}, {2, 2})}; })},
    {"space_to_depth", moving(O::SPACE_TO_DEPTH, {2, 4, 6, 3},
                              [](const RealTensor& x) { return spaceToDepth(x, 2); },
                              [](GraphBuilder& b) { return std::vector<uint32_t>{b.scalarInt32(2)}; })},
    {"depth_to_space", moving(O::DEPTH_TO_SPACE, {1, 2, 3, 18},
                              [](const RealTensor& x) { return depthToSpace(x, 3); },
                              [](GraphBuilder& b) { return std::vector<uint32_t>{b.scalarInt32(3)}; })},
    {"channel_shuffle_last", moving(O::CHANNEL_SHUFFLE, {2, 3, 12},
                                    [](const RealTensor& x) { return channelShuffle(x, 3, 2); },
                                    [](GraphBuilder& b) {
                                      // The host gets axis -1 and the reference its equivalent at
                                      // rank 3, which is 2.
                                      return std::vector<uint32_t>{b.scalarInt32(3), b.scalarInt32(-1)};
                                    })},
    {"channel_shuffle_axis1", moving(O::CHANNEL_SHUFFLE, {2, 8, 3},
                                     [](const RealTensor& x) { return channelShuffle(x, 4, 1); },
                                     [](GraphBuilder& b) {
                                       return std::vector<uint32_t>{b.scalarInt32(4), b.scalarInt32(1)};
                                     })},
    {"resize_nearest_up", resizeNearestCase({1, 3, 4, 2}, 7, 9, false, false)},
    {"resize_nearest_align", resizeNearestCase({1, 3, 4, 2}, 7, 9, true, false)},
    {"resize_nearest_half_pixel", resizeNearestCase({2, 5, 6, 1}, 3, 4, false, true)},
    {"resize_nearest_align_half", resizeNearestCase({1, 4, 4, 3}, 6, 2, true, true)},
    {"pad_v2", padV2Case({2, 3, 4}, {0, 1, 2, 0, 1, 1}, 37)},
    {"pad_v2_zero_extent", padV2Case({1, 3, 3, 2}, {0, 0, 0, 0, 2, 0, 0, 0}, 255)},
    {"reduce_min_keep", reduceCase(O::REDUCE_MIN, Reduction::kMin, {2, 3, 4}, {1}, true)},
    {"reduce_min_negative", reduceCase(O::REDUCE_MIN, Reduction::kMin, {2, 3, 4}, {-1, 0}, false)},
    {"reduce_max_repeated", reduceCase(O::REDUCE_MAX, Reduction::kMax, {3, 5}, {1, -1}, false)},
    {"reduce_max_rank4", reduceCase(O::REDUCE_MAX, Reduction::kMax, {1, 4, 5, 3}, {1, 2}, true)},
    // Sums of several inputs lie beyond the input's range: the result must still be the sum.
    {"reduce_sum_depth", reduceCase(O::REDUCE_SUM, Reduction::kSum, {2, 3, 8}, {-1}, false)},
    {"reduce_sum_two_axes_keep", reduceCase(O::REDUCE_SUM, Reduction::kSum, {2, 4, 5}, {0, 2}, true)},
    {"argmin_last", argMinCase({3, 4, 7}, -1)},
    {"argmin_axis0", argMinCase({5, 6}, 0)},
    {"topk_1", topKCase({3, 10}, 1)},
    {"topk_4", topKCase({2, 3, 9}, 4)},
    {"cast_quant8_to_float", castCase(kQuantInput, OperandType::TENSOR_FP32), true},
    {"cast_quant8_to_int32", castCase(kQuantInput, kInt32), true},
    {"cast_float_to_int32", castCase(OperandType::TENSOR_FP32, kInt32), true},
    {"cast_int32_to_float", castCase(kInt32, OperandType::TENSOR_FP32), true},
    {"cast_float_to_quant8", castCase(OperandType::TENSOR_FP32, OperandType::TENSOR_QUANT8), true},
    {"cast_int32_to_quant8", castCase(kInt32, OperandType::TENSOR_QUANT8), true},
    // To the signed type the values saturate to -128..127 (the DSP node is told the signed
    // zero code; without it -2.5 arrived as -128 and 126.6 as -1).
    {"cast_float_to_quant8_signed",
     castCase(OperandType::TENSOR_FP32, OperandType::TENSOR_QUANT8_SIGNED), true},
    {"cast_int32_to_quant8_signed", castCase(kInt32, OperandType::TENSOR_QUANT8_SIGNED), true},
    {"fully_connected_runtime_weights", runtimeWeightsFullyConnected({3, 10}, 4, 0)},
    {"fully_connected_runtime_weights_relu", runtimeWeightsFullyConnected({1, 1, 2, 16}, 6, 1)},
    {"conv_dilated_2x2", dilatedConv({1, 7, 7, 3}, 3, 4, 2, 2)},
    {"conv_dilated_3x1", dilatedConv({1, 9, 8, 2}, 3, 3, 3, 1)},
    {"conv_dilated_per_channel", dilatedConv({1, 6, 7, 2}, 3, 3, 2, 2, true)},
    {"conv_dilated_per_channel_zero_bias", dilatedConv({1, 6, 7, 2}, 3, 3, 2, 2, true, true)},
    {"grouped_same", groupedConv({1, 5, 6, 4}, 3, 2, 6, 1, 1)},
    {"grouped_valid_stride2", groupedConv({1, 7, 7, 6}, 3, 3, 3, 2, 2)},
    {"grouped_explicit_same_pads", groupedConv({1, 6, 5, 6}, 3, 2, 4, 2, 1, true)},
    {"grouped_per_channel", groupedConv({1, 5, 5, 6}, 3, 3, 6, 1, 1, false, true)},
    {"grouped_per_channel_zero_bias", groupedConv({1, 5, 5, 6}, 3, 3, 6, 1, 1, false, true, true)},
    {"transpose_stride2", transposedConv({1, 4, 4, 3}, 3, 2, 2, {0, 1, 0, 1})},
    {"transpose_implicit_same", transposedConv({1, 4, 4, 3}, 3, 2, 2, {}, true)},
    {"transpose_implicit_same_stride3", transposedConv({2, 3, 2, 2}, 4, 3, 3, {}, true)},
    {"transpose_per_channel", transposedConv({1, 3, 4, 2}, 3, 3, 2, {1, 0, 0, 1}, false, true)},
    {"transpose_per_channel_zero_bias",
     transposedConv({1, 3, 4, 2}, 3, 3, 2, {1, 0, 0, 1}, false, true, true)},
    {"transpose_stride1_pads", transposedConv({1, 4, 5, 2}, 3, 3, 1, {1, 1, 1, 0})},
};

// One test: a row of the table, held by pointer and not copied, with the 8-bit type to run it in.
struct Param {
  const Case* c;
  OperandType type;
};

// GoogleTest finds this overload by argument lookup and prints the row's name and type in place of
// the raw bytes of the struct.
void PrintTo(const Param& p, std::ostream* os) { *os << p.c->name << " " << typeName(p.type); }

class ElementwiseTensorConformance : public ConformanceTest,
                                     public ::testing::WithParamInterface<Param> {};

TEST_P(ElementwiseTensorConformance, MatchesTheReferenceWithinOneStep) {
  Built c;
  // Must come before build, because the builder reads the type for each operand it creates.
  c.type = GetParam().type;
  GetParam().c->build(c);
  const std::vector<std::vector<uint8_t>> outputs = run(c.b.build(), c.inputs);
  // Fatal on purpose of indexing: the loop below reads both lists with one index, so a different
  // count has to end the test here.
  ASSERT_EQ(outputs.size(), c.outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    const std::string what = std::string(GetParam().c->name) + " output " + std::to_string(k);
    if (c.outputs[k].exact) {
      EXPECT_EQ(c.outputs[k].bytes, outputs[k]) << what;
    } else {
      expectWithinOneStep(c.type, outputs[k], c.outputs[k].bytes, what);
    }
  }
}

// Takes the array by reference so that its length is deduced and a new row is picked up without a
// count to maintain.
template <size_t N>
std::vector<Param> params(const Case (&cases)[N]) {
  std::vector<Param> all;
  // Must be a reference, since the address stored below has to point into the table and not at a
  // copy local to the loop.
  for (const Case& c : cases) {
    all.push_back({&c, OperandType::TENSOR_QUANT8});
    if (!c.unsignedOnly) all.push_back({&c, OperandType::TENSOR_QUANT8_SIGNED});
  }
  return all;
}

// The type suffix keeps the two runs of one row apart, as GoogleTest requires unique parameter
// names.
std::string caseName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(info.param.c->name) + "_" + typeName(info.param.type);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElementwiseTensorConformance, ::testing::ValuesIn(params(kCases)),
                         caseName);


}  // namespace
}  // namespace conformance
}  // namespace kreo
