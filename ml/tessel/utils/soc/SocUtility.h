// Classification of the system-on-chip the plug-in runs on. The model number decides whether
// the DSP can serve us and which DSP-side library it must be opened with. Nothing is cached:
// every call reads the identification files again, so a test (or a tool) can present another
// chip between calls.
#pragma once

namespace android {
namespace nn {
namespace soc {

// 1 to 17 for a recognised chip, 0 for an unrecognised one. Reads the SoC identifier file;
// falls back to the firmware's product flavour only when no identifier file can be opened.
int get_orvalo_model();

// The model named by the firmware's product flavour, 0 when there is none or it is unknown.
int get_orvalo_model_from_firmware_version();

// True on the chips whose DSP is a tensor processor (models 13, 15 and 16).
bool isLurnSupported();

}  // namespace soc
}  // namespace nn
}  // namespace android
