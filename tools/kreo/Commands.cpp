#include "Commands.h"

namespace kreo {
namespace tool {

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"support", "Show which operations of a model the DSP runs, and why not the others",
       setUpSupport},
      {"run", "Compile a model and run it on input files, an image or its examples", setUpRun},
      {"bench", "Time compilation and runs of a model, optionally per DSP node", setUpBench},
      {"graph", "Print the DSP graph the plug-in builds for a model", setUpGraph},
      {"convert", "Write a TensorFlow Lite model in the JSON model form", setUpConvert},
      {"demo",
       "Load the plug-in on a presented supported chip, show its identity, and run a small "
       "quantized network checked against the tool's own reference",
       setUpDemo},
  };
  return kCommands;
}

}  // namespace tool
}  // namespace kreo
