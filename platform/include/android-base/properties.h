// System properties. Off Android a property is read from the environment variable named
// after it: upper case, dots as underscores ("debug.tessel.perfinfo" -> DEBUG_TESSEL_PERFINFO).
#pragma once

#include <string>

namespace android {
namespace base {

std::string GetProperty(const std::string& name, const std::string& default_value);

}  // namespace base
}  // namespace android
