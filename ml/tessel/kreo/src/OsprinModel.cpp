// OsprinModel: the operand table, constant nodes, conversions to the DSP's run-time records,
// and the construction of the DSP graph from the host graph (batch configuration, inputs,
// operations, outputs).
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include "OsprinModel.h"

#include <android-base/logging.h>
#include <android-base/properties.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "OsprinLog.h"
#include "OsprinOperationsPrepare.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// The batch size used most recently when one was configured; shared by every model so that
// a graph prepared without the property follows the last explicit choice.
std::atomic<int> lastBatchSize{64};

// Dropping the low bit makes two neighbouring codes match: 20000 >> 1 and 20001 >> 1 are both
// 10000. addOperations picks a different key operand for these.
bool isOemOperation(OperationType type) { return static_cast<uint32_t>(type) >> 1 == 10000; }

// Real value of a quantized integer, computed wide so that extreme zero points cannot
// overflow before the float conversion.
float realValue(float scale, int64_t quantized, int64_t zeroPoint) {
  // The subtraction happens in 64 bits and only its result becomes a float: scale 0.5, quantized
  // 255 and zero point 128 give 127 * 0.5 = 63.5.
  return scale * static_cast<float>(quantized - zeroPoint);
}

// Quantized bounds (before subtracting the zero point) of each ranged type; types without a
// row use the full 32-bit unsigned range.
struct QuantizedBounds {
  // The key of the row. Lookups walk the table and stop at the first row with the operand's type.
  OperandType type;
  int64_t low;
  int64_t high;
  bool symmetricAccumulator;  // TENSOR_INT32: the bounds ignore the zero point
};

// The TENSOR_INT32 row ends at 2147483648, one past the largest int32, so that its real range is
// symmetric around zero. This is why the bounds are held as int64_t.
constexpr QuantizedBounds kQuantizedBounds[] = {
    {OperandType::TENSOR_INT32, INT64_C(-2147483648), INT64_C(2147483648), true},
    {OperandType::TENSOR_QUANT8, 0, 255, false},
    {OperandType::TENSOR_QUANT16_SYMM, -32768, 32767, false},
    {OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL, -128, 127, false},
    {OperandType::TENSOR_QUANT8_SYMM, -128, 127, false},
    {OperandType::TENSOR_QUANT8_SIGNED, -128, 127, false},
    {OperandType::TENSOR_QUANT16_ASYMM, 0, 65535, false},
};

// Gives the real value at one end of the operand's range. For TENSOR_QUANT8 with scale 0.5 and
// zero point 10, the minimum is (0 - 10) * 0.5 = -5 and the maximum is (255 - 10) * 0.5 = 122.5.
float rangeBound(const OperandInfo& row, bool maximum) {
  for (const QuantizedBounds& bounds : kQuantizedBounds) {
    if (bounds.type != row.type) continue;
    // The zero point is left out here, so the two ends are exactly -scale * 2^31 and +scale *
    // 2^31.
    if (bounds.symmetricAccumulator)
      return row.scale * static_cast<float>(maximum ? bounds.high : bounds.low);
    return realValue(row.scale, maximum ? bounds.high : bounds.low, row.zeroPoint);
  }
  // For a type without a row the minimum is 0 and the maximum is scale * 2^32; the zero point
  // plays no part.
  return maximum ? row.scale * 4294967296.0f : 0.0f;
}

// The fold streams the parts from left to right into one string, so numbers and text can be mixed
// in a message.
template <typename... Parts>
std::string textOf(const Parts&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  return text.str();
}

// Why a row's quantization cannot describe its values (empty when it can): a scale that is
// not a positive finite number, or a zero point outside the values the type holds. TENSOR_INT32
// may carry scale 0 (no quantization, or a per-channel bias).
std::string quantizationProblem(const OperandInfo& row) {
  // Every operand of every model passes through here: a text is made only for a problem.
  auto usableScale = [](float scale) { return std::isfinite(scale) && scale > 0.0f; };
  for (const QuantizedBounds& bounds : kQuantizedBounds) {
    if (bounds.type != row.type) continue;
    // Zero is accepted here but not for the other ranged types. Both outcomes return at once, so
    // the zero point of a TENSOR_INT32 row is not checked.
    if (bounds.symmetricAccumulator) {
      if (std::isfinite(row.scale) && row.scale >= 0.0f) return {};
      return textOf("scale ", row.scale, " is not a finite non-negative number");
    }
    // The values of this type are read with one scale per channel, so the row's single scale is
    // not judged. The zero point still goes through the check below.
    if (row.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL) {
      if (row.channelScales.empty()) return "it has no channel scales";
      // The first bad channel decides the message. NaN and infinity fail isfinite, zero and
      // negative scales fail the comparison.
      for (size_t c = 0; c < row.channelScales.size(); ++c) {
        if (usableScale(row.channelScales[c])) continue;
        return textOf("channel scale ", c, " is ", row.channelScales[c],
                      ", not a positive finite number");
      }
    } else if (!usableScale(row.scale)) {
      return textOf("scale ", row.scale, " is not a positive finite number");
    }
    // Both ends are allowed: a TENSOR_QUANT8 zero point of 0 or 255 passes, while -1 and 256 are
    // refused.
    if (row.zeroPoint < bounds.low || row.zeroPoint > bounds.high) {
      return textOf("zero point ", row.zeroPoint, " lies outside ", bounds.low, "..", bounds.high);
    }
    return {};
  }
  // A type without a row in the table has no quantization rule to break, so whatever scale and
  // zero point it carries is accepted.
  return {};
}

