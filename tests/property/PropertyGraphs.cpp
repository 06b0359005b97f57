// The graph generator of the support property: one builder per operation family, each
// following the host's operand order and output-shape rules (see PropertyGraphs.h).
#include "PropertyGraphs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>

#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/JsonModel.h"

namespace kreo {
namespace property {

// Turns raw bytes into a number under `count`. A count of 0 or 1 leaves nothing to choose and uses
// up no byte, so the position stays where it was. Once the data has run out, missing bytes read as
// 0 and the result is 0, which keeps generation going on short data.
uint32_t ByteChooser::below(uint32_t count) {
  if (count <= 1) return 0;
  // As many bytes as the count needs, little-endian.
  uint64_t value = 0;
  // The loop runs once for each byte of count - 1: a count of 256 takes one byte (span 255), a
  // count of 257 takes two (span 256). With count 300 the bytes 0x2D 0x01 give 301, and 301 % 300
  // is 1.
  for (uint32_t span = count - 1, shift = 0; span != 0; span >>= 8, shift += 8) {
    const uint8_t byte = position_ < size_ ? data_[position_++] : 0;
    value |= static_cast<uint64_t>(byte) << shift;
  }
  return static_cast<uint32_t>(value % count);
}

namespace {

using runtime::GraphBuilder;
using Dims = std::vector<uint32_t>;
using Ints = std::vector<int32_t>;

constexpr OperandType Q8 = OperandType::TENSOR_QUANT8;
constexpr OperandType Q8S = OperandType::TENSOR_QUANT8_SIGNED;
constexpr OperandType I32 = OperandType::TENSOR_INT32;
constexpr OperandType F32 = OperandType::TENSOR_FP32;
constexpr OperandType Q16A = OperandType::TENSOR_QUANT16_ASYMM;
constexpr OperandType Q16S = OperandType::TENSOR_QUANT16_SYMM;
constexpr OperandType PerChannel = OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL;
constexpr OperandType Bool8 = OperandType::TENSOR_BOOL8;

// The quantization of one tensor. A scale of 0 is passed on purpose for per-channel filters and
// their biases, where no single scale holds for the whole tensor.
struct Quant {
  float scale = 0.5f;
  int32_t zeroPoint = 0;
};

// Number of elements. An empty shape gives 1, as a scalar has one element, and an extent of 0
// gives 0. The product is 64 bits wide.
uint64_t count(const Dims& dims) {
  uint64_t n = 1;
  for (uint32_t d : dims) n *= d;
  return n;
}

// Copies the values as they lie in memory, so the bytes have the byte order of the machine that
// runs the test. An empty vector skips memcpy, since its data pointer may be null; wild draws do
// reach this, such as a tile list whose one entry was dropped.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The types that quantOf gives a drawn scale and zero point. Float, int32 and bool tensors are not
// among them and are added without quantization.
bool hasQuantization(OperandType t) {
  return t == Q8 || t == Q8S || t == Q16A || t == Q16S || t == OperandType::TENSOR_QUANT8_SYMM ||
         t == PerChannel;
}

// Decides where an operand's bytes go: for a constant into the model itself, for an input into the
// list handed back beside the model.
enum class Source { kInput, kConstant };

// Builds one graph: its operands, the data of its graph inputs and the operation.
class Maker {
 public:
  // Keeps a reference to the chooser, which must outlive the Maker. One Maker serves one attempt
  // at one graph: operands already added by a builder that then returns false cannot be taken
  // back, so the next attempt needs a new Maker.
  Maker(Chooser& chooser, OperandType keyType) : c(chooser), type(keyType) {}

  Chooser& c;
  const OperandType type;  // the key's type: the type of the operation's main tensor

  // ---- Quantization and data -----------------------------------------------------------------
  Quant quant(OperandType t) {
    // The scale is drawn for every type, even where a fixed one replaces it below, so the draw is
    // used up in any case. Zero points keep to the range of the type: 0 to 255 for Q8, -128 to 127
    // for Q8S, with 30 percent put at the middle of the range.
    static const std::vector<float> scales = {0.5f,   0.25f,        0.1f,       0.02f,
                                              1.0f / 255, 1.0f / 128, 0.0078125f, 2.0f};
    Quant q;
    q.scale = c.pick(scales);
    if (t == Q8) q.zeroPoint = c.percent(30) ? 128 : c.between(0, 255);
    if (t == Q8S) q.zeroPoint = c.percent(30) ? 0 : c.between(-128, 127);
    // The 16-bit types have one fixed quantization here. The box builders state the same 0.125
    // themselves, and the LSTM states use the same 1/2048.
    if (t == Q16A) q = {0.125f, 0};
    if (t == Q16S) q = {1.0f / 2048, 0};
    if (t == OperandType::TENSOR_QUANT8_SYMM) q.zeroPoint = 0;
    return q;
  }
  std::vector<uint8_t> randomBytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(c.below(256));
    return out;
  }
  // Makes bytes that suit the type: their number follows from the shape, and their range is held
  // down so the real values stay moderate. Types without a case of their own, the 8-bit ones above
  // all, take any byte pattern.
  std::vector<uint8_t> dataFor(OperandType t, const Dims& dims) {
    const uint64_t n = count(dims);
    switch (t) {
      case F32: {
        std::vector<float> v(n);
        // Multiples of 1/16 from -25 to 25, which a float holds exactly, so no rounding enters
        // with the input data.
        for (float& x : v) x = static_cast<float>(c.between(-400, 400)) / 16.0f;
        return bytesOf(v);
      }
      case I32: {
        Ints v(n);
        for (int32_t& x : v) x = c.between(-300, 300);
        return bytesOf(v);
      }
      case Bool8: {
        std::vector<uint8_t> v(n);
        for (uint8_t& x : v) x = static_cast<uint8_t>(c.below(2));
        return v;
      }
      case Q16A: {
        std::vector<uint16_t> v(n);
        // Codes 0 to 399, which at the fixed scale of 0.125 stand for 0 to 49.875.
        for (uint16_t& x : v) x = static_cast<uint16_t>(c.below(400));
        return bytesOf(v);
      }
      case Q16S: {
        std::vector<int16_t> v(n);
        // At the fixed scale of 1/2048 these codes stand for about -9.77 to 9.77.
        for (int16_t& x : v) x = static_cast<int16_t>(c.between(-20000, 20000));
        return bytesOf(v);
      }
      default:
        return randomBytes(runtime::byteSize(t, dims));
    }
  }

  // ---- Operands ------------------------------------------------------------------------------
  uint32_t add(OperandType t, const Dims& dims, std::optional<Quant> q, Source source,
               const std::vector<uint8_t>& data, const std::vector<float>& channelScales = {}) {
    // The one place where input and constant operands enter the graph; the helpers below all end
    // here. An empty `q` picks the overload without scale and zero point.
    runtime::OperandRef ref = q ? b_.addOperand(t, dims, q->scale, q->zeroPoint) : b_.addOperand(t, dims);
    if (!channelScales.empty()) ref.channelScales(channelScales);
    if (source == Source::kConstant) {
      ref.bytes(data);
    } else {
      // Both lists grow together, so inputData_[i] holds the bytes of the graph input inputs_[i].
      // Adding to just one of them would feed the wrong data to every later input.
      inputs_.push_back(ref);
      inputData_.push_back(data);
    }
    return ref;
  }
  // Draws a new quantization on each call. A builder that needs the same one for two tensors, or
  // needs its scale for a bias, must call quant() once and pass the result on.
  std::optional<Quant> quantOf(OperandType t) {
    if (hasQuantization(t)) return quant(t);
    return std::nullopt;
  }
  uint32_t input(OperandType t, const Dims& dims) {
    return add(t, dims, quantOf(t), Source::kInput, dataFor(t, dims));
  }
  uint32_t input(OperandType t, const Dims& dims, const Quant& q) {
    // Takes the quantization from the caller, for operations whose input and output share it or
    // whose bias scale is derived from it.
    return add(t, dims, q, Source::kInput, dataFor(t, dims));
  }
  uint32_t constant(OperandType t, const Dims& dims) {
    return add(t, dims, quantOf(t), Source::kConstant, dataFor(t, dims));
  }
  uint32_t constant(OperandType t, const Dims& dims, const Quant& q) {
    return add(t, dims, q, Source::kConstant, dataFor(t, dims));
  }
  // A tensor the operation reads: mostly a graph input, now and then a constant.
  uint32_t tensor(OperandType t, const Dims& dims, const Quant& q) {
    // Both branches draw the data, so the tensor has contents whether it becomes a graph input or
    // a constant.
    return c.percent(85) ? input(t, dims, q) : constant(t, dims, q);
  }
  uint32_t tensor(OperandType t, const Dims& dims) {
    return add(t, dims, quantOf(t), c.percent(85) ? Source::kInput : Source::kConstant,
               dataFor(t, dims));
  }
  // Weights, biases and the like: constant, now and then a graph input.
  uint32_t weights(OperandType t, const Dims& dims, std::optional<Quant> q,
                   const std::vector<uint8_t>& data, const std::vector<float>& channelScales = {}) {
    // The seven percent that become graph inputs give the support checks weights whose values are
    // not in the model.
    return add(t, dims, q, c.percent(93) ? Source::kConstant : Source::kInput, data, channelScales);
  }
  uint32_t weights(OperandType t, const Dims& dims, const Quant& q) {
    return weights(t, dims, q, dataFor(t, dims));
  }

  // Parameters: constants, now and then graph inputs holding the same value.
  uint32_t param(OperandType t, const std::vector<uint8_t>& data, const Dims& dims = {}) {
    // Parameters carry no quantization. The default empty shape makes a scalar; ints() passes a
    // shape to make a tensor.
    return add(t, dims, std::nullopt, c.percent(94) ? Source::kConstant : Source::kInput, data);
  }
  uint32_t i32(int32_t v) { return param(OperandType::SCALAR_INT32, bytesOf(Ints{v})); }
  uint32_t f32(float v) { return param(OperandType::SCALAR_FP32, bytesOf(std::vector<float>{v})); }
  uint32_t flag(bool v) { return param(OperandType::BOOL, {static_cast<uint8_t>(v)}); }
  // A one-dimensional tensor as long as the list. The overload below takes a shape, as paddings
  // need theirs as a table of rows and columns, and the shape must hold exactly as many elements
  // as the list.
  uint32_t ints(const Ints& v) { return param(I32, bytesOf(v), {static_cast<uint32_t>(v.size())}); }
  uint32_t ints(const Ints& v, const Dims& dims) { return param(I32, bytesOf(v), dims); }
  // Holds the place of an optional operand, so the operands after it keep their positions.
  uint32_t omitted(OperandType t) { return b_.omittedOperand(t); }
  // The fused activation code: none mostly, the three clamps too.
  uint32_t activation() { return i32(c.percent(50) ? 0 : c.between(1, 3)); }
  // The data layout flag: NHWC mostly.
  uint32_t layout() { return flag(c.percent(6)); }

