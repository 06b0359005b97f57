// One graph: its nodes in append order, prepare (validation and buffer planning) and runs.
// A graph is used under its own mutex, so different graphs run on different threads at once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Buffers.h"
#include "Kernels.h"
#include "OperationTable.h"
#include "OutputStage.h"
#include "StageSteps.h"
#include "Tensor.h"
#include "osprin_nn.h"

namespace osprin {

// Bounds on what one call may describe; more is refused as a wrong count.
constexpr uint32_t kMaxNodeInputs = 4096;
constexpr uint32_t kMaxNodeOutputs = 4096;
constexpr uint32_t kMaxDescriptorRank = 8;
// get_nodetype's answer for a constant node, which has no operation id.
constexpr uint32_t kConstNodeType = 0xffffffffu;

struct GraphNode;

// A constant's bytes still to be copied into the graph: appended, a constant may leave its
// copy to the caller, who makes many at once (copyConstants).
struct ConstantCopy {
  uint8_t* to;
  const uint8_t* from;
  uint64_t length;
};
// Constants from this size are left to copy later when the caller asks.
constexpr uint32_t kLaterCopyBytes = 64 * 1024;
// Makes the copies, shared out across the library's workers.
void copyConstants(const std::vector<ConstantCopy>& copies);

// A constant's bytes, or, once prepare found that the packing of the one node that reads them
// holds them whole, that packing, which gives them back where they are asked for.
class ConstantBytes {
 public:
  // Room for `length` bytes, which the caller fills; false when it cannot be had. With a
  // pool, large ones come from its blocks (which go back only whole, already mapped), the
  // others from the heap, where each can be let go on its own.
  bool reserve(size_t length, BlockPool* pool) {
    if (length >= BlockPool::kSmallest) {
      if (!large_.reset(length, pool)) return false;
      data_ = large_.data();
      inBlocks_ = pool != nullptr;
    } else {
      own_.resize(length);
      data_ = own_.data();
    }
    size_ = length;
    borrowed_ = false;
    return true;
  }
  // Reads `length` bytes where the caller keeps them, for as long as the caller says: a load
  // lets the packing read the weights straight from the blob and copies only what no packing
  // comes to hold.
  void borrow(const uint8_t* bytes, size_t length) {
    data_ = const_cast<uint8_t*>(bytes);  // read only: nothing writes a constant
    size_ = length;
    borrowed_ = true;
  }
  bool borrowed() const { return borrowed_; }
  // Null once the bytes are held by a packing.
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The bytes are in the pool's blocks (and not yet let go).
  bool inBlocks() const { return inBlocks_; }
  bool heldByPacking() const { return packing_.held(); }
  // Lets the bytes go: `packing` holds them now (it was made from exactly these bytes).
  void holdIn(const PackedWeights& packing) {
    packing_ = packing;
    data_ = nullptr;
    inBlocks_ = false;
    borrowed_ = false;
    large_.reset(0);
    std::vector<uint8_t>().swap(own_);
  }
  // The size() bytes into `out`, from wherever they are.
  void copyTo(uint8_t* out) const;

 private:
  std::vector<uint8_t> own_;  // small ones
  AlignedBytes large_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool inBlocks_ = false;
  bool borrowed_ = false;
  PackedWeights packing_;
};

// The nodes of an output stage that prepare fused into the layer before them (Fusion.cpp):
// the layer's kernel writes the last one's codes; the others never run on their own.
struct FusedChain {
  Kernel ranges = nullptr;         // the layer's range outputs, which the steps read
  std::vector<GraphNode*> steps;   // in order
  std::vector<StageStep> stepRuns;
  OutputStageBuilder recipe;       // what the stage was last built from
  bool built = false;
  OutputStage stage;
  FusedOutput output;
};

struct GraphNode {
  uint32_t id = 0;
  bool isConst = false;
  uint32_t operation = 0;
  uint32_t padding = 0;
  std::vector<osprin_nn_input> inputs;
  std::vector<osprin_nn_output> outputs;
  Shape4 constShape;
  ConstantBytes constData;

  // Filled by prepare.
  const OperationRow* row = nullptr;
  std::vector<TensorShape> declared;  // output descriptors as 4-D inferred
  std::vector<TensorShape> inferred;     // the shape rule's answer, reused by every run
  std::vector<Tensor> tensors;       // outputs (a constant node has one)
  std::vector<const Tensor*> in;
  std::vector<Tensor*> out;
  // What the kernel runs on: `in`, unless prepare gave the node a weight view (WeightViews.h),
  // whose input 1 is then the constant in place of the elided nodes' output.
  std::vector<const Tensor*> kernelIn;
  WeightView view;
  // Not run and given no buffer: its only readers take the constant it would have re-laid.
  bool elided = false;
  // Built by the row's prepare step.
  std::unique_ptr<NodeState> state;
  size_t scratchBytes = 0;
  PackedWeights packedWeights;  // what the prepare step's packing holds, when it holds them
  // A layer whose output stage is fused, and the node of such a stage (run by its layer).
  std::unique_ptr<FusedChain> chain;
  GraphNode* fusedInto = nullptr;

  uint32_t executions = 0;
  uint64_t ticks = 0;
};

// When a run must end: microseconds on the counter's time base.
struct RunDeadline {
  bool set = false;
  uint64_t microseconds = 0;
};

class Graph {
 public:
  explicit Graph(int32_t priority) : priority_(priority) {}

