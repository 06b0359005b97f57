// Checks of the recurrent, detection and OEM operations.
#include <functional>
#include <map>
#include <vector>

#include "CheckFixture.h"

namespace kreo {
namespace checks_test {
namespace {

using Ins = std::vector<uint32_t>;
// Checks acceptance and refusal of the LSTM, region, box and OEM operations, whose long input
// lists make position the main vocabulary. Builder functions assemble an operation that is meant
// to be accepted and let a row replace one input, or change one field, before the operation is
// added to the graph. The tables state the verdict and message for each variant, and the last
// table-driven test walks through the inputs that must be constant. Two tests call runCheck
// themselves and compare the complete list of messages.
constexpr OperandType Q16A = OperandType::TENSOR_QUANT16_ASYMM;

class RecurrentChecks : public CheckTableFixture {};

// QUANTIZED_LSTM with every parameter constant except the incoming states (18, 19) and the
// peephole weights (9 to 11) left out; `replace` swaps single inputs for others made on the
// same graph.
void quantizedLstm(OpGraph& g, const std::map<size_t, std::function<uint32_t(OpGraph&)>>& replace,
                   size_t inputCount = 32, size_t outputCount = 3) {
  // The index `i` is the input position the check reads, so the branches below form a map of the
  // operand list. Passing an `inputCount` of 31 drops the last input, the hidden-state scale, and
  // leaves the others in place.
  Ins ins;
  for (size_t i = 0; i < inputCount; ++i) {
    // The lookup comes before every default, so a replacement wins even at the omitted positions 9
    // to 11, and no default operand is created for that position.
    auto custom = replace.find(i);
    if (custom != replace.end()) {
      ins.push_back(custom->second(g));
    } else if (i == 0) {
      ins.push_back(g.input({1, 4}, Q8S));
    } else if (i == 18 || i == 19) {
      ins.push_back(g.input({1, 4}, Q8S));
    } else if (i >= 9 && i <= 11) {
      // This branch has to stand before the next one, whose `i <= 17` would otherwise turn the
      // peephole weights into constant tensors and make the default cell one that is refused.
      ins.push_back(g.omitted(Q8S));
    } else if (i <= 17 || (i >= 20 && i <= 23)) {
      // Positions 0 and 9 to 11 are already taken, so this covers 1 to 8, 12 to 17 and 20 to 23:
      // weights, biases, projection and layer normalization.
      ins.push_back(g.constant({4, 4}, Q8S));
    } else if (i == 30) {
      ins.push_back(g.i32(0));
    } else {
      // What remains is 24 to 29 and 31, all floats. The 0.0 matters at 25, the projection clip,
      // because the check demands exactly that value.
      ins.push_back(g.f32(0.0f));
    }
  }
  Ins outs;
  for (size_t i = 0; i < outputCount; ++i) outs.push_back(g.output({1, 4}, Q8S));
  g.op(OperationType::QUANTIZED_LSTM, ins, outs);
}

TEST_F(RecurrentChecks, QuantizedLstm) {
  // Made with input(), the tensor is a graph input and so not constant. Rows use it to replace
  // weights that must be constant.
  auto runtimeTensor = [](OpGraph& g) { return g.input({4, 4}, Q8S); };
  expectCases({
      {"states at run time, the rest constant", [](OpGraph& g) { quantizedLstm(g, {}); }, true,
       nullptr},
      // The DSP cell has no peephole connections: a cell that has them is not taken, rather
      // than run without them.
      {"peephole weights given",
       [](OpGraph& g) {
         // Position 10 holds real constant data here, so it gets past the constancy test and is
         // refused for being a peephole weight. The run-time row further down uses the same
         // position and expects the constancy message instead.
         quantizedLstm(g, {{10, [](OpGraph& o) { return o.constant({4}, Q8S); }}});
       },
       false, "peephole weights are not supported"},
      {"31 inputs", [](OpGraph& g) { quantizedLstm(g, {}, 31); }, false,
       "failed 32 == ins.size() (32 == 31): Need 32 inputs for asr velt lstm"},
      {"2 outputs", [](OpGraph& g) { quantizedLstm(g, {}, 32, 2); }, false,
       "failed 3 == outs.size() (3 == 2): Need 3 outputs for asr velt lstm"},
      {"projection clip 0.5, tested before constancy",
       [&](OpGraph& g) {
         // Two faults at once: a clip of 0.5 at 25 and run-time weights at 10. Only the message
         // about the clip is expected, which pins the order of the two tests despite the lower
         // position of the weights.
         quantizedLstm(g, {{25, [](OpGraph& o) { return o.f32(0.5f); }}, {10, runtimeTensor}});
       },
       false,
       "failed model->getScalar<float>(ins[25]) == 0.0 (0.5 == 0): require projection clip "
       "value to be 0.0"},
      {"projection clip without data",
       [](OpGraph& g) {
         // An omitted clip has no value to compare with 0.0, so the row expects a refusal and
         // names no message.
         quantizedLstm(g, {{25, [](OpGraph& o) { return o.omitted(OperandType::SCALAR_FP32); }}});
       },
       false, nullptr},
      {"cell-to-forget weights at run time",
       [&](OpGraph& g) { quantizedLstm(g, {{10, runtimeTensor}}); }, false,
       "requires cell-to-forget weights (for peephole) to be constant data"},
      {"output layer normalization weights at run time",
       [&](OpGraph& g) { quantizedLstm(g, {{23, runtimeTensor}}); }, false,
       "requires output layer normalization weights to be constant data"},
      {"hidden-state scale at run time",
       [](OpGraph& g) {
         quantizedLstm(g, {{31, [](OpGraph& o) {
                             return o.runtimeScalar(OperandType::SCALAR_FP32);
                           }}});
       },
       false, "requires scale of the hidden state to be constant data"},
  });
}

// QUANTIZED_16BIT_LSTM: 8 weights, 4 biases, then the previous cell state and output.
void lstm16(OpGraph& g, uint32_t outputSize, size_t runtimeInput = 0) {
  // The helper lists 15 inputs: the 8-bit input at 0, twelve constants at 1 to 12, then the two
  // states at 13 and 14.
  Ins ins = {g.input({1, 8})};
  for (size_t i = 1; i <= 12; ++i) {
    // A `runtimeInput` of 0, the default, matches nothing because the loop starts at 1. Any value
    // from 1 to 12 turns exactly that tensor into a graph input of unchanged shape, so only
    // constancy differs.
    ins.push_back(i == runtimeInput ? g.input({outputSize, 8}) : g.constant({outputSize, 8}));
  }
  // The two states differ in type: the cell state is symmetric 16-bit and the previous output
  // 8-bit. The operation's two outputs below repeat these types in the same order.
  ins.push_back(g.input({1, outputSize}, OperandType::TENSOR_QUANT16_SYMM));
  ins.push_back(g.input({1, outputSize}));
  g.op(OperationType::QUANTIZED_16BIT_LSTM, ins,
       {g.output({1, outputSize}, OperandType::TENSOR_QUANT16_SYMM), g.output({1, outputSize})});
}

TEST_F(RecurrentChecks, Quantized16BitLstm) {
  // The accepted size 48 is 3 * 16, while 40 is 2 * 16 + 8 and is refused without a message being
  // named. Inputs 7 and 12 have their run-time rows here rather than in EveryConstantParameter.
  expectCases({
      {"output size 48", [](OpGraph& g) { lstm16(g, 48); }, true, nullptr},
      {"output size 40", [](OpGraph& g) { lstm16(g, 40); }, false, nullptr},
      {"recurrent-to-cell weights at run time", [](OpGraph& g) { lstm16(g, 48, 7); }, false,
       "requires recurrent-to-cell weights to be constant data"},
      {"output gate bias at run time", [](OpGraph& g) { lstm16(g, 48, 12); }, false,
       "requires output gate bias to be constant data"},
      {"output of rank 1",
       [](OpGraph& g) {
         Ins ins = {g.input({1, 8})};
         for (size_t i = 1; i <= 12; ++i) ins.push_back(g.constant({16, 8}));
         g.op(OperationType::QUANTIZED_16BIT_LSTM, ins,
              {g.output({1, 16}, OperandType::TENSOR_QUANT16_SYMM), g.output({16})});
       },
       false, nullptr},
  });
}

// ROI_ALIGN with constant sizes and ratios; `change` replaces one parameter.
void roiAlign(OpGraph& g, size_t position = 0, std::function<uint32_t(OpGraph&)> change = {}) {
  // Three tensors take positions 0 to 2: the image, two boxes of four coordinates, and one batch
  // index for each box. The parameters follow at 3 to 9 in the order output height and width,
  // height and width ratio, height and width sampling points, layout.
  Ins ins = {g.input({1, 8, 8, 3}), g.input({2, 4}, Q16A, 0.125f, 0), g.input({2}, I32)};
  const std::vector<std::function<uint32_t(OpGraph&)>> parameters = {
      [](OpGraph& o) { return o.i32(2); },       [](OpGraph& o) { return o.i32(2); },
      [](OpGraph& o) { return o.f32(1.0f); },    [](OpGraph& o) { return o.f32(1.0f); },
      [](OpGraph& o) { return o.i32(2); },       [](OpGraph& o) { return o.i32(2); },
      [](OpGraph& o) { return o.flag(false); }};
  for (size_t i = 0; i < parameters.size(); ++i) {
    // `i + 3` turns an index into `parameters` into an input position, so width ratio, index 3, is
    // replaced with position 6. The default 0 never matches. A position from 3 to 9 needs a
    // `change` that is set, since calling an empty std::function throws. Only the chosen side
    // runs, so a replaced default adds no operand to the graph.
    ins.push_back(i + 3 == position ? change(g) : parameters[i](g));
  }
  g.op(OperationType::ROI_ALIGN, ins, {g.output({2, 2, 2, 3})});
}

TEST_F(RecurrentChecks, RoiAlign) {
  // The lower limits differ: a sampling count may be 0, so -1 is the first bad value, while an
  // output size must be at least 1 and a ratio above 0, so 0 itself is refused there.
  expectCases({
      {"constant parameters", [](OpGraph& g) { roiAlign(g); }, true, nullptr},
      {"height ratio 0", [](OpGraph& g) { roiAlign(g, 5, [](OpGraph& o) { return o.f32(0.0f); }); },
       false, "Only support positive height ratio"},
      {"width ratio at run time",
       [](OpGraph& g) {
         roiAlign(g, 6, [](OpGraph& o) { return o.runtimeScalar(OperandType::SCALAR_FP32); });
       },
       false, "Only support constant width ratio"},
      {"output height at run time",
       [](OpGraph& g) { roiAlign(g, 3, [](OpGraph& o) { return o.runtimeScalar(); }); }, false,
       "Requires output height to be constant data"},
      {"NCHW", [](OpGraph& g) { roiAlign(g, 9, [](OpGraph& o) { return o.flag(true); }); },
       false, "NCHW not supported"},
      {"sampling points below 0",
       [](OpGraph& g) { roiAlign(g, 8, [](OpGraph& o) { return o.i32(-1); }); }, false,
       "Width sampling points must be at least 0, not -1"},
      {"output height 0", [](OpGraph& g) { roiAlign(g, 3, [](OpGraph& o) { return o.i32(0); }); },
       false, "Output height must be at least 1, not 0"},
      {"width ratio of two bytes",
       [](OpGraph& g) {
         // Two bytes cannot hold a 32-bit float. The operand counts as constant, so this gets past
         // the "constant width ratio" message and ends in a refusal for which no message is named.
         roiAlign(g, 6, [](OpGraph& o) { return o.rawBytes(OperandType::SCALAR_FP32, {0, 0}); });
       },
       false, nullptr},
  });
}

// The defaults describe a call that is accepted; a row changes one field and leaves the rest, so
// the message it expects can be traced to that field.
struct Proposals {
  OperandType deltas = Q8;
  // A function and not an index, because an operand index exists only once there is a graph to add
  // the operand to. It also lets a row choose between a constant and a run-time scalar.
  std::function<uint32_t(OpGraph&)> maxBoxes = [](OpGraph& g) { return g.i32(10); };
  bool nchw = false;
  OperandType regions = Q16A;
  // The braces make a list with one extent of 0, which stands for a number of regions not yet
  // known. The rows rely on the difference between this, {100}, a fixed number, and {}, no
  // dimensions at all.
  Dims scores{0};
};

void generateProposals(OpGraph& g, const Proposals& p) {
  // Positions that the tests refer to: 4 is the height stride, 7 the largest number of boxes and
  // 10 the layout flag. The shapes agree with each other, as the 8 deltas per cell are 2 * 4,
  // matching the 2 at the end of input 0 and the 2x4 constant.
  Ins ins = {g.input({1, 4, 4, 2}), g.input({1, 4, 4, 8}, p.deltas),
             g.constant({2, 4}, OperandType::TENSOR_QUANT16_SYMM), g.input({1, 2}, Q16A),
             g.f32(16.0f), g.f32(16.0f), g.i32(100), p.maxBoxes(g), g.f32(0.5f), g.f32(1.0f),
             g.flag(p.nchw)};
  // All three outputs leave the number of regions at 0 by default. The last extent of the second
  // one stays at 4, the coordinates of a box.
  g.op(OperationType::GENERATE_PROPOSALS, ins,
       {g.output(p.scores), g.output({0, 4}, p.regions), g.output({0}, I32)});
}

TEST_F(RecurrentChecks, GenerateProposals) {
  // Turns an edit of the defaults into a graph builder. `edit` is captured by value because the
  // returned lambda outlives this call, and a fresh Proposals is made on each run so that no row
  // sees the changes of another.
  auto with = [](std::function<void(Proposals&)> edit) {
    return [edit](OpGraph& g) {
      Proposals p;
      edit(p);
      generateProposals(g, p);
    };
  };
  expectCases({
      {"accepted", with([](Proposals&) {}), true, nullptr},
      {"signed deltas", with([](Proposals& p) { p.deltas = Q8S; }), false,
       "Only support QUANT8 for bounding box deltas"},
      {"max boxes -1",
       with([](Proposals& p) { p.maxBoxes = [](OpGraph& g) { return g.i32(-1); }; }), false,
       "Only support zero or positive max number of boxes"},
      {"max boxes at run time",
       with([](Proposals& p) { p.maxBoxes = [](OpGraph& g) { return g.runtimeScalar(); }; }),
       false, "Only support constant for max number of boxes"},
      {"NCHW", with([](Proposals& p) { p.nchw = true; }), false, "NCHW not supported"},
      {"8-bit regions", with([](Proposals& p) { p.regions = Q8; }), false,
       "Only support QUANT16 for bounding box coordinates"},
      {"the strides at run time, which the DSP reads when it prepares the graph",
       [](OpGraph& g) {
         // The operation must be added first: makeRuntime looks up input 4 of operation 0 with
         // at(), which throws if there is no such operation. It then lists that existing operand,
         // the height stride, as a graph input and leaves the operation itself untouched.
         generateProposals(g, Proposals{});
         g.makeRuntime(0, 4);
       },
       false, "Requires height stride to be constant data"},
      {"a fixed number of regions", with([](Proposals& p) { p.scores = {100}; }), false,
       "Only support unspecified num_output_rois"},
      {"scores output without dimensions", with([](Proposals& p) { p.scores = {}; }), false,
       nullptr},
  });
}

// BOX_WITH_NMS_LIMIT over graph inputs; `otherInput` adds a graph input that feeds nothing.
void boxWithNms(OpGraph& g, uint32_t maxBoxes, std::function<void(OpGraph&)> otherInput = {}) {
  // The additional input becomes part of the graph but never enters `ins`, so a refusal caused by
  // it shows that the rule looks at the graph's inputs and not just the operation's.
  if (otherInput) otherInput(g);
  // Four boxes with 3 classes: scores are 4x3 and coordinates 4x12, that is 3 * 4 per box.
  // `maxBoxes` sits at position 4 and is already an operand index, so the caller decides how it is
  // made.
  Ins ins = {g.input({4, 3}), g.input({4, 12}, Q16A, 0.125f, 0), g.input({4}, I32), g.f32(0.1f),
             maxBoxes, g.i32(0), g.f32(0.5f), g.f32(0.5f), g.f32(0.3f)};
  g.op(OperationType::BOX_WITH_NMS_LIMIT, ins,
       {g.output({0}), g.output({0, 4}, Q16A), g.output({0}, I32), g.output({0}, I32)});
}

TEST_F(RecurrentChecks, BoxWithNmsLimit) {
  // "Dynamic batch" covers two shapes of graph input: a first extent of 0, as in {0, 16}, and no
  // extents at all, as with a run-time scalar.
  expectCases({
      {"every graph input with a batch", [](OpGraph& g) { boxWithNms(g, g.i32(10)); }, true,
       nullptr},
      {"a graph input with batch 0 that does not feed the operation",
       [](OpGraph& g) { boxWithNms(g, g.i32(10), [](OpGraph& o) { o.input({0, 16}); }); },
       false, "Input operand has dynamic batch"},
      {"a graph input without dimensions",
       [](OpGraph& g) { boxWithNms(g, g.i32(10), [](OpGraph& o) { o.runtimeScalar(); }); },
       false, "Input operand has dynamic batch"},
      {"max boxes -1", [](OpGraph& g) { boxWithNms(g, g.i32(-1)); }, false,
       "Only support zero or positive number for max number of selected boxes"},
  });
}

TEST_F(RecurrentChecks, BoxWithNmsLimitMaxBoxesAtRunTime) {
  // A run-time scalar is a graph input without dimensions, which the batch rule refuses
  // first; the constancy message needs another way in: an operand that is a graph output.
  OpGraph g;
  // output() records the operand as a graph output only. The batch rule therefore does not see it
  // among the inputs, yet it is not constant either, which is just what the constancy message
  // needs.
  const uint32_t produced = g.output({});
  Ins ins = {g.input({4, 3}), g.input({4, 12}, Q16A, 0.125f, 0), g.input({4}, I32), g.f32(0.1f),
             produced, g.i32(0), g.f32(0.5f), g.f32(0.5f), g.f32(0.3f)};
  g.op(OperationType::BOX_WITH_NMS_LIMIT, ins,
       {g.output({0}), g.output({0, 4}, Q16A), g.output({0}, I32), g.output({0}, I32)});
  const CheckRun run = runCheck(g);
  EXPECT_FALSE(run.accepted);
  // Comparing the whole list means that a second message, or the batch message in its place, would
  // fail the test too.
  EXPECT_EQ(run.messages,
            std::vector<std::string>{"Only support constant for max number of boxes"});
}

TEST_F(RecurrentChecks, DetectionHelpersAndOem) {
  expectCases({
      {"AXIS_ALIGNED_BBOX_TRANSFORM", [](OpGraph& g) {
         // This row and the next differ only in the type of the last input, the image info: 16-bit
         // here, the 8-bit default there. The refusal can thus come from nothing else.
         g.op(OperationType::AXIS_ALIGNED_BBOX_TRANSFORM,
              {g.input({2, 4}, Q16A, 0.125f, 0), g.input({2, 8}), g.input({2}, I32),
               g.input({1, 2}, Q16A, 0.125f, 0)},
              {g.output({2, 8}, Q16A, 0.125f, 0)});
       }, true, nullptr},
      {"AXIS_ALIGNED_BBOX_TRANSFORM with 8-bit image info", [](OpGraph& g) {
         g.op(OperationType::AXIS_ALIGNED_BBOX_TRANSFORM,
              {g.input({2, 4}, Q16A, 0.125f, 0), g.input({2, 8}), g.input({2}, I32),
               g.input({1, 2})},
              {g.output({2, 8}, Q16A, 0.125f, 0)});
       }, false, "Only QUANT16 supported for image info"},
      {"HEATMAP_MAX_KEYPOINT boxes at run time", [](OpGraph& g) {
         // The boxes are made with input() and so are not constant. The layout row and the
         // accepted row below use constant() for them, which lets the check get past this rule.
         g.op(OperationType::HEATMAP_MAX_KEYPOINT,
              {g.input({2, 4, 4, 3}), g.input({2, 4}, Q16A, 0.125f, 0), g.flag(false)},
              {g.output({2, 3}), g.output({2, 3, 2}, Q16A, 0.125f, 0)});
       }, false, "Requires the bounding boxes to be constant data"},
      {"HEATMAP_MAX_KEYPOINT layout at run time", [](OpGraph& g) {
         g.op(OperationType::HEATMAP_MAX_KEYPOINT,
              {g.input({2, 4, 4, 3}), g.constant({2, 4}, Q16A), g.runtimeScalar(OperandType::BOOL)},
              {g.output({2, 3}), g.output({2, 3, 2}, Q16A, 0.125f, 0)});
       }, false, "Requires data layout to be constant data"},
      {"HEATMAP_MAX_KEYPOINT", [](OpGraph& g) {
         // Sizes follow from 2 boxes and 3 keypoints: scores are 2x3, and positions 2x3x2 with two
         // coordinates for each keypoint.
         g.op(OperationType::HEATMAP_MAX_KEYPOINT,
              {g.input({2, 4, 4, 3}), g.constant({2, 4}, Q16A), g.flag(false)},
              {g.output({2, 3}), g.output({2, 3, 2}, Q16A, 0.125f, 0)});
       }, true, nullptr},
      {"OEM_LSTM with a float first input", [](OpGraph& g) {
         // The float type of input 0 is the point of this row; the other OEM_LSTM rows use 8-bit
         // there. Weights at 3 and bias at 4 are constant, as the check demands.
         g.op(OperationType::OEM_LSTM,
              {g.input({1, 4}, F32), g.input({1, 4}), g.input({1, 4}), g.constant({16, 8}),
               g.constant({16}, I32), g.i32(0)},
              {g.output({1, 4}), g.output({1, 4}), g.output({1, 4}), g.output({1, 4})});
       }, true, nullptr},
      {"OEM_LSTM bias at run time", [](OpGraph& g) {
         g.op(OperationType::OEM_LSTM,
              {g.input({1, 4}), g.input({1, 4}), g.input({1, 4}), g.constant({16, 8}),
               g.input({16}, I32), g.i32(0)},
              {g.output({1, 4}), g.output({1, 4}), g.output({1, 4}), g.output({1, 4})});
       }, false, "OEM LSTM requires bias to be constant data"},
      {"OEM_LSTM with 5 inputs", [](OpGraph& g) {
         g.op(OperationType::OEM_LSTM,
              {g.input({1, 4}), g.input({1, 4}), g.input({1, 4}), g.constant({16, 8}),
               g.constant({16}, I32)},
              {g.output({1, 4}), g.output({1, 4}), g.output({1, 4}), g.output({1, 4})});
       }, false, "failed 6 == ins.size() (6 == 5): Need 6 inputs for OEM LSTM"},
      {"OEM_LSTM with 3 outputs", [](OpGraph& g) {
         g.op(OperationType::OEM_LSTM,
              {g.input({1, 4}), g.input({1, 4}), g.input({1, 4}), g.constant({16, 8}),
               g.constant({16}, I32), g.i32(0)},
              {g.output({1, 4}), g.output({1, 4}), g.output({1, 4})});
       }, false, "failed 4 == outs.size() (4 == 3): Need 4 outputs for OEM LSTM"},
      {"OEM_SPLIT into 3", [](OpGraph& g) {
         // Six elements split three ways give outputs of 2. The count is input 2 and the axis
         // input 3.
         g.op(OperationType::OEM_SPLIT, {g.input({6}, F32), g.input({6}), g.i32(3), g.i32(0)},
              {g.output({2}), g.output({2}), g.output({2})});
       }, true, nullptr},
      {"OEM_SPLIT into 3 with 2 outputs", [](OpGraph& g) {
         // Two outputs of 3 would be a proper split of 6, but the count operand still says 3. The
         // message shows that the number of outputs is compared with the operand, 3 against 2.
         g.op(OperationType::OEM_SPLIT, {g.input({6}), g.input({6}), g.i32(3), g.i32(0)},
              {g.output({3}), g.output({3})});
       }, false,
       "failed (size_t) model->getScalar<int32_t>(ins[2]) == outs.size() (3 == 2): Number of "
       "outputs is incorrect"},
      {"OEM_SPLIT along an axis past the rank", [](OpGraph& g) {
         // An input of rank 1 has dimension 0 only, so axis 1 is the first value past the end.
         g.op(OperationType::OEM_SPLIT, {g.input({6}, F32), g.input({6}), g.i32(3), g.i32(1)},
              {g.output({2}), g.output({2}), g.output({2})});
       }, false, "Axis 1 names no dimension of an input of rank 1"},
      {"OEM_SPLIT axis at run time", [](OpGraph& g) {
         g.op(OperationType::OEM_SPLIT, {g.input({6}, F32), g.input({6}), g.i32(3), g.runtimeScalar()},
              {g.output({2}), g.output({2}), g.output({2})});
       }, false, "Requires axis to be constant data"},
      {"OEM_SPLIT with 5 inputs", [](OpGraph& g) {
         g.op(OperationType::OEM_SPLIT,
              {g.input({6}), g.input({6}), g.i32(3), g.i32(0), g.i32(0)},
              {g.output({2}), g.output({2}), g.output({2})});
       }, false, "failed 4 == ins.size() (4 == 5): Need 4 inputs for OEM Split"},
      {"OEM_SPLIT count without data", [](OpGraph& g) {
         // The number of outputs is compared with a count read from this operand. Omitted, it has
         // no data, so the row expects a refusal without naming the mismatch message.
         g.op(OperationType::OEM_SPLIT,
              {g.input({6}), g.input({6}), g.omitted(OperandType::SCALAR_INT32), g.i32(0)},
              {g.output({2}), g.output({2}), g.output({2})});
       }, false, nullptr},
  });
}

// Positions 0, 18 and 19 are missing from the LSTM list because quantizedLstm already makes them
// graph inputs. The peephole weights at 9 to 11 are left out by default, but as graph inputs they
// must draw the constancy message, not the one saying that peephole weights are unsupported.
TEST_F(RecurrentChecks, EveryConstantParameter) {
  // The projection clip is read before constancy is tested: at run time it carries no data,
  // so it is refused without a message.
  expectRuntimeRejections(
      [](OpGraph& g) { quantizedLstm(g, {}); },
      {{1, "requires input-to-input weights to be constant data"},
       {2, "requires input-to-forget weights to be constant data"},
       {3, "requires input-to-cell weights to be constant data"},
       {4, "requires input-to-output weights to be constant data"},
       {5, "requires recurrent-to-input weights to be constant data"},
       {6, "requires recurrent-to-forget weights to be constant data"},
       {7, "requires recurrent-to-cell weights to be constant data"},
       {8, "requires recurrent-to-output weights to be constant data"},
       {9, "requires cell-to-input weights (for peephole) to be constant data"},
       {10, "requires cell-to-forget weights (for peephole) to be constant data"},
       {11, "requires cell-to-output weights (for peephole) to be constant data"},
       {12, "requires input gate bias to be constant data"},
       {13, "requires forget gate bias to be constant data"},
       {14, "requires cell bias to be constant data"},
       {15, "requires output gate bias to be constant data"},
       {16, "requires projection weights to be constant data"},
       {17, "requires projection bias to be constant data"},
       {20, "requires input layer normalization weights to be constant data"},
       {21, "requires forget layer normalization weights to be constant data"},
       {22, "requires cell layer normalization weights to be constant data"},
       {23, "requires output layer normalization weights to be constant data"},
       {24, "requires cell clip to be constant data"},
       {25, nullptr},
       {26, "requires scale of the intermediate result of matmul(input gate) to be constant data"},
       {27, "requires scale of the intermediate result of matmul(forget gate) to be constant data"},
       {28, "requires scale of the intermediate result of matmul(cell gate) to be constant data"},
       {29, "requires scale of the intermediate result of matmul(output gate) to be constant data"},
       {30, "requires zero point of the hidden state to be constant data"},
       {31, "requires scale of the hidden state to be constant data"}});
  // Entries 7 and 12 are absent since Quantized16BitLstm has a row for each. The states at 13 and
  // 14, like input 0, are graph inputs from the start. The size 32 is again a multiple of 16.
  expectRuntimeRejections([](OpGraph& g) { lstm16(g, 32); },
                          {{1, "requires input-to-input weights to be constant data"},
                           {2, "requires input-to-forget weights to be constant data"},
                           {3, "requires input-to-cell weights to be constant data"},
                           {4, "requires input-to-output weights to be constant data"},
                           {5, "requires recurrent-to-input weights to be constant data"},
                           {6, "requires recurrent-to-forget weights to be constant data"},
                           {8, "requires recurrent-to-output weights to be constant data"},
                           {9, "requires input gate bias to be constant data"},
                           {10, "requires forget gate bias to be constant data"},
                           {11, "requires cell bias to be constant data"}});
  // Starts at 3 because the first three inputs are tensors given at run time anyway. The two
  // ratios have a wording of their own, so the texts cannot be generated from one pattern.
  expectRuntimeRejections([](OpGraph& g) { roiAlign(g); },
                          {{3, "Requires output height to be constant data"},
                           {4, "Requires output width to be constant data"},
                           {5, "Only support constant height ratio"},
                           {6, "Only support constant width ratio"},
                           {7, "Requires height sampling points to be constant data"},
                           {8, "Requires width sampling points to be constant data"},
                           {9, "Requires data layout to be constant data"}});
  // The layout flag of GENERATE_PROPOSALS need not be constant, but it must be readable.
  expectRuntimeRejections([](OpGraph& g) { generateProposals(g, Proposals{}); },
                          {{7, "Only support constant for max number of boxes"}, {10, nullptr}});
  expectRuntimeRejections(
      [](OpGraph& g) {
        // Only weights and bias are listed, as the three tensors before them are run-time inputs
        // already.
        g.op(OperationType::OEM_LSTM,
             {g.input({1, 4}), g.input({1, 4}), g.input({1, 4}), g.constant({16, 8}),
              g.constant({16}, I32), g.i32(0)},
             {g.output({1, 4}), g.output({1, 4}), g.output({1, 4}), g.output({1, 4})});
      },
      {{3, "OEM LSTM requires weight to be constant data"},
       {4, "OEM LSTM requires bias to be constant data"}});
}

TEST_F(RecurrentChecks, RoiAlignWidthRatioMustBePositive) {
  OpGraph g;
  // Position 6 is the width ratio. The RoiAlign table tries the height ratio at 0, and this adds a
  // value below 0 on the other side, so both ratios are covered.
  roiAlign(g, 6, [](OpGraph& o) { return o.f32(-1.0f); });
  const CheckRun run = runCheck(g);
  EXPECT_FALSE(run.accepted);
  // The list must hold this single message, so a complaint about the height ratio, which stays at
  // 1.0, would fail the test.
  EXPECT_EQ(run.messages, std::vector<std::string>{"Only support positive width ratio"});
}

}  // namespace
}  // namespace checks_test
}  // namespace kreo
