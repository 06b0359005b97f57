// Power voting as the DSP library sees it: the power-save levels it is given, in order.
// Scenarios run on a clock the test moves by hand, so delays and the minute-long time-outs
// are checked to the microsecond without waiting; one test runs on the wall clock.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <utils/SystemClock.h>

#include "ControllerTestSupport.h"
#include "PowerHistory.h"
#include "OsprinController.h"
#include "kreo/testing/LogCapture.h"

namespace {

using android::base::ERROR;
using android::base::VERBOSE;
using kreo::testing::eventually;
using kreo::testing::kFull;
using kreo::testing::kLowest;
using kreo::testing::LogCapture;
using kreo::testing::ManualVotingClock;
using kreo::testing::powerEvents;
using kreo::testing::powerLevels;
using vorn::tessel::kreo::NnLib;
using vorn::tessel::kreo::VotingThread;

constexpr int64_t kSecond = 1000000;

enum class Op {
  Up, Down, Release, Advance, AdvanceThenUp, FailNextPowerCall, ExpectLevels, ExpectPowerCalls,
  ExpectLogged
};

// Tokens by index: A and B are generated for each scenario; kUnknown never was.
enum TokenIndex { A = 0, B = 1, kUnknown = 2 };

struct Step {
  Op op;
  int token = A;
  int64_t value = 0;               // vote type, microseconds, or expected count
  std::vector<uint32_t> levels{};  // ExpectLevels
  std::string text{};              // ExpectLogged: lines containing it
};

Step up(int token) { return {Op::Up, token}; }
Step down(int token, int64_t type) { return {Op::Down, token, type}; }
Step release(int token) { return {Op::Release, token}; }
Step advance(int64_t us) { return {Op::Advance, A, us}; }
// Moves the clock and up-votes at once, before the worker had a chance to handle what fell due.
Step advanceThenUp(int64_t us, int token) { return {Op::AdvanceThenUp, token, us}; }
Step failNextPowerCall() { return {Op::FailNextPowerCall}; }
Step levels(std::vector<uint32_t> expected) { return {Op::ExpectLevels, A, 0, std::move(expected)}; }
Step powerCalls(int64_t count) { return {Op::ExpectPowerCalls, A, count}; }
Step logged(std::string text, int64_t count) { return {Op::ExpectLogged, A, count, {}, std::move(text)}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario) { return out << scenario.name; }

const Scenario kScenarios[] = {
    {"DownAfterExecuteWaitsOneMillisecond",
     {up(A), levels({kFull}), down(A, VotingThread::DOWN_AFTER_EXECUTE), advance(999),
      levels({kFull}), advance(1), levels({kFull, kLowest})}},
    {"DownAfterPrepareWaitsFiveMilliseconds",
     {up(A), down(A, VotingThread::DOWN_AFTER_PREPARE), advance(4999), levels({kFull}),
      advance(1), levels({kFull, kLowest})}},
    {"PlainDownWaitsFiveSeconds",
     {up(A), down(A, VotingThread::DOWN), advance(5 * kSecond - 1), levels({kFull}), advance(1),
      levels({kFull, kLowest})}},
    {"SecondTokenKeepsThePowerUp",
     {up(A), up(B), powerCalls(1), down(A, VotingThread::DOWN_AFTER_EXECUTE), advance(1000),
      levels({kFull}), down(B, VotingThread::DOWN_AFTER_EXECUTE), advance(1000),
      levels({kFull, kLowest})}},
    {"UpVoteWhileAnotherTokenIsUpRestartsItsTimeOut",
     // B's second up-vote changes no level; it still moves B's time-out to 60 s after it.
     {up(A), up(B), advance(30 * kSecond), up(B), advance(30 * kSecond), levels({kFull}),
      advance(30 * kSecond - 1), levels({kFull}), advance(1), levels({kFull, kLowest})}},
    {"UpVoteWaitsBehindAMessageAlreadyDue",
     // A's down-vote is due when B votes up: it is handled first and powers down, and B's
     // up-vote powers up again.
     {up(A), down(A, VotingThread::DOWN_AFTER_EXECUTE), advanceThenUp(1000, B),
      levels({kFull, kLowest, kFull}), powerCalls(3)}},
    {"RepeatedUpVotesCallTheLibraryOnce",
     {up(A), up(A), levels({kFull}), powerCalls(1), down(A, VotingThread::DOWN_AFTER_EXECUTE),
      advance(1000), levels({kFull}), down(A, VotingThread::DOWN_AFTER_EXECUTE), advance(1000),
      levels({kFull, kLowest}), powerCalls(2)}},
    {"DownVoteAtCountZeroChangesNothing",
     {down(A, VotingThread::DOWN_AFTER_EXECUTE), advance(1000), levels({}), powerCalls(0),
      // The count did not go below zero: one up and one down bring the level back.
      up(A), down(A, VotingThread::DOWN_AFTER_EXECUTE), advance(1000),
      levels({kFull, kLowest})}},
    {"InvalidVoteTypeIsRefused",
     {up(A), down(A, 3), logged("Invalid vote type: 3", 1), advance(6 * kSecond),
      levels({kFull})}},
    {"UpVoteTimesOutAfterSixtySeconds",
     {up(A), advance(60 * kSecond - 1), levels({kFull}), advance(1), levels({kFull, kLowest}),
      // The token is forgotten: a late down-vote finds nothing to count down.
      down(A, VotingThread::DOWN_AFTER_EXECUTE), advance(1000), levels({kFull, kLowest}),
      logged("Voting message not handled: 1", 1)}},
    {"ReleaseWithOpenUpVotesPowersDownSixtySecondsAfterTheLastVote",
     // The second up-vote moves the release to 60 s after it, queued before the time-out
     // with the same deadline, so the release is handled first.
     {up(A), release(A), advance(10 * kSecond), up(A), advance(60 * kSecond - 1),
      levels({kFull}), advance(1), levels({kFull, kLowest}),
      logged("Token down vote timedout but already released : ", 1),
      logged("Token released but already timed out: ", 0)}},
    {"EqualDeadlinesAreHandledInQueueOrder",
     // The time-out queued at the up-vote and a later down-vote fall due together: the
     // time-out goes first and forgets the token, so the down-vote finds none.
     {up(A), advance(60 * kSecond - 1000), down(A, VotingThread::DOWN_AFTER_EXECUTE),
      advance(999), levels({kFull}), advance(1), levels({kFull, kLowest}),
      logged("Voting message not handled: 1", 1)}},
    {"RefreshedReleaseKeepsItsPlaceAmongEqualDeadlines",
     // A's release, refreshed by A's second up-vote to B's release deadline, still goes
     // before B's release (queued after A's first) and before A's new time-out: it forgets A
     // with its open votes and powers down; B's release and A's time-out then find no token.
     {up(A), up(B), release(A), advance(kSecond), release(B), up(A),
      advance(59 * kSecond), levels({kFull}), advance(kSecond - 1), levels({kFull}), advance(1),
      levels({kFull, kLowest}), logged("Token released but already timed out: ", 1),
      logged("Token down vote timedout but already released : ", 1)}},
    {"FailedPowerCallIsLoggedAndTheCountsStand",
     // The up-vote's call fails; the token still counts, so the down-vote powers down.
     {failNextPowerCall(), up(A), levels({}), logged("Osprin failed to set power save level", 1),
      up(B), powerCalls(1), down(A, VotingThread::DOWN_AFTER_EXECUTE),
      down(B, VotingThread::DOWN_AFTER_EXECUTE), advance(1000), levels({kLowest}),
      powerCalls(2)}},
    {"ReleasedTokenIsForgottenAfterSixtySeconds",
     {release(A), advance(60 * kSecond - 1), levels({}), logged("Voting message not handled: ", 0),
      advance(1), up(A), levels({}), logged("Voting message not handled: 0", 1)}},
    {"ReleasingAnUnknownTokenQueuesNothing",
     {release(kUnknown), advance(61 * kSecond), levels({}),
      logged("Token released but already timed out: ", 0)}},
};

class VotingScenarioTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    osprin_test_clear_faults();
    osprin_test_powersave_clear();
    osprin_test_reset_call_counts();
    nnLib = NnLib::makeNnLib(clock);
    ASSERT_TRUE(nnLib);
    tokens = {nnLib->generateVotingToken(), nnLib->generateVotingToken(), 5};
  }

  void run(const Step& step, size_t index) {
    SCOPED_TRACE("step " + std::to_string(index));
    const uint64_t token = tokens[step.token];
    switch (step.op) {
      case Op::Up:
        nnLib->asyncVote(token, VotingThread::UP);
        break;
      case Op::Down:
        nnLib->asyncVote(token, static_cast<VotingThread::VoteType>(step.value));
        break;
      case Op::Release:
        nnLib->releaseVotingToken(token);
        break;
      case Op::Advance:
        clock->advance(step.value);
        break;
      case Op::AdvanceThenUp:
        clock->advance(step.value);
        nnLib->asyncVote(token, VotingThread::UP);
        break;
      case Op::FailNextPowerCall:
        osprin_test_fail_call("set_powersave_level", 3, 1);
        return;
      case Op::ExpectLevels:
        EXPECT_EQ(powerLevels(), step.levels);
        return;
      case Op::ExpectPowerCalls:
        EXPECT_EQ(osprin_test_call_count("set_powersave_level"), step.value);
        return;
      case Op::ExpectLogged:
        EXPECT_EQ(logs.count(step.text), static_cast<size_t>(step.value)) << logs.dump();
        return;
    }
    ASSERT_TRUE(clock->settle()) << "the voting thread did not come back to wait";
  }

  LogCapture logs{VERBOSE};
  std::shared_ptr<ManualVotingClock> clock = std::make_shared<ManualVotingClock>();
  std::shared_ptr<NnLib> nnLib;
  std::vector<uint64_t> tokens;
};