  uint32_t output(OperandType t, const Dims& dims) { return output(t, dims, quantOf(t)); }
  // Graph outputs are listed in the order of these calls. The builders make them inside braced
  // lists, which are evaluated from left to right, so the graph's outputs come in the same order
  // as the operation's.
  uint32_t output(OperandType t, const Dims& dims, std::optional<Quant> q) {
    const uint32_t index = q ? b_.addOperand(t, dims, q->scale, q->zeroPoint) : b_.addOperand(t, dims);
    outputs_.push_back(index);
    return index;
  }

  void operation(OperationType op, const std::vector<uint32_t>& ins, const std::vector<uint32_t>& outs) {
    b_.addOperation(op, ins, outs);
  }

  // Closes the graph: inputs and outputs are named first, then the model is built. It is called
  // once, after a builder has returned true and so has added its operation.
  GeneratedGraph finish() {
    b_.inputs(inputs_).outputs(outputs_);
    return {b_.build(), inputData_};
  }

  // ---- Shapes --------------------------------------------------------------------------------
  Dims dims(uint32_t rank, uint32_t maxExtent = 5) {
    // Extents run from 1 to maxExtent, so a shape drawn here has no empty axis. With the default
    // of 5 and rank 4 a tensor has at most 625 elements.
    Dims d(rank);
    for (uint32_t& e : d) e = 1 + c.below(maxExtent);
    return d;
  }
  uint32_t rank(uint32_t low = 1, uint32_t high = 4) {
    return static_cast<uint32_t>(c.between(static_cast<int32_t>(low), static_cast<int32_t>(high)));
  }
  // The NHWC input of a spatial operation.
  Dims image(uint32_t maxSide = 8, uint32_t maxDepth = 4) {
    // Batch 1 or 2, height and width 1 to maxSide, depth 1 to maxDepth, in that order. Builders
    // index the result by position: 1 is the height, 2 the width, 3 the depth.
    return {1 + c.below(2), 1 + c.below(maxSide), 1 + c.below(maxSide), 1 + c.below(maxDepth)};
  }
  // The second operand of a broadcasting operation: the same extents, some of them 1, now and
  // then some leading ones dropped.
  Dims broadcastOf(const Dims& a) {
    if (c.percent(50)) return a;
    Dims out = a;
    for (uint32_t& e : out) {
      if (c.percent(30)) e = 1;
    }
    // The draw stays below the rank, so at least one axis is left. From {2, 3, 4}, at most two
    // leading extents go, leaving {4}, or {1} if the last one was turned into 1.
    const uint32_t drop = c.percent(25) ? c.below(static_cast<uint32_t>(a.size())) : 0;
    out.erase(out.begin(), out.begin() + drop);
    return out;
  }
  // Lines the shapes up from the last axis and reads a missing axis as 1: {2, 3, 4} with {1, 4}
  // gives {2, 3, 4}. Taking the larger extent is right only when the two are equal or one of them
  // is 1, which broadcastOf makes sure of.
  static Dims broadcast(const Dims& a, const Dims& b) {
    Dims out(std::max(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) {
      const uint32_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
      const uint32_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
      out[out.size() - 1 - i] = std::max(da, db);
    }
    return out;
  }
  // A value the host would not hand over (a stride of 0, an axis past the rank), now and
  // then in place of a sound one: the checks must refuse it rather than fail compilation.
  bool wild() { return c.percent(3); }
  // Builders pass the unsound value to the operand alone and work out the output shape from the
  // sound one, so a graph can still be built around it. Both arguments are evaluated before the
  // call, so draws inside them are used up either way.
  int32_t wildOr(int32_t value, int32_t bad) { return wild() ? bad : value; }

  // A second 8-bit type: the key's, now and then the other one.
  OperandType eightBitLike() { return c.percent(92) ? type : (type == Q8 ? Q8S : Q8); }
  // An axis of a tensor of this rank, now and then counted from the end.
  int32_t axis(uint32_t rank) {
    // Rank 4 with the last axis gives 3, or -1 in the form counted from the end. Both name the
    // same axis, and positiveAxis turns the second back into the first.
    const int32_t a = c.between(0, static_cast<int32_t>(rank) - 1);
    return c.percent(30) ? a - static_cast<int32_t>(rank) : a;
  }
  // Expects an axis from -rank to rank - 1. It must be given the sound axis, not one that has been
  // through wildOr, as the result is used to index the shape.
  static uint32_t positiveAxis(int32_t axis, uint32_t rank) {
    return static_cast<uint32_t>(axis < 0 ? axis + static_cast<int32_t>(rank) : axis);
  }

 private:
  GraphBuilder b_;
  // Operand indices, in the order in which the graph lists its inputs and outputs.
  std::vector<uint32_t> inputs_, outputs_;
  std::vector<std::vector<uint8_t>> inputData_;
};

// The host's fixed output quantization of an activation (the signed type's zero point 128
// lower).
Quant fixedQuant(OperandType t, float scale, int32_t unsignedZero) {
  // The signed type names the same real values with codes 128 lower. For an unsigned zero point of
  // 128, Q8 keeps 128 and Q8S gets 0; for 0, Q8S gets -128.
  return {scale, t == Q8S ? unsignedZero - 128 : unsignedZero};
}

// Builders return false when the draws made a graph the host would not have (a window
// larger than its input, say); the caller draws again.
using Builder = std::function<bool(Maker&)>;

// ---- Element-wise ---------------------------------------------------------------------------

Builder binary(OperationType op, bool withActivation, bool booleanOutput) {
  return [=](Maker& m) {
    const Dims a = m.dims(m.rank());
    const Dims b = m.broadcastOf(a);
    // Puts the operand with the smaller shape first in some graphs. The output shape does not
    // depend on the order, since broadcast() treats both sides alike.
    const bool swap = m.c.percent(30);
    const uint32_t x = m.tensor(m.type, swap ? b : a);
    const uint32_t y = m.tensor(m.type, swap ? a : b);
    std::vector<uint32_t> ins = {x, y};
    if (withActivation) ins.push_back(m.activation());
    const Dims out = Maker::broadcast(a, b);
    // A comparison gives a Bool8 tensor, which has no quantization; an arithmetic result has the
    // key's type and a quantization drawn apart from those of its inputs.
    m.operation(op, ins, {booleanOutput ? m.output(Bool8, out) : m.output(m.type, out)});
    return true;
  };
}

// One input, the output of the same extents; `fixed` the host's output quantization, if any.
Builder unary(OperationType op, std::optional<Quant> (*fixed)(OperandType)) {
  return [=](Maker& m) {
    const Dims d = m.dims(m.rank());
    const uint32_t x = m.tensor(m.type, d);
    // A null `fixed` means that the operation leaves its output quantization open. Where there is
    // a fixed one, a tenth of the graphs still draw their own, so the checks also meet
    // quantizations that differ from it.
    const std::optional<Quant> q = fixed ? fixed(m.type) : std::nullopt;
    m.operation(op, {x}, {q && m.c.percent(90) ? m.output(m.type, d, q) : m.output(m.type, d)});
    return true;
  };
}

// A scale of 1/256 with the lowest code as zero point covers 0 to 255/256, the range of logistic
// and also of softmax, which uses this too.
std::optional<Quant> logisticQuant(OperandType t) { return fixedQuant(t, 1.0f / 256, 0); }
// A scale of 1/128 with the middle code as zero point covers -1 to 127/128. L2 normalization
// shares it, as its results also lie between -1 and 1.
std::optional<Quant> tanhQuant(OperandType t) { return fixedQuant(t, 1.0f / 128, 128); }

bool softmax(Maker& m) {
  const Dims d = m.dims(m.rank());
  // The second operand is the factor applied before the exponential; 0 is the unsound draw.
  std::vector<uint32_t> ins = {m.tensor(m.type, d), m.f32(m.wild() ? 0.0f : m.c.pick(std::vector<float>{1.0f, 0.5f, 2.0f}))};
  // The optional axis operand. Only -1, the last axis, is drawn, which is rank-independent.
  if (m.c.percent(10)) ins.push_back(m.i32(-1));
  m.operation(OperationType::SOFTMAX, ins, {m.output(m.type, d, logisticQuant(m.type))});
  return true;
}

bool l2Normalization(Maker& m) {
  const uint32_t r = m.rank();
  const Dims d = m.dims(r);
  std::vector<uint32_t> ins = {m.tensor(m.type, d)};
  // The axis may be left out. The unsound value is the rank itself, one past the last axis: 4 for
  // a tensor of rank 4.
  if (m.c.percent(50)) ins.push_back(m.i32(m.wildOr(m.axis(r), static_cast<int32_t>(r))));
  m.operation(OperationType::L2_NORMALIZATION, ins, {m.output(m.type, d, tanhQuant(m.type))});
  return true;
}

bool prelu(Maker& m) {
  const Dims d = m.dims(m.rank());
  // The slopes may have fewer axes than the input or extents of 1, as in the other broadcasting
  // operations, but they always come second. They are constant more often than the second operand
  // of binary() is.
  const Dims alpha = m.broadcastOf(d);
  const uint32_t x = m.tensor(m.type, d);
  const uint32_t a = m.c.percent(70) ? m.constant(m.type, alpha) : m.input(m.type, alpha);
  m.operation(OperationType::PRELU, {x, a}, {m.output(m.type, Maker::broadcast(d, alpha))});
  return true;
}

bool dequantize(Maker& m) {
  const Dims d = m.dims(m.rank());
  // The output is plain float, so the input's drawn scale and zero point are the only quantization
  // in the graph.
  m.operation(OperationType::DEQUANTIZE, {m.tensor(m.type, d)}, {m.output(F32, d)});
  return true;
}

// The key's type is the float input, so the 8-bit output type is not part of the key and has to be
// drawn here.
bool quantize(Maker& m) {
  const Dims d = m.dims(m.rank());
  m.operation(OperationType::QUANTIZE, {m.tensor(F32, d)}, {m.output(m.c.percent(50) ? Q8 : Q8S, d)});
  return true;
}

bool cast(Maker& m) {
  static const std::vector<OperandType> targets = {Q8,  Q8S,  F32, I32, OperandType::TENSOR_QUANT8_SYMM,
                                                   Bool8, Q16A, Q16S};
  const Dims d = m.dims(m.rank());
  // The key's type is the source. In at least 40 percent of the graphs the target is the same
  // type, where only the quantization can differ.
  const OperandType to = m.c.percent(40) ? m.type : m.c.pick(targets);
  m.operation(OperationType::CAST, {m.tensor(m.type, d)}, {m.output(to, d)});
  return true;
}

bool select(Maker& m) {
  const Dims d = m.dims(m.rank());
  // The key's type is that of the condition, so the type of the two values is drawn. They share
  // type and shape with the output, but each of the three tensors has its own quantization.
  const OperandType t = m.c.percent(50) ? Q8 : Q8S;
  const uint32_t condition = m.tensor(Bool8, d);
  const uint32_t a = m.tensor(t, d);
  const uint32_t b = m.tensor(t, d);
  m.operation(OperationType::SELECT, {condition, a, b}, {m.output(t, d)});
  return true;
}

// ---- Pooling and convolutions ---------------------------------------------------------------

struct Window {
  // Which of the last fields count depends on explicitPads: the four pads when it is true, the
  // scheme when it is false. A dilation of 1 means neighbouring input elements.
  uint32_t strideW = 1, strideH = 1, filterW = 1, filterH = 1, dilationW = 1, dilationH = 1;
  int32_t left = 0, right = 0, top = 0, bottom = 0;
  bool explicitPads = false;
  int32_t scheme = 1;  // implicit form: 1 SAME, 2 VALID
};

// Division rounded up: 5 elements at stride 2 give (5 + 1) / 2 = 3. The stride must not be 0;
// windowOut raises it to 1 first.
uint32_t sameOut(uint32_t in, uint32_t stride) { return (in + stride - 1) / stride; }

// Output extent of one spatial axis by the host's rule; 0 when the window does not fit.
uint32_t windowOut(uint32_t in, uint32_t filter, uint32_t stride, uint32_t dilation, int32_t head,
                   int32_t tail, const Window& w) {
  stride = std::max(stride, 1u);  // a stride of 0 has no output: any extents will do
  // The input elements from the first to the last that the filter touches: filter 3 at dilation 2
  // spans 5. The 64-bit arithmetic lets an unsound filter of 0 go below zero and be raised to 1,
  // where unsigned arithmetic would wrap round.
  const int64_t span = std::max<int64_t>((static_cast<int64_t>(filter) - 1) * dilation + 1, 1);
  // With SAME padding the extent depends on input and stride alone, so any filter fits. An unsound
  // scheme of 3 goes on to the arithmetic below and is sized as VALID.
  if (!w.explicitPads && w.scheme == 1) return sameOut(in, stride);
  const int64_t padded = static_cast<int64_t>(in) + (w.explicitPads ? head + tail : 0);
  if (padded < span) return 0;
  // Traced with input 7, pads 1 and 1, filter 3, dilation 2 and stride 2: padded 9, span 5, so (9
  // - 5) / 2 + 1 = 3.
  return static_cast<uint32_t>((padded - span) / stride + 1);
}

Window drawWindow(Maker& m, const Dims& input, uint32_t maxFilter, bool dilation) {
  Window w;
  w.strideW = 1 + m.c.below(3);
  w.strideH = m.c.percent(70) ? w.strideW : 1 + m.c.below(3);
  // A filter may be one larger than the input's side. Without enough padding such a window does
  // not fit, windowOut gives 0, and the builder refuses the graph.
  w.filterW = 1 + m.c.below(std::min<uint32_t>(maxFilter, input[2] + 1));
  w.filterH = 1 + m.c.below(std::min<uint32_t>(maxFilter, input[1] + 1));
  if (dilation && m.c.percent(35)) {
    w.dilationW = 1 + m.c.below(3);
    w.dilationH = m.c.percent(70) ? w.dilationW : 1 + m.c.below(3);
    // Most dilated windows get stride 1; the rest combine both, so the checks see that pairing as
    // well.
    if (m.c.percent(85)) w.strideW = w.strideH = 1;
  }
  w.explicitPads = m.c.percent(45);
  if (w.explicitPads) {
    // The other 30 percent keep explicit pads that are all 0, which give the extents of VALID in
    // the explicit form.
    if (m.c.percent(70)) {
      w.left = m.c.between(0, 2);
      w.right = m.c.between(0, 2);
      w.top = m.c.between(0, 2);
      w.bottom = m.c.between(0, 2);
    }
    w.left = m.wildOr(w.left, -1);
  } else {
    w.scheme = m.wildOr(m.c.percent(60) ? 1 : 2, 3);
  }
  // The unsound values go in last, after the sound draws. A stride of 0 is sized like a stride of
  // 1 by windowOut, and a filter height of 0 makes a filter tensor without elements.
  w.strideW = static_cast<uint32_t>(m.wildOr(static_cast<int32_t>(w.strideW), 0));
  w.filterH = static_cast<uint32_t>(m.wildOr(static_cast<int32_t>(w.filterH), 0));
  if (dilation) w.dilationH = static_cast<uint32_t>(m.wildOr(static_cast<int32_t>(w.dilationH), 0));
  return w;
}

// Height goes with top and bottom, width with left and right. Either extent is 0 when the window
// does not fit, and callers must check both before they add operands.
Dims windowOutput(const Dims& input, const Window& w, uint32_t depth) {
  return {input[0], windowOut(input[1], w.filterH, w.strideH, w.dilationH, w.top, w.bottom, w),
          windowOut(input[2], w.filterW, w.strideW, w.dilationW, w.left, w.right, w), depth};
}

// The two forms differ in length: four pads, left and right before top and bottom, or a single
// scheme. All later operands move by three places between them, so strides and the rest must be
// appended after this.
void appendPadding(Maker& m, const Window& w, std::vector<uint32_t>& ins) {
  if (w.explicitPads) {
    for (int32_t p : {w.left, w.right, w.top, w.bottom}) ins.push_back(m.i32(p));
  } else {
    ins.push_back(m.i32(w.scheme));
  }
}

// Width comes before height in the operands, while shapes put height first.
void appendStrides(Maker& m, const Window& w, std::vector<uint32_t>& ins) {
  ins.push_back(m.i32(static_cast<int32_t>(w.strideW)));
  ins.push_back(m.i32(static_cast<int32_t>(w.strideH)));
}

Builder pool(OperationType op) {
  return [=](Maker& m) {
    const Dims in = m.image();
    const Window w = drawWindow(m, in, 4, false);
    const Dims out = windowOutput(in, w, in[3]);
    if (out[1] == 0 || out[2] == 0) return false;
    // Drawn once, because most pooled outputs keep the quantization of the input. In 15 percent
    // the output draws its own.
    const Quant q = m.quant(m.type);
    std::vector<uint32_t> ins = {m.tensor(m.type, in, q)};
    appendPadding(m, w, ins);
    appendStrides(m, w, ins);
    ins.push_back(m.i32(static_cast<int32_t>(w.filterW)));
    ins.push_back(m.i32(static_cast<int32_t>(w.filterH)));
    ins.push_back(m.activation());
    // The trailing layout operand is optional, so the list ends with the activation in the other
    // graphs.
    if (m.c.percent(40)) ins.push_back(m.layout());
    m.operation(op, ins, {m.output(m.type, out, m.c.percent(85) ? q : m.quant(m.type))});
    return true;
  };
}

// A filter of the key's type, of the other 8-bit type or per output channel, and its bias.
struct Filter {
  // Operand indices in the graph being made, not the data itself.
  uint32_t filter = 0;
  uint32_t bias = 0;
};

// Makes filter and bias together, because the bias scale depends on the filter's. The channel axis
// must be the one that counts output channels, 0 for ordinary filters and 3 for depthwise ones: it
// sets the length of the bias and the number of channel scales.
Filter drawFilter(Maker& m, const Quant& inQ, const Dims& filterDims, uint32_t channelAxis) {
  const uint32_t channels = filterDims[channelAxis];
  Ints biasValues(channels);
  const bool zeroBias = m.c.percent(20);
  for (int32_t& v : biasValues) v = zeroBias ? 0 : m.c.between(-3000, 3000);
  Filter f;
  // Of ten values, 0 to 2 give a per-channel filter, 3 to 8 one of the key's type, and 9 one of
  // the other 8-bit type.
  const uint32_t kind = m.c.below(10);
  if (kind < 3) {
    std::vector<float> scales(channels);
    for (float& s : scales) s = m.c.pick(std::vector<float>{0.01f, 0.02f, 0.005f, 0.1f});
    std::vector<uint8_t> codes = m.randomBytes(count(filterDims));
    for (uint8_t& code : codes) {
      if (code == 0x80) code = 0x81;  // symmetric: -127..127
    }
    // The scales travel in their own list, one per output channel, and the tensor's single scale
    // stays 0. The bias follows the same rule, as its scale differs by channel too.
    f.filter = m.weights(PerChannel, filterDims, Quant{0.0f, 0}, codes, scales);
    f.bias = m.weights(I32, {channels}, Quant{0.0f, 0}, bytesOf(biasValues));
    return f;
  }
  const OperandType t = kind < 9 ? m.type : (m.type == Q8 ? Q8S : Q8);
  const Quant fq = m.quant(t);
  f.filter = m.weights(t, filterDims, fq);
  // A product of input and filter codes has the product of their scales, and the bias is added to
  // such sums. With input scale 0.5 and filter scale 0.02 the bias gets 0.01.
  f.bias = m.weights(I32, {channels}, Quant{inQ.scale * fq.scale, 0}, bytesOf(biasValues));
  return f;
}

// CONV_2D and DEPTHWISE_CONV_2D: implicit or explicit padding, then layout and dilation when
// drawn (dilation needs the layout before it).
bool convolution(Maker& m, bool depthwise) {
  const Dims in = m.image();
  const Window w = drawWindow(m, in, 4, true);
  const uint32_t multiplier = depthwise ? 1 + m.c.below(2) : 1;
  // A depthwise filter makes `multiplier` outputs from each input channel: depth 3 with multiplier
  // 2 gives 6. An ordinary convolution may have any output depth.
  const uint32_t outDepth = depthwise ? in[3] * multiplier : 1 + m.c.below(5);
  const Dims out = windowOutput(in, w, outDepth);
  if (out[1] == 0 || out[2] == 0) return false;
  // Drawn here and not inside tensor(), as drawFilter needs the input scale for the bias.
  const Quant inQ = m.quant(m.type);
  const uint32_t x = m.tensor(m.type, in, inQ);
  // The depthwise filter has a leading 1 and its output channels last; the ordinary one has them
  // first and the input depth last.
  const Dims filterDims = depthwise ? Dims{1, w.filterH, w.filterW, outDepth}
                                    : Dims{outDepth, w.filterH, w.filterW, in[3]};
  const Filter f = drawFilter(m, inQ, filterDims, depthwise ? 3 : 0);
  std::vector<uint32_t> ins = {x, f.filter, f.bias};
  appendPadding(m, w, ins);
  appendStrides(m, w, ins);
  // The unsound multiplier of 0 reaches the operand alone; filter and output keep the depth worked
  // out from the sound one.
  if (depthwise) ins.push_back(m.i32(m.wildOr(static_cast<int32_t>(multiplier), 0)));
  ins.push_back(m.activation());
  // An unsound dilation height of 0 counts as dilated too. Otherwise it would be left out of the
  // operand list and the graph would be an ordinary one.
  const bool dilated = w.dilationW != 1 || w.dilationH != 1;
  if (dilated || m.c.percent(40)) {
    ins.push_back(m.layout());
    if (dilated || m.c.percent(30)) {
      ins.push_back(m.i32(static_cast<int32_t>(w.dilationW)));
      ins.push_back(m.i32(static_cast<int32_t>(w.dilationH)));
    }
  }
  m.operation(depthwise ? OperationType::DEPTHWISE_CONV_2D : OperationType::CONV_2D, ins,
              {m.output(m.type, out)});
  return true;
}

bool groupedConvolution(Maker& m) {
  const uint32_t groups = 1 + m.c.below(3);
  Dims in = m.image();
  // Replaces the depth drawn by image() with a multiple of the group count; the output depth below
  // is one as well. With 3 groups and input depth 6, each group reads 2 channels, which is the
  // filter's last extent.
  in[3] = groups * (1 + m.c.below(2));
  const Window w = drawWindow(m, in, 4, false);
  const uint32_t outDepth = groups * (1 + m.c.below(2));
  const Dims out = windowOutput(in, w, outDepth);
  if (out[1] == 0 || out[2] == 0) return false;
  const Quant inQ = m.quant(m.type);
  const uint32_t x = m.tensor(m.type, in, inQ);
  const Filter f = drawFilter(m, inQ, {outDepth, w.filterH, w.filterW, in[3] / groups}, 0);
  std::vector<uint32_t> ins = {x, f.filter, f.bias};
  appendPadding(m, w, ins);
  appendStrides(m, w, ins);
  ins.push_back(m.i32(m.wildOr(static_cast<int32_t>(groups), 0)));
  ins.push_back(m.activation());
  // Unlike the other convolutions, this one gets its layout operand in every graph.
  ins.push_back(m.layout());
  m.operation(OperationType::GROUPED_CONV_2D, ins, {m.output(m.type, out)});
  return true;
}

bool transposedConvolution(Maker& m) {
  // The smaller side keeps the results small, since here the output grows with the stride.
  const Dims in = m.image(5);
  Window w = drawWindow(m, in, 4, false);
  const uint32_t outDepth = 1 + m.c.below(4);
  // Output extent of one axis: SAME gives input x stride, VALID (input - 1) x stride + filter,
  // explicit pads take their sum off the latter.
  auto axisOut = [&](uint32_t input, uint32_t filter, uint32_t stride, int32_t head, int32_t tail) {
    // Input 3, stride 2 and filter 3 give (3 - 1) * 2 + 3 = 7. Explicit pads of 1 and 1 make it 5,
    // VALID leaves 7, and SAME gives 3 * 2 = 6.
    const int64_t full = (static_cast<int64_t>(input) - 1) * stride + filter;
    if (w.explicitPads) return full - head - tail;
    return w.scheme == 1 ? static_cast<int64_t>(input) * stride : full;
  };
  const int64_t outH = axisOut(in[1], w.filterH, w.strideH, w.top, w.bottom);
  const int64_t outW = axisOut(in[2], w.filterW, w.strideW, w.left, w.right);
  // Pads can take away the whole extent, and an unsound stride of 0 under SAME gives 0. The test
  // comes before the casts to unsigned, where a negative extent would turn into a huge one.
  if (outH <= 0 || outW <= 0) return false;
  const Dims out = {in[0], static_cast<uint32_t>(outH), static_cast<uint32_t>(outW), outDepth};
  const Quant inQ = m.quant(m.type);
  const uint32_t x = m.tensor(m.type, in, inQ);
  const Filter f = drawFilter(m, inQ, {outDepth, w.filterH, w.filterW, in[3]}, 0);
  std::vector<uint32_t> ins = {x, f.filter, f.bias};
  // The implicit form also needs the output shape as an operand, ahead of the scheme, which is why
  // appendPadding is not used here.
  if (w.explicitPads) {
    for (int32_t p : {w.left, w.right, w.top, w.bottom}) ins.push_back(m.i32(p));
  } else {
    ins.push_back(m.ints({static_cast<int32_t>(out[0]), static_cast<int32_t>(out[1]),
                          static_cast<int32_t>(out[2]), static_cast<int32_t>(out[3])}));
    ins.push_back(m.i32(w.scheme));
  }
  appendStrides(m, w, ins);
  ins.push_back(m.activation());
  ins.push_back(m.layout());
  m.operation(OperationType::TRANSPOSE_CONV_2D, ins, {m.output(m.type, out)});
  return true;
}

bool fullyConnected(Maker& m) {
  const uint32_t size = 1 + m.c.below(8), units = 1 + m.c.below(5), rows = 1 + m.c.below(3);
  // The rank 4 form holds the same rows * size elements, so the operation has to flatten it into
  // rows of `size`.
  const Dims in = m.c.percent(70) ? Dims{rows, size} : Dims{1, 1, rows, size};
  const Quant inQ = m.quant(m.type);
  const uint32_t x = m.tensor(m.type, in, inQ);
  const OperandType wt = m.eightBitLike();
  const Quant wq = m.quant(wt);
  // Now and then weights of another width: the rows are what the input's elements make of it.
  const uint32_t width = m.wild() ? size + 1 : size;
  const uint32_t weights = m.weights(wt, {units, width}, wq);
  Ints bias(units);
  for (int32_t& v : bias) v = m.c.between(-2000, 2000);
  const uint32_t b = m.weights(I32, {units}, Quant{inQ.scale * wq.scale, 0}, bytesOf(bias));
  m.operation(OperationType::FULLY_CONNECTED, {x, weights, b, m.activation()},
              {m.output(m.type, {static_cast<uint32_t>(count(in) / width), units})});
  return true;
}

// ---- Tensor shapes ---------------------------------------------------------------------------

bool concatenation(Maker& m) {
  const uint32_t r = m.rank();
  // Rank 4 mostly joins along the depth; other ranks, and the rest of rank 4, take any axis in
  // either form.
  const int32_t axis = r == 4 && m.c.percent(80) ? 3 : m.axis(r);
  const uint32_t a = Maker::positiveAxis(axis, r);
  const Dims base = m.dims(r);
  const uint32_t n = 2 + m.c.below(2);
  std::vector<uint32_t> ins;
  Dims out = base;
  // Starts the joined axis at 0 so the loop can add up the pieces. With base {2, 3}, axis 1 and
  // pieces of 2 and 4, the output is {2, 6}.
  out[a] = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Dims d = base;
    d[a] = 1 + m.c.below(4);
    out[a] += d[a];
    // Each piece draws its own quantization, so inputs and output mostly disagree and the
    // operation has to rescale.
    ins.push_back(m.tensor(m.type, d));
  }
  ins.push_back(m.i32(m.wildOr(axis, static_cast<int32_t>(r))));
  m.operation(OperationType::CONCATENATION, ins, {m.output(m.type, out)});
  return true;
}

bool split(Maker& m, bool vendor) {
  const uint32_t r = m.rank();
  const int32_t axis = m.axis(r);
  const uint32_t a = Maker::positiveAxis(axis, r);
  const uint32_t parts = 1 + m.c.below(3);
  Dims in = m.dims(r);
  // The split axis is a multiple of the part count, so it divides without remainder: 3 parts of an
  // extent of 6 are 2 each.
  in[a] = parts * (1 + m.c.below(3));
  const Quant q = m.quant(m.type);
  std::vector<uint32_t> outs;
  Dims piece = in;
  piece[a] = in[a] / parts;
  // The parts carry the input's quantization, since splitting only moves codes about.
  for (uint32_t i = 0; i < parts; ++i) outs.push_back(m.output(m.type, piece, q));
  const uint32_t x = m.tensor(m.type, in, q);
  const int32_t count = m.wildOr(static_cast<int32_t>(parts), 0);
  const int32_t where = m.wildOr(axis, static_cast<int32_t>(r));
  // The vendor form starts with an extra 0 and has the count before the axis; the standard form
  // has the axis before the count.
  if (vendor) {
    m.operation(OperationType::OEM_SPLIT, {m.i32(0), x, m.i32(count), m.i32(where)}, outs);
  } else {
    m.operation(OperationType::SPLIT, {x, m.i32(where), m.i32(count)}, outs);
  }
  return true;
}

bool slice(Maker& m) {
  const uint32_t r = m.rank();
  const Dims in = m.dims(r);
  Ints begin(r), size(r);
  Dims out(r);
  for (uint32_t i = 0; i < r; ++i) {
    // With an extent of 5 and a begin of 2, three elements are left. The size is then 1 to 3, or
    // -1 for all that remain, which makes the output extent 3.
    begin[i] = m.c.between(0, static_cast<int32_t>(in[i]) - 1);
    const int32_t left = static_cast<int32_t>(in[i]) - begin[i];
    size[i] = m.c.percent(20) ? -1 : m.c.between(1, left);
    out[i] = static_cast<uint32_t>(size[i] < 0 ? left : size[i]);
  }
  // These unsound values come after the output shape is fixed: a begin just past the last element,
  // or a size of 0.
  if (m.wild()) begin[0] = static_cast<int32_t>(in[0]);
  if (m.wild()) size[0] = 0;
  const Quant q = m.quant(m.type);
  m.operation(OperationType::SLICE, {m.tensor(m.type, in, q), m.ints(begin), m.ints(size)},
              {m.output(m.type, out, q)});
  return true;
}

bool stridedSlice(Maker& m) {
  const uint32_t r = m.rank();
  const Dims in = m.dims(r);
  Ints begin(r), end(r), strides(r);
  int32_t shrink = 0;
  Dims out;
  for (uint32_t i = 0; i < r; ++i) {
    const int32_t n = static_cast<int32_t>(in[i]);
    strides[i] = m.c.percent(70) ? 1 : 2;
    begin[i] = m.c.between(0, n - 1);
    end[i] = m.c.between(begin[i] + 1, n);
    if (m.c.percent(15)) {
      // Bit i of the mask drops axis i from the output. Such an axis covers one element, so end is
      // set to begin + 1, and it adds no extent to the output.
      shrink |= 1 << i;
      end[i] = begin[i] + 1;
      continue;
    }
    // The number of steps rounded up: begin 0, end 5 and stride 2 pick elements 0, 2 and 4, and (5
    // - 0 + 2 - 1) / 2 is 3.
    out.push_back(static_cast<uint32_t>((end[i] - begin[i] + strides[i] - 1) / strides[i]));
  }
  strides[0] = m.wildOr(strides[0], 0);
  const Quant q = m.quant(m.type);
  m.operation(OperationType::STRIDED_SLICE,
              {m.tensor(m.type, in, q), m.ints(begin), m.ints(end), m.ints(strides), m.i32(0),
               m.i32(0), m.i32(shrink)},
              {m.output(m.type, out, q)});
  return true;
}

bool pad(Maker& m, bool withValue) {
  const uint32_t r = m.rank();
  const Dims in = m.dims(r);
  Ints pads(2 * r);
  Dims out = in;
  for (uint32_t i = 0; i < r; ++i) {
    // Each axis has a pair in the flat list, elements before and elements after, which the {r, 2}
    // shape below turns into one row per axis. Extent 4 with a pair of 1 and 2 becomes 7.
    pads[2 * i] = m.c.between(0, 2);
    pads[2 * i + 1] = m.c.between(0, 2);
    out[i] += static_cast<uint32_t>(pads[2 * i] + pads[2 * i + 1]);
  }
  pads[0] = m.wildOr(pads[0], -1);
  const Quant q = m.quant(m.type);
  std::vector<uint32_t> ins = {m.tensor(m.type, in, q), m.ints(pads, {r, 2})};
  // The fill value is a code in the range of the tensor's type, handed over as an int32 scalar.
  if (withValue) ins.push_back(m.i32(m.type == Q8 ? m.c.between(0, 255) : m.c.between(-128, 127)));
  m.operation(withValue ? OperationType::PAD_V2 : OperationType::PAD, ins, {m.output(m.type, out, q)});
  return true;
}

bool transpose(Maker& m) {
  const uint32_t r = m.rank();
  const Dims in = m.dims(r);
  Ints perm(r);
  std::iota(perm.begin(), perm.end(), 0);
  // A shuffle from the back: each step swaps the last open place with one drawn from the places up
  // to it, so the list stays a permutation.
  for (uint32_t i = r; i > 1; --i) std::swap(perm[i - 1], perm[m.c.below(i)]);
  const bool omitPermutation = m.c.percent(15);
  if (omitPermutation) std::reverse(perm.begin(), perm.end());
  Dims out(r);
  // Output axis i takes its extent from input axis perm[i]: {2, 3, 4} with {2, 0, 1} becomes {4,
  // 2, 3}.
  for (uint32_t i = 0; i < r; ++i) out[i] = in[static_cast<uint32_t>(perm[i])];
  const Quant q = m.quant(m.type);
  const uint32_t x = m.tensor(m.type, in, q);
  // Repeats an entry so the list is no permutation any more. It comes after the output shape was
  // read from the sound list.
  if (r > 1 && m.wild()) perm[0] = perm[1];
  const uint32_t p = omitPermutation ? m.omitted(I32) : m.ints(perm);
  m.operation(OperationType::TRANSPOSE, {x, p}, {m.output(m.type, out, q)});
  return true;
}

bool reshape(Maker& m) {
  const Dims in = m.dims(m.rank());
  // The same elements in another rank: factor the count.
  uint64_t left = count(in);
  Dims out;
  const uint32_t r = m.rank();
  for (uint32_t i = 0; i + 1 < r; ++i) {
    std::vector<uint32_t> divisors;
    for (uint32_t d = 1; d <= left; ++d) {
      if (left % d == 0) divisors.push_back(d);
    }
    // Each leading extent is a divisor of what is left, and the last axis takes the remainder, so
    // the element count is kept. From 24, drawing 4 and then 3 leaves 2, which gives {4, 3, 2}.
    out.push_back(m.c.pick(divisors));
    left /= out.back();
  }
  out.push_back(static_cast<uint32_t>(left));
  Ints shape(out.begin(), out.end());
  // One entry at most becomes -1, to be worked out from the others; two of them would leave the
  // shape open.
  if (m.c.percent(30)) shape[m.c.below(static_cast<uint32_t>(shape.size()))] = -1;
  // Makes the first entry either an invalid negative or one too large, while the output keeps the
  // sound shape.
  if (m.wild()) shape[0] = shape[0] < 0 ? -2 : shape[0] + 1;
  const Quant q = m.quant(m.type);
  m.operation(OperationType::RESHAPE, {m.tensor(m.type, in, q), m.ints(shape)}, {m.output(m.type, out, q)});
  return true;
}

bool squeeze(Maker& m) {
  const uint32_t r = m.rank();
  Dims in = m.dims(r, 3);
  for (uint32_t& e : in) {
    if (m.c.percent(35)) e = 1;
  }
  Ints axes;
  for (uint32_t i = 0; i < r; ++i) {
    // Only axes of extent 1 are listed, since no other axis can be removed.
    if (in[i] == 1 && m.c.percent(60)) axes.push_back(static_cast<int32_t>(i));
  }
  const bool all = m.c.percent(30);
  Dims out;
  for (uint32_t i = 0; i < r; ++i) {
    // For {1, 3, 1} with axis 0 listed the output is {3, 1}; if all are squeezed it is {3}.
    const bool squeezed = in[i] == 1 && (all || std::count(axes.begin(), axes.end(), static_cast<int32_t>(i)));
    if (!squeezed) out.push_back(in[i]);
  }
  const Quant q = m.quant(m.type);
  std::vector<uint32_t> ins = {m.tensor(m.type, in, q)};
  // Three forms: no axes operand at all, a list, or an omitted operand in its place. The first and
  // last both mean every axis of extent 1.
  if (!all && !axes.empty()) ins.push_back(m.ints(axes));
  if (!all && axes.empty()) ins.push_back(m.omitted(I32));
  // The loop above kept every axis when the list was empty, but an omitted list squeezes them all,
  // so the shape is made again without the ones.
  if (!all && axes.empty()) out = in, out.erase(std::remove(out.begin(), out.end(), 1u), out.end());
  m.operation(OperationType::SQUEEZE, ins, {m.output(m.type, out, q)});
  return true;
}

bool expandDims(Maker& m) {
  const uint32_t r = m.rank(1, 3);
  const Dims in = m.dims(r);
  const int32_t axis = m.c.between(-static_cast<int32_t>(r) - 1, static_cast<int32_t>(r));
  // A negative axis counts in the output, which has one axis more than the input: for rank 2, -1
  // becomes 2 and adds the axis at the end, and -3 becomes 0.
  const uint32_t a = static_cast<uint32_t>(axis < 0 ? axis + static_cast<int32_t>(r) + 1 : axis);
  Dims out = in;
  out.insert(out.begin() + a, 1);
  const Quant q = m.quant(m.type);
  m.operation(OperationType::EXPAND_DIMS, {m.tensor(m.type, in, q), m.i32(m.wildOr(axis, static_cast<int32_t>(r) + 2))},
              {m.output(m.type, out, q)});
  return true;
}

bool spaceToBatch(Maker& m) {
  const uint32_t bh = 1 + m.c.below(2), bw = 1 + m.c.below(2);
  const int32_t pt = m.c.between(0, 1), pb = m.c.between(0, 1), pl = m.c.between(0, 1), pr = m.c.between(0, 1);
  Dims in = m.image(6);
  // Padded extents divisible by the block.
  in[1] = bh * (1 + m.c.below(3)) - static_cast<uint32_t>(pt + pb);
  in[2] = bw * (1 + m.c.below(3)) - static_cast<uint32_t>(pl + pr);
  // The subtraction above is unsigned. Block 1 with factor 1 and pads of 1 and 1 would be 1 - 2,
  // which wraps to a huge number; the limit of 100 catches that, and 0 means that padding alone
  // filled the block.
  if (in[1] == 0 || in[2] == 0 || in[1] > 100 || in[2] > 100) return false;
  // With block height 2, input height 3 and one row of padding, (3 + 1) / 2 gives 2, and the batch
  // grows by the block's area.
  const Dims out = {in[0] * bh * bw, (in[1] + pt + pb) / bh, (in[2] + pl + pr) / bw, in[3]};
  const Quant q = m.quant(m.type);
  std::vector<uint32_t> ins = {m.tensor(m.type, in, q), m.ints({m.wildOr(static_cast<int32_t>(bh), 0), static_cast<int32_t>(bw)}),
                               m.ints({m.wildOr(pt, -1), pb, pl, pr}, {2, 2})};
  if (m.c.percent(10)) ins.push_back(m.layout());
  m.operation(OperationType::SPACE_TO_BATCH_ND, ins, {m.output(m.type, out, q)});
  return true;
}

bool batchToSpace(Maker& m) {
  const uint32_t bh = 1 + m.c.below(2), bw = 1 + m.c.below(2);
  Dims in = m.image(4);
  // The batch is made a multiple of the block's area, so it can be shared out over height and
  // width without remainder.
  in[0] *= bh * bw;
  const Dims out = {in[0] / (bh * bw), in[1] * bh, in[2] * bw, in[3]};
  const Quant q = m.quant(m.type);
  std::vector<uint32_t> ins = {m.tensor(m.type, in, q), m.ints({m.wildOr(static_cast<int32_t>(bh), 0), static_cast<int32_t>(bw)})};
  if (m.c.percent(10)) ins.push_back(m.layout());
  m.operation(OperationType::BATCH_TO_SPACE_ND, ins, {m.output(m.type, out, q)});
  return true;
}

bool depthSpace(Maker& m, bool toDepth) {
  const uint32_t block = 1 + m.c.below(3);
  Dims in = m.image(4);
  if (toDepth) {
    in[1] *= block;
    in[2] *= block;
  } else {
    in[3] *= block * block;
  }
  // No element is lost either way. To depth with block 2, {1, 4, 6, 3} becomes {1, 2, 3, 12}; the
  // multiplications above make sure that the divisions come out even.
  const Dims out = toDepth ? Dims{in[0], in[1] / block, in[2] / block, in[3] * block * block}
                           : Dims{in[0], in[1] * block, in[2] * block, in[3] / (block * block)};
  const Quant q = m.quant(m.type);
  std::vector<uint32_t> ins = {m.tensor(m.type, in, q), m.i32(m.wildOr(static_cast<int32_t>(block), 0))};
  if (m.c.percent(25)) ins.push_back(m.layout());
  m.operation(toDepth ? OperationType::SPACE_TO_DEPTH : OperationType::DEPTH_TO_SPACE, ins,
              {m.output(m.type, out, q)});
  return true;
}

// MEAN and the three reductions: axes (repeats and negatives allowed), kept or removed.
Builder reduction(OperationType op) {
  return [=](Maker& m) {
    const uint32_t r = m.rank();
    const Dims in = m.dims(r);
    Ints axes;
    const uint32_t n = 1 + m.c.below(r);
    for (uint32_t i = 0; i < n; ++i) axes.push_back(m.axis(r));
    const bool keep = m.c.percent(50);
    const bool wildAxis = m.wild();
    Dims out;
    for (uint32_t i = 0; i < r; ++i) {
      bool reduced = false;
      // Axes are compared in their positive form, so 1 and -1 of a rank 2 tensor count as the same
      // axis and repeats change nothing.
      for (int32_t a : axes) reduced |= Maker::positiveAxis(a, r) == i;
      if (!reduced) out.push_back(in[i]);
      else if (keep) out.push_back(1);
    }
    if (out.empty()) out.push_back(1);  // the host's scalar result as one element
    const Quant q = m.quant(m.type);
    // MEAN takes the keep flag as an int32, the other reductions as a bool.
    const uint32_t keepOperand = op == OperationType::MEAN ? m.i32(keep ? 1 : 0) : m.flag(keep);
    // A sum leaves the range of its input, so REDUCE_SUM draws its own output quantization each
    // time; the others mostly keep the input's.
    const bool sameQuant = op != OperationType::REDUCE_SUM && m.c.percent(80);
    // Set only after the output shape was worked out, as positiveAxis and the loop above expect
    // sound axes.
    if (wildAxis) axes[0] = static_cast<int32_t>(r);
    m.operation(op, {m.tensor(m.type, in, q), m.ints(axes), keepOperand},
                {m.output(m.type, out, sameQuant ? std::optional<Quant>(q) : m.quantOf(m.type))});
    return true;
  };
}

Builder argExtreme(OperationType op) {
  return [=](Maker& m) {
    const uint32_t r = m.rank();
    const Dims in = m.dims(r);
    const int32_t axis = m.axis(r);
    Dims out = in;
    // The searched axis goes, and what is left holds positions as int32. A rank 1 input would
    // leave no axis, so its result becomes one element.
    out.erase(out.begin() + Maker::positiveAxis(axis, r));
    if (out.empty()) out.push_back(1);
    m.operation(op, {m.tensor(m.type, in), m.i32(m.wildOr(axis, static_cast<int32_t>(r)))}, {m.output(I32, out)});
    return true;
  };
}

bool gather(Maker& m) {
  const uint32_t r = m.rank();
  const Dims in = m.dims(r);
  const int32_t axis = m.axis(r);
  const uint32_t a = Maker::positiveAxis(axis, r);
  const Dims indexDims = m.dims(m.rank(1, 2), 3);
  Ints indices(count(indexDims));
  for (int32_t& v : indices) v = m.c.between(0, static_cast<int32_t>(in[a]) - 1);
  // The gathered axis is replaced by the shape of the indices: {2, 3, 4} on axis 1 with indices
  // {2, 2} gives {2, 2, 2, 4}.
  Dims out(in.begin(), in.begin() + a);
  out.insert(out.end(), indexDims.begin(), indexDims.end());
  out.insert(out.end(), in.begin() + a + 1, in.end());
  // Rank 4 with two-dimensional indices would make rank 5, beyond the ranks used here, so the
  // caller draws again.
  if (out.size() > 4) return false;
  const Quant q = m.quant(m.type);
  const uint32_t x = m.tensor(m.type, in, q);
  // Indices are a graph input half of the time, so the checks meet index values that are known
  // only at run time.
  const uint32_t i = m.add(I32, indexDims, std::nullopt, m.c.percent(50) ? Source::kInput : Source::kConstant,
                           bytesOf(indices));
  m.operation(OperationType::GATHER, {x, m.i32(m.wildOr(axis, static_cast<int32_t>(r))), i}, {m.output(m.type, out, q)});
  return true;
}

bool tile(Maker& m) {
  const uint32_t r = m.rank();
  const Dims in = m.dims(r, 3);
  Ints multiples(r);
  Dims out(r);
  for (uint32_t i = 0; i < r; ++i) {
    multiples[i] = m.c.between(1, 3);
    out[i] = in[i] * static_cast<uint32_t>(multiples[i]);
  }
  const Quant q = m.quant(m.type);
  if (m.wild()) multiples[0] = 0;
  // Leaves the list one entry shorter than the rank. The output keeps the shape worked out from
  // the full list.
  if (m.wild()) multiples.pop_back();
  m.operation(OperationType::TILE, {m.tensor(m.type, in, q), m.ints(multiples)}, {m.output(m.type, out, q)});
  return true;
}

bool topK(Maker& m) {
  const uint32_t r = m.rank();
  const Dims in = m.dims(r, 6);
  const int32_t k = m.c.between(1, static_cast<int32_t>(in.back()));
  Dims out = in;
  out.back() = static_cast<uint32_t>(k);
  const Quant q = m.quant(m.type);
  // The unsound k is either 0 or greater than the last extent. The two outputs have the same
  // shape: the values in the input's quantization and their positions as int32.
  m.operation(OperationType::TOPK_V2, {m.tensor(m.type, in, q), m.i32(m.wildOr(k, m.c.percent(50) ? 0 : k + static_cast<int32_t>(in.back())))},
              {m.output(m.type, out, q), m.output(I32, out)});
  return true;
}

bool channelShuffle(Maker& m) {
  const uint32_t r = m.rank();
  Dims in = m.dims(r);
  const int32_t axis = m.axis(r);
  const uint32_t a = Maker::positiveAxis(axis, r);
  const uint32_t groups = 1 + m.c.below(3);
  in[a] = groups * (1 + m.c.below(3));
  const Quant q = m.quant(m.type);
  m.operation(OperationType::CHANNEL_SHUFFLE,
              {m.tensor(m.type, in, q), m.i32(m.wildOr(static_cast<int32_t>(groups), static_cast<int32_t>(in[a]) + 1)),
               m.i32(m.wildOr(axis, static_cast<int32_t>(r)))},
              {m.output(m.type, in, q)});
  return true;
}

Builder resize(OperationType op) {
  return [=](Maker& m) {
    const Dims in = m.image(6);
    const bool scales = m.c.percent(30);
    uint32_t outH = 1 + m.c.below(9), outW = 1 + m.c.below(9);
    float scaleH = 1.0f, scaleW = 1.0f;
    if (scales) {
      scaleH = m.c.pick(std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f});
      scaleW = m.c.pick(std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f});
      // Scaled extents are rounded down: 1.5 * 3 gives 4, and 0.5 * 1 gives 0, which is refused.
      outH = static_cast<uint32_t>(std::floor(scaleH * static_cast<float>(in[1])));
      outW = static_cast<uint32_t>(std::floor(scaleW * static_cast<float>(in[2])));
      if (outH == 0 || outW == 0) return false;
    }
    const Quant q = m.quant(m.type);
    std::vector<uint32_t> ins = {m.tensor(m.type, in, q)};
    if (scales) {
      // Both forms put width before height, and the operand's type, float or int32, tells scales
      // from sizes.
      ins.push_back(m.f32(scaleW));
      ins.push_back(m.f32(scaleH));
    } else {
      ins.push_back(m.i32(m.wildOr(static_cast<int32_t>(outW), 0)));
      ins.push_back(m.i32(m.wildOr(static_cast<int32_t>(outH), -2)));
    }
    // The trailing operands build on each other: 0 adds none, 1 the layout, 2 also align corners,
    // 3 also half-pixel centers. Nearest neighbour gets the layout even at 0.
    const uint32_t options = m.c.below(4);  // layout, align corners, half-pixel centers
    // The two flags are not drawn true together.
    const bool align = m.c.percent(40), halfPixel = !align && m.c.percent(40);
    if (options >= 1 || op == OperationType::RESIZE_NEAREST_NEIGHBOR) ins.push_back(m.layout());
    if (options >= 2) ins.push_back(m.flag(align));
    if (options >= 3) ins.push_back(m.flag(halfPixel));
    m.operation(op, ins, {m.output(m.type, {in[0], outH, outW, in[3]}, m.c.percent(90) ? q : m.quant(m.type))});
    return true;
  };
}

