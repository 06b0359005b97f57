// The support property under a fuzzer: the bytes choose a key of the check table and every
// draw of a generated host graph of it (tests/property); a graph the support query accepts
// must compile and run with its outputs filled, whatever its inputs held at compilation.
// Anything else aborts, printing the graph in the JSON model form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzHost.h"
#include "PropertyGraphs.h"

using kreo::fuzz::accelerator;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kreo::fuzz::startWithAccelerator("support_property_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kreo::property;
  ByteChooser chooser(data, size);
  const PropertyKey& key = propertyKeys()[chooser.below(static_cast<uint32_t>(propertyKeys().size()))];
  const GeneratedGraph graph = generateGraph(key, chooser);
  const PropertyOutcome outcome = checkProperty(accelerator(), graph);
  if (!outcome.failure.empty()) {
    std::fprintf(stderr, "support_property_fuzzer: operation %u over type %u: %s\n%s\n",
                 static_cast<unsigned>(key.operation), static_cast<unsigned>(key.operand),
                 outcome.failure.c_str(), describe(graph).c_str());
    std::abort();
  }
  return 0;
}
