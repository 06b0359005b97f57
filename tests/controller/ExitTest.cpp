// Leaving the process after resets reloaded the DSP library. The controller closes the
// library from its destructor at exit, after the reloaded library made its state anew, so that
// state must still answer then. This process does not link the library, so each reset really
// unloads and reloads it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "OsprinController.h"

namespace {

using vorn::tessel::kreo::Controller;

TEST(ControllerExitTest, ExitAfterResetsClosesTheLibraryWhileItIsStillWhole) {
  // The child is a fresh run of this executable, so the voting threads of the parent do not
  // follow it through a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!Controller::getInstance().heartBeat()) std::exit(2);
        if (!Controller::getInstance().resetNnLib()) std::exit(3);
        if (!Controller::getInstance().resetNnLib()) std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
