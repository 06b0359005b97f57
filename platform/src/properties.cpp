/*
 * Serves property lookups from environment variables, falling back to the caller's default when
 * the variable is not set.
 */
#include <android-base/properties.h>

#include <cctype>
#include <cstdlib>

namespace android {
namespace base {

// "debug.tessel.perfinfo" is read from DEBUG_TESSEL_PERFINFO.
static std::string environmentNameOf(const std::string& property) {
  std::string name;
  name.reserve(property.size());
  for (char c : property) {
    // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
    // can hold.
    name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

std::string GetProperty(const std::string& name, const std::string& default_value) {
  const char* value = std::getenv(environmentNameOf(name).c_str());
  if (value == nullptr) return default_value;
  return value;
}

}  // namespace base
}  // namespace android
