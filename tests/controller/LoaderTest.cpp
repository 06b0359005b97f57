// The controller over the real DSP library: one NnLib handed out until a reset replaces it,
// the wrappers reaching the library, and the order of work when the library is reopened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "PowerHistory.h"
#include "OsprinController.h"
#include "OsprinOps.h"
#include "kreo/testing/LogCapture.h"

namespace {

using android::base::DEBUG;
using kreo::testing::kLowest;
using kreo::testing::LogCapture;
using kreo::testing::powerLevels;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;
using vorn::tessel::kreo::VotingThread;

// The controller is one object for the whole process, so whatever a test does to it is still there
// when the next test starts; the fixture's SetUp deals with that.
Controller& controller() { return Controller::getInstance(); }

// Position of the first message equal to `text`, or -1.
long positionOf(const std::vector<std::string>& messages, const std::string& text) {
  // Compares whole messages, so a longer message that merely contains the text does not count.
  auto found = std::find(messages.begin(), messages.end(), text);
  return found == messages.end() ? -1 : static_cast<long>(found - messages.begin());
}

// Gives each test an open NnLib and empty records, whatever state the test before it left behind.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening comes before the clearing because it calls the library itself; in the other order
    // those calls would show up in the counts the tests compare with exact numbers. If opening
    // fails, the fatal assertion keeps the test body from running.
    ASSERT_TRUE(controller().openNnLib());
    osprin_test_reset_call_counts();
    osprin_test_powersave_clear();
  }
};

TEST_F(ControllerTest, HandsOutOneNnLibUntilAResetReplacesIt) {
  std::shared_ptr<NnLib> first = controller().getNnLib();
  ASSERT_TRUE(first);
  EXPECT_EQ(controller().getNnLib().get(), first.get());
  EXPECT_TRUE(controller().heartBeat());

  // Capturing starts right before the reset, so the positions compared below come from this reset
  // and not from SetUp.
  LogCapture logs(DEBUG);
  ASSERT_TRUE(controller().resetNnLib());
  std::shared_ptr<NnLib> second = controller().getNnLib();
  ASSERT_TRUE(second);
  // Comparing addresses is meaningful because `first` is still held: its memory cannot have been
  // reused for the new object.
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(controller().heartBeat());

  // The replaced NnLib lives on for whoever holds it, inert.
  int ver = 0;
  EXPECT_FALSE(first->hasVersion());
  EXPECT_EQ(first->version(&ver), -1);
  EXPECT_EQ(second->version(&ver), 0);

  const std::vector<std::string> messages = logs.messages();
  const long reset = positionOf(messages, "NnLib reset !!!");
  const long closingThread = positionOf(messages, "Closing Voting Thread");
  const long closingSession = positionOf(messages, "closing NnLib session");
  const long starting = positionOf(messages, "Starting NnLib session");
  // Only the reset message needs its own check for presence. Each later position must be larger
  // than the one before it, so a missing message, at -1, fails the comparison in which it stands
  // on the right.
  ASSERT_GE(reset, 0) << logs.dump();
  EXPECT_LT(reset, closingThread) << logs.dump();
  EXPECT_LT(closingThread, closingSession) << logs.dump();
  EXPECT_LT(closingSession, starting) << logs.dump();

  // Closed once, opened and configured once, and left at the lowest power level.
  EXPECT_EQ(osprin_test_call_count("close"), 1u);
  EXPECT_EQ(osprin_test_call_count("open"), 1u);
  EXPECT_EQ(osprin_test_call_count("config"), 1u);
  // Compares the whole history, so a second power call during the reset would fail this even if it
  // asked for the same level.
  EXPECT_EQ(powerLevels(), std::vector<uint32_t>{kLowest});
}

TEST_F(ControllerTest, CloseLeavesNoNnLibAndOpenBringsOneBack) {
  std::shared_ptr<NnLib> before = controller().getNnLib();
  ASSERT_TRUE(controller().closeNnLib());
  EXPECT_FALSE(controller().getNnLib());
  EXPECT_FALSE(controller().heartBeat());
  // The second close reports success without calling the library again, which the count of 1 below
  // confirms.
  EXPECT_TRUE(controller().closeNnLib()) << "closing twice is harmless";
  EXPECT_EQ(osprin_test_call_count("close"), 1u);
  EXPECT_FALSE(before->hasClose());

  ASSERT_TRUE(controller().openNnLib());
  EXPECT_TRUE(controller().getNnLib());
  EXPECT_TRUE(controller().heartBeat());
}

