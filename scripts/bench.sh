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
cmake --build --preset bench --target kreo_plugin_bench kreo_vote_bench kreo_dsp_bench \
  kreo_cache_bench kreo_build_bench kreo_peer_bench kreo_tool
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"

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
run cache cache
run build build

# Ours beside the peer CPU library, one process per thread count: our library's count comes
# from OSPRIN_NN_THREADS, which it may read only once, when it is loaded.
# Each case is repeated (PEER_REPEATS, default 3), every repetition with its own compilation
# and rounds; the summary gives the median of the repetitions and their range.
for threads in 1 4; do
  OSPRIN_NN_THREADS=$threads run peer "peer-$threads" --threads=$threads \
    --benchmark_filter=BM_Peer --benchmark_context=commit="$commit" \
    --benchmark_repetitions="${PEER_REPEATS:-3}"
done
run peer peer-compile --benchmark_filter=BM_NetworkCompile --benchmark_context=commit="$commit"

# Where our time goes, per DSP node, for the networks measured beside the peer.
models="${KREO_MODELS:-$root/../shared/models}"
for network in mobilenet_v2_1.0_224_quant mobilenet_v1_0.25_128_quant \
               deeplabv3_mnv2_dm05_pascal_quant tf2_mobilenet_v2_1.0_224_ptq person_detect; do
  if [ -f "$models/$network.tflite" ]; then
    echo "== kreo bench --per-layer $network"
    "$build/bin/kreo" bench --per-layer --json --runs 10 "$models/$network.tflite" \
      > "$figures/per-layer-$network.json"
  fi
done

python3 "$root/bench/summarize.py" "$figures" > "$figures/summary.md"
echo "== summary ($figures/summary.md)"
cat "$figures/summary.md"
