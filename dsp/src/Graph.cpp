#include "Graph.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>

#include <kreo/platform/Counter.h>

#include "Depthwise.h"
#include "Dot8.h"
#include "OperationNames.h"
#include "OsprinOps.h"
#include "Status.h"
#include "WeightViews.h"
#include "Workers.h"

namespace osprin {

namespace {

// The graph log keeps its most recent lines within this size, so a caller that keeps failing
// cannot grow it without bound.
constexpr size_t kMaxLogBytes = 64 * 1024;
// Planned buffers start on this boundary so kernels may read any element type in place.
constexpr uint64_t kBufferAlignment = 64;

}  // namespace

std::string nodeName(const GraphNode& node) {
  std::string text = "node " + std::to_string(node.id);
  if (node.isConst) return text + " (constant)";
  const char* name = operationName(node.operation);
  return text + " (" + (name ? name : "operation " + std::to_string(node.operation)) + ")";
}

namespace {

std::string describeShape(const TensorShape& shape) {
  return shapeText(shape.shape) + " of " + std::to_string(shape.elementSize) + "-byte elements";
}

uint64_t counterMicroseconds() {
  const unsigned __int128 ticks = kreo::platform::readCounter();
  const uint64_t frequency = kreo::platform::readCounterFrequency();
  return static_cast<uint64_t>(ticks * 1000000u / (frequency ? frequency : 1));
}

bool deadlinePassed(const RunDeadline& deadline) {
  return deadline.set && counterMicroseconds() >= deadline.microseconds;
}

uint32_t elementSizeOfConstant(const Shape4& shape, uint64_t length) {
  const uint64_t count = saturatingElements(shape);
  if (count == 0 || length % count != 0 || length / count > UINT32_MAX) return 0;
  return static_cast<uint32_t>(length / count);
}

}  // namespace

std::string shapeText(const Shape4& shape) {
  return std::to_string(shape.dims[0]) + "x" + std::to_string(shape.dims[1]) + "x" +
         std::to_string(shape.dims[2]) + "x" + std::to_string(shape.dims[3]);
}

bool descriptorShape(const osprin_nn_output& descriptor, Shape4& shape) {
  const uint32_t rank = descriptor.rank;
  if (rank == 0 || rank > kMaxDescriptorRank) return false;
  // Extents beyond the fourth from the end can only be ones: a DSP tensor is 4-D.
  for (uint32_t i = 0; i + 4 < rank; ++i) {
    if (descriptor.max_sizes[i] != 1) return false;
  }
  shape = Shape4{};
  const uint32_t kept = std::min<uint32_t>(rank, 4);
  for (uint32_t i = 0; i < kept; ++i) shape.dims[4 - kept + i] = descriptor.max_sizes[rank - kept + i];
  return true;
}

void Graph::log(const std::string& line) {
  log_ += line;
  log_ += '\n';
  if (log_.size() > kMaxLogBytes) {
    const size_t cut = log_.find('\n', log_.size() - kMaxLogBytes);
    log_.erase(0, cut == std::string::npos ? log_.size() : cut + 1);
  }
}

int Graph::refuse(int status, const std::string& line) {
  log(line);
  return status;
}

const GraphNode* Graph::findNode(uint32_t nodeId) const {
  auto it = positionOf_.find(nodeId);
  return it == positionOf_.end() ? nullptr : &nodes_[it->second];
}

int Graph::appendConst(uint32_t nodeId, const Shape4& shape, const uint8_t* data,
                       uint32_t length, std::vector<ConstantCopy>* copies, bool borrow) {
  const auto what = [nodeId] { return "append_const_node " + std::to_string(nodeId) + ": "; };
  if (prepared_) return refuse(kWrongState, what() + "the graph is already prepared");
  if (nodeId == 0) return refuse(kInvalidArgument, what() + "node id 0 is reserved for no input");
  if (positionOf_.count(nodeId)) return refuse(kInvalidArgument, what() + "node id already used");
  if (data == nullptr && length != 0) {
    return refuse(kInvalidArgument, what() + "null data with length " + std::to_string(length));
  }
  if (length > kMaxTensorBytes) {
    return refuse(kInvalidArgument, what() + "length " + std::to_string(length) + " is too large");
  }
  GraphNode node;
  node.id = nodeId;
  node.isConst = true;
  node.constShape = shape;
  if (borrow && length != 0 && elementSizeOfConstant(shape, length) == 1) {
    node.constData.borrow(data, length);
  } else if (!copyIntoGraph(node, data, length, copies)) {
    return kNoMemory;
  }
  positionOf_[nodeId] = nodes_.size();
  nodes_.push_back(std::move(node));
  return kOk;
}

bool Graph::copyIntoGraph(GraphNode& node, const uint8_t* from, size_t length,
                          std::vector<ConstantCopy>* copies) {
  if (length == 0) return true;
  // Codes of one byte are what a packing may come to hold; wider values (biases, tables) stay
  // on the heap, so that they do not keep the blocks of the weights.
  const bool codes = elementSizeOfConstant(node.constShape, length) == 1;
  if (!node.constData.reserve(length, codes ? constantBlocks_.get() : nullptr)) {
    refuse(kNoMemory, "append_const_node " + std::to_string(node.id) + ": cannot hold " +
                          std::to_string(length) + " bytes");
    return false;
  }
  if (copies != nullptr && length >= kLaterCopyBytes) {
    copies->push_back(ConstantCopy{node.constData.data(), from, length});
  } else {
    std::memcpy(node.constData.data(), from, length);
  }
  return true;
}

void Graph::reserveNodes(size_t count) {
  nodes_.reserve(count);
  positionOf_.reserve(count);
}

uint64_t PackedWeights::bytes() const {
  if (dot != nullptr) return uint64_t{dot->depth} * dot->channels;
  return depthwise != nullptr ? uint64_t{depthwise->taps} * depthwise->channels : 0;
}

void PackedWeights::unpack(uint8_t* out) const {
  const FilterCodes layout{nullptr, view.channelRows, view.flip};
  if (dot != nullptr) dot->path->unpack(*dot, layout, out);
  else if (depthwise != nullptr) depthwise->path->unpack(*depthwise, layout, out);
}

void ConstantBytes::copyTo(uint8_t* out) const {
  if (packing_.held()) packing_.unpack(out);
  else if (size_ != 0) std::memcpy(out, data_, size_);
}

void copyConstants(const std::vector<ConstantCopy>& copies) {
  // Pieces of about this size, so that one large constant is shared out too.
  constexpr uint64_t kPiece = 256 * 1024;
  std::vector<ConstantCopy> pieces;
  for (const ConstantCopy& copy : copies) {
    for (uint64_t at = 0; at < copy.length; at += kPiece) {
      pieces.push_back(ConstantCopy{copy.to + at, copy.from + at, std::min(kPiece, copy.length - at)});
    }
  }
  runTasks(static_cast<uint32_t>(pieces.size()), workerCount(), [&](uint32_t task, uint32_t) {
    std::memcpy(pieces[task].to, pieces[task].from, pieces[task].length);
  });
}

int Graph::appendNode(uint32_t nodeId, uint32_t operation, uint32_t padding,
                      const osprin_nn_input* inputs, uint32_t numInputs,
                      const osprin_nn_output* outputs, uint32_t numOutputs) {
  const auto what = [nodeId] { return "append_node " + std::to_string(nodeId) + ": "; };
  if (prepared_) return refuse(kWrongState, what() + "the graph is already prepared");
  if (nodeId == 0) return refuse(kInvalidArgument, what() + "node id 0 is reserved for no input");
  if (positionOf_.count(nodeId)) return refuse(kInvalidArgument, what() + "node id already used");
  if (operationName(operation) == nullptr) {
    return refuse(kUnknownOperation, what() + "unknown operation id " + std::to_string(operation));
  }
  if (padding > NN_PAD_SAME_CAFFE) {
    return refuse(kInvalidArgument, what() + "unknown padding type " + std::to_string(padding));
  }
  if (numInputs > kMaxNodeInputs || numOutputs > kMaxNodeOutputs) {
    return refuse(kInvalidArgument, what() + "wrong count: " + std::to_string(numInputs) +
                                        " inputs, " + std::to_string(numOutputs) + " outputs");
  }
  if ((inputs == nullptr && numInputs != 0) || (outputs == nullptr && numOutputs != 0)) {
    return refuse(kInvalidArgument, what() + "null input or output array with a non-zero count");
  }
  for (uint32_t i = 0; i < numOutputs; ++i) {
    Shape4 shape;
    if (!descriptorShape(outputs[i], shape) || outputs[i].elementsize == 0) {
      return refuse(kInvalidArgument, what() + "output " + std::to_string(i) +
                                          " has a descriptor that is not a 4-D tensor");
    }
    if (saturatingBytes(shape, outputs[i].elementsize) > kMaxTensorBytes) {
      return refuse(kInvalidArgument, what() + "output " + std::to_string(i) + " (" +
                                          shapeText(shape) + ") is too large");
    }
  }
  GraphNode node;
  node.id = nodeId;
  node.operation = operation;
  node.padding = padding;
  node.inputs.assign(inputs, inputs + numInputs);
  node.outputs.assign(outputs, outputs + numOutputs);
  positionOf_[nodeId] = nodes_.size();
  nodes_.push_back(std::move(node));
  return kOk;
}

// Points each input of the node at an output of a node appended before it.
bool Graph::resolveInputs(GraphNode& node, size_t position) {
  node.in.clear();
  node.in.reserve(node.inputs.size());
  for (size_t j = 0; j < node.inputs.size(); ++j) {
    const osprin_nn_input& ref = node.inputs[j];
    // Named only when refusing: prepare passes here for every input of every node.
    auto where = [&] { return nodeName(node) + " input " + std::to_string(j) + ": "; };
    auto it = positionOf_.find(ref.src_id);
    if (it == positionOf_.end()) {
      log(where() + "refers to node " + std::to_string(ref.src_id) + ", which does not exist");
      return false;
    }
    if (it->second >= position) {
      log(where() + "refers to node " + std::to_string(ref.src_id) + ", appended after it");
      return false;
    }
    GraphNode& producer = nodes_[it->second];
    if (ref.output_idx >= producer.tensors.size()) {
      log(where() + "refers to output " + std::to_string(ref.output_idx) + " of " +
          nodeName(producer) + ", which has " + std::to_string(producer.tensors.size()));
      return false;
    }
    node.in.push_back(&producer.tensors[ref.output_idx]);
  }
  return true;
}

bool Graph::inferShapes(GraphNode& node) {
  why_.clear();
  ShapeArgs args{node.in, node.declared, node.padding, node.inferred, why_};
  if (!node.row->shape(args)) {
    log(nodeName(node) + ": " + why_);
    return false;
  }
  // A node reading a count left to the data (a dequantized list of scores) gives outputs
  // described with no elements the extents it computes from that input at each run.
  const bool readsCountFromData = std::any_of(node.in.begin(), node.in.end(), [&](const Tensor* t) {
    return countFromData_.count(t) != 0;
  });
  if (readsCountFromData) {
    for (size_t k = 0; k < node.inferred.size() && k < node.declared.size(); ++k) {
      if (saturatingElements(node.declared[k].shape) == 0) node.inferred[k].countFromData = true;
    }
  }
  return true;
}

// A descriptor is the room for a node output: it must hold as many elements of the element
// size as the operation gives, whatever its extents (a sign cast behind a re-laid filter is
// described with the filter's own extents). The output takes the operation's extents, and runs
// report them in the output records.
bool Graph::checkDescriptors(const GraphNode& node) {
  for (size_t k = 0; k < node.inferred.size(); ++k) {
    const TensorShape& inferred = node.inferred[k];
    const TensorShape& declared = node.declared[k];
    const uint64_t room = saturatingElements(declared.shape);
    const bool countLeftToData = inferred.countFromData && room == 0;
    if ((saturatingElements(inferred.shape) != room && !countLeftToData) ||
        inferred.elementSize != declared.elementSize) {
      log(nodeName(node) + " output " + std::to_string(k) + ": the operation gives " +
          describeShape(inferred) + " but the descriptor says " + describeShape(declared));
      return false;
    }
  }
  return true;
}

// The graph's run is defined by at most one input node, one output node and one
// batch-sequence configuration; a second would leave the records ambiguous.
bool Graph::noteRole(GraphNode& node) {
  GraphNode** slot = nullptr;
  switch (node.row->role) {
    case NodeRole::kGraphInput: slot = &inputNode_; break;
    case NodeRole::kGraphOutput: slot = &outputNode_; break;
    case NodeRole::kBatchConfig: slot = &batchNode_; break;
    case NodeRole::kCompute: return true;
  }
  if (*slot != nullptr) {
    log(nodeName(node) + ": the graph already has " + nodeName(**slot) + " in this role");
    return false;
  }
  *slot = &node;
  return true;
}

bool Graph::checkBatchConfig() {
  if (batchNode_ == nullptr) return true;
  why_.clear();
  if (!readBatchConfig(batchNode_->in, batchConfig_, why_)) {
    log(nodeName(*batchNode_) + ": " + why_);
    return false;
  }
  const size_t inputs = inputNode_ ? inputNode_->tensors.size() : 0;
  const size_t outputs = outputNode_ ? outputNode_->in.size() : 0;
  if (batchConfig_.inputAxes.size() != inputs || batchConfig_.outputAxes.size() != outputs) {
    log(nodeName(*batchNode_) + ": " + std::to_string(batchConfig_.inputAxes.size()) +
        " input axes and " + std::to_string(batchConfig_.outputAxes.size()) +
        " output axes for a graph of " + std::to_string(inputs) + " inputs and " +
        std::to_string(outputs) + " outputs");
    return false;
  }
  return true;
}

namespace {

uint64_t alignUp(uint64_t value) {
  return (value + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

// A node output's place in the block and the span of node positions it must survive: from
// the node that writes it to the last node that reads it.
struct Slot {
  Tensor* tensor;
  size_t birth;
  size_t death;
  uint64_t offset = 0;
};

// The placed slots alive at each node position: a slot shares bytes only with slots it shares
// no position with, so only those alive at its positions are asked about.
class PlacedSlots {
 public:
  PlacedSlots(size_t positions, size_t slots) : at_(positions), seen_(slots, 0) {}

  void add(uint32_t index, const Slot& slot) {
    for (size_t p = slot.birth; p <= slot.death; ++p) at_[p].push_back(index);
  }

  // The lowest offset at which `slot` fits beside every placed slot alive at the same time.
  uint64_t lowestFreeOffset(const Slot& slot, const std::vector<Slot>& slots) {
    ++stamp_;
    alive_.clear();
    for (size_t p = slot.birth; p <= slot.death; ++p) {
      for (uint32_t index : at_[p]) {
        if (seen_[index] == stamp_) continue;
        seen_[index] = stamp_;
        alive_.push_back(&slots[index]);
      }
    }
    std::sort(alive_.begin(), alive_.end(),
              [](const Slot* a, const Slot* b) { return a->offset < b->offset; });
    uint64_t offset = 0;
    for (const Slot* other : alive_) {
      if (offset + slot.tensor->capacity <= other->offset) break;
      offset = std::max(offset, alignUp(other->offset + other->tensor->capacity));
    }
    return offset;
  }

 private:
  std::vector<std::vector<uint32_t>> at_;
  std::vector<uint32_t> seen_;
  uint32_t stamp_ = 0;
  std::vector<const Slot*> alive_;
};

}  // namespace

namespace {

using vorn::tessel::kreo::OP_CastSignedToUnsigned8;
using vorn::tessel::kreo::OP_QuantizedConv2d_8;
using vorn::tessel::kreo::OP_QuantizedDepthwiseConv2d_8;
using vorn::tessel::kreo::OP_QuantizedFullyConnected_8;
using vorn::tessel::kreo::OP_QuantizedFullyConnectedDynamic_8;
using vorn::tessel::kreo::OP_QuantizedTranspose_8;

// The weights input of a fully connected node, and the filter input of a convolution.
constexpr size_t kWeightsInput = 1;

// The readers whose packing may hold the weights they read from a constant (a convolution's
// filter, a fully connected layer's matrix), or that prepare may leave out for such readers (a
// weight re-layout); any other reader needs the constant's own bytes after prepare.
struct WeightReader {
  uint32_t operation;
  size_t input;
};
const WeightReader kWeightReaders[] = {
    {OP_QuantizedConv2d_8, kWeightsInput},          {OP_QuantizedDepthwiseConv2d_8, kWeightsInput},
    {OP_QuantizedFullyConnected_8, kWeightsInput},  {OP_QuantizedFullyConnectedDynamic_8, kWeightsInput},
    {OP_QuantizedTranspose_8, 0},                   {OP_CastSignedToUnsigned8, 0},
};

bool mayHoldAsWeights(uint32_t operation, size_t input) {
  return std::any_of(std::begin(kWeightReaders), std::end(kWeightReaders), [&](const WeightReader& r) {
    return r.operation == operation && r.input == input;
  });
}

// A re-layout of constant weights that the nodes reading them can do without: the re-layout
// (a transpose's permutation, or none: a sign cast alone), the operations that may read the
// constant instead, and how they then read it.
struct ConstantView {
  bool (*relays)(const std::vector<const Tensor*>& transposeInputs);  // null: no transpose
  uint32_t readers[2];  // operation ids (one repeated when only one reads)
  bool channelRows;
};

// Fully connected weights given as units x inputs, convolution filters given as O x H x W x I,
// and depthwise filters given as signed codes. The other convolutions the plug-in builds over
// such a transpose (dilated and grouped) re-arrange their filters themselves and keep it.
const ConstantView kConstantViews[] = {
    {transposesMatrix, {OP_QuantizedFullyConnected_8, OP_QuantizedFullyConnectedDynamic_8}, true},
    {movesChannelsBehindTaps, {OP_QuantizedConv2d_8, OP_QuantizedConv2d_8}, true},
    {nullptr, {OP_QuantizedDepthwiseConv2d_8, OP_QuantizedDepthwiseConv2d_8}, false},
};

// A node input reading a tensor.
struct Reader {
  GraphNode* node;
  size_t input;
};
using ReaderIndex = std::unordered_map<const Tensor*, std::vector<Reader>>;

bool isOperation(const GraphNode& node, uint32_t operation) {
  return !node.isConst && node.operation == operation;
}

// The readers of every output of the transposes and sign casts: the only tensors asked about.
ReaderIndex indexReaders(std::vector<GraphNode>& nodes) {
  ReaderIndex index;
  for (GraphNode& node : nodes) {
    if (!isOperation(node, OP_QuantizedTranspose_8) && !isOperation(node, OP_CastSignedToUnsigned8)) {
      continue;
    }
    for (const Tensor& tensor : node.tensors) index[&tensor];
  }
  if (index.empty()) return index;
  for (GraphNode& node : nodes) {
    for (size_t j = 0; j < node.in.size(); ++j) {
      const auto it = index.find(node.in[j]);
      if (it != index.end()) it->second.push_back(Reader{&node, j});
    }
  }
  return index;
}

const std::vector<Reader>& readersOf(const ReaderIndex& index, const Tensor& tensor) {
  static const std::vector<Reader> kNobody;
  const auto it = index.find(&tensor);
  return it == index.end() ? kNobody : it->second;
}

bool readsAsWeights(const Reader& reader, const ConstantView& view) {
  return reader.input == kWeightsInput && (isOperation(*reader.node, view.readers[0]) ||
                                           isOperation(*reader.node, view.readers[1]));
}

// Nothing reads the node's range outputs (every output after the data).
bool rangeUnread(const ReaderIndex& index, const GraphNode& node) {
  for (size_t k = 1; k < node.tensors.size(); ++k) {
    if (!readersOf(index, node.tensors[k]).empty()) return false;
  }
  return true;
}

// The node's data is read, and only as the weights of the nodes the view serves.
bool readOnlyAsWeights(const ReaderIndex& index, const GraphNode& node, const ConstantView& view) {
  const std::vector<Reader>& readers = readersOf(index, node.tensors[0]);
  return !readers.empty() && rangeUnread(index, node) &&
         std::all_of(readers.begin(), readers.end(),
                     [&view](const Reader& reader) { return readsAsWeights(reader, view); });
}

// The view whose re-layout the transpose's inputs describe, or null.
const ConstantView* viewOf(const GraphNode& transpose) {
  for (const ConstantView& view : kConstantViews) {
    if (view.relays != nullptr && view.relays(transpose.in)) return &view;
  }
  return nullptr;
}

// The cast to unsigned codes that is all that reads the node, or null.
GraphNode* soleSignCast(const ReaderIndex& index, const GraphNode& node) {
  const std::vector<Reader>& readers = readersOf(index, node.tensors[0]);
  if (readers.size() != 1 || readers[0].input != 0 || !rangeUnread(index, node)) return nullptr;
  GraphNode* cast = readers[0].node;
  return isOperation(*cast, OP_CastSignedToUnsigned8) ? cast : nullptr;
}

// Points every reader of `last` at the constant, read through the view.
void viewWeights(const ReaderIndex& index, const GraphNode& last, const Tensor& constant,
                 const ConstantView& view, bool signedCodes) {
  for (const Reader& reader : readersOf(index, last.tensors[0])) {
    reader.node->kernelIn[kWeightsInput] = &constant;
    reader.node->view = WeightView{view.channelRows, static_cast<uint8_t>(signedCodes ? 0x80 : 0)};
  }
}

const GraphNode* constantSource(const Graph& graph, const GraphNode& node) {
  const GraphNode* source = graph.findNode(node.inputs[0].src_id);
  if (source == nullptr || !source->isConst || source->tensors[0].elementSize != 1) return nullptr;
  return source;
}

}  // namespace

// A transpose of constant 8-bit weights (a fully connected layer's matrix, a convolution's
// filter), read only as the weights of nodes that can read them in the constant's own layout
// (directly, or through the cast that makes signed codes unsigned), does nothing those nodes
// cannot do themselves: they read the constant instead. So does a cast of a constant depthwise
// filter to unsigned codes. The transpose (and the cast) then never run and get no buffer, so
// the weights are held once, not twice. Any other reader, a graph output among them, needs the
// re-laid bytes, and then they run as before.
void Graph::elideWeightRelayouts() {
  const ReaderIndex readers = indexReaders(nodes_);
  for (GraphNode& node : nodes_) {
    const bool transpose = isOperation(node, OP_QuantizedTranspose_8);
    const bool cast = isOperation(node, OP_CastSignedToUnsigned8);
    if (!transpose && !cast) continue;
    const GraphNode* source = constantSource(*this, node);
    if (source == nullptr) continue;
    const Tensor& constant = source->tensors[0];
    if (cast) {
      const ConstantView& view = kConstantViews[2];
      if (readOnlyAsWeights(readers, node, view)) {
        viewWeights(readers, node, constant, view, true);
        node.elided = true;
        log("prepare: " + nodeName(node) + " left out: its readers take " + nodeName(*source));
      }
      continue;
    }
    const ConstantView* view = viewOf(node);
    if (view == nullptr) continue;
    if (readOnlyAsWeights(readers, node, *view)) {
      viewWeights(readers, node, constant, *view, false);
      node.elided = true;
      log("prepare: " + nodeName(node) + " left out: its readers take " + nodeName(*source));
      continue;
    }
    GraphNode* signCast = soleSignCast(readers, node);
    if (signCast != nullptr && readOnlyAsWeights(readers, *signCast, *view)) {
      viewWeights(readers, *signCast, constant, *view, true);
      node.elided = signCast->elided = true;
      log("prepare: " + nodeName(node) + " and " + nodeName(*signCast) +
          " left out: their readers take " + nodeName(*source));
    }
  }
}

// Node outputs share one block reserved here, once; two outputs share bytes only when no node
// position needs both. The input node's outputs are filled before any node runs, so they live
// from the start.
int Graph::planBuffers() {
  std::vector<Slot> slots;
  std::unordered_map<const Tensor*, size_t> slotOf;
  slots.reserve(nodes_.size() * 2);
  slotOf.reserve(nodes_.size() * 2);
  for (size_t position = 0; position < nodes_.size(); ++position) {
    GraphNode& node = nodes_[position];
    if (node.isConst || node.elided) continue;
    for (const Tensor* input : node.in) {
      auto it = slotOf.find(input);
      if (it != slotOf.end()) slots[it->second].death = std::max(slots[it->second].death, position);
    }
    // A fused stage's outputs are written when its layer runs.
    size_t birth = node.row->role == NodeRole::kGraphInput ? 0 : position;
    if (node.fusedInto != nullptr) birth = static_cast<size_t>(node.fusedInto - nodes_.data());
    for (size_t k = 0; k < node.tensors.size(); ++k) {
      Tensor& tensor = node.tensors[k];
      // Sums a fused stage turns into codes on the way are never stored: only the last
      // node's data and everyone's ranges are.
      if (k == 0 && (node.chain != nullptr || (node.fusedInto != nullptr &&
                                               node.fusedInto->chain->steps.back() != &node))) {
        tensor.data = nullptr;
        continue;
      }
      slotOf[&tensor] = slots.size();
      slots.push_back(Slot{&tensor, birth, position});
    }
  }
  // Largest first: placed in the order they are written, a short-lived large buffer can find
  // the space below it taken by small long-lived ones and go above them all, so the block
  // depends on which buffers happen to exist (leaving out a re-layout could make it grow).
  // Placed by size, each large buffer takes the lowest place among the few larger ones and the
  // small ones fill the gaps.
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&slots](size_t a, size_t b) {
    return slots[a].tensor->capacity > slots[b].tensor->capacity;
  });
  uint64_t total = 0;
  PlacedSlots placed(nodes_.size(), slots.size());
  for (size_t index : order) {
    Slot& slot = slots[index];
    slot.offset = placed.lowestFreeOffset(slot, slots);
    total = std::max(total, slot.offset + slot.tensor->capacity);
    placed.add(static_cast<uint32_t>(index), slot);
  }
  // One graph's buffers are held to the same bound as one tensor: far above what a network
  // needs once buffers are shared, and low enough that a wrong graph cannot exhaust memory.
  if (total > kMaxTensorBytes) {
    return refuse(kNoMemory, "prepare: " + std::to_string(total) + " bytes of buffers is too much");
  }
  // Zeroed memory the system hands out untouched: no pass over it now, and its pages are
  // mapped as the first run writes them.
  arena_.reset(static_cast<uint8_t*>(std::calloc(total ? total : 1, 1)));
  if (!arena_) return refuse(kNoMemory, "prepare: cannot reserve " + std::to_string(total) + " bytes");
  arenaBytes_ = total;
  for (const Slot& slot : slots) slot.tensor->data = arena_.get() + slot.offset;
  return kOk;
}

namespace {

std::string countRange(uint32_t min, uint32_t max) {
  return std::to_string(min) + ".." + (max == kAnyCount ? "" : std::to_string(max));
}

}  // namespace

bool Graph::checkCounts(const GraphNode& node) {
  const OperationRow& row = *node.row;
  const uint32_t inputs = static_cast<uint32_t>(node.inputs.size());
  const uint32_t outputs = static_cast<uint32_t>(node.outputs.size());
  if (inputs >= row.minInputs && inputs <= row.maxInputs && outputs >= row.minOutputs &&
      outputs <= row.maxOutputs) {
    return true;
  }
  log(nodeName(node) + ": " + std::to_string(inputs) + " inputs and " + std::to_string(outputs) +
      " outputs; the operation takes " + countRange(row.minInputs, row.maxInputs) +
      " inputs and " + countRange(row.minOutputs, row.maxOutputs) + " outputs");
  return false;
}

// A constant's one output is its own bytes, with the shape it was appended with.
void Graph::createConstantOutput(GraphNode& node) {
  Tensor tensor;
  tensor.shape = node.constShape;
  tensor.elementSize = elementSizeOfConstant(node.constShape, node.constData.size());
  tensor.data = node.constData.data();
  tensor.bytes = tensor.capacity = node.constData.size();
  node.tensors.assign(1, tensor);
}

void Graph::readDescriptors(GraphNode& node) {
  node.declared.resize(node.outputs.size());
  for (size_t k = 0; k < node.outputs.size(); ++k) {
    descriptorShape(node.outputs[k], node.declared[k].shape);  // checked when appended
    node.declared[k].elementSize = node.outputs[k].elementsize;
  }
  node.inferred.assign(node.outputs.size(), TensorShape{});
}

// The node's output tensors at the extents its shape rule gave; buffers come later.
void Graph::createOutputs(GraphNode& node) {
  node.tensors.resize(node.inferred.size());
  node.out.clear();
  for (size_t k = 0; k < node.inferred.size(); ++k) {
    Tensor& tensor = node.tensors[k];
    tensor.shape = node.inferred[k].shape;
    tensor.elementSize = node.inferred[k].elementSize;
    tensor.bytes = tensor.capacity = saturatingBytes(tensor.shape, tensor.elementSize);
    if (node.inferred[k].countFromData) countFromData_.insert(&tensor);
    node.out.push_back(&tensor);
  }
}

int Graph::prepare() {
  if (prepared_) return refuse(kWrongState, "prepare: the graph is already prepared");
  inputNode_ = outputNode_ = batchNode_ = nullptr;
  countFromData_.clear();
  isa_ = isaInForce();
  for (size_t position = 0; position < nodes_.size(); ++position) {
    GraphNode& node = nodes_[position];
    if (node.isConst) {
      createConstantOutput(node);
      continue;
    }
    node.row = findOperation(node.operation);
    if (node.row == nullptr) {
      return refuse(kGraphRefused, "prepare: " + nodeName(node) +
                                       ": this library has no kernel for the operation yet");
    }
    if (!checkCounts(node)) return refuse(kGraphRefused, "prepare: refused");
    readDescriptors(node);
    if (!resolveInputs(node, position) || !inferShapes(node) || !checkDescriptors(node) ||
        !noteRole(node)) {
      return refuse(kGraphRefused, "prepare: refused");
    }
    createOutputs(node);
    node.kernelIn = node.in;
    node.view = WeightView{};
    node.elided = false;
    node.chain.reset();
    node.fusedInto = nullptr;
  }
  if (!checkBatchConfig()) return refuse(kGraphRefused, "prepare: refused");
  staticShapes_ = batchNode_ == nullptr && countFromData_.empty();
  elideWeightRelayouts();
  if (staticShapes_) fuseOutputStages();
  if (!prepareNodes()) return refuse(kGraphRefused, "prepare: refused");
  if (int status = planBuffers()) return status;
  if (int status = reserveScratch(workerCount())) return status;
  holdWeightsInPackings();
  prepared_ = true;
  log("prepare: " + std::to_string(nodes_.size()) + " nodes, " + std::to_string(arenaBytes_) +
      " bytes of buffers");
  return kOk;
}

// Each row's prepare step builds its node's state from the constants and planned extents.
// The steps of different nodes share nothing but the graph's block pool, so they run on the
// workers, the largest weights first (packing them is most of the work); a refusal is
// reported for the first refused node in append order, as a walk in that order would.
bool Graph::prepareNodes() {
  std::vector<GraphNode*> order;
  for (GraphNode& node : nodes_) {
    node.state.reset();
    node.scratchBytes = 0;
    node.packedWeights = PackedWeights{};
    if (node.isConst || node.elided || node.fusedInto != nullptr || node.row->prepare == nullptr) {
      continue;
    }
    order.push_back(&node);
  }
  const auto weightBytes = [](const GraphNode* node) {
    return node->kernelIn.size() > 1 && node->kernelIn[1] != nullptr ? node->kernelIn[1]->bytes : 0;
  };
  std::stable_sort(order.begin(), order.end(), [&](const GraphNode* a, const GraphNode* b) {
    return weightBytes(a) > weightBytes(b);
  });
  std::vector<std::string> whys(order.size());
  std::vector<uint8_t> prepared(order.size(), 0);
  runTasks(static_cast<uint32_t>(order.size()), workerCount(), [&](uint32_t task, uint32_t) {
    GraphNode& node = *order[task];
    PrepareArgs args{node.kernelIn, node.inferred, node.padding, isa_, node.view,
                     node.chain != nullptr, whys[task], &pool_, nullptr, 0};
    if (!node.row->prepare(args)) return;
    node.state = std::move(args.state);
    node.scratchBytes = args.scratchBytes;
    node.packedWeights = args.packed;
    prepared[task] = 1;
  });
  const GraphNode* refused = nullptr;
  const std::string* reason = nullptr;
  scratchPerWorker_ = 0;
  for (size_t task = 0; task < order.size(); ++task) {
    if (!prepared[task] && (refused == nullptr || order[task] < refused)) {
      refused = order[task];
      reason = &whys[task];
    }
    scratchPerWorker_ = std::max(scratchPerWorker_, (order[task]->scratchBytes + 63) / 64 * 64);
  }
  if (refused == nullptr) return true;
  log(nodeName(*refused) + ": " + *reason);
  return false;
}

// A constant that one node alone reads, as the weights its prepare packed whole and its runs
// never read again, is needed as bytes only where they are handed out (a blob's records, the
// node view): the packing gives them back there, so the graph lets the bytes themselves go and
// holds its weights once. A constant read by anything else (another node, a second input of
// the same node) keeps its bytes.
void Graph::holdWeightsInPackings() {
  std::unordered_map<const Tensor*, GraphNode*> constantOf;
  for (GraphNode& node : nodes_) {
    if (node.isConst && node.constData.size() != 0) constantOf[&node.tensors[0]] = &node;
  }
  std::unordered_map<const GraphNode*, uint32_t> reads;
  std::vector<std::pair<GraphNode*, const PackedWeights*>> held;
  for (const GraphNode& node : nodes_) {
    if (node.isConst || node.elided) continue;
    for (size_t j = 0; j < node.kernelIn.size(); ++j) {
      const auto it = constantOf.find(node.kernelIn[j]);
      if (it == constantOf.end()) continue;
      ++reads[it->second];
      if (j == kWeightsInput && node.packedWeights.held()) held.emplace_back(it->second, &node.packedWeights);
    }
  }
  for (const auto& [constant, packing] : held) {
    if (reads[constant] != 1 || packing->bytes() != constant->constData.size()) continue;
    constant->constData.holdIn(*packing);
    constant->tensors[0].data = nullptr;
  }
  const auto keptInBlocks = [](const GraphNode& node) { return node.isConst && node.constData.inBlocks(); };
  if (std::none_of(nodes_.begin(), nodes_.end(), keptInBlocks)) constantBlocks_.reset();
}

bool Graph::settleBorrowedConstants(std::vector<ConstantCopy>& copies) {
  // How many inputs read each node, and whether the last one that did may hold it.
  std::vector<uint32_t> reads(nodes_.size(), 0);
  std::vector<uint8_t> mayHold(nodes_.size(), 0);
  for (const GraphNode& node : nodes_) {
    for (size_t j = 0; j < node.inputs.size(); ++j) {
      const auto it = positionOf_.find(node.inputs[j].src_id);
      if (it == positionOf_.end() || !nodes_[it->second].constData.borrowed()) continue;
      ++reads[it->second];
      mayHold[it->second] = mayHoldAsWeights(node.operation, j);
    }
  }
  for (size_t position = 0; position < nodes_.size(); ++position) {
    GraphNode& node = nodes_[position];
    if (!node.constData.borrowed() || (reads[position] == 1 && mayHold[position])) continue;
    if (!copyIntoGraph(node, node.constData.data(), node.constData.size(), &copies)) return false;
  }
  return true;
}

bool Graph::borrowsConstants() const {
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [](const GraphNode& node) { return node.isConst && node.constData.borrowed(); });
}