// Element size of a node output that carries the operand: the row's own for custom bytes
// (an OEM LSTM re-labels them), the type's otherwise.
uint32_t outputElementSize(const OperandInfo& row) {
  return row.type == OperandType::TENSOR_CUSTOM_BYTE ? row.elementSize : getSize(row.type);
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------

OsprinModel::OsprinModel(IGraph* graph) {
  // Zero stands for "no DSP graph yet"; the destructor and clearModel tear down only a non-zero
  // id.
  mGraphId = 0;
  nnLib = Controller::getInstance().getNnLib();
  votingToken = nnLib ? nnLib->generateVotingToken() : 0;
  // Throwing here means no OsprinModel exists without the library, so later methods can use nnLib
  // without checking it first.
  if (!nnLib) {
    LOG(ERROR) << "NnLib is null";
    throw std::runtime_error("OsprinModel constructor fails");
  }
  if (graph == nullptr) return;  // nothing to translate: an empty table

  std::vector<IBuffer*> graphBuffers;
  for (size_t i = 0; i < graph->getNumBuffers(); ++i)
    graphBuffers.push_back(graph->getBuffer(i).buffer);
  std::vector<IOperation*> graphOperations;
  for (size_t i = 0; i < graph->getNumOperations(); ++i)
    graphOperations.push_back(graph->getOperation(i));
  std::vector<uint64_t> inputs;
  for (size_t i = 0; i < graph->getNumInputs(); ++i) inputs.push_back(graph->getInput(i));
  std::vector<uint64_t> outputs;
  for (size_t i = 0; i < graph->getNumOutputs(); ++i) outputs.push_back(graph->getOutput(i));

  // The property is read once per model, so a later change of it does not affect a model that
  // already exists.
  const std::string perf = android::base::GetProperty("debug.tessel.perfinfo", "");
  perfInfoEnabled = perf == "1" || perf == "on";

  buffers = std::move(graphBuffers);
  operations = std::move(graphOperations);
  graphInputs = std::move(inputs);
  graphOutputs = std::move(outputs);

  operands.resize(graph->getNumOperands());
  for (size_t i = 0; i < operands.size(); ++i) {
    IOperand* operand = graph->getOperand(i);
    // A null operand leaves its default row in place. The rows therefore keep the host's
    // numbering, on which the graph input, graph output and operation indexes depend.
    if (operand != nullptr) operands[i] = readOperand(operand, static_cast<uint32_t>(i));
  }
  // This must follow the loop above and the moves before it: the screening reads the rows, the
  // graph inputs and outputs, and the operations.
  screenQuantization();
  outputShapeFlags.clear();
}

// Every operand that carries values must say how to read them; an omitted optional operand
// (no data, no producer, not a graph input or output) carries none.
void OsprinModel::screenQuantization() {
  // One flag per row. The index checks below skip numbers outside the table, which
  // graphOperandsValid and operationOperandsValid refuse later with a message.
  std::vector<bool> carriesValues(operands.size(), false);
  for (uint64_t index : graphInputs)
    if (index < operands.size()) carriesValues[index] = true;
  for (uint64_t index : graphOutputs)
    if (index < operands.size()) carriesValues[index] = true;
  for (IOperation* operation : operations) {
    if (operation == nullptr) continue;
    for (uint32_t i = 0; i < operation->getNumOutputs(); ++i) {
      const uint32_t index = operation->getOutput(i);
      if (index < operands.size()) carriesValues[index] = true;
    }
  }
  for (size_t i = 0; i < operands.size(); ++i) {
    // A constant has no producer but does have a buffer, so its data alone is enough to have it
    // checked.
    if (!carriesValues[i] && operands[i].buffer == nullptr) continue;
    const std::string problem = quantizationProblem(operands[i]);
    // A reason that readOperand already stored, such as too high a rank, is kept and not replaced.
    // Construction itself still succeeds; the model is refused later, when operandUsable is asked
    // about the row.
    if (!problem.empty() && unusableOperands.count(static_cast<uint32_t>(i)) == 0) {
      unusableOperands[static_cast<uint32_t>(i)] = "its " + problem;
    }
  }
}

// Looks the index up among the recorded problems and logs the reason. An index outside the table
// has no entry and counts as usable, so callers compare it with operands.size() first.
bool OsprinModel::operandUsable(uint32_t index) const {
  auto it = unusableOperands.find(index);
  if (it == unusableOperands.end()) return true;
  KREO_LOG_AT(DEBUG) << "Error: operand " << index << " cannot be used: " << it->second;
  return false;
}

// Copies one host operand into a table row. The data itself is not copied: the row keeps the
// host's pointer, so that memory must stay valid for as long as the row's buffer is read.
OperandInfo OsprinModel::readOperand(IOperand* operand, uint32_t index) {
  OperandInfo row;
  row.type = operand->getType();
  OperandQuantization quantization = operand->getQuantization();
  // Without usable quantization the row keeps its default scale and zero point, and
  // screenQuantization then decides whether the type can live with them.
  if (quantization.status == 0 && quantization.quantization != nullptr) {
    row.scale = quantization.quantization->getScale();
    row.zeroPoint = quantization.quantization->getZeroPoint();
    if (row.type == OperandType::TENSOR_QUANT8_SYMM_PER_CHANNEL)
      row.channelScales = quantization.quantization->getChannelScales();
  }
  const uint32_t rank = operand->getNumDimensions();
  // A rank no DSP tensor can have is not read: the host would make us read every extent.
  if (rank > kMaxOperandRank) {
    unusableOperands[index] = "its rank " + std::to_string(rank) + " is more than the " +
                              std::to_string(kMaxOperandRank) + " extents a DSP tensor can have";
    // The row returned here has a type, quantization and element size, but no extents and no
    // buffer. The recorded reason keeps it from being used when the graph is built.
    row.elementSize = getSize(row.type);
    return row;
  }
  row.dimensions.reserve(rank);
  row.originalDimensions.reserve(rank);
  // Two shapes are kept side by side: the current extents, which describeTensor reads, and the
  // original ones, in which a first extent of 0 marks an unknown batch.
  for (uint32_t j = 0; j < rank; ++j) {
    row.dimensions.push_back(operand->getDimension(j));
    row.originalDimensions.push_back(operand->getOriginalDimension(j));
  }
  if (operand->getData().status == 0) {
    OperandData data = operand->getData();
    row.buffer = static_cast<const uint8_t*>(data.data);
    // A null pointer forces the length to 0, so the row never claims bytes that it cannot point
    // to.
    row.length = data.data != nullptr ? data.length : 0;
  }
  row.elementSize = getSize(row.type);
  return row;
}

OsprinModel::~OsprinModel() {
  if (nnLib) {
    nnLib->releaseVotingToken(votingToken);
    nnLib->asyncVote(votingToken, VotingThread::DOWN);
  }
  resetDspReferences();
  if (mGraphId != 0 && nnLib) nnLib->teardown(mGraphId);
}

// References name nodes of one particular DSP graph and mean nothing after its teardown. Types,
// shapes, quantization and buffers come from the host and are left alone.
void OsprinModel::resetDspReferences() {
  graphInputValues.clear();
  for (OperandInfo& row : operands) {
    row.osprin_input = kNoReference;
    row.minInput = kNoReference;
    row.maxInput = kNoReference;
  }
}

// Votes down and forgets the references before the graph goes away. The voting token is not
// released here; the destructor does that.
void OsprinModel::clearModel() {
  nnLib->asyncVote(votingToken, VotingThread::DOWN);
  resetDspReferences();
  if (mGraphId != 0) nnLib->teardown(mGraphId);
}

// Returns the configured batch size, or 0 when the property is absent, malformed or out of range.
// addBatchSeqConfig treats 0 as "not configured".
int OsprinModel::getMaxBatchSize() {
  const std::string text = android::base::GetProperty("debug.tessel.default_batch_size", "");
  if (text.empty()) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise make a good value look too large.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a number: "abc" leaves end at the start, and "128x" leaves it at the x.
  // Both read as not configured.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return 0;
  // On platforms where long long is wider than int, this must come before the narrowing below,
  // which could otherwise fold a huge number into the accepted range of 0 to 1024.
  if (value < INT_MIN || value > INT_MAX) return 0;
  // Taken as unsigned, a negative value is huge and so refused with the too-large ones.
  if (static_cast<uint32_t>(static_cast<int32_t>(value)) >= 1025u) return 0;
  return static_cast<int>(value);
}

// Checks the graph's edges, not the operands of its operations. The building steps call it before
// they index the table with graphInputs or graphOutputs, since those numbers come straight from
// the host.
bool OsprinModel::graphOperandsValid() const {
  for (uint64_t index : graphInputs) {
    if (index >= operands.size()) {
      KREO_LOG_FAILED(DEBUG, index, <, operands.size()) << "graph input is not an operand";
      return false;
    }
    if (!operandUsable(static_cast<uint32_t>(index))) return false;
  }
  for (uint64_t index : graphOutputs) {
    if (index >= operands.size()) {
      KREO_LOG_FAILED(DEBUG, index, <, operands.size()) << "graph output is not an operand";
      return false;
    }
    if (!operandUsable(static_cast<uint32_t>(index))) return false;
  }
  return true;
}

// The axis a configured batch runs along: the first extent of an operand whose batch is
// unknown, counted in the right-aligned 4-D layout; -1 for an operand with a known batch.
static int32_t batchAxis(const OperandInfo& row) {
  const std::vector<uint32_t>& dims = row.originalDimensions;
  if (dims.empty() || dims[0] != 0) return -1;
  // A shape {0, 224, 224, 3} gives axis 0. A shape {0, 128} sits as {1, 1, 0, 128} in the 4-D
  // layout, so its batch is on axis 2.
  return 4 - static_cast<int32_t>(dims.size());
}

bool OsprinModel::buildGraph() {
  // The table is scanned once for signed 8-bit rows and the answer is held for the length of the
  // build.
  signedRowsWhileBuilding =
      std::any_of(operands.begin(), operands.end(), [](const OperandInfo& row) {
        return row.type == OperandType::TENSOR_QUANT8_SIGNED;
      });
  // The order matters and the first failure stops the chain. The batch step sets batchSize, which
  // getDimensions puts in place of unknown batches. The inputs must have node references before
  // operations use them, and the outputs collect what the operations left in the rows.
  const bool built = operationPreProcess() && addBatchSeqConfig() && addInputs() &&
                     addOperations() && addOutputs();
  // Reached on failure as well as success, so the stored answer does not outlive the build it was
  // made for.
  signedRowsWhileBuilding.reset();
  return built;
}

bool OsprinModel::addBatchSeqConfig() {
  // Must come first, because the loops below index the table with graphInputs and graphOutputs
  // unchecked.
  if (!graphOperandsValid()) return false;
  std::vector<int32_t> inputAxes(graphInputs.size(), -1);
  std::vector<int32_t> outputAxes(graphOutputs.size(), -1);
  for (size_t i = 0; i < graphInputs.size(); ++i)
    inputAxes[i] = batchAxis(operands[graphInputs[i]]);
  // With a known batch on each input, or with no inputs, there is nothing to configure: no node is
  // added and batchSize keeps its value.
  if (std::all_of(inputAxes.begin(), inputAxes.end(), [](int32_t axis) { return axis == -1; }))
    return true;
  for (size_t j = 0; j < graphOutputs.size(); ++j)
    outputAxes[j] = batchAxis(operands[graphOutputs[j]]);

  const int configured = getMaxBatchSize();
  int size = 0;
  // A configured size also becomes the shared default. If one model is built with the property at
  // 32, a later model built without it gets 32 too; before any such choice the default is 64.
  if (configured != 0) {
    lastBatchSize = configured;
    size = configured;
  } else {
    // The comparison is for equality, so a count above the trigger uses the shared size just as
    // one below it does. The 128 is not stored in lastBatchSize.
    size = lstmOpCount == lstmBatchTrigger ? 128 : lastBatchSize.load();
  }
  batchSize = static_cast<uint32_t>(size);

  // The constant is handed over as raw bytes, so the value is first placed in a variable that is
  // exactly 32 bits wide.
  const int32_t batchValue = size;
  osprin_nn_input batch = createTensorInternal(
      1, 1, 1, 1, reinterpret_cast<const uint8_t*>(&batchValue), sizeof(batchValue));
  // One int32 per graph input, in graph order, laid along the depth. Three inputs of which the
  // second has a known batch could give {0, -1, 0}, a 1x1x1x3 tensor of 12 bytes.
  osprin_nn_input inAxes = createTensorInternal(1, 1, 1, static_cast<uint32_t>(inputAxes.size()),
                                                reinterpret_cast<const uint8_t*>(inputAxes.data()),
                                                inputAxes.size() * sizeof(int32_t));
  osprin_nn_input outAxes = createTensorInternal(
      1, 1, 1, static_cast<uint32_t>(outputAxes.size()),
      reinterpret_cast<const uint8_t*>(outputAxes.data()), outputAxes.size() * sizeof(int32_t));
  const uint32_t node =
      addOperationInternal(OP_BatchSeqConfig, NN_PAD_NA, {batch, inAxes, outAxes}, {});
  // A node id of 0 means that the append failed.
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding OP_BatchSeqConfig";
    return false;
  }
  return true;
}