TEST_P(VotingScenarioTest, PowerLevelsFollowTheVotes) {
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    run(steps[i], i);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, VotingScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

TEST(VotingThreadTest, InvalidVoteTypeIsLoggedAsErrorAndRefused) {
  LogCapture logs{VERBOSE};
  osprin_test_powersave_clear();
  auto clock = std::make_shared<ManualVotingClock>();
  VotingThread thread(nullptr, clock);
  const uint64_t token = thread.generateVotingToken();
  for (int32_t type : {3, -1, 0x7ffffffe}) {
    EXPECT_FALSE(thread.enqueueVote(token, static_cast<VotingThread::VoteType>(type))) << type;
    EXPECT_EQ(logs.count(ERROR, "Invalid vote type: " + std::to_string(type)), 1u) << logs.dump();
  }
  EXPECT_TRUE(thread.enqueueVote(token, VotingThread::UP));
}

TEST(VotingThreadTest, TokensAreUniqueAndIncreasing) {
  auto nnLib = NnLib::makeNnLib(std::make_shared<ManualVotingClock>());
  ASSERT_TRUE(nnLib);
  const uint64_t first = nnLib->generateVotingToken();
  auto other = NnLib::makeNnLib(std::make_shared<ManualVotingClock>());
  ASSERT_TRUE(other);
  // One sequence for the whole process, whichever NnLib hands the token out.
  EXPECT_EQ(other->generateVotingToken(), first + 1);
  EXPECT_EQ(nnLib->generateVotingToken(), first + 2);
}

TEST(VotingThreadTest, ManyTokensPowerDownOnlyWhenTheLastOneGoesDown) {
  LogCapture logs{VERBOSE};
  osprin_test_clear_faults();
  osprin_test_powersave_clear();
  auto clock = std::make_shared<ManualVotingClock>();
  auto nnLib = NnLib::makeNnLib(clock);
  ASSERT_TRUE(nnLib);
  constexpr size_t kTokens = 200;
  std::vector<uint64_t> tokens;
  for (size_t i = 0; i < kTokens; ++i) tokens.push_back(nnLib->generateVotingToken());
  for (uint64_t token : tokens) nnLib->asyncVote(token, VotingThread::UP);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(powerLevels(), std::vector<uint32_t>({kFull}));

  // Down-votes spread over a second, the even tokens released on the way; only the last
  // down-vote may power down.
  for (size_t i = 0; i < kTokens; ++i) {
    nnLib->asyncVote(tokens[i], VotingThread::DOWN);
    if (i % 2 == 0) nnLib->releaseVotingToken(tokens[i]);
    clock->advance(5000);
  }
  ASSERT_TRUE(clock->settle());
  // The last down-vote was cast 5000 us before now and falls due 5 s after it.
  clock->advance(5 * kSecond - 5000 - 1);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(powerLevels(), std::vector<uint32_t>({kFull}));
  clock->advance(1);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(powerLevels(), std::vector<uint32_t>({kFull, kLowest}));

  // A minute on, the released tokens are forgotten without a trace and the others stay: an
  // up-vote on every token is dropped for the even ones and powers up through the odd ones.
  clock->advance(60 * kSecond);
  ASSERT_TRUE(clock->settle());
  for (uint64_t token : tokens) nnLib->asyncVote(token, VotingThread::UP);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(powerLevels(), std::vector<uint32_t>({kFull, kLowest, kFull}));
  EXPECT_EQ(logs.count("Voting message not handled: 0"), kTokens / 2) << logs.dump();
  EXPECT_EQ(logs.count("already timed out"), 0u) << logs.dump();
  EXPECT_EQ(logs.count("already released"), 0u) << logs.dump();
}

TEST(VotingWallClockTest, VoteDueSoonerWakesTheWorkerWaitingForALaterOne) {
  osprin_test_powersave_clear();
  auto nnLib = NnLib::makeNnLib();
  ASSERT_TRUE(nnLib);
  const uint64_t token = nnLib->generateVotingToken();
  nnLib->asyncVote(token, VotingThread::UP);
  ASSERT_TRUE(eventually([] { return powerEvents().size() >= 1; }));
  // The worker now waits for the 5 s down-vote; the 1 ms one queued after it is due first.
  nnLib->asyncVote(token, VotingThread::DOWN);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t downCast = android::elapsedRealtimeNano();
  nnLib->asyncVote(token, VotingThread::DOWN_AFTER_EXECUTE);
  ASSERT_TRUE(eventually([] { return powerEvents().size() >= 2; }));

  const std::vector<kreo::testing::PowerEvent> events = powerEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, kLowest);
  EXPECT_GE(events[1].timeNs - downCast, 1000000);
  // Well before the 5 s down-vote: a worker left asleep would power down only then.
  EXPECT_LT(events[1].timeNs - downCast, 4000000000LL);
}

