#!/usr/bin/env bash
# The long fuzz run: every target for a while (default 30 minutes each, all at once), each from
# its seed corpus, then one line per target with its executions and what it found.
#
#   fuzz/run-long.sh [seconds per target] [build folder]
#
# New inputs and crash reproducers go under <build folder>/fuzz-long/<target>/, never into the
# seed corpora kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-1800}
build=${2:-build-fuzz}
targets=(host_graph validation cache tflite json deserialize firmware support_property)

if [ ! -x "${build}/bin/host_graph_fuzzer" ]; then
  cmake --preset fuzz -B "${build}" >/dev/null
  cmake --build "${build}" -j "$(nproc)" --target $(printf '%s_fuzzer ' "${targets[@]}")
fi
export KREO_SYSFS_ROOT="${PWD}/tests/data/sysfs/supported"

out="${build}/fuzz-long"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "${out}/${t}/corpus" "${out}/${t}/crashes"
  # -fork keeps going after a crash, so one finding does not end the target's run.
  "${build}/bin/${t}_fuzzer" -max_total_time="${seconds}" -print_final_stats=1 \
      -fork=1 -ignore_crashes=1 -artifact_prefix="${out}/${t}/crashes/" \
      "${out}/${t}/corpus" "fuzz/corpus/${t}" >"${out}/${t}/log.txt" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "${pid}" || status=1; done

printf '%-12s %14s %8s %8s\n' target executions corpus crashes
for t in "${targets[@]}"; do
  log="${out}/${t}/log.txt"
  # The fork mode's progress lines carry the running total of executions ("#N: ... exec/s").
  execs=$(grep -oE '^#[0-9]+' "${log}" | tail -1 | tr -d '#' || true)
  corpus=$(find "${out}/${t}/corpus" -type f | wc -l)
  # Slow units are only noted (a busy machine makes them); crashes, leaks, time-outs and
  # out-of-memory inputs are findings.
  crashes=$(find "${out}/${t}/crashes" -type f \( -name 'crash-*' -o -name 'leak-*' \
      -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-12s %14s %8s %8s\n' "${t}" "${execs:-?}" "${corpus}" "${crashes}"
done
exit "${status}"
