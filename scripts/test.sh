#!/usr/bin/env bash
# The test command: set up, configure, build and run the whole suite. Exits non-zero on any
# failure. Runs the default build, then the address+undefined sanitizer build and the thread
# sanitizer build of the concurrency tests, then a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${KREO_JOBS:-$(nproc)}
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

# Short fuzz runs: a fixed number of executions from a fixed seed, starting from the seed
# corpora; new inputs go to a scratch folder, never into the repository. fuzz/run-long.sh is
# the long run.
fuzz_targets=(host_graph validation cache tflite json deserialize firmware support_property)
run_fuzz() {
  echo "== fuzz: configure and build"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${jobs}" --target $(printf '%s_fuzzer ' "${fuzz_targets[@]}")
  local scratch
  scratch=$(mktemp -d)
  for t in "${fuzz_targets[@]}"; do
    echo "== fuzz: ${t} (${KREO_FUZZ_RUNS:-2000} runs)"
    mkdir -p "${scratch}/${t}"
    if ! KREO_SYSFS_ROOT="${PWD}/tests/data/sysfs/supported" \
        "build-fuzz/bin/${t}_fuzzer" -runs="${KREO_FUZZ_RUNS:-2000}" -seed=20261222 \
        -artifact_prefix="${scratch}/${t}-" "${scratch}/${t}" "fuzz/corpus/${t}" \
        >"${scratch}/${t}.log" 2>&1; then
      tail -n 80 "${scratch}/${t}.log"
      echo "fuzz: ${t} failed"
      return 1
    fi
    tail -n 1 "${scratch}/${t}.log"
  done
  rm -rf "${scratch}"
}
if [ "${KREO_SKIP_FUZZ:-0}" != "1" ]; then
  run_fuzz
  presets+=(fuzz)
fi

# Optional: the 64-bit Arm cross build and its tests under qemu-user (docs/arm64.md).
# KREO_CROSS_TEST=1 runs all of it, subset only the platform and DSP library tests, 0 none.
# Unset (auto): all of it on a machine with at least 8 cores, where it adds a few minutes;
# the subset on a smaller one, where building every test once more would outgrow CI's time.
cross=${KREO_CROSS_TEST:-auto}
if [ "${cross}" = auto ]; then
  if [ "${jobs}" -ge 8 ]; then cross=1; else cross=subset; fi
fi
case "${cross}" in
  1) bash scripts/cross-test.sh; presets+=(arm64) ;;
  subset) bash scripts/cross-test.sh --subset; presets+=(arm64-subset) ;;
  0) ;;
  *) echo "KREO_CROSS_TEST must be 1, subset, 0 or unset, not '${cross}'"; exit 2 ;;
esac
echo "all test runs passed: ${presets[*]}"
