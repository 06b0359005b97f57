// Started with ANDROID_LOG_TAGS="Chatty:v Quiet:e Silent:s Broken:x nocolon *:w": named
// tags have their own minimum, "*" sets everyone else's, malformed items are ignored.
#include <android-base/logging.h>
#include <gtest/gtest.h>

namespace {

using android::base::LogSeverity;

TEST(LogTagsPerTag, EachTagHasItsMinimumAndTheRestFollowTheStar) {
  EXPECT_EQ(android::base::GetMinimumLogSeverity(), android::base::WARNING);
  const struct {
    const char* tag;
    LogSeverity lowestWritten;  // FATAL + 1: nothing below fatal
  } cases[] = {
      {"Chatty", android::base::VERBOSE},
      {"Quiet", android::base::ERROR},
      {"Silent", android::base::FATAL},
      {"Broken", android::base::WARNING},  // "x" is no severity: the tag keeps the default
      {"nocolon", android::base::WARNING},
      {"Unnamed", android::base::WARNING},
  };
  const LogSeverity all[] = {android::base::VERBOSE, android::base::DEBUG, android::base::INFO,
                             android::base::WARNING, android::base::ERROR, android::base::FATAL};
  for (const auto& c : cases) {
    for (LogSeverity severity : all) {
      EXPECT_EQ(android::base::ShouldLog(severity, c.tag), severity >= c.lowestWritten)
          << c.tag << " at " << severity;
    }
  }
}

}  // namespace
