// Serialized graphs: a blob runs exactly like the graph it came from, and a blob that was cut,
// altered or written by another format version is refused without reading past its length.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DspTestSupport.h"
#include "OsprinGraphBlob.h"
#include "OsprinOps.h"

namespace dsptest {
namespace {

using namespace vorn::tessel::kreo;

// Offsets in the blob: magic, version, length, priority, the fingerprint, the descriptors of
// the graph's inputs and outputs, the node count, then the nodes.
constexpr size_t kVersionOffset = 4;
constexpr size_t kLengthOffset = 8;
constexpr size_t kFingerprintOffset = 16;
constexpr size_t kInputCountOffset = 48;

size_t nodeCountOffset(const std::vector<uint8_t>& blob) {
  osprin::blob::Header header;
  EXPECT_TRUE(osprin::blob::readHeader(blob.data(), blob.size(), &header));
  return header.nodesOffset;
}

uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

void putWord(std::vector<uint8_t>& blob, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) blob[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Rewrites the checksum so a change inside the blob is consistent, as a writer of another
// version or a careful forger would make it.
void resign(std::vector<uint8_t>& blob) {
  putWord(blob, blob.size() - 4, crc32(blob.data(), blob.size() - 4));
}

class SerializeTest : public DspTest {
 protected:
  // Input u8 [1,1,1,4] in [-2, 2] -> clamp to [-1, 1] -> logistic -> output with range.
  // With `extraBytes`, a constant of that many bytes that nothing reads follows the nodes.
  void build(GraphBuilder& g, uint32_t extraBytes = 0) {
    const uint32_t in = g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 4, 1)});
    const osprin_nn_input lo = g.scalar(-2.0f), hi = g.scalar(2.0f);
    const uint32_t clamp = g.node(OP_QuantizedClamp_8,
                                  {{in, 0}, lo, hi, g.scalar(-1.0f), g.scalar(1.0f)},
                                  quantizedOutputs(1, 1, 1, 4));
    const uint32_t logistic = g.node(OP_QuantizedLogistic_8, {{clamp, 0}, {clamp, 1}, {clamp, 2}},
                                     quantizedOutputs(1, 1, 1, 4));
    g.node(OP_OUTPUT, {{logistic, 0}, {logistic, 1}, {logistic, 2}}, {});
    if (extraBytes != 0) {
      const std::vector<uint8_t> bytes(extraBytes, 0x5C);
      g.constant(1, 1, 1, extraBytes, bytes.data(), extraBytes);
    }
    ASSERT_EQ(0, g.prepare()) << g.log();
  }

  std::vector<uint8_t> serialize(uint32_t graph) {
    uint32_t size = 0, error = 99;
    EXPECT_EQ(0, osprin_nn_domains_serialize_size(handle_, graph, &size, &error));
    EXPECT_EQ(0u, error);
    std::vector<uint8_t> blob(size);
    EXPECT_EQ(0, osprin_nn_domains_serialize(handle_, graph, blob.data(), size, &error));
    EXPECT_EQ(0u, error);
    return blob;
  }

  std::vector<uint8_t> run(uint32_t graph) {
    std::vector<uint8_t> input = {0, 90, 128, 255};
    std::vector<uint8_t> output(12, 0);
    std::vector<osprin_nn_tensordef> ins = {record(input.data(), 4, 1, 1, 1, 4)};
    std::vector<osprin_nn_tensordef> outs = {record(output.data(), 4, 0, 0, 0, 0),
                                             record(output.data() + 4, 4, 0, 0, 0, 0),
                                             record(output.data() + 8, 4, 0, 0, 0, 0)};
    osprin_nn_execute_info info{};
    EXPECT_EQ(0, osprin_nn_domains_execute_with_info(handle_, graph, ins.data(), 1, outs.data(),
                                                     3, &info));
    EXPECT_EQ(0u, info.result);
    return output;
  }

  // Deserializes from a buffer of exactly the blob's length, so the address sanitizer sees
  // any read past it.
  uint32_t deserialize(const std::vector<uint8_t>& blob, uint32_t* graph) {
    std::vector<uint8_t> exact(blob);
    uint32_t error = 0;
    *graph = 0xbeef;
    osprin_nn_domains_deserialize(handle_, exact.empty() ? nullptr : exact.data(),
                                  static_cast<uint32_t>(exact.size()), graph, &error);
    return error;
  }
};

