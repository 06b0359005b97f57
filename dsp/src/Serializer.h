// Serialized graphs, the library's own format (all words little-endian):
//   "OSGR"  magic
//   u32     format version (1)
//   u32     length of the whole blob, checksum included
//   i32     priority
//   u32     node count, then each node in append order:
//             u32 kind (0 constant, 1 operation), u32 node id,
//             constant:  u32 batches, height, width, depth, u32 length, the bytes
//             operation: u32 operation, u32 padding, u32 input count, u32 output count,
//                        per input u32 src_id, u32 output_idx,
//                        per output u32 rank, u32 max_sizes[8], u32 elementsize,
//                        i32 zero_offset, f32 stepsize
//   u32     CRC-32 of every byte before it
// A blob is read only within the length it is given, and only a blob whose length, version
// and checksum all agree is turned back into a graph, which is then prepared as the original.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Graph.h"

namespace osprin {

constexpr uint32_t kFormatVersion = 1;

std::vector<uint8_t> serializeGraph(const Graph& graph);

// The prepared graph a blob holds; null with *status and *why set when it is refused.
std::shared_ptr<Graph> deserializeGraph(const uint8_t* blob, uint32_t length, int* status,
                                        std::string* why);

uint32_t crc32(const uint8_t* data, size_t size);

}  // namespace osprin
