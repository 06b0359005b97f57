// The host interface objects over a Model: what the plug-in sees of a graph.
//
// HostGraph presents the model as compiled: constants report their data, graph inputs and
// outputs report none. Request presents the same model as one execution: every graph input
// and output operand reports the request's extents and the request's memory as its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "kreo/runtime/Model.h"
#include "vorn/tessel/Interfaces.h"

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

// Returned for an index past the end by the index accessors: no operand has it.
constexpr size_t kNoOperand = SIZE_MAX;

class HostQuantization : public vorn::tessel::IQuantization {
 public:
  HostQuantization(float scale, int32_t zeroPoint, std::vector<float> channelScales)
      : scale_(scale), zeroPoint_(zeroPoint), channelScales_(std::move(channelScales)) {}

  float getScale() override { return scale_; }
  int32_t getZeroPoint() override { return zeroPoint_; }
  std::vector<float> getChannelScales() override { return channelScales_; }

 private:
  float scale_;
  int32_t zeroPoint_;
  std::vector<float> channelScales_;
};

class HostOperand : public vorn::tessel::IOperand {
 public:
  // The operand as the model declares it; its data is the model's constant, if any (the
  // operand must not outlive `source`'s data).
  explicit HostOperand(const ModelOperand& source);

  vorn::tessel::OperandType getType() override { return type_; }
  uint32_t getNumDimensions() override { return static_cast<uint32_t>(dimensions_.size()); }
  uint32_t getDimension(uint32_t i) override;          // 0 past the last extent
  uint32_t getOriginalDimension(uint32_t i) override;  // 0 past the last extent
  vorn::tessel::OperandData getData() override;
  vorn::tessel::OperandQuantization getQuantization() override;

  // Current extents (a count change keeps the original extents' count equal: missing
  // original extents repeat the new ones).
  void setDimensions(const std::vector<uint32_t>& dimensions);
  // The operand now carries this memory as its data (status 0), or none after clearData.
  void setData(const void* data, size_t length);
  void clearData();

  const std::vector<uint32_t>& dimensions() const { return dimensions_; }

 private:
  vorn::tessel::OperandType type_;
  std::vector<uint32_t> dimensions_;
  std::vector<uint32_t> originalDimensions_;
  std::optional<HostQuantization> quantization_;
  bool hasData_ = false;
  const void* data_ = nullptr;
  size_t length_ = 0;
};

class HostOperation : public vorn::tessel::IOperation {
 public:
  explicit HostOperation(const ModelOperation& source) : source_(source) {}

  vorn::tessel::OperationType getType() override { return source_.type; }
  uint32_t getNumInputs() override { return static_cast<uint32_t>(source_.inputs.size()); }
  uint32_t getInput(uint32_t i) override;   // UINT32_MAX past the end
  uint32_t getNumOutputs() override { return static_cast<uint32_t>(source_.outputs.size()); }
  uint32_t getOutput(uint32_t i) override;  // UINT32_MAX past the end

 private:
  ModelOperation source_;
};

// An IGraph over a model. Not final: a test may override one slot to present a host that
// behaves unusually.
class HostGraph : public vorn::tessel::IGraph {
 public:
  explicit HostGraph(Model model);
  explicit HostGraph(std::shared_ptr<const Model> model);

  size_t getNumOperands() override { return operands_.size(); }
  vorn::tessel::IOperand* getOperand(size_t index) override;  // null past the end
  size_t getNumOperations() override { return operations_.size(); }
  vorn::tessel::IOperation* getOperation(size_t i) override;  // null past the end
  size_t getNumInputs() override { return model_->inputs.size(); }
  size_t getInput(size_t i) override;   // kNoOperand past the end
  size_t getNumOutputs() override { return model_->outputs.size(); }
  size_t getOutput(size_t i) override;  // kNoOperand past the end
  size_t getNumBuffers() override { return 0; }
  vorn::tessel::GraphBuffer getBuffer(size_t) override { return {0, nullptr}; }

  const Model& model() const { return *model_; }
  const std::shared_ptr<const Model>& sharedModel() const { return model_; }
  HostOperand& operand(size_t index) { return *operands_.at(index); }

 protected:
  std::shared_ptr<const Model> model_;
  std::vector<std::unique_ptr<HostOperand>> operands_;
  std::vector<std::unique_ptr<HostOperation>> operations_;
};

// One execution's graph. Memory per graph input and output position: by default the request
// owns a zeroed buffer of the size the model's extents give (0 bytes for an unknown extent);
// a caller may instead lend memory of its own (for example a shared buffer). A graph output
// that is also a graph input has no memory of its own: it is the input's (the host's meaning
// of such a graph is that the output holds the input's values), and its output accessors
// other than outputBytes refuse it.
//
// The constructors throw std::invalid_argument, before allocating anything, when a graph input
// or output is not an operand or is larger than kMaxTensorBytes, or all of them together are
// larger than kMaxRequestBytes.
class Request : public HostGraph {
 public:
  explicit Request(Model model);
  explicit Request(std::shared_ptr<const Model> model);
  explicit Request(const HostGraph& graph) : Request(graph.sharedModel()) {}

  // Extents the request states for an input or output (0 = unknown). The owned buffer is
  // resized to match unless memory was lent or set explicitly.
  Request& setInputDimensions(size_t position, const std::vector<uint32_t>& dimensions);
  Request& setOutputDimensions(size_t position, const std::vector<uint32_t>& dimensions);

  // Input values, copied into the request's own buffer (which takes their size).
  Request& setInputBytes(size_t position, const void* data, size_t length);
  template <typename T>
  Request& setInputValues(size_t position, const std::vector<T>& values) {
    return setInputBytes(position, values.data(), values.size() * sizeof(T));
  }
  // An owned, zeroed output buffer of exactly this many bytes.
  Request& setOutputSize(size_t position, size_t bytes);

  // Memory owned by the caller, used as it stands (it must outlive the request's use).
  Request& lendInputMemory(size_t position, void* data, size_t length);
  Request& lendOutputMemory(size_t position, void* data, size_t length);

  // The output's bytes as the request's memory holds them.
  std::vector<uint8_t> outputBytes(size_t position) const;
  // The graph input position whose memory a graph output is, when the output is an input.
  std::optional<size_t> outputAlias(size_t position) const;
  template <typename T>
  std::vector<T> outputValues(size_t position) const {
    std::vector<uint8_t> raw = outputBytes(position);
    std::vector<T> values(raw.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * sizeof(T));
    return values;
  }

  HostOperand& inputOperand(size_t position) { return operand(model_->inputs.at(position)); }
  HostOperand& outputOperand(size_t position) { return operand(model_->outputs.at(position)); }

 private:
  struct Memory {
    std::vector<uint8_t> owned;
    void* lent = nullptr;
    size_t lentLength = 0;
    bool isLent = false;
    bool sizeFixed = false;  // the caller chose the size; extents no longer resize it
    void* data() { return isLent ? lent : owned.data(); }
    size_t length() const { return isLent ? lentLength : owned.size(); }
  };

  void initialiseMemory();
  Memory& slot(std::vector<Memory>& slots, size_t position);
  void attach(uint32_t operandIndex, Memory& memory);
  void resizeToExtents(uint32_t operandIndex, Memory& memory);

  Memory& outputSlot(size_t position);

  std::vector<Memory> inputMemory_;
  std::vector<Memory> outputMemory_;
  std::vector<std::optional<size_t>> outputAliases_;
};

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
