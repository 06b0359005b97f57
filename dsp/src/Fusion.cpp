// Fused output stages. The plug-in follows each convolution, depthwise convolution, fully
// connected layer and addition with the nodes that turn its 32-bit sums into the next layer's
// 8-bit codes: [channel scale] -> [bias add] -> requantize -> [relu | relu-max | clamp]. Prepare recognises
// such a chain when nothing else reads its intermediate data, and the layer's kernel then
// writes the chain's codes straight from its sums (OutputStage.h): no 32-bit tensor is stored
// and the steps cost no pass of their own. The graph, its node view and its blobs stay as
// appended; at run time the steps still read their parameters and write their range outputs,
// in order, so a run fails where the unfused one would, and each counts its run with no ticks,
// as a node left out does.
#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Graph.h"
#include "OsprinOps.h"
#include "Status.h"

namespace osprin {

namespace {

using namespace vorn::tessel::kreo;

// The layers whose sums a stage can take, and how each writes its range outputs.
struct StageLayer {
  uint32_t operation;
  Kernel ranges;
};

const StageLayer kStageLayers[] = {
    {OP_QuantizedConv2d_8, rangesOfConvolution},
    {OP_QuantizedDepthwiseConv2d_8, rangesOfConvolution},
    {OP_QuantizedFullyConnected_8, rangesOfFullyConnected},
    {OP_QuantizedFullyConnectedDynamic_8, rangesOfFullyConnected},
    {OP_QuantizedAdd_8, rangesOfAdd},
};

// The steps, ranked in the only order a stage applies them: each at most once, the
// requantization required, one activation after it. `constantInput` (when not 0) must be a
// constant, so the stage is built once.
constexpr int kRequantizeRank = 2;

struct StageNode {
  uint32_t operation;
  int rank;
  StageStep step;
  size_t constantInput;
};

const StageNode kStageNodes[] = {
    {OP_QuantizedChannelScale_32, 0, stageOfChannelScale, 1},
    {OP_QuantizedBiasAdd_32, 1, stageOfBiasAdd, 1},
    {OP_Requantize_32to8, kRequantizeRank, stageOfRequantize, 0},
    {OP_QuantizedRelu_8, 3, stageOfRelu, 0},
    {OP_QuantizedReluMax_8, 3, stageOfReluMax, 0},
    {OP_QuantizedClamp_8, 3, stageOfClamp, 0},
};

const StageLayer* stageLayerOf(const GraphNode& node) {
  for (const StageLayer& layer : kStageLayers) {
    if (!node.isConst && node.operation == layer.operation) return &layer;
  }
  return nullptr;
}

const StageNode* stageNodeOf(const GraphNode& node) {
  for (const StageNode& step : kStageNodes) {
    if (!node.isConst && node.operation == step.operation) return &step;
  }
  return nullptr;
}

// Who reads each node output: (reader, input index) pairs.
using Readers = std::unordered_map<const Tensor*, std::vector<std::pair<GraphNode*, size_t>>>;

Readers indexReaders(std::vector<GraphNode>& nodes) {
  Readers readers;
  readers.reserve(nodes.size());
  for (GraphNode& node : nodes) {
    if (node.isConst || node.elided) continue;
    for (size_t j = 0; j < node.in.size(); ++j) readers[node.in[j]].push_back({&node, j});
  }
  return readers;
}

// The node that alone reads `tensor`, as its input 0, or null.
GraphNode* soleDataReader(const Readers& readers, const Tensor& tensor) {
  const auto it = readers.find(&tensor);
  if (it == readers.end() || it->second.size() != 1 || it->second[0].second != 0) return nullptr;
  return it->second[0].first;
}

// Every input of a step other than its data is there when the layer runs, which is when the
// step reads it: a constant, an output of the layer or an earlier step, or of a node before
// the layer.
bool inputsReadyBefore(const GraphNode& step, const StageNode& kind, size_t layerPosition,
                       const std::unordered_map<const Tensor*, size_t>& writtenAt,
                       const std::vector<GraphNode*>& chain, const GraphNode& layer) {
  for (size_t j = 1; j < step.in.size(); ++j) {
    const Tensor* input = step.in[j];
    if (input->data != nullptr) continue;  // a constant
    if (j == kind.constantInput) return false;
    const bool fromChain = std::any_of(chain.begin(), chain.end(), [&](const GraphNode* n) {
      return std::any_of(n->tensors.begin(), n->tensors.end(), [&](const Tensor& t) { return &t == input; });
    }) || std::any_of(layer.tensors.begin(), layer.tensors.end(), [&](const Tensor& t) { return &t == input; });
    if (fromChain) continue;  // a range the layer or an earlier step writes first
    const auto at = writtenAt.find(input);
    if (at != writtenAt.end() && at->second >= layerPosition) return false;
  }
  return true;
}

}  // namespace

void Graph::fuseOutputStages() {
  const Readers readers = indexReaders(nodes_);
  std::unordered_map<const Tensor*, size_t> writtenAt;
  writtenAt.reserve(nodes_.size() * 2);
  for (size_t position = 0; position < nodes_.size(); ++position) {
    for (const Tensor& t : nodes_[position].tensors) writtenAt[&t] = position;
  }
  for (size_t position = 0; position < nodes_.size(); ++position) {
    GraphNode& layer = nodes_[position];
    const StageLayer* kind = stageLayerOf(layer);
    if (kind == nullptr || layer.elided) continue;
    std::vector<GraphNode*> chain;
    std::vector<StageStep> runs;
    int rank = -1;
    const GraphNode* last = &layer;
    for (;;) {
      GraphNode* next = soleDataReader(readers, last->tensors[0]);
      const StageNode* step = next == nullptr ? nullptr : stageNodeOf(*next);
      if (step == nullptr || step->rank <= rank || (step->rank > kRequantizeRank && rank < kRequantizeRank) ||
          !inputsReadyBefore(*next, *step, position, writtenAt, chain, layer)) {
        break;
      }
      chain.push_back(next);
      runs.push_back(step->step);
      rank = step->rank;
      last = next;
    }
    // The stage must end in codes: drop the steps before a requantization that is not there.
    if (rank < kRequantizeRank) continue;
    auto fused = std::make_unique<FusedChain>();
    fused->ranges = kind->ranges;
    fused->steps = chain;
    fused->stepRuns = runs;
    fused->output.stage = &fused->stage;
    fused->output.out = &chain.back()->tensors[0];
    for (GraphNode* step : chain) step->fusedInto = &layer;
    layer.chain = std::move(fused);
  }
}

// Before a fused layer computes: its ranges, then each step on its parameters, in order; the
// stage is built again only when what they recorded changed.
int Graph::runFusedSteps(GraphNode& layer, KernelArgs& layerArgs) {
  FusedChain& chain = *layer.chain;
  if (!chain.ranges(layerArgs)) return refuse(kRunFailed, "execute: " + nodeName(layer) + ": " + why_);
  OutputStageBuilder recipe;
  recipe.channels = layer.tensors[0].shape.dims[kDepth];
  for (size_t k = 0; k < chain.steps.size(); ++k) {
    GraphNode& step = *chain.steps[k];
    KernelArgs args{step.in, step.out, step.padding, why_};
    args.isa = isa_;
    if (!chain.stepRuns[k](args, recipe)) {
      return refuse(kRunFailed, "execute: " + nodeName(step) + ": " + why_);
    }
  }
  if (!chain.built || !recipe.sameAs(chain.recipe)) {
    recipe.build(chain.stage);
    chain.recipe = recipe;
    chain.built = true;
  }
  return kOk;
}

}  // namespace osprin
