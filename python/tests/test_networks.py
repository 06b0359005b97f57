"""The shared quantized networks through the module: fully supported in one partition, the
reference top classes, within a few steps of the reference outputs, and the segmentation map."""

import struct

import numpy as np
import pytest

import kreo
from conftest import top_classes

# A faithful run stays within a few quantization steps of the reference engine's outputs:
# softmax scores in steps of 1/256, where a class near certainty moves several steps for a
# fraction of a step in its logit.
STEPS = 5

CLASSIFIERS = [
    ("mobilenet_v1_0.25_128_quant", "grace_hopper_128", {401}),
    ("mobilenet_v1_0.25_128_quant", "cat_128", {283, 286}),
    ("mobilenet_v2_1.0_224_quant", "grace_hopper_224", {653}),
    ("mobilenet_v2_1.0_224_quant", "cat_224", {286}),
    ("tf2_mobilenet_v2_1.0_224_ptq", "grace_hopper_224", {653}),
    ("tf2_mobilenet_v2_1.0_224_ptq", "cat_224", {286}),
]


def input_array(models, model, name):
    operand = model.inputs[0]
    return np.fromfile(models / "inputs" / f"{name}.raw", operand.dtype).reshape(operand.shape)


@pytest.mark.parametrize("network,image,classes", CLASSIFIERS)
def test_classifier_gives_the_reference_top_class_and_outputs(models, network, image, classes):
    with kreo.Model(models / f"{network}.tflite") as model:
        report = model.support()
        assert report.all_supported, [r for r in report if not r.supported]
        assert len(report.partitions) == 1
        (scores,) = model.run([input_array(models, model, image)])
    assert scores.shape == (1, 1001) and scores.dtype == np.uint8
    assert top_classes(scores, 1)[0] in classes
    reference = np.fromfile(models / "reference" / f"{network}__{image}.raw", np.uint8)
    difference = np.abs(scores.reshape(-1).astype(int) - reference.astype(int))
    assert difference.max() <= STEPS, f"largest difference {difference.max()} steps"


def test_segmentation_map_agrees_with_the_reference(models):
    with kreo.Model(models / "deeplabv3_mnv2_dm05_pascal_quant.tflite") as model:
        (classes,) = model.run([input_array(models, model, "cat_513")])
    assert classes.shape == (1, 513, 513)
    reference = np.fromfile(models / "reference" / "deeplabv3_mnv2_dm05_pascal_quant__cat_513.classes.u8",
                            np.uint8).reshape(1, 513, 513)
    assert np.mean(classes == reference) >= 0.97


def test_signed_network_tells_a_person_from_none(models):
    with kreo.Model(models / "person_detect.tflite") as model:
        assert model.inputs[0].dtype == np.int8
        scores = {name: model.run([input_array(models, model, name)])[0].reshape(-1)
                  for name in ("person_96", "no_person_96")}
    assert scores["person_96"][1] > scores["person_96"][0]
    assert scores["no_person_96"][0] > scores["no_person_96"][1]


def test_a_network_with_several_inputs_and_outputs_takes_a_dict(models):
    with kreo.Model(models / "split_concat.tflite") as model:
        rng = np.random.default_rng(7)
        arrays = [rng.integers(0, 256, size=o.shape, dtype=np.uint8)
                  if o.dtype == np.uint8 else rng.standard_normal(o.shape).astype(o.dtype)
                  for o in model.inputs]
        by_list = model.run(arrays)
        by_dict = model.run({i: a for i, a in reversed(list(enumerate(arrays)))})
    assert len(by_list) == len(model.outputs) == 5
    for a, b, operand in zip(by_list, by_dict, model.outputs):
        assert a.dtype == operand.dtype and a.shape == tuple(operand.shape)
        np.testing.assert_array_equal(a, b)


def test_cache_hit_gives_the_same_outputs(models, tmp_path):
    path = models / "mobilenet_v1_0.25_128_quant.tflite"
    outcomes, outputs = [], []
    for _ in range(2):
        with kreo.Model(path, cache=tmp_path) as model:
            outputs.append(model.run([input_array(models, model, "cat_128")])[0])
            outcomes.append(model.cache_outcome)
    assert outcomes == ["miss", "hit"]
    np.testing.assert_array_equal(outputs[0], outputs[1])


def with_operator_code(data, index, code):
    """The flatbuffer with operator code `index` changed to builtin `code`: the file's
    OperatorCode tables keep the code in their first field, one byte."""
    data = bytearray(data)

    def offset(at):
        return struct.unpack_from("<I", data, at)[0]

    def field(table, number):
        vtable = table - struct.unpack_from("<i", data, table)[0]
        size, _ = struct.unpack_from("<HH", data, vtable)
        if 4 + 2 * number >= size:
            return None
        at = struct.unpack_from("<H", data, vtable + 4 + 2 * number)[0]
        return table + at if at else None

    codes = field(offset(0), 1)  # Model.operator_codes
    entry = codes + offset(codes) + 4 + 4 * index
    data[field(entry + offset(entry), 0)] = code
    return bytes(data)


def test_operators_without_a_host_operation_are_listed_and_stop_compiling(models, tmp_path):
    # split_concat's second operator code is SPLIT; 126 has no host operation.
    path = tmp_path / "unread.tflite"
    path.write_bytes(with_operator_code((models / "split_concat.tflite").read_bytes(), 1, 126))
    with kreo.Model(path) as model:
        report = model.support()
        assert [r.operation for r in report] == ["CONCATENATION", "CONCATENATION"]
        assert report.unread == ["unsupported operator 126 (no host equivalent) at operator 1"]
        assert report.supported == 2 and not report.all_supported
        assert "1 not read" in repr(report)
        with pytest.raises(kreo.Error, match="1 operator of the file could not be read: "
                                             "unsupported operator 126"):
            model.compile()
