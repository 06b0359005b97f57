// Every DSP library function fails in turn (until cleared) during each phase a host goes
// through: support query, compilation, a run, a run with a deadline, saving to the cache,
// loading from it, and releasing an accelerator. Each cell of the matrix is the answer the
// host sees; afterwards no graph is left behind in the library and a fresh compile and run
// give the right output.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FaultHarness.h"
#include "utils/SystemClock.h"

namespace kreo {
namespace faults {
namespace {

// Every function of the library, in the order of its own list.
const std::vector<std::string> kCalls = {
#define KREO_FAULT_CALL_NAME(ret, name, parameters, names) #name,
    OSPRIN_NN_FUNCTIONS(KREO_FAULT_CALL_NAME, KREO_FAULT_CALL_NAME)
#undef KREO_FAULT_CALL_NAME
};

constexpr int kFaultStatus = 9;

// Outcomes of the phases that have no result code of their own.
constexpr int kAsBefore = 0;       // support: the levels of a fault-free query
constexpr int kNoLevels = 2;       // support: no level reported
constexpr int kSaveFailed = 1;     // serialize: size or bytes refused
constexpr int kWrongOutput = 100;  // a run that answered 0 with other bytes

// The cells whose answer is not the phase's plain success. A library call whose failure the
// plug-in does not look at (votes, debug level, a handle's close) leaves success.
const std::map<std::pair<std::string, std::string>, int> kExpected = {
    // Compilation first asks whether the library answers, then builds and prepares.
    {{"compile", "version"}, vorn::tessel::RESULT_DSP_NOT_AVAILABLE},
    {{"compile", "init_with_info"}, vorn::tessel::RESULT_FAILURE},
    {{"compile", "append_const_node"}, vorn::tessel::RESULT_FAILURE},
    {{"compile", "append_node"}, vorn::tessel::RESULT_FAILURE},
    {{"compile", "prepare"}, vorn::tessel::RESULT_FAILURE},
    // A failed run call is "not available"; the graph stays for the next run.
    {{"execute", "execute_with_info"}, vorn::tessel::RESULT_DSP_NOT_AVAILABLE},
    {{"deadline", "execute_with_option"}, vorn::tessel::RESULT_DSP_NOT_AVAILABLE},
    // With per-layer timing on, a refused reset or report of the counts fails the run.
    {{"timed run", "execute_with_info"}, vorn::tessel::RESULT_DSP_NOT_AVAILABLE},
    {{"timed run", "reset_perfinfo"}, vorn::tessel::RESULT_FAILURE},
    {{"timed run", "get_perfinfo"}, vorn::tessel::RESULT_FAILURE},
    {{"serialize", "serialize_size"}, kSaveFailed},
    {{"serialize", "serialize"}, kSaveFailed},
    // A cached graph the library refuses is a failed compile, never a rebuild.
    {{"cache load", "version"}, vorn::tessel::RESULT_DSP_NOT_AVAILABLE},
    {{"cache load", "deserialize"}, vorn::tessel::RESULT_FAILURE},
    // A reopen that fails leaves the connection unusable until the next release.
    {{"release", "open"}, vorn::tessel::RESULT_DSP_NOT_AVAILABLE},
    {{"release", "config"}, vorn::tessel::RESULT_DSP_NOT_AVAILABLE},
};

int expectedOutcome(const std::string& phase, const std::string& call) {
  auto it = kExpected.find({phase, call});
  return it == kExpected.end() ? 0 : it->second;
}

class FaultMatrixTest : public FaultTest {
 protected:
  int support() {
    runtime::HostGraph graph(reluModel());
    runtime::SupportLevelRecorder recorder;
    accelerator()->isGraphSupported(&graph, vorn::tessel::EXECUTION_PERFORMANCE_FAST, &recorder);
    if (recorder.entries().empty()) return kNoLevels;
    return recorder.levels() == std::vector<uint32_t>{0} ? kAsBefore : 1;
  }

  int compileCode(ExecutorContext* context) {
    ResultCode code = vorn::tessel::RESULT_SUCCESS;
    ExecutorHandle executor = compile(context, &code);
    EXPECT_EQ(code == vorn::tessel::RESULT_SUCCESS, executor != nullptr);
    return code;
  }

  int run(IGraphExecutor* executor, ExecuteParameters* params) {
    const ResultCode code = runReference(executor, params);
    if (code == vorn::tessel::RESULT_SUCCESS && request().outputBytes(0) != kOutput) {
      return kWrongOutput;
    }
    return code;
  }

  std::vector<uint8_t> savedBlob(IGraphExecutor* executor, bool* saved) {
    auto* serializer = static_cast<vorn::tessel::IGraphSerializer*>(
        executor->getExtension(vorn::tessel::EXTENSION_SERIALIZER));
    uint32_t size = 0;
    std::vector<uint8_t> blob;
    *saved = serializer != nullptr && serializer->serialize_size(&size) && size > 0;
    if (*saved) {
      blob.resize(size);
      *saved = serializer->serialize(blob.data(), static_cast<int>(blob.size()));
    }
    return blob;
  }