// ---- Detection -------------------------------------------------------------------------------

// Boxes (x1, y1, x2, y2) within a small image, in the 0.125 quantization.
std::vector<uint8_t> boxes(Maker& m, uint32_t count, uint32_t imageSide) {
  std::vector<uint16_t> v;
  for (uint32_t i = 0; i < count; ++i) {
    // Coordinates are codes of 1/8. For side 8 the first corner is at most 31 and the second at
    // most 31 + 1 + 31 = 63, or 7.875, so boxes stay inside. The added 1 keeps width and height
    // above 0.
    const uint32_t x1 = m.c.below(imageSide * 4), y1 = m.c.below(imageSide * 4);
    v.push_back(static_cast<uint16_t>(x1));
    v.push_back(static_cast<uint16_t>(y1));
    v.push_back(static_cast<uint16_t>(x1 + 1 + m.c.below(imageSide * 4)));
    v.push_back(static_cast<uint16_t>(y1 + 1 + m.c.below(imageSide * 4)));
  }
  return bytesOf(v);
}

// Sorted batch indices of `count` boxes over `batches` images, each image with at least one.
std::vector<uint8_t> batchSplit(Maker& m, uint32_t count, uint32_t batches) {
  Ints v(count);
  // Each box takes the next image until the last one, which gets the rest: 4 boxes over 2 images
  // give 0, 1, 1, 1. The result is sorted by construction.
  for (uint32_t i = 0; i < count; ++i) v[i] = static_cast<int32_t>(std::min<uint32_t>(i, batches - 1));
  (void)m;
  return bytesOf(v);
}

