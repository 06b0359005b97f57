#include "kreo/runtime/Files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>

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

size_t wholePages(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// The mapping the last PageBytes gave back, for the next one that fits in it. Never destroyed:
// a PageBytes released during the process's exit still finds it.
struct KeptPages {
  std::mutex mutex;
  uint8_t* pages = nullptr;
  size_t mapped = 0;
};

KeptPages& keptPages() {
  static KeptPages* kept = new KeptPages;
  return *kept;
}

}  // namespace

PageBytes::PageBytes(size_t size) : size_(size) {
  if (size == 0) return;
  const size_t wanted = wholePages(size);
  KeptPages& kept = keptPages();
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.pages != nullptr && kept.mapped >= wanted) {
      pages_ = std::exchange(kept.pages, nullptr);
      mapped_ = std::exchange(kept.mapped, 0);
      return;
    }
  }
  // Populated: the kernel fills every page in this call rather than one fault at a time.
  void* pages = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (pages == MAP_FAILED) {
    size_ = 0;
    throw FileError("cannot map " + std::to_string(size) + " bytes to read into: " +
                    systemError(errno));
  }
  pages_ = static_cast<uint8_t*>(pages);
  mapped_ = wanted;
}

PageBytes::~PageBytes() { release(); }

PageBytes::PageBytes(PageBytes&& other) noexcept
    : pages_(std::exchange(other.pages_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBytes& PageBytes::operator=(PageBytes&& other) noexcept {
  if (this != &other) {
    release();
    pages_ = std::exchange(other.pages_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

// Keeps the larger of this mapping and the one kept (within kKeptPageBytes) and unmaps the
// other.
void PageBytes::release() {
  if (pages_ == nullptr) return;
  uint8_t* unmapped = pages_;
  size_t unmappedBytes = mapped_;
  if (mapped_ <= kKeptPageBytes) {
    KeptPages& kept = keptPages();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.mapped < mapped_) {
      std::swap(kept.pages, unmapped);
      std::swap(kept.mapped, unmappedBytes);
    }
  }
  if (unmapped != nullptr) ::munmap(unmapped, unmappedBytes);
  pages_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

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

void RegularFile::checkRange(uint64_t offset, uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    throw FileError("cannot read bytes " + std::to_string(offset) + " to " +
                    std::to_string(offset) + "+" + std::to_string(length) + " of " + path_ +
                    ", which holds " + std::to_string(size_));
  }
}

void RegularFile::readInto(uint8_t* bytes, uint64_t offset, size_t length) const {
  size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read " + path_ + ": " + systemError(errno));
    if (n == 0) throw FileError("cannot read " + path_ + ": it shrank while being read");
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> RegularFile::read(uint64_t offset, uint64_t length) const {
  checkRange(offset, length);
  // Sized from the file as it stands, never from what a caller declared.
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  readInto(bytes.data(), offset, bytes.size());
  return bytes;
}

PageBytes RegularFile::readPages(uint64_t offset, uint64_t length) const {
  checkRange(offset, length);
  PageBytes bytes(static_cast<size_t>(length));
  readInto(bytes.pages_, offset, bytes.size_);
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