bool OsprinModel::addInputs() {
  if (graphInputs.empty()) return true;
  if (!graphOperandsValid()) return false;
  std::vector<osprin_nn_output> outputs;
  // Output j of the input node belongs to graphInputs[j]. The host's order must be kept, because
  // the references below are built from that position.
  for (uint64_t index : graphInputs) {
    const OperandInfo& row = operands[index];
    outputs.push_back(make_osprin_nn_output(getOriginalDimensions(row), outputElementSize(row)));
  }
  const uint32_t node = addOperationInternal(OP_INPUT, NN_PAD_NA, {}, outputs);
  if (node == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, node) << "Error adding input operation";
    return false;
  }
  const osprin_nn_output range = rangeDescriptor();
  for (size_t j = 0; j < graphInputs.size(); ++j) {
    const uint32_t k = static_cast<uint32_t>(graphInputs[j]);
    const osprin_nn_input fed{node, static_cast<uint32_t>(j)};
    // These are copies of the references in the row. The two constants describe the declared range
    // and are made on first request, for inputs of any type.
    const osprin_nn_input minimum = getQuantizationMin(k);
    const osprin_nn_input maximum = getQuantizationMax(k);
    if (operands[k].type != OperandType::TENSOR_QUANT8_SIGNED) {
      operands[k].osprin_input = fed;
      // Kept apart from the row because a lowering may change the row's reference later;
      // addOutputs reads this entry when an operand is both a graph input and a graph output.
      graphInputValues[k] = {fed, minimum, maximum};
      continue;
    }
    // The DSP works on unsigned 8-bit values: a signed input enters through a cast that keeps
    // its real range.
    const osprin_nn_output data = make_osprin_nn_output(getOriginalDimensions(operands[k]), 1);
    const uint32_t new_node = addOperationInternal(OP_CastSignedToUnsigned8, NN_PAD_NA,
                                                   {fed, minimum, maximum}, {data, range, range});
    if (new_node == 0) {
      KREO_LOG_FAILED(DEBUG, 0, !=, new_node)
          << "Error adding quantized cast int8 to uint8 operation";
      return false;
    }
    // From here on operations see the unsigned output of the cast instead of the raw input. The
    // range stays with the declared minimum and maximum constants, not with outputs 1 and 2 of the
    // cast.
    operands[k].osprin_input = {new_node, 0};
    graphInputValues[k] = {osprin_nn_input{new_node, 0}, minimum, maximum};
  }
  return true;
}

