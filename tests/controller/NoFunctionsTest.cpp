// A library under the DSP library's file name that defines none of its functions: every
// symbol is looked for, in the library's order of its functions, each missing one logged, and
// the NnLib is inert.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InertLibraryCalls.h"
#include "OsprinController.h"
#include "kreo/testing/LogCapture.h"

namespace {

using android::base::ERROR;
using kreo::testing::everyWrapper;
using kreo::testing::LogCapture;
using vorn::tessel::kreo::Controller;
using vorn::tessel::kreo::NnLib;

constexpr const char* kMissing = "loadFunction -- failed to load function osprin_nn_domains_";

// The order in which the loader looks the functions up.
const char* const kResolutionOrder[] = {
    "init_with_info", "getlog", "snpprint", "set_debug_level", "prepare", "append_node",
    "append_const_node", "execute_new", "execute_with_info", "execute_with_option", "execute",
    "teardown", "get_perfinfo", "reset_perfinfo", "version", "last_execution_cycles",
    "GetOsprinBinaryVersion", "PrintLog", "op_name_to_id", "op_id_to_name", "disable_dcvs",
    "set_powersave_level", "config", "get_nodetype", "get_dsp_offset", "serialize_size",
    "serialize", "deserialize", "open", "close"};

TEST(NoFunctionsTest, EveryMissingFunctionIsLoggedInResolutionOrder) {
  LogCapture logs;
  std::shared_ptr<NnLib> nnLib = Controller::getInstance().getNnLib();
  ASSERT_TRUE(nnLib) << "a library without functions still gives an (inert) NnLib";
  std::vector<std::string> missing;
  for (const std::string& message : logs.messages()) {
    if (message.rfind(kMissing, 0) == 0) missing.push_back(message.substr(std::string(kMissing).size()));
  }
  EXPECT_EQ(missing, std::vector<std::string>(std::begin(kResolutionOrder),
                                              std::end(kResolutionOrder)))
      << logs.dump();
  EXPECT_EQ(logs.count(ERROR, "FAILED TO LOAD LIBRARY "), 0u) << logs.dump();
  EXPECT_EQ(logs.countExact("RPC ERROR WHILE OPENING SKEL"), 1u) << logs.dump();
  EXPECT_FALSE(Controller::getInstance().heartBeat());
  for (const auto& wrapper : everyWrapper()) {
    EXPECT_EQ(wrapper.call(*nnLib), -1) << wrapper.name;
  }
}

}  // namespace
