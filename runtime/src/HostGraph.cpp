/*
 * Presents a Model through the vorn::tessel operand and operation interfaces and, for a request,
 * gives its graph inputs and outputs memory. HostGraph wraps the model's operands and operations
 * and shares ownership of the model, because constant operands point into its bytes without
 * copying them. Request checks the graph's inputs and outputs before it allocates zeroed buffers
 * for them. Its setters change extents or memory and then attach the memory again, since an
 * operand holds just a pointer and a length. An output that is also a graph input has no memory of
 * its own and is read from the input's.
 */
#include "kreo/runtime/HostGraph.h"

#include <algorithm>
#include <stdexcept>

namespace kreo {
namespace runtime {

using vorn::tessel::OperandData;
using vorn::tessel::OperandQuantization;

namespace {

// Status words of getData and getQuantization: 0 present, anything else absent.
constexpr uint32_t kPresent = 0;
constexpr uint32_t kAbsent = 1;

// An index past the rank answers 0 rather than reading out of bounds.
uint32_t extentAt(const std::vector<uint32_t>& extents, uint32_t i) {
  return i < extents.size() ? extents[i] : 0;
}

}  // namespace

HostOperand::HostOperand(const ModelOperand& source)
    : type_(source.type),
      dimensions_(source.dimensions),
      originalDimensions_(source.originalDimensions) {
  // The host reports as many original extents as current ones.
  originalDimensions_.resize(dimensions_.size(), 0);
  // Fills in the extents the source did not give. With dimensions {2, 3, 4} and original {2, 0},
  // the resize makes {2, 0, 0} and this loop makes it {2, 0, 4}.
  for (size_t i = source.originalDimensions.size(); i < dimensions_.size(); ++i) {
    originalDimensions_[i] = dimensions_[i];
  }
  if (source.quantization) {
    quantization_.emplace(source.quantization->scale, source.quantization->zeroPoint,
                          source.channelScales);
  }
  // Keeps a pointer into the source operand's vector, so the model must outlive this object and
  // must not change its data.
  if (source.data && !source.omitted) setData(source.data->data(), source.data->size());
}

uint32_t HostOperand::getDimension(uint32_t i) { return extentAt(dimensions_, i); }

uint32_t HostOperand::getOriginalDimension(uint32_t i) { return extentAt(originalDimensions_, i); }

OperandData HostOperand::getData() {
  if (!hasData_) return {kAbsent, nullptr, 0};
  return {kPresent, data_, length_};
}

// The returned pointer refers to a member, so it holds only while this operand lives and its
// quantization is not replaced.
OperandQuantization HostOperand::getQuantization() {
  if (!quantization_) return {kAbsent, nullptr};
  return {kPresent, &*quantization_};
}

// Changes the current extents but keeps the original ones for the axes both have. Original {1, 8}
// with new {2, 8, 3} becomes {1, 8, 3}; with new {4} it becomes {1}.
void HostOperand::setDimensions(const std::vector<uint32_t>& dimensions) {
  const size_t kept = std::min(originalDimensions_.size(), dimensions.size());
  dimensions_ = dimensions;
  originalDimensions_.resize(kept);
  for (size_t i = kept; i < dimensions.size(); ++i) originalDimensions_.push_back(dimensions[i]);
}

// Stores the address without copying. A null pointer still counts as present data here;
// clearData() is what makes the operand report none.
void HostOperand::setData(const void* data, size_t length) {
  hasData_ = true;
  data_ = data;
  length_ = length;
}

void HostOperand::clearData() {
  hasData_ = false;
  data_ = nullptr;
  length_ = 0;
}

// UINT32_MAX marks a position beyond the list. An index that is in the list is returned unchecked,
// even when no such operand exists.
uint32_t HostOperation::getInput(uint32_t i) {
  return i < source_.inputs.size() ? source_.inputs[i] : UINT32_MAX;
}

uint32_t HostOperation::getOutput(uint32_t i) {
  return i < source_.outputs.size() ? source_.outputs[i] : UINT32_MAX;
}

HostGraph::HostGraph(Model model) : HostGraph(std::make_shared<const Model>(std::move(model))) {}

// The null check comes before the first use of the model. Operands and operations sit behind
// unique_ptr, so the raw pointers that getOperand and getOperation hand out stay valid for the
// graph's life.
HostGraph::HostGraph(std::shared_ptr<const Model> model) : model_(std::move(model)) {
  if (!model_) throw std::invalid_argument("HostGraph needs a model");
  operands_.reserve(model_->operands.size());
  for (const ModelOperand& operand : model_->operands) {
    operands_.push_back(std::make_unique<HostOperand>(operand));
  }
  operations_.reserve(model_->operations.size());
  for (const ModelOperation& operation : model_->operations) {
    operations_.push_back(std::make_unique<HostOperation>(operation));
  }
  // Graph inputs and outputs carry no data until a request gives them memory.
  for (uint32_t index : model_->inputs) {
    // A malformed model may name an operand that does not exist; such an index is skipped here,
    // while a Request refuses it.
    if (index < operands_.size()) operands_[index]->clearData();
  }
  for (uint32_t index : model_->outputs) {
    if (index < operands_.size()) operands_[index]->clearData();
  }
}

// An index without an operand gives null, which callers have to expect.
vorn::tessel::IOperand* HostGraph::getOperand(size_t index) {
  return index < operands_.size() ? operands_[index].get() : nullptr;
}

vorn::tessel::IOperation* HostGraph::getOperation(size_t i) {
  return i < operations_.size() ? operations_[i].get() : nullptr;
}

size_t HostGraph::getInput(size_t i) {
  return i < model_->inputs.size() ? model_->inputs[i] : kNoOperand;
}

size_t HostGraph::getOutput(size_t i) {
  return i < model_->outputs.size() ? model_->outputs[i] : kNoOperand;
}

Request::Request(Model model) : HostGraph(std::move(model)) { initialiseMemory(); }

Request::Request(std::shared_ptr<const Model> model) : HostGraph(std::move(model)) {
  initialiseMemory();
}

// Runs once from either constructor. The order matters: indices are checked first because the size
// checks use them to reach operands, and sizes are checked before anything is allocated.
void Request::initialiseMemory() {
  // Only the graph inputs and outputs must exist: the rest may be malformed on purpose, to
  // see how the plug-in copes.
  for (const std::vector<uint32_t>* list : {&model_->inputs, &model_->outputs}) {
    for (uint32_t index : *list) {
      if (index >= operands_.size()) {
        throw std::invalid_argument("request over a model whose graph input or output " +
                                    std::to_string(index) + " is not an operand");
      }
    }
  }
  // Nothing is allocated for a request that could not hold its tensors.
  uint64_t total = 0;
  for (const std::vector<uint32_t>* list : {&model_->inputs, &model_->outputs}) {
    for (uint32_t index : *list) {
      const std::string problem = sizeProblem(model_->operands[index]);
      if (!problem.empty()) {
        throw std::invalid_argument("request over a model whose operand " +
                                    std::to_string(index) + " " + problem);
      }
      total += byteSize(model_->operands[index].type, model_->operands[index].dimensions);
    }
  }
  // The limit applies to inputs and outputs together. An operand that is both is counted twice.
  if (total > kMaxRequestBytes) {
    throw std::invalid_argument("request over a model whose graph inputs and outputs take " +
                                std::to_string(total) + " bytes, more than " +
                                std::to_string(kMaxRequestBytes));
  }
  inputMemory_.resize(model_->inputs.size());
  outputMemory_.resize(model_->outputs.size());
  outputAliases_.resize(model_->outputs.size());
  for (size_t j = 0; j < outputAliases_.size(); ++j) {
    // Finds the first graph input that is the same operand. With inputs {4, 7} and outputs {9, 7},
    // output 1 gets alias 1 and output 0 none.
    auto input = std::find(model_->inputs.begin(), model_->inputs.end(), model_->outputs[j]);
    if (input != model_->inputs.end()) {
      outputAliases_[j] = static_cast<size_t>(input - model_->inputs.begin());
    }
  }
  for (size_t i = 0; i < inputMemory_.size(); ++i) {
    resizeToExtents(model_->inputs[i], inputMemory_[i]);
  }
  for (size_t i = 0; i < outputMemory_.size(); ++i) {
    // An aliased output gets no buffer: attaching one would point the shared operand away from its
    // input memory.
    if (!outputAliases_[i]) resizeToExtents(model_->outputs[i], outputMemory_[i]);
  }
}

// The call to slot() comes first because it throws for a bad position, which makes the index into
// outputAliases_ valid. Setters for outputs go through here, so none can replace memory that
// belongs to an input.
Request::Memory& Request::outputSlot(size_t position) {
  Memory& memory = slot(outputMemory_, position);
  if (outputAliases_[position]) {
    throw std::invalid_argument("graph output " + std::to_string(position) + " is graph input " +
                                std::to_string(*outputAliases_[position]) +
                                ": its memory is the input's");
  }
  return memory;
}

std::optional<size_t> Request::outputAlias(size_t position) const {
  return position < outputAliases_.size() ? outputAliases_[position] : std::nullopt;
}

Request::Memory& Request::slot(std::vector<Memory>& slots, size_t position) {
  if (position >= slots.size()) {
    // The address of the list tells which kind of slot was asked for, for the message alone.
    throw std::out_of_range("request has no graph " +
                            std::string(&slots == &inputMemory_ ? "input " : "output ") +
                            std::to_string(position));
  }
  return slots[position];
}

// Has to follow any change to a slot's memory, since reassigning the owned vector may move its
// bytes and leave the operand with a stale pointer.
void Request::attach(uint32_t operandIndex, Memory& memory) {
  operands_[operandIndex]->setData(memory.data(), memory.length());
}

// Sizes the buffer from the operand's current extents, so setDimensions() must come before it.
// Lent memory, and memory whose size was set explicitly, keep their length whatever the extents
// say. Otherwise the earlier content is replaced by zeros.
void Request::resizeToExtents(uint32_t operandIndex, Memory& memory) {
  if (!memory.isLent && !memory.sizeFixed) {
    HostOperand& target = *operands_[operandIndex];
    memory.owned.assign(byteSize(target.getType(), target.dimensions()), 0);
  }
  attach(operandIndex, memory);
}

Request& Request::setInputDimensions(size_t position, const std::vector<uint32_t>& dimensions) {
  Memory& memory = slot(inputMemory_, position);
  operands_[model_->inputs[position]]->setDimensions(dimensions);
  resizeToExtents(model_->inputs[position], memory);
  return *this;
}

Request& Request::setOutputDimensions(size_t position, const std::vector<uint32_t>& dimensions) {
  Memory& memory = outputSlot(position);
  operands_[model_->outputs[position]]->setDimensions(dimensions);
  resizeToExtents(model_->outputs[position], memory);
  return *this;
}

// Copies the bytes, so the caller's buffer may go afterwards. The length is not compared with the
// extents, and sizeFixed makes a later setInputDimensions leave these bytes alone. Ends any
// earlier loan.
Request& Request::setInputBytes(size_t position, const void* data, size_t length) {
  Memory& memory = slot(inputMemory_, position);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  memory.owned.assign(bytes, bytes + length);
  memory.isLent = false;
  memory.sizeFixed = true;
  attach(model_->inputs[position], memory);
  return *this;
}

// Gives the output a zeroed buffer of exactly this size, whatever its extents need, and later
// changes of extents do not resize it.
Request& Request::setOutputSize(size_t position, size_t bytes) {
  Memory& memory = outputSlot(position);
  memory.owned.assign(bytes, 0);
  memory.isLent = false;
  memory.sizeFixed = true;
  attach(model_->outputs[position], memory);
  return *this;
}

// The memory is used in place, so it must stay valid while the request may use it. The owned
// buffer is kept but is not used while the loan lasts; setInputBytes ends it.
Request& Request::lendInputMemory(size_t position, void* data, size_t length) {
  Memory& memory = slot(inputMemory_, position);
  memory.lent = data;
  memory.lentLength = length;
  memory.isLent = true;
  attach(model_->inputs[position], memory);
  return *this;
}

// Results land directly in the caller's memory, which must outlive their use; setOutputSize
// returns to an owned buffer.
Request& Request::lendOutputMemory(size_t position, void* data, size_t length) {
  Memory& memory = outputSlot(position);
  memory.lent = data;
  memory.lentLength = length;
  memory.isLent = true;
  attach(model_->outputs[position], memory);
  return *this;
}

std::vector<uint8_t> Request::outputBytes(size_t position) const {
  if (position >= outputMemory_.size()) {
    throw std::out_of_range("request has no graph output " + std::to_string(position));
  }
  // The shared operand is attached to the input's memory, so that is where this output's bytes
  // are.
  if (outputAliases_[position]) {
    const Memory& input = inputMemory_[*outputAliases_[position]];
    const uint8_t* data = static_cast<const uint8_t*>(input.isLent ? input.lent : input.owned.data());
    if (data == nullptr) return {};
    return std::vector<uint8_t>(data, data + input.length());
  }
  const Memory& memory = outputMemory_[position];
  const uint8_t* data =
      static_cast<const uint8_t*>(memory.isLent ? memory.lent : memory.owned.data());
  // An empty owned vector may have a null data(); the result is then empty.
  if (data == nullptr) return {};
  return std::vector<uint8_t>(data, data + memory.length());
}

}  // namespace runtime
}  // namespace kreo
