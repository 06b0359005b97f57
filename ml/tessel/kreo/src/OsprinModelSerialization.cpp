// Serialization: a prepared DSP graph in and out of the host's compilation cache. The blob is
// the library's own bytes; the plug-in adds nothing to it. A blob in our library's format is
// checked against the graph the host hands with it, since a cache can hand the wrong entry
// (swapped, stale, another model's); any other format passes through as the library took it.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include <android-base/logging.h>

#include <sstream>

#include "OsprinBesideWork.h"
#include "OsprinLog.h"
#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// The error word a missing library function leaves in place: -1 as the library's u32.
constexpr uint32_t kNotWritten = static_cast<uint32_t>(-1);

// "1x2x2x3 of 1-byte elements"
std::string descriptorText(const osprin_nn_output& d) {
  std::ostringstream text;
  const uint32_t rank = d.rank < 8 ? d.rank : 8;
  for (uint32_t i = 0; i < rank; ++i) text << (i ? "x" : "") << d.max_sizes[i];
  if (rank == 0) text << "scalar";
  text << " of " << d.elementsize << "-byte elements";
  return text.str();
}

// The first difference between the tensors a cached graph takes or gives and those this graph
// does; empty when there is none.
std::string tensorMismatch(const char* what, const std::vector<osprin_nn_output>& cached,
                           const std::vector<osprin_nn_output>& built) {
  std::ostringstream text;
  if (cached.size() != built.size()) {
    text << "the cached graph has " << cached.size() << " " << what << "s, this graph "
         << built.size();
    return text.str();
  }
  for (size_t i = 0; i < cached.size(); ++i) {
    if (osprin::blob::sameDescriptor(cached[i], built[i])) continue;
    text << "the cached graph's " << what << " " << i << " is " << descriptorText(cached[i])
         << ", this graph's is " << descriptorText(built[i]);
    return text.str();
  }
  return {};
}

}  // namespace

bool OsprinModel::serialize_size(uint32_t* size) {
  uint32_t err = 0;
  // A library that does not answer leaves a size generous enough for a small graph.
  if (size != nullptr) {
    *size = 1000;
  } else {
    err = kNotWritten;
  }
  nnLib->serialize_size(mGraphId, size, &err);
  if (err != 0) {
    KREO_LOG_FAILED(DEBUG, 0, ==, err)
        << "Osprin could not get the space needed to serialize graph";
    return false;
  }
  return true;
}

bool OsprinModel::serialize(uint8_t* buffer, int size) {
  // A negative size or a missing buffer cannot be handed to the library: it would write
  // wherever they point.
  if (size < 0) {
    KREO_LOG_FAILED(DEBUG, 0, <=, size) << "Osprin could not serialize the graph";
    return false;
  }
  if (buffer == nullptr && size != 0) {
    KREO_LOG_AT(DEBUG) << "Osprin could not serialize the graph: no buffer for " << size
                       << " bytes";
    return false;
  }
  uint32_t err = 0;
  if (size != 0) {
    buffer[0] = 0;
  } else {
    err = kNotWritten;
  }
  nnLib->serialize(mGraphId, buffer, static_cast<uint32_t>(size), &err);
  if (err != 0) {
    KREO_LOG_FAILED(DEBUG, 0, ==, err) << "Osprin could not serialize the graph";
    return false;
  }
  return true;
}

bool OsprinModel::deserialize(const uint8_t* blob, int length) {
  if (blob == nullptr || length < 0) {
    KREO_LOG_FAILED(DEBUG, 0, <=, length) << "Osprin could not deserialize the graph";
    return false;
  }
  uint32_t err = 0;
  nnLib->deserialize(blob, static_cast<uint32_t>(length), &mGraphId, &err);
  if (err != 0) {
    KREO_LOG_FAILED(DEBUG, 0, ==, err) << "Osprin could not deserialize the graph";
    return false;
  }
  if (mGraphId == 0) {
    KREO_LOG_FAILED(DEBUG, 0, !=, mGraphId) << "Osprin could not deserialize the graph";
    return false;
  }
  return true;
}

bool OsprinModel::deserializeChecked(IGraph* graph, const uint8_t* blob, int length) {
  // The check reads the host graph and the blob, the load only the blob: neither writes what
  // the other reads. On a device the DSP loads the blob while the processor checks it.
  bool holds = false;
  BesideWork check([&] { holds = blobHoldsGraph(graph, blob, length); });
  if (!deserialize(blob, length)) {
    check.abandon();
    return false;
  }
  check.finish();
  return holds;
}

bool OsprinModel::recordBuild(osprin::blob::GraphDigest& digest) {
  recording = &digest;
  const bool built = buildGraph();
  recording = nullptr;
  return built;
}

bool OsprinModel::blobHoldsGraph(IGraph* graph, const uint8_t* blob, int length) {
  osprin::blob::Header header;
  if (length <= 0 || !osprin::blob::readHeader(blob, static_cast<size_t>(length), &header)) {
    return true;
  }
  uint32_t count = 0;
  const uint8_t* records = nullptr;
  size_t recordsLength = 0;
  if (!osprin::blob::nodeRecords(blob, static_cast<size_t>(length), header, &count, &records,
                                 &recordsLength)) {
    KREO_LOG_AT(ERROR) << "refusing the cached graph: its node records are cut short";
    return false;
  }
  // What this graph would be, node for node, without asking the DSP to build it, compared
  // record by record with the nodes the library loaded.
  OsprinModel reference(graph);
  osprin::blob::GraphDigest digest = osprin::blob::GraphDigest::comparedWith(records, recordsLength);
  if (!reference.recordBuild(digest)) {
    KREO_LOG_AT(ERROR) << "the cached graph cannot be checked: this graph does not build";
    return false;
  }
  std::string mismatch = tensorMismatch("input", header.inputs, digest.inputs());
  if (mismatch.empty()) mismatch = tensorMismatch("output", header.outputs, digest.outputs());
  if (mismatch.empty() && (!digest.matchesExpected() || digest.nodeCount() != count)) {
    mismatch = "the cached graph was built from other operations or constants";
  }
  if (mismatch.empty()) return true;
  KREO_LOG_AT(ERROR) << "refusing the cached graph: " << mismatch;
  return false;
}

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