TEST_F(SerializeTest, DeserializedGraphRunsLikeTheOriginal) {
  GraphBuilder g(handle_);
  build(g);
  const std::vector<uint8_t> expected = run(g.graph());
  const std::vector<uint8_t> blob = serialize(g.graph());
  ASSERT_GT(blob.size(), 24u);

  uint32_t copy = 0;
  ASSERT_EQ(0u, deserialize(blob, &copy)) << libraryLog();
  ASSERT_NE(0u, copy);
  EXPECT_NE(g.graph(), copy);
  EXPECT_EQ(expected, run(copy));
  // The same nodes, so the copy serializes to the same bytes.
  EXPECT_EQ(blob, serialize(copy));
  EXPECT_EQ(0, osprin_nn_domains_teardown(handle_, copy));
}

// Large constants are copied out of the blob in pieces, on the workers: every byte arrives,
// below the size copied that way, at it, and across the pieces' edges.
TEST_F(SerializeTest, LargeConstantsArriveWhole) {
  GraphBuilder g(handle_);
  const std::vector<uint32_t> sizes = {64 * 1024 - 1, 64 * 1024, 256 * 1024 + 3, 600000};
  std::vector<std::vector<uint8_t>> constants;
  std::vector<uint32_t> ids;
  for (uint32_t size : sizes) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + size + i / 251);
    ids.push_back(g.constant(1, 1, 1, size, bytes.data(), size).src_id);
    constants.push_back(std::move(bytes));
  }
  build(g);
  const std::vector<uint8_t> blob = serialize(g.graph());
  uint32_t copy = 0;
  ASSERT_EQ(0u, deserialize(blob, &copy)) << libraryLog();
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::vector<uint8_t> held(sizes[k]);
    uint32_t length = 0;
    ASSERT_EQ(0, osprin_test_const_data(copy, ids[k], held.data(), sizes[k], &length));
    EXPECT_EQ(sizes[k], length);
    EXPECT_EQ(constants[k], held) << sizes[k] << " bytes";
  }
  EXPECT_EQ(blob, serialize(copy));
  osprin_nn_domains_teardown(handle_, copy);
}

TEST_F(SerializeTest, BytesPastTheBlobsOwnLengthAreIgnored) {
  GraphBuilder g(handle_);
  build(g);
  std::vector<uint8_t> blob = serialize(g.graph());
  blob.resize(blob.size() + 16, 0x5A);
  uint32_t copy = 0;
  ASSERT_EQ(0u, deserialize(blob, &copy)) << libraryLog();
  EXPECT_EQ(run(g.graph()), run(copy));
  osprin_nn_domains_teardown(handle_, copy);
}

TEST_F(SerializeTest, SerializingNeedsAPreparedGraphAndRoomForIt) {
  GraphBuilder g(handle_);
  g.node(OP_INPUT, {}, {descriptor(1, 1, 1, 4, 1)});
  uint32_t size = 0, error = 0;
  EXPECT_NE(0, osprin_nn_domains_serialize_size(handle_, g.graph(), &size, &error));
  EXPECT_NE(0u, error);

  GraphBuilder prepared(handle_);
  build(prepared);
  ASSERT_EQ(0, osprin_nn_domains_serialize_size(handle_, prepared.graph(), &size, &error));
  std::vector<uint8_t> buffer(size, 0xCC);
  error = 0;
  EXPECT_NE(0, osprin_nn_domains_serialize(handle_, prepared.graph(), buffer.data(), size - 1,
                                           &error));
  EXPECT_NE(0u, error);
  EXPECT_EQ(std::vector<uint8_t>(size, 0xCC), buffer) << "nothing is written into a short buffer";
  EXPECT_NE(std::string::npos, prepared.log().find("the graph needs")) << prepared.log();
}

// A damage, and what the blob is refused with: the error word and a piece of the log line.
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  uint32_t error;
  const char* reason;
};