bool roiAlign(Maker& m) {
  const Dims in = m.image(6);
  const uint32_t rois = 1 + m.c.below(3), outH = 1 + m.c.below(3), outW = 1 + m.c.below(3);
  const Quant q = m.quant(m.type);
  const uint32_t x = m.tensor(m.type, in, q);
  const uint32_t r = m.add(Q16A, {rois, 4}, Quant{0.125f, 0}, m.c.percent(80) ? Source::kInput : Source::kConstant,
                           boxes(m, rois, 8));
  // Batch indices are kept constant and stay below the batch count of the feature map, in[0].
  const uint32_t batch = m.add(I32, {rois}, std::nullopt, Source::kConstant, batchSplit(m, rois, in[0]));
  const std::vector<uint32_t> ins = {x,
                                     r,
                                     batch,
                                     m.i32(static_cast<int32_t>(outH)),
                                     m.i32(static_cast<int32_t>(outW)),
                                     m.f32(m.wild() ? 0.0f : m.c.pick(std::vector<float>{1.0f, 0.5f, 2.0f})),
                                     m.f32(m.c.pick(std::vector<float>{1.0f, 0.5f, 2.0f})),
                                     m.i32(m.wildOr(m.c.between(0, 2), -1)),
                                     m.i32(m.c.between(0, 2)),
                                     m.layout()};
  m.operation(OperationType::ROI_ALIGN, ins, {m.output(m.type, {rois, outH, outW, in[3]}, q)});
  return true;
}

