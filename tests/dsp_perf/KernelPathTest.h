// A fixture that runs a test on one of the DSP library's kernel paths: each instruction-set
// path this processor has (AVX2, AVX-VNNI, AVX-512 VNNI; NEON, NEON dot product) and the
// portable loops, forced through the test interface before the test prepares its graphs.
// Instantiated over all of them, every case holds every path to the same formulas.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DspTestSupport.h"

namespace dsptest {

// Every kernel path the library knows, by the names its test interface takes.
inline const std::vector<std::string>& allKernelPaths() {
  static const std::vector<std::string> names = {"portable", "avx2", "avxvnni", "avx512vnni",
                                                 "neon", "neondot"};
  return names;
}

// The paths this processor has: the portable loops first, then every vector path.
inline std::vector<std::string> kernelPathsHere() {
  std::vector<std::string> here;
  for (const std::string& name : allKernelPaths()) {
    if (osprin_test_kernel_path_available(name.c_str())) here.push_back(name);
  }
  return here;
}

// Puts a path in force for as long as it lives, then the one before.
class ForcedKernelPath {
 public:
  explicit ForcedKernelPath(const std::string& name) : before_(osprin_test_kernel_path()) {
    EXPECT_EQ(0, osprin_test_force_kernel_path(name.c_str())) << name;
  }
  ~ForcedKernelPath() { osprin_test_force_kernel_path(before_.c_str()); }

 private:
  std::string before_;
};

using KernelPath = std::string;

class KernelPathTest : public DspTest, public ::testing::WithParamInterface<KernelPath> {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    before_ = osprin_test_kernel_path();
    ASSERT_EQ(0, osprin_test_force_kernel_path(GetParam().c_str())) << GetParam();
  }
  void TearDown() override {
    osprin_test_force_kernel_path(before_.c_str());
    DspTest::TearDown();
  }

 private:
  std::string before_;
};

inline const auto kEveryKernelPath = ::testing::ValuesIn(kernelPathsHere());

inline std::string kernelPathName(const ::testing::TestParamInfo<KernelPath>& info) {
  return info.param;
}

// Output extent and padding in front along one axis, by the library's SAME and VALID rules,
// written here once more for the tests' own reference sums.
struct WindowAxis {
  uint32_t out = 0;
  int64_t before = 0;
};

inline WindowAxis windowAxis(uint32_t input, uint32_t window, uint32_t stride, uint32_t padding) {
  WindowAxis a;
  if (padding == NN_PAD_SAME) {
    a.out = (input + stride - 1) / stride;
    const int64_t needed = int64_t{a.out - 1} * stride + window;
    a.before = needed > input ? (needed - input) / 2 : 0;
  } else {
    a.out = (input - window) / stride + 1;
  }
  return a;
}

// The bytes of node buffers a prepared graph planned, as its prepare log line reports them.
inline uint64_t plannedBytes(const std::string& log) {
  const std::string marker = " bytes of buffers";
  const size_t end = log.rfind(marker);
  if (end == std::string::npos) return UINT64_MAX;
  const size_t begin = log.rfind(' ', end - 1) + 1;
  return std::stoull(log.substr(begin, end - begin));
}

// What one run of a weight or filter view graph gives back: the 32-bit sums, and, when the
// output node reads a second tensor, either a second reader's sums or the re-laid bytes.
struct ViewRun {
  std::vector<int32_t> sums, secondSums;
  std::vector<uint8_t> relaid;
};

// Runs the graph once on `data` (one input, of the given extents). `sums` and `secondSums` are
// sized by the caller's counts and filled with a marker, so values a run leaves unwritten show.
inline ViewRun runViewGraph(osprin_nn_handle handle, uint32_t graph, std::vector<uint8_t> data,
                            const uint32_t (&extents)[4], uint64_t sumCount, uint64_t relaidBytes,
                            uint32_t outputs, bool secondIsSums) {
  ViewRun result;
  result.sums.assign(sumCount, 0x5a5a5a5a);
  result.secondSums.assign(sumCount, 0x5a5a5a5a);
  result.relaid.assign(relaidBytes, 0);
  std::vector<osprin_nn_tensordef> ins = {record(data.data(), static_cast<int32_t>(data.size()),
                                                 extents[0], extents[1], extents[2], extents[3])};
  auto sumsRecord = [](std::vector<int32_t>& sums) {
    return record(sums.data(), static_cast<int32_t>(sums.size() * 4), 0, 0, 0, 0);
  };
  std::vector<osprin_nn_tensordef> outs = {sumsRecord(result.sums)};
  if (outputs > 1) {
    outs.push_back(secondIsSums ? sumsRecord(result.secondSums)
                                : record(result.relaid.data(), static_cast<int32_t>(result.relaid.size()),
                                         0, 0, 0, 0));
  }
  osprin_nn_execute_info info{};
  info.result = 0xdead;
  EXPECT_EQ(0, osprin_nn_domains_execute_with_info(handle, graph, ins.data(), 1, outs.data(),
                                                   static_cast<uint32_t>(outs.size()), &info))
      << graphLog(handle, graph);
  EXPECT_EQ(0u, info.result);
  return result;
}

inline void expectSums(const std::vector<int32_t>& expected, const std::vector<int32_t>& sums) {
  ASSERT_EQ(expected.size(), sums.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i], sums[i]) << "sum " << i;
}

}  // namespace dsptest
