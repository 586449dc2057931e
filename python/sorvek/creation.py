"""Tensors from Python data and NumPy arrays, and the constant-filled creation helpers.

Data given as values (`tensor`, `arange`) takes the dtype NumPy would infer (Python floats give
float64, ints int64), narrowed to the five dtypes; the helpers that make their own values
(`zeros`, `ones`, `full` with a float) default to float32, the dtype models compute in.
"""

import math

import numpy as np

from ._C import (DType, Tensor, _arange, _fast_arange, _full, _new_like, _new_tensor,
                 from_numpy)
from ._names import (float32, float64, int32, int64, numpy_type, resolve_device,
                     resolve_dtype)

_SUPPORTED = ("float32", "float64", "int32", "int64", "bool")
_MAX_ELEMENTS = 2**31 - 1  # a tensor's element count is a 32-bit int


def shape_of(args) -> tuple:
    """The shape of `f(2, 3)`, `f((2, 3))` or `f([2, 3])` as a tuple of ints."""
    if len(args) == 1 and not isinstance(args[0], (int, np.integer)):
        args = tuple(args[0])
    for size in args:  # plain ints, the common case, as they are
        if type(size) is not int:
            break
    else:
        return tuple(args)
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


# How a plain Python number converts to each dtype without NumPy: floats and the ints a double
# holds exactly as they are, ints within an integer dtype's bounds, any number to bool by its
# truth (as NumPy: NaN is True).
_EXACT_IN_DOUBLE = 2**53
_INT32_BOUNDS, _INT64_BOUNDS = (-2**31, 2**31 - 1), (-2**63, 2**63 - 1)


def fill_number(fill_value, dtype: DType):
    """The Python number the native fill writes for `fill_value` in `dtype`, giving what NumPy's
    conversion gives (typed_array's checks included), or None for a value NumPy would broadcast
    (not a single number)."""
    kind = type(fill_value)
    # Compared by identity: hashing or comparing a DType is a call into the native module.
    if dtype is float32 or dtype is float64:
        if kind is float or (kind is int and -_EXACT_IN_DOUBLE <= fill_value <= _EXACT_IN_DOUBLE):
            return fill_value
    elif dtype is int64 or dtype is int32:
        low, high = _INT64_BOUNDS if dtype is int64 else _INT32_BOUNDS
        if kind is int and low <= fill_value <= high:
            return fill_value
    elif dtype is DType.bool:
        if kind in (bool, int, float):
            return bool(fill_value)
    value = typed_array(fill_value, dtype)
    return value.item() if value.ndim == 0 else None


def filled(shape: tuple, fill_value, dtype, device, requires_grad: bool) -> Tensor:
    """A tensor of the checked `shape` holding `fill_value` in `dtype`, allocated and filled
    natively (NumPy only converts a value that is not a plain number)."""
    check_count(shape)
    dtype = resolve_dtype(dtype)
    if not isinstance(device, str):
        device = resolve_device(device)  # its error for a non-name
    value = fill_number(fill_value, dtype)
    if value is None:  # an array value: NumPy broadcasts it as it always did
        value = typed_array(fill_value, dtype)
        return from_array(np.full(shape, value, value.dtype), device, requires_grad)
    t = _full(shape, value, dtype, device)
    if requires_grad:
        t.requires_grad = True
    return t