TEST_F(ControllerTest, OpeningOverACurrentNnLibLeavesTheOldOneInert) {
  std::shared_ptr<NnLib> old = controller().getNnLib();
  // Taken while this NnLib is still current, so that a token from before the replacement can be
  // tried below as well as one generated after it.
  const uint64_t token = old->generateVotingToken();
  ASSERT_TRUE(controller().openNnLib());
  EXPECT_NE(controller().getNnLib().get(), old.get());
  int ver = 0;
  EXPECT_EQ(old->version(&ver), -1);
  EXPECT_TRUE(controller().heartBeat());

  // Its votes no longer reach any thread: the level stays where the open left it.
  osprin_test_powersave_clear();
  old->asyncVote(token, VotingThread::UP);
  old->asyncVote(old->generateVotingToken(), VotingThread::UP);
  // A vote is asynchronous, so a stray one would need a moment to reach the library. The pause
  // gives it that time before the history is checked for being empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(osprin_test_powersave_count(), 0u);
}

TEST_F(ControllerTest, HeartbeatFollowsTheVersionCall) {
  // The fault covers a single call: the first heartbeat fails, the second succeeds, and the count
  // of 2 shows that both really asked the library.
  osprin_test_fail_call("version", 5, 1);
  EXPECT_FALSE(controller().heartBeat());
  EXPECT_TRUE(controller().heartBeat());
  EXPECT_EQ(osprin_test_call_count("version"), 2u);
  osprin_test_clear_faults();
}

TEST_F(ControllerTest, SkeletonThatFailsToOpenIsLoggedAndLoadingGoesOn) {
  LogCapture logs;
  // Set before the reset, because it is the reopening inside the reset that has to run into the
  // fault.
  osprin_test_fail_call("open", 5, 1);
  controller().resetNnLib();
  osprin_test_clear_faults();
  EXPECT_EQ(logs.count(android::base::ERROR, "RPC ERROR WHILE OPENING SKEL"), 1u) << logs.dump();
  EXPECT_EQ(osprin_test_call_count("config"), 1u);
  EXPECT_TRUE(controller().getNnLib());
}

TEST_F(ControllerTest, WrappersReachTheLibraryAndReturnItsResults) {
  std::shared_ptr<NnLib> nnLib = controller().getNnLib();
  uint32_t graph = 0;
  const osprin_nn_initinfo info{0, 0};
  ASSERT_EQ(nnLib->init_with_info(&graph, &info), 0);
  ASSERT_NE(graph, 0u);
  EXPECT_EQ(nnLib->set_debug_level(graph, 0), 0);

  const uint8_t data[4] = {1, 2, 3, 4};
  // The dimensions 1, 1, 2, 2 give 1 * 1 * 2 * 2 = 4 elements of one byte, which matches sizeof
  // data.
  ASSERT_EQ(nnLib->append_const_node(graph, 0x1000, 1, 1, 2, 2, data, sizeof data), 0);
  ASSERT_EQ(osprin_test_node_count(graph), 1);
  uint8_t copy[4] = {};
  uint32_t length = 0;
  // Reads the constant back through the test hook and not through a wrapper, so it shows what the
  // library itself received.
  ASSERT_EQ(osprin_test_const_data(graph, 0x1000, copy, sizeof copy, &length), 0);
  EXPECT_EQ(length, sizeof data);
  EXPECT_EQ(std::memcmp(copy, data, sizeof data), 0);

  char name[64] = {};
  ASSERT_EQ(nnLib->op_id_to_name(vorn::tessel::kreo::OP_Identity, name, sizeof name), 0);
  EXPECT_NE(std::string(name).find("Identity"), std::string::npos) << name;
  unsigned char text[512] = {};
  EXPECT_EQ(nnLib->snpprint(graph, text, sizeof text), 0);

  EXPECT_EQ(nnLib->teardown(graph), 0);
  EXPECT_EQ(osprin_test_node_count(graph), -1);
  // A refusal by the library comes back as the library's own non-zero status.
  EXPECT_NE(nnLib->prepare(graph), 0);
  // A wrapper that cannot reach its function also returns a non-zero value, -1. The count tells
  // the two apart by showing that this refusal came from the library.
  EXPECT_EQ(osprin_test_call_count("prepare"), 1u);
}

}  // namespace
