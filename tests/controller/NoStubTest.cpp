// A process in which the DSP library cannot be loaded at all (its run path holds only the
// platform libraries): the NnLib exists but is inert.
#include <gtest/gtest.h>

#include "ControllerTestSupport.h"
#include "InertLibraryCalls.h"
#include "OsprinController.h"
#include "kreo/testing/LogCapture.h"

namespace {

using android::base::ERROR;
using android::base::INFO;
using android::base::VERBOSE;
using kreo::testing::everyWrapper;
using kreo::testing::LogCapture;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;
using vorn::tessel::kreo::VotingThread;

TEST(NoLibraryTest, ControllerHoldsAnInertNnLibAndTheHeartbeatFails) {
  LogCapture logs(VERBOSE);
  std::shared_ptr<NnLib> nnLib = Controller::getInstance().getNnLib();
  ASSERT_TRUE(nnLib) << "an absent library still gives an (inert) NnLib";
  EXPECT_EQ(logs.count(ERROR, "FAILED TO LOAD LIBRARY "), 1u) << logs.dump();
  EXPECT_EQ(logs.count("loadFunction -- failed to load function "), 0u) << logs.dump();
  EXPECT_FALSE(Controller::getInstance().heartBeat());

  for (const auto& wrapper : everyWrapper()) {
    EXPECT_EQ(wrapper.call(*nnLib), -1) << wrapper.name;
  }

  // A support query still votes; the votes fail quietly at the power-save call.
  const uint64_t token = nnLib->generateVotingToken();
  nnLib->asyncVote(token, VotingThread::UP);
  EXPECT_TRUE(kreo::testing::eventually(
      [&] { return logs.contains(INFO, "Osprin failed to set power save level"); }))
      << logs.dump();
  nnLib->releaseVotingToken(token);
}

}  // namespace
