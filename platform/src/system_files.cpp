/*
 * Off Android, puts the KREO_SYSFS_ROOT directory before a system path: "/tmp/fake/" and "/sys/x"
 * give "/tmp/fake/sys/x". With no root set, the path is unchanged.
 */
#include <kreo/platform/SystemFiles.h>

#include <cstdlib>

namespace kreo {
namespace platform {

std::string systemFilePath(const char* path) {
#if defined(__ANDROID__)
  return path;
#else
  const char* root = std::getenv("KREO_SYSFS_ROOT");
  if (root == nullptr || root[0] == '\0') return path;
  std::string result(root);
  while (!result.empty() && result.back() == '/') result.pop_back();
  if (path[0] != '/') result.push_back('/');
  return result + path;
#endif
}

}  // namespace platform
}  // namespace kreo
