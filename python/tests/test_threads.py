"""Models used from several Python threads: outputs stay each thread's own, the GIL is free
while the plug-in works, and a release during runs on other threads is survived. What changes
the process (the chip presented, the worker-thread count) runs in a process of its own."""

import threading
import time

import numpy as np
import pytest

import kreo
from conftest import model_path, round_trip_model, run_python

THREADS = 6
RUNS = 40


def run_in_threads(work, count=THREADS):
    """Runs work(thread) on `count` threads at once; re-raises the first failure."""
    failures = []
    start = threading.Barrier(count)

    def body(thread):
        try:
            start.wait()
            work(thread)
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            failures.append(error)

    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def test_threads_running_one_model_each_get_their_own_outputs(tmp_path):
    with kreo.Model(round_trip_model(tmp_path, dimensions=(1, 64))) as model:
        def work(thread):
            for run in range(RUNS):
                # Values a quarter apart within the quantized range, different for every
                # thread and run: another run's output shows as a mismatch.
                x = ((np.arange(64) + thread * 7 + run) % 200 - 100).astype(np.float32) / 4
                np.testing.assert_array_equal(model.run([x.reshape(1, 64)])[0], x.reshape(1, 64))

        run_in_threads(work)


def test_threads_running_a_shared_network_agree_with_one_thread(models):
    with kreo.Model(models / "mobilenet_v1_0.25_128_quant.tflite") as model:
        images = [np.fromfile(models / "inputs" / f"{name}_128.raw", np.uint8).reshape(1, 128, 128, 3)
                  for name in ("grace_hopper", "cat")]
        expected = [model.run([image])[0] for image in images]

        def work(thread):
            for run in range(10):
                which = (thread + run) % 2
                np.testing.assert_array_equal(model.run([images[which]])[0], expected[which])

        run_in_threads(work, count=4)


def test_threads_with_models_of_their_own_load_compile_and_release_at_once(tmp_path):
    path = round_trip_model(tmp_path)
    x = np.array([[0.5, -2.0, 3.25, 0.0]], np.float32)

    def work(thread):
        for _ in range(5):
            with kreo.Model(path) as model:
                assert model.support().all_supported
                model.compile()
                np.testing.assert_array_equal(model.run([x])[0], x)

    run_in_threads(work, count=4)


def test_the_gil_is_free_while_a_model_runs(models):
    """Another thread runs Python code all through each run. Were the GIL held, that thread
    would stop for the whole of the plug-in's part of every run: the largest pause in its
    steps would be most of a run."""
    with kreo.Model(models / "deeplabv3_mnv2_dm05_pascal_quant.tflite") as model:
        x = np.fromfile(models / "inputs" / "cat_513.raw", np.uint8).reshape(1, 513, 513, 3)
        model.compile()
        windows = []
        done = threading.Event()

        def runner():
            for _ in range(5):
                began = time.perf_counter()
                model.run([x])
                windows.append((began, time.perf_counter()))
            done.set()

        stamps = []
        thread = threading.Thread(target=runner)
        thread.start()
        while not done.is_set():
            stamps.append(time.perf_counter())
        thread.join()
    stamps = np.array(stamps)
    pauses = []
    for began, ended in windows:
        inside = np.concatenate(([began], stamps[(stamps > began) & (stamps < ended)], [ended]))
        pauses.append(float(np.diff(inside).max() / (ended - began)))
    # The median, so that one pause of the machine's own does not decide.
    assert np.median(pauses) < 0.5, f"largest pause of the other thread per run: {pauses}"


RELEASE_DURING_RUNS = """
    import threading
    import numpy as np
    import kreo

    model = kreo.Model({path!r})
    image = {image!r}
    x = (np.fromfile(image, np.uint8).reshape(model.inputs[0].shape) if image
         else np.linspace(-8, 8, 4, dtype=np.float32).reshape(1, 4))
    expected = model.run([x])[0]
    running = threading.Barrier(5)
    endings = []

    def runner():
        try:
            running.wait()
            while True:
                if not np.array_equal(model.run([x])[0], expected):
                    endings.append("wrong output")
                    return
        except kreo.ReleasedError:
            endings.append("released")

    threads = [threading.Thread(target=runner) for _ in range(4)]
    for t in threads:
        t.start()
    running.wait()
    model.release()
    for t in threads:
        t.join(60)
    print("survived:", sorted(endings))
"""


def threaded_network(tmp_path, network):
    """The model file and input image (empty: the script makes its own input) of a network the
    scripts below run on several threads: the small JSON model, or DeepLab for long runs."""
    if network == "json":
        return round_trip_model(tmp_path), ""
    from conftest import MODELS
    if not MODELS.is_dir():
        pytest.skip(f"no shared networks folder {MODELS}")
    return (str(MODELS / "deeplabv3_mnv2_dm05_pascal_quant.tflite"),
            str(MODELS / "inputs" / "cat_513.raw"))


