#include "Serializer.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "OsprinGraphBlob.h"
#include "kreo/platform/Crc32.h"
#include "Status.h"

namespace osprin {

namespace {

constexpr size_t kInputWords = 2;

// Reads words and byte runs, refusing anything that would cross the end it was given.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool word(uint32_t& value) {
    if (size_ - pos_ < 4) return false;
    value = blob::wordAt(data_ + pos_);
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

void digestNode(blob::GraphDigest& digest, const GraphNode& node) {
  if (node.isConst) {
    const auto& d = node.constShape.dims;
    const uint32_t length = static_cast<uint32_t>(node.constData.size());
    if (!node.constData.heldByPacking()) {
      digest.constant(node.id, d[0], d[1], d[2], d[3], node.constData.data(), length);
      return;
    }
    std::vector<uint8_t> bytes(length);
    node.constData.copyTo(bytes.data());
    digest.constant(node.id, d[0], d[1], d[2], d[3], bytes.data(), length);
  } else {
    digest.operation(node.id, node.operation, node.padding, node.inputs.data(),
                     static_cast<uint32_t>(node.inputs.size()), node.outputs.data(),
                     static_cast<uint32_t>(node.outputs.size()));
  }
}

const char kChecksumMismatch[] = "checksum mismatch: the blob was altered";
const char kHeaderMismatch[] = "the header does not describe the graph's nodes";

bool fail(int* status, std::string* why, int code, const std::string& reason) {
  *status = code;
  *why = reason;
  return false;
}

bool readConst(Reader& in, Graph& graph, uint32_t id, bool borrow, std::vector<ConstantCopy>& copies,
               int* status, std::string* why) {
  Shape4 shape;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  for (uint32_t& extent : shape.dims) {
    if (!in.word(extent)) return fail(status, why, kBlobMalformed, "constant cut short");
  }
  if (!in.word(length) || !in.run(length, data)) {
    return fail(status, why, kBlobMalformed, "constant data cut short");
  }
  if (graph.appendConst(id, shape, data, length, &copies, borrow) != kOk) {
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
      in.remaining() / 4 < numInputs * kInputWords + numOutputs * blob::kDescriptorWords) {
    return fail(status, why, kBlobMalformed, "node " + std::to_string(id) + " has impossible counts");
  }
  std::vector<osprin_nn_input> inputs(numInputs);
  for (osprin_nn_input& input : inputs) {
    in.word(input.src_id);
    in.word(input.output_idx);
  }
  std::vector<osprin_nn_output> outputs(numOutputs);
  for (osprin_nn_output& output : outputs) {
    const uint8_t* words = nullptr;
    in.run(blob::kDescriptorBytes, words);
    output = blob::descriptorFrom(words);
  }
  if (graph.appendNode(id, operation, padding, inputs.data(), numInputs, outputs.data(),
                       numOutputs) != kOk) {
    return fail(status, why, kBlobMalformed, graph.logText());
  }
  return true;
}

// Every node of the blob appended to the graph; the header must describe exactly those nodes,
// so that a reader of the header alone learns what the graph is. With `borrow`, the weights a
// packing will hold are read from the blob where they lie, not copied first.
bool readNodes(const uint8_t* blob, uint32_t declared, const blob::Header& header, bool borrow,
               Graph& graph, int* status, std::string* why) {
  Reader in(blob + header.nodesOffset, declared - blob::kChecksumBytes - header.nodesOffset);
  uint32_t count = 0;
  in.word(count);
  // Room for the nodes the records can hold (none is shorter than an operation without inputs
  // or outputs: six words), within a bound, so that a count a blob makes up reserves little.
  constexpr size_t kMostNodesReserved = 1 << 16;
  graph.reserveNodes(std::min<size_t>({count, in.remaining() / (6 * 4), kMostNodesReserved}));
  std::vector<ConstantCopy> copies;
  for (uint32_t n = 0; n < count; ++n) {
    uint32_t kind = 0, id = 0;
    if (!in.word(kind) || !in.word(id)) {
      return fail(status, why, kBlobMalformed, "node " + std::to_string(n) + " cut short");
    }
    const bool ok = kind == blob::kConstKind       ? readConst(in, graph, id, borrow, copies, status, why)
                    : kind == blob::kOperationKind ? readOperation(in, graph, id, status, why)
                                                   : fail(status, why, kBlobMalformed,
                                                          "unknown node kind " + std::to_string(kind));
    if (!ok) return false;
  }
  if (in.remaining() != 0) return fail(status, why, kBlobMalformed, "bytes left after the last node");
  if (borrow && !graph.settleBorrowedConstants(copies)) {
    return fail(status, why, kBlobMalformed, graph.logText());
  }
  copyConstants(copies);
  blob::GraphDigest digest;
  for (const GraphNode& node : graph.nodes()) digestNode(digest, node);
  if (!blob::sameDescriptors(digest.inputs(), header.inputs) ||
      !blob::sameDescriptors(digest.outputs(), header.outputs)) {
    return fail(status, why, kBlobMalformed, kHeaderMismatch);
  }
  return true;
}

// The blob's nodes read into a graph and prepared, the prepare's status in *prepared; null, with
// the reason, when the records cannot be read.
std::shared_ptr<Graph> readGraph(const uint8_t* blob, uint32_t declared, const blob::Header& header,
                                 bool borrow, int* prepared, int* status, std::string* why) {
  auto graph = std::make_shared<Graph>(header.priority);
  if (!readNodes(blob, declared, header, borrow, *graph, status, why)) return nullptr;
  *prepared = graph->prepare();
  return graph;
}

// The checks of a blob's bytes as a whole: the checksum over every byte and, when it holds,
// the header's fingerprint against the records. For a blob of some size they run on a thread of
// their own while the caller parses and prepares the same bytes (which must be safe on any
// bytes: any caller may append any graph), and the graph is handed out only once both have
// passed. The thread is joined on every path out.
class BlobChecks {
 public:
  // Below this many bytes the checks take less than starting a thread: they run first, on the
  // caller's.
  static constexpr uint32_t kBesideBytes = 64 * 1024;