// Checks an operation before addOperations reads its operand types. An operation without outputs
// passes, but one without inputs does not, since input 0 is needed to choose the prepare function.
bool OsprinModel::operationOperandsValid(IOperation* operation) const {
  if (operation == nullptr) {
    KREO_LOG_AT(DEBUG) << "Error: the host gave no operation";
    return false;
  }
  const uint32_t numInputs = operation->getNumInputs();
  if (numInputs == 0) {
    KREO_LOG_FAILED(DEBUG, numInputs, >, 0) << "Error: operation has no inputs";
    return false;
  }
  for (uint32_t i = 0; i < numInputs; ++i) {
    const uint32_t index = operation->getInput(i);
    if (index >= operands.size()) {
      KREO_LOG_FAILED(DEBUG, index, <, operands.size())
          << "Error: operation input " << i << " is not an operand";
      return false;
    }
    if (!operandUsable(index)) return false;
  }
  const uint32_t numOutputs = operation->getNumOutputs();
  for (uint32_t i = 0; i < numOutputs; ++i) {
    const uint32_t index = operation->getOutput(i);
    if (index >= operands.size()) {
      KREO_LOG_FAILED(DEBUG, index, <, operands.size())
          << "Error: operation output " << i << " is not an operand";
      return false;
    }
    if (!operandUsable(index)) return false;
  }
  return true;
}

