// Started with ANDROID_LOG_TAGS="*:d": every tag logs from debug up.
#define LOG_TAG "AnyTag"

#include <android-base/logging.h>
#include <gtest/gtest.h>

#include "kreo/testing/LogCapture.h"

namespace {

TEST(LogTagsForAllTags, MinimumIsDebug) {
  EXPECT_EQ(android::base::GetMinimumLogSeverity(), android::base::DEBUG);
  // Built without a severity, the capture leaves the DEBUG minimum in force: the VERBOSE line is
  // dropped, and DEBUG lines arrive under either tag.
  kreo::testing::LogCapture logs;
  LOG(VERBOSE) << "verbose";
  LOG(DEBUG) << "debug";
  LOG_WITH_TAG(DEBUG, "SomeOtherTag") << "other";
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"debug", "other"})) << logs.dump();
}

}  // namespace