bool heatmapMaxKeypoint(Maker& m) {
  const uint32_t n = 1 + m.c.below(2), side = 2 + m.c.below(4), keypoints = 1 + m.c.below(3);
  const bool nchw = m.c.percent(15);
  const Quant q = m.quant(m.type);
  // Here the shape follows the layout flag, so the map and the flag agree in every graph. The maps
  // are square.
  const uint32_t maps = m.tensor(m.type, nchw ? Dims{n, keypoints, side, side} : Dims{n, side, side, keypoints}, q);
  const uint32_t b = m.add(Q16A, {n, 4}, Quant{0.125f, 0}, m.c.percent(85) ? Source::kConstant : Source::kInput,
                           boxes(m, n, 8));
  m.operation(OperationType::HEATMAP_MAX_KEYPOINT, {maps, b, m.flag(nchw)},
              {m.output(m.type, {n, keypoints}, q), m.output(Q16A, {n, keypoints, 2}, Quant{0.125f, 0})});
  return true;
}

bool boxTransform(Maker& m) {
  const uint32_t rois = 1 + m.c.below(4), classes = 1 + m.c.below(3), batches = 1 + m.c.below(2);
  const uint32_t r = m.add(Q16A, {rois, 4}, Quant{0.125f, 0}, Source::kInput, boxes(m, rois, 8));
  const OperandType deltaType = m.c.percent(50) ? Q8 : Q8S;
  // Four deltas for each class and box, and the output has the same shape. The key names the box
  // type, so the delta type is drawn above.
  const uint32_t deltas = m.tensor(deltaType, {rois, 4 * classes});
  const uint32_t batch = m.add(I32, {rois}, std::nullopt, Source::kConstant, batchSplit(m, rois, batches));
  std::vector<uint16_t> info;
  for (uint32_t i = 0; i < batches; ++i) {
    // Codes 64 to 191 make image sides of 8 to 23.875.
    info.push_back(static_cast<uint16_t>(64 + m.c.below(128)));
    info.push_back(static_cast<uint16_t>(64 + m.c.below(128)));
  }
  // The signed type is an unusual choice for the image sizes; codes this small read the same in
  // both 16-bit types.
  const uint32_t image = m.add(m.c.percent(90) ? Q16A : Q16S, {batches, 2}, Quant{0.125f, 0},
                               m.c.percent(70) ? Source::kConstant : Source::kInput, bytesOf(info));
  m.operation(OperationType::AXIS_ALIGNED_BBOX_TRANSFORM, {r, deltas, batch, image},
              {m.output(Q16A, {rois, 4 * classes}, Quant{0.125f, 0})});
  return true;
}

