// The entry on a chip the plug-in does not serve (the process presents a tensor-processor
// chip through its system-file root): no accelerator, and the refusal said once.
#include <gtest/gtest.h>

#include "PluginLibrary.h"
#include "kreo/testing/LogCapture.h"

namespace {

using kreo::front_test::PluginLibrary;
using kreo::testing::LogCapture;

TEST(RefusedChip, EntryYieldsNoAcceleratorAndOneErrorLine) {
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded()) << plugin.error();
  ASSERT_NE(nullptr, plugin.entry());

  LogCapture logs;
  vorn::tessel::IAcceleratorContext context;
  EXPECT_EQ(nullptr, plugin.entry()(&context));
  EXPECT_EQ(1u, logs.countExact(
                    "CreateAccelerator_kreo_v2 failed with: Failed to detect supported SOC."))
      << logs.dump();
  EXPECT_EQ(1u, logs.count(android::base::ERROR, "CreateAccelerator_kreo_v2 failed with: "))
      << logs.dump();
  // Each attempt reads the chip again and refuses again.
  EXPECT_EQ(nullptr, plugin.entry()(&context));
  EXPECT_EQ(2u, logs.countExact(
                    "CreateAccelerator_kreo_v2 failed with: Failed to detect supported SOC."));
}

}  // namespace
