"""Every kind of bad argument gives its exception, with a message that says what was wrong,
and leaves the model usable."""

import numpy as np
import pytest

import kreo
from conftest import model_path, round_trip_model

GOOD = np.zeros((1, 2, 2, 2), np.uint8)


@pytest.fixture(scope="module")
def model():
    with kreo.Model(model_path("add_relu6.json")) as m:
        yield m


@pytest.fixture(scope="module")
def unknown_batch(tmp_path_factory):
    with kreo.Model(round_trip_model(tmp_path_factory.mktemp("batch"), dimensions=(0, 4))) as m:
        yield m


def bad_json(tmp_path):
    path = tmp_path / "broken.json"
    path.write_text('{"format": "kreo-model", "version": 1, "operands": [')
    return path


CONSTRUCTION = [
    ("missing file", lambda t: kreo.Model(t / "none.tflite"), FileNotFoundError, "none.tflite"),
    ("folder", lambda t: kreo.Model(t), kreo.ModelError, "folder"),
    ("damaged JSON names its file", lambda t: kreo.Model(bad_json(t)), kreo.ModelError,
     r"broken\.json: invalid JSON"),
    ("path of another type", lambda t: kreo.Model(42), TypeError, "incompatible"),
    ("plug-in that is not there", lambda t: kreo.Model(model_path("add_relu6.json"),
                                                       plugin=t / "libnone.so"),
     kreo.Error, "cannot load the plug-in .*libnone.so"),
    ("plug-in that is no library", lambda t: kreo.Model(model_path("add_relu6.json"),
                                                        plugin=model_path("add_relu6.json")),
     kreo.Error, "cannot load the plug-in"),
    ("negative SoC id", lambda t: kreo.Model(model_path("add_relu6.json"), soc_id=-1),
     ValueError, "soc_id must not be negative"),
    ("SoC id as text", lambda t: kreo.Model(model_path("add_relu6.json"), soc_id="415"),
     TypeError, "incompatible"),
    ("no worker threads", lambda t: kreo.Model(model_path("add_relu6.json"), threads=0),
     ValueError, "from 1 to 64, not 0"),
    ("too many worker threads", lambda t: kreo.Model(model_path("add_relu6.json"), threads=65),
     ValueError, "from 1 to 64, not 65"),
    ("threads as a fraction", lambda t: kreo.Model(model_path("add_relu6.json"), threads=2.5),
     TypeError, "incompatible"),
    ("cache of another type", lambda t: kreo.Model(model_path("add_relu6.json"), cache=3),
     TypeError, "incompatible"),
]


@pytest.mark.parametrize("what,make,error,match", CONSTRUCTION, ids=[c[0] for c in CONSTRUCTION])
def test_construction(tmp_path, what, make, error, match):
    with pytest.raises(error, match=match):
        make(tmp_path)


SHAPE = r"input 0 \('input', operand 0\) takes uint8 of shape \(1, 2, 2, 2\), given "
RUNS = [
    ("wrong dtype", [GOOD.astype(np.float32)], ValueError, SHAPE + r"float32 of shape \(1, 2, 2, 2\)"),
    ("wrong extent", [np.zeros((1, 2, 2, 3), np.uint8)], ValueError, SHAPE + r"uint8 of shape \(1, 2, 2, 3\)"),
    ("wrong rank", [np.zeros((2, 2, 2), np.uint8)], ValueError, SHAPE + r"uint8 of shape \(2, 2, 2\)"),
    ("a list of numbers", [[1, 2, 3]], ValueError, SHAPE + r"int64 of shape \(3,\)"),
    ("text", ["abc"], ValueError, SHAPE + "<U3"),
    ("two arrays for one input", [GOOD, GOOD], ValueError, "takes 1 input, given 2"),
    ("no arrays", [], ValueError, "takes 1 input, given 0"),
    ("a position beyond the inputs", {1: GOOD}, ValueError, "has no input 1"),
    ("a negative position", {-1: GOOD}, ValueError, "has no input -1"),
    ("an input missing from the dict", {}, ValueError, "input 0 is missing"),
    ("a dict keyed by name", {"input": GOOD}, TypeError, "keyed by input position"),
    ("a dict keyed by a bool", {True: GOOD}, TypeError, "keyed by input position"),
    ("not a list", "input", TypeError, "run takes a list of arrays.*not str"),
    ("nothing", None, TypeError, "not NoneType"),
]


