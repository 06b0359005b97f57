// Every packing of a filter gives back, byte for byte, the bytes it was packed from: for each
// dot8 and depthwise path this processor has (the portable ones everywhere), both orders a
// filter comes in, signed and unsigned codes, and awkward depths and channel counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Depthwise.h"
#include "Dot8.h"

namespace {

using osprin::FilterCodes;
using osprin::Isa;

// The filter zero point is given to packing alone, and the bytes expected back are the same
// whatever it is.
struct UnpackCase {
  const char* name;
  uint32_t depth, channels;
  int32_t filterZero;
};

// Each depth but 96 leaves a partial last group of four taps, the unit a dot-product instruction
// takes: 67 is 16 groups and 3 taps, 129 is 32 groups and 1.
const UnpackCase kCases[] = {
    {"one_tap_one_channel", 1, 1, 0},
    {"odd_taps_few_channels", 3, 5, 255},
    {"nine_taps_short_block", 9, 7, 128},
    {"group_tail", 67, 16, 17},
    {"two_blocks_and_a_channel", 129, 33, 200},
    {"deep_odd", 1283, 19, 1},
    {"wide", 96, 1280, 93},
};

// A fixed seed gives the same codes on every run, so a failure repeats. A single code stays
// random, as it cannot be both extremes.
std::vector<uint8_t> randomCodes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> codes(count);
  for (uint8_t& code : codes) code = static_cast<uint8_t>(random());
  // The extremes, which a 16-bit packing centres furthest from zero.
  if (count > 1) codes[0] = 0, codes[count - 1] = 255;
  return codes;
}

template <typename Path>
std::vector<const Path*> pathsHere(std::initializer_list<const Path*> candidates) {
  std::vector<const Path*> here;
  for (const Path* path : candidates) {
    // A path that was compiled in may use instructions this processor lacks, and calling it would
    // fault.
    if (osprin::processorHas(path->isa)) here.push_back(path);
  }
  return here;
}

std::vector<const osprin::Dot8Path*> dot8Paths() {
  return pathsHere<osprin::Dot8Path>({
#if OSPRIN_HAS_X86_PATHS
      &osprin::kDot8Avx512Vnni, &osprin::kDot8AvxVnni, &osprin::kDot8Avx2,
#endif
#if OSPRIN_HAS_NEON_PATHS
      &osprin::kDot8NeonDot, &osprin::kDot8Neon,
#endif
      &osprin::kDot8Portable});
}

// Without the x86 paths this list is the portable path alone.
std::vector<const osprin::DepthwisePath*> depthwisePaths() {
  return pathsHere<osprin::DepthwisePath>({
#if OSPRIN_HAS_X86_PATHS
      &osprin::kDepthwiseAvx512Vnni, &osprin::kDepthwiseAvx2,
#endif
      &osprin::kDepthwisePortable});
}

class UnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackTest, Dot8PackingsGiveBackTheirBytes) {
  const UnpackCase& c = GetParam();
  const std::vector<uint8_t> data = randomCodes(uint64_t{c.depth} * c.channels, c.depth * 13 + c.channels);
  for (const osprin::Dot8Path* path : dot8Paths()) {
    // The same bytes serve both orders, since unpacking writes in the order that packing read and
    // nothing has to be transposed.
    for (const bool channelRows : {true, false}) {
      // Flipping the top bit maps signed codes onto unsigned ones: -128, byte 0x80, becomes 0.
      for (const uint8_t flip : {uint8_t{0}, uint8_t{0x80}}) {
        const FilterCodes codes{data.data(), channelRows, flip};
        osprin::Dot8Filter filter;
        ASSERT_TRUE(osprin::packDot8Filter(*path, codes, c.depth, c.channels, c.filterZero, filter));
        // The filler makes a byte that unpacking never writes stand out from the data.
        std::vector<uint8_t> back(data.size(), 0xA5);
        // The null source means the bytes can come only from the packed filter; order and flip
        // must match those used to pack.
        path->unpack(filter, FilterCodes{nullptr, channelRows, flip}, back.data());
        EXPECT_EQ(back, data) << path->name << (channelRows ? " channel rows" : " tap rows") << " flip "
                              << int{flip};
      }
    }
  }
}

TEST_P(UnpackTest, DepthwisePackingsGiveBackTheirBytes) {
  const UnpackCase& c = GetParam();
  const std::vector<uint8_t> data = randomCodes(uint64_t{c.depth} * c.channels, c.depth * 5 + c.channels);
  for (const osprin::DepthwisePath* path : depthwisePaths()) {
    for (const uint8_t flip : {uint8_t{0}, uint8_t{0x80}}) {
      // Depthwise filters are packed in one order only, with channelRows false.
      const FilterCodes codes{data.data(), false, flip};
      osprin::DepthwiseFilter filter;
      ASSERT_TRUE(osprin::packDepthwiseFilter(*path, codes, c.depth, c.channels, c.filterZero, filter));
      std::vector<uint8_t> back(data.size(), 0x5A);
      path->unpack(filter, FilterCodes{nullptr, false, flip}, back.data());
      EXPECT_EQ(back, data) << path->name << " flip " << int{flip};
    }
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, UnpackTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.name); });

}  // namespace
