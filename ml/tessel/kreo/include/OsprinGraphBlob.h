// The serialized-graph format of our DSP graph library, shared by the library, which writes
// and reads whole blobs, and the plug-in, which reads only the header of a blob it is handed
// to tell whether that blob holds the graph it would build itself. All words little-endian:
//
//   "OSGR"  magic
//   u32     format version (3)
//   u32     length of the whole blob, checksum included
//   i32     priority
//   u8[32]  fingerprint: the SHA-256 tree digest (kreo::platform::Sha256::tree) of the node
//             records below, in order
//   u32     input count, then per graph input the descriptor of that input node output
//   u32     output count, then per graph output the descriptor of the node output it takes
//             (a descriptor is 12 words: rank, max_sizes[8], elementsize, zero_offset, stepsize)
//   u32     node count, then one record per node in append order:
//             u32 kind (0 constant, 1 operation), u32 node id,
//             constant:  u32 batches, height, width, depth, u32 length, the bytes
//             operation: u32 operation, u32 padding, u32 input count, u32 output count,
//                        per input u32 src_id, u32 output_idx, per output a descriptor
//   u32     CRC-32 of every byte before it
//
// The fingerprint and the two descriptor lists follow from the nodes alone, so whoever appends
// the same nodes computes the same header (GraphDigest), whether or not it builds a graph.
// Version 3 made the fingerprint a tree digest, which a reader checks on several threads;
// blobs of version 2 are refused like any other version.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "OsprinOps.h"
#include "kreo/platform/Sha256.h"
#include "osprin_nn.h"

namespace osprin {
namespace blob {

constexpr uint8_t kMagic[4] = {'O', 'S', 'G', 'R'};
constexpr uint32_t kFormatVersion = 3;
constexpr uint32_t kConstKind = 0;
constexpr uint32_t kOperationKind = 1;
constexpr size_t kFixedHeaderBytes = 16;  // magic, version, length, priority
constexpr size_t kFingerprintBytes = 32;
constexpr size_t kDescriptorWords = 12;
constexpr size_t kDescriptorBytes = kDescriptorWords * 4;
constexpr size_t kChecksumBytes = 4;
// No graph has more inputs or outputs than a node may have outputs or inputs.
constexpr uint32_t kMaxGraphTensors = 4096;

using Fingerprint = kreo::platform::Sha256::Digest;

// What a blob says of the graph it holds, read from its header alone.
struct Header {
  uint32_t version = 0;
  uint32_t length = 0;
  int32_t priority = 0;
  Fingerprint fingerprint{};
  std::vector<osprin_nn_output> inputs;
  std::vector<osprin_nn_output> outputs;
  size_t nodesOffset = 0;  // where the node count stands
};

inline void putWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline uint32_t wordAt(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The 12 words of a descriptor, in record order.
inline void descriptorWords(const osprin_nn_output& d, uint32_t words[kDescriptorWords]) {
  words[0] = d.rank;
  for (int i = 0; i < 8; ++i) words[1 + i] = d.max_sizes[i];
  words[9] = d.elementsize;
  words[10] = static_cast<uint32_t>(d.zero_offset);
  words[11] = floatBits(d.stepsize);
}

inline osprin_nn_output descriptorFrom(const uint8_t* p) {
  osprin_nn_output d{};
  d.rank = wordAt(p);
  for (int i = 0; i < 8; ++i) d.max_sizes[i] = wordAt(p + 4 + 4 * i);
  d.elementsize = wordAt(p + 36);
  d.zero_offset = static_cast<int32_t>(wordAt(p + 40));
  const uint32_t step = wordAt(p + 44);
  std::memcpy(&d.stepsize, &step, sizeof step);
  return d;
}

// Equal word for word (so two NaN step sizes of the same bits are equal).
inline bool sameDescriptor(const osprin_nn_output& a, const osprin_nn_output& b) {
  uint32_t x[kDescriptorWords], y[kDescriptorWords];
  descriptorWords(a, x);
  descriptorWords(b, y);
  return std::memcmp(x, y, sizeof x) == 0;
}

inline bool sameDescriptors(const std::vector<osprin_nn_output>& a,
                            const std::vector<osprin_nn_output>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameDescriptor(a[i], b[i])) return false;
  }
  return true;
}

// The fingerprint of node records.
inline Fingerprint fingerprintOf(const uint8_t* records, size_t length) {
  return kreo::platform::Sha256::tree(records, length);
}

// Fed every node in append order, it computes the header's descriptor lists and optionally
// keeps the node records themselves (the serializer writes those and their fingerprint). Made
// with comparedWith, it instead compares the records byte for byte with those of a blob
// (stronger than comparing their fingerprints, and without a pass of SHA-256).
class GraphDigest {
 public:
  explicit GraphDigest(std::vector<uint8_t>* records = nullptr) : records_(records) {}