@pytest.mark.parametrize("what,inputs,error,match", RUNS, ids=[c[0] for c in RUNS])
def test_run(model, what, inputs, error, match):
    with pytest.raises(error, match=match):
        model.run(inputs)
    assert model.run([GOOD])[0].shape == (1, 2, 2, 2)  # still usable


UNKNOWN = r"input 0 \('x', operand 0\) takes float32 of shape \(None, 4\), given float32 of shape "
UNKNOWN_BATCH_RUNS = [
    ("an empty batch", np.zeros((0, 4), np.float32), UNKNOWN + r"\(0, 4\)"),
    ("a known extent wrong", np.zeros((2, 5), np.float32), UNKNOWN + r"\(2, 5\)"),
]


@pytest.mark.parametrize("what,array,match", UNKNOWN_BATCH_RUNS,
                         ids=[c[0] for c in UNKNOWN_BATCH_RUNS])
def test_run_with_an_unknown_extent(unknown_batch, what, array, match):
    with pytest.raises(ValueError, match=match):
        unknown_batch.run([array])


HELPERS = [
    ("quantize for an input without quantization",
     lambda m, u: u.quantize([1.0]), ValueError, r"TENSOR_FP32\) has no single scale"),
    ("dequantize for an output without quantization",
     lambda m, u: u.dequantize(np.zeros(4, np.uint8)), ValueError, "has no single scale"),
    ("quantize NaN", lambda m, u: m.quantize([0.0, float("nan")]), ValueError, "NaN"),
    ("quantize text", lambda m, u: m.quantize("abc"), TypeError, "numbers"),
    ("dequantize real values", lambda m, u: m.dequantize(np.zeros(3)), ValueError,
     "integer codes, not float64"),
    ("dequantize something else", lambda m, u: m.dequantize(object()), ValueError,
     "integer codes, not object"),
    ("an input beyond the model's", lambda m, u: m.quantize([0.0], input=1), IndexError,
     r"no input 1 \(it has 1\)"),
    ("a negative output", lambda m, u: m.dequantize(GOOD, output=-1), IndexError, "no output -1"),
    ("a support record beyond the report", lambda m, u: m.support()[2], IndexError,
     "no operation 2"),
    ("no measured runs", lambda m, u: m.bench(runs=0), ValueError,
     "runs must be a count from 1 to 100000, not 0"),
    ("negative runs", lambda m, u: m.bench(runs=-1), ValueError, "not -1"),
    ("runs beyond the bound", lambda m, u: m.bench(runs=100001), ValueError, "not 100001"),
    ("negative warm-up", lambda m, u: m.bench(warmup=-5), ValueError,
     "warmup must be a count from 0 to 100000, not -5"),
    ("fractional runs", lambda m, u: m.bench(runs=2.5), TypeError, "incompatible"),
    ("no time", lambda m, u: m.bench(max_seconds=0), ValueError, "max_seconds must be a number"),
    ("negative time", lambda m, u: m.bench(max_seconds=-1.0), ValueError, "above 0"),
    ("time not a number", lambda m, u: m.bench(max_seconds=float("nan")), ValueError, "above 0"),
    ("endless time", lambda m, u: m.bench(max_seconds=float("inf")), ValueError, "above 0"),
    ("a profile of no runs", lambda m, u: m.profile(runs=0), ValueError, "runs must be"),
    ("benchmark inputs of the wrong dtype", lambda m, u: m.bench(inputs=[GOOD.astype(np.int8)]),
     ValueError, SHAPE + "int8"),
]


@pytest.mark.parametrize("what,call,error,match", HELPERS, ids=[c[0] for c in HELPERS])
def test_helpers(model, unknown_batch, what, call, error, match):
    with pytest.raises(error, match=match):
        call(model, unknown_batch)

