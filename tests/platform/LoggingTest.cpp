// Checks how log lines are filtered by severity, formatted, and routed to a process-wide logger, a
// thread's own logger or standard error. Most tests install a capturing logger, log a few lines
// and compare what arrived. The logger and the minimum severity outlive a single test, so a test
// that changes them puts them back, through a scoped object or the value the setter returned.
// LOG_TAG supplies the tag that the expected lines carry.
#define LOG_TAG "LoggingTest"

#include <android-base/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kreo/testing/LogCapture.h"

namespace {

using android::base::LogSeverity;
using kreo::testing::LogCapture;

// FATAL is left out because logging at it aborts the process.
constexpr LogSeverity kSeverities[] = {android::base::VERBOSE, android::base::DEBUG,
                                       android::base::INFO,    android::base::WARNING,
                                       android::base::ERROR};

// A value that counts how often it is formatted.
struct CountedValue {
  // Points to the test's own counter, so formatting through a const reference can still be
  // counted.
  int* formatted;
};
std::ostream& operator<<(std::ostream& out, const CountedValue& value) {
  ++*value.formatted;
  return out << "counted";
}

// Restores the minimum severity however a test ends.
class MinimumSeverity {
 public:
  // The setter returns the value it replaces, so one call both applies the new minimum and saves
  // the old one.
  explicit MinimumSeverity(LogSeverity severity)
      : previous_(android::base::SetMinimumLogSeverity(severity)) {}
  ~MinimumSeverity() { android::base::SetMinimumLogSeverity(previous_); }

 private:
  LogSeverity previous_;
};

// A severity without a case of its own, FATAL included, is logged as ERROR and so does not abort.
void logAt(LogSeverity severity, const std::string& text) {
  switch (severity) {
    case android::base::VERBOSE: LOG(VERBOSE) << text; break;
    case android::base::DEBUG: LOG(DEBUG) << text; break;
    case android::base::INFO: LOG(INFO) << text; break;
    case android::base::WARNING: LOG(WARNING) << text; break;
    default: LOG(ERROR) << text; break;
  }
}

// Holds only if the process started without ANDROID_LOG_TAGS and earlier tests restored the
// minimum.
TEST(Logging, MinimumIsInfoWithoutLogTags) {
  EXPECT_EQ(android::base::GetMinimumLogSeverity(), android::base::INFO);
  EXPECT_FALSE(android::base::ShouldLog(android::base::DEBUG, LOG_TAG));
  EXPECT_TRUE(android::base::ShouldLog(android::base::INFO, LOG_TAG));
}

TEST(Logging, LineIsWrittenExactlyWhenItsSeverityReachesTheMinimum) {
  for (LogSeverity minimum : kSeverities) {
    LogCapture logs;
    // Declared after the capture, so it is destroyed first and the minimum is back before the
    // capture ends.
    MinimumSeverity scope(minimum);
    for (LogSeverity severity : kSeverities) logAt(severity, "line " + std::to_string(severity));
    std::vector<LogSeverity> written;
    for (const auto& line : logs.lines()) written.push_back(line.severity);
    // With a minimum of WARNING, for example, just the WARNING and ERROR lines are expected, in
    // that order.
    std::vector<LogSeverity> expected;
    for (LogSeverity severity : kSeverities) {
      if (severity >= minimum) expected.push_back(severity);
    }
    EXPECT_EQ(written, expected) << "minimum " << minimum;
  }
}

TEST(Logging, SetMinimumReturnsThePreviousValue) {
  const LogSeverity original = android::base::GetMinimumLogSeverity();
  EXPECT_EQ(android::base::SetMinimumLogSeverity(android::base::ERROR), original);
  EXPECT_EQ(android::base::GetMinimumLogSeverity(), android::base::ERROR);
  // This call restores the minimum as well as checking the returned value.
  EXPECT_EQ(android::base::SetMinimumLogSeverity(original), android::base::ERROR);
}

TEST(Logging, LineBelowTheMinimumIsNeverFormatted) {
  LogCapture logs;
  MinimumSeverity scope(android::base::INFO);
  int formatted = 0;
  int evaluated = 0;
  auto sideEffect = [&evaluated] { return ++evaluated; };
  // The whole stream expression must be skipped, including the call to sideEffect(), not just its
  // output.
  LOG(DEBUG) << CountedValue{&formatted} << sideEffect();
  LOG(VERBOSE) << CountedValue{&formatted};
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(logs.lines().empty()) << logs.dump();

  LOG(INFO) << CountedValue{&formatted} << " " << sideEffect();
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(evaluated, 1);
  // The 1 is what sideEffect() returned, which shows that the skipped line above never called it.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"counted 1"});
}

TEST(Logging, ReplacedLoggerReceivesSeverityTagFileLineAndMessage) {
  // Holds copies of the strings, so the checks do not depend on the logger's pointer arguments
  // staying valid after the call.
  struct Received {
    LogSeverity severity;
    std::string tag, file, message;
    unsigned int line;
  };
  std::vector<Received> received;
  android::base::LogFunction previous = android::base::SetLogger(
      [&received](LogSeverity severity, const char* tag, const char* file, unsigned int line,
                  const char* message) {
        received.push_back({severity, tag, file, message, line});
      });
  // Must stay directly above the LOG statement; a line inserted between them would make the
  // expected number wrong.
  const unsigned int expectedLine = __LINE__ + 1;
  LOG(WARNING) << "value " << 42;
  LOG_WITH_TAG(ERROR, "OtherTag") << "tagged";
  // Restored before the ASSERT below, which can leave the test early, because the installed logger
  // refers to the local vector.
  android::base::SetLogger(std::move(previous));

  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].severity, android::base::WARNING);
  EXPECT_EQ(received[0].tag, "LoggingTest");
  EXPECT_EQ(received[0].message, "value 42");
  // Searches for the file name only, since the reported path may have directories in front.
  EXPECT_NE(received[0].file.find("LoggingTest.cpp"), std::string::npos);
  EXPECT_EQ(received[0].line, expectedLine);
  EXPECT_EQ(received[1].severity, android::base::ERROR);
  EXPECT_EQ(received[1].tag, "OtherTag");
  EXPECT_EQ(received[1].message, "tagged");
}

