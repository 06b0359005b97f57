// OsprinModel: the translator of one host graph into one DSP graph, and its owner.
//
// The model keeps one OperandInfo row per host operand (the operand table), builds the DSP
// graph from the host operations through the lowering table when prepared, runs requests on
// it, and moves it in and out of serialized blobs. Support checks and lowerings receive the
// model and read operands only through it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "OperationsUtils.h"
#include "OsprinController.h"
#include "OsprinGraphBlob.h"
#include "OsprinOps.h"
#include "osprin_nn.h"
#include "vorn/tessel/Interfaces.h"

namespace vorn {
namespace tessel {
namespace kreo {

bool operator==(const osprin_nn_input& a, const osprin_nn_input& b);
bool operator!=(const osprin_nn_input& a, const osprin_nn_input& b);
bool operator==(const osprin_nn_output& a, const osprin_nn_output& b);
bool operator!=(const osprin_nn_output& a, const osprin_nn_output& b);

// The reference to no node output (node ids start at 1): an operand not emitted yet, or what
// a failed emission gives.
constexpr osprin_nn_input kNoReference{0, 0};
bool isEmpty(const osprin_nn_input& ref);

// One row of the operand table.
struct OperandInfo {
  OperandType type = OperandType::SCALAR_FP32;
  std::vector<uint32_t> dimensions;          // current extents (per request at execute time)
  std::vector<uint32_t> originalDimensions;  // extents as declared; the shape rules use these
  float scale = 0.0f;
  int32_t zeroPoint = 0;
  std::vector<float> channelScales;          // only for TENSOR_QUANT8_SYMM_PER_CHANNEL
  const uint8_t* buffer = nullptr;           // constant value, or a request's memory
  uint64_t length = 0;                       // bytes at buffer
  uint32_t elementSize = 0;
  bool requantizeOutput = true;
  osprin_nn_input osprin_input{0, 0};        // DSP node output carrying the value
  osprin_nn_input minInput{0, 0};            // DSP references of the range as floats
  osprin_nn_input maxInput{0, 0};
};

// Padding of an operation that may need an explicit pad node.
struct padding_Parameters {
  osprin_nn_padding_type paddingType = NN_PAD_NA;
  std::vector<int32_t> padList;            // before/after per dimension: batch, height, width, depth
  std::vector<uint32_t> paddedInputDims;   // extents of the padded input
};

// Channel-scale constant of a convolution filter and whether it is quantized per channel.
struct osprin_Per_Channel_Bool {
  osprin_nn_input channelScale{0, 0};
  bool perChannel = false;
};

// The most extents an operand may have: a DSP output descriptor holds eight.
constexpr uint32_t kMaxOperandRank = 8;

class OsprinModel {
 public:
  // Throws std::runtime_error("OsprinModel constructor fails") when there is no DSP library.
  explicit OsprinModel(IGraph* graph);
  ~OsprinModel();
  OsprinModel(const OsprinModel&) = delete;
  OsprinModel& operator=(const OsprinModel&) = delete;

  // ---- Support query ------------------------------------------------------------------
  uint32_t getOperationSupportLevel(IOperation* operation);
  bool supportedParameters(IOperation* operation);

  // ---- Prepare, execute, serialization -----------------------------------------------
  bool operationPreProcess();
  bool prepare(ExecutionPerformance perf, int priority);
  // The first step of prepare: an empty DSP graph with the priority in its init record.
  bool allocateGraph(int priority);
  ResultCode execute(IGraph* request, ExecutionPerformance perf,
                     v2_0::IExecuteParameters* params);
  bool getPerfInfo();
  std::string getLog();
  std::string getGraph();
  bool serialize_size(uint32_t* size);
  bool serialize(uint8_t* buffer, int size);
  bool deserialize(const uint8_t* blob, int length);
  // Whether a blob the library loaded holds the graph this host graph builds: its inputs,
  // outputs and fingerprint against those of a build that only records its nodes. True for a
  // blob of another library's format, whose header cannot be read; false with one log line
  // otherwise.
  static bool blobHoldsGraph(IGraph* graph, const uint8_t* blob, int length);
  // deserialize, and blobHoldsGraph beside it on a thread of its own: the outcome and the log
  // lines are those of the two in turn (no line of the check when the library refuses the
  // blob). A graph loaded from a blob the check refuses stays this model's, to be torn down.
  bool deserializeChecked(IGraph* graph, const uint8_t* blob, int length);
  // Runs every construction step, handing each node to `digest` instead of the library: no
  // DSP graph is made. False when a step fails.
  bool recordBuild(osprin::blob::GraphDigest& digest);

