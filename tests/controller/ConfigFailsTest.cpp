// A DSP library whose config call fails: it is treated as absent, so the NnLib is inert and
// none of its wrappers reaches the library any more.
#include <gtest/gtest.h>

#include "InertLibraryCalls.h"
#include "OsprinController.h"
#include "kreo/testing/LogCapture.h"
#include "osprin_nn_test.h"

namespace {

using kreo::testing::everyWrapper;
using kreo::testing::LogCapture;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;

TEST(ConfigFailsTest, NnLibIsInertAndTheHeartbeatFails) {
  LogCapture logs;
  std::shared_ptr<NnLib> nnLib = Controller::getInstance().getNnLib();
  ASSERT_TRUE(nnLib);
  EXPECT_EQ(osprin_test_call_count("open"), 1u) << "the skeleton is opened before config";
  EXPECT_EQ(osprin_test_call_count("config"), 1u);
  EXPECT_EQ(logs.count("FAILED TO LOAD LIBRARY "), 0u) << logs.dump();
  EXPECT_FALSE(Controller::getInstance().heartBeat());

  osprin_test_reset_call_counts();
  for (const auto& wrapper : everyWrapper()) {
    EXPECT_EQ(wrapper.call(*nnLib), -1) << wrapper.name;
    EXPECT_EQ(osprin_test_call_count(wrapper.name), 0u) << wrapper.name;
  }
}

}  // namespace
