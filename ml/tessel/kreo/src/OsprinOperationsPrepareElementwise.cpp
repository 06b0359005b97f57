// Lowerings of pooling, the activations with their own node, L2 normalization and the
// element-wise operations.
#define LOG_TAG "kreo"
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinOperationsPrepare"

#include <utility>

#include "OsprinLog.h"
#include "OsprinOperationsPrepare.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace prepare {

namespace {

// The unsigned code of the signed value 0: signed 8-bit tensors travel 128 above their values.
constexpr int32_t kSignedZeroCode = 128;

// ---- Pooling ---------------------------------------------------------------------------------

struct PoolParameters {
  // Both readers set the padding type. The pad list and the padded dimensions are filled only for
  // maximum pooling whose explicit pads classify as NN_PAD_NA.
  padding_Parameters padding;
  int32_t strideWidth = 1;
  int32_t strideHeight = 1;
  int32_t filterWidth = 1;
  int32_t filterHeight = 1;
  op_type_enum activation = OP_Identity;
};

// The padding-code form has 7 operands, or 8 with the layout flag; the explicit-pad form has 10,
// or 11 with it. Nine fits neither, so a plain lower bound would let through an operand list that
// no reader can interpret.
bool isPoolInputCount(size_t count) {
  return count == 7 || count == 8 || count == 10 || count == 11;
}

// True means the caller must give up, either because the flag is set or because it could not be
// read. The layout operand is optional: with 7 inputs and layoutPosition 7 the size test fails,
// nothing is read past the end, and the data counts as NHWC.
bool rejectsNchw(const OsprinModel* model, const Indices& ins, size_t layoutPosition) {
  bool nchw = false;
  if (ins.size() > layoutPosition && !readFlag(model, ins, layoutPosition, &nchw)) return true;
  if (nchw) {
    KREO_LOG_AT(DEBUG) << "Currently does not support NCHW data layout";
    return true;
  }
  return false;
}

// Host form with a padding code: input, code, strides, filter, activation [, layout].
bool readImplicitPool(OsprinModel* model, const Indices& ins, PoolParameters* p) {
  // The value read here is not used further. The read only makes sure that the operand yields an
  // integer before the model is asked to translate the same operand into a padding type.
  int32_t code = 0;
  // The reads are chained, so the first operand that cannot be read stops the rest and refuses the
  // operation. Strides and filter are width first here, whereas the shapes built in pool are
  // height first.
  if (!readInt32(model, ins, 1, &code) || !readInt32(model, ins, 2, &p->strideWidth) ||
      !readInt32(model, ins, 3, &p->strideHeight) ||
      !readActivation(model, ins, 6, &p->activation) ||
      !readInt32(model, ins, 4, &p->filterWidth) || !readInt32(model, ins, 5, &p->filterHeight))
    return false;
  p->padding.paddingType = model->getPadding(ins[1]);
  return !rejectsNchw(model, ins, 7);
}

// Host form with explicit pads: input, left, right, top, bottom, strides, filter, activation
// [, layout]. Maximum pooling turns pads that are neither SAME nor VALID into a pad node;
// average pooling cannot (the padded zeros would count in the average) and keeps NA.
bool readExplicitPool(OsprinModel* model, const Indices& ins, bool buildPadList,
                      PoolParameters* p) {
  // The input's height and width are needed because the host gives only pad amounts; the padding
  // type has to be worked out from them together with strides and filter.
  const Shape input = model->getShape(ins[0]);
  int32_t left = 0, right = 0, top = 0, bottom = 0;
  if (!readInt32(model, ins, 1, &left) || !readInt32(model, ins, 2, &right) ||
      !readInt32(model, ins, 3, &top) || !readInt32(model, ins, 4, &bottom) ||
      !readInt32(model, ins, 5, &p->strideWidth) || !readInt32(model, ins, 6, &p->strideHeight) ||
      !readInt32(model, ins, 7, &p->filterWidth) || !readInt32(model, ins, 8, &p->filterHeight) ||
      !readActivation(model, ins, 9, &p->activation))
    return false;
  // This has to come before the padding type is worked out: dimensions 1 and 2 are taken as height
  // and width below, which holds only for NHWC data.
  if (rejectsNchw(model, ins, 10)) return false;
  // Width goes before height in each pair of arguments, so dimension 2 is passed ahead of
  // dimension 1. Swapping them would go unnoticed on square inputs and misjudge the others.
  p->padding.paddingType =
      getPadding(static_cast<int32_t>(getSizeOfDimension(input, 2)),
                 static_cast<int32_t>(getSizeOfDimension(input, 1)), p->strideWidth,
                 p->strideHeight, p->filterWidth, p->filterHeight, left, right, top, bottom);
  if (buildPadList && p->padding.paddingType == NN_PAD_NA) {
    // One before/after pair for each NHWC dimension, with batch and depth left unpadded. Pads of
    // left 1, right 2, top 3 and bottom 4 give {0, 0, 3, 4, 1, 2, 0, 0}, which would grow a
    // 1x8x8x3 input to 1x15x11x3.
    p->padding.padList = {0, 0, top, bottom, left, right, 0, 0};
    p->padding.paddedInputDims = model->getPaddedOutputDimension(ins[0], p->padding.padList, 4);
  }
  return true;
}

// Shared by both pooling operations, which differ in the node, the logged message and whether
// explicit pads may become a pad list. The operand count is checked first because it alone decides
// which reader interprets the operands.
bool pool(op_type_enum op, const char* countMessage, bool buildPadList, const Indices& ins,
          const Indices& outs, OsprinModel* model) {
  if (!isPoolInputCount(ins.size())) {
    KREO_LOG_AT(DEBUG) << countMessage;
    return false;
  }
  Inputs inputs{model->getTensor(ins[0])};
  PoolParameters p;
  // After the count check fewer than 10 inputs can only mean 7 or 8, the padding-code form; 10 and
  // 11 carry explicit pads.
  const bool read = ins.size() < 10 ? readImplicitPool(model, ins, &p)
                                    : readExplicitPool(model, ins, buildPadList, &p);
  if (!read) return false;
  // Window and stride are given as NHWC shapes, with 1 for batch and depth so that pooling moves
  // over height and width alone. A filter 3 wide and 2 high becomes 1, 2, 3, 1.
  osprin_nn_input window = model->createShape(1, static_cast<uint32_t>(p.filterHeight),
                                              static_cast<uint32_t>(p.filterWidth), 1);
  osprin_nn_input stride = model->createShape(1, static_cast<uint32_t>(p.strideHeight),
                                              static_cast<uint32_t>(p.strideWidth), 1);
  // The order is positional: tensor, its minimum and maximum, window, stride. Padding and
  // activation are not in the list and go to the model as separate arguments.
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  inputs.push_back(window);
  inputs.push_back(stride);
  return model->addQuant8OperationWithActivationPadding(op, p.padding, p.activation, inputs, outs);
}

// ---- Element-wise ----------------------------------------------------------------------------

bool fusedArithmetic(op_type_enum op, const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  Inputs inputs{model->getTensor(ins[0]), model->getTensor(ins[1])};
  op_type_enum activation = OP_Identity;
  // Read before the range constants are requested, so an unreadable activation refuses the
  // operation without asking the model for them.
  if (!readActivation(model, ins, 2, &activation)) return false;
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  inputs.push_back(model->getQuantizationMin(ins[1]));
  inputs.push_back(model->getQuantizationMax(ins[1]));
  return model->addFusedQuant8Operation(op, NN_PAD_NA, {}, activation, inputs, outs);
}

// Maximum and minimum keep their inputs' values: re-quantizing the graph output again would
// only lose precision, so their output is exempt from it.
bool extremum(op_type_enum op, const Indices& ins, const Indices& outs, OsprinModel* model) {
  // The output count is checked here because outs[0] is used below, both for its range and for its
  // operand record.
  if (!hasInputs(ins, 2) || !hasOutputs(outs, 1)) return false;
  Inputs inputs{model->getTensor(ins[0]), model->getTensor(ins[1])};
  inputs.push_back(model->getQuantizationMin(ins[0]));
  inputs.push_back(model->getQuantizationMax(ins[0]));
  inputs.push_back(model->getQuantizationMin(ins[1]));
  inputs.push_back(model->getQuantizationMax(ins[1]));
  // The node also receives the output's range, after those of the two inputs, which makes eight
  // inputs in total.
  inputs.push_back(model->getQuantizationMin(outs[0]));
  inputs.push_back(model->getQuantizationMax(outs[0]));
  model->getOperandInfo(outs[0]).requantizeOutput = false;
  return model->addBasicOperation(op, NN_PAD_NA, inputs, outs);
}

// A triple holds a tensor, its minimum and its maximum, but these nodes take both tensors first
// and the two ranges after them. The triples are therefore picked apart and interleaved rather
// than appended one after the other.
bool comparison(op_type_enum op, const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2)) return false;
  const Inputs first = triple(model, ins[0]);
  const Inputs second = triple(model, ins[1]);
  return model->addBasicOperation(
      op, NN_PAD_NA, {first[0], second[0], first[1], first[2], second[1], second[2]}, outs);
}

