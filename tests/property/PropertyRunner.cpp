// The support property itself: a graph the support query accepts compiles, and two runs (the
// output buffers prefilled differently) both succeed and fill every output byte alike.
#include <string>
#include <vector>

#include "PropertyGraphs.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Recorders.h"

namespace kreo {
namespace property {

namespace {

using vorn::tessel::ResultCode;

constexpr uint8_t kFirstFill = 0x5a;
constexpr uint8_t kSecondFill = 0xa5;

std::string codeText(const char* what, ResultCode code) {
  return std::string(what) + " gave code " + std::to_string(static_cast<uint32_t>(code));
}

class Runs {
 public:
  Runs(vorn::tessel::IGraphExecutor* executor, runtime::Request& request)
      : executor_(executor), request_(request), buffers_(request.model().outputs.size()) {
    const runtime::Model& model = request.model();
    for (size_t j = 0; j < model.outputs.size(); ++j) {
      const runtime::ModelOperand& operand = model.operands[model.outputs[j]];
      sizes_.push_back(runtime::byteSize(operand.type, operand.dimensions));
    }
  }

  // One run with every output buffer prefilled with `fill`; the outputs whose extents the
  // host leaves open take what a first run reports for them.
  ResultCode run(uint8_t fill) {
    lend(fill);
    ResultCode code = execute();
    if (code == vorn::tessel::RESULT_OUTPUT_INSUFFICIENT && !resized_) {
      resized_ = true;
      for (const auto& shape : result_.shapes()) resize(shape);
      lend(fill);
      code = execute();
    }
    return code;
  }

  const std::vector<std::vector<uint8_t>>& buffers() const { return buffers_; }

 private:
  void lend(uint8_t fill) {
    for (size_t j = 0; j < buffers_.size(); ++j) {
      buffers_[j].assign(sizes_[j], fill);
      request_.lendOutputMemory(j, buffers_[j].data(), buffers_[j].size());
    }
  }
  ResultCode execute() {
    runtime::ExecuteParameters params;
    result_.clear();
    return executor_->execute(&params, &result_);
  }
  void resize(const runtime::ExecuteResult::OutputShape& shape) {
    const runtime::Model& model = request_.model();
    for (size_t j = 0; j < model.outputs.size(); ++j) {
      if (model.outputs[j] != shape.operandIndex) continue;
      std::vector<uint32_t> dims(shape.dimensions.begin(), shape.dimensions.end());
      sizes_[j] = runtime::byteSize(model.operands[model.outputs[j]].type, dims);
    }
  }

  vorn::tessel::IGraphExecutor* executor_;
  runtime::Request& request_;
  runtime::ExecuteResult result_;
  std::vector<size_t> sizes_;
  std::vector<std::vector<uint8_t>> buffers_;
  bool resized_ = false;
};

// Compiles over a request whose inputs hold `compileFill` bytes (what a lowering that wrongly
// read a graph input at compilation would bake in), then feeds the real inputs and runs twice.
struct Compiled {
  std::string failure;
  std::vector<std::vector<uint8_t>> outputs;
};

Compiled compileAndRun(vorn::tessel::IAccelerator* accelerator, const GeneratedGraph& graph,
                       uint8_t compileFill) {
  Compiled result;
  runtime::Request request(graph.model);
  for (size_t i = 0; i < graph.inputs.size(); ++i) {
    const std::vector<uint8_t> filler(graph.inputs[i].size(), compileFill);
    request.setInputBytes(i, filler.data(), filler.size());
  }
  runtime::ExecutorContext context;
  const vorn::tessel::CreateExecutorResult created =
      accelerator->createGraphExecutor(&request, &context);
  if (created.executor == nullptr) {
    result.failure = codeText("compilation", created.code);
    return result;
  }
  for (size_t i = 0; i < graph.inputs.size(); ++i) {
    request.setInputBytes(i, graph.inputs[i].data(), graph.inputs[i].size());
  }
  Runs runs(created.executor, request);
  ResultCode code = runs.run(kFirstFill);
  if (code != vorn::tessel::RESULT_SUCCESS) {
    result.failure = codeText("the first run", code);
  } else {
    result.outputs = runs.buffers();
    code = runs.run(kSecondFill);
    if (code != vorn::tessel::RESULT_SUCCESS) {
      result.failure = codeText("the second run", code);
    } else {
      for (size_t j = 0; j < result.outputs.size() && result.failure.empty(); ++j) {
        if (result.outputs[j] != runs.buffers()[j]) {
          result.failure = "output " + std::to_string(j) + " was not filled alike by two runs (" +
                           std::to_string(result.outputs[j].size()) + " bytes)";
        }
      }
    }
  }
  created.executor->release();
  return result;
}

}  // namespace

PropertyOutcome checkProperty(vorn::tessel::IAccelerator* accelerator, const GeneratedGraph& graph) {
  PropertyOutcome outcome;
  const runtime::Model& model = graph.model;
  if (model.operations.empty()) return outcome;
  {
    runtime::HostGraph host(model);
    runtime::SupportLevelRecorder levels;
    accelerator->isGraphSupported(&host, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &levels);
    if (levels.levels() != std::vector<uint32_t>(model.operations.size(), 0)) return outcome;
  }
  outcome.accepted = true;
  // Compiled twice over inputs that hold different bytes at compilation: what the graph does
  // with its real inputs cannot depend on them.
  const Compiled first = compileAndRun(accelerator, graph, 0x00);
  if (!first.failure.empty()) {
    outcome.failure = first.failure;
    return outcome;
  }
  const Compiled second = compileAndRun(accelerator, graph, 0x7f);
  if (!second.failure.empty()) {
    outcome.failure = second.failure + " (inputs held other bytes at compilation)";
  } else if (first.outputs != second.outputs) {
    outcome.failure = "the outputs depend on what the graph inputs held at compilation";
  }
  return outcome;
}

}  // namespace property
}  // namespace kreo