  BlobChecks(const uint8_t* blob, uint32_t declared) : blob_(blob), declared_(declared) {
    if (declared < kBesideBytes) {
      run();
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();  // no thread to be had: checked on the caller's
    }
  }
  ~BlobChecks() { finish(); }
  BlobChecks(const BlobChecks&) = delete;
  BlobChecks& operator=(const BlobChecks&) = delete;

  // Waits for the checks; the checksum's verdict, then the fingerprint's (false also when the
  // header cannot be read, which the caller reports itself).
  bool checksumHolds() {
    finish();
    return checksumHolds_;
  }
  bool fingerprintHolds() {
    finish();
    return fingerprintHolds_;
  }

 private:
  void run() {
    const uint32_t checked = declared_ - blob::kChecksumBytes;
    checksumHolds_ = kreo::platform::Crc32::of(blob_, checked) == blob::wordAt(blob_ + checked);
    blob::Header header;
    if (!checksumHolds_ || !blob::readHeader(blob_, checked, &header)) return;
    // The nodes are read from exactly these records, so the fingerprint of the records is the
    // fingerprint of the nodes.
    uint32_t recordCount = 0;
    const uint8_t* records = nullptr;
    size_t recordsLength = 0;
    blob::nodeRecords(blob_, declared_, header, &recordCount, &records, &recordsLength);
    fingerprintHolds_ = blob::fingerprintOf(records, recordsLength) == header.fingerprint;
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

  const uint8_t* blob_;
  uint32_t declared_;
  std::thread thread_;
  bool checksumHolds_ = false;
  bool fingerprintHolds_ = false;
};

}  // namespace

std::vector<uint8_t> serializeGraph(const Graph& graph) {
  std::vector<uint8_t> records;
  blob::GraphDigest digest(&records);
  for (const GraphNode& node : graph.nodes()) digestNode(digest, node);
  const std::vector<osprin_nn_output> inputs = digest.inputs();
  const std::vector<osprin_nn_output> outputs = digest.outputs();
  const uint32_t count = digest.nodeCount();
  std::vector<uint8_t> out =
      blob::writeHeader(graph.priority(), blob::fingerprintOf(records.data(), records.size()),
                        inputs, outputs, count);
  out.insert(out.end(), records.begin(), records.end());
  const uint32_t length = static_cast<uint32_t>(out.size() + blob::kChecksumBytes);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(length >> (8 * i));
  blob::putWord(out, kreo::platform::Crc32::of(out.data(), out.size()));
  return out;
}

std::shared_ptr<Graph> deserializeGraph(const uint8_t* blob, uint32_t length, int* status,
                                        std::string* why) {
  if (blob == nullptr) {
    fail(status, why, kInvalidArgument, "null blob");
    return nullptr;
  }
  if (length < sizeof blob::kMagic || std::memcmp(blob, blob::kMagic, sizeof blob::kMagic) != 0) {
    fail(status, why, length < sizeof blob::kMagic ? kBlobTruncated : kBlobMagic,
         "not a serialized graph");
    return nullptr;
  }
  if (length < blob::kFixedHeaderBytes) {
    fail(status, why, kBlobTruncated, "blob of " + std::to_string(length) + " bytes is cut short");
    return nullptr;
  }
  const uint32_t version = blob::wordAt(blob + 4);
  const uint32_t declared = blob::wordAt(blob + 8);
  if (version != blob::kFormatVersion) {
    fail(status, why, kBlobVersion, "format version " + std::to_string(version) + ", expected " +
                                        std::to_string(blob::kFormatVersion));
    return nullptr;
  }
  if (declared > length) {
    fail(status, why, kBlobTruncated, "blob of " + std::to_string(length) + " bytes, its header says " +
                                          std::to_string(declared));
    return nullptr;
  }
  if (declared < blob::kFixedHeaderBytes + blob::kChecksumBytes) {
    fail(status, why, kBlobMalformed, "blob length " + std::to_string(declared) + " is impossible");
    return nullptr;
  }
  // Bytes past the declared length are not part of the graph (a caller may keep the blob in a
  // larger buffer); everything within it is covered by the checksum. What the blob is refused
  // for is decided in the order of the checks: the checksum first, then the header, the nodes,
  // the fingerprint and the prepare.
  BlobChecks checks(blob, declared);
  const uint32_t checked = declared - blob::kChecksumBytes;
  blob::Header header;
  if (!blob::readHeader(blob, checked, &header)) {
    fail(status, why, kBlobMalformed, "the header of " + std::to_string(declared) +
                                          " bytes is cut short or lists impossible counts");
  } else {
    int prepared = kOk;
    std::shared_ptr<Graph> graph = readGraph(blob, declared, header, true, &prepared, status, why);
    // A weight no packing came to hold still reads the blob, which is the caller's only for
    // this call. That is rare (a filter whose range is computed, a layer without a packing), so
    // the graph is read once more with every constant copied, rather than its nodes' states
    // searched for where they keep the blob's bytes.
    if (graph != nullptr && prepared == kOk && graph->borrowsConstants()) {
      graph = readGraph(blob, declared, header, false, &prepared, status, why);
    }
    if (graph != nullptr) {
      if (!checks.checksumHolds()) {
        fail(status, why, kBlobChecksum, kChecksumMismatch);
      } else if (!checks.fingerprintHolds()) {
        fail(status, why, kBlobMalformed, kHeaderMismatch);
      } else if (prepared != kOk) {
        fail(status, why, prepared, "the graph it holds is refused: " + graph->logText());
      } else {
        *status = kOk;
        return graph;
      }
      return nullptr;
    }
  }
  if (!checks.checksumHolds()) fail(status, why, kBlobChecksum, kChecksumMismatch);
  return nullptr;
}

}  // namespace osprin
