// Files as the runtime and the tool read and write them: only regular files are read (a
// device, a FIFO or a folder would hang, grow without bound or give a stream error), never
// past a limit stated up front, and every file written is whole or untouched.
//
//   std::vector<uint8_t> bytes = readRegularFile(path, kMaxModelFileBytes);  // FileError
//   writeFileAtomically(path, bytes);                                        // FileError
//
// Every FileError names the file and the system's reason in one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace kreo {
namespace runtime {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest model file or cache entry read (4 GiB); an input file may hold at most one
// tensor (kMaxTensorBytes of Model.h).
constexpr uint64_t kMaxModelFileBytes = uint64_t{4} << 30;

// Bytes read from a file into pages mapped for them alone, every page made present by one
// call instead of a fault each: in a fresh process each new page is a fault, and a cache entry
// is megabytes. The pages of the last one released (up to kKeptPageBytes) are kept for the
// next read, so a process that reads again and again maps nothing new.
class PageBytes {
 public:
  static constexpr size_t kKeptPageBytes = size_t{64} << 20;

  PageBytes() = default;
  ~PageBytes();
  PageBytes(PageBytes&& other) noexcept;
  PageBytes& operator=(PageBytes&& other) noexcept;
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;

  const uint8_t* data() const { return pages_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return pages_; }
  const uint8_t* end() const { return pages_ + size_; }

 private:
  friend class RegularFile;
  explicit PageBytes(size_t size);  // throws FileError when no pages can be had
  void release();

  uint8_t* pages_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes of the mapping, whole pages
};

// An open regular file: what was asked for is refused before anything is read when it is
// not a regular file (following symbolic links), without blocking on a FIFO.
class RegularFile {
 public:
  explicit RegularFile(const std::string& path);  // throws FileError
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  uint64_t size() const { return size_; }
  // `length` bytes from `offset`, which must lie within the file; throws FileError.
  std::vector<uint8_t> read(uint64_t offset, uint64_t length) const;
  // The same into pages of their own.
  PageBytes readPages(uint64_t offset, uint64_t length) const;
  // The whole file, refused when it holds more than `limit` bytes.
  std::vector<uint8_t> readAll(uint64_t limit) const;

 private:
  void checkRange(uint64_t offset, uint64_t length) const;
  void readInto(uint8_t* bytes, uint64_t offset, size_t length) const;

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole of a regular file of at most `limit` bytes.
std::vector<uint8_t> readRegularFile(const std::string& path, uint64_t limit);

// Writes the bytes to a temporary file in the target's folder, flushes it to disk, and renames
// it over the target; on any failure the target is as it was and the temporary file is gone.
// A target that exists and is not a regular file (a device, a FIFO, a folder) is refused
// without writing anything; a symbolic link is followed, so the file it names is replaced.
// An existing target keeps its permission bits.
void writeFileAtomically(const std::string& path, const void* data, size_t size);
inline void writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  writeFileAtomically(path, bytes.data(), bytes.size());
}

}  // namespace runtime
}  // namespace kreo

#pragma GCC visibility pop
