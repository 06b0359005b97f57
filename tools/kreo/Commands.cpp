#include "Commands.h"

namespace kreo {
namespace tool {

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"demo",
       "Load the plug-in on a presented supported chip and show its identifier, version and "
       "capabilities",
       setUpDemo},
  };
  return kCommands;
}

}  // namespace tool
}  // namespace kreo
