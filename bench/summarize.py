#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into the tables of docs/performance.md: the median
figures, their ratios to the baselines measured in the same run, and each target's verdict."""
import json
import sys

TARGETS = {
    "support_us_per_op": 2.0,
    "overhead_us": 10.0,
    "compile_x_copy": 3.0,
    "peak_extra_x_weights": 2.0,
    "vote_ns": 1000.0,
    "mobilenet_v2_ms": 50.0,
}


def load(paths):
    rows = {}
    for path in paths:
        with open(path) as f:
            for row in json.load(f)["benchmarks"]:
                rows[row["name"]] = row
    return rows


def verdict(value, target):
    if value is None:
        return "not measured"
    if value <= target:
        return "met"
    if value < 1.5 * target:
        return "missed by %.1f%%" % (100.0 * (value / target - 1))
    return "missed by %.1fx" % (value / target)


def find(rows, prefix):
    return [r for name, r in rows.items() if name.startswith(prefix)]


def skipped(row):
    return row.get("error_occurred") or row.get("skipped")


def support(rows, out):
    out.append("### Support query\n")
    out.append("| operations | median µs per operation | x per-operation time at 10 | target ≤ 2 µs at 1000 |")
    out.append("|---|---|---|---|")
    base = None
    for row in sorted(find(rows, "BM_SupportQuery/"), key=lambda r: r.get("operations", 0)):
        if skipped(row):
            out.append("| %s | skipped: %s | | |" % (row["name"], row.get("error_message", "")))
            continue
        per_op = row["median_us_per_op"]
        base = base or per_op
        target = verdict(per_op, TARGETS["support_us_per_op"]) if row["operations"] == 1000 else ""
        out.append("| %d | %.2f | %.2f | %s |" % (row["operations"], per_op, per_op / base, target))


def compile_figures(rows, out):
    out.append("\n### Compilation (one FULLY_CONNECTED layer)\n")
    out.append("| weights | one copy (ms) | compile (ms) | compile x copy (≤ 3) | peak extra x weights (≤ 2) | kept after x weights |")
    out.append("|---|---|---|---|---|---|")
    for row in sorted(find(rows, "BM_Compile/"), key=lambda r: r.get("weight_MiB", 0)):
        if skipped(row):
            out.append("| %s | skipped: %s | | | | |" % (row["name"], row.get("error_message", "")))
            continue
        out.append("| %.0f MiB | %.2f | %.2f | %.2f (%s) | %.3f (%s) | %.3f |" % (
            row["weight_MiB"], row["copy_ms"], row["compile_ms"],
            row["compile_x_copy"], verdict(row["compile_x_copy"], TARGETS["compile_x_copy"]),
            row["peak_extra_x_weights"],
            verdict(row["peak_extra_x_weights"], TARGETS["peak_extra_x_weights"]),
            row["retained_x_weights"]))


def execution(rows, out, title):
    out.append("\n### Execution overhead (one RELU), %s\n" % title)
    out.append("| tensor bytes | preference | request (µs) | DSP run alone (µs) | overhead (µs, ≤ 10) | mean request (µs) | allocations per request | bytes allocated per request |")
    out.append("|---|---|---|---|---|---|---|---|")
    for row in find(rows, "BM_ExecuteOverhead/"):
        preference = row["name"].split("preference:")[1].split("/")[0]
        if skipped(row):
            out.append("| %s | | skipped: %s | | | | | |" % (row["name"], row.get("error_message", "")))
            continue
        out.append("| %d | %s | %.2f | %.2f | %.2f (%s) | %.2f | %.1f | %.0f |" % (
            row["tensor_bytes"], preference, row["request_us"], row["dsp_run_us"],
            row["overhead_us"], verdict(row["overhead_us"], TARGETS["overhead_us"]),
            row["real_time"], row["allocs_per_request"], row["alloc_bytes_per_request"]))


def voting(rows, out):
    out.append("\n### Voting\n")
    out.append("| figure | median | mean | baseline | ratio | target |")
    out.append("|---|---|---|---|---|---|")
    for row in find(rows, "BM_AsyncVote/"):
        if skipped(row):
            out.append("| %s | skipped: %s | | | | |" % (row["name"], row.get("error_message", "")))
            continue
        kind = "1 ms down-votes" if "down_type:2/" in row["name"] else "5 s down-votes"
        # real_time is per iteration, which casts two votes.
        out.append("| asyncVote on the caller's thread (%s) | %.0f ns | %.0f ns | | | ≤ 1 µs: %s |" % (
            kind, row["median_ns_per_vote"], row["real_time"] / 2,
            verdict(row["median_ns_per_vote"], TARGETS["vote_ns"])))
    latency = find(rows, "BM_PowerUpLatency")
    wake = find(rows, "BM_ThreadWakeBaseline")
    if latency and wake and not skipped(latency[0]) and not skipped(wake[0]):
        value, base = latency[0]["median_us"], wake[0]["median_us"]
        out.append("| power-up latency (vote to recorded level) | %.1f µs | %.1f µs | thread wake %.1f µs | %.2f | |" % (
            value, latency[0]["real_time"], base, value / base))
    elif latency:
        out.append("| power-up latency | skipped: %s | | | | |" % latency[0].get("error_message", ""))


def networks(rows, out):
    out.append("\n### Shared networks end to end (single thread)\n")
    out.append("| network | operations | compile (ms) | median run (ms) | target |")
    out.append("|---|---|---|---|---|")
    for row in sorted(find(rows, "BM_Network/"), key=lambda r: r["name"]):
        name = row["name"].split("/")[1]
        if skipped(row):
            out.append("| %s | | | skipped: %s | |" % (name, row.get("error_message", "")))
            continue
        target = ""
        if name == "mobilenet_v2_1.0_224_quant.tflite":
            target = "≤ 50 ms: " + verdict(row["median_ms"], TARGETS["mobilenet_v2_ms"])
        out.append("| %s | %d | %.1f | %.2f | %s |" % (
            name, row["operations"], row["compile_ms"], row["median_ms"], target))


def kernels(rows, out):
    out.append("\n### Large kernels (one host operation)\n")
    out.append("| kernel | MMAC | median run (ms) | GMAC/s over the run | heaviest node (ms) | GMAC/s in that node |")
    out.append("|---|---|---|---|---|---|")
    for row in find(rows, "BM_Kernel/"):
        name = "/".join(row["name"].split("/")[1:3])
        if skipped(row):
            out.append("| %s | skipped: %s | | | | |" % (name, row.get("error_message", "")))
            continue
        out.append("| %s | %.1f | %.3f | %.2f | %.3f | %.2f |" % (
            name, row["MMAC"], row["median_ms"], row["run_GMACps"], row["node_ms"],
            row["node_GMACps"]))


def main():
    folder = sys.argv[1]
    plugin = load([folder + "/plugin.json"])
    fresh = load([folder + "/plugin-execute.json"])
    vote = load([folder + "/vote.json"])
    dsp = load([folder + "/dsp.json"])
    out = []
    support(plugin, out)
    compile_figures(plugin, out)
    execution(fresh, out, "in a process of its own")
    execution(plugin, out, "after the support-query and compilation benchmarks in the same process")
    voting(vote, out)
    networks(dsp, out)
    kernels(dsp, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