TEST(VotingWallClockTest, UpVotePowersUpAtOnceAndDownAfterExecuteFollowsAfterAMillisecond) {
  osprin_test_powersave_clear();
  auto nnLib = NnLib::makeNnLib();
  ASSERT_TRUE(nnLib);
  const uint64_t token = nnLib->generateVotingToken();

  const int64_t upCast = android::elapsedRealtimeNano();
  nnLib->asyncVote(token, VotingThread::UP);
  ASSERT_TRUE(eventually([] { return powerEvents().size() >= 1; }));
  const int64_t downCast = android::elapsedRealtimeNano();
  nnLib->asyncVote(token, VotingThread::DOWN_AFTER_EXECUTE);
  ASSERT_TRUE(eventually([] { return powerEvents().size() >= 2; }));

  const std::vector<kreo::testing::PowerEvent> events = powerEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, kFull);
  EXPECT_EQ(events[1].level, kLowest);
  EXPECT_GE(events[0].timeNs, upCast);
  EXPECT_LT(events[0].timeNs, downCast);
  // Not before the millisecond the vote asks for; the upper bound only catches a lost vote.
  EXPECT_GE(events[1].timeNs - downCast, 1000000);
  EXPECT_LT(events[1].timeNs - downCast, 10000000000LL);
}

TEST(VotingWallClockTest, DestroyingTheThreadRightAfterAVoteDropsItCleanly) {
  osprin_test_powersave_clear();
  auto nnLib = NnLib::makeNnLib();
  ASSERT_TRUE(nnLib);
  const uint64_t token = nnLib->generateVotingToken();
  nnLib->asyncVote(token, VotingThread::UP);
  nnLib->asyncVote(token, VotingThread::DOWN);
  nnLib->destroyVotingThread();
  const size_t afterDestroy = powerEvents().size();
  // Queued messages are dropped with the thread; later votes and releases find no thread.
  nnLib->asyncVote(token, VotingThread::UP);
  nnLib->releaseVotingToken(token);
  EXPECT_GT(nnLib->generateVotingToken(), token);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(powerEvents().size(), afterDestroy);
  EXPECT_LE(afterDestroy, 1u);
}

}  // namespace