bool OsprinModel::addOperations() {
  for (size_t index = 0; index < operations.size(); ++index) {
    IOperation* operation = operations[index];
    if (!operationOperandsValid(operation)) return false;
    const OperationType type = operation->getType();
    // The prepare function is chosen by the operation type together with the type of one operand.
    // That is normally input 0; OEM operations are keyed by input 1 and so need at least two
    // inputs.
    uint32_t keyOperand = operation->getInput(0);
    if (isOemOperation(type)) {
      if (operation->getNumInputs() < 2) {
        KREO_LOG_FAILED(DEBUG, operation->getNumInputs(), >=, 2)
            << "Need at least 2 inputs for OEM op";
        return false;
      }
      keyOperand = operation->getInput(1);
    }
    const OperationPrepareTable& table = getOperationPrepareTable();
    auto entry = table.find(OperationKey{type, operands[keyOperand].type});
    if (entry == table.end()) {
      KREO_LOG_AT(DEBUG) << "Operation not found";
      return false;
    }
    // The prepare functions take plain index lists. operationOperandsValid has already checked
    // that each index lies inside the table and is usable.
    std::vector<uint32_t> ins;
    for (uint32_t i = 0; i < operation->getNumInputs(); ++i) ins.push_back(operation->getInput(i));
    std::vector<uint32_t> outs;
    for (uint32_t i = 0; i < operation->getNumOutputs(); ++i)
      outs.push_back(operation->getOutput(i));
    // Taken before the prepare function runs, because that function advances lastNodeId as it
    // appends nodes.
    const uint32_t firstNode = lastNodeId + 1;
    if (!entry->second(ins, outs, this)) {
      KREO_LOG_AT(DEBUG) << "error adding operation";
      return false;
    }
    // Which nodes each host operation became: a host's profile and graph view attribute
    // the DSP's per-node figures to its own operations with it. Node ids are appended in
    // order, so the operation's nodes are exactly this range.
    if (lastNodeId < firstNode) {
      // lastNodeId did not move. With 12 nodes before the call, firstNode is 13 and lastNodeId is
      // still 12.
      LOG(VERBOSE) << "OsprinModel::addOperations: operation " << index << " appended no node";
    } else {
      LOG(VERBOSE) << "OsprinModel::addOperations: operation " << index << " appended nodes "
                   << firstNode << " to " << lastNodeId;
    }
  }
  return true;
}

// The output node takes 8-bit outputs in the host's declared range: the DSP's own range of
// the last node may differ, so the value is brought back through float into that range.
osprin_nn_input OsprinModel::requantizeToDeclaredRange(uint32_t k) {
  const OperandInfo& row = operands[k];
  const std::vector<uint32_t> d = getOriginalDimensions(row);
  const osprin_nn_output range = rangeDescriptor();
  const osprin_nn_output data = make_osprin_nn_output(d, 1);
  // The first half of the round trip: the value and its actual range become floats of 4 bytes per
  // element, which no longer depend on the DSP's own range.
  const uint32_t dequantize =
      addOperationInternal(OP_Dequantize, NN_PAD_NA, {row.osprin_input, row.minInput, row.maxInput},
                           {make_osprin_nn_output(d, 4)}, true);
  const bool isSigned = row.type == OperandType::TENSOR_QUANT8_SIGNED;
  // The declared range in real numbers. A signed row with scale 0.5 and zero point 0 gives -64 to
  // 63.5, the same as an unsigned row with scale 0.5 and zero point 128.
  const float low = realValue(row.scale, isSigned ? -128 : 0, row.zeroPoint);
  const float high = realValue(row.scale, isSigned ? 127 : 255, row.zeroPoint);
  const osprin_nn_input lo =
      createTensorInternal(1, 1, 1, 1, reinterpret_cast<const uint8_t*>(&low), 4);
  const osprin_nn_input hi =
      createTensorInternal(1, 1, 1, 1, reinterpret_cast<const uint8_t*>(&high), 4);
  const uint32_t quantize = addOperationInternal(OP_Quantize, NN_PAD_NA, {{dequantize, 0}, lo, hi},
                                                 {data, range, range}, true);
  // An unsigned output is finished here. A signed one needs one more cast, fed with the data,
  // minimum and maximum that the quantize node delivers as outputs 0, 1 and 2.
  if (!isSigned) return {quantize, 0};
  const uint32_t cast = addOperationInternal(OP_CastUnsignedToSigned8, NN_PAD_NA,
                                             {{quantize, 0}, {quantize, 1}, {quantize, 2}},
                                             {data, range, range}, true);
  return {cast, 0};
}