// Scratch for `workers` workers, reserved once (and again only when the count grows).
int Graph::reserveScratch(uint32_t workers) {
  if (workers <= scratchWorkers_ && scratch_.size() >= scratchPerWorker_ * workers) return kOk;
  if (!scratch_.reset(scratchPerWorker_ * workers)) {
    scratchWorkers_ = 0;
    return refuse(kNoMemory, "cannot reserve " + std::to_string(scratchPerWorker_ * workers) +
                                 " bytes of kernel scratch");
  }
  scratchWorkers_ = workers;
  return kOk;
}

// Copies the run's input records into the input node's outputs, checking each record's
// extents and length against what the graph was prepared for.
int Graph::acceptInputs(const osprin_nn_tensordef* inputs, uint32_t numInputs) {
  for (uint32_t i = 0; i < numInputs; ++i) {
    const osprin_nn_tensordef& record = inputs[i];
    Tensor& tensor = inputNode_->tensors[i];
    const Shape4& planned = inputNode_->declared[i].shape;
    Shape4 given;
    given.dims[0] = record.batches;
    given.dims[1] = record.height;
    given.dims[2] = record.width;
    given.dims[3] = record.depth;
    const int32_t axis = batchNode_ ? batchConfig_.inputAxes[i] : -1;
    for (int d = 0; d < 4; ++d) {
      const bool batchAxis = d == axis;
      const uint32_t limit = std::min(planned.dims[d], batchConfig_.batchSize);
      const bool fits = batchAxis ? given.dims[d] >= 1 && given.dims[d] <= limit
                                  : given.dims[d] == planned.dims[d];
      if (!fits) {
        return refuse(kInvalidArgument, "execute: input " + std::to_string(i) + " is " +
                                            shapeText(given) + ", the graph takes " +
                                            shapeText(planned));
      }
    }
    const uint64_t needed = saturatingBytes(given, tensor.elementSize);
    if (record.dataLen < 0) {
      return refuse(kInvalidArgument, "execute: input " + std::to_string(i) +
                                          " has a negative length " + std::to_string(record.dataLen));
    }
    if (static_cast<uint64_t>(record.dataLen) < needed || (record.data == nullptr && needed)) {
      return refuse(kShortInput, "execute: input " + std::to_string(i) + " holds " +
                                     std::to_string(record.data ? record.dataLen : 0) +
                                     " bytes, " + shapeText(given) + " needs " +
                                     std::to_string(needed));
    }
    tensor.shape = given;
    tensor.bytes = needed;
    if (needed) std::memcpy(tensor.data, record.data, needed);
  }
  return kOk;
}

