// Host graphs decoded from fuzzer bytes go through what a host does with a graph: the support
// query, compilation, one run, saving to the cache and loading from it. The plug-in lives in
// this process (its static library) and reaches the DSP library linked beside it. Every
// answer must be a level or a code the host interface allows; anything else aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "FuzzHost.h"
#include "HostGraphCodec.h"
#include "kreo/runtime/HostGraph.h"
#include "kreo/runtime/Recorders.h"

namespace {

using kreo::fuzz::accelerator;
using vorn::tessel::ResultCode;

[[noreturn]] void fail(const char* what, long value) {
  kreo::fuzz::fail("host_graph_fuzzer", what, value);
}

void checkLevels(const kreo::runtime::SupportLevelRecorder& recorder, size_t operations) {
  if (recorder.entries().size() != operations) fail("levels reported", recorder.entries().size());
  for (size_t i = 0; i < recorder.entries().size(); ++i) {
    const auto& entry = recorder.entries()[i];
    if (entry.operationIndex != i) fail("level out of order", static_cast<long>(i));
    if (entry.level > 2) fail("support level", entry.level);
  }
}

void release(vorn::tessel::IGraphExecutor* executor) {
  if (executor != nullptr) executor->release();
}

void runAndSave(vorn::tessel::IGraphExecutor* executor, kreo::runtime::Request* request,
                const kreo::fuzz::DecodedGraph& decoded) {
  if (request != nullptr) kreo::fuzz::fillInputs(*request, decoded.inputBytes);
  kreo::runtime::ExecuteParameters params;
  kreo::runtime::ExecuteResult result;
  const ResultCode code = executor->execute(&params, &result);
  if (!kreo::fuzz::isRunCode(code)) fail("run code", code);

  auto* serializer = static_cast<vorn::tessel::IGraphSerializer*>(
      executor->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
  uint32_t size = 0;
  if (serializer == nullptr || !serializer->serialize_size(&size) || size == 0 ||
      size > (1u << 24)) {
    return;
  }
  std::vector<uint8_t> blob(size);
  if (!serializer->serialize(blob.data(), static_cast<int>(blob.size()))) return;
  kreo::runtime::ExecutorContext cached;
  cached.setCachedGraph(blob.data(), blob.size());
  kreo::runtime::HostGraph graph(decoded.model);
  const vorn::tessel::CreateExecutorResult loaded =
      accelerator()->createGraphExecutor(&graph, &cached);
  release(loaded.executor);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kreo::fuzz::startWithAccelerator("host_graph_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kreo::fuzz::DecodedGraph decoded = kreo::fuzz::decodeGraph(data, size);
  const kreo::runtime::Model& model = decoded.model;
  {
    kreo::runtime::HostGraph graph(model);
    kreo::runtime::SupportLevelRecorder recorder;
    accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
    checkLevels(recorder, model.operations.size());
  }
  // A request refuses indices outside the table and sizes beyond the limit up front, so such
  // graphs compile as a plain host graph whose inputs and outputs carry no memory.
  std::unique_ptr<kreo::runtime::HostGraph> graph;
  bool wellIndexed = true;
  try {
    graph = std::make_unique<kreo::runtime::Request>(model);
  } catch (const std::invalid_argument&) {
    wellIndexed = false;
    graph = std::make_unique<kreo::runtime::HostGraph>(model);
  }
  kreo::runtime::ExecutorContext context;
  const vorn::tessel::CreateExecutorResult created =
      accelerator()->createGraphExecutor(graph.get(), &context);
  if (created.executor == nullptr) {
    if (created.code != vorn::tessel::RESULT_FAILURE) fail("compile code", created.code);
    return 0;
  }
  if (created.code != vorn::tessel::RESULT_SUCCESS) fail("compile code with executor", created.code);
  runAndSave(created.executor,
             wellIndexed ? static_cast<kreo::runtime::Request*>(graph.get()) : nullptr, decoded);
  release(created.executor);
  return 0;
}
