// A value worked out on another thread: taken when it is done, worked out on the caller's
// thread when no thread can be had, what the work throws thrown again to the caller, and the
// thread waited for when the value is never taken.
#include "ValueOnThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace kreo {
namespace runtime {
namespace {

std::thread noThread(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(ValueOnThread, GivesTheValueOnAThreadOrOnTheCallersWhenNoneCanBeHad) {
  const struct {
    const char* what;
    ValueOnThread<std::thread::id>::Starter start;
    bool onThread;
  } cases[] = {
      {"a thread", &ValueOnThread<std::thread::id>::startThread, true},
      {"no thread to be had", &noThread, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ValueOnThread<std::thread::id> where([] { return std::this_thread::get_id(); }, c.start);
    EXPECT_EQ(where.onThread(), c.onThread);
    EXPECT_EQ(where.get() != std::this_thread::get_id(), c.onThread);
    EXPECT_EQ(where.get(), where.get()) << "worked out once";
  }
}

TEST(ValueOnThread, ThrowsWhatTheWorkThrewToTheCaller) {
  for (auto start : {&ValueOnThread<int>::startThread, &noThread}) {
    ValueOnThread<int> failing([]() -> int { throw std::runtime_error("no memory for it"); },
                               start);
    try {
      failing.get();
      FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "no memory for it");
    }
  }
}

TEST(ValueOnThread, WaitsForItsThreadWhenTheValueIsNeverTaken) {
  std::atomic<bool> finished{false};
  {
    ValueOnThread<int> slow([&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
      return 1;
    });
  }
  EXPECT_TRUE(finished) << "the work read what its caller owned after the caller had gone";
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