  // ---- Graph construction --------------------------------------------------------------
  // Every construction step in order (operationPreProcess, batch configuration, inputs,
  // operations, outputs); false when one fails.
  bool buildGraph();
  bool addBatchSeqConfig();
  bool addInputs();
  bool addOperations();
  bool addOutputs();
  void clearModel();
  static int getMaxBatchSize();

  // ---- Operand table readers -----------------------------------------------------------
  size_t getNumOperands() const { return operands.size(); }
  bool isValidOperand(uint32_t index) const { return index < operands.size(); }
  OperandInfo& getOperandInfo(uint32_t index) { return operands[index]; }
  const OperandInfo& getOperandInfo(uint32_t index) const { return operands[index]; }
  Shape getShape(uint32_t index) const;
  void setShape(uint32_t index, const Shape& shape);
  std::vector<uint32_t> getDimensions(const OperandInfo& info, bool original) const;
  std::vector<uint32_t> getOriginalDimensions(const OperandInfo& info) const {
    return getDimensions(info, true);
  }
  OperandType& getOperandType(const uint32_t& index) { return operands[index].type; }
  // Null and 0 for an index outside the table.
  const uint8_t* getPointer(uint32_t index) const {
    return isValidOperand(index) ? operands[index].buffer : nullptr;
  }
  uint64_t getLength(uint32_t index) const {
    return isValidOperand(index) ? operands[index].length : 0;
  }

  // The first T at the operand's data. Callers make sure the data is there (hasData); an
  // operand without that much data reads as a zero T rather than past its end.
  template <typename T>
  T getScalar(uint32_t index) const {
    T value{};
    if (hasData(index, sizeof(T))) std::memcpy(&value, operands[index].buffer, sizeof(T));
    return value;
  }
  // True when the operand carries at least `bytes` bytes of data.
  bool hasData(uint32_t index, uint64_t bytes) const {
    return index < operands.size() && operands[index].buffer != nullptr &&
           operands[index].length >= bytes;
  }
  // Reads one T when the data holds one; false otherwise.
  template <typename T>
  bool readScalar(uint32_t index, T* out) const {
    if (!hasData(index, sizeof(T))) return false;
    *out = getScalar<T>(index);
    return true;
  }
  template <typename T>
  std::vector<T> getTensorValues(uint32_t index) const;

  bool isInput(uint32_t index) const;
  bool isConstant(uint32_t index) const;
  bool fromConstNode(uint32_t index) const;
  bool isConstNode(uint32_t id) const { return id < constNodes.size() && constNodes[id]; }
  uint32_t getOperand(osprin_nn_input ref) const;
  op_type_enum getFloatActivation(uint32_t index) const;
  op_type_enum getQuantizedActivation(uint32_t index) const;
  osprin_nn_padding_type getPadding(uint32_t index) const;

  // ---- Constant nodes -------------------------------------------------------------------
  osprin_nn_input createTensorInternal(uint32_t batches, uint32_t height, uint32_t width,
                                       uint32_t depth, const uint8_t* data, uint64_t length);
  osprin_nn_input createShape(uint32_t batches, uint32_t height, uint32_t width,
                              uint32_t depth);
  osprin_nn_input createQuantizationValue(uint32_t index, int value);
  // A 1x1x1x1 float constant.
  osprin_nn_input createFloatConstant(float value);
  osprin_nn_input& getQuantizationMin(uint32_t index);
  osprin_nn_input& getQuantizationMax(uint32_t index);
  osprin_nn_input& getNegativeInfinity();
  osprin_nn_input& getZeroFloat();
  osprin_nn_input& getTensor(uint32_t index);
  osprin_nn_input addOperand(uint32_t index);

  // ---- Conversions ----------------------------------------------------------------------
  osprin_nn_tensordef convertToTensordef(const OperandInfo& info) const;
  OperandInfo getUpdatedOperand(IOperand* operand, const OperandInfo& info) const;

