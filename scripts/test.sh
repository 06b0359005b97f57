#!/usr/bin/env bash
# The test command: set up, configure, build and run the whole suite. Exits non-zero on any
# failure. Runs the default build, then the address+undefined sanitizer build and the thread
# sanitizer build of the concurrency tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_preset() {
  local preset=$1
  echo "== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "== ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
}

presets=(default)
if [ "${KREO_SKIP_SANITIZERS:-0}" != "1" ]; then
  presets+=(asan tsan)
fi
for p in "${presets[@]}"; do
  run_preset "$p"
done
echo "all test runs passed: ${presets[*]}"
