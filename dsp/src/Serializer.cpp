#include "Serializer.h"

#include <cstring>

#include "Status.h"

namespace osprin {

namespace {

constexpr uint8_t kMagic[4] = {'O', 'S', 'G', 'R'};
constexpr size_t kHeaderBytes = 20;  // magic, version, length, priority, node count
constexpr size_t kChecksumBytes = 4;
constexpr uint32_t kConstKind = 0;
constexpr uint32_t kOperationKind = 1;
constexpr size_t kInputWords = 2;
constexpr size_t kOutputWords = 12;

class Writer {
 public:
  void word(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
  }
  void raw(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  void patch(size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads words and byte runs, refusing anything that would cross the end it was given.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool word(uint32_t& value) {
    if (size_ - pos_ < 4) return false;
    value = uint32_t{data_[pos_]} | uint32_t{data_[pos_ + 1]} << 8 |
            uint32_t{data_[pos_ + 2]} << 16 | uint32_t{data_[pos_ + 3]} << 24;
    pos_ += 4;
    return true;
  }
  bool run(size_t size, const uint8_t*& start) {
    if (size_ - pos_ < size) return false;
    start = data_ + pos_;
    pos_ += size;
    return true;
  }
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

void writeNode(Writer& out, const GraphNode& node) {
  out.word(node.isConst ? kConstKind : kOperationKind);
  out.word(node.id);
  if (node.isConst) {
    for (uint32_t extent : node.constShape.dims) out.word(extent);
    out.word(static_cast<uint32_t>(node.constData.size()));
    out.raw(node.constData.data(), node.constData.size());
    return;
  }
  out.word(node.operation);
  out.word(node.padding);
  out.word(static_cast<uint32_t>(node.inputs.size()));
  out.word(static_cast<uint32_t>(node.outputs.size()));
  for (const osprin_nn_input& input : node.inputs) {
    out.word(input.src_id);
    out.word(input.output_idx);
  }
  for (const osprin_nn_output& output : node.outputs) {
    out.word(output.rank);
    for (uint32_t extent : output.max_sizes) out.word(extent);
    out.word(output.elementsize);
    out.word(static_cast<uint32_t>(output.zero_offset));
    out.word(floatBits(output.stepsize));
  }
}

bool fail(int* status, std::string* why, int code, const std::string& reason) {
  *status = code;
  *why = reason;
  return false;
}

bool readConst(Reader& in, Graph& graph, uint32_t id, int* status, std::string* why) {
  Shape4 shape;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  for (uint32_t& extent : shape.dims) {
    if (!in.word(extent)) return fail(status, why, kBlobMalformed, "constant cut short");
  }
  if (!in.word(length) || !in.run(length, data)) {
    return fail(status, why, kBlobMalformed, "constant data cut short");
  }
  if (graph.appendConst(id, shape, data, length) != kOk) {
    return fail(status, why, kBlobMalformed, graph.logText());
  }
  return true;
}

bool readOperation(Reader& in, Graph& graph, uint32_t id, int* status, std::string* why) {
  uint32_t operation = 0, padding = 0, numInputs = 0, numOutputs = 0;
  if (!in.word(operation) || !in.word(padding) || !in.word(numInputs) || !in.word(numOutputs)) {
    return fail(status, why, kBlobMalformed, "operation node cut short");
  }
  // Counts are checked against what is left before anything is reserved for them.
  if (numInputs > kMaxNodeInputs || numOutputs > kMaxNodeOutputs ||
      in.remaining() / 4 < numInputs * kInputWords + numOutputs * kOutputWords) {
    return fail(status, why, kBlobMalformed, "node " + std::to_string(id) + " has impossible counts");
  }
  std::vector<osprin_nn_input> inputs(numInputs);
  for (osprin_nn_input& input : inputs) {
    in.word(input.src_id);
    in.word(input.output_idx);
  }
  std::vector<osprin_nn_output> outputs(numOutputs);
  for (osprin_nn_output& output : outputs) {
    uint32_t zero = 0, step = 0;
    in.word(output.rank);
    for (uint32_t& extent : output.max_sizes) in.word(extent);
    in.word(output.elementsize);
    in.word(zero);
    in.word(step);
    output.zero_offset = static_cast<int32_t>(zero);
    std::memcpy(&output.stepsize, &step, sizeof step);
  }
  if (graph.appendNode(id, operation, padding, inputs.data(), numInputs, outputs.data(),
                       numOutputs) != kOk) {
    return fail(status, why, kBlobMalformed, graph.logText());
  }
  return true;
}

}  // namespace

namespace {

struct CrcTable {
  uint32_t entries[256];
};

constexpr CrcTable makeCrcTable() {
  CrcTable table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.entries[i] = c;
  }
  return table;
}

constexpr CrcTable kCrcTable = makeCrcTable();

}  // namespace

uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = kCrcTable.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> serializeGraph(const Graph& graph) {
  Writer out;
  out.raw(kMagic, sizeof kMagic);
  out.word(kFormatVersion);
  out.word(0);  // the length, known at the end
  out.word(static_cast<uint32_t>(graph.priority()));
  out.word(static_cast<uint32_t>(graph.nodes().size()));
  for (const GraphNode& node : graph.nodes()) writeNode(out, node);
  out.patch(8, static_cast<uint32_t>(out.bytes().size() + kChecksumBytes));
  out.word(crc32(out.bytes().data(), out.bytes().size()));
  return std::move(out.bytes());
}

std::shared_ptr<Graph> deserializeGraph(const uint8_t* blob, uint32_t length, int* status,
                                        std::string* why) {
  if (blob == nullptr) {
    fail(status, why, kInvalidArgument, "null blob");
    return nullptr;
  }
  if (length < sizeof kMagic || std::memcmp(blob, kMagic, sizeof kMagic) != 0) {
    fail(status, why, length < sizeof kMagic ? kBlobTruncated : kBlobMagic,
         "not a serialized graph");
    return nullptr;
  }
  Reader header(blob + sizeof kMagic, length - sizeof kMagic);
  uint32_t version = 0, declared = 0, priority = 0, count = 0;
  if (!header.word(version) || !header.word(declared) || !header.word(priority) ||
      !header.word(count)) {
    fail(status, why, kBlobTruncated, "blob of " + std::to_string(length) + " bytes is cut short");
    return nullptr;
  }
  if (version != kFormatVersion) {
    fail(status, why, kBlobVersion, "format version " + std::to_string(version) + ", expected " +
                                        std::to_string(kFormatVersion));
    return nullptr;
  }
  if (declared > length) {
    fail(status, why, kBlobTruncated, "blob of " + std::to_string(length) + " bytes, its header says " +
                                          std::to_string(declared));
    return nullptr;
  }
  if (declared < kHeaderBytes + kChecksumBytes) {
    fail(status, why, kBlobMalformed, "blob length " + std::to_string(declared) + " is impossible");
    return nullptr;
  }
  // Bytes past the declared length are not part of the graph (a caller may keep the blob in a
  // larger buffer); everything within it is covered by the checksum.
  Reader tail(blob + declared - kChecksumBytes, kChecksumBytes);
  uint32_t stored = 0;
  tail.word(stored);
  if (crc32(blob, declared - kChecksumBytes) != stored) {
    fail(status, why, kBlobChecksum, "checksum mismatch: the blob was altered");
    return nullptr;
  }
  auto graph = std::make_shared<Graph>(static_cast<int32_t>(priority));
  Reader in(blob + kHeaderBytes, declared - kHeaderBytes - kChecksumBytes);
  for (uint32_t n = 0; n < count; ++n) {
    uint32_t kind = 0, id = 0;
    if (!in.word(kind) || !in.word(id)) {
      fail(status, why, kBlobMalformed, "node " + std::to_string(n) + " cut short");
      return nullptr;
    }
    const bool ok = kind == kConstKind       ? readConst(in, *graph, id, status, why)
                    : kind == kOperationKind ? readOperation(in, *graph, id, status, why)
                                             : fail(status, why, kBlobMalformed,
                                                    "unknown node kind " + std::to_string(kind));
    if (!ok) return nullptr;
  }
  if (in.remaining() != 0) {
    fail(status, why, kBlobMalformed, "bytes left after the last node");
    return nullptr;
  }
  if (int prepared = graph->prepare()) {
    fail(status, why, prepared, "the graph it holds is refused: " + graph->logText());
    return nullptr;
  }
  *status = kOk;
  return graph;
}

}  // namespace osprin