def full(shape, fill_value, dtype=None, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor of `shape` filled with `fill_value`: float32 for a float, int64 for an int, bool
    for a bool, unless `dtype` says otherwise."""
    # The common case (plain ints and numbers, a DType) is made natively in one call; any other
    # form returns None from it and takes the checks below, which give every error.
    t = _new_tensor((shape,), fill_value, dtype, device, requires_grad)
    if t is not None:
        return t
    if dtype is None:
        if not isinstance(fill_value, (int, float, np.number, np.bool_)):
            raise TypeError(f"full(): fill_value must be a number, got {fill_value!r}")
        if isinstance(fill_value, (bool, np.bool_)):
            dtype = "bool"
        else:
            dtype = int64 if isinstance(fill_value, (int, np.integer)) else float32
    return filled(shape_of((shape,)), fill_value, dtype, device, requires_grad)


def zeros(*shape, dtype=float32, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor of zeros: `zeros(2, 3)` or `zeros((2, 3))`."""
    t = _new_tensor(shape, 0, dtype, device, requires_grad)
    return filled(shape_of(shape), 0, dtype, device, requires_grad) if t is None else t


def ones(*shape, dtype=float32, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor of ones: `ones(2, 3)` or `ones((2, 3))`."""
    t = _new_tensor(shape, 1, dtype, device, requires_grad)
    return filled(shape_of(shape), 1, dtype, device, requires_grad) if t is None else t


def zeros_like(t: Tensor, dtype=None, device=None, requires_grad: bool = False) -> Tensor:
    """Zeros of t's shape, with t's dtype and device unless given."""
    result = _new_like(t, 0, dtype, device, requires_grad)
    if result is not None:
        return result
    return filled(tuple(t.shape), 0, t.dtype if dtype is None else dtype,
                  t.device if device is None else device, requires_grad)


def ones_like(t: Tensor, dtype=None, device=None, requires_grad: bool = False) -> Tensor:
    """Ones of t's shape, with t's dtype and device unless given."""
    result = _new_like(t, 1, dtype, device, requires_grad)
    if result is not None:
        return result
    return filled(tuple(t.shape), 1, t.dtype if dtype is None else dtype,
                  t.device if device is None else device, requires_grad)


def full_like(t: Tensor, fill_value, dtype=None, device=None,
              requires_grad: bool = False) -> Tensor:
    """`fill_value` in t's shape, with t's dtype and device unless given."""
    result = _new_like(t, fill_value, dtype, device, requires_grad)
    if result is not None:
        return result
    return full(t.shape, fill_value, t.dtype if dtype is None else dtype,
                t.device if device is None else device, requires_grad)


def empty(*shape, dtype=float32, device="cpu", requires_grad: bool = False) -> Tensor:
    """A tensor of `shape` whose values are whatever its memory held: `empty(2, 3)`."""
    t = _new_tensor(shape, None, dtype, device, requires_grad)
    if t is not None:
        return t
    shape = shape_of(shape)
    check_count(shape)
    if not isinstance(device, str):
        device = resolve_device(device)  # its error for a non-name; names are checked natively
    t = Tensor(shape, device, resolve_dtype(dtype))
    if requires_grad:
        t.requires_grad = True
    return t


def _is_integer(x) -> bool:
    return isinstance(x, (int, np.integer)) and not isinstance(x, bool)


def refuse_bool(dtype, operation: str) -> None:
    """Ranges and permutations count: a bool result cannot hold them (as in PyTorch)."""
    if dtype is not None and str(getattr(dtype, "name", dtype)) == "bool":
        raise ValueError(f"{operation}(): dtype 'bool' is not supported")


def arange(start, stop=None, step=1, dtype=None, device="cpu",
           requires_grad: bool = False) -> Tensor:
    """Evenly spaced values in [start, stop), as `numpy.arange` computes them: ceil((stop -
    start) / step) of them, value i being start + i * step. Ints give int64, floats float64
    unless `dtype` is given. An integer dtype with float arguments takes each value computed in
    float64, truncated (NumPy's integer arange would repeat its first increment instead)."""
    t = _fast_arange(start, stop, step, dtype, device, requires_grad)  # plain ints, natively
    if t is not None:
        return t
    refuse_bool(dtype, "arange")
    low, high = (0, start) if stop is None else (start, stop)
    for x in (low, high, step):
        if isinstance(x, bool) or not isinstance(x, (int, float, np.number)):
            raise TypeError(f"arange(): bounds and step are numbers, got {x!r}")
        if not math.isfinite(x):
            raise ValueError(f"arange(): bounds and step must be finite, got {x!r}")
    if step == 0:
        raise ValueError("arange(): step must be nonzero")
    exact = all(_is_integer(x) for x in (low, high, step))
    if exact:  # in Python ints, exact beyond 2**53
        count = max(-((low - high) // step), 0)
    else:
        count = max(math.ceil((float(high) - float(low)) / float(step)), 0)
    check_count((count,))
    if dtype is None:
        dtype = int64 if exact else float64
    np_type = numpy_type(dtype)
    if exact:
        last = low + (count - 1) * step
        if not (-2**63 <= min(low, last) and max(low, last) < 2**63):
            raise ValueError(f"arange(): values from {low} to {last} are out of the range of "
                             "int64")
        bounds = _INT32_BOUNDS if np_type is np.int32 else _INT64_BOUNDS
        if np_type is not np.bool_ and bounds[0] <= min(low, last) and max(low, last) <= bounds[1]:
            # Every value exact in int64, converted natively as NumPy converts it.
            t = _arange(count, int(low), int(step), resolve_dtype(dtype), resolve_device(device))
            if requires_grad:
                t.requires_grad = True
            return t
        array = typed_array(np.arange(low, high, step, dtype=np.int64), np_type)
    elif np.issubdtype(np_type, np.integer):
        values = float(low) + np.arange(count, dtype=np.float64) * float(step)
        array = typed_array(np.trunc(values), np_type)
    else:
        array = np.arange(low, high, step, dtype=np_type)
    return from_array(array, device, requires_grad)


def linspace(start, end, steps: int, dtype=None, device="cpu",
             requires_grad: bool = False) -> Tensor:
    """`steps` evenly spaced values from `start` to `end`, both included; float32 unless `dtype`
    is given (computed in float64, an integer dtype truncating them)."""
    refuse_bool(dtype, "linspace")
    if not _is_integer(steps):
        raise TypeError(f"linspace(): steps is an int, got {steps!r}")
    if steps < 0:
        raise ValueError("linspace(): number of steps must be non-negative")
    check_count((steps,))
    np_type = numpy_type(float32 if dtype is None else dtype)
    values = np.linspace(float(start), float(end), steps, dtype=np.float64)
    if np.issubdtype(np_type, np.integer):
        values = np.trunc(values)
    return from_array(typed_array(values, np_type), device, requires_grad)


def eye(n: int, m=None, dtype=float32, device="cpu", requires_grad: bool = False) -> Tensor:
    """The n x m (n x n without `m`) matrix with ones on its diagonal and zeros elsewhere."""
    m = n if m is None else m
    shape = shape_of((n, m))
    check_count(shape)
    return from_array(np.eye(n, m, dtype=numpy_type(dtype)), device, requires_grad)
