// The one table of operations the library can run: for each operation id, how many inputs and
// outputs a node of it takes, the rule that gives its output shapes, and its kernel. Adding an
// operation means adding its row to OperationTable.cpp and its functions to a family file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Buffers.h"
#include "Isa.h"
#include "Tensor.h"

namespace osprin {

// What a node of the operation means to the graph beyond its kernel.
enum class NodeRole {
  kCompute,      // runs its kernel
  kGraphInput,   // its outputs are the run's input records
  kGraphOutput,  // its inputs are copied to the run's output records
  kBatchConfig,  // its constant inputs configure the run's batch axes
};

struct TensorShape {
  Shape4 shape;
  uint32_t elementSize = 0;
  // A count of boxes known only once the data is: the shape is the most the kernel can give,
  // the run gives the filled extents, and a descriptor of no elements (count unknown) matches.
  bool countFromData = false;
};

// Inputs of a shape rule. At prepare, node outputs have no data yet (data is null) and
// constants have theirs; at run time every input has data.
struct ShapeArgs {
  const std::vector<const Tensor*>& in;
  const std::vector<TensorShape>& declared;  // the node's output descriptors
  uint32_t padding;
  std::vector<TensorShape>& out;             // sized to the node's output count
  std::string& why;                         // reason when the rule refuses
};

// How a node reads its weights input (input 1) when prepare lets it read a constant in place of
// the nodes that re-lay it (WeightViews.h): rows of the host's order, signed codes.
struct WeightView {
  bool channelRows = false;  // each output channel's (or unit's) weights in one row
  uint8_t flip = 0;          // 0x80: the codes are still signed
};

struct Dot8Filter;
struct DepthwiseFilter;

// A node's packing of its constant weights when its prepare packed them whole and its runs
// never read the constant's bytes again: the packing alone can stand for those bytes, and gives
// them back, laid out and stored as the view read them.
struct PackedWeights {
  const Dot8Filter* dot = nullptr;
  const DepthwiseFilter* depthwise = nullptr;
  WeightView view;

  bool held() const { return dot != nullptr || depthwise != nullptr; }
  // How many bytes the packing was made from, and those bytes into `out`.
  uint64_t bytes() const;
  void unpack(uint8_t* out) const;
};

// What prepare builds for a node and its runs read: geometry, packed filters, tables. A row
// without a prepare step has none.
struct NodeState {
  virtual ~NodeState() = default;
};

struct OutputStage;

// A node whose kernel writes, through an output stage, the codes of the chain of nodes after
// it that prepare fused (Fusion.cpp): `out` is the chain's last data output.
struct FusedOutput {
  const OutputStage* stage = nullptr;
  Tensor* out = nullptr;
};

// Per-run resources: the scratch of each worker, as large as the node's prepare asked.
struct Scratch {
  uint8_t* base = nullptr;
  size_t bytesPerWorker = 0;
  uint32_t workers = 1;  // how many workers' scratch there is
  uint8_t* of(uint32_t worker) const { return base + worker * bytesPerWorker; }
};

struct PrepareArgs {
  const std::vector<const Tensor*>& in;  // constants have their data; node outputs none yet
  const std::vector<TensorShape>& out;   // the shape rule's answer
  uint32_t padding;
  Isa isa;                               // the level the graph runs at
  WeightView view;
  bool fused;                            // the node's output stage is fused
  std::string& why;                      // reason when prepare refuses
  BlockPool* pool;                       // the graph's, for what lives as long as it (weights)
  std::unique_ptr<NodeState> state;      // set by the prepare step
  size_t scratchBytes = 0;               // per worker, the most one run of the node needs
  PackedWeights packed{};                // set by a step whose packing holds its weights whole
};

struct KernelArgs {
  const std::vector<const Tensor*>& in;
  const std::vector<Tensor*>& out;  // shapes already set by the shape rule
  uint32_t padding;
  std::string& why;                 // reason when the kernel fails
  Isa isa = Isa::kPortable;
  NodeState* state = nullptr;
  WeightView view{};
  const FusedOutput* fused = nullptr;
  Scratch scratch{};
};

using ShapeRule = bool (*)(ShapeArgs& args);
using Kernel = bool (*)(KernelArgs& args);
using Prepare = bool (*)(PrepareArgs& args);

struct OutputStageBuilder;
// A node of an output stage, run on its own parameters when it is fused: reads them, writes its
// range outputs as its kernel does, and adds its step to the stage.
using StageStep = bool (*)(KernelArgs& args, OutputStageBuilder& stage);

// Input and output counts are bounds, inclusive; kAnyCount is an open upper bound.
constexpr uint32_t kAnyCount = 0xffffffffu;

struct OperationRow {
  uint32_t id;
  NodeRole role;
  uint32_t minInputs;
  uint32_t maxInputs;
  uint32_t minOutputs;
  uint32_t maxOutputs;
  ShapeRule shape;
  Kernel run;  // null for roles the graph itself carries out
  Prepare prepare = nullptr;  // builds the node's state once, when the graph is prepared
};

// The row of an operation id, or null when the library has no kernel for it.
const OperationRow* findOperation(uint32_t id);

}  // namespace osprin
