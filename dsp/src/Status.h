// Statuses the library's calls return (0 is success). Run statuses (0, 2, 13) are a separate
// word, written into the execute-info record; these say whether the call itself was accepted.
#pragma once

namespace osprin {

enum Status : int {
  kOk = 0,
  kInvalidArgument = 1,  // a null pointer, a count or length out of bounds, a bad value
  kUnknownGraph = 3,     // no live graph has this id
  kBadHandle = 4,        // the handle is not one that open returned and close did not end
  kGraphRefused = 5,     // prepare found the graph wrong (the graph log says why)
  kWrongState = 6,       // appending to a prepared graph, running an unprepared one, ...
  kShortInput = 7,       // an input record holds fewer bytes than its shape needs
  kNoMemory = 8,         // the planned buffers could not be reserved
  kRunFailed = 9,        // a node refused its data: the run's status, never a call's
  kBufferTooSmall = 10,  // a text or blob buffer cannot hold the result
  kBlobTruncated = 11,   // serialized graphs: shorter than its own length says
  kBlobMagic = 12,       // not one of our serialized graphs
  kBlobVersion = 14,     // a format version this library does not read
  kBlobChecksum = 15,    // altered after it was written
  kBlobMalformed = 16,   // consistent checksum but contents that do not parse
  kUnknownOperation = 17,
  kFinished = 18,        // the call came after the library's state was destroyed at exit
};

}  // namespace osprin
