// Graphs decoded from fuzzer bytes, then bent structurally (an operation rewired to read a later
// one's output, an operand written twice, a graph input listed twice or made an output, the
// outputs dropped, extents far beyond any tensor), through the runtime's model validation.
//
// The validation is checked against a second, independent reading of the same rules (running
// the graph in order on what is there), and a graph it accepts must go the whole way as a host
// takes it: a request that allocates within the limit, the support query, compilation and one
// run through the plug-in, whose code is never "DSP not available" (the DSP is there; a data
// fault is a failed run) and whose outputs that are also inputs hold the inputs' bytes.
#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzHost.h"
#include "HostGraphCodec.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Recorders.h"

namespace {

using kreo::fuzz::accelerator;
using kreo::runtime::Model;

[[noreturn]] void fail(const char* what, long value) {
  kreo::fuzz::fail("validation_fuzzer", what, value);
}

constexpr size_t kMutationBytes = 12;  // four mutations of three bytes each
// What a run may take here: tensors within the runtime's limit can still be more than a
// fuzzer's memory and time allow.
constexpr uint64_t kMostFuzzedBytes = uint64_t{16} << 20;

uint64_t largestTensorBytes(const Model& model) {
  uint64_t largest = 0;
  for (const auto& operand : model.operands) {
    largest = std::max<uint64_t>(largest, kreo::runtime::byteSize(operand.type, operand.dimensions));
  }
  return largest;
}

// One structural change, from three bytes: what, where, and with what.
void mutate(Model& model, uint8_t kind, uint8_t at, uint8_t with) {
  const size_t operations = model.operations.size();
  const uint32_t operands = static_cast<uint32_t>(model.operands.size());
  auto anOperation = [&](uint8_t byte) -> kreo::runtime::ModelOperation* {
    return operations == 0 ? nullptr : &model.operations[byte % operations];
  };
  switch (kind % 9) {
    case 0: {  // an input of one operation becomes an output of another (maybe a later one)
      kreo::runtime::ModelOperation* reader = anOperation(at);
      kreo::runtime::ModelOperation* writer = anOperation(with);
      if (reader && writer && !reader->inputs.empty() && !writer->outputs.empty()) {
        reader->inputs[with % reader->inputs.size()] = writer->outputs[at % writer->outputs.size()];
      }
      break;
    }
    case 1:  // a second writer of an operand
      if (kreo::runtime::ModelOperation* op = anOperation(at)) op->outputs.push_back(with % operands);
      break;
    case 2:  // a graph input listed twice
      if (!model.inputs.empty()) model.inputs.push_back(model.inputs[at % model.inputs.size()]);
      break;
    case 3:  // a graph input that is also a graph output
      if (!model.inputs.empty()) model.outputs.push_back(model.inputs[at % model.inputs.size()]);
      break;
    case 4:  // no outputs at all
      model.outputs.clear();
      break;
    case 5: {  // extents far beyond any tensor: overflowing, or just past the limit
      auto& operand = model.operands[at % operands];
      operand.dimensions = with % 2 ? std::vector<uint32_t>{65536, 65536, 65536, 65536}
                                    : std::vector<uint32_t>{1u << 31, 2};
      operand.originalDimensions = operand.dimensions;
      break;
    }
    case 6:  // an output listed twice
      if (!model.outputs.empty()) model.outputs.push_back(model.outputs[at % model.outputs.size()]);
      break;
    case 7:  // an operation moved to the front, ahead of what it reads
      if (operations > 1) {
        const size_t from = at % operations;
        std::rotate(model.operations.begin(), model.operations.begin() + from,
                    model.operations.begin() + from + 1);
      }
      break;
    default:  // the graph as decoded
      break;
  }
}

// The rules of Model::validate read a second way: run the operations in order over the values
// that are there. True when the graph is one a host can hand over.
bool runsAsWritten(const Model& model) {
  const size_t count = model.operands.size();
  auto valid = [&](const std::vector<uint32_t>& list) {
    return std::all_of(list.begin(), list.end(), [&](uint32_t i) { return i < count; });
  };
  if (!valid(model.inputs) || !valid(model.outputs)) return false;
  for (const auto& op : model.operations) {
    if (!valid(op.inputs) || !valid(op.outputs)) return false;
  }
  unsigned __int128 requestBytes = 0;
  for (const auto& operand : model.operands) {
    if (operand.dimensions.size() != operand.originalDimensions.size()) return false;
    if (operand.omitted && operand.data) return false;
    unsigned __int128 bytes = vorn::tessel::getSize(operand.type);
    for (uint32_t extent : operand.dimensions) {
      bytes *= extent;
      if (bytes > (unsigned __int128){1} << 64) bytes = (unsigned __int128){1} << 64;
    }
    if (bytes > (unsigned __int128){1} << 31) return false;
  }
  for (const std::vector<uint32_t>* list : {&model.inputs, &model.outputs}) {
    for (uint32_t i : *list) {
      requestBytes += kreo::runtime::byteSize(model.operands[i].type, model.operands[i].dimensions);
    }
  }
  if (requestBytes > (unsigned __int128){1} << 32) return false;
  if (model.outputs.empty()) return false;
  if (std::set<uint32_t>(model.inputs.begin(), model.inputs.end()).size() != model.inputs.size()) return false;
  if (std::set<uint32_t>(model.outputs.begin(), model.outputs.end()).size() != model.outputs.size()) return false;
  std::vector<bool> there(count, false), written(count, false);
  for (uint32_t i : model.inputs) there[i] = true;
  for (size_t i = 0; i < count; ++i) {
    if (model.operands[i].data || model.operands[i].omitted) there[i] = true;
  }
  for (const auto& op : model.operations) {
    for (uint32_t i : op.inputs) {
      if (!there[i]) return false;
    }
    for (uint32_t i : op.outputs) {
      if (there[i] || written[i]) return false;
      written[i] = true;
    }
    for (uint32_t i : op.outputs) there[i] = true;
  }
  for (uint32_t i : model.outputs) {
    const bool isInput = std::find(model.inputs.begin(), model.inputs.end(), i) != model.inputs.end();
    if (!written[i] && !isInput) return false;
  }
  return true;
}

// The whole way through the plug-in for a graph the validation accepted.
void compileAndRun(const Model& model, const std::vector<uint8_t>& inputBytes) {
  std::unique_ptr<kreo::runtime::Request> request;
  try {
    request = std::make_unique<kreo::runtime::Request>(model);
  } catch (const std::invalid_argument&) {
    fail("an accepted model gives no request", 0);
  }
  {
    kreo::runtime::HostGraph graph(model);
    kreo::runtime::SupportLevelRecorder recorder;
    accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
    if (recorder.entries().size() != model.operations.size()) fail("levels", recorder.entries().size());
  }
  kreo::fuzz::fillInputs(*request, inputBytes);
  kreo::runtime::ExecutorContext context;
  const vorn::tessel::CreateExecutorResult created =
      accelerator()->createGraphExecutor(request.get(), &context);
  if (created.executor == nullptr) {
    if (created.code != vorn::tessel::RESULT_FAILURE) fail("compile code", created.code);
    return;
  }
  kreo::runtime::ExecuteParameters params;
  kreo::runtime::ExecuteResult result;
  const vorn::tessel::ResultCode code = created.executor->execute(&params, &result);
  if (!kreo::fuzz::isRunCode(code)) fail("run code", code);
  if (code == vorn::tessel::RESULT_DSP_NOT_AVAILABLE) fail("a run reported the DSP away", code);
  if (code == vorn::tessel::RESULT_SUCCESS) {
    const std::vector<std::vector<uint8_t>> inputs = kreo::fuzz::inputValues(model, inputBytes);
    for (size_t j = 0; j < model.outputs.size(); ++j) {
      const std::optional<size_t> input = request->outputAlias(j);
      if (input && request->outputBytes(j) != inputs[*input]) {
        fail("an output that is an input does not hold the input's bytes", static_cast<long>(j));
      }
    }
  }
  created.executor->release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kreo::fuzz::startWithAccelerator("validation_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t mutations = std::min(size, kMutationBytes);
  kreo::fuzz::DecodedGraph decoded = kreo::fuzz::decodeGraph(data + mutations, size - mutations);
  Model& model = decoded.model;
  for (size_t i = 0; i + 2 < mutations; i += 3) mutate(model, data[i], data[i + 1], data[i + 2]);
  const std::string problem = model.validate();
  if (problem.find('\n') != std::string::npos) fail("a problem of more than one line", 0);
  if (problem.empty() != runsAsWritten(model)) {
    std::fprintf(stderr, "validation_fuzzer: validate says \"%s\", running it says %s\n",
                 problem.c_str(), runsAsWritten(model) ? "it runs" : "it does not");
    std::abort();
  }
  if (problem.empty() && largestTensorBytes(model) <= kMostFuzzedBytes) {
    compileAndRun(model, decoded.inputBytes);
  }
  return 0;
}