bool OsprinModel::addOutputs() {
  if (!graphOperandsValid()) return false;
  std::vector<osprin_nn_input> collected;
  for (uint64_t index : graphOutputs) {
    const uint32_t k = static_cast<uint32_t>(index);
    // An output that is a graph input gives the input's value as the input node delivers it,
    // in its declared range: a lowering may since have pointed the operand at a re-laid copy.
    auto input = graphInputValues.find(k);
    if (input != graphInputValues.end()) {
      // The range references are restored along with the data, since the three only make sense
      // together.
      operands[k].osprin_input = input->second[0];
      operands[k].minInput = input->second[1];
      operands[k].maxInput = input->second[2];
    }
    const bool fromInput = input != graphInputValues.end();
    const OperandInfo& operand = operands[k];
    // An empty reference means that no input, operation or constant has given this operand a
    // value, so the output node would have nothing to take.
    if (isEmpty(operand.osprin_input)) {
      KREO_LOG_FAILED(DEBUG, operand.osprin_input, !=, osprin_nn_input{})
          << "output operand has not been registered";
      return false;
    }
    const bool quant8 = operand.type == OperandType::TENSOR_QUANT8 ||
                        operand.type == OperandType::TENSOR_QUANT8_SIGNED;
    // A graph input already arrives in its declared range and skips the round trip through float.
    // If it is signed it still takes the next branch, because its stored reference points at
    // unsigned data.
    if (quant8 && operand.requantizeOutput && !fromInput) {
      collected.push_back(requantizeToDeclaredRange(k));
    } else if (operand.type == OperandType::TENSOR_QUANT8_SIGNED) {
      // The range already fits, so only the representation changes, from the unsigned values used
      // inside the graph back to the signed ones the host expects.
      const osprin_nn_output range = rangeDescriptor();
      const osprin_nn_output data = make_osprin_nn_output(getOriginalDimensions(operand), 1);
      const uint32_t cast = addOperationInternal(
          OP_CastUnsignedToSigned8, NN_PAD_NA,
          {operand.osprin_input, operand.minInput, operand.maxInput}, {data, range, range});
      if (cast == 0) {
        KREO_LOG_FAILED(DEBUG, 0, !=, cast)
            << "Error adding quantized cast int8 to uint8 operation";
        return false;
      }
      collected.push_back({cast, 0});
    } else {
      collected.push_back(operand.osprin_input);
    }
  }
  // The output node comes last and takes the collected values in the order of graphOutputs. It has
  // no outputs of its own.
  if (!addBasicOperation(OP_OUTPUT, NN_PAD_NA, collected, {})) {
    KREO_LOG_AT(DEBUG) << "Error adding output operation";
    return false;
  }
  return true;
}

// ---- Operand table readers -------------------------------------------------------------------

Shape OsprinModel::getShape(uint32_t index) const {
  // An index outside the table gives a default Shape. The extents are the original ones, so an
  // unknown batch still shows as 0 here, whereas getDimensions would replace it.
  Shape shape;
  if (!isValidOperand(index)) return shape;
  const OperandInfo& row = operands[index];
  shape.type = row.type;
  shape.dimensions = row.originalDimensions;
  shape.scale = row.scale;
  shape.offset = row.zeroPoint;
  return shape;
}

// Writes back the fields that getShape reads; the current extents, buffer and element size stay.
// Range constants already made for the row are kept too, so a new scale or offset has to be set
// before getQuantizationMin or getQuantizationMax is first called.
void OsprinModel::setShape(uint32_t index, const Shape& shape) {
  if (!isValidOperand(index)) return;
  OperandInfo& row = operands[index];
  row.type = shape.type;
  row.originalDimensions = shape.dimensions;
  row.scale = shape.scale;
  row.zeroPoint = shape.offset;
}

std::vector<uint32_t> OsprinModel::getDimensions(const OperandInfo& info, bool original) const {
  std::vector<uint32_t> dims = original ? info.originalDimensions : info.dimensions;
  // The last extent of custom bytes counts bytes, and callers want elements: 40 bytes with an
  // element size of 4 become 10. An element size of 0 gives 0 instead of dividing by it.
  if (info.type == OperandType::TENSOR_CUSTOM_BYTE && !dims.empty())
    dims.back() = info.elementSize == 0 ? 0 : dims.back() / info.elementSize;
  // Works on the copy, so the row keeps its 0 and batchAxis can still recognise the unknown batch.
  if (!dims.empty() && dims[0] == 0) dims[0] = batchSize;
  return dims;
}

template <typename T>
std::vector<T> OsprinModel::getTensorValues(uint32_t index) const {
  if (!isValidOperand(index) || operands[index].buffer == nullptr) return {};
  const OperandInfo& row = operands[index];
  // Only whole values are returned: 10 bytes read as int give 2 values, and the last 2 bytes are
  // dropped.
  std::vector<T> values(row.length / sizeof(T));
  // Copying bytes works whatever the alignment of the host's buffer, which reading through a T
  // pointer would not.
  if (!values.empty()) std::memcpy(values.data(), row.buffer, values.size() * sizeof(T));
  return values;
}

// The template's body lives in this .cpp, so other sources can link only against the types
// instantiated here. A new element type needs its own line.
template std::vector<int> OsprinModel::getTensorValues<int>(uint32_t) const;
template std::vector<signed char> OsprinModel::getTensorValues<signed char>(uint32_t) const;
template std::vector<unsigned char> OsprinModel::getTensorValues<unsigned char>(uint32_t) const;
template std::vector<float> OsprinModel::getTensorValues<float>(uint32_t) const;
template std::vector<int16_t> OsprinModel::getTensorValues<int16_t>(uint32_t) const;
template std::vector<uint16_t> OsprinModel::getTensorValues<uint16_t>(uint32_t) const;
template std::vector<uint32_t> OsprinModel::getTensorValues<uint32_t>(uint32_t) const;

bool OsprinModel::isInput(uint32_t index) const {
  return std::find(graphInputs.begin(), graphInputs.end(), index) != graphInputs.end();
}

// True for whatever is not an edge of the graph, which includes values passed between operations.
// Use fromConstNode to ask whether the data really comes from a constant node.
bool OsprinModel::isConstant(uint32_t index) const {
  return !isInput(index) &&
         std::find(graphOutputs.begin(), graphOutputs.end(), index) == graphOutputs.end();
}

bool OsprinModel::fromConstNode(uint32_t index) const {
  return isValidOperand(index) && isConstNode(operands[index].osprin_input.src_id);
}

