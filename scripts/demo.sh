#!/usr/bin/env bash
# The main job: set up, build the default preset, and run the demo, which loads the plug-in
# through the runtime on a presented supported chip, shows who it is, then compiles and runs a
# small quantized network and checks the DSP's answer against the tool's own arithmetic.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/bin/kreo demo "$@"
