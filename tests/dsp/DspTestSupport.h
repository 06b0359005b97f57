// Helpers for tests of the DSP graph library through its C interface: an open session, a
// graph builder that hands out node ids, and tensor records over test-owned buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "osprin_nn.h"
#include "osprin_nn_test.h"

namespace dsptest {

constexpr const char* kPrimaryUri =
    "file:///libosprin_nn_skel.so?osprin_nn_domains_skel_handle_invoke&_modver=1.0&_dom=vexu";

inline osprin_nn_output descriptor(uint32_t b, uint32_t h, uint32_t w, uint32_t d,
                                   uint32_t elementSize) {
  osprin_nn_output out{};
  out.rank = 4;
  out.max_sizes[0] = b;
  out.max_sizes[1] = h;
  out.max_sizes[2] = w;
  out.max_sizes[3] = d;
  out.elementsize = elementSize;
  return out;
}

// The descriptor of a range output: a 1x1x1x1 float.
inline osprin_nn_output rangeDescriptor() { return descriptor(1, 1, 1, 1, 4); }

// The outputs of an 8-bit node: data, minimum, maximum.
inline std::vector<osprin_nn_output> quantizedOutputs(uint32_t b, uint32_t h, uint32_t w,
                                                      uint32_t d) {
  return {descriptor(b, h, w, d, 1), rangeDescriptor(), rangeDescriptor()};
}

inline osprin_nn_tensordef record(void* data, int32_t length, uint32_t b, uint32_t h,
                                  uint32_t w, uint32_t d) {
  osprin_nn_tensordef t{};
  t.batches = b;
  t.height = h;
  t.width = w;
  t.depth = d;
  t.data = static_cast<unsigned char*>(data);
  t.dataLen = length;
  t.data_valid_len = length < 0 ? 0 : static_cast<uint32_t>(length);
  return t;
}

inline std::string graphLog(osprin_nn_handle handle, uint32_t graph) {
  std::vector<unsigned char> text(16384, 0);
  if (osprin_nn_domains_getlog(handle, graph, text.data(), text.size()) != 0) return "";
  return reinterpret_cast<const char*>(text.data());
}

inline std::string libraryLog() {
  std::vector<char> text(osprin_test_library_log(nullptr, 0) + 1, 0);
  osprin_test_library_log(text.data(), text.size());
  return text.data();
}

// The constant node's bytes as the test interface gives them back.
inline std::vector<uint8_t> constantBytes(uint32_t graph, uint32_t node) {
  uint32_t length = 0;
  uint8_t probe = 0;
  EXPECT_EQ(0, osprin_test_const_data(graph, node, &probe, 0, &length));
  std::vector<uint8_t> bytes(length);
  if (length != 0) {
    EXPECT_EQ(0, osprin_test_const_data(graph, node, bytes.data(), length, &length));
  }
  return bytes;
}

// Whether the graph holds the constant node's bytes only in the packing of its reader.
inline bool constantHeld(uint32_t graph, uint32_t node) {
  int held = -1;
  EXPECT_EQ(0, osprin_test_const_held(graph, node, &held));
  return held == 1;
}

// The graph's blob, as the library serializes it.
inline std::vector<uint8_t> serialized(osprin_nn_handle handle, uint32_t graph) {
  uint32_t size = 0, error = 99;
  EXPECT_EQ(0, osprin_nn_domains_serialize_size(handle, graph, &size, &error));
  std::vector<uint8_t> blob(size);
  EXPECT_EQ(0, osprin_nn_domains_serialize(handle, graph, blob.data(), size, &error));
  return blob;
}

// Builds one graph, numbering nodes from 1 in append order.
class GraphBuilder {
 public:
  explicit GraphBuilder(osprin_nn_handle handle, int32_t priority = 0) : handle_(handle) {
    osprin_nn_initinfo info{priority, 0};
    EXPECT_EQ(0, osprin_nn_domains_init_with_info(handle_, &graph_, &info));
    EXPECT_NE(0u, graph_);
  }
  ~GraphBuilder() { osprin_nn_domains_teardown(handle_, graph_); }
  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;

  uint32_t graph() const { return graph_; }

  osprin_nn_input constant(uint32_t b, uint32_t h, uint32_t w, uint32_t d, const void* data,
                           uint32_t length) {
    const uint32_t id = nextId_++;
    EXPECT_EQ(0, osprin_nn_domains_append_const_node(handle_, graph_, id, b, h, w, d,
                                                     static_cast<const uint8_t*>(data), length));
    return {id, 0};
  }
  osprin_nn_input scalar(float value) { return constant(1, 1, 1, 1, &value, sizeof value); }
  osprin_nn_input int32s(const std::vector<int32_t>& values) {
    return constant(1, 1, 1, static_cast<uint32_t>(values.size()), values.data(),
                    static_cast<uint32_t>(values.size() * sizeof(int32_t)));
  }

  // Appends a node and returns its id, expecting the append to be accepted.
  uint32_t node(uint32_t operation, const std::vector<osprin_nn_input>& inputs,
                const std::vector<osprin_nn_output>& outputs, uint32_t padding = NN_PAD_NA) {
    const uint32_t id = nextId_;
    EXPECT_EQ(0, append(operation, inputs, outputs, padding)) << graphLog(handle_, graph_);
    return id;
  }
  // Appends a node and returns the status, whatever it is.
  int append(uint32_t operation, const std::vector<osprin_nn_input>& inputs,
             const std::vector<osprin_nn_output>& outputs, uint32_t padding = NN_PAD_NA) {
    const uint32_t id = nextId_++;
    // Any value, a padding the library does not know among them.
    const auto type = static_cast<osprin_nn_padding_type>(padding);
    return osprin_nn_domains_append_node(handle_, graph_, id, operation, type, inputs.data(),
                                         static_cast<uint32_t>(inputs.size()), outputs.data(),
                                         static_cast<uint32_t>(outputs.size()));
  }

  int prepare() { return osprin_nn_domains_prepare(handle_, graph_); }
  std::string log() const { return graphLog(handle_, graph_); }

  // Runs with the records given; returns the call's status and the run status.
  int run(std::vector<osprin_nn_tensordef>& inputs, std::vector<osprin_nn_tensordef>& outputs,
          uint32_t* runStatus) {
    osprin_nn_execute_info info{};
    info.result = 0xdead;
    const int status = osprin_nn_domains_execute_with_info(
        handle_, graph_, inputs.data(), static_cast<uint32_t>(inputs.size()), outputs.data(),
        static_cast<uint32_t>(outputs.size()), &info);
    *runStatus = info.result;
    return status;
  }

 private:
  osprin_nn_handle handle_;
  uint32_t graph_ = 0;
  uint32_t nextId_ = 1;
};

// Every test opens its own session and closes it at the end.
class DspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, osprin_nn_domains_open(kPrimaryUri, &handle_));
    ASSERT_EQ(0, osprin_nn_domains_config(handle_));
  }
  void TearDown() override {
    osprin_test_clear_faults();
    EXPECT_EQ(0, osprin_nn_domains_close(handle_));
  }
  osprin_nn_handle handle_ = 0;
};

}  // namespace dsptest
