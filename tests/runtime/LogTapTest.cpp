// LogTap: lines of the tapping thread are kept, other threads' lines go on to the logger in
// place if they reach its minimum, and everything comes back afterwards.
#define LOG_TAG "tap-test"

#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kreo/runtime/LogTap.h"

namespace kreo {
namespace runtime {
namespace {

// A position is a path, "::", a line number and " -- ". The cut comes at the first such separator,
// so the later " -- b" stays in the text. "::" without a number, or dashes without a position,
// give an empty string.
TEST(CheckLineText, IsTheTextAfterTheSourcePosition) {
  const struct {
    const char* message;
    const char* text;
  } cases[] = {
      {"ml/tessel/kreo/src/OsprinOperationsCheck::199 -- filter must be constant",
       "filter must be constant"},
      {"ml/tessel/kreo/src/OsprinModel::12 -- failed 0 == err (0 == 3): a -- b", "failed 0 == err (0 == 3): a -- b"},
      {"OsprinModel::execute was SUCCESSFUL", ""},
      {"plain -- dashes without a position", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkLineText(c.message), c.text) << c.message;
}

// The logger may be called from the second thread as well as the test's own, hence the mutex. The
// logger's lambda holds a shared_ptr to this, so the list lives as long as the logger does.
struct Forwarded {
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST(LogTap, KeepsThisThreadsLinesAndForwardsOthers) {
  auto forwarded = std::make_shared<Forwarded>();
  android::base::LogFunction before = android::base::SetLogger(
      [forwarded](android::base::LogSeverity, const char*, const char*, unsigned int,
                  const char* message) {
        std::lock_guard<std::mutex> lock(forwarded->mutex);
        forwarded->messages.push_back(message);
      });
  const android::base::LogSeverity minimum =
      android::base::SetMinimumLogSeverity(android::base::INFO);
  {
    // The tap lowers the global minimum to DEBUG; otherwise LOG(DEBUG) would be dropped before any
    // logger saw it.
    LogTap tap(android::base::DEBUG);
    EXPECT_EQ(android::base::GetMinimumLogSeverity(), android::base::DEBUG);
    LOG(DEBUG) << "mine, debug";
    std::thread other([] {
      // The global minimum now lets this line through, so the tap itself has to hold other threads
      // to the earlier minimum, INFO. The warning passes that test and is forwarded.
      LOG(DEBUG) << "theirs, below the minimum in place";
      LOG(WARNING) << "theirs, warning";
    });
    other.join();
    LOG(ERROR) << "mine, error";
    const std::vector<LogTap::Line> kept = tap.take();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].message, "mine, debug");
    EXPECT_EQ(kept[0].severity, android::base::DEBUG);
    EXPECT_EQ(kept[0].tag, "tap-test");
    EXPECT_EQ(kept[1].message, "mine, error");
    EXPECT_TRUE(tap.lines().empty()) << "take leaves none";
  }
  // Leaving the block destroys the tap, which must put back both the minimum and the logger; the
  // next line proves the latter by arriving in `forwarded`.
  EXPECT_EQ(android::base::GetMinimumLogSeverity(), android::base::INFO);
  LOG(INFO) << "after the tap";
  {
    std::lock_guard<std::mutex> lock(forwarded->mutex);
    EXPECT_EQ(forwarded->messages, (std::vector<std::string>{"theirs, warning", "after the tap"}));
  }
  // Logger and minimum are process-wide, so they are handed back for the tests that run later.
  android::base::SetLogger(std::move(before));
  android::base::SetMinimumLogSeverity(minimum);
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
