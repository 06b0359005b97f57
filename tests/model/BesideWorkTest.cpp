// Work beside the caller: its lines and exception reach the caller's thread when the caller
// asks for the outcome, abandoned work leaves nothing, and without a thread the work is done
// in turn.
#define LOG_TAG "BesideWorkTest"

#include "OsprinBesideWork.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kreo/runtime/LogTap.h"

namespace kreo {
namespace model_test {
namespace {

using vorn::tessel::kreo::BesideWork;

std::vector<std::string> messagesOf(const std::vector<runtime::LogTap::Line>& lines) {
  std::vector<std::string> messages;
  for (const runtime::LogTap::Line& line : lines) messages.push_back(line.message);
  return messages;
}

std::thread noThread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(BesideWork, LinesReachTheCallersThreadInOrderWhenFinished) {
  // The tap keeps the lines of this thread only; lines of other threads pass it by.
  runtime::LogTap tap(android::base::DEBUG);
  std::promise<std::thread::id> ranOn;
  std::promise<void> worked;
  BesideWork work([&] {
    ranOn.set_value(std::this_thread::get_id());
    LOG(DEBUG) << "first";
    LOG_WITH_TAG(ERROR, "OtherTag") << "second " << 2;
    worked.set_value();
  });
  EXPECT_TRUE(work.besideTheCaller());
  EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
  worked.get_future().wait();
  EXPECT_TRUE(tap.lines().empty());  // nothing is written before the caller asks
  LOG(INFO) << "the caller's own";
  work.finish();
  const std::vector<runtime::LogTap::Line> lines = tap.lines();
  EXPECT_EQ(messagesOf(lines), (std::vector<std::string>{"the caller's own", "first", "second 2"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].severity, android::base::DEBUG);
  EXPECT_EQ(lines[1].tag, "BesideWorkTest");
  EXPECT_EQ(lines[2].severity, android::base::ERROR);
  EXPECT_EQ(lines[2].tag, "OtherTag");
}

TEST(BesideWork, FinishThrowsWhatTheWorkThrewAndAbandonDropsIt) {
  {
    BesideWork work([] {
      LOG(ERROR) << "before the throw";
      throw std::runtime_error("the work failed");
    });
    runtime::LogTap tap(android::base::DEBUG);
    EXPECT_THROW(
        {
          try {
            work.finish();
          } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the work failed");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_EQ(messagesOf(tap.lines()), std::vector<std::string>{"before the throw"});
  }
  runtime::LogTap tap(android::base::DEBUG);
  bool ran = false;
  {
    BesideWork work([&ran] {
      ran = true;
      LOG(ERROR) << "never written";
      throw std::runtime_error("never thrown");
    });
    EXPECT_NO_THROW(work.abandon());
    EXPECT_NO_THROW(work.finish());  // settled: nothing more happens
  }
  EXPECT_TRUE(ran);  // it had a thread, and ran to its end before abandon returned
  { BesideWork dropped([] { LOG(ERROR) << "dropped with its owner"; }); }
  EXPECT_TRUE(tap.lines().empty());
}

TEST(BesideWork, WithoutAThreadTheWorkIsDoneInTurnOrNotAtAll) {
  std::thread::id ranOn;
  int runs = 0;
  auto body = [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
    LOG(ERROR) << "in turn";
  };
  {
    runtime::LogTap tap(android::base::DEBUG);
    BesideWork work(body, noThread);
    EXPECT_FALSE(work.besideTheCaller());
    EXPECT_EQ(runs, 0);
    work.finish();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(messagesOf(tap.lines()), std::vector<std::string>{"in turn"});
  }
  {
    BesideWork work(body, noThread);
    work.abandon();
  }
  EXPECT_EQ(runs, 1);
  BesideWork failing([] { throw std::logic_error("in turn"); }, noThread);
  EXPECT_THROW(failing.finish(), std::logic_error);
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