bool boxWithNmsLimit(Maker& m) {
  const uint32_t boxCount = 1 + m.c.below(6), classes = 2 + m.c.below(2);
  const Quant q = m.quant(m.type);
  const uint32_t scores = m.tensor(m.type, {boxCount, classes}, q);
  // Every class has its own box, so the count is boxCount * classes, laid out as four codes per
  // class in each row.
  const uint32_t r = m.add(Q16A, {boxCount, 4 * classes}, Quant{0.125f, 0}, Source::kInput,
                           boxes(m, boxCount * classes, 8));
  const uint32_t batch = m.add(I32, {boxCount}, std::nullopt, Source::kConstant, batchSplit(m, boxCount, 1));
  const int32_t kernel = m.c.between(0, 2);
  const std::vector<uint32_t> ins = {scores,
                                     r,
                                     batch,
                                     m.f32(m.c.pick(std::vector<float>{0.0f, 0.1f, 0.3f})),
                                     m.i32(m.c.percent(30) ? -1 : m.c.between(0, 4)),
                                     m.i32(kernel),
                                     m.f32(m.c.pick(std::vector<float>{0.3f, 0.5f, 0.7f})),
                                     m.f32(m.c.pick(std::vector<float>{0.5f, 1.0f})),
                                     m.f32(m.c.pick(std::vector<float>{0.0f, 0.1f}))};
  m.operation(OperationType::BOX_WITH_NMS_LIMIT, ins,
              {m.output(m.type, {0}, q), m.output(Q16A, {0, 4}, Quant{0.125f, 0}), m.output(I32, {0}),
               m.output(I32, {0})});
  return true;
}

