"""bench() gives the figures `kreo bench --json` gives, from the runtime's own statistics, and
profile() the per-layer records."""

import json
import math
import os
import pathlib
import subprocess

import numpy as np
import pytest

import kreo
from conftest import model_path

LATENCY = {"min", "median", "max", "mean", "std", "p50", "p90", "p99"}
FIGURES = {"init_ms", "compile_ms", "cache", "first_run_ms", "warmup_runs", "warmup_mean_ms",
           "runs", "stopped_by", "latency_ms", "samples_ms"}
LAYER = {"node", "op", "time", "ms", "share", "cumulative_share", "host_operation", "host_type",
         "execution", "fused_into"}
OPERATION_TYPE = {"type", "operations", "nodes", "ms", "share", "cumulative_share"}


@pytest.fixture
def add_relu6():
    with kreo.Model(model_path("add_relu6.json")) as model:
        yield model


def test_bench_gives_the_benchmarks_figures(add_relu6):
    figures = add_relu6.bench(runs=7, warmup=2)
    assert set(figures) == FIGURES and set(figures["latency_ms"]) == LATENCY
    assert (figures["runs"], figures["warmup_runs"], figures["stopped_by"]) == (7, 2, "runs")
    assert figures["cache"] == "not used" and figures["init_ms"] == add_relu6.compile_ms
    samples = np.array(figures["samples_ms"])
    latency = figures["latency_ms"]
    assert len(samples) == 7
    # The statistics are NumPy's defaults over the samples (population spread, linear ranks).
    assert latency["mean"] == pytest.approx(samples.mean())
    assert latency["std"] == pytest.approx(samples.std())
    assert latency["p90"] == pytest.approx(np.percentile(samples, 90))
    assert latency["median"] == latency["p50"] == pytest.approx(np.median(samples))
    assert latency["min"] == samples.min() and latency["max"] == samples.max()


def test_bench_takes_inputs_and_a_time_bound(add_relu6):
    x = np.arange(8, dtype=np.uint8).reshape(1, 2, 2, 2)
    assert add_relu6.bench(runs=3, warmup=0, inputs=[x])["warmup_mean_ms"] is None
    bounded = add_relu6.bench(runs=100000, warmup=0, max_seconds=0.05)
    assert bounded["stopped_by"] == "time" and 1 <= bounded["runs"] < 100000
    # The model still runs as before.
    np.testing.assert_array_equal(add_relu6.run([x])[0], add_relu6.run({0: x})[0])


def test_bench_gives_every_figure_the_tool_prints(add_relu6):
    tool = pathlib.Path(os.environ.get("KREO_BIN_DIR", "")) / "kreo"
    if not tool.is_file():
        pytest.skip(f"no kreo tool at {tool}")
    printed = json.loads(subprocess.run([str(tool), "bench", model_path("add_relu6.json"),
                                         "--json", "--runs", "3"], capture_output=True,
                                        text=True, check=True, timeout=120).stdout)
    figures = add_relu6.bench(runs=3)
    assert set(printed) <= set(figures)
    assert set(printed["latency_ms"]) <= set(figures["latency_ms"])


def test_profile_times_every_node_with_the_operation_it_came_from(add_relu6):
    profile = add_relu6.profile(runs=4, warmup=1)
    assert set(profile) == {"layers", "operation_types", "per_layer"}
    assert profile["per_layer"]["runs"] == 4 and profile["per_layer"]["counter_hz"] > 0
    layers = profile["layers"]
    assert layers and all(set(layer) == LAYER for layer in layers)
    assert sum(layer["share"] for layer in layers) == pytest.approx(1.0)
    assert [layer["ms"] for layer in layers] == sorted((l["ms"] for l in layers), reverse=True)
    types = {layer["host_type"] for layer in layers}
    assert {"ADD", "RELU6"} <= types <= {"ADD", "RELU6", "(graph input)", "(graph output)"}
    assert all(set(row) == OPERATION_TYPE for row in profile["operation_types"])
    assert math.isclose(profile["operation_types"][-1]["cumulative_share"], 1.0, rel_tol=1e-9)


def test_profile_compiles_a_graph_of_its_own_even_when_the_cache_hits(tmp_path):
    for expected in ("miss", "hit"):
        with kreo.Model(model_path("add_relu6.json"), cache=tmp_path) as model:
            model.compile()
            assert model.cache_outcome == expected
            assert model.profile(runs=1)["layers"]
            assert model.bench(runs=1)["cache"] == expected


def test_a_failed_run_ends_the_benchmark_with_its_reason(add_relu6):
    from conftest import dsp_library
    add_relu6.compile()
    dsp_library().osprin_test_fail_call(b"execute_with_info", 5, 1)
    with pytest.raises(kreo.Error, match=r"run 1 failed: code 7"):
        add_relu6.bench(runs=2, warmup=0)
    assert add_relu6.bench(runs=1, warmup=0)["runs"] == 1
    add_relu6.release()
    for call in (add_relu6.bench, add_relu6.profile):
        with pytest.raises(kreo.ReleasedError):
            call()