// ---- CAST ------------------------------------------------------------------------------------

enum class CastInputs { TensorOnly, TensorAndOutputRange };
// WithoutRange marks nodes that give only a tensor, with no minimum and maximum outputs. In the
// table these are the casts from float or int32 to an 8-bit quantized type.
enum class CastEmission { Basic, WithoutRange };

// One supported pair of types and how it is lowered. A new pair needs only a new row, as long as
// its inputs and outputs fit the existing choices.
struct CastRow {
  OperandType from;
  OperandType to;
  op_type_enum op;
  CastEmission emission;
  CastInputs inputs;
};

// The pairs are directional and each appears once, so the order of rows does not matter. A signed
// 8-bit source is listed only with itself: signed to signed is lowered, while signed to float
// finds no row and is refused.
constexpr CastRow kCastTable[] = {
    {OperandType::TENSOR_FP32, OperandType::TENSOR_FP32, OP_Identity, CastEmission::Basic,
     CastInputs::TensorOnly},
    {OperandType::TENSOR_FP32, OperandType::TENSOR_INT32, OP_CastFloatToInt32, CastEmission::Basic,
     CastInputs::TensorOnly},
    {OperandType::TENSOR_FP32, OperandType::TENSOR_QUANT8, OP_CastFloatToQuant8,
     CastEmission::WithoutRange, CastInputs::TensorOnly},
    {OperandType::TENSOR_FP32, OperandType::TENSOR_QUANT8_SIGNED, OP_CastFloatToQuant8,
     CastEmission::WithoutRange, CastInputs::TensorOnly},
    {OperandType::TENSOR_INT32, OperandType::TENSOR_FP32, OP_CastInt32ToFloat, CastEmission::Basic,
     CastInputs::TensorOnly},
    {OperandType::TENSOR_INT32, OperandType::TENSOR_INT32, OP_Identity, CastEmission::Basic,
     CastInputs::TensorOnly},
    {OperandType::TENSOR_INT32, OperandType::TENSOR_QUANT8, OP_CastInt32ToQuant8,
     CastEmission::WithoutRange, CastInputs::TensorOnly},
    {OperandType::TENSOR_INT32, OperandType::TENSOR_QUANT8_SIGNED, OP_CastInt32ToQuant8,
     CastEmission::WithoutRange, CastInputs::TensorOnly},
    {OperandType::TENSOR_QUANT8, OperandType::TENSOR_FP32, OP_CastQuant8ToFloat,
     CastEmission::Basic, CastInputs::TensorOnly},
    {OperandType::TENSOR_QUANT8, OperandType::TENSOR_INT32, OP_CastQuant8ToInt32,
     CastEmission::Basic, CastInputs::TensorOnly},
    {OperandType::TENSOR_QUANT8, OperandType::TENSOR_QUANT8, OP_Identity, CastEmission::Basic,
     CastInputs::TensorAndOutputRange},
    {OperandType::TENSOR_QUANT8, OperandType::TENSOR_QUANT8_SIGNED, OP_Identity,
     CastEmission::Basic, CastInputs::TensorAndOutputRange},
    {OperandType::TENSOR_QUANT16_SYMM, OperandType::TENSOR_QUANT16_SYMM, OP_Identity,
     CastEmission::Basic, CastInputs::TensorAndOutputRange},
    {OperandType::TENSOR_BOOL8, OperandType::TENSOR_BOOL8, OP_Identity, CastEmission::Basic,
     CastInputs::TensorOnly},
    {OperandType::TENSOR_QUANT16_ASYMM, OperandType::TENSOR_QUANT16_ASYMM, OP_Identity,
     CastEmission::Basic, CastInputs::TensorAndOutputRange},
    {OperandType::TENSOR_QUANT8_SYMM, OperandType::TENSOR_QUANT8_SYMM, OP_Identity,
     CastEmission::Basic, CastInputs::TensorAndOutputRange},
    {OperandType::TENSOR_QUANT8_SIGNED, OperandType::TENSOR_QUANT8_SIGNED, OP_Identity,
     CastEmission::Basic, CastInputs::TensorAndOutputRange},
};

