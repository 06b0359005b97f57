#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into the tables of docs/performance.md: the median
figures, their ratios to the baselines measured in the same run, and each target's verdict."""
import glob
import json
import os
import sys

TARGETS = {
    "support_us_per_op": 2.0,
    "overhead_us": 10.0,
    "compile_x_copy": 3.0,
    "peak_extra_x_weights": 2.0,
    "vote_ns": 1000.0,
    "mobilenet_v2_ms": 50.0,
}

# Our time over the peer's in the same run, by (network, threads).
PEER_TARGETS = {
    ("mobilenet_v2_1.0_224_quant.tflite", 1): 0.8,
    ("mobilenet_v2_1.0_224_quant.tflite", 4): 0.9,
    ("mobilenet_v1_0.25_128_quant.tflite", 1): 1.0,
    ("deeplabv3_mnv2_dm05_pascal_quant.tflite", 1): 1.0,
}

# Compilation in ms, by network; a cache hit at most this share of a compilation.
COMPILE_TARGETS = {
    "mobilenet_v2_1.0_224_quant.tflite": 2.0,
    "deeplabv3_mnv2_dm05_pascal_quant.tflite": 5.0,
}
CACHE_HIT_SHARE = 0.5


def load(paths):
    rows = {}
    for path in paths:
        with open(path) as f:
            for row in json.load(f)["benchmarks"]:
                rows[row["name"]] = row
    return rows


def load_optional(path):
    """The rows and the context of one figures file; empty when the file is absent."""
    if not os.path.exists(path):
        return {}, {}
    with open(path) as f:
        document = json.load(f)
    return {row["name"]: row for row in document["benchmarks"]}, document.get("context", {})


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


def peer_rows(folder):
    """(network, threads) -> the figures of every side-by-side file, and their context. With
    repetitions (each its own compilation and rounds), the row holds the median of the
    repetitions' figures and "ratios" every repetition's ratio."""
    rows, context, ratios = {}, {}, {}
    for path in sorted(glob.glob(folder + "/peer-[0-9]*.json")):
        if not os.path.exists(path):
            continue
        with open(path) as f:
            document = json.load(f)
        context = document.get("context", {})
        for row in document["benchmarks"]:
            if not row["name"].startswith("BM_Peer/"):
                continue
            parts = row["name"].split("/")
            key = (parts[1], int(parts[2].split(":")[1]))
            if row.get("run_type") == "aggregate":
                if row.get("aggregate_name") == "median":
                    rows[key] = dict(rows.get(key, {}), **row)
                continue
            if not skipped(row):
                ratios.setdefault(key, []).append(row["ratio"])
            rows.setdefault(key, row)
    for key, row in rows.items():
        row["ratios"] = ratios.get(key, [])
    return rows, context


def machine(context, out):
    out.append("\n### Machine of the side-by-side run\n")
    if not context:
        out.append("not measured")
        return
    out.append("- processor: %s, %s cores" % (context.get("processor", "?"), context.get("cores", "?")))
    out.append("- vector features: %s" % context.get("vector_features", "?"))
    out.append("- commit %s, %s" % (context.get("commit", "?"), context.get("date", "?")))


