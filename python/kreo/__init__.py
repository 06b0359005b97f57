"""Run quantized networks through the kreo DSP plug-in with NumPy arrays.

    import numpy as np
    import kreo

    with kreo.Model("mobilenet_v1_0.25_128_quant.tflite") as model:
        print(model.support())                # which operations run on the DSP
        image = np.zeros(model.inputs[0].shape, model.inputs[0].dtype)
        scores = model.run([image])[0]        # compiles on first use
        print(model.dequantize(scores).argmax())

docs/python.md has the whole guide.
"""

from ._kreo import (
    Error,
    Model,
    ModelError,
    Operand,
    ReleasedError,
    SupportRecord,
    SupportReport,
    __version__,
    default_plugin_path,
)

# The classes are the package's own, whichever module defines them.
for _name in ("Error", "Model", "ModelError", "Operand", "ReleasedError", "SupportRecord",
              "SupportReport"):
    globals()[_name].__module__ = __name__
del _name

__all__ = [
    "Error",
    "Model",
    "ModelError",
    "Operand",
    "ReleasedError",
    "SupportRecord",
    "SupportReport",
    "__version__",
    "default_plugin_path",
]