// The result points into the static table, so it stays valid and is not to be freed. Null means
// the pair has no lowering.
const CastRow* findCast(OperandType from, OperandType to) {
  for (const CastRow& row : kCastTable) {
    if (row.from == from && row.to == to) return &row;
  }
  return nullptr;
}

}  // namespace

// Asks the same table that cast uses, so the answer here and the refusal of a type pair there
// cannot drift apart. It covers the types only, not the operand counts.
bool lowersCast(OperandType from, OperandType to) { return findCast(from, to) != nullptr; }

bool average_pool_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return pool(OP_QuantizedAvgPool_8, "Need 7,8,10 or 11 inputs for prepare::average_pool_2d", false,
              ins, outs, model);
}

bool max_pool_2d(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return pool(OP_QuantizedMaxPool_8, "Need 7,8,10 or 11 inputs for prepare::max_pool_2d", true, ins,
              outs, model);
}

bool add(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return fusedArithmetic(OP_QuantizedAdd_8, ins, outs, model);
}

bool mul(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return fusedArithmetic(OP_QuantizedMul_8, ins, outs, model);
}

// Operand order matters here, unlike for add and mul: fusedArithmetic keeps the host's order for
// the tensors and for their ranges alike.
bool subtract(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return fusedArithmetic(OP_QuantizedSub_8, ins, outs, model);
}

