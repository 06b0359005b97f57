// Bytes of a file read into pages of their own: the same bytes a plain read gives at every
// length around a page, a range beyond the file refused, and the pages one gave back taken by
// the next read that fits in them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "kreo/runtime/Files.h"
#include "kreo/testing/TempDir.h"

namespace kreo {
namespace runtime {
namespace {

std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return bytes;
}

std::vector<uint8_t> asVector(const PageBytes& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(PageBytes, HoldWhatAPlainReadGivesAtEveryLengthAroundAPage) {
  kreo::testing::TempDir scratch;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const RegularFile file(scratch.write("entry", patterned(3 * page + 100)));
  const struct {
    uint64_t offset, length;
  } cases[] = {{0, 0}, {0, 1}, {40, page - 1}, {40, page}, {40, page + 1},
               {0, 3 * page + 100}, {3 * page + 100, 0}, {page, 2 * page + 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes from " + std::to_string(c.offset));
    const PageBytes bytes = file.readPages(c.offset, c.length);
    EXPECT_EQ(bytes.size(), c.length);
    EXPECT_EQ(bytes.empty(), c.length == 0);
    EXPECT_EQ(asVector(bytes), file.read(c.offset, c.length));
  }
  EXPECT_THROW(file.readPages(1, 3 * page + 100), FileError);
  EXPECT_THROW(file.readPages(3 * page + 101, 0), FileError);
}

TEST(PageBytes, TheNextReadThatFitsTakesThePagesGivenBack) {
  kreo::testing::TempDir scratch;
  const RegularFile file(scratch.write("entry", patterned(256 * 1024)));
  const uint8_t* first = nullptr;
  {
    const PageBytes bytes = file.readPages(0, 200 * 1024);
    first = bytes.data();
  }
  const PageBytes smaller = file.readPages(8, 100 * 1024);
  EXPECT_EQ(smaller.data(), first) << "the pages given back were mapped again";
  EXPECT_EQ(asVector(smaller), file.read(8, 100 * 1024));
  // While those are taken, another read maps pages of its own.
  const PageBytes other = file.readPages(0, 1000);
  EXPECT_NE(other.data(), first);
  EXPECT_EQ(asVector(other), file.read(0, 1000));
}

TEST(PageBytes, MovedBytesStayWhole) {
  kreo::testing::TempDir scratch;
  const RegularFile file(scratch.write("entry", patterned(10000)));
  PageBytes bytes = file.readPages(0, 10000);
  const uint8_t* where = bytes.data();
  PageBytes moved(std::move(bytes));
  EXPECT_EQ(moved.data(), where);
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
  PageBytes assigned = file.readPages(0, 10);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), where);
  EXPECT_EQ(asVector(assigned), file.read(0, 10000));
}

}  // namespace
}  // namespace runtime
}  // namespace kreo