int Graph::runNode(GraphNode& node) {
  why_.clear();
  if (!staticShapes_) {
    ShapeArgs shapeArgs{node.in, node.declared, node.padding, node.inferred, why_};
    if (!node.row->shape(shapeArgs)) {
      return refuse(kRunFailed, "execute: " + nodeName(node) + ": " + why_);
    }
    for (size_t k = 0; k < node.tensors.size(); ++k) {
      Tensor& tensor = node.tensors[k];
      const uint64_t bytes = saturatingBytes(node.inferred[k].shape, node.inferred[k].elementSize);
      if (node.inferred[k].elementSize != tensor.elementSize || bytes > tensor.capacity) {
        return refuse(kRunFailed, "execute: " + nodeName(node) + " output " + std::to_string(k) +
                                      " would be " + describeShape(node.inferred[k]) +
                                      ", more than was planned");
      }
      tensor.shape = node.inferred[k].shape;
      tensor.bytes = bytes;
    }
  }
  KernelArgs kernelArgs{node.kernelIn, node.out, node.padding, why_};
  kernelArgs.isa = isa_;
  kernelArgs.state = node.state.get();
  kernelArgs.view = node.view;
  kernelArgs.scratch = Scratch{scratch_.data(), scratchPerWorker_, scratchWorkers_};
  if (node.chain != nullptr) {
    if (int error = runFusedSteps(node, kernelArgs)) return error;
    kernelArgs.fused = &node.chain->output;
  }
  if (!node.row->run(kernelArgs)) return refuse(kRunFailed, "execute: " + nodeName(node) + ": " + why_);
  if (staticShapes_) return kOk;
  // Operations whose output counts depend on the data (detections) give their outputs the
  // extents they filled, within the planned buffer; those extents go to the output records.
  for (size_t k = 0; k < node.tensors.size(); ++k) {
    Tensor& tensor = node.tensors[k];
    const uint64_t bytes = saturatingBytes(tensor.shape, tensor.elementSize);
    if (bytes > tensor.capacity) {
      return refuse(kRunFailed, "execute: " + nodeName(node) + " output " + std::to_string(k) +
                                    " grew to " + shapeText(tensor.shape) + ", more than was planned");
    }
    tensor.bytes = bytes;
  }
  return kOk;
}