bool maximum(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return extremum(OP_QuantizedMaximum_8, ins, outs, model);
}

bool minimum(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return extremum(OP_QuantizedMinimum_8, ins, outs, model);
}

bool equal(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return comparison(OP_QuantizedEqual_8, ins, outs, model);
}

bool not_equal(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return comparison(OP_QuantizedNotEqual_8, ins, outs, model);
}

// The host's first operand stays first in the node's inputs, so the ordered comparisons must not
// have their operands swapped to share a node.
bool less(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return comparison(OP_QuantizedLess_8, ins, outs, model);
}

bool less_equal(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return comparison(OP_QuantizedLessEqual_8, ins, outs, model);
}

bool greater(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return comparison(OP_QuantizedGreater_8, ins, outs, model);
}

bool greater_equal(const Indices& ins, const Indices& outs, OsprinModel* model) {
  return comparison(OP_QuantizedGreaterEqual_8, ins, outs, model);
}

// Eight node inputs: the data with its range, the slopes with theirs, and then the output's range.
// The output count is checked up front because that range is read from outs[0].
bool prelu(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 2) || !hasOutputs(outs, 1)) return false;
  Inputs inputs = triple(model, ins[0]);
  appendTriple(model, ins[1], &inputs);
  inputs.push_back(model->getQuantizationMin(outs[0]));
  inputs.push_back(model->getQuantizationMax(outs[0]));
  return model->addBasicOperation(OP_QuantizedPRelu_8, NN_PAD_NA, inputs, outs);
}

bool select(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 3)) return false;
  // The condition is boolean and travels without a range.
  Inputs inputs{model->getTensor(ins[0])};
  // Each value tensor brings its own range, so the two may be quantized differently. With the
  // condition this makes seven node inputs.
  appendTriple(model, ins[1], &inputs);
  appendTriple(model, ins[2], &inputs);
  return model->addBasicOperation(OP_QuantizedSelect_8, NN_PAD_NA, inputs, outs);
}

bool softmax(const Indices& ins, const Indices& outs, OsprinModel* model) {
  // Exactly two operands are accepted: a longer form is refused instead of being lowered with its
  // extra operands ignored.
  if (ins.size() != 2) {
    KREO_LOG_FAILED(DEBUG, 2, ==, ins.size()) << "Need 2 inputs for prepare::softmax";
    return false;
  }
  if (!hasOutputs(outs, 1)) return false;
  Inputs inputs = triple(model, ins[0]);
  // The second operand is forwarded as a tensor without being read here, and it goes after the
  // data's range, not before it.
  inputs.push_back(model->getTensor(ins[1]));
  // The result already lies in the fixed softmax range the output declares.
  model->getOperandInfo(outs[0]).requantizeOutput = false;
  return model->addBasicOperation(OP_QuantizedSoftmax_8, NN_PAD_NA, inputs, outs);
}

