// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace kreo {
namespace testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` under the folder; parent folders are made as needed. Returns the full path.
  std::string write(const std::string& relative, const std::string& contents) const;
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace kreo
