// Shared buffers, obtained as a host obtains them: the accelerator's allocator extension.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kreo/runtime/PluginHost.h"
#include "kreo/runtime/Recorders.h"
#include "vorn/tessel/Interfaces.h"

namespace {

using kreo::runtime::PluginHost;
using kreo::runtime::BufferParameters;
using namespace vorn::tessel;

class SharedBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host = PluginHost::load(kreo::runtime::defaultPluginPath(), &error);
    ASSERT_TRUE(host) << error;
    allocator = static_cast<IAcceleratorBufferAllocator*>(
        host->accelerator()->getExtension(EXTENSION_BUFFER_ALLOCATOR));
    ASSERT_NE(nullptr, allocator);
  }

  std::unique_ptr<PluginHost> host;  // releases the accelerator, and with it the allocator
  IAcceleratorBufferAllocator* allocator = nullptr;
};

TEST_F(SharedBuffers, SizeIsElementSizeTimesExtents) {
  struct SizeCase {
    OperandType type;
    std::vector<uint32_t> dims;
    uint64_t bytes;
  };
  const SizeCase cases[] = {
      {OperandType::TENSOR_FP32, {}, 4},  // rank 0 is one element
      {OperandType::TENSOR_QUANT8, {1, 224, 224, 3}, 150528},
      {OperandType::TENSOR_INT32, {2, 3}, 24},
      {OperandType::TENSOR_QUANT16_ASYMM, {5}, 10},
      {OperandType::TENSOR_CUSTOM_BYTE, {7}, 7},
      {OperandType::TENSOR_QUANT8, {3, 0, 4}, 0},     // a zero extent: an empty block
      {static_cast<OperandType>(99), {16}, 0},       // a type without a size
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("expected " + std::to_string(c.bytes) + " bytes");
    BufferParameters params(c.type, c.dims);
    const AllocateResult result = allocator->allocate(&params);
    ASSERT_EQ(RESULT_SUCCESS, result.code);
    ASSERT_NE(nullptr, result.buffer);
    EXPECT_NE(nullptr, result.buffer->map());

    // The size shows in what the copies move: exactly that many bytes, the guard past them
    // left as it was.
    std::vector<uint8_t> source(c.bytes + 8);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(0, result.buffer->setData(source.data()));
    std::vector<uint8_t> target(c.bytes + 8, 0xEE);
    EXPECT_EQ(0, result.buffer->getData(target.data()));
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + c.bytes, target.begin()));
    EXPECT_EQ(std::vector<uint8_t>(8, 0xEE),
              std::vector<uint8_t>(target.begin() + c.bytes, target.end()));
    EXPECT_EQ(1, allocator->deallocate(result.buffer));
  }
}

TEST_F(SharedBuffers, UnanswerableParametersGiveCodeOne) {
  struct FailCase {
    uint32_t key;
    uint32_t index;
  };
  const FailCase cases[] = {
      {2, 0},  // element type
      {0, 0},  // rank
      {1, 0},  // first extent
      {1, 1},  // second extent
  };
  for (const FailCase& c : cases) {
    BufferParameters params(OperandType::TENSOR_QUANT8, {1, 224, 224, 3});
    params.failQuery(c.key, c.index);
    const AllocateResult result = allocator->allocate(&params);
    EXPECT_EQ(RESULT_FAILURE, result.code) << "key " << c.key << " index " << c.index;
    EXPECT_EQ(nullptr, result.buffer);
  }
  const AllocateResult none = allocator->allocate(nullptr);
  EXPECT_EQ(RESULT_FAILURE, none.code);
  EXPECT_EQ(nullptr, none.buffer);
}

TEST_F(SharedBuffers, ByteCountsBeyondTheAllocatorsRangeAreRefused) {
  struct OverflowCase {
    OperandType type;
    std::vector<uint32_t> dims;
  };
  const OverflowCase cases[] = {
      {OperandType::TENSOR_QUANT8, {65536, 65536}},    // element count wraps 32 bits to 0
      {OperandType::TENSOR_FP32, {1024, 1024, 1024}},  // byte count wraps 32 bits to 0
      {OperandType::TENSOR_FP32, {1073741825}},        // byte count wraps to 4
      {OperandType::TENSOR_QUANT8, {2147483648u}},     // one past the largest int
      {OperandType::TENSOR_INT32, {536870912}},        // 2^31 bytes
      {OperandType::TENSOR_QUANT8,
       {4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u}},  // past 64 bits
  };
  for (const OverflowCase& c : cases) {
    BufferParameters params(c.type, c.dims);
    const AllocateResult result = allocator->allocate(&params);
    EXPECT_EQ(RESULT_FAILURE, result.code) << "extents " << ::testing::PrintToString(c.dims);
    EXPECT_EQ(nullptr, result.buffer);
  }
}

TEST_F(SharedBuffers, MapIsStableAndNullCopiesAreRefused) {
  BufferParameters params(OperandType::TENSOR_INT32, {4});
  const AllocateResult result = allocator->allocate(&params);
  ASSERT_EQ(RESULT_SUCCESS, result.code);
  v2_0::IAcceleratorBuffer* buffer = result.buffer;

  void* mapped = buffer->map();
  ASSERT_NE(nullptr, mapped);
  EXPECT_EQ(mapped, buffer->map());
  const int32_t values[4] = {1, -2, 3, INT32_MIN};
  ASSERT_EQ(0, buffer->setData(values));
  buffer->unmap();
  EXPECT_EQ(mapped, buffer->map());
  EXPECT_EQ(0, std::memcmp(values, mapped, sizeof values));

  // A null pointer is refused and the contents stay.
  EXPECT_EQ(1, buffer->setData(nullptr));
  EXPECT_EQ(1, buffer->getData(nullptr));
  int32_t back[4] = {};
  ASSERT_EQ(0, buffer->getData(back));
  EXPECT_EQ(0, std::memcmp(values, back, sizeof values));

  // Writes through the mapping are what getData reads.
  static_cast<int32_t*>(mapped)[0] = 42;
  ASSERT_EQ(0, buffer->getData(back));
  EXPECT_EQ(42, back[0]);
  buffer->release();
}

}  // namespace
