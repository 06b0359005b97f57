// A chip the plug-in does not serve: loading stops at the skeleton, the controller holds no
// NnLib, and nothing further reaches the library. Presenting a served chip and resetting
// brings the library back.
#include <gtest/gtest.h>

#include "OsprinController.h"
#include "kreo/testing/LogCapture.h"
#include "kreo/testing/SocFixture.h"
#include "osprin_nn_test.h"

namespace {

using kreo::testing::LogCapture;
using kreo::testing::SocFixture;
using vorn::tessel::kreo::Controller;

TEST(RefusedChipTest, ControllerHoldsNoNnLib) {
  SocFixture chip;
  chip.socId(999);
  LogCapture logs;
  EXPECT_FALSE(Controller::getInstance().getNnLib());
  EXPECT_FALSE(Controller::getInstance().heartBeat());
  EXPECT_TRUE(logs.contains("NO SUPPORTED SOC DETECTED")) << logs.dump();
  EXPECT_EQ(osprin_test_call_count("open"), 0u);
  EXPECT_EQ(osprin_test_call_count("config"), 0u);
  EXPECT_EQ(osprin_test_call_count("set_powersave_level"), 0u);

  EXPECT_FALSE(Controller::getInstance().resetNnLib());
  EXPECT_FALSE(Controller::getInstance().getNnLib());

  chip.socId(415);
  EXPECT_TRUE(Controller::getInstance().resetNnLib());
  EXPECT_TRUE(Controller::getInstance().getNnLib());
  EXPECT_TRUE(Controller::getInstance().heartBeat());
}

}  // namespace