  void releaseAnotherAccelerator() {
    auto create = reinterpret_cast<vorn::tessel::IAccelerator* (*)(vorn::tessel::IAcceleratorContext*)>(
        plugin_->symbol(runtime::kPluginEntryName));
    ASSERT_NE(create, nullptr);
    vorn::tessel::IAccelerator* other = create(plugin_->context());
    ASSERT_NE(other, nullptr);
    other->release();
  }

  // Runs one phase with `call` failing; the host's answer.
  int phase(const std::string& name, const std::string& call) {
    auto fail = [&] { osprin_test_fail_call(call.c_str(), kFaultStatus, -1); };
    if (name == "support") {
      fail();
      return support();
    }
    if (name == "compile") {
      ExecutorContext context;
      fail();
      return compileCode(&context);
    }
    if (name == "release") {
      fail();
      releaseAnotherAccelerator();
      osprin_test_clear_faults();
      ExecutorContext after;
      const int code = compileCode(&after);
      // Only a release reopens the connection: do one so the next cell starts whole.
      if (code != 0) releaseAnotherAccelerator();
      return code;
    }
    // Per-layer timing is read when a model is made: on for this compile only.
    const bool timed = name == "timed run";
    if (timed) setenv("DEBUG_TESSEL_PERFINFO", "1", 1);
    ExecutorContext context;
    ExecutorHandle executor = compile(&context);
    if (timed) unsetenv("DEBUG_TESSEL_PERFINFO");
    EXPECT_NE(executor, nullptr);
    if (executor == nullptr) return -1;
    if (name == "execute" || name == "deadline" || timed) {
      // A deadline a minute away, on the host's elapsed-realtime clock.
      ExecuteParameters params(name == "deadline"
                                   ? static_cast<uint64_t>(android::elapsedRealtimeNano()) +
                                         60'000'000'000ull
                                   : 0);
      fail();
      return run(executor.get(), &params);
    }
    if (name == "serialize") {
      fail();
      bool saved = false;
      savedBlob(executor.get(), &saved);
      return saved ? 0 : kSaveFailed;
    }
    if (name == "cache load") {
      bool saved = false;
      const std::vector<uint8_t> blob = savedBlob(executor.get(), &saved);
      EXPECT_TRUE(saved);
      ExecutorContext cached;
      cached.setCachedGraph(blob.data(), blob.size());
      fail();
      return compileCode(&cached);
    }
    ADD_FAILURE() << "unknown phase " << name;
    return -1;
  }
};

TEST_F(FaultMatrixTest, EachCallFailingInEachPhaseGivesItsCodeLeavesNoGraphAndTheNextCompileWorks) {
  const std::vector<std::string> phases = {"support",   "compile",    "execute", "deadline",
                                           "timed run", "serialize", "cache load", "release"};
  std::ostringstream matrix;
  matrix << "fault matrix (call x phase -> answer):\n" << std::string(24, ' ');
  for (const std::string& p : phases) matrix << p.substr(0, 10) << std::string(11 - std::min<size_t>(10, p.size()), ' ');
  matrix << "\n";
  for (const std::string& call : kCalls) {
    matrix << call << std::string(call.size() < 24 ? 24 - call.size() : 1, ' ');
    for (const std::string& p : phases) {
      SCOPED_TRACE(p + " with " + call + " failing");
      const uint32_t graphsBefore = liveGraphs();
      const int outcome = phase(p, call);
      osprin_test_clear_faults();
      matrix << outcome << std::string(10, ' ') << (outcome < 10 ? " " : "");
      EXPECT_EQ(outcome, expectedOutcome(p, call));
      // Everything the phase made is released by now. A refused teardown is the library's
      // own leak: the plug-in has no other way to drop a graph.
      if (call != "teardown") {
        EXPECT_EQ(liveGraphs(), graphsBefore) << "graphs left behind";
      }

      ExecutorContext context;
      ExecutorHandle executor = compile(&context);
      if (executor == nullptr) {
        ADD_FAILURE() << "the next compile failed";
        continue;
      }
      ExecuteParameters params;
      EXPECT_EQ(run(executor.get(), &params), vorn::tessel::RESULT_SUCCESS) << "the next run";
    }
    matrix << "\n";
  }
  std::cout << matrix.str();
}

// Forced run statuses: 13 is the DSP's deadline (9 to the host), 2 with every buffer large
// enough is a successful run.
TEST_F(FaultMatrixTest, RunStatusesReachTheHostAsTheirCodes) {
  struct Case {
    uint32_t status;
    ResultCode code;
  };
  for (const Case& c : {Case{13, vorn::tessel::RESULT_DEADLINE}, Case{2, vorn::tessel::RESULT_SUCCESS}}) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    ExecutorContext context;
    ExecutorHandle executor = compile(&context);
    ASSERT_NE(executor, nullptr);
    osprin_test_force_run_status(c.status, 1);
    ExecuteParameters params;
    EXPECT_EQ(runReference(executor.get(), &params), c.code);
    // The status was for one run only: the next one is plain.
    EXPECT_EQ(runReference(executor.get(), &params), vorn::tessel::RESULT_SUCCESS);
    EXPECT_EQ(request().outputBytes(0), kOutput);
  }
}

}  // namespace
}  // namespace faults
}  // namespace kreo
