// Prepare and execute: allocate the DSP graph, build it, have the DSP prepare it, run
// requests on it with optional deadlines, report output shapes and per-layer timing, and vote
// the DSP's power around all of it.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include <android-base/logging.h>
#include <kreo/platform/Counter.h>
#include <utils/SystemClock.h>

#include <new>
#include <string>
#include <vector>

#include "OsprinLog.h"
#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

constexpr uint32_t kDebugLevel = 0;
constexpr size_t kTextBufferSize = 16384;
constexpr size_t kNodeNameSize = 255;

// The last non-empty line of a text; "(no reason given)" when there is none.
std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\n");
  if (end == std::string::npos) return "(no reason given)";
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Moves times between the elapsed-realtime clock and the processor counter: both are read
// once, and their difference is the offset a host deadline is corrected by.
struct sensors_timeutil {
  uint64_t counterFrequency;
  uint64_t nanosPerSecond;
  int64_t offset;

  sensors_timeutil()
      : counterFrequency(::kreo::platform::readCounterFrequency()), nanosPerSecond(1000000000) {
    const int64_t realtime = android::elapsedRealtimeNano();
    const uint64_t counter = ::kreo::platform::readCounter();
    const double counterNanos = static_cast<double>(counter) * static_cast<double>(nanosPerSecond) /
                                static_cast<double>(counterFrequency);
    offset = realtime - static_cast<int64_t>(counterNanos);
  }
};

const sensors_timeutil& clockAdapter() {
  static const sensors_timeutil adapter;
  return adapter;
}

VotingThread::VoteType downVote(ExecutionPerformance perf, VotingThread::VoteType lowPower) {
  return perf == EXECUTION_PERFORMANCE_LOW_POWER ? lowPower : VotingThread::DOWN;
}

// The DSP's run-time extents of output record j in the shape of a host extent list of
// `rank` entries (the lowest dimensions of the 4-D record); empty when the rank has none.
std::vector<uint32_t> extentsOfRank(const osprin_nn_tensordef& record, size_t rank) {
  const uint32_t all[4] = {record.batches, record.height, record.width, record.depth};
  if (rank < 1 || rank > 4) return {};
  return std::vector<uint32_t>(all + (4 - rank), all + 4);
}

}  // namespace

bool OsprinModel::operationPreProcess() {
  lstmOpCount = 0;
  for (IOperation* operation : operations) {
    if (operation == nullptr) continue;
    const OperationType type = operation->getType();
    if (type == OperationType::QUANTIZED_16BIT_LSTM) {
      ++lstmOpCount;
      continue;
    }
    if (type != OperationType::OEM_LSTM) continue;
    if (operation->getNumInputs() != 6) {
      KREO_LOG_FAILED(DEBUG, 6, ==, operation->getNumInputs()) << "OEM LSTM op requires 6 inputs";
      return false;
    }
    const uint32_t input5 = operation->getInput(5);
    if (!isValidOperand(input5) || operands[input5].type != OperandType::TENSOR_CUSTOM_BYTE) {
      KREO_LOG_AT(DEBUG) << "OEM LSTM op input 5 must be in type TENSOR_CUSTOM_BYTE";
      return false;
    }
    // The cell state travels as 16-bit values inside custom-byte tensors.
    operands[input5].elementSize = 2;
    if (operation->getNumOutputs() != 4) {
      KREO_LOG_FAILED(DEBUG, 4, ==, operation->getNumOutputs()) << "OEM LSTM op requires 4 outputs";
      return false;
    }
    const uint32_t output1 = operation->getOutput(1);
    if (!isValidOperand(output1) || operands[output1].type != OperandType::TENSOR_CUSTOM_BYTE) {
      KREO_LOG_AT(DEBUG) << "OEM LSTM op output 1 must be in type TENSOR_CUSTOM_BYTE";
      return false;
    }
    operands[output1].elementSize = 2;
    const uint32_t output3 = operation->getOutput(3);
    if (!isValidOperand(output3) || operands[output3].type != OperandType::TENSOR_CUSTOM_BYTE) {
      KREO_LOG_AT(DEBUG) << "OEM LSTM op output 3 must be in type TENSOR_CUSTOM_BYTE";
      return false;
    }
    operands[output3].elementSize = 2;
    ++lstmOpCount;
  }
  return true;
}

int64_t counterClockOffset() { return clockAdapter().offset; }

bool OsprinModel::allocateGraph(int priority) {
  osprin_nn_initinfo info{};
  info.priority = priority == 0 ? 1 : (priority == 1 ? 0 : -1);
  info.reserved = 0;
  const int err = nnLib->init_with_info(&mGraphId, &info);
  if (err != 0) {
    KREO_LOG_FAILED(DEBUG, 0, ==, err) << "Osprin could not allocate new graph";
    return false;
  }
  if (mGraphId == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, mGraphId) << "Osprin could not allocate new graph";
    return false;
  }
  return true;
}