// Status codes of a refused blob.
constexpr uint32_t kInvalid = 1, kRefused = 5, kTruncated = 11, kMagic = 12, kVersion = 14,
                   kChecksum = 15, kMalformed = 16;
constexpr const char* kChecksumReason = "checksum mismatch: the blob was altered";
constexpr const char* kHeaderReason = "the header does not describe the graph's nodes";

// Gives the records a fingerprint that matches them again, as a forger who knows the format
// would (the checksum is then resigned separately).
void refingerprint(std::vector<uint8_t>& blob) {
  osprin::blob::Header header;
  ASSERT_TRUE(osprin::blob::readHeader(blob.data(), blob.size() - 4, &header));
  uint32_t count = 0;
  const uint8_t* records = nullptr;
  size_t length = 0;
  ASSERT_TRUE(osprin::blob::nodeRecords(blob.data(), blob.size(), header, &count, &records, &length));
  const osprin::blob::Fingerprint print = osprin::blob::fingerprintOf(records, length);
  std::memcpy(blob.data() + kFingerprintOffset, print.data(), print.size());
}

// The input node's operation becomes one without a kernel.
void withoutKernel(std::vector<uint8_t>& b) { putWord(b, nodeCountOffset(b) + 4 + 8, OP_QuantizedConv2d_8); }

// The logistic node becomes a convolution of three inputs: the records still parse and
// describe the same inputs and outputs, but prepare refuses the graph.
void convolutionOfThreeInputs(std::vector<uint8_t>& b) {
  for (size_t at = nodeCountOffset(b) + 4; at + 12 <= b.size(); at += 4) {
    if (osprin::blob::wordAt(&b[at]) == osprin::blob::kOperationKind &&
        osprin::blob::wordAt(&b[at + 8]) == OP_QuantizedLogistic_8) {
      putWord(b, at + 8, OP_QuantizedConv2d_8);
      return;
    }
  }
  ADD_FAILURE() << "no logistic node in the blob";
}

