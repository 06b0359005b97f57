// A fixture that runs a test on one of the DSP library's two kernel paths: the fast loops
// (where the processor has them) or the portable loops forced through the test interface.
// Instantiated over both, every case holds both paths to the same formulas.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "DspTestSupport.h"

namespace dsptest {

enum class KernelPath { kFast, kPortable };

class KernelPathTest : public DspTest, public ::testing::WithParamInterface<KernelPath> {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    forcedBefore_ = osprin_test_portable_kernels_forced();
    osprin_test_force_portable_kernels(GetParam() == KernelPath::kPortable ? 1 : 0);
  }
  void TearDown() override {
    osprin_test_force_portable_kernels(forcedBefore_);
    DspTest::TearDown();
  }

 private:
  int forcedBefore_ = 0;
};

inline const auto kBothKernelPaths = ::testing::Values(KernelPath::kFast, KernelPath::kPortable);

inline std::string kernelPathName(const ::testing::TestParamInfo<KernelPath>& info) {
  return info.param == KernelPath::kFast ? "fast" : "portable";
}

}  // namespace dsptest
