"""kreo.Model on small JSON models: descriptions, support reports and partitions, compiling,
running with real shapes, quantization helpers, the cache, and the model's lifetime."""

import warnings

import numpy as np
import pytest

import kreo
from conftest import (dsp_library, float_tensor, model_path, quant8_tensor, round_trip_model,
                      write_model)

ADD_RELU6_INPUT = np.array([100, 90, 110, 170, 200, 250, 0, 255], np.uint8).reshape(1, 2, 2, 2)
ADD_RELU6_OUTPUT = np.array([10, 0, 30, 90, 120, 120, 0, 120], np.uint8).reshape(1, 2, 2, 2)


@pytest.fixture
def add_relu6():
    with kreo.Model(model_path("add_relu6.json")) as model:
        yield model


def test_inputs_and_outputs_describe_their_operands(add_relu6):
    (x,), (y,) = add_relu6.inputs, add_relu6.outputs
    assert (x.position, x.index, x.name, x.type) == (0, 0, "input", "TENSOR_QUANT8")
    assert (x.shape, x.dtype, x.scale, x.zero_point) == ((1, 2, 2, 2), np.uint8,
                                                         pytest.approx(0.1), 100)
    assert (y.position, y.index, y.name, y.shape) == (0, 4, "output", (1, 2, 2, 2))
    assert (y.scale, y.zero_point) == (pytest.approx(0.05), 0)
    assert "shape=(1, 2, 2, 2)" in repr(x) and "zero_point=100" in repr(x)
    assert add_relu6.chip.startswith(("presented SoC id", "this machine's", "system files"))
    assert add_relu6.plugin == kreo.default_plugin_path()


def test_run_gives_the_outputs_and_compiles_on_first_use(add_relu6):
    assert not add_relu6.compiled and add_relu6.compile_ms is None
    (output,) = add_relu6.run([ADD_RELU6_INPUT])
    assert add_relu6.compiled and add_relu6.compile_ms > 0
    assert add_relu6.cache_outcome == "not used"
    np.testing.assert_array_equal(output, ADD_RELU6_OUTPUT)
    # The same through a dict, the bare array, and a non-contiguous view of the same values.
    np.testing.assert_array_equal(add_relu6.run({0: ADD_RELU6_INPUT})[0], ADD_RELU6_OUTPUT)
    np.testing.assert_array_equal(add_relu6.run(ADD_RELU6_INPUT)[0], ADD_RELU6_OUTPUT)
    strided = np.repeat(ADD_RELU6_INPUT, 2, axis=3)[..., ::2]
    assert not strided.flags.c_contiguous
    np.testing.assert_array_equal(add_relu6.run([strided])[0], ADD_RELU6_OUTPUT)


def test_support_report_lists_every_operation(add_relu6):
    report = add_relu6.support()
    assert [(r.index, r.operation, r.input_type, r.level, r.reason) for r in report] == [
        (0, "ADD", "TENSOR_QUANT8", 0, None), (1, "RELU6", "TENSOR_QUANT8", 0, None)]
    assert (report.supported, report.total, len(report), report.all_supported) == (2, 2, 2, True)
    assert report.partitions == [[0, 1]] and report.unread == []
    assert report[-1].operation == "RELU6" and report[0].supported
    assert [r.index for r in report[::-1]] == [1, 0] and report[5:] == []
    assert repr(report) == "<kreo.SupportReport: 2 of 2 operations on the DSP in 1 partition>"


def test_a_refused_operation_splits_the_partitions_and_stops_compiling(tmp_path):
    # QUANTIZE, DEQUANTIZE, a float ADD (refused), QUANTIZE, DEQUANTIZE.
    path = write_model(
        tmp_path,
        [float_tensor([1, 4], "x"), quant8_tensor([1, 4]), float_tensor([1, 4]),
         {"type": "SCALAR_INT32", "data": [0]}, float_tensor([1, 4]), quant8_tensor([1, 4]),
         float_tensor([1, 4], "y")],
        [("QUANTIZE", [0], [1]), ("DEQUANTIZE", [1], [2]), ("ADD", [2, 2, 3], [4]),
         ("QUANTIZE", [4], [5]), ("DEQUANTIZE", [5], [6])],
        [0], [6])
    with kreo.Model(path) as model:
        report = model.support()
        assert [r.supported for r in report] == [True, True, False, True, True]
        assert report[2].level == 1 and report[2].input_type == "TENSOR_FP32"
        assert report.partitions == [[0, 1], [3, 4]]
        assert not report.all_supported
        with pytest.raises(kreo.Error, match=r"does not run 1 of its 5 operations.*operation 2 "
                                             r"\(ADD of TENSOR_FP32\)"):
            model.compile()
        assert not model.compiled


def test_unknown_batch_takes_the_arrays_batch_and_outputs_have_their_real_shapes(tmp_path):
    with kreo.Model(round_trip_model(tmp_path, dimensions=(0, 4))) as model:
        assert model.inputs[0].shape == (None, 4) and model.outputs[0].shape == (None, 4)
        for batch in (2, 1, 3):
            x = np.arange(4 * batch, dtype=np.float32).reshape(batch, 4) / 4 - 1
            (y,) = model.run([x])
            assert y.shape == (batch, 4)
            np.testing.assert_array_equal(y, x)