// The threads of this process, as the system counts them (0 where it cannot be read).
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// The thread count once it reaches `expected`, or after two seconds: a joined thread may still
// be counted by the system for a moment after its join returned.
int threadCountSettledAt(int expected) {
  int count = threadCount();
  for (int waited = 0; count != expected && waited < 200; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}

class DamagedBlobTest : public SerializeTest, public ::testing::WithParamInterface<Damage> {
 protected:
  void refuse(uint32_t extraBytes);
};

// A blob large enough that its checks run beside its load, on a thread of their own, is refused
// for the same reasons as one checked first.
class DamagedLargeBlobTest : public DamagedBlobTest {};

TEST_P(DamagedBlobTest, IsRefusedWithAnErrorWordAndALogLine) { refuse(0); }
TEST_P(DamagedLargeBlobTest, IsRefusedWithAnErrorWordAndALogLine) { refuse(300000); }

void DamagedBlobTest::refuse(uint32_t extraBytes) {
  GraphBuilder g(handle_);
  build(g, extraBytes);
  std::vector<uint8_t> blob = serialize(g.graph());
  GetParam().apply(blob);
  osprin_test_clear_library_log();
  const uint32_t before = osprin_test_graph_ids(nullptr, 0);
  const int threads = threadCount();
  uint32_t copy = 0;
  EXPECT_EQ(GetParam().error, deserialize(blob, &copy));
  EXPECT_EQ(0xbeefu, copy) << "no graph id is written";
  EXPECT_EQ(before, osprin_test_graph_ids(nullptr, 0)) << "no graph is left behind";
  EXPECT_EQ(threads, threadCountSettledAt(threads)) << "no thread is left behind";
  const std::string log = libraryLog();
  const size_t line = log.find("deserialize: ");
  ASSERT_NE(std::string::npos, line) << log;
  EXPECT_NE(std::string::npos, log.find(GetParam().reason, line)) << log;
}

const Damage kDamages[] = {
    Damage{"empty", [](std::vector<uint8_t>& b) { b.clear(); }, kInvalid, "null blob"},
    Damage{"three_bytes", [](std::vector<uint8_t>& b) { b.resize(3); },
           kTruncated, "not a serialized graph"},
    Damage{"header_only", [](std::vector<uint8_t>& b) { b.resize(20); },
           kTruncated, "blob of 20 bytes, its header says "},
    Damage{"last_byte_cut", [](std::vector<uint8_t>& b) { b.pop_back(); },
           kTruncated, "bytes, its header says "},
    Damage{"half", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); },
           kTruncated, "bytes, its header says "},
    Damage{"magic", [](std::vector<uint8_t>& b) { b[0] ^= 0xFF; },
           kMagic, "not a serialized graph"},
    Damage{"node_byte_flipped", [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x01; },
           kChecksum, kChecksumReason},
    Damage{"checksum_flipped", [](std::vector<uint8_t>& b) { b.back() ^= 0x80; },
           kChecksum, kChecksumReason},
    Damage{"older_version",
           [](std::vector<uint8_t>& b) {
             putWord(b, kVersionOffset, 1);
             resign(b);
           }, kVersion, "format version 1, expected "},
    // The version whose fingerprint was a flat SHA-256 of the records.
    Damage{"version_2",
           [](std::vector<uint8_t>& b) {
             putWord(b, kVersionOffset, 2);
             resign(b);
           }, kVersion, "format version 2, expected "},
    Damage{"newer_version",
           [](std::vector<uint8_t>& b) {
             putWord(b, kVersionOffset, osprin::blob::kFormatVersion + 1);
             resign(b);
           }, kVersion, "format version "},
    Damage{"length_beyond_blob",
           [](std::vector<uint8_t>& b) {
             putWord(b, kLengthOffset, static_cast<uint32_t>(b.size() + 4));
           }, kTruncated, "bytes, its header says "},
    Damage{"length_too_small",
           [](std::vector<uint8_t>& b) {
             putWord(b, kLengthOffset, 8);
           }, kMalformed, "blob length 8 is impossible"},
    // Consistent checksums over contents that do not parse.
    Damage{"node_count_huge",
           [](std::vector<uint8_t>& b) {
             putWord(b, nodeCountOffset(b), 0x7fffffff);
             resign(b);
           }, kMalformed, " cut short"},
    Damage{"node_count_short",
           [](std::vector<uint8_t>& b) {
             putWord(b, nodeCountOffset(b), 2);
             resign(b);
           }, kMalformed, "bytes left after the last node"},
    Damage{"first_node_kind",
           [](std::vector<uint8_t>& b) {
             putWord(b, nodeCountOffset(b) + 4, 7);
             resign(b);
           }, kMalformed, "unknown node kind 7"},
    Damage{"input_count_huge",
           [](std::vector<uint8_t>& b) {
             putWord(b, kInputCountOffset, 0x7fffffff);
             resign(b);
           }, kMalformed, "is cut short or lists impossible counts"},
    // A header that no longer describes the nodes it stands before: a reader of the
    // header alone would be misled, so the blob is refused.
    Damage{"fingerprint_of_another_graph",
           [](std::vector<uint8_t>& b) {
             b[kFingerprintOffset] ^= 0x01;
             resign(b);
           }, kMalformed, kHeaderReason},
    Damage{"input_extent_in_the_header",
           [](std::vector<uint8_t>& b) {
             // The first input descriptor: rank, then max_sizes[0].
             putWord(b, kInputCountOffset + 4 + 4, 2);
             resign(b);
           }, kMalformed, kHeaderReason},
    Damage{"constant_byte_resigned",
           [](std::vector<uint8_t>& b) {
             // Another value in the first constant, under a checksum made consistent:
             // only the fingerprint gives it away.
             const size_t node = nodeCountOffset(b) + 4;
             // Node 1 is the input node; its record is 6 words and one descriptor.
             const size_t constant = node + 6 * 4 + osprin::blob::kDescriptorBytes;
             b[constant + 7 * 4] ^= 0x40;  // first data byte after kind, id, shape, length
             resign(b);
           }, kMalformed, kHeaderReason},
    // The input node's operation becomes one without a kernel: the fingerprint no longer
    // matches, so the graph is refused before prepare sees it.
    Damage{"operation_without_kernel",
           [](std::vector<uint8_t>& b) {
             withoutKernel(b);
             resign(b);
           }, kMalformed, kHeaderReason},
    // A node of impossible counts, under a fingerprint made to match: prepare refuses it.
    Damage{"convolution_of_three_inputs_refingerprinted",
           [](std::vector<uint8_t>& b) {
             convolutionOfThreeInputs(b);
             refingerprint(b);
             resign(b);
           }, kRefused, "the graph it holds is refused: "},
    // The checksum is decided first, whatever else is wrong with the bytes: contents
    // that would not parse, a header that lists impossible counts, a graph prepare
    // refuses, a fingerprint of other records.
    Damage{"checksum_over_an_unknown_node_kind",
           [](std::vector<uint8_t>& b) { putWord(b, nodeCountOffset(b) + 4, 7); },
           kChecksum, kChecksumReason},
    Damage{"checksum_over_impossible_header_counts",
           [](std::vector<uint8_t>& b) { putWord(b, kInputCountOffset, 0x7fffffff); },
           kChecksum, kChecksumReason},
    Damage{"checksum_over_a_graph_prepare_refuses",
           [](std::vector<uint8_t>& b) {
             convolutionOfThreeInputs(b);
             refingerprint(b);
           }, kChecksum, kChecksumReason},
    Damage{"checksum_over_another_fingerprint",
           [](std::vector<uint8_t>& b) { b[kFingerprintOffset] ^= 0x01; },
           kChecksum, kChecksumReason},
    Damage{"first_node_input_count_huge",
           [](std::vector<uint8_t>& b) {
             // Node 1 is the input node: kind, id, operation, padding, input count.
             putWord(b, nodeCountOffset(b) + 4 + 16, 0xffffffffu);
             resign(b);
           }, kMalformed, "has impossible counts"},
};