@pytest.mark.parametrize("network", ["json", "deeplab"])
def test_the_interpreter_survives_a_release_during_runs_on_other_threads(tmp_path, network):
    path, image = threaded_network(tmp_path, network)
    process = run_python(RELEASE_DURING_RUNS.format(path=path, image=image))
    assert process.returncode == 0, process.stderr
    assert "survived: ['released', 'released', 'released', 'released']" in process.stdout


EXIT_DURING_RUNS = """
    import threading
    import numpy as np
    import kreo

    model = kreo.Model({path!r})
    image = {image!r}
    x = (np.fromfile(image, np.uint8).reshape(model.inputs[0].shape) if image
         else np.linspace(-8, 8, 4, dtype=np.float32).reshape(1, 4))
    model.compile()
    started = threading.Barrier(4)

    def runs():
        started.wait()
        while True:
            model.run([x])

    def benchmark():
        started.wait()
        model.bench(runs=100000, warmup=0)

    for work in (runs, runs, benchmark):
        threading.Thread(target=work, daemon=True).start()
    started.wait()
    print("leaving with runs in progress")
"""


@pytest.mark.parametrize("network", ["json", "deeplab"])
def test_the_interpreter_exits_cleanly_while_daemon_threads_run_models(tmp_path, network):
    path, image = threaded_network(tmp_path, network)
    for _ in range(3):
        process = run_python(EXIT_DURING_RUNS.format(path=path, image=image))
        assert process.returncode == 0, process.stderr
        assert "leaving with runs in progress" in process.stdout


def test_a_release_during_a_compilation_on_another_thread_is_survived(tmp_path):
    process = run_python(f"""
        import threading
        import kreo
        model = kreo.Model({round_trip_model(tmp_path)!r})
        endings = []
        go = threading.Event()

        def compile():
            go.wait()
            try:
                model.compile()
                endings.append("compiled")
            except kreo.ReleasedError:
                endings.append("released")

        thread = threading.Thread(target=compile)
        thread.start()
        go.set()
        model.release()
        thread.join(60)
        print("ended:", endings)
    """)
    assert process.returncode == 0, process.stderr
    assert ("ended: ['compiled']" in process.stdout or "ended: ['released']" in process.stdout)


def test_threads_sets_the_dsp_librarys_worker_count_once_for_the_process():
    process = run_python(f"""
        import ctypes, os
        import numpy as np
        import kreo
        path = {model_path("add_relu6.json")!r}
        model = kreo.Model(path, threads=3)
        model.run([np.zeros((1, 2, 2, 2), np.uint8)])
        library = ctypes.CDLL(os.path.join(os.path.dirname(kreo.default_plugin_path()),
                                           "libosprin_nn_stub.so"))
        library.osprin_test_threads.restype = ctypes.c_uint32
        print("workers:", library.osprin_test_threads())
        kreo.Model(path, threads=3).release()  # the count in force: fine
        kreo.Model(path).release()             # none asked for: fine
        try:
            kreo.Model(path, threads=2)
        except ValueError as error:
            print("refused:", error)
    """, env={"OSPRIN_NN_THREADS": "7"})
    assert process.returncode == 0, process.stderr
    assert "workers: 3" in process.stdout
    assert "refused: threads=2 cannot be honoured" in process.stdout
    assert "OSPRIN_NN_THREADS=3" in process.stdout


def test_a_chip_the_plug_in_refuses_is_an_error_with_its_reason():
    process = run_python(f"""
        import kreo
        path = {model_path("add_relu6.json")!r}
        try:
            kreo.Model(path, soc_id=1)
        except kreo.Error as error:
            print("refused:", error)
        model = kreo.Model(path, soc_id=415)
        kreo.Model(path).release()              # whatever chip: the one loaded
        kreo.Model(path, soc_id=415).release()  # the chip loaded
        try:
            kreo.Model(path, soc_id=417)
        except ValueError as error:
            print("second chip:", error)
        print(model.chip)
        model.release()
        print(kreo.Model(path, soc_id=417).chip)  # once every Model is gone, another chip
    """, env={"KREO_SYSFS_ROOT": ""})
    assert process.returncode == 0, process.stderr
    assert "refused: " in process.stdout and "Failed to detect supported SOC" in process.stdout
    assert ("second chip: soc_id=417 cannot be honoured: the plug-in" in process.stdout
            and "is loaded on presented SoC id 415" in process.stdout)
    assert "presented SoC id 417" in process.stdout