// Finds the first row that carries the reference, or returns operands.size() when none does. An
// empty reference matches the first row that has no node yet, so callers should pass a real one.
uint32_t OsprinModel::getOperand(osprin_nn_input ref) const {
  for (size_t i = 0; i < operands.size(); ++i) {
    const osprin_nn_input& carried = operands[i].osprin_input;
    if (carried.src_id == ref.src_id && carried.output_idx == ref.output_idx) {
      return static_cast<uint32_t>(i);
    }
  }
  return static_cast<uint32_t>(operands.size());
}

// Does the lookup of getOperand for many references in one pass over the table, for constants
// only. The caller provides room for refs.size() entries in rows; an entry without a match is set
// to operands.size().
void OsprinModel::constantCarriers(const std::vector<osprin_nn_input>& refs,
                                   uint32_t* rows) const {
  const uint32_t none = static_cast<uint32_t>(operands.size());
  // Counts the constant references still without a row, so the scan can stop as soon as the last
  // one is found.
  size_t pending = 0;
  for (size_t j = 0; j < refs.size(); ++j) {
    rows[j] = none;
    if (isConstNode(refs[j].src_id)) ++pending;
  }
  for (uint32_t i = 0; i < none && pending != 0; ++i) {
    const osprin_nn_input& carried = operands[i].osprin_input;
    if (!isConstNode(carried.src_id)) continue;
    for (size_t j = 0; j < refs.size(); ++j) {
      // A filled entry is skipped, so the lowest row wins when several carry the same constant.
      // The inner loop does not stop at a match, so a reference listed twice gets its row in both
      // places.
      if (rows[j] != none || carried.src_id != refs[j].src_id ||
          carried.output_idx != refs[j].output_idx) {
        continue;
      }
      rows[j] = i;
      --pending;
    }
  }
}

// An activation or padding code without data reads as 0: no activation, no padding.
static int32_t readCode(const OsprinModel& model, uint32_t index) {
  int32_t code = 0;
  model.readScalar(index, &code);
  return code;
}

op_type_enum OsprinModel::getFloatActivation(uint32_t index) const {
  return getFloatActivationFunction(readCode(*this, index));
}

op_type_enum OsprinModel::getQuantizedActivation(uint32_t index) const {
  return getQuantizedActivationFunction(readCode(*this, index));
}

osprin_nn_padding_type OsprinModel::getPadding(uint32_t index) const {
  const int32_t code = readCode(*this, index);
  if (code == 1) return NN_PAD_SAME;
  if (code == 2) return NN_PAD_VALID;
  // Any other code, including the 0 of an operand without data, means that no padding is given.
  return NN_PAD_NA;
}

// ---- Constant nodes --------------------------------------------------------------------------

osprin_nn_input OsprinModel::createTensorInternal(uint32_t batches, uint32_t height, uint32_t width,
                                                  uint32_t depth, const uint8_t* data,
                                                  uint64_t length) {
  // The library takes the length as 32 bits: a larger constant would arrive truncated.
  if (length > std::numeric_limits<uint32_t>::max()) {
    KREO_LOG_FAILED(DEBUG, length, <=, std::numeric_limits<uint32_t>::max())
        << "Error: constant is too large for the DSP";
    return kNoReference;
  }
  // The number is used up even if the append then fails, so an id is not handed out twice.
  const uint32_t id = ++lastNodeId;
  int status = 0;
  // While a recording is set, the constant goes to it and not to the library. The status stays 0,
  // and the id and the bookkeeping below are the same on both paths.
  if (recording != nullptr) {
    recording->constant(id, batches, height, width, depth, data, static_cast<uint32_t>(length));
  } else {
    status = nnLib->append_const_node(mGraphId, id, batches, height, width, depth, data,
                                      static_cast<uint32_t>(length));
  }
  if (status != 0) {
    KREO_LOG_AT(DEBUG) << "Failed to create tensor";
    return kNoReference;
  }
  // The vector is indexed by node id and grows only for constants; operation nodes in between read
  // as false. With 5 entries and id 7 it grows to 8, and 5 and 6 stay false.
  if (id >= constNodes.size()) constNodes.resize(id + 1, false);
  constNodes[id] = true;
  return {id, 0};
}

osprin_nn_input OsprinModel::createShape(uint32_t batches, uint32_t height, uint32_t width,
                                         uint32_t depth) {
  // A shape node is asked for its extents, not its contents. The four bytes are filler and do not
  // grow with the extents passed in.
  static const uint8_t kZeros[4] = {0, 0, 0, 0};
  return createTensorInternal(batches, height, width, depth, kZeros, sizeof(kZeros));
}

osprin_nn_input OsprinModel::createFloatConstant(float value) {
  return createTensorInternal(1, 1, 1, 1, reinterpret_cast<const uint8_t*>(&value), sizeof(value));
}

// Turns a quantized integer into a constant holding its real value: scale 0.5, zero point 10 and
// value 20 give 5.0. Each call appends a new node, unlike the cached range constants below.
osprin_nn_input OsprinModel::createQuantizationValue(uint32_t index, int value) {
  if (!isValidOperand(index)) return kNoReference;
  return createFloatConstant(realValue(operands[index].scale, value, operands[index].zeroPoint));
}

osprin_nn_input& OsprinModel::invalidReference() {
  noReference = kNoReference;  // a caller may have written through the last one handed out
  return noReference;
}

// The constant is made on first use and kept in the row, so later users share one node. The result
// refers to the row itself: assigning through it changes the operand's minimum. After a failed
// append the row stays empty and the next call tries again.
osprin_nn_input& OsprinModel::getQuantizationMin(uint32_t index) {
  if (!isValidOperand(index)) return invalidReference();
  OperandInfo& row = operands[index];
  if (isEmpty(row.minInput)) row.minInput = createFloatConstant(rangeBound(row, false));
  return row.minInput;
}

