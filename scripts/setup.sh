#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tool need. Idempotent and
# non-interactive; runs `apt-get update` once, and only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libflatbuffers-dev flatbuffers-compiler libcli11-dev libstb-dev
  # the Python module: the binding library, the interpreter's headers, NumPy and the test runner
  pybind11-dev python3-dev python3-numpy python3-pytest
  # the peer CPU library the side-by-side benchmark measures against (bench preset only)
  libxnnpack-dev libpthreadpool-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! grep -q "install ok installed" < <(dpkg-query -W -f='${Status}' "$p" 2>/dev/null); then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