bool OsprinModel::prepare(ExecutionPerformance perf, int priority) {
  if (!allocateGraph(priority)) return false;
  nnLib->set_debug_level(mGraphId, kDebugLevel);
  nnLib->asyncVote(votingToken, VotingThread::UP);

  if (!buildGraph()) {
    nnLib->asyncVote(votingToken, downVote(perf, VotingThread::DOWN_AFTER_PREPARE));
    clearModel();
    LOG(ERROR) << "Something went wrong. Clearing the model and aborting.";
    return false;
  }
  const int prepared = nnLib->prepare(mGraphId);
  nnLib->asyncVote(votingToken, downVote(perf, VotingThread::DOWN_AFTER_PREPARE));
  LOG(VERBOSE) << "OsprinModel::prepare was " << (prepared == 0 ? "SUCCESSFUL" : "UNSUCCESSFUL");
  return prepared == 0;
}

// Records of the request's tensors, one per graph input or output, each taking the request's
// current extents and memory. False when the request cannot present one of them.
bool OsprinModel::requestRecords(IGraph* request, const std::vector<uint64_t>& indices,
                                 std::vector<osprin_nn_tensordef>* records) const {
  for (uint64_t k : indices) {
    IOperand* operand = k < request->getNumOperands() ? request->getOperand(k) : nullptr;
    if (!isValidOperand(static_cast<uint32_t>(k)) || operand == nullptr) {
      KREO_LOG_AT(ERROR) << "request has no operand " << k;
      return false;
    }
    // A tensor the DSP's record cannot describe is the request's fault, not the DSP's.
    osprin_nn_tensordef record{};
    if (!describeTensor(getUpdatedOperand(operand, operands[k]), &record)) {
      KREO_LOG_AT(ERROR) << "request operand " << k << " cannot be handed to the DSP";
      return false;
    }
    records->push_back(record);
  }
  return true;
}

ResultCode OsprinModel::execute(IGraph* request, ExecutionPerformance perf,
                                v2_0::IExecuteParameters* params) {
  nnLib->asyncVote(votingToken, VotingThread::UP);
  // Shapes belong to one run: a run that stops early must not report the last run's.
  outputShapeFlags.clear();
  std::vector<osprin_nn_tensordef> inputs;
  std::vector<osprin_nn_tensordef> outputs;
  if (request == nullptr || !requestRecords(request, graphInputs, &inputs) ||
      !requestRecords(request, graphOutputs, &outputs)) {
    nnLib->asyncVote(votingToken, VotingThread::DOWN);
    return RESULT_FAILURE;
  }

  if (perfInfoEnabled && nnLib->reset_perfinfo(mGraphId, OSPRIN_NN_PERF_RESET_EVENT) != 0) {
    nnLib->asyncVote(votingToken, VotingThread::DOWN);
    clearModel();
    LOG(ERROR) << "PERLAYERDEBUG: resetPerfInfo has non-0 return value";
    return RESULT_FAILURE;
  }

  uint64_t deadline = 0;
  if (params != nullptr) params->getParameter(0, 0, &deadline);
  osprin_nn_execute_info info{};
  int err = 0;
  if (deadline == 0) {
    err = nnLib->execute_with_info(mGraphId, inputs.data(), static_cast<uint32_t>(inputs.size()),
                                   outputs.data(), static_cast<uint32_t>(outputs.size()), &info);
  } else {
    // The DSP measures deadlines on the processor counter, in microseconds.
    const int64_t offset = counterClockOffset();
    const __int128 counterNanos = static_cast<__int128>(deadline) - offset;
    if (counterNanos < 0 || counterNanos > static_cast<__int128>(UINT64_MAX)) {
      nnLib->asyncVote(votingToken, VotingThread::DOWN);
      clearModel();
      LOG(ERROR) << "invalid timeout timestamp";
      return RESULT_FAILURE;
    }
    uint64_t deadlineUs = static_cast<uint64_t>(counterNanos) / 1000;
    const osprin_nn_execute_option option{OSPRIN_NN_OPTION_DEADLINE, &deadlineUs,
                                          sizeof(deadlineUs)};
    err = nnLib->execute_with_option(mGraphId, inputs.data(), static_cast<uint32_t>(inputs.size()),
                                     outputs.data(), static_cast<uint32_t>(outputs.size()), &info,
                                     &option, 1);
  }
  if (err != 0) {
    nnLib->asyncVote(votingToken, VotingThread::DOWN);
    // A refusal of this run's data comes with a run status: the DSP answered, and the fault
    // is the request's or the graph's, not the DSP's availability.
    if (info.result != OSPRIN_NN_RUN_OK) {
      LOG(ERROR) << "OsprinModel::execute: the DSP refused the run with status " << err << ": "
                 << lastLine(getLog());
      return RESULT_FAILURE;
    }
    return RESULT_DSP_NOT_AVAILABLE;
  }

  const uint32_t status = info.result;
  const bool successful = status == OSPRIN_NN_RUN_OK || status == OSPRIN_NN_RUN_OUTPUT_TOO_SMALL;
  if (successful) recordOutputShapes(request, status, outputs);
  LOG(DEBUG) << "OsprinModel::execute was " << (successful ? "SUCCESSFUL" : "UNSUCCESSFUL");
  // The DSP ran and refused this run's data: the host hears why, not just that it failed.
  if (!successful && status != OSPRIN_NN_RUN_DEADLINE) {
    LOG(ERROR) << "OsprinModel::execute: the DSP refused the run with status " << status << ": "
               << lastLine(getLog());
  }

  if (perfInfoEnabled && !getPerfInfo()) {
    nnLib->asyncVote(votingToken, VotingThread::DOWN);
    clearModel();
    LOG(ERROR) << "Something went wrong during getPerfInfo. Clearing the model and aborting.";
    return RESULT_FAILURE;
  }
  nnLib->asyncVote(votingToken, downVote(perf, VotingThread::DOWN_AFTER_EXECUTE));
  if (status == OSPRIN_NN_RUN_DEADLINE) return RESULT_DEADLINE;
  return successful ? RESULT_SUCCESS : RESULT_FAILURE;
}

