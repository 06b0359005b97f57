// Serialized graphs, the library's own format (OsprinGraphBlob.h describes it word by word).
// A blob is read only within the length it is given, and only a blob whose length, version,
// checksum and header all agree with its nodes is turned back into a graph, which is then
// prepared as the original.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Graph.h"

namespace osprin {

std::vector<uint8_t> serializeGraph(const Graph& graph);

// The prepared graph a blob holds; null with *status and *why set when it is refused.
std::shared_ptr<Graph> deserializeGraph(const uint8_t* blob, uint32_t length, int* status,
                                        std::string* why);

}  // namespace osprin
