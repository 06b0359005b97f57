// The first voting tokens of a process. Its own executable: any earlier token would shift them.
#include <gtest/gtest.h>

#include "OsprinController.h"

namespace {

using vorn::tessel::kreo::Controller;

TEST(VotingTokenTest, FirstTokenOfTheProcessIsTenThenEleven) {
  std::shared_ptr<vorn::tessel::kreo::NnLib> nnLib = Controller::getInstance().getNnLib();
  ASSERT_TRUE(nnLib);
  EXPECT_EQ(nnLib->generateVotingToken(), 10u);
  EXPECT_EQ(nnLib->generateVotingToken(), 11u);
}

}  // namespace