bool generateProposals(Maker& m) {
  const uint32_t n = 1, h = 1 + m.c.below(3), w = 1 + m.c.below(3), anchors = 1 + m.c.below(2);
  const Quant q = m.quant(m.type);
  const uint32_t scores = m.tensor(m.type, {n, h, w, anchors}, q);
  const uint32_t deltas = m.tensor(m.c.percent(90) ? Q8 : Q8S, {n, h, w, 4 * anchors});
  std::vector<int16_t> a;
  for (uint32_t i = 0; i < anchors; ++i) {
    // Codes of 16 at scale 0.125 are 2, so the first anchor reaches from -2 to 2 and the second,
    // doubled, from -4 to 4.
    for (int16_t v : {-16, -16, 16, 16}) a.push_back(static_cast<int16_t>(v * (1 + static_cast<int16_t>(i))));
  }
  const uint32_t anchorBoxes = m.add(Q16S, {anchors, 4}, Quant{0.125f, 0}, Source::kConstant, bytesOf(a));
  // An image of 25 by 30 in the 0.125 scale.
  const uint32_t image = m.add(Q16A, {n, 2}, Quant{0.125f, 0}, Source::kConstant,
                               bytesOf(std::vector<uint16_t>{200, 240}));
  std::vector<uint32_t> ins = {scores,         deltas,         anchorBoxes,   image,
                               m.f32(4.0f),    m.f32(4.0f),    m.i32(m.c.between(-1, 8)),
                               m.i32(m.c.between(-1, 6)),      m.f32(0.6f),   m.f32(1.0f),
                               m.layout()};
  std::vector<uint32_t> outs = {m.output(m.type, {0}, q), m.output(Q16A, {0, 4}, Quant{0.125f, 0})};
  // The batch indices of the proposals are an optional third output. As above, extents of 0 stand
  // for counts not known beforehand.
  if (m.c.percent(80)) outs.push_back(m.output(I32, {0}));
  m.operation(OperationType::GENERATE_PROPOSALS, ins, outs);
  return true;
}

// ---- Recurrent -------------------------------------------------------------------------------

bool quantized16BitLstm(Maker& m) {
  const uint32_t batches = 1 + m.c.below(2), inputSize = 1 + m.c.below(4);
  const uint32_t units = m.c.percent(85) ? 16 : 8 + m.c.below(9);
  const Quant io{1.0f / 128, 128};
  const Quant wq{m.c.pick(std::vector<float>{0.01f, 0.004f}), 128};
  std::vector<uint32_t> ins = {m.input(Q8, {batches, inputSize}, io)};
  for (uint32_t k = 0; k < 8; ++k) {
    // Eight weight tensors: the first four read the input, the last four the previous output,
    // which has `units` elements.
    ins.push_back(m.weights(Q8, {units, k < 4 ? inputSize : units}, wq));
  }
  for (uint32_t k = 0; k < 4; ++k) {
    Ints bias(units);
    for (int32_t& v : bias) v = m.c.between(-20000, 20000);
    // The usual rule for a bias: input scale times weight scale, with zero point 0.
    ins.push_back(m.weights(I32, {units}, Quant{io.scale * wq.scale, 0}, bytesOf(bias)));
  }
  // The previous cell state, in 16 bits, comes before the previous output, and both have the shape
  // and quantization of the outputs they are fed from.
  ins.push_back(m.input(Q16S, {batches, units}, Quant{1.0f / 2048, 0}));
  ins.push_back(m.input(Q8, {batches, units}, io));
  m.operation(OperationType::QUANTIZED_16BIT_LSTM, ins,
              {m.output(Q16S, {batches, units}, Quant{1.0f / 2048, 0}), m.output(Q8, {batches, units}, io)});
  return true;
}

