// What `kreo --version` prints: the tool's version, and the plug-in's and the DSP library's
// identity as this process loads them.
#pragma once

#include <string>

#include "ToolSupport.h"

namespace kreo {
namespace tool {

// Lines of text; the plug-in's and DSP library's lines say why when they cannot be loaded.
std::string versionText(const PluginOptions& plugin);

}  // namespace tool
}  // namespace kreo
