// The support query: one level per host operation (0 runs on the DSP, 1 does not, 2 the
// check accepts it but an operand shape is beyond the DSP), with the output screening around
// the check table.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include <android-base/logging.h>

#include <algorithm>

#include "OsprinLog.h"
#include "OsprinModel.h"
#include "OsprinOperationsCheck.h"
#include "OsprinUtils.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

constexpr uint32_t kSupported = 0;
constexpr uint32_t kUnsupported = 1;
constexpr uint32_t kUnsupportedShape = 2;

// Operations whose outputs may legitimately have no known extent: their size depends on the
// data.
bool hasDataDependentOutputs(OperationType type) {
  return type == OperationType::DEQUANTIZE || type == OperationType::BOX_WITH_NMS_LIMIT ||
         type == OperationType::GENERATE_PROPOSALS;
}

bool allZero(const std::vector<uint32_t>& dims) {
  return std::all_of(dims.begin(), dims.end(), [](uint32_t d) { return d == 0; });
}

// Casts the up-vote when the query starts and the down-vote on every way out.
class QueryVotes {
 public:
  QueryVotes(NnLib* nnLib, uint64_t token) : nnLib(nnLib), token(token) {
    if (nnLib) nnLib->asyncVote(token, VotingThread::UP);
  }
  ~QueryVotes() {
    if (nnLib) nnLib->asyncVote(token, VotingThread::DOWN);
  }
  QueryVotes(const QueryVotes&) = delete;
  QueryVotes& operator=(const QueryVotes&) = delete;

 private:
  NnLib* nnLib;
  uint64_t token;
};

// Whether the extents align to rank 4. Only a list of more than four fails, and only then is
// the alignment (with its log line) made: the query asks this of every operand.
bool alignsToRank4(const std::vector<uint32_t>& dims) {
  return dims.size() <= 4 || !getAlignedDimensions(dims, 4).empty();
}

}  // namespace

bool OsprinModel::outputsHaveKnownExtents(IOperation* operation, OperationType type) const {
  const bool dataDependent = hasDataDependentOutputs(type);
  for (uint32_t i = 0; i < operation->getNumOutputs(); ++i) {
    const std::vector<uint32_t> dims = getDimensions(operands[operation->getOutput(i)], false);
    if (!dims.empty() && !allZero(dims)) continue;
    if (!dataDependent) return false;
  }
  if (!dataDependent) return true;
  // Only one unknown extent per output can be resolved at run time.
  for (uint32_t i = 0; i < operation->getNumOutputs(); ++i) {
    const std::vector<uint32_t> dims = getDimensions(operands[operation->getOutput(i)], false);
    if (std::count(dims.begin(), dims.end(), 0u) >= 2) return false;
  }
  return true;
}

uint32_t OsprinModel::getOperationSupportLevel(IOperation* operation) {
  QueryVotes votes(nnLib.get(), votingToken);
  // An operation naming an operand the table does not have cannot be read, let alone run.
  if (!operationOperandsValid(operation)) return kUnsupported;
  const OperationType type = operation->getType();
  uint32_t keyOperand = operation->getInput(0);
  if (static_cast<uint32_t>(type) >> 1 == 10000) {
    if (operation->getNumInputs() <= 1) return kUnsupported;
    keyOperand = operation->getInput(1);
  }
  const OperandType keyType = operands[keyOperand].type;
  if (!outputsHaveKnownExtents(operation, type)) return kUnsupported;

  const OperationCheckTable& table = getOperationCheckTable();
  auto entry = table.find(OperationKey{type, keyType});
  if (entry == table.end()) return kUnsupported;

  std::vector<uint32_t> ins(operation->getNumInputs());
  for (uint32_t i = 0; i < ins.size(); ++i) ins[i] = operation->getInput(i);
  std::vector<uint32_t> outs(operation->getNumOutputs());
  for (uint32_t i = 0; i < outs.size(); ++i) outs[i] = operation->getOutput(i);
  if (!entry->second(ins, outs, this)) return kUnsupported;
  return supportedParameters(operation) ? kSupported : kUnsupportedShape;
}

bool OsprinModel::supportedParameters(IOperation* operation) {
  if (operation == nullptr) return false;
  for (uint32_t i = 0; i < operation->getNumInputs(); ++i) {
    const uint32_t index = operation->getInput(i);
    if (!isValidOperand(index)) return false;
    const std::vector<uint32_t>& dims = operands[index].originalDimensions;
    // Only the batch may be unknown: the DSP plans every other extent ahead of the run.
    if (dims.size() >= 2 && std::find(dims.begin() + 1, dims.end(), 0u) != dims.end()) return false;
    if (!alignsToRank4(dims)) return false;
  }
  for (uint32_t i = 0; i < operation->getNumOutputs(); ++i) {
    const uint32_t index = operation->getOutput(i);
    if (!isValidOperand(index)) return false;
    if (!alignsToRank4(operands[index].originalDimensions)) return false;
  }
  return true;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