// One QUANTIZED_LSTM step, with or without layer normalization and projection, the input gate
// coupled to the forget gate now and then; peepholes are left out.
bool quantizedLstm(Maker& m) {
  const uint32_t batches = 1 + m.c.below(2), inputSize = 1 + m.c.below(4), units = 1 + m.c.below(4);
  const bool projection = m.c.percent(40), layerNorm = m.c.percent(50), coupled = m.c.percent(20);
  const uint32_t outputSize = projection ? 1 + m.c.below(4) : units;
  const Quant io{1.0f / 128, 0};
  const Quant wq{0.02f, 0};
  // The operands are filled in by position, and all 32 must be set, since an entry left at 0 would
  // name the first operand of the graph.
  std::vector<uint32_t> ins(32);
  ins[0] = m.input(Q8S, {batches, inputSize}, io);
  for (uint32_t k = 1; k <= 8; ++k) {
    const bool inputGate = k == 1 || k == 5;
    // Without an input gate its weights at 1 and 5, its bias at 12 and its normalization weights
    // at 20 must be omitted together. Weights 1 to 4 read the input, 5 to 8 the previous output.
    ins[k] = coupled && inputGate ? m.omitted(Q8S) : m.weights(Q8S, {units, k <= 4 ? inputSize : outputSize}, wq);
  }
  for (uint32_t k = 9; k <= 11; ++k) ins[k] = m.omitted(OperandType::TENSOR_QUANT16_SYMM);
  for (uint32_t k = 12; k <= 15; ++k) {
    Ints bias(units);
    for (int32_t& v : bias) v = m.c.between(-500, 500);
    ins[k] = coupled && k == 12 ? m.omitted(I32) : m.weights(I32, {units}, Quant{0.0001f, 0}, bytesOf(bias));
  }
  // The projection turns `units` into `outputSize`. Without it the two are equal, set above, and
  // its weights are omitted.
  ins[16] = projection ? m.weights(Q8S, {outputSize, units}, wq) : m.omitted(Q8S);
  ins[17] = m.omitted(I32);
  ins[18] = m.input(Q8S, {batches, outputSize}, io);
  ins[19] = m.input(Q16S, {batches, units}, Quant{1.0f / 2048, 0});
  for (uint32_t k = 20; k <= 23; ++k) {
    ins[k] = layerNorm && !(coupled && k == 20) ? m.weights(Q16S, {units}, Quant{1.0f / 1024, 0})
                                                : m.omitted(Q16S);
  }
  ins[24] = m.f32(0.0f);
  ins[25] = m.f32(0.0f);
  // These scales are nonzero only with layer normalization, where there are intermediate results
  // for them to describe.
  for (uint32_t k = 26; k <= 29; ++k) ins[k] = m.f32(layerNorm ? 1.0f / 4096 : 0.0f);
  ins[30] = m.i32(0);
  ins[31] = m.f32(1.0f / 128);
  m.operation(OperationType::QUANTIZED_LSTM, ins,
              {m.output(Q8S, {batches, outputSize}, io), m.output(Q16S, {batches, units}, Quant{1.0f / 2048, 0}),
               m.output(Q8S, {batches, outputSize}, io)});
  return true;
}

bool oemLstm(Maker& m) {
  const uint32_t batches = 1, inputSize = 1 + m.c.below(4), units = 1 + m.c.below(4);
  const Quant io = m.quant(Q8);
  const Quant cellQ{1.0f / 1024, 0};
  const uint32_t first = m.i32(0);
  const uint32_t in = m.input(Q8, {batches, inputSize}, io);
  const uint32_t previous = m.input(Q8, {batches, units}, io);
  // One weight tensor holds all four gates: 4 * units rows, each over the input joined to the
  // previous output. The bias has one value per row.
  const uint32_t w = m.weights(Q8, {4 * units, inputSize + units}, m.quant(Q8));
  Ints bias(4 * units);
  for (int32_t& v : bias) v = m.c.between(-500, 500);
  const uint32_t b = m.weights(I32, {4 * units}, Quant{0.001f, 0}, bytesOf(bias));
  const uint32_t cell = m.input(OperandType::TENSOR_CUSTOM_BYTE, {batches, 2 * units}, cellQ);
  m.operation(OperationType::OEM_LSTM, {first, in, previous, w, b, cell},
              {m.output(Q8, {batches, units}, io), m.output(OperandType::TENSOR_CUSTOM_BYTE, {batches, 2 * units}, cellQ),
               m.output(Q8, {batches, units}, io), m.output(OperandType::TENSOR_CUSTOM_BYTE, {batches, 2 * units}, cellQ)});
  return true;
}

// ---- The table -------------------------------------------------------------------------------

struct Family {
  // A row of the table. Each key type gives one property key with this operation, and the builder
  // finds the type of its run in Maker::type.
  OperationType operation;
  std::vector<OperandType> keyTypes;
  Builder build;
};

const std::vector<Family>& families() {
  using OT = OperationType;
  // Only the first call uses this list: the table is built once and copies it, then stays for the
  // whole run, so references and pointers into it remain valid.
  const std::vector<OperandType> q8 = {Q8, Q8S};
  static const std::vector<Family> table = {
      {OT::ADD, q8, binary(OT::ADD, true, false)},
      {OT::AVERAGE_POOL_2D, q8, pool(OT::AVERAGE_POOL_2D)},
      {OT::CONCATENATION, q8, concatenation},
      {OT::CONV_2D, q8, [](Maker& m) { return convolution(m, false); }},
      {OT::DEPTHWISE_CONV_2D, q8, [](Maker& m) { return convolution(m, true); }},
      {OT::DEPTH_TO_SPACE, q8, [](Maker& m) { return depthSpace(m, false); }},
      {OT::DEQUANTIZE, q8, dequantize},
      {OT::FULLY_CONNECTED, q8, fullyConnected},
      {OT::L2_NORMALIZATION, q8, l2Normalization},
      {OT::LOGISTIC, q8, unary(OT::LOGISTIC, logisticQuant)},
      {OT::MAX_POOL_2D, q8, pool(OT::MAX_POOL_2D)},
      {OT::MUL, q8, binary(OT::MUL, true, false)},
      {OT::RELU, q8, unary(OT::RELU, nullptr)},
      {OT::RELU1, q8, unary(OT::RELU1, nullptr)},
      {OT::RELU6, q8, unary(OT::RELU6, nullptr)},
      {OT::RESHAPE, q8, reshape},
      {OT::RESIZE_BILINEAR, q8, resize(OT::RESIZE_BILINEAR)},
      {OT::SOFTMAX, q8, softmax},
      {OT::SPACE_TO_DEPTH, q8, [](Maker& m) { return depthSpace(m, true); }},
      {OT::TANH, q8, unary(OT::TANH, tanhQuant)},
      {OT::BATCH_TO_SPACE_ND, q8, batchToSpace},
      {OT::MEAN, q8, reduction(OT::MEAN)},
      {OT::PAD, q8, [](Maker& m) { return pad(m, false); }},
      {OT::SPACE_TO_BATCH_ND, q8, spaceToBatch},
      {OT::SQUEEZE, q8, squeeze},
      {OT::STRIDED_SLICE, q8, stridedSlice},
      {OT::SUB, q8, binary(OT::SUB, true, false)},
      {OT::TRANSPOSE, q8, transpose},
      {OT::ARGMAX, q8, argExtreme(OT::ARGMAX)},
      {OT::ARGMIN, q8, argExtreme(OT::ARGMIN)},
      {OT::AXIS_ALIGNED_BBOX_TRANSFORM, {Q16A}, boxTransform},
      {OT::BOX_WITH_NMS_LIMIT, q8, boxWithNmsLimit},
      {OT::CAST, {Q8, Q8S, F32, I32, OperandType::TENSOR_QUANT8_SYMM, Bool8, Q16A, Q16S}, cast},
      {OT::CHANNEL_SHUFFLE, q8, channelShuffle},
      {OT::EQUAL, q8, binary(OT::EQUAL, false, true)},
      {OT::EXPAND_DIMS, q8, expandDims},
      {OT::GATHER, q8, gather},
      {OT::GENERATE_PROPOSALS, q8, generateProposals},
      {OT::GREATER, q8, binary(OT::GREATER, false, true)},
      {OT::GREATER_EQUAL, q8, binary(OT::GREATER_EQUAL, false, true)},
      {OT::GROUPED_CONV_2D, q8, groupedConvolution},
      {OT::HEATMAP_MAX_KEYPOINT, q8, heatmapMaxKeypoint},
      {OT::LESS, q8, binary(OT::LESS, false, true)},
      {OT::LESS_EQUAL, q8, binary(OT::LESS_EQUAL, false, true)},
      {OT::MAXIMUM, q8, binary(OT::MAXIMUM, false, false)},
      {OT::MINIMUM, q8, binary(OT::MINIMUM, false, false)},
      {OT::NOT_EQUAL, q8, binary(OT::NOT_EQUAL, false, true)},
      {OT::PAD_V2, q8, [](Maker& m) { return pad(m, true); }},
      {OT::PRELU, q8, prelu},
      {OT::QUANTIZE, {F32}, quantize},
      {OT::QUANTIZED_16BIT_LSTM, q8, quantized16BitLstm},
      {OT::REDUCE_MAX, q8, reduction(OT::REDUCE_MAX)},
      {OT::REDUCE_MIN, q8, reduction(OT::REDUCE_MIN)},
      {OT::REDUCE_SUM, q8, reduction(OT::REDUCE_SUM)},
      {OT::ROI_ALIGN, q8, roiAlign},
      {OT::SELECT, {Bool8}, select},
      {OT::SLICE, q8, slice},
      {OT::SPLIT, q8, [](Maker& m) { return split(m, false); }},
      {OT::TILE, q8, tile},
      {OT::TOPK_V2, q8, topK},
      {OT::TRANSPOSE_CONV_2D, q8, transposedConvolution},
      {OT::RESIZE_NEAREST_NEIGHBOR, q8, resize(OT::RESIZE_NEAREST_NEIGHBOR)},
      {OT::QUANTIZED_LSTM, {Q8S}, quantizedLstm},
      {OT::HARD_SWISH, q8, unary(OT::HARD_SWISH, nullptr)},
      {OT::OEM_LSTM, {Q8}, oemLstm},
      {OT::OEM_SPLIT, {Q8}, [](Maker& m) { return split(m, true); }},
  };
  return table;
}

// Gives the first row for the operation, or null when the table has none, which generateGraph
// answers with an empty graph.
const Family* familyOf(OperationType operation) {
  for (const Family& f : families()) {
    if (f.operation == operation) return &f;
  }
  return nullptr;
}

}  // namespace

const std::vector<PropertyKey>& propertyKeys() {
  // Built once, in table order, with one entry per operation and key type: ADD gives two keys,
  // SELECT one.
  static const std::vector<PropertyKey> keys = [] {
    std::vector<PropertyKey> out;
    for (const Family& f : families()) {
      for (OperandType t : f.keyTypes) out.push_back({f.operation, t});
    }
    return out;
  }();
  return keys;
}

GeneratedGraph generateGraph(const PropertyKey& key, Chooser& chooser) {
  const Family* family = familyOf(key.operation);
  // A builder refuses draws the host would not make a graph of; a few more draws do. Choices
  // that have run out repeat themselves, so the attempts are bounded: then there is no graph.
  for (int attempt = 0; family != nullptr && attempt < 16; ++attempt) {
    // A new Maker for each attempt drops the operands of a refused one, while the chooser goes on
    // from where it stopped, so the next attempt sees other draws.
    Maker m(chooser, key.operand);
    if (family->build(m)) return m.finish();
  }
  // An unknown operation or sixteen refusals end here with an empty graph, which the caller must
  // expect.
  return {};
}

// Writes the model alone; the data of the graph inputs is not part of the text.
std::string describe(const GeneratedGraph& graph) { return runtime::writeJsonModel(graph.model); }

}  // namespace property
}  // namespace kreo
