#!/usr/bin/env bash
# Builds every benchmark (Release, through the "bench" preset) and runs them one executable at
# a time, writing the raw figures (JSON and console text) and the summary tables of
# docs/performance.md into the figures folder.
#
#   scripts/bench.sh [figures folder]      (default: build-bench/figures)
#
# Extra Google Benchmark options go through BENCH_ARGS, e.g.
#   BENCH_ARGS=--benchmark_filter=Compile scripts/bench.sh
# Run it on a quiet machine: the figures are medians, but other load still moves them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
figures="${1:-$build/figures}"
mkdir -p "$figures"

cmake --preset bench -S "$root" >/dev/null
cmake --build --preset bench --target kreo_plugin_bench kreo_vote_bench kreo_dsp_bench

# Each executable is its own process, so no model of another one holds a vote while it is
# measured. The execution overhead is measured twice: alone in a fresh process, and after the
# support-query and compilation benchmarks, whose finished models leave their votes queued.
run() {
  local name="$1" figures_name="$2"
  shift 2
  echo "== kreo_${name}_bench $*"
  # shellcheck disable=SC2086
  "$build/bin/kreo_${name}_bench" "$@" ${BENCH_ARGS:-} \
    --benchmark_out="$figures/$figures_name.json" --benchmark_out_format=json \
    | tee "$figures/$figures_name.txt"
}
run vote vote
run plugin plugin-execute --benchmark_filter=ExecuteOverhead
run plugin plugin
run dsp dsp

python3 "$root/bench/summarize.py" "$figures" > "$figures/summary.md"
echo "== summary ($figures/summary.md)"
cat "$figures/summary.md"
