#!/usr/bin/env bash
# The main job: set up, build the default preset, and run the demo, which loads the plug-in
# through the runtime on a presented supported chip and shows who it is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/bin/kreo demo "$@"