// Works like getQuantizationMin for the upper end, with its own cached node, so either end can be
// requested without the other.
osprin_nn_input& OsprinModel::getQuantizationMax(uint32_t index) {
  if (!isValidOperand(index)) return invalidReference();
  OperandInfo& row = operands[index];
  if (isEmpty(row.maxInput)) row.maxInput = createFloatConstant(rangeBound(row, true));
  return row.maxInput;
}

osprin_nn_input& OsprinModel::getNegativeInfinity() {
  if (isEmpty(negativeInfinity)) {
    // The IEEE 754 single-precision pattern of negative infinity: sign bit set, exponent all ones,
    // fraction zero. memcpy moves the bits into the float without breaking the aliasing rules.
    const uint32_t bits = 0xFF800000u;
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    negativeInfinity = createFloatConstant(value);
  }
  return negativeInfinity;
}

osprin_nn_input& OsprinModel::getZeroFloat() {
  if (isEmpty(zeroFloat)) zeroFloat = createFloatConstant(0.0f);
  return zeroFloat;
}

// Returns what already feeds the operand, be it an input, an operation's output or an earlier
// constant. Only a row without a reference is turned into a constant node from its buffer.
osprin_nn_input& OsprinModel::getTensor(uint32_t index) {
  if (!isValidOperand(index)) return invalidReference();
  OperandInfo& row = operands[index];
  if (isEmpty(row.osprin_input)) row.osprin_input = addOperand(index);
  return row.osprin_input;
}

osprin_nn_input OsprinModel::addOperand(uint32_t index) {
  if (!isValidOperand(index)) return kNoReference;
  OperandInfo& operand = operands[index];
  // A graph input or output gets a new constant even if it already has a reference, which is then
  // replaced. For other operands the existing reference is returned, so a constant is not appended
  // twice.
  const bool graphEdge = !isConstant(index);
  if (!graphEdge && !isEmpty(operand.osprin_input)) return operand.osprin_input;
  // The constant takes the original shape, with the batch filled in, and not the current extents
  // that describeTensor uses. An empty result means the shape does not fit the four extents of a
  // DSP tensor.
  const std::vector<uint32_t> dimensions = getAlignedDimensions(getOriginalDimensions(operand), 4);
  if (dimensions.empty()) {
    KREO_LOG_FAILED(DEBUG, 0ul, !=, dimensions.size()) << "Rank must be at most 4";
    return kNoReference;
  }
  operand.osprin_input = createTensorInternal(dimensions[0], dimensions[1], dimensions[2],
                                              dimensions[3], operand.buffer, operand.length);
  if (isEmpty(operand.osprin_input)) {
    KREO_LOG_FAILED(DEBUG, osprin_nn_input{}, !=, operand.osprin_input) << "Failed to add operand";
    return kNoReference;
  }
  return operand.osprin_input;
}

// ---- Conversions -------------------------------------------------------------------------------

osprin_nn_tensordef OsprinModel::convertToTensordef(const OperandInfo& info) const {
  // The result of describeTensor is dropped here. On failure the caller gets a record with all
  // fields zero, so code that must tell the two apart should call describeTensor itself.
  osprin_nn_tensordef record{};
  describeTensor(info, &record);
  return record;
}

bool OsprinModel::describeTensor(const OperandInfo& info, osprin_nn_tensordef* record) const {
  *record = osprin_nn_tensordef{};
  // Uses the current extents, because the record describes the buffer of an actual run. On either
  // failure the record stays zeroed and is not half filled.
  const std::vector<uint32_t> dimensions = getAlignedDimensions(getDimensions(info, false), 4);
  if (dimensions.empty()) {
    KREO_LOG_FAILED(DEBUG, 0ul, !=, dimensions.size()) << "Rank must be at most 4";
    return false;
  }
  // The record's length fields are 32 bits wide; a larger buffer cannot be described.
  if (info.length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    KREO_LOG_FAILED(DEBUG, info.length, <=, std::numeric_limits<int32_t>::max())
        << "Error: buffer is too large for the DSP";
    return false;
  }
  record->batches = dimensions[0];
  record->height = dimensions[1];
  record->width = dimensions[2];
  record->depth = dimensions[3];
  // The record's pointer type is not const, hence the cast. The record borrows the buffer and does
  // not copy it, so the buffer must outlive the record's use.
  record->data = const_cast<unsigned char*>(info.buffer);
  record->dataLen = static_cast<int32_t>(info.length);
  record->data_valid_len = static_cast<uint32_t>(info.length);
  record->unused = 0;
  return true;
}

// Returns a copy of the row with the extents, buffer and length the operand has now. The type,
// quantization, original extents and node references are taken over from info, and the table is
// not changed.
OperandInfo OsprinModel::getUpdatedOperand(IOperand* operand, const OperandInfo& info) const {
  OperandInfo updated = info;
  if (operand == nullptr) return updated;
  // One extent past the most a DSP tensor has is enough to refuse the rest unread.
  const uint32_t rank = std::min(operand->getNumDimensions(), kMaxOperandRank + 1);
  // A reported rank of 0 keeps the extents already known instead of clearing them.
  if (rank >= 1) {
    updated.dimensions.clear();
    for (uint32_t i = 0; i < rank; ++i) updated.dimensions.push_back(operand->getDimension(i));
  }
  OperandData data = operand->getData();
  updated.buffer = static_cast<const uint8_t*>(data.data);
  // As in readOperand, a null pointer comes with length 0, so a stale length cannot be paired with
  // missing data.
  updated.length = data.data != nullptr ? data.length : 0;
  return updated;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