  // `expected` must stay readable while the digest is fed.
  static GraphDigest comparedWith(const uint8_t* expected, size_t length) {
    GraphDigest digest;
    digest.expected_ = expected;
    digest.expectedLength_ = length;
    return digest;
  }
  // Made with comparedWith: every record fed equals the expected bytes, and all of them were
  // fed.
  bool matchesExpected() const { return !differs_ && compared_ == expectedLength_; }

  void constant(uint32_t id, uint32_t batches, uint32_t height, uint32_t width, uint32_t depth,
                const uint8_t* data, uint32_t length) {
    const uint32_t head[] = {kConstKind, id, batches, height, width, depth, length};
    words(head, sizeof head / 4);
    bytes(data, length);
    osprin_nn_output shape{};
    shape.rank = 4;
    shape.max_sizes[0] = batches;
    shape.max_sizes[1] = height;
    shape.max_sizes[2] = width;
    shape.max_sizes[3] = depth;
    produce(id, &shape, 1);
    ++count_;
  }

  void operation(uint32_t id, uint32_t op, uint32_t padding, const osprin_nn_input* inputs,
                 uint32_t numInputs, const osprin_nn_output* outputs, uint32_t numOutputs) {
    const uint32_t head[] = {kOperationKind, id, op, padding, numInputs, numOutputs};
    words(head, sizeof head / 4);
    for (uint32_t i = 0; i < numInputs; ++i) {
      const uint32_t ref[] = {inputs[i].src_id, inputs[i].output_idx};
      words(ref, 2);
    }
    for (uint32_t k = 0; k < numOutputs; ++k) {
      uint32_t d[kDescriptorWords];
      descriptorWords(outputs[k], d);
      words(d, kDescriptorWords);
    }
    produce(id, outputs, numOutputs);
    if (op == vorn::tessel::kreo::OP_INPUT) inputs_.assign(outputs, outputs + numOutputs);
    if (op == vorn::tessel::kreo::OP_OUTPUT) {
      outputs_.clear();
      for (uint32_t i = 0; i < numInputs; ++i) outputs_.push_back(producedBy(inputs[i]));
    }
    ++count_;
  }

  uint32_t nodeCount() const { return count_; }
  const std::vector<osprin_nn_output>& inputs() const { return inputs_; }
  const std::vector<osprin_nn_output>& outputs() const { return outputs_; }

 private:
  void words(const uint32_t* values, size_t count) {
    if (expected_ != nullptr) {
      for (size_t i = 0; i < count; ++i) compare(values[i]);
      return;
    }
    if (records_) {
      for (size_t i = 0; i < count; ++i) putWord(*records_, values[i]);
    }
  }
  void bytes(const uint8_t* data, uint32_t length) {
    if (length == 0 || data == nullptr) return;
    if (expected_ != nullptr) {
      compare(data, length);
      return;
    }
    if (records_) records_->insert(records_->end(), data, data + length);
  }
  void compare(uint32_t value) {
    if (differs_ || expectedLength_ - compared_ < 4 || wordAt(expected_ + compared_) != value) {
      differs_ = true;
      return;
    }
    compared_ += 4;
  }
  void compare(const uint8_t* data, size_t length) {
    if (differs_ || expectedLength_ - compared_ < length ||
        std::memcmp(expected_ + compared_, data, length) != 0) {
      differs_ = true;
      return;
    }
    compared_ += length;
  }
  // Where a node's outputs stand in descriptors_. Node ids come in append order, mostly one
  // after the other, and index a table; an id far beyond the nodes fed so far (a blob may
  // name any) is looked up in a map instead, so that no id makes the table huge.
  struct Produced {
    size_t first = 0;
    uint32_t count = 0;
    bool fed = false;
  };
  bool denseId(uint32_t id) const { return id <= 4 * static_cast<uint64_t>(count_) + 64; }
  void produce(uint32_t id, const osprin_nn_output* outputs, uint32_t count) {
    const Produced entry{descriptors_.size(), count, true};
    descriptors_.insert(descriptors_.end(), outputs, outputs + count);
    if (!denseId(id)) {
      sparse_[id] = entry;
      return;
    }
    if (id >= produced_.size()) produced_.resize(static_cast<size_t>(id) + 1);
    produced_[id] = entry;
    if (!sparse_.empty()) sparse_.erase(id);  // fed again since: the later node wins
  }
  // The descriptor of the node output a reference names; all zero when nothing produced it.
  osprin_nn_output producedBy(const osprin_nn_input& ref) const {
    Produced entry;
    if (ref.src_id < produced_.size() && produced_[ref.src_id].fed) {
      entry = produced_[ref.src_id];
    } else if (auto it = sparse_.find(ref.src_id); it != sparse_.end()) {
      entry = it->second;
    }
    if (ref.output_idx >= entry.count) return osprin_nn_output{};
    return descriptors_[entry.first + ref.output_idx];
  }