std::string damageName(const ::testing::TestParamInfo<Damage>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Damages, DamagedBlobTest, ::testing::ValuesIn(kDamages), damageName);
INSTANTIATE_TEST_SUITE_P(Damages, DamagedLargeBlobTest, ::testing::ValuesIn(kDamages), damageName);

// A digest made to compare a blob's records: the nodes that wrote them match; a node more or
// less, or one other word or constant byte, does not.
TEST(GraphDigestComparison, MatchesExactlyTheNodesThatWroteTheRecords) {
  const uint8_t weights[] = {1, 2, 3, 4, 5, 6};
  osprin_nn_output out{};
  out.rank = 4;
  out.max_sizes[3] = 6;
  out.elementsize = 1;
  const osprin_nn_input ref{1, 0};
  struct Change {
    const char* name;
    int extraNodes;    // nodes fed after the three of the records
    bool lastLeftOut;  // the last of the three is not fed
    uint8_t firstWeight;
    uint32_t padding;
  };
  const Change kChanges[] = {
      {"the same nodes", 0, false, 1, 0}, {"a node more", 1, false, 1, 0},
      {"a node less", 0, true, 1, 0},    {"another weight", 0, false, 9, 0},
      {"another padding", 0, false, 1, 2},
  };
  auto feed = [&](osprin::blob::GraphDigest& d, const Change& c) {
    uint8_t changed[sizeof weights];
    std::memcpy(changed, weights, sizeof weights);
    changed[0] = c.firstWeight;
    d.constant(1, 1, 1, 1, 6, changed, sizeof changed);
    d.operation(2, OP_INPUT, c.padding, nullptr, 0, &out, 1);
    if (!c.lastLeftOut) d.operation(3, OP_OUTPUT, 0, &ref, 1, nullptr, 0);
    for (int i = 0; i < c.extraNodes; ++i) d.operation(4 + i, OP_OUTPUT, 0, &ref, 1, nullptr, 0);
  };
  std::vector<uint8_t> records;
  osprin::blob::GraphDigest writer(&records);
  feed(writer, kChanges[0]);
  for (const Change& c : kChanges) {
    osprin::blob::GraphDigest reader =
        osprin::blob::GraphDigest::comparedWith(records.data(), records.size());
    feed(reader, c);
    EXPECT_EQ(&c == &kChanges[0], reader.matchesExpected()) << c.name;
  }
}

}  // namespace
}  // namespace dsptest
