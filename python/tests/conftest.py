"""What the module's tests share: where the models are, small JSON models made on the spot,
and a Python process of its own for what touches process-wide state."""

import ctypes
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kreo

REPOSITORY = pathlib.Path(os.environ.get("KREO_REPOSITORY", pathlib.Path(__file__).parents[2]))
TEST_DATA = pathlib.Path(os.environ.get("KREO_TEST_DATA", REPOSITORY / "tests" / "data"))
MODELS = pathlib.Path(os.environ.get("KREO_MODELS", REPOSITORY.parent / "shared" / "models"))


@pytest.fixture
def models():
    """The shared networks' folder; the test is skipped, saying so, when it is absent."""
    if not MODELS.is_dir():
        pytest.skip(f"no shared networks folder {MODELS}")
    return MODELS


def model_path(name):
    return str(TEST_DATA / "models" / name)


def write_model(folder, operands, operations, inputs, outputs, name="model.json"):
    """A kreo JSON model file in `folder`: operands as dicts, operations as
    (type, inputs, outputs)."""
    document = {
        "format": "kreo-model",
        "version": 1,
        "operands": operands,
        "operations": [
            {"type": kind, "inputs": list(ins), "outputs": list(outs)}
            for kind, ins, outs in operations
        ],
        "inputs": list(inputs),
        "outputs": list(outputs),
    }
    path = pathlib.Path(folder) / name
    path.write_text(json.dumps(document))
    return str(path)


def float_tensor(dimensions, name=None):
    operand = {"type": "TENSOR_FP32", "dimensions": list(dimensions)}
    if name:
        operand["name"] = name
    return operand


def quant8_tensor(dimensions, scale=0.25, zero_point=128, name=None):
    operand = {"type": "TENSOR_QUANT8", "dimensions": list(dimensions), "scale": scale,
               "zeroPoint": zero_point}
    if name:
        operand["name"] = name
    return operand


def round_trip_model(folder, dimensions=(1, 4), name="round_trip.json"):
    """real -> QUANTIZE (scale 1/4, zero point 128) -> DEQUANTIZE -> real."""
    return write_model(
        folder,
        [float_tensor(dimensions, "x"), quant8_tensor(dimensions), float_tensor(dimensions, "y")],
        [("QUANTIZE", [0], [1]), ("DEQUANTIZE", [1], [2])],
        [0], [2], name)


def dsp_library():
    """Our DSP library's test interface, for faults a test injects."""
    folder = os.path.dirname(kreo.default_plugin_path())
    return ctypes.CDLL(os.path.join(folder, "libosprin_nn_stub.so"))


def run_python(code, timeout=120, env=None):
    """Runs the code in a Python process of its own (this interpreter, this package), so that
    a crash is a failed test and process-wide state stays there. Returns the process."""
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=environment)


def top_classes(scores, count):
    """Class indices by score, highest first; ties keep the lower class first."""
    flat = np.asarray(scores).reshape(-1)
    return [int(i) for i in np.argsort(-flat.astype(np.int64), kind="stable")[:count]]
