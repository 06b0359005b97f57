// The weight helpers on their own: the merge copy's bounds and the LSTM cache key.
#include <gtest/gtest.h>

#include <vector>

#include "OsprinModel.h"
#include "OsprinWeights.h"
#include "kreo/runtime/GraphBuilder.h"
#include "kreo/runtime/HostGraph.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// The row borrows the caller's vector, so bytes must outlive every use of the row. Its length
// comes from the vector and not from dims, which lets a test offer fewer bytes than the extents
// call for.
OperandInfo unit(std::vector<uint32_t> dims, std::vector<uint8_t>* bytes) {
  OperandInfo row;
  row.type = OperandType::TENSOR_QUANT8;
  row.dimensions = dims;
  row.originalDimensions = dims;
  row.buffer = bytes->data();
  row.length = bytes->size();
  return row;
}

TEST(WeightsUnitTest, CopyPlacesEachElementAtItsOffset) {
  std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> merged(4 * 5, 0);
  // The 2x3 block starts at row 1, column 2 of a 4x5 matrix, so element (r, c) goes to index (1 +
  // r) * 5 + 2 + c. The value 4, at (1, 0), goes to index 12.
  ASSERT_TRUE(copyUnitIntoWeights(unit({2, 3}, &bytes), 1, 2, 4, 5, &merged));
  const std::vector<uint8_t> expected{0, 0, 0, 0, 0,  //
                                      0, 0, 1, 2, 3,  //
                                      0, 0, 4, 5, 6,  //
                                      0, 0, 0, 0, 0};
  EXPECT_EQ(merged, expected);
}

TEST(WeightsUnitTest, CopyRefusesWhatWouldNotFitAndWritesNothing) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dims;
    size_t bytes;
    uint32_t row, column;
    size_t mergedBytes;
  };
  // In the first two cases 3 + 2 = 5 rows exceed 4, and 3 + 3 = 6 columns exceed 5.
  const Case cases[] = {
      {"past the last row", {2, 3}, 6, 3, 0, 20},
      {"past the last column", {2, 3}, 6, 0, 3, 20},
      {"fewer bytes than extents", {2, 3}, 5, 0, 0, 20},
      {"not a matrix", {6}, 6, 0, 0, 20},
      {"merged buffer shorter than its extents", {2, 3}, 6, 0, 0, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source holds 7s and the target zeros, so even one byte copied before the refusal would
    // show.
    std::vector<uint8_t> bytes(c.bytes, 7);
    std::vector<uint8_t> merged(c.mergedBytes, 0);
    EXPECT_FALSE(copyUnitIntoWeights(unit(c.dims, &bytes), c.row, c.column, 4, 5, &merged));
    EXPECT_EQ(merged, std::vector<uint8_t>(c.mergedBytes, 0));
  }
}

TEST(WeightsUnitTest, LstmCacheKeyWeighsEachPosition) {
  ::kreo::runtime::GraphBuilder b;
  b.addOperand(OperandType::TENSOR_QUANT8, {1}, 0.5f, 0);
  ::kreo::runtime::HostGraph graph(b.build());
  OsprinModel model(&graph);
  // 204 is 1*1 + 2*2 + ... + 8*8 and 36 is the plain sum. Exchanging the first two weights leaves
  // 36 but turns 204 into 203.
  EXPECT_EQ(model.hashLSTMWeight(1, 2, 3, 4, 5, 6, 7, 8), 204u * 1000000u + 36u);
  // Swapping two weights changes the key.
  EXPECT_NE(model.hashLSTMWeight(2, 1, 3, 4, 5, 6, 7, 8),
            model.hashLSTMWeight(1, 2, 3, 4, 5, 6, 7, 8));
}

}  // namespace
}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