  // ---- Node emission ----------------------------------------------------------------------
  uint32_t addOperationInternal(op_type_enum op, osprin_nn_padding_type padding,
                                const std::vector<osprin_nn_input>& inputs,
                                const std::vector<osprin_nn_output>& outputs,
                                bool noSignedConversion = false);
  uint32_t addQuantizedCastOp(const OperandInfo& row, op_type_enum cast);
  osprin_nn_output getOutputDescriptor(uint32_t index) const;
  std::vector<osprin_nn_output> getOsprinOutputs(const std::vector<uint32_t>& outputs) const;
  std::vector<osprin_nn_output> getOsprinOutputsWithOutputFormat(
      const std::vector<uint32_t>& outputs, const std::vector<int32_t>& format) const;
  std::vector<osprin_nn_output> getOsprinOutputsWithoutMinMax(
      const std::vector<uint32_t>& outputs) const;
  bool registerOsprinInputs(const std::vector<uint32_t>& outputs, uint32_t node);
  bool registerOsprinInputsWithFormat(const std::vector<uint32_t>& outputs, uint32_t node,
                                      const std::vector<int32_t>& format);
  bool registerOsprinInputsWithoutMinMax(const std::vector<uint32_t>& outputs, uint32_t node);
  bool addBasicOperation(op_type_enum op, osprin_nn_padding_type padding,
                         const std::vector<osprin_nn_input>& inputs,
                         const std::vector<uint32_t>& outputs);
  bool addBasicOperationWithOutputFormat(op_type_enum op, osprin_nn_padding_type padding,
                                         const std::vector<osprin_nn_input>& inputs,
                                         const std::vector<uint32_t>& outputs,
                                         const std::vector<int32_t>& format);
  bool addOperationWithoutMinMax(op_type_enum op, osprin_nn_padding_type padding,
                                 const std::vector<osprin_nn_input>& inputs,
                                 const std::vector<uint32_t>& outputs);
  bool addSplitOperation(const std::vector<osprin_nn_input>& inputs,
                         const std::vector<uint32_t>& outputs);
  std::vector<uint32_t> getPaddedOutputDimension(uint32_t index,
                                                 const std::vector<int32_t>& padList,
                                                 uint32_t count) const;
  std::vector<osprin_nn_input> setupActivationArgs(op_type_enum activation);

  // ---- Fused quantized emission --------------------------------------------------------
  bool addFusedQuant8Operation(op_type_enum op, osprin_nn_padding_type padding,
                               const std::vector<osprin_nn_input>& biasInputs,
                               op_type_enum activation,
                               const std::vector<osprin_nn_input>& inputs,
                               const std::vector<uint32_t>& outputs);
  bool addQuant8OperationWithActivationPadding(op_type_enum op,
                                               const padding_Parameters& padding,
                                               op_type_enum activation,
                                               const std::vector<osprin_nn_input>& inputs,
                                               const std::vector<uint32_t>& outputs);
  bool addFusedQuant8ChannelScalePaddingOperation(
      op_type_enum op, const padding_Parameters& padding,
      const osprin_Per_Channel_Bool& channelScale,
      const std::vector<osprin_nn_input>& biasInputs, op_type_enum activation,
      const std::vector<osprin_nn_input>& inputs, const std::vector<uint32_t>& outputs,
      const std::vector<std::vector<uint32_t>>& intermediateShapes);
  osprin_nn_input getPadFloatTensor(op_type_enum op);

  // ---- Weight re-layout -----------------------------------------------------------------
  osprin_nn_input createConvFilterTensor(uint32_t index);
  osprin_nn_input createDepthwiseFilterTensor(uint32_t index, int depthMultiplier);
  osprin_nn_input createFullyConnectedWeightTensor(uint32_t index);
  osprin_nn_input createQuantizedLstmWeightsTensor(uint32_t inputToInput,
                                                   uint32_t inputToForget,
                                                   uint32_t inputToCell,
                                                   uint32_t inputToOutput,
                                                   uint32_t recurrentToInput,
                                                   uint32_t recurrentToForget,
                                                   uint32_t recurrentToCell,
                                                   uint32_t recurrentToOutput);
  osprin_nn_input createQuantizedLstmBiasTensor(uint32_t inputGateBias,
                                                uint32_t forgetGateBias,
                                                uint32_t cellGateBias,
                                                uint32_t outputGateBias);
  uint64_t hashLSTMWeight(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                          uint32_t a6, uint32_t a7, uint32_t a8) const;

  // ---- State the executor and tests read ------------------------------------------------
  uint32_t getGraphId() const { return mGraphId; }
  uint32_t getBatchSize() const { return batchSize; }
  uint32_t getLastNodeId() const { return lastNodeId; }
  uint32_t getLstmOpCount() const { return lstmOpCount; }
  const std::vector<uint64_t>& getGraphInputs() const { return graphInputs; }
  const std::vector<uint64_t>& getGraphOutputs() const { return graphOutputs; }
  const std::map<int, bool>& getOutputShapeFlags() const { return outputShapeFlags; }
  const std::vector<IOperation*>& getOperations() const { return operations; }
  const std::shared_ptr<NnLib>& getNnLib() const { return nnLib; }
  const std::vector<uint64_t>& getPerfInfoTimes() const { return perfInfo; }
  uint64_t getVotingToken() const { return votingToken; }

