// Requests that do not fit the graph they run on: an output buffer too small, memory missing
// from an input or an output, extents other than the compiled ones. Each gets a clear code,
// and guard bytes around every lent buffer show nothing was written outside it.
#include <cstdint>
#include <vector>

#include "FaultHarness.h"

namespace kreo {
namespace faults {
namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xa5;

// A buffer with guard bytes before and after the part lent to the request.
class GuardedBuffer {
 public:
  GuardedBuffer(size_t length, uint8_t fill) : bytes_(length + 2 * kGuard, kGuardByte), length_(length) {
    std::fill(data(), data() + length, fill);
  }
  uint8_t* data() { return bytes_.data() + kGuard; }
  size_t length() const { return length_; }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kGuardByte || bytes_[kGuard + length_ + i] != kGuardByte) return false;
    }
    return true;
  }
  std::vector<uint8_t> contents() const {
    return {bytes_.begin() + kGuard, bytes_.begin() + kGuard + length_};
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t length_;
};

using BadRequestTest = FaultTest;

TEST_F(BadRequestTest, OutputBuffersTooSmallAreReportedAndNeverOverrun) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE("output buffer of " + std::to_string(length) + " bytes");
    ExecutorContext context;
    ExecutorHandle executor = compile(&context);
    ASSERT_NE(executor, nullptr);
    GuardedBuffer input(kInput.size(), 0);
    std::copy(kInput.begin(), kInput.end(), input.data());
    GuardedBuffer output(length, 0x11);
    request().lendInputMemory(0, input.data(), input.length());
    request().lendOutputMemory(0, output.data(), output.length());
    ExecuteParameters params;
    ExecuteResult result;
    EXPECT_EQ(executor->execute(&params, &result), vorn::tessel::RESULT_OUTPUT_INSUFFICIENT);
    ASSERT_EQ(result.shapes().size(), 1u);
    EXPECT_FALSE(result.shapes()[0].sufficient);
    EXPECT_EQ(result.shapes()[0].dimensions, (std::vector<uint64_t>{1, 8}));
    EXPECT_TRUE(output.guardsIntact());
    EXPECT_TRUE(input.guardsIntact());

    // The same executor runs a request with a large enough buffer afterwards.
    GuardedBuffer enough(kOutput.size(), 0);
    request().lendOutputMemory(0, enough.data(), enough.length());
    ExecuteResult again;
    EXPECT_EQ(executor->execute(&params, &again), vorn::tessel::RESULT_SUCCESS);
    EXPECT_EQ(enough.contents(), kOutput);
    EXPECT_TRUE(enough.guardsIntact());
  }
}

TEST_F(BadRequestTest, MissingRequestMemoryIsAFailedRunNotACrash) {
  struct Case {
    const char* what;
    bool inputMissing;
    bool outputMissing;
    ResultCode code;
  };
  // No input memory: the DSP refuses the run's data, a failure of the request (never "DSP
  // not available"). No output memory: nothing fits.
  const Case cases[] = {
      {"input", true, false, vorn::tessel::RESULT_FAILURE},
      {"output", false, true, vorn::tessel::RESULT_OUTPUT_INSUFFICIENT},
      {"both", true, true, vorn::tessel::RESULT_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("missing ") + c.what);
    ExecutorContext context;
    ExecutorHandle executor = compile(&context);
    ASSERT_NE(executor, nullptr);
    request().setInputBytes(0, kInput.data(), kInput.size());
    if (c.inputMissing) request().inputOperand(0).clearData();
    if (c.outputMissing) request().outputOperand(0).clearData();
    ExecuteParameters params;
    ExecuteResult result;
    EXPECT_EQ(executor->execute(&params, &result), c.code);

    // Memory given back, the executor runs again.
    request().setInputBytes(0, kInput.data(), kInput.size());
    request().setOutputSize(0, kOutput.size());
    ExecuteResult again;
    EXPECT_EQ(executor->execute(&params, &again), vorn::tessel::RESULT_SUCCESS);
    EXPECT_EQ(request().outputBytes(0), kOutput);
  }
}

TEST_F(BadRequestTest, ExtentsOtherThanTheCompiledOnesGetACodeAndStayInTheirBuffers) {
  struct Case {
    std::vector<uint32_t> input;   // extents the request states for the input
    std::vector<uint32_t> output;  // and for the output
    size_t inputBytes;             // the input memory lent
    size_t outputBytes;            // the output memory lent
  };
  const Case cases[] = {
      {{1, 16}, {1, 16}, 16, 16},  // more values than compiled, buffers to match
      {{1, 16}, {1, 8}, 16, 8},    // more values in, the compiled size out
      {{1, 4}, {1, 4}, 4, 4},      // fewer values
      {{1, 8}, {1, 8}, 4, 8},      // input memory shorter than its extents
      {{2, 8}, {2, 8}, 16, 16},    // another batch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + std::to_string(c.inputBytes) + " bytes, output " +
                 std::to_string(c.outputBytes));
    ExecutorContext context;
    ExecutorHandle executor = compile(&context);
    ASSERT_NE(executor, nullptr);
    GuardedBuffer input(c.inputBytes, 200);
    GuardedBuffer output(c.outputBytes, 0x11);
    request().setInputDimensions(0, c.input).setOutputDimensions(0, c.output);
    request().lendInputMemory(0, input.data(), input.length());
    request().lendOutputMemory(0, output.data(), output.length());
    ExecuteParameters params;
    ExecuteResult result;
    const ResultCode code = executor->execute(&params, &result);
    EXPECT_NE(code, vorn::tessel::RESULT_SUCCESS) << "a request that disagrees with its graph";
    EXPECT_TRUE(code == vorn::tessel::RESULT_FAILURE ||
                code == vorn::tessel::RESULT_DSP_NOT_AVAILABLE ||
                code == vorn::tessel::RESULT_OUTPUT_INSUFFICIENT)
        << "code " << code;
    EXPECT_TRUE(input.guardsIntact());
    EXPECT_TRUE(output.guardsIntact());
  }
}

}  // namespace
}  // namespace faults
}  // namespace kreo
