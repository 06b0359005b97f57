// Serialization: a prepared DSP graph in and out of the host's compilation cache. The blob is
// the library's own bytes; the plug-in neither adds to it nor looks inside.
#define KREO_SOURCE "ml/tessel/kreo/src/OsprinModel"

#include <android-base/logging.h>

#include "OsprinLog.h"
#include "OsprinModel.h"

namespace vorn {
namespace tessel {
namespace kreo {
namespace {

// The error word a missing library function leaves in place: -1 as the library's u32.
constexpr uint32_t kNotWritten = static_cast<uint32_t>(-1);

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

}  // namespace kreo
}  // namespace tessel
}  // namespace vorn