bool tanh(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 1) {
    KREO_LOG_FAILED(DEBUG, 1, ==, ins.size()) << "Need 1 input for tanh";
    return false;
  }
  if (outs.size() != 1) {
    KREO_LOG_FAILED(DEBUG, 1, ==, outs.size()) << "Need 1 output for tanh";
    return false;
  }
  return model->addBasicOperation(OP_QuantizedTanh_8, NN_PAD_NA, triple(model, ins[0]), outs);
}

bool hard_swish(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (ins.size() != 1) {
    KREO_LOG_FAILED(DEBUG, 1, ==, ins.size()) << "Need 1 input for HARD SWISH";
    return false;
  }
  if (!hasOutputs(outs, 1)) return false;
  Inputs inputs = triple(model, ins[0]);
  // The output's declared range follows the input triple, giving five inputs; tanh above passes
  // the triple alone.
  inputs.push_back(model->getQuantizationMin(outs[0]));
  inputs.push_back(model->getQuantizationMax(outs[0]));
  return model->addBasicOperation(OP_QuantizedHardSwish_8, NN_PAD_NA, inputs, outs);
}

// The axis is optional. With exactly two operands it is added as a fourth node input; otherwise
// the node gets just the tensor and its range.
bool l2_normalization(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1)) return false;
  const int32_t rank = rankOf(model, ins[0]);
  Inputs inputs = triple(model, ins[0]);
  if (ins.size() == 2) {
    int32_t axis = 0;
    // The value is needed here only to choose between a rewritten axis and the host's operand, but
    // an axis that cannot be read refuses the whole operation.
    if (!readInt32(model, ins, 1, &axis)) return false;
    // A non-negative axis of a lower-rank tensor names another DSP dimension once the tensor
    // is right-aligned into four; negative axes already count from the end.
    if (axis >= 0 && rank < 4) {
      // For a 2x5 tensor, host axis 1 is the last dimension, yet right-aligned to 1x1x2x5 that
      // dimension has index 3. Passing 1 on unchanged would normalize over a dimension of size
      // one.
      inputs.push_back(int32Scalar(model, wrapAxis(axis, rank)));
    } else {
      // A rank of four leaves the host and DSP numbering equal, and a negative axis survives right
      // alignment, so the operand itself can be used.
      inputs.push_back(model->getTensor(ins[1]));
    }
  }
  return model->addBasicOperation(OP_QuantizedL2Normalize_8, NN_PAD_NA, inputs, outs);
}

bool cast(const Indices& ins, const Indices& outs, OsprinModel* model) {
  if (!hasInputs(ins, 1) || !hasOutputs(outs, 1)) return false;
  const osprin_nn_input tensor = model->getTensor(ins[0]);
  // Created in every case: consumers of a range-less cast result read the output's range.
  const osprin_nn_input outMin = model->getQuantizationMin(outs[0]);
  const osprin_nn_input outMax = model->getQuantizationMax(outs[0]);
  // The type pair alone selects the node, its inputs and the way it is added. An unlisted pair is
  // refused before any node is added.
  const CastRow* row = findCast(model->getOperandType(ins[0]), model->getOperandType(outs[0]));
  if (row == nullptr) return false;
  Inputs inputs{tensor};
  if (row->inputs == CastInputs::TensorAndOutputRange) {
    // Between quantized types the node relabels the values with the output's range.
    inputs.push_back(outMin);
    inputs.push_back(outMax);
  }
  if (row->emission == CastEmission::WithoutRange) {
    // A signed result travels as unsigned codes 128 above its values: the node is told so, or
    // the output's sign cast would turn -2.5 into -128.
    if (model->getOperandType(outs[0]) == OperandType::TENSOR_QUANT8_SIGNED) {
      // With a scale of 0.5 and a zero point of 0, the value -2.5 has the signed code -5 and
      // travels as 123. An unsigned target gets no such extra input, so the same node is added
      // with one input or with two.
      inputs.push_back(int32Scalar(model, kSignedZeroCode));
    }
    return model->addOperationWithoutMinMax(row->op, NN_PAD_NA, inputs, outs);
  }
  // Reached by the identity casts and by those whose result is float or int32; their nodes are
  // added with the usual range outputs.
  return model->addBasicOperation(row->op, NN_PAD_NA, inputs, outs);
}

}  // namespace prepare
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