  std::vector<uint8_t>* records_;
  const uint8_t* expected_ = nullptr;
  size_t expectedLength_ = 0;
  size_t compared_ = 0;
  bool differs_ = false;
  std::vector<Produced> produced_;  // by node id
  std::unordered_map<uint32_t, Produced> sparse_;
  std::vector<osprin_nn_output> descriptors_;
  std::vector<osprin_nn_output> inputs_;
  std::vector<osprin_nn_output> outputs_;
  uint32_t count_ = 0;
};

// The header of a blob of this format; false when the bytes are not one (another magic or
// version) or are cut short. Reads nothing past `length`.
inline bool readHeader(const uint8_t* blob, size_t length, Header* header) {
  if (blob == nullptr || length < kFixedHeaderBytes + kFingerprintBytes + 4 ||
      std::memcmp(blob, kMagic, sizeof kMagic) != 0) {
    return false;
  }
  header->version = wordAt(blob + 4);
  header->length = wordAt(blob + 8);
  header->priority = static_cast<int32_t>(wordAt(blob + 12));
  if (header->version != kFormatVersion) return false;
  std::memcpy(header->fingerprint.data(), blob + kFixedHeaderBytes, kFingerprintBytes);
  size_t at = kFixedHeaderBytes + kFingerprintBytes;
  for (std::vector<osprin_nn_output>* list : {&header->inputs, &header->outputs}) {
    if (length - at < 4) return false;
    const uint32_t count = wordAt(blob + at);
    at += 4;
    if (count > kMaxGraphTensors || (length - at) / kDescriptorBytes < count) return false;
    list->clear();
    for (uint32_t i = 0; i < count; ++i, at += kDescriptorBytes) {
      list->push_back(descriptorFrom(blob + at));
    }
  }
  if (length - at < 4) return false;
  header->nodesOffset = at;
  return true;
}

// The node count and the node records of a blob whose header was read, within the length
// its header declares; false when that length does not fit the blob or the header.
inline bool nodeRecords(const uint8_t* blob, size_t length, const Header& header,
                        uint32_t* count, const uint8_t** records, size_t* recordsLength) {
  const size_t declared = header.length;
  if (declared > length || declared < header.nodesOffset + 4 + kChecksumBytes) return false;
  *count = wordAt(blob + header.nodesOffset);
  *records = blob + header.nodesOffset + 4;
  *recordsLength = declared - kChecksumBytes - header.nodesOffset - 4;
  return true;
}

// The header bytes up to and including the node count (the length word left 0).
inline std::vector<uint8_t> writeHeader(int32_t priority, const Fingerprint& fingerprint,
                                        const std::vector<osprin_nn_output>& inputs,
                                        const std::vector<osprin_nn_output>& outputs,
                                        uint32_t nodeCount) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  putWord(out, kFormatVersion);
  putWord(out, 0);
  putWord(out, static_cast<uint32_t>(priority));
  out.insert(out.end(), fingerprint.begin(), fingerprint.end());
  for (const std::vector<osprin_nn_output>* list : {&inputs, &outputs}) {
    putWord(out, static_cast<uint32_t>(list->size()));
    for (const osprin_nn_output& d : *list) {
      uint32_t words[kDescriptorWords];
      descriptorWords(d, words);
      for (uint32_t w : words) putWord(out, w);
    }
  }
  putWord(out, nodeCount);
  return out;
}

}  // namespace blob
}  // namespace osprin
