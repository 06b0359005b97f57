// The packings of filters for the dot-product paths: the vector packer writes exactly the
// bytes and code sums of the portable one, for every block of awkward depths and channel
// counts, and a filter split across the workers is packed exactly as on one thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Dot8.h"
#include "Workers.h"

namespace {

using osprin::Dot8Filter;
using osprin::FilterCodes;

struct PackCase {
  const char* name;
  uint32_t depth, channels;
  uint8_t codeFlip, flip;
};

std::vector<uint8_t> randomCodes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> codes(count);
  for (uint8_t& code : codes) code = static_cast<uint8_t>(random());
  return codes;
}

const PackCase kCases[] = {
    {"one_tap_one_channel", 1, 1, 0, 0x80},
    {"three_taps", 3, 5, 0x80, 0x80},
    {"whole_groups_short_block", 64, 7, 0, 0},
    {"group_tail", 67, 16, 0, 0x80},
    {"two_chunks_and_a_tap", 129, 33, 0x80, 0},
    {"deep_odd", 1283, 19, 0, 0x80},
    {"pointwise_deep", 4099, 17, 0x80, 0x80},
    {"wide", 96, 1280, 0, 0x80},
};

class PackAgreementTest : public ::testing::TestWithParam<PackCase> {};

#if OSPRIN_HAS_X86_PATHS
TEST_P(PackAgreementTest, VectorBlocksAreThePortableBlocks) {
  if (!osprin::processorHas(osprin::Isa::kAvx512Vnni)) GTEST_SKIP() << "no AVX-512 here";
  const PackCase& c = GetParam();
  const std::vector<uint8_t> data = randomCodes(uint64_t{c.depth} * c.channels, c.depth * 31 + c.channels);
  const FilterCodes codes{data.data(), true, c.codeFlip};
  const uint64_t blockBytes = uint64_t{(c.depth + 3) / 4} * 64;
  for (uint32_t first = 0; first < c.channels; first += 16) {
    const uint32_t count = std::min(16u, c.channels - first);
    // Different fillings: a byte the packer leaves unwritten shows up as a difference.
    std::vector<uint8_t> portable(blockBytes, 0xCC), vector(blockBytes, 0x33);
    std::vector<int32_t> portableSums(c.channels, -1), vectorSums(c.channels, -2);
    osprin::packChannelRowsPortable(codes, c.depth, first, count, c.flip, portable.data(), portableSums.data());
    osprin::packChannelRows512(codes, c.depth, first, count, c.flip, vector.data(), vectorSums.data());
    ASSERT_EQ(portable, vector) << "block from channel " << first;
    for (uint32_t o = first; o < first + count; ++o) ASSERT_EQ(portableSums[o], vectorSums[o]) << o;
  }
}
#endif

// Channel rows and tap rows, on one thread and on four: the same packing.
TEST_P(PackAgreementTest, EveryThreadCountPacksTheSameBytes) {
  const PackCase& c = GetParam();
  const std::vector<uint8_t> data = randomCodes(uint64_t{c.depth} * c.channels, c.depth * 7 + c.channels);
  for (const bool channelRows : {true, false}) {
    const FilterCodes codes{data.data(), channelRows, c.codeFlip};
    Dot8Filter one, four;
    osprin::setWorkerCount(1);
    ASSERT_TRUE(osprin::packQuads(codes, c.depth, c.channels, c.flip, one));
    osprin::setWorkerCount(4);
    ASSERT_TRUE(osprin::packQuads(codes, c.depth, c.channels, c.flip, four));
    osprin::setWorkerCount(0);
    ASSERT_EQ(one.packed.size(), four.packed.size());
    EXPECT_EQ(std::vector<uint8_t>(one.packed.data(), one.packed.data() + one.packed.size()),
              std::vector<uint8_t>(four.packed.data(), four.packed.data() + four.packed.size()))
        << (channelRows ? "channel rows" : "tap rows");
    EXPECT_EQ(one.codeSums, four.codeSums);
    // The sums are the codes' own: each channel's taps, read as unsigned codes.
    for (uint32_t o = 0; o < c.channels; ++o) {
      int32_t sum = 0;
      for (uint32_t k = 0; k < c.depth; ++k) sum += codes.at(k, o, c.depth, c.channels);
      ASSERT_EQ(sum, one.codeSums[o]) << o;
    }
  }
}

// Tasks that split their own work (a node prepared on a worker packs its filter): the inner
// tasks all run, on the thread of the task that asked, as the same worker.
TEST(NestedTasks, RunOnTheAskingThreadAsItsWorker) {
  osprin::setWorkerCount(4);
  constexpr uint32_t kOuter = 32, kInner = 5;
  std::vector<std::thread::id> outerThread(kOuter), innerThread(kOuter * kInner);
  std::vector<uint32_t> outerWorker(kOuter), innerWorker(kOuter * kInner, 99);
  osprin::runTasks(kOuter, osprin::workerCount(), [&](uint32_t task, uint32_t worker) {
    outerThread[task] = std::this_thread::get_id();
    outerWorker[task] = worker;
    osprin::runTasks(kInner, osprin::workerCount(), [&](uint32_t inner, uint32_t innerWorkerIndex) {
      innerThread[task * kInner + inner] = std::this_thread::get_id();
      innerWorker[task * kInner + inner] = innerWorkerIndex;
    });
  });
  osprin::setWorkerCount(0);
  for (uint32_t i = 0; i < kOuter * kInner; ++i) {
    EXPECT_EQ(outerThread[i / kInner], innerThread[i]) << i;
    EXPECT_EQ(outerWorker[i / kInner], innerWorker[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PackAgreementTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

}  // namespace
