// Resets of the DSP library while models vote and the accelerator polls the heartbeat. Models
// keep voting on NnLibs that a reset already replaced (whose voting threads are gone); run
// under the thread sanitizer this shows that such votes never reach a destroyed thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ControllerTestSupport.h"
#include "PowerHistory.h"
#include "OsprinController.h"

namespace {

using kreo::testing::eventually;
using kreo::testing::kLowest;
using kreo::testing::powerLevels;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;
using vorn::tessel::kreo::VotingThread;

constexpr int kVoters = 4;
constexpr int kResets = 25;

// What one model does: a token, an up-vote before the work, a down-vote after, a release.
void castVotes(NnLib& nnLib) {
  const uint64_t token = nnLib.generateVotingToken();
  nnLib.asyncVote(token, VotingThread::UP);
  nnLib.asyncVote(token, VotingThread::DOWN_AFTER_EXECUTE);
  nnLib.releaseVotingToken(token);
}

TEST(ControllerConcurrencyTest, ResetsWhileModelsVoteOnCurrentAndReplacedNnLibs) {
  Controller& controller = Controller::getInstance();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::shared_ptr<NnLib>> held(kVoters);
  for (auto& nnLib : held) nnLib = controller.getNnLib();
  ASSERT_TRUE(held[0]);

  std::vector<std::thread> voters;
  for (int i = 0; i < kVoters; ++i) {
    voters.emplace_back([&, i] {
      while (!stop.load()) {
        // A model made before the resets keeps its NnLib; a new model takes the current one.
        castVotes(*held[i]);
        if (std::shared_ptr<NnLib> current = controller.getNnLib()) castVotes(*current);
        rounds.fetch_add(1);
      }
    });
  }
  std::atomic<int> beats{0};
  std::thread heart([&] {
    while (!stop.load()) {
      if (controller.heartBeat()) beats.fetch_add(1);
    }
  });

  int resetsDone = 0;
  for (int i = 0; i < kResets; ++i) {
    // Let votes pile up on the current NnLib before it is replaced.
    const int before = rounds.load();
    ASSERT_TRUE(eventually([&] { return rounds.load() > before + kVoters; }));
    if (controller.resetNnLib()) ++resetsDone;
  }
  stop = true;
  for (auto& voter : voters) voter.join();
  heart.join();

  EXPECT_EQ(resetsDone, kResets);
  EXPECT_GT(beats.load(), 0);
  EXPECT_TRUE(controller.heartBeat());
  int ver = 0;
  for (const auto& nnLib : held) {
    EXPECT_NE(nnLib.get(), controller.getNnLib().get());
    EXPECT_EQ(nnLib->version(&ver), -1) << "a replaced NnLib is inert";
  }
  // Every model voted down after voting up: the DSP is not left at full power.
  EXPECT_TRUE(eventually([] {
    const std::vector<uint32_t> levels = powerLevels();
    return !levels.empty() && levels.back() == kLowest;
  }));
}

}  // namespace
