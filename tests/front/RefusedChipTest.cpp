// The entry on a chip the plug-in does not serve (the process presents a tensor-processor
// chip through its system-file root): no accelerator, and the refusal said once.
#include <gtest/gtest.h>

#include <string>

#include "kreo/runtime/PluginHost.h"
#include "kreo/testing/LogCapture.h"

namespace {

using kreo::runtime::PluginHost;
using kreo::testing::LogCapture;

TEST(RefusedChip, EntryYieldsNoAcceleratorAndOneErrorLine) {
  LogCapture logs;
  std::string error;
  EXPECT_EQ(nullptr, PluginHost::load(kreo::runtime::defaultPluginPath(), &error));
  // The library loaded and the entry was found: it was the entry that said no.
  EXPECT_NE(std::string::npos, error.find("returned no accelerator")) << error;
  EXPECT_EQ(1u, logs.countExact(
                    "CreateAccelerator_kreo_v2 failed with: Failed to detect supported SOC."))
      << logs.dump();
  EXPECT_EQ(1u, logs.count(android::base::ERROR, "CreateAccelerator_kreo_v2 failed with: "))
      << logs.dump();
  // Each attempt reads the chip again and refuses again.
  EXPECT_EQ(nullptr, PluginHost::load(kreo::runtime::defaultPluginPath()));
  EXPECT_EQ(2u, logs.countExact(
                    "CreateAccelerator_kreo_v2 failed with: Failed to detect supported SOC."));
}

}  // namespace
