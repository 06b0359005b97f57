// The descriptor lists a digest works out from the nodes it is fed: the graph's inputs are
// the input node's outputs, its outputs the descriptors of the node outputs the output node
// takes, whatever the node ids (a blob may name any), and an all-zero descriptor for a
// reference to nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "OsprinGraphBlob.h"

namespace kreo {
namespace model_test {
namespace {

using namespace vorn::tessel::kreo;

osprin_nn_output descriptor(uint32_t depth, uint32_t elementSize) {
  osprin_nn_output d{};
  d.rank = 4;
  d.max_sizes[0] = d.max_sizes[1] = d.max_sizes[2] = 1;
  d.max_sizes[3] = depth;
  d.elementsize = elementSize;
  return d;
}

TEST(GraphDigest, OutputsAreTheDescriptorsOfTheReferencedNodeOutputsWhateverTheIds) {
  struct Case {
    const char* what;
    uint32_t inputId, constantId, operationId, outputId;
  };
  const Case cases[] = {
      {"ids in order", 1, 2, 3, 4},
      {"ids far apart", 7, 0xfffffff0u, 0x80000000u, 0xffffffffu},
      {"a far id, then near ones", 0x7fffffffu, 5, 2, 3},
  };
  const uint8_t bytes[] = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    osprin::blob::GraphDigest digest;
    const osprin_nn_output in = descriptor(3, 1);
    digest.operation(c.inputId, OP_INPUT, 0, nullptr, 0, &in, 1);
    digest.constant(c.constantId, 1, 1, 1, 3, bytes, sizeof bytes);
    const osprin_nn_output two[] = {descriptor(3, 4), descriptor(1, 4)};
    const osprin_nn_input args[] = {{c.inputId, 0}, {c.constantId, 0}};
    digest.operation(c.operationId, OP_QuantizedAdd_8, 0, args, 2, two, 2);
    const osprin_nn_input taken[] = {
        {c.operationId, 1}, {c.constantId, 0}, {c.inputId, 0},
        {c.operationId, 2},  // past the node's outputs
        {12345, 0},          // no node
    };
    digest.operation(c.outputId, OP_OUTPUT, 0, taken, 5, nullptr, 0);

    ASSERT_EQ(digest.inputs().size(), 1u);
    EXPECT_TRUE(osprin::blob::sameDescriptor(digest.inputs()[0], in));
    const std::vector<osprin_nn_output>& outputs = digest.outputs();
    ASSERT_EQ(outputs.size(), 5u);
    EXPECT_TRUE(osprin::blob::sameDescriptor(outputs[0], two[1]));
    EXPECT_TRUE(osprin::blob::sameDescriptor(outputs[1], descriptor(3, 0)));  // a constant's shape
    EXPECT_TRUE(osprin::blob::sameDescriptor(outputs[2], in));
    EXPECT_TRUE(osprin::blob::sameDescriptor(outputs[3], osprin_nn_output{}));
    EXPECT_TRUE(osprin::blob::sameDescriptor(outputs[4], osprin_nn_output{}));
    EXPECT_EQ(digest.nodeCount(), 4u);
  }
}

TEST(GraphDigest, ANodeFedAgainUnderItsIdIsTheOneReferenced) {
  for (uint32_t id : {3u, 0xfffffff0u}) {
    SCOPED_TRACE(id);
    osprin::blob::GraphDigest digest;
    const osprin_nn_output first = descriptor(2, 1);
    const osprin_nn_output second = descriptor(5, 1);
    digest.operation(id, OP_INPUT, 0, nullptr, 0, &first, 1);
    digest.operation(id, OP_INPUT, 0, nullptr, 0, &second, 1);
    const osprin_nn_input ref{id, 0};
    digest.operation(id + 1, OP_OUTPUT, 0, &ref, 1, nullptr, 0);
    ASSERT_EQ(digest.outputs().size(), 1u);
    EXPECT_TRUE(osprin::blob::sameDescriptor(digest.outputs()[0], second));
  }
}

}  // namespace
}  // namespace model_test
}  // namespace kreo
