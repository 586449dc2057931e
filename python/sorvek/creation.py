"""Tensors from Python data and NumPy arrays, and the constant-filled creation helpers.

Data given as values (`tensor`, `arange`) takes the dtype NumPy would infer (Python floats give
float64, ints int64), narrowed to the five dtypes; the helpers that make their own values
(`zeros`, `ones`, `full` with a float) default to float32, the dtype models compute in.
"""

import math

import numpy as np

from ._C import Tensor, from_numpy
from ._names import float32, int64, numpy_type, resolve_device

_SUPPORTED = ("float32", "float64", "int32", "int64", "bool")
_MAX_ELEMENTS = 2**31 - 1  # a tensor's element count is a 32-bit int


def shape_of(args) -> tuple:
    """The shape of `f(2, 3)`, `f((2, 3))` or `f([2, 3])` as a tuple of ints."""
    if len(args) == 1 and not isinstance(args[0], (int, np.integer)):
        args = tuple(args[0])
    for size in args:
        if not isinstance(size, (int, np.integer)) or isinstance(size, bool):
            raise TypeError(f"a shape is a sequence of ints, got {args!r}")
    return tuple(int(size) for size in args)


def check_count(shape: tuple) -> None:
    """Refuse a shape no tensor can have before anything of that size is allocated."""
    count = 1
    for size in shape:
        if size <= 0:
            raise ValueError("Tensor dimensions must be positive")
        count *= size
    if count > _MAX_ELEMENTS:
        raise ValueError(f"Tensor of shape {shape} has more than {_MAX_ELEMENTS} elements")


def integer_array(data, np_type) -> np.ndarray:
    """`data` as an array of the integer type `np_type`, refusing what the conversion would
    corrupt: NumPy turns NaN and infinity into INT_MIN and wraps out-of-range numbers."""
    array = np.asarray(data)
    info = np.iinfo(np_type)
    if array.dtype.kind == "O":  # Python ints beyond 64 bits, possibly mixed with floats
        values = array.ravel().tolist()
    elif array.dtype.kind in "fiu" and array.size:
        finite = array.dtype.kind != "f" or np.isfinite(array).all()
        values = [array.min().item(), array.max().item()] if finite else \
            [array[~np.isfinite(array)].flat[0].item()]
    else:
        return array.astype(np_type)
    for value in values:
        if isinstance(value, float) and not math.isfinite(value):
            raise ValueError(f"cannot convert {value} to {np.dtype(np_type).name}: integer "
                             "tensors hold finite numbers only")
        # Compared as Python numbers, exactly; the truncation below keeps (min - 1, max + 1).
        if not info.min - 1 < value < info.max + 1:
            raise ValueError(f"{value} is out of the range of {np.dtype(np_type).name} "
                             f"[{info.min}, {info.max}]")
    return np.asarray(array.tolist() if array.dtype.kind == "O" else array).astype(np_type)


def typed_array(data, dtype) -> np.ndarray:
    """`data` converted to the NumPy type of `dtype`, exactly as NumPy converts where the result
    is faithful, and a ValueError where an integer result could not be."""
    np_type = numpy_type(dtype)
    if np.issubdtype(np_type, np.integer):
        return integer_array(data, np_type)
    return np.asarray(data, dtype=np_type)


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
        array = typed_array(data, dtype)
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
    shape = shape_of((shape,))
    check_count(shape)
    value = typed_array(fill_value, dtype)
    return from_array(np.full(shape, value, value.dtype), device, requires_grad)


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
    low, high = (0, start) if stop is None else (start, stop)
    if step != 0 and all(math.isfinite(x) for x in (low, high, step)):
        check_count((max(math.ceil((high - low) / step), 0),))
    array = np.arange(start, stop, step, dtype=None if dtype is None else numpy_type(dtype))
    return from_array(array, device, requires_grad)
