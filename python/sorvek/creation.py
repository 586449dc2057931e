"""Tensors from Python data and NumPy arrays, and the constant-filled creation helpers.

Data given as values (`tensor`, `arange`) takes the dtype NumPy would infer (Python floats give
float64, ints int64), narrowed to the five dtypes; the helpers that make their own values
(`zeros`, `ones`, `full` with a float) default to float32, the dtype models compute in.
"""

import numpy as np

from ._C import Tensor, from_numpy
from ._names import float32, int64, numpy_type, resolve_device

_SUPPORTED = ("float32", "float64", "int32", "int64", "bool")


def shape_of(args) -> tuple:
    """The shape of `f(2, 3)`, `f((2, 3))` or `f([2, 3])` as a tuple of ints."""
    if len(args) == 1 and not isinstance(args[0], (int, np.integer)):
        args = tuple(args[0])
    for size in args:
        if not isinstance(size, (int, np.integer)) or isinstance(size, bool):
            raise TypeError(f"a shape is a sequence of ints, got {args!r}")
    return tuple(int(size) for size in args)


def from_array(array: np.ndarray, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor holding a copy of `array`, whose dtype must be one of the five."""
    if array.dtype.name not in _SUPPORTED:
        raise ValueError(f"unsupported dtype '{array.dtype.name}': sorvek tensors are float32, "
                         "float64, int32, int64 or bool; pass dtype= to convert")
    return from_numpy(array, resolve_device(device), requires_grad)


def tensor(data, dtype=None, device="cpu", requires_grad: bool = False) -> Tensor:
    """A new tensor from nested lists, a scalar, a NumPy array or another tensor (always a copy).

    Without `dtype` the dtype is the one NumPy infers, which must be one of float32, float64,
    int32, int64 and bool; with it, the values are converted as NumPy converts them. A scalar gives a
    one-element tensor of shape (1,).
    """
    if isinstance(data, Tensor):
        data = data.to_numpy()
    if dtype is None:
        array = np.asarray(data)
    else:
        array = np.asarray(data, dtype=numpy_type(dtype))
    return from_array(array, device, requires_grad)


def full(shape, fill_value, dtype=None, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor of `shape` filled with `fill_value`: float32 for a float, int64 for an int, bool
    for a bool, unless `dtype` says otherwise."""
    if dtype is None:
        if not isinstance(fill_value, (int, float, np.number, np.bool_)):
            raise TypeError(f"full(): fill_value must be a number, got {fill_value!r}")
        if isinstance(fill_value, (bool, np.bool_)):
            dtype = "bool"
        else:
            dtype = int64 if isinstance(fill_value, (int, np.integer)) else float32
    array = np.full(shape_of((shape,)), fill_value, numpy_type(dtype))
    return from_array(array, device, requires_grad)


def zeros(*shape, dtype=float32, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor of zeros: `zeros(2, 3)` or `zeros((2, 3))`."""
    return full(shape_of(shape), 0, dtype, device, requires_grad)


def ones(*shape, dtype=float32, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor of ones: `ones(2, 3)` or `ones((2, 3))`."""
    return full(shape_of(shape), 1, dtype, device, requires_grad)


def zeros_like(t: Tensor, dtype=None, device=None, requires_grad: bool = False) -> Tensor:
    """Zeros of t's shape, with t's dtype and device unless given."""
    return full(t.shape, 0, t.dtype if dtype is None else dtype,
                t.device if device is None else device, requires_grad)


def ones_like(t: Tensor, dtype=None, device=None, requires_grad: bool = False) -> Tensor:
    """Ones of t's shape, with t's dtype and device unless given."""
    return full(t.shape, 1, t.dtype if dtype is None else dtype,
                t.device if device is None else device, requires_grad)


def arange(start, stop=None, step=1, dtype=None, device="cpu",
           requires_grad: bool = False) -> Tensor:
    """Evenly spaced values in [start, stop), as `numpy.arange` computes them (ints give int64,
    floats float64 unless `dtype` is given)."""
    array = np.arange(start, stop, step, dtype=None if dtype is None else numpy_type(dtype))
    return from_array(array, device, requires_grad)
