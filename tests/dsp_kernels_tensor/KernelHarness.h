// Runs one DSP node whose inputs are all constants and reads every output back, so each
// kernel test states its inputs, its descriptors and the values it expects, and nothing else.
// Also the plain double-precision arithmetic of 8-bit ranges the expectations are written in.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../dsp/DspTestSupport.h"
#include "OsprinOps.h"

namespace kerneltest {

using dsptest::descriptor;
using dsptest::quantizedOutputs;
using dsptest::rangeDescriptor;

struct Dims {
  uint32_t b = 1, h = 1, w = 1, d = 1;
  uint64_t count() const { return uint64_t{b} * h * w * d; }
};

// A range and its scale and zero point, computed the way the host would: in double.
struct Range {
  double min = 0, max = 0, scale = 0;
  int zero = 0;
  Range(double lo, double hi) : min(lo), max(hi), scale((hi - lo) / 255.0) {
    const double z = std::round(-lo / scale);
    zero = static_cast<int>(z < 0 ? 0 : (z > 255 ? 255 : z));
  }
  double real(int q) const { return scale * (q - zero); }
  int quantize(double x) const {
    const double q = std::round(x / scale) + zero;
    return static_cast<int>(q < 0 ? 0 : (q > 255 ? 255 : q));
  }
};

struct Tensor8 {
  Dims dims;
  std::vector<uint8_t> codes;
  float min = -1, max = 1;
  Range range() const { return Range(min, max); }
};

// Every code 0..255 in order, repeated to fill the extents: inputs over the whole range.
inline std::vector<uint8_t> sweep(uint64_t count, uint32_t stride = 1, uint32_t offset = 0) {
  std::vector<uint8_t> v(count);
  for (uint64_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>((i * stride + offset) % 256);
  return v;
}

struct Output {
  std::vector<uint8_t> bytes;
  Dims dims;
  template <typename T>
  T at(uint64_t i) const {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    return v;
  }
  float scalar() const { return at<float>(0); }
};

struct Result {
  int prepare = -1;
  int call = -1;
  uint32_t runStatus = 0xffffffff;
  std::string log;
  std::vector<Output> outputs;
  bool ran() const { return prepare == 0 && call == 0 && runStatus == 0; }
};

class NodeRun {
 public:
  explicit NodeRun(osprin_nn_handle handle) : g_(handle) {}

  NodeRun& tensor8(const Tensor8& t) {
    data(t.dims, t.codes.data(), static_cast<uint32_t>(t.codes.size()));
    return scalar(t.min).scalar(t.max);
  }
  NodeRun& data(const Dims& dims, const void* bytes, uint32_t length) {
    inputs_.push_back(g_.constant(dims.b, dims.h, dims.w, dims.d, bytes, length));
    return *this;
  }
  NodeRun& scalar(float value) {
    inputs_.push_back(g_.scalar(value));
    return *this;
  }
  NodeRun& int32s(const std::vector<int32_t>& values) {
    return int32s({1, 1, 1, static_cast<uint32_t>(values.size())}, values);
  }
  NodeRun& int32s(const Dims& dims, const std::vector<int32_t>& values) {
    return data(dims, values.data(), static_cast<uint32_t>(values.size() * sizeof(int32_t)));
  }
  NodeRun& int32(int32_t value) { return int32s({value}); }
  NodeRun& floats(const Dims& dims, const std::vector<float>& values) {
    return data(dims, values.data(), static_cast<uint32_t>(values.size() * sizeof(float)));
  }

  // Appends the node with these descriptors, an output node over all its outputs, prepares
  // and runs; outputs come back at the extents the run reports.
  Result run(uint32_t operation, const std::vector<osprin_nn_output>& outputs,
             uint32_t padding = NN_PAD_NA) {
    Result r;
    const uint32_t id = g_.node(operation, inputs_, outputs, padding);
    std::vector<osprin_nn_input> outs;
    for (uint32_t k = 0; k < outputs.size(); ++k) outs.push_back({id, k});
    g_.node(vorn::tessel::kreo::OP_OUTPUT, outs, {});
    r.prepare = g_.prepare();
    r.log = g_.log();
    if (r.prepare != 0) return r;
    r.outputs.resize(outputs.size());
    std::vector<osprin_nn_tensordef> records;
    for (size_t k = 0; k < outputs.size(); ++k) {
      uint64_t bytes = outputs[k].elementsize;
      for (uint32_t i = 0; i < outputs[k].rank; ++i) bytes *= outputs[k].max_sizes[i];
      r.outputs[k].bytes.assign(bytes + 1, 0xEE);  // one spare byte shows overruns
      records.push_back(dsptest::record(r.outputs[k].bytes.data(),
                                        static_cast<int32_t>(bytes), 0, 0, 0, 0));
    }
    std::vector<osprin_nn_tensordef> none;
    r.call = g_.run(none, records, &r.runStatus);
    r.log = g_.log();
    for (size_t k = 0; k < outputs.size(); ++k) {
      EXPECT_EQ(0xEE, r.outputs[k].bytes.back()) << "output " << k << " overran its buffer";
      r.outputs[k].bytes.resize(records[k].data_valid_len);
      r.outputs[k].dims = {records[k].batches, records[k].height, records[k].width, records[k].depth};
    }
    return r;
  }

 private:
  dsptest::GraphBuilder g_;
  std::vector<osprin_nn_input> inputs_;
};

inline std::vector<osprin_nn_output> q8Outputs(const Dims& d) {
  return quantizedOutputs(d.b, d.h, d.w, d.d);
}
inline std::vector<osprin_nn_output> int32Outputs(const Dims& d) {
  return {descriptor(d.b, d.h, d.w, d.d, 4), rangeDescriptor(), rangeDescriptor()};
}

// The real values of a node's 8-bit result, in the range the node reports.
inline std::vector<double> reals8(const Result& r) {
  const Range range(r.outputs[1].scalar(), r.outputs[2].scalar());
  std::vector<double> v;
  for (uint8_t q : r.outputs[0].bytes) v.push_back(range.real(q));
  return v;
}

// The real values of a node's 32-bit result: q x (max - min) / 2^32.
inline std::vector<double> reals32(const Result& r) {
  const double step = (double{r.outputs[2].scalar()} - r.outputs[1].scalar()) / 4294967296.0;
  std::vector<double> v;
  for (uint64_t i = 0; i < r.outputs[0].bytes.size() / 4; ++i) {
    v.push_back(r.outputs[0].at<int32_t>(i) * step);
  }
  return v;
}

class KernelTest : public dsptest::DspTest {};

}  // namespace kerneltest
