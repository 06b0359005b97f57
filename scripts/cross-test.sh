#!/usr/bin/env bash
# Cross-builds everything for 64-bit Arm Linux (plug-in, DSP library, runtime, tool, tests)
# and runs the test suite under qemu-user. Installs its Debian packages when missing.
#
#   scripts/cross-test.sh [--subset] [ctest arguments...]    e.g. scripts/cross-test.sh -R dsp
#
# --subset builds the shipped libraries and the tool, and of the tests only those of the
# platform layer and the DSP library (the counter registers and the kernels' arithmetic are
# where aarch64 differs), for machines too small to build every test in CI's time.
#
# Environment: KREO_ARM64_BUILD (build folder, default build-arm64), KREO_ARM64_JOBS (build
# and test jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

subset=0
if [ "${1:-}" = "--subset" ]; then subset=1; shift; fi

build=${KREO_ARM64_BUILD:-${root}/build-arm64}
jobs=${KREO_ARM64_JOBS:-${KREO_JOBS:-$(nproc)}}
toolchain=${root}/cmake/toolchains/aarch64-linux-gnu.cmake
googletest_src=/usr/src/googletest
googletest_build=${build}-googletest
googletest_prefix=${googletest_build}/install

install_packages() {
  # The project's own packages first (CMake, Ninja, the header-only libraries, googletest's
  # sources), then the cross compiler with its aarch64 C and C++ runtime, qemu-user, and
  # python3 for reading the compile commands.
  bash scripts/setup.sh
  local packages=(g++-aarch64-linux-gnu qemu-user python3) missing=()
  for p in "${packages[@]}"; do
    if ! grep -q "install ok installed" < <(dpkg-query -W -f='${Status}' "$p" 2>/dev/null); then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "cross-test: installing ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# Debian ships GoogleTest's sources; built once with the cross compiler into the build area.
build_googletest() {
  if [ -f "${googletest_prefix}/lib/cmake/GTest/GTestConfig.cmake" ]; then return 0; fi
  echo "== arm64: GoogleTest for aarch64 from ${googletest_src}"
  cmake -S "${googletest_src}" -B "${googletest_build}/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="${toolchain}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="${googletest_prefix}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build "${googletest_build}/build" -j "${jobs}"
  cmake --install "${googletest_build}/build" >/dev/null
}

# The NDK cannot be installed here, so the sources with an Android branch are at least
# compiled once more with it taken, by the aarch64 compiler and each file's own flags.
check_android_branch() {
  echo "== arm64: Android branches compile"
  python3 - "${build}/compile_commands.json" <<'PY'
import json, shlex, subprocess, sys
failed = 0
for entry in json.load(open(sys.argv[1])):
    source = entry["file"]
    if "__ANDROID__" not in open(source, errors="replace").read():
        continue
    command = shlex.split(entry["command"]) + ["-D__ANDROID__", "-fsyntax-only"]
    result = subprocess.run(command, cwd=entry["directory"])
    print(("ok     " if result.returncode == 0 else "FAILED ") + source)
    failed += result.returncode != 0
sys.exit(1 if failed else 0)
PY
}

install_packages
start=$(date +%s)
build_googletest

echo "== arm64: configure and build"
cmake -S "${root}" -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="${toolchain}" \
  -DGTest_DIR="${googletest_prefix}/lib/cmake/GTest" >/dev/null
ctest_filter=()
if [ "${subset}" = 1 ]; then
  # The targets to build are the executables the chosen tests run, the first word of each
  # test's command inside the build folder (after the emulator); one executable may serve
  # several tests, as a suite run again on the portable loops does.
  subset_pattern='^(platform|dsp)_'
  mapfile -t subset_targets < <(ctest --test-dir "${build}" --show-only=json-v1 |
    python3 -c '
import json, os, re, sys
pattern, build = sys.argv[1], os.path.realpath(sys.argv[2])
for test in json.load(sys.stdin)["tests"]:
    if not re.search(pattern, test["name"]):
        continue
    built = [w for w in test.get("command", []) if os.path.realpath(w).startswith(build + "/")]
    if built:
        print(os.path.basename(built[0]))' "${subset_pattern}" "${build}" | sort -u)
  cmake --build "${build}" -j "${jobs}" --target kreo osprin_nn_stub kreo_tool "${subset_targets[@]}"
  ctest_filter=(-R "${subset_pattern}")
else
  cmake --build "${build}" -j "${jobs}"
fi
check_android_branch
built=$(date +%s)

echo "== arm64: test under qemu-user"
# Tests labelled no-emulation need what qemu-user cannot give (see docs/arm64.md). A test
# that times a run of its own and then races a deadline against it can lose to qemu warming
# up its translation of the code, so a failed test gets one more try; one failing twice fails.
status=0
ctest --test-dir "${build}" -j "${jobs}" --output-on-failure -LE no-emulation --repeat until-pass:2 \
  "${ctest_filter[@]}" "$@" || status=$?
finished=$(date +%s)
echo "arm64: build $((built - start)) s, tests $((finished - built)) s"
exit "${status}"