def test_quantize_and_dequantize_use_the_operands_parameters(tmp_path):
    path = write_model(tmp_path, [quant8_tensor([1, 8], scale=0.25, zero_point=128, name="q"),
                                  float_tensor([1, 8], "y")],
                       [("DEQUANTIZE", [0], [1])], [0], [1])
    with kreo.Model(path) as model:
        q = model.inputs[0]
        # Halves go away from zero; codes clamp to the dtype's range.
        cases = [(-0.125, 127), (0.125, 129), (0.375, 130), (-0.375, 126), (0.0, 128),
                 (-40.0, 0), (31.75, 255), (1e9, 255), (float("-inf"), 0)]
        codes = model.quantize([value for value, _ in cases])
        assert codes.dtype == np.uint8 and codes.tolist() == [code for _, code in cases]
        assert q.quantize(np.float32(0.5)).shape == () and int(q.quantize(0.5)) == 130
        real = q.dequantize(np.array([[0, 128, 255]], np.uint8))
        assert real.dtype == np.float32 and real.shape == (1, 3)
        np.testing.assert_array_equal(real, [[-32.0, 0.0, 31.75]])
        # The plug-in's own DEQUANTIZE agrees with the helper.
        codes = np.arange(0, 256, 32, dtype=np.uint8).reshape(1, 8)
        np.testing.assert_array_equal(model.run([codes])[0], q.dequantize(codes))
        values = np.linspace(-32, 31.75, 97)
        np.testing.assert_allclose(q.dequantize(q.quantize(values)), values, atol=0.125)


def test_cache_misses_then_hits_and_warns_when_it_cannot_be_written(tmp_path):
    path = round_trip_model(tmp_path)
    x = np.array([[0.25, -1.0, 2.0, 3.5]], np.float32)
    for expected in ("miss", "hit"):
        with kreo.Model(path, cache=tmp_path / "cache") as model:
            model.compile()
            assert model.cache_outcome == expected
            np.testing.assert_array_equal(model.run([x])[0], x)
    occupied = tmp_path / "occupied"
    occupied.write_text("a file where the folder should be")
    with kreo.Model(path, cache=occupied) as model:
        with pytest.warns(RuntimeWarning, match="not cached"):
            model.compile()
        np.testing.assert_array_equal(model.run([x])[0], x)


def test_a_failed_run_is_an_error_with_its_code_and_the_next_run_works(add_relu6):
    library = dsp_library()
    add_relu6.compile()
    library.osprin_test_fail_call(b"execute_with_info", 5, 1)
    with pytest.raises(kreo.Error, match=r"the run failed: code 7 \(DSP not available\)"):
        add_relu6.run([ADD_RELU6_INPUT])
    library.osprin_test_force_run_status(13, 1)
    with pytest.raises(kreo.Error, match=r"code 9 \(deadline passed\)"):
        add_relu6.run([ADD_RELU6_INPUT])
    np.testing.assert_array_equal(add_relu6.run([ADD_RELU6_INPUT])[0], ADD_RELU6_OUTPUT)


def test_a_refused_compilation_names_the_plug_ins_reason():
    library = dsp_library()
    with kreo.Model(model_path("conv1x1.json")) as model:
        library.osprin_test_fail_call(b"prepare", 5, 1)
        with pytest.raises(kreo.Error, match="could not compile the model: code 1 .*prepare"):
            model.compile()
        model.compile()  # the fault was for one call
        assert model.compiled


def test_release_and_the_context_manager_end_the_model():
    with kreo.Model(model_path("add_relu6.json")) as model:
        model.run([ADD_RELU6_INPUT])
        assert "compiled>" in repr(model)
    assert model.released and not model.compiled and "released>" in repr(model)
    for call in (model.support, model.compile, lambda: model.run([ADD_RELU6_INPUT])):
        with pytest.raises(kreo.ReleasedError, match="released"):
            call()
    model.release()  # a second release does nothing
    # The descriptions stay, as plain values.
    assert model.inputs[0].shape == (1, 2, 2, 2)
    assert isinstance(kreo.ReleasedError("x"), kreo.Error)
    assert issubclass(kreo.Error, RuntimeError) and issubclass(kreo.ModelError, kreo.Error)


def test_an_exception_inside_the_block_still_releases():
    with pytest.raises(KeyError):
        with kreo.Model(model_path("add_relu6.json")) as model:
            raise KeyError("inside")
    assert model.released


def test_the_package_names_its_classes_as_its_own():
    assert kreo.Model.__module__ == "kreo" and kreo.Error.__module__ == "kreo"
    assert kreo.__version__.count(".") == 2
    assert "run" in kreo.Model.run.__doc__ and "dtype" in kreo.Model.run.__doc__


def test_warnings_filter_can_make_a_cache_warning_an_error(tmp_path):
    occupied = tmp_path / "occupied"
    occupied.write_text("")
    with kreo.Model(round_trip_model(tmp_path), cache=occupied) as model:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning):
                model.compile()