  std::mutex& mutex() { return mutex_; }

  // With `copies`, a constant of kLaterCopyBytes or more is only given its room, and its copy
  // is added to `copies`; the caller makes it (copyConstants) before anything reads the graph.
  // With `borrow`, a constant of 8-bit codes reads `data` where it lies (the caller keeps it
  // readable until prepare has let the constant go or the graph is dropped).
  int appendConst(uint32_t nodeId, const Shape4& shape, const uint8_t* data, uint32_t length,
                  std::vector<ConstantCopy>* copies = nullptr, bool borrow = false);
  // Once every node is appended: a borrowed constant that prepare is not sure to find held by
  // the packing of its one reader gets its own room, its copy added to `copies`. False when
  // the room cannot be had.
  bool settleBorrowedConstants(std::vector<ConstantCopy>& copies);
  // A constant still reads bytes the graph does not own (prepare found it is not held).
  bool borrowsConstants() const;
  // Room for `count` nodes, appended next.
  void reserveNodes(size_t count);
  int appendNode(uint32_t nodeId, uint32_t operation, uint32_t padding,
                 const osprin_nn_input* inputs, uint32_t numInputs,
                 const osprin_nn_output* outputs, uint32_t numOutputs);
  int prepare();
  // Runs the graph; the run status (0, 2 or 13) goes to *runStatus.
  int execute(const osprin_nn_tensordef* inputs, uint32_t numInputs,
              osprin_nn_tensordef* outputs, uint32_t numOutputs, const RunDeadline& deadline,
              uint32_t* runStatus);

  bool prepared() const { return prepared_; }
  int32_t priority() const { return priority_; }
  void setDebugLevel(int level) { debugLevel_ = level; }
  const std::vector<GraphNode>& nodes() const { return nodes_; }
  const GraphNode* findNode(uint32_t nodeId) const;

  // Per-node run counts and counter ticks since the last reset, in append order (operation
  // nodes only: constants do no work).
  void resetPerformance();
  uint64_t lastRunTicks() const { return lastRunTicks_; }

  void log(const std::string& line);
  const std::string& logText() const { return log_; }
  std::string print() const;

 private:
  int refuse(int status, const std::string& line);
  // The constant's own room for `length` bytes and their copy from `from` (left to `copies`
  // as appendConst says); false, refused, when the room cannot be had.
  bool copyIntoGraph(GraphNode& node, const uint8_t* from, size_t length,
                     std::vector<ConstantCopy>* copies);
  bool checkCounts(const GraphNode& node);
  bool resolveInputs(GraphNode& node, size_t position);
  void createConstantOutput(GraphNode& node);
  void readDescriptors(GraphNode& node);
  void createOutputs(GraphNode& node);
  bool inferShapes(GraphNode& node);
  bool checkDescriptors(const GraphNode& node);
  bool noteRole(GraphNode& node);
  bool checkBatchConfig();
  void elideWeightRelayouts();
  void fuseOutputStages();
  bool prepareNodes();
  int reserveScratch(uint32_t workers);
  int planBuffers();
  void holdWeightsInPackings();
  int acceptInputs(const osprin_nn_tensordef* inputs, uint32_t numInputs);
  int runNode(GraphNode& node);
  int runFusedSteps(GraphNode& node, KernelArgs& layerArgs);
  bool deliverOutputs(const GraphNode& node, osprin_nn_tensordef* outputs);

  std::mutex mutex_;
  int32_t priority_ = 0;
  int debugLevel_ = 0;
  bool prepared_ = false;
  BlockPool pool_;  // before the nodes, whose packed filters it holds
  // The bytes of the constants of 8-bit codes (those a packing may hold), before the nodes;
  // given back whole once prepare finds every one of them held by a packing.
  std::unique_ptr<BlockPool> constantBlocks_ = std::make_unique<BlockPool>();
  std::vector<GraphNode> nodes_;
  std::unordered_map<uint32_t, size_t> positionOf_;
  std::string log_;

  // Plan.
  GraphNode* inputNode_ = nullptr;
  GraphNode* outputNode_ = nullptr;
  GraphNode* batchNode_ = nullptr;
  BatchConfig batchConfig_;
  struct FreeBytes {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, FreeBytes> arena_;
  uint64_t arenaBytes_ = 0;
  std::string why_;
  uint64_t lastRunTicks_ = 0;
  // Outputs whose element count is known only once a run has filled them.
  std::unordered_set<const Tensor*> countFromData_;
  // Every extent is known at prepare (no batch axes, no counts left to the data): runs do
  // not re-derive shapes, and output stages may be fused.
  bool staticShapes_ = false;
  // The instruction-set level the graph was prepared at, and the workers' scratch.
  Isa isa_ = Isa::kPortable;
  size_t scratchPerWorker_ = 0;
  uint32_t scratchWorkers_ = 0;
  AlignedBytes scratch_;
};

// 4-D extents of a descriptor (lower ranks right-aligned); false when it cannot be 4-D.
bool descriptorShape(const osprin_nn_output& descriptor, Shape4& shape);
std::string shapeText(const Shape4& shape);
// "node 7 (OP_QuantizedConv2d_8)", as log lines name nodes.
std::string nodeName(const GraphNode& node);

}  // namespace osprin
