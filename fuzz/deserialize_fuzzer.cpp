// Mutated serialized graphs through the DSP library's deserialize: a blob it refuses is a
// non-zero error word and no graph; a blob it accepts is a graph that serializes again, runs
// or refuses to run cleanly, and tears down.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "osprin_nn.h"
#include "osprin_nn_test.h"

namespace {

constexpr const char* kUri =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";

[[noreturn]] void fail(const char* what, unsigned long value) {
  std::fprintf(stderr, "deserialize_fuzzer: %s (%lu)\n", what, value);
  std::abort();
}

osprin_nn_handle handle() {
  static osprin_nn_handle opened = [] {
    osprin_nn_handle h = 0;
    if (osprin_nn_domains_open(kUri, &h) != 0) fail("open", 0);
    return h;
  }();
  return opened;
}

// One run with a small zeroed input and output; the library must answer, whatever it says.
void runOnce(uint32_t graph) {
  std::vector<uint8_t> in(64, 0), out(4096, 0);
  osprin_nn_tensordef input{};
  input.batches = input.height = input.width = 1;
  input.depth = 4;
  input.data = in.data();
  input.dataLen = 4;
  input.data_valid_len = 4;
  osprin_nn_tensordef output{};
  output.data = out.data();
  output.dataLen = static_cast<int32_t>(out.size());
  osprin_nn_execute_info info{};
  osprin_nn_domains_execute_with_info(handle(), graph, &input, 1, &output, 1, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t before = osprin_test_graph_ids(nullptr, 0);
  // An exact copy, so that a read past the blob's length is caught by the address sanitizer.
  std::vector<uint8_t> blob(data, data + size);
  uint32_t graph = 0;
  uint32_t error = 0;
  osprin_nn_domains_deserialize(handle(), blob.empty() ? nullptr : blob.data(),
                                static_cast<uint32_t>(blob.size()), &graph, &error);
  if (error != 0) {
    if (osprin_test_graph_ids(nullptr, 0) != before) fail("refused blob left a graph", error);
    return 0;
  }
  if (graph == 0) fail("accepted blob gave graph id 0", 0);
  uint32_t length = 0;
  uint32_t sizeError = 0;
  osprin_nn_domains_serialize_size(handle(), graph, &length, &sizeError);
  if (sizeError == 0 && length > 0 && length < (1u << 24)) {
    std::vector<uint8_t> again(length);
    uint32_t writeError = 0;
    osprin_nn_domains_serialize(handle(), graph, again.data(), length, &writeError);
    if (writeError != 0) fail("accepted graph does not serialize", writeError);
  }
  runOnce(graph);
  if (osprin_nn_domains_teardown(handle(), graph) != 0) fail("teardown", graph);
  if (osprin_test_graph_ids(nullptr, 0) != before) fail("graph left after teardown", graph);
  return 0;
}