void OsprinModel::recordOutputShapes(IGraph* request, uint32_t status,
                                     const std::vector<osprin_nn_tensordef>& outputs) {
  for (size_t j = 0; j < graphOutputs.size() && j < outputs.size(); ++j) {
    const uint64_t k = graphOutputs[j];
    const osprin_nn_tensordef& record = outputs[j];
    const bool sufficient = !(status == OSPRIN_NN_RUN_OUTPUT_TOO_SMALL && record.dataLen >= 0 &&
                              record.data_valid_len > static_cast<uint32_t>(record.dataLen));
    IOperand* operand = request->getOperand(k);
    const bool unknownBatch = operand != nullptr && operand->getDimension(0) == 0;
    if (!unknownBatch && sufficient) continue;
    outputShapeFlags[static_cast<int>(j)] = sufficient;
    std::vector<uint32_t>& dims = operands[k].dimensions;
    std::vector<uint32_t> extents = extentsOfRank(record, dims.size());
    if (extents.empty()) {
      LOG(ERROR) << "OsprinModel::execute returned output with a zero rank";
      continue;
    }
    dims = std::move(extents);
  }
}

bool OsprinModel::getPerfInfo() {
  const uint32_t capacity = lastNodeId;
  std::vector<osprin_nn_perfinfo> records;
  try {
    records.resize(capacity);
  } catch (const std::bad_alloc&) {
    LOG(ERROR) << "PERLAYERDEBUG: buffer allocation failed";
    return false;
  }
  uint32_t count = 0;
  if (nnLib->get_perfinfo(mGraphId, records.data(), capacity, &count) != 0) {
    LOG(ERROR) << "PERLAYERDEBUG: getPerfInfo has non-0 return value";
    return false;
  }
  if (count > capacity) {
    LOG(ERROR) << "PERLAYERDEBUG: Too many nodes from graph. max_nodes " << capacity << " n_nodes "
               << count;
    return false;
  }
  perfInfo.assign(capacity, 0);
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const osprin_nn_perfinfo& record = records[i];
    const uint64_t time = (static_cast<uint64_t>(record.counter_hi) << 32) | record.counter_lo;
    perfInfo[i] += time;
    uint32_t type = 0;
    nnLib->get_nodetype(mGraphId, record.node_id, &type);
    char name[kNodeNameSize] = {};
    nnLib->op_id_to_name(type, name, sizeof(name));
    name[kNodeNameSize - 1] = '\0';
    LOG(INFO) << "PERLAYERDEBUG: nodeid: " << record.node_id << "; op_name: " << name
              << "; time: " << time;
    total += time;
  }
  LOG(INFO) << "PERLAYERDEBUG: totalTimeUs: " << total;
  LOG(INFO) << "END OF PERLAYERDEBUG";
  return true;
}

// Text the library writes for the graph, up to its first zero byte.
static std::string textUpToZero(const std::vector<unsigned char>& buffer) {
  size_t end = 0;
  while (end < buffer.size() && buffer[end] != 0) ++end;
  return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string OsprinModel::getLog() {
  std::vector<unsigned char> buffer(kTextBufferSize, 0);
  const int err = nnLib->getlog(mGraphId, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (err != 0) {
    KREO_LOG_FAILED(DEBUG, 0, ==, err) << "failed getLog";
    return {};
  }
  return textUpToZero(buffer);
}

std::string OsprinModel::getGraph() {
  std::vector<unsigned char> buffer(kTextBufferSize, 0);
  const int err = nnLib->snpprint(mGraphId, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (err != 0) {
    KREO_LOG_FAILED(DEBUG, 0, ==, err) << "failed getGraph";
    return {};
  }
  return textUpToZero(buffer);
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