 private:
  OperandInfo readOperand(IOperand* operand, uint32_t index);
  void screenQuantization();
  // False, with one log line saying why, for an operand the host described so that no DSP
  // tensor can carry it (its rank, its quantization); every operation using it is refused.
  bool operandUsable(uint32_t index) const;
  void resetDspReferences();
  // Host indices are checked before use: a graph or operation naming an operand outside the
  // table is refused with a log line.
  bool graphOperandsValid() const;
  bool operationOperandsValid(IOperation* operation) const;
  bool outputsHaveKnownExtents(IOperation* operation, OperationType type) const;
  osprin_nn_input requantizeToDeclaredRange(uint32_t index);
  osprin_nn_output descriptorOf(const OperandInfo& row) const;
  // The run-time record of a tensor; false (and an all-zero record) when the DSP's record
  // cannot carry it.
  bool describeTensor(const OperandInfo& info, osprin_nn_tensordef* record) const;
  bool claimOutput(uint32_t index, osprin_nn_input producer);
  // For each reference a constant node gives, the lowest operand row carrying it (getOperand),
  // found in one pass over the rows; the table's size for the others and where none does.
  void constantCarriers(const std::vector<osprin_nn_input>& refs, uint32_t* rows) const;
  bool requestRecords(IGraph* request, const std::vector<uint64_t>& indices,
                      std::vector<osprin_nn_tensordef>* records) const;
  void recordOutputShapes(IGraph* request, uint32_t status,
                          const std::vector<osprin_nn_tensordef>& outputs);
  // The reference handed out for an index outside the table: always {0, 0}.
  osprin_nn_input& invalidReference();

  uint32_t mGraphId = 0;
  uint32_t lastNodeId = 0;
  std::shared_ptr<NnLib> nnLib;
  std::vector<OperandInfo> operands;
  std::vector<IOperation*> operations;
  std::map<int, bool> outputShapeFlags;
  std::vector<uint64_t> graphInputs;
  std::vector<uint64_t> graphOutputs;
  std::vector<IBuffer*> buffers;
  std::unordered_map<uint64_t, uint32_t> lstmWeightCache;
  // Indexed by node id: whether the node is a constant (ids are handed out in order).
  std::vector<bool> constNodes;
  uint64_t votingToken = 0;
  uint32_t batchSize = 0;
  uint32_t lstmOpCount = 0;
  uint32_t lstmBatchTrigger = 56;
  bool perfInfoEnabled = false;
  std::vector<uint64_t> perfInfo;
  osprin_nn_input negativeInfinity{0, 0};
  osprin_nn_input zeroFloat{0, 0};
  osprin_nn_input noReference{0, 0};
  // The value, minimum and maximum the input node gives each graph input (addInputs).
  std::unordered_map<uint32_t, std::array<osprin_nn_input, 3>> graphInputValues;
  // Operands the host described beyond what the DSP can take, with the reason.
  std::unordered_map<uint32_t, std::string> unusableOperands;
  // Set while recordBuild runs: nodes go here, not to the library.
  osprin::blob::GraphDigest* recording = nullptr;
  // Set while buildGraph runs, whose steps change no operand's type: whether any row is a
  // signed 8-bit one. Only such a row's constant is cast on its way into a node, so without
  // one no node's inputs are looked up among the rows. Unset outside a build: always looked up.
  std::optional<bool> signedRowsWhileBuilding;
};

// The elapsed-realtime clock minus the processor counter, in nanoseconds, as measured once
// per process: host deadlines are moved onto the counter's time base by it.
int64_t counterClockOffset();

// Check and lowering functions share this signature: (inputs, outputs, model) -> accepted.
using OperationFunction = std::function<bool(const std::vector<uint32_t>& inputs,
                                             const std::vector<uint32_t>& outputs,
                                             OsprinModel* model)>;

// Key of the check and lowering tables: OperationType in the low 32 bits, the OperandType of
// input 0 (input 1 for the OEM operations) in the high 32 bits; ordered by operation type,
// then operand type, each as a signed 32-bit integer.
struct OperationKey {
  OperationType operation;
  OperandType operand;
  bool operator<(const OperationKey& other) const {
    if (static_cast<int32_t>(operation) != static_cast<int32_t>(other.operation))
      return static_cast<int32_t>(operation) < static_cast<int32_t>(other.operation);
    return static_cast<int32_t>(operand) < static_cast<int32_t>(other.operand);
  }
};

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
