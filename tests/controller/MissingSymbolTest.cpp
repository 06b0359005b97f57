// A DSP library that lacks one function (snpprint): its name is logged, its wrapper reports
// -1, and everything else works.
#include <gtest/gtest.h>

#include "OsprinController.h"
#include "kreo/testing/LogCapture.h"
#include "osprin_nn_test.h"

namespace {

using android::base::ERROR;
using kreo::testing::LogCapture;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;

TEST(MissingSymbolTest, OnlyTheMissingFunctionIsUnavailable) {
  // Capturing has to start before the controller is first used, since the missing function is
  // logged while the library loads.
  LogCapture logs;
  std::shared_ptr<NnLib> nnLib = Controller::getInstance().getNnLib();
  ASSERT_TRUE(nnLib);
  EXPECT_EQ(logs.countExact("loadFunction -- failed to load function osprin_nn_domains_snpprint"),
            1u)
      << logs.dump();
  // Counts by the common prefix. Together with the exact match above, a total of 1 means that no
  // other function was missing.
  EXPECT_EQ(logs.count(ERROR, "loadFunction -- failed to load function "), 1u) << logs.dump();
  EXPECT_EQ(logs.count("FAILED TO LOAD LIBRARY "), 0u);
  EXPECT_TRUE(Controller::getInstance().heartBeat());

  uint32_t graph = 0;
  const osprin_nn_initinfo info{0, 0};
  ASSERT_EQ(nnLib->init_with_info(&graph, &info), 0);
  ASSERT_NE(graph, 0u);
  unsigned char text[256] = {};
  // The same graph and buffer work for getlog on the next line, so the -1 comes from the missing
  // function and not from the arguments.
  EXPECT_EQ(nnLib->snpprint(graph, text, sizeof text), -1);
  EXPECT_EQ(nnLib->getlog(graph, text, sizeof text), 0);
  EXPECT_EQ(nnLib->teardown(graph), 0);
  EXPECT_EQ(osprin_test_call_count("teardown"), 1u);
}

}  // namespace