TEST(Logging, SetLoggerReturnsThePreviousLoggerAndEmptyRestoresStandardError) {
  int firstCalls = 0;
  android::base::LogFunction original =
      android::base::SetLogger([&firstCalls](LogSeverity, const char*, const char*, unsigned int,
                                             const char*) { ++firstCalls; });
  android::base::LogFunction mine =
      android::base::SetLogger([](LogSeverity, const char*, const char*, unsigned int,
                                  const char*) {});
  ASSERT_TRUE(mine);
  // Called directly rather than through LOG, so the minimum severity plays no part.
  mine(android::base::INFO, "t", "f", 1, "m");  // the first logger came back to us
  EXPECT_EQ(firstCalls, 1);

  // An empty logger selects standard error.
  android::base::SetLogger(nullptr);
  ::testing::internal::CaptureStderr();
  LOG(WARNING) << "to standard error";
  const std::string written = ::testing::internal::GetCapturedStderr();
  // Restored before the comparison, so the process logger is back whatever the result.
  android::base::SetLogger(std::move(original));
  EXPECT_EQ(written, "W LoggingTest: to standard error\n");
}

TEST(Logging, ThreadLoggerTakesTheLinesOfItsThreadAlone) {
  LogCapture process;
  std::vector<std::string> own;
  std::vector<std::string> helperOwn;
  std::thread helper([&helperOwn] {
    android::base::SetThreadLogger([&helperOwn](LogSeverity, const char*, const char*,
                                                unsigned int, const char* message) {
      helperOwn.push_back(message);
    });
    LOG(WARNING) << "from the helper";
    android::base::SetThreadLogger(nullptr);
    LOG(WARNING) << "from the helper, after";
  });
  // The helper is joined before this thread logs, which fixes the order of the lines in the
  // process capture.
  helper.join();
  const android::base::LogFunction before = android::base::SetThreadLogger(
      [&own](LogSeverity, const char*, const char*, unsigned int, const char* message) {
        own.push_back(message);
      });
  // Empty, because the logger the helper set belonged to the helper's thread alone.
  EXPECT_FALSE(before);
  LOG(WARNING) << "from this thread";
  // Started while this thread has its own logger, to show that a new thread does not inherit it.
  std::thread other([] { LOG(WARNING) << "from another thread"; });
  other.join();
  // Setting null removes the thread's logger and hands it back; later lines go to the process
  // logger again.
  const android::base::LogFunction mine = android::base::SetThreadLogger(nullptr);
  EXPECT_TRUE(mine);
  LOG(WARNING) << "back to the process's logger";

  EXPECT_EQ(helperOwn, std::vector<std::string>{"from the helper"});
  EXPECT_EQ(own, std::vector<std::string>{"from this thread"});
  EXPECT_EQ(process.messages(),
            (std::vector<std::string>{"from the helper, after", "from another thread",
                                      "back to the process's logger"}));
}

TEST(Logging, StandardErrorLineNamesSeverityLetterAndTag) {
  const struct {
    LogSeverity severity;
    const char* expected;
  } cases[] = {
      {android::base::VERBOSE, "V Tag: text\n"}, {android::base::DEBUG, "D Tag: text\n"},
      {android::base::INFO, "I Tag: text\n"},    {android::base::WARNING, "W Tag: text\n"},
      {android::base::ERROR, "E Tag: text\n"},   {android::base::FATAL, "F Tag: text\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Calling the logger directly skips the minimum, so VERBOSE is written, and a FATAL line is
    // only printed, without an abort.
    android::base::StderrLogger(c.severity, "Tag", "file.cpp", 1, "text");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(Logging, LogCaptureRestoresLoggerAndMinimum) {
  const LogSeverity before = android::base::GetMinimumLogSeverity();
  {
    LogCapture logs(android::base::VERBOSE);
    EXPECT_EQ(android::base::GetMinimumLogSeverity(), android::base::VERBOSE);
    LOG(VERBOSE) << "captured";
    LOG(INFO) << "captured too";
    // count() matches part of a line, so both lines qualify, while countExact() accepts only the
    // first.
    EXPECT_EQ(logs.count("captured"), 2u);
    EXPECT_EQ(logs.countExact("captured"), 1u);
    EXPECT_TRUE(logs.contains(android::base::INFO, "too"));
    // The severity and the text must match on the same line: "too" was logged at INFO.
    EXPECT_FALSE(logs.contains(android::base::VERBOSE, "too"));
  }
  EXPECT_EQ(android::base::GetMinimumLogSeverity(), before);
  ::testing::internal::CaptureStderr();
  LOG(WARNING) << "after the capture";
  // Seeing the line on standard error shows that the capture's logger is gone.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "W LoggingTest: after the capture\n");
}

TEST(LoggingDeathTest, FatalLineIsWrittenThenAborts) {
  // The statement runs in a child process, so the abort does not end the test run, and the text is
  // matched against the child's standard error.
  EXPECT_DEATH(LOG(FATAL) << "cannot go on", "F LoggingTest: cannot go on");
}

}  // namespace
