// What the project's own DSP library tells about the graphs it holds, through its
// introspection interface (symbols beside the library's own, which a device's library lacks):
// which graphs exist, and how prepare arranged each node to run. Reached in the instance the
// plug-in loaded; every answer is empty when that library is not loaded or is another one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kreo/runtime/Benchmark.h"

namespace kreo {
namespace runtime {

// Ids of the graphs the library holds, in increasing order (none while it is not loaded);
// none at all when the loaded library lacks the interface.
std::optional<std::vector<uint32_t>> dspGraphIds();

// The one id in `after` that is not in `before`; none when there is not exactly one.
std::optional<uint32_t> newDspGraph(const std::optional<std::vector<uint32_t>>& before,
                                    const std::optional<std::vector<uint32_t>>& after);

struct DspNodeExecution {
  NodeExecution execution = NodeExecution::kUnknown;
  std::optional<uint32_t> fusedInto;
};
// By node id, for every node of the graph; empty without the interface or for a graph the
// library does not know.
std::map<uint32_t, DspNodeExecution> dspNodeExecutions(uint32_t graphId);

}  // namespace runtime
}  // namespace kreo