def side_by_side(rows, out):
    out.append("\n### Against the peer CPU library (same process, interleaved rounds)\n")
    out.append("| network | threads | rounds x repetitions | ours (ms) | peer (ms) | ours x peer | range over repetitions | target | not covered by the peer |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for (network, threads), row in sorted(rows.items(), key=lambda item: (item[0][1], item[0][0])):
        if skipped(row):
            out.append("| %s | %d | skipped: %s | | | | | | |" % (network, threads, row.get("error_message", "")))
            continue
        target = PEER_TARGETS.get((network, threads))
        verdict_text = "≤ %.1f: %s" % (target, verdict(row["ratio"], target)) if target else ""
        label = row.get("label", "")
        gaps = label.split("not covered by the peer: ")[1].split("; largest")[0] if "not covered" in label else ""
        ratios = row["ratios"]
        spread = "%.2f–%.2f" % (min(ratios), max(ratios)) if len(ratios) > 1 else ""
        out.append("| %s | %d | %d x %d | %.2f | %.2f | %.2f | %s | %s | %s |" % (
            network, threads, row["rounds"], max(1, len(ratios)), row["ours_ms"], row["peer_ms"],
            row["ratio"], spread, verdict_text, gaps))


def agreement(rows, out):
    out.append("\n### Agreement of the peer's values with ours (one thread)\n")
    out.append("| network | outputs: equal / within 1 step (%) | largest gap (steps) | operations alone on our inputs: identical / compared | within 1 step (%) | largest gap | whole runs chained: equal (%) | largest gap | top class / class map |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for (network, threads), row in sorted(rows.items()):
        if threads != 1 or skipped(row):
            continue
        outputs = "%.2f / %.2f" % (row["out_equal_pct"], row["out_within1_pct"]) if row["out_elements"] else "not compared"
        top = ""
        if row["top_class_same"] >= 0:
            top = "same" if row["top_class_same"] == 1 else "differs"
        if row["class_map_agree_pct"] >= 0:
            top = "%.2f %% of pixels" % row["class_map_agree_pct"]
        out.append("| %s | %s | %s | %d / %d | %.3f | %d | %.2f | %d | %s |" % (
            network, outputs, "%d" % row["out_max_steps"] if row["out_elements"] else "",
            row["alone_identical"], row["alone_compared"], row["alone_within1_pct"],
            row["alone_max_steps"], row["chained_equal_pct"], row["chained_max_steps"], top))


def peer_families(rows, out):
    out.append("\n### The peer's time by operator family (ms per run)\n")
    families = sorted({key.split("/", 1)[1] for row in rows.values() for key in row if key.startswith("peer_family_ms/")})
    out.append("| network | threads | " + " | ".join(families) + " |")
    out.append("|---|---|" + "---|" * len(families))
    for (network, threads), row in sorted(rows.items()):
        if skipped(row):
            continue
        cells = ["%.3f" % row["peer_family_ms/" + f] if "peer_family_ms/" + f in row else "" for f in families]
        out.append("| %s | %d | %s |" % (network, threads, " | ".join(cells)))


def per_layer(folder, out):
    paths = sorted(glob.glob(folder + "/per-layer-*.json"))
    if not paths:
        return
    out.append("\n### Where our time goes (one thread; share of the per-layer time by DSP operation)\n")
    out.append("| network | largest shares |")
    out.append("|---|---|")
    for path in paths:
        network = os.path.basename(path)[len("per-layer-"):-len(".json")]
        try:
            with open(path) as f:
                layers = json.load(f).get("layers", [])
        except (OSError, ValueError):
            out.append("| %s | not measured |" % network)
            continue
        totals = {}
        for layer in layers:
            totals[layer["op"]] = totals.get(layer["op"], 0.0) + layer["time"]
        whole = sum(totals.values()) or 1.0
        ranked = sorted(totals.items(), key=lambda item: -item[1])
        shares = ", ".join("%s %.1f %%" % (name, 100.0 * time / whole) for name, time in ranked[:6])
        out.append("| %s | %s |" % (network, shares))


def network_compile(rows, out):
    found = find(rows, "BM_NetworkCompile/")
    if not found:
        return
    out.append("\n### Compilation of whole networks, and a cache hit\n")
    out.append("| network | weights (MB) | one copy of the weights (ms) | compile (ms) | target | cache hit (ms) | hit x compile (≤ 0.5) | peer's operator set-up (ms) | compile x copy | compile x peer set-up |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for row in sorted(found, key=lambda r: r["name"]):
        network = row["name"].split("/")[1]
        if skipped(row):
            out.append("| %s | skipped: %s | | | | | | | | |" % (network, row.get("error_message", "")))
            continue
        target = COMPILE_TARGETS.get(network)
        out.append("| %s | %.2f | %.3f | %.2f | %s | %.2f | %.2f (%s) | %.2f | %.1f | %.2f |" % (
            network, row["weight_MB"], row["copy_ms"], row["compile_ms"],
            "≤ %.0f ms: %s" % (target, verdict(row["compile_ms"], target)) if target else "",
            row["cache_hit_ms"], row["hit_x_compile"], verdict(row["hit_x_compile"], CACHE_HIT_SHARE),
            row["peer_setup_ms"], row["compile_x_copy"], row["compile_x_peer_setup"]))


def peer_sections(folder, out):
    rows, context = peer_rows(folder)
    if not rows:
        return
    machine(context, out)
    side_by_side(rows, out)
    agreement(rows, out)
    peer_families(rows, out)
    per_layer(folder, out)
    compile_rows, _ = load_optional(folder + "/peer-compile.json")
    network_compile(compile_rows, out)


def main():
    folder = sys.argv[1]
    # A folder holding only some of the figures (a filtered run) still gives its tables.
    plugin = load_optional(folder + "/plugin.json")[0]
    fresh = load_optional(folder + "/plugin-execute.json")[0]
    vote = load_optional(folder + "/vote.json")[0]
    dsp = load_optional(folder + "/dsp.json")[0]
    out = []
    support(plugin, out)
    compile_figures(plugin, out)
    execution(fresh, out, "in a process of its own")
    execution(plugin, out, "after the support-query and compilation benchmarks in the same process")
    voting(vote, out)
    networks(dsp, out)
    kernels(dsp, out)
    peer_sections(folder, out)
    print("\n".join(out))


if __name__ == "__main__":
    main()
