// Runs one operation node of the DSP library over constant inputs and hands back every output
// with the extents its record received, for comparison with a reference.
#pragma once

#include <cstring>
#include <vector>

#include "DspTestSupport.h"
#include "OsprinOps.h"

namespace recurrent_test {

using dsptest::GraphBuilder;

struct Output {
  std::vector<uint8_t> bytes;
  osprin_nn_tensordef record{};

  template <typename T>
  std::vector<T> as() const {
    std::vector<T> values(record.data_valid_len / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
  }
  float scalar() const { return as<float>().at(0); }
  uint64_t elements() const {
    return uint64_t{record.batches} * record.height * record.width * record.depth;
  }
};

constexpr uint64_t kRoomForUnknownCounts = 4096;

struct NodeRun {
  int prepareStatus = -1;
  int status = -1;
  uint32_t runStatus = 0xdead;
  std::vector<Output> outputs;
  std::string log;
};

// Appends `operation` over `inputs` with the output descriptors given, routes every output to
// the graph's output node, prepares and runs once.
inline NodeRun runNode(osprin_nn_handle handle, GraphBuilder& g, uint32_t operation,
                       const std::vector<osprin_nn_input>& inputs,
                       const std::vector<osprin_nn_output>& descriptors) {
  NodeRun run;
  const uint32_t node = g.node(operation, inputs, descriptors);
  std::vector<osprin_nn_input> routed;
  for (uint32_t k = 0; k < descriptors.size(); ++k) routed.push_back({node, k});
  g.node(vorn::tessel::kreo::OP_OUTPUT, routed, {});
  run.prepareStatus = g.prepare();
  run.log = g.log();
  if (run.prepareStatus != 0) return run;
  run.outputs.resize(descriptors.size());
  std::vector<osprin_nn_tensordef> records;
  for (size_t k = 0; k < descriptors.size(); ++k) {
    const osprin_nn_output& d = descriptors[k];
    uint64_t bytes = d.elementsize;
    for (uint32_t a = 0; a < d.rank; ++a) bytes *= d.max_sizes[a];
    // A descriptor of no elements leaves a count to the data: give it room for what comes.
    if (bytes == 0) bytes = kRoomForUnknownCounts;
    run.outputs[k].bytes.assign(bytes, 0xEE);
    records.push_back(dsptest::record(run.outputs[k].bytes.data(), static_cast<int32_t>(bytes),
                                      0, 0, 0, 0));
  }
  std::vector<osprin_nn_tensordef> none;
  run.status = g.run(none, records, &run.runStatus);
  run.log = g.log();
  for (size_t k = 0; k < records.size(); ++k) run.outputs[k].record = records[k];
  (void)handle;
  return run;
}

template <typename T>
osprin_nn_input constantOf(GraphBuilder& g, uint32_t b, uint32_t h, uint32_t w, uint32_t d,
                           const std::vector<T>& values) {
  return g.constant(b, h, w, d, values.data(), static_cast<uint32_t>(values.size() * sizeof(T)));
}

inline osprin_nn_input int32Of(GraphBuilder& g, int32_t value) { return g.int32s({value}); }

// Largest difference between two code sequences of the same length.
template <typename A, typename B>
long largestDifference(const std::vector<A>& a, const std::vector<B>& b) {
  long worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const long d = static_cast<long>(a[i]) - static_cast<long>(b[i]);
    worst = std::max(worst, d < 0 ? -d : d);
  }
  return worst;
}

}  // namespace recurrent_test
