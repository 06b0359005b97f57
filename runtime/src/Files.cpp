#include "kreo/runtime/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace kreo {
namespace runtime {
namespace {

namespace fs = std::filesystem;

std::string systemError(int error) { return std::strerror(error); }

// What a file that is not a regular one is, for the one line that refuses it.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::string notRegular(const std::string& path, mode_t mode) {
  return path + ": it is " + kindOf(mode) + ", not a regular file";
}

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

std::string temporaryName(const fs::path& target) {
  std::random_device seed;
  char suffix[40];
  std::snprintf(suffix, sizeof(suffix), ".%d.%08x.tmp", static_cast<int>(getpid()), seed());
  return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

// The file a write of `path` replaces: the path itself, or the file its symbolic links name.
// Throws when it exists and is not a regular file.
fs::path writeTarget(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) throw FileError("cannot write " + notRegular(path, info.st_mode));
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (error) throw FileError("cannot write " + path + ": " + error.message());
    return resolved;
  }
  if (errno != ENOENT) throw FileError("cannot write " + path + ": " + systemError(errno));
  // A symbolic link whose file does not exist yet is not followed into wherever it points.
  if (::lstat(path.c_str(), &info) == 0) {
    throw FileError("cannot write " + path + ": a symbolic link to a missing file");
  }
  const fs::path target(path);
  return target.has_parent_path() ? target : fs::path(".") / target;
}

}  // namespace

RegularFile::RegularFile(const std::string& path) : path_(path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer before it is refused.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw FileError("cannot open " + path + ": " + systemError(errno));
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    throw FileError("cannot read " + path + ": " + systemError(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw FileError("cannot read " + notRegular(path, info.st_mode));
  }
  size_ = static_cast<uint64_t>(info.st_size);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> RegularFile::read(uint64_t offset, uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    throw FileError("cannot read bytes " + std::to_string(offset) + " to " +
                    std::to_string(offset) + "+" + std::to_string(length) + " of " + path_ +
                    ", which holds " + std::to_string(size_));
  }
  // Sized from the file as it stands, never from what a caller declared.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read " + path_ + ": " + systemError(errno));
    if (n == 0) throw FileError("cannot read " + path_ + ": it shrank while being read");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

std::vector<uint8_t> RegularFile::readAll(uint64_t limit) const {
  if (size_ > limit) {
    throw FileError(path_ + " holds " + std::to_string(size_) + " bytes, more than the " +
                    std::to_string(limit) + " it may");
  }
  return read(0, size_);
}

std::vector<uint8_t> readRegularFile(const std::string& path, uint64_t limit) {
  return RegularFile(path).readAll(limit);
}

void writeFileAtomically(const std::string& path, const void* data, size_t size) {
  const fs::path target = writeTarget(path);
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  const std::string temporary = temporaryName(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw FileError("cannot write " + path + ": " + systemError(errno));
  // The data must be on disk before the rename makes it the file, or a crash could leave a
  // whole-looking file with missing bytes.
  bool ok = writeAll(fd, static_cast<const uint8_t*>(data), size) &&
            (!replacing || ::fchmod(fd, existing.st_mode & 07777) == 0) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    throw FileError("cannot write " + path + ": " + systemError(error));
  }
}

}  // namespace runtime
}  // namespace kreo