// Writes every output record's extents and valid length; a buffer too small for its tensor
// gets nothing written into it. Returns false when any buffer was too small.
bool Graph::deliverOutputs(const GraphNode& node, osprin_nn_tensordef* outputs) {
  bool allFit = true;
  for (size_t j = 0; j < node.in.size(); ++j) {
    const Tensor& tensor = *node.in[j];
    osprin_nn_tensordef& record = outputs[j];
    record.batches = tensor.shape.dims[0];
    record.height = tensor.shape.dims[1];
    record.width = tensor.shape.dims[2];
    record.depth = tensor.shape.dims[3];
    record.data_valid_len = static_cast<uint32_t>(tensor.bytes);
    const uint64_t room = record.data == nullptr || record.dataLen < 0 ? 0 : record.dataLen;
    if (tensor.bytes > room) {
      allFit = false;
      log("execute: output " + std::to_string(j) + " needs " + std::to_string(tensor.bytes) +
          " bytes, its buffer holds " + std::to_string(room));
      continue;
    }
    if (tensor.bytes) std::memcpy(record.data, tensor.data, tensor.bytes);
  }
  return allFit;
}

int Graph::execute(const osprin_nn_tensordef* inputs, uint32_t numInputs,
                   osprin_nn_tensordef* outputs, uint32_t numOutputs, const RunDeadline& deadline,
                   uint32_t* runStatus) {
  if (!prepared_) return refuse(kWrongState, "execute: the graph is not prepared");
  const uint32_t expectedInputs = inputNode_ ? static_cast<uint32_t>(inputNode_->tensors.size()) : 0;
  const uint32_t expectedOutputs = outputNode_ ? static_cast<uint32_t>(outputNode_->in.size()) : 0;
  if (numInputs != expectedInputs || numOutputs != expectedOutputs) {
    return refuse(kInvalidArgument, "execute: " + std::to_string(numInputs) + " inputs and " +
                                        std::to_string(numOutputs) + " outputs given, the graph has " +
                                        std::to_string(expectedInputs) + " and " +
                                        std::to_string(expectedOutputs));
  }
  if ((inputs == nullptr && numInputs) || (outputs == nullptr && numOutputs)) {
    return refuse(kInvalidArgument, "execute: null input or output records");
  }
  if (int status = acceptInputs(inputs, numInputs)) return status;
  if (int status = reserveScratch(workerCount())) return status;
  prepareWorkers();
  // An output the run does not reach (a deadline) reports that nothing was written to it.
  for (uint32_t j = 0; j < numOutputs; ++j) outputs[j].data_valid_len = 0;

  uint32_t status = OSPRIN_NN_RUN_OK;
  lastRunTicks_ = 0;
  for (GraphNode& node : nodes_) {
    if (node.isConst) continue;
    if (deadlinePassed(deadline)) {
      log("execute: the deadline passed before " + nodeName(node));
      status = OSPRIN_NN_RUN_DEADLINE;
      break;
    }
    if (node.elided || node.fusedInto != nullptr) {
      // Nothing to do, in no time: its readers read the constant, or its layer did its work.
      node.executions += 1;
      continue;
    }
    const uint64_t start = kreo::platform::readCounter();
    if (node.row->role == NodeRole::kCompute) {
      // A kernel that refuses its data ends the run, but the call itself was sound: the fault
      // is the run's status, so a caller does not take it for a library that cannot run.
      if (runNode(node) != kOk) {
        status = OSPRIN_NN_RUN_REFUSED;
        break;
      }
    } else if (node.row->role == NodeRole::kGraphOutput) {
      if (!deliverOutputs(node, outputs)) status = OSPRIN_NN_RUN_OUTPUT_TOO_SMALL;
    }
    const uint64_t elapsed = kreo::platform::readCounter() - start;
    node.executions += 1;
    node.ticks += elapsed;
    lastRunTicks_ += elapsed;
  }
  *runStatus = status;
  return kOk;
}

void Graph::resetPerformance() {
  for (GraphNode& node : nodes_) {
    node.executions = 0;
    node.ticks = 0;
  }
}

std::string Graph::print() const {
  std::ostringstream text;
  for (const GraphNode& node : nodes_) {
    text << node.id;
    if (node.isConst) {
      text << " Const " << shapeText(node.constShape) << " " << node.constData.size() << " bytes\n";
      continue;
    }
    const char* name = operationName(node.operation);
    text << " " << (name ? name : "?") << " pad " << node.padding << " in [";
    for (size_t j = 0; j < node.inputs.size(); ++j) {
      text << (j ? " " : "") << node.inputs[j].src_id << ":" << node.inputs[j].output_idx;
    }
    text << "] out [";
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      Shape4 shape;
      descriptorShape(node.outputs[k], shape);
      text << (k ? " " : "") << shapeText(shape) << "/" << node.outputs[k].elementsize;
    }
    text << "]\n";
  }
  return text.str();
}

}  // namespace osprin
