"""The dtype and device names users type, resolved to what the native core takes.

Device names are resolved by the native core, as every native entry resolves them; the package's
functions resolve them here first so that a bad name fails before any work.
"""

import numpy as np

from ._C import DType, _device_name

float32 = DType.float32
float64 = DType.float64
int32 = DType.int32
int64 = DType.int64

_DTYPES = {"float32": float32, "float64": float64, "int32": int32, "int64": int64,
           "bool": DType.bool}
_NUMPY_TYPES = {float32: np.float32, float64: np.float64, int32: np.int32, int64: np.int64,
                DType.bool: np.bool_}
_CHOICES = "float32, float64, int32, int64 or bool"


def resolve_dtype(dtype) -> DType:
    """A DType from a DType, its name ("float32"), or a NumPy dtype or type of the five."""
    if isinstance(dtype, DType):
        return dtype
    if isinstance(dtype, str) and dtype in _DTYPES:
        return _DTYPES[dtype]
    try:
        name = np.dtype(dtype).name
    except TypeError:
        name = None
    if name in _DTYPES and dtype is not None:
        return _DTYPES[name]
    raise ValueError(f"unsupported dtype {dtype!r}: sorvek tensors are {_CHOICES}")


def numpy_type(dtype) -> type:
    """The NumPy scalar type of a dtype (a DType or a name the package accepts)."""
    return _NUMPY_TYPES[resolve_dtype(dtype)]


def resolve_device(device) -> str:
    """"cpu" or "cuda" from "cpu", "cuda" or "cuda:0"; any other name is a ValueError, and a GPU
    device without a usable GPU a RuntimeError (the native core's checks, shared by every entry)."""
    if not isinstance(device, str):
        raise ValueError(f"unsupported device {device!r}: use 'cpu', 'cuda' or 'cuda:0'")
    return _device_name(device)
