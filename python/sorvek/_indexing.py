"""Indexing with NumPy's rules on top of the native int-and-slice views: `None` and `...`, and
advanced indices (integer or bool tensors, lists and NumPy arrays) in `t[index]` and
`t[index] = value`.

Advanced indices are resolved by NumPy itself on broadcast coordinate arrays (no copy of the
tensor's elements), which gives NumPy's result shape, its ordering of advanced dimensions and its
IndexError for an out-of-range index before any element is read; the elements are then gathered
(or written) natively at those row-major positions. One integer index tensor alone, the embedding
lookup `weight[idx]`, goes straight to a native row gather."""

import numpy as np

from ._C import Tensor, _index_rows, _install_getitem, _put, _take, from_numpy

_native_getitem = Tensor.__getitem__


def _as_index_array(item) -> np.ndarray:
    """An advanced index as a NumPy int64 or bool array; IndexError for any other element type."""
    if isinstance(item, Tensor):
        array = item.to_numpy()  # a sorvek bool tensor comes out as a NumPy bool array
    else:
        array = np.asarray(item)
        if array.size == 0 and array.dtype == np.float64:  # [] is an empty list of ints
            array = array.astype(np.int64)
    if array.dtype == np.bool_:
        return array
    if array.dtype.kind not in "iu":
        raise IndexError("tensors used as indices must be integer (int32, int64) or bool, got "
                         f"{array.dtype}")
    return array.astype(np.int64, copy=False)


def _items(index) -> tuple[tuple, bool]:
    """The index as a tuple of items (NumPy integer scalars as ints, advanced indices as arrays)
    and whether any is advanced. The bare Python scalars True and False stay ints."""
    items = index if isinstance(index, tuple) else (index,)
    converted, advanced = [], False
    for item in items:
        if isinstance(item, (Tensor, np.ndarray, list)) or type(item) is np.bool_:
            converted.append(_as_index_array(item))
            advanced = True
        elif isinstance(item, np.integer):
            converted.append(int(item))
        else:
            converted.append(item)
    if sum(item is Ellipsis for item in converted) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    return tuple(converted), advanced


def _basic(t: Tensor, items: tuple) -> Tensor:
    """The view that ints, slices, None and ... select."""
    consumed = sum(1 for item in items if item is not None and item is not Ellipsis)
    native, new_axes, out_dim = [], [], 0
    for item in items:
        if item is Ellipsis:
            fill = max(t.ndim - consumed, 0)
            native.extend([slice(None)] * fill)
            out_dim += fill
        elif item is None:
            new_axes.append(out_dim)
            out_dim += 1
        else:
            native.append(item)
            out_dim += isinstance(item, slice)
    result = _native_getitem(t, tuple(native))
    for axis in new_axes:
        result = result.unsqueeze(axis)
    return result


def _positions(shape: list, items: tuple) -> np.ndarray:
    """The row-major positions in a tensor of `shape` that the index selects, shaped like the
    result. NumPy indexes one broadcast (memory-free) coordinate array per dimension."""
    positions = np.broadcast_to(np.int64(0), tuple(shape))[items].astype(np.int64)
    step = 1
    for d in reversed(range(len(shape))):
        axis = np.arange(shape[d], dtype=np.int64).reshape([-1] + [1] * (len(shape) - d - 1))
        positions += np.broadcast_to(axis, tuple(shape))[items] * step
        step *= shape[d]
    return positions


def __getitem__(self, index):
    if type(index) is int or type(index) is slice:
        return _native_getitem(self, index)
    if isinstance(index, Tensor) and index.dtype in ("int32", "int64") and self.ndim > 0:
        # The embedding lookup: the index stays on its device, read once by the native check.
        rows = _index_rows(self, index if index.ndim == 1 else index.reshape(-1))
        return rows.reshape(list(index.shape) + list(self.shape[1:]))
    items, advanced = _items(index)
    if not advanced:
        return _basic(self, items)
    if len(items) == 1 and self.ndim > 0 and items[0].dtype != np.bool_:
        rows = items[0]
        # Kept on the host: host values are checked there at once (a GPU index would be checked
        # by the kernel, its error reported only at the next synchronisation).
        result = _index_rows(self, from_numpy(rows.reshape(-1), "cpu"))
        return result.reshape(list(rows.shape) + list(self.shape[1:]))
    positions = _positions(list(self.shape), items)
    return _take(self, positions.reshape(-1), list(positions.shape))


def _values(value, shape: list, t: Tensor) -> Tensor:
    """The assigned value as a tensor of `shape` on t's device (numbers in t's dtype), broadcast
    as NumPy broadcasts an assigned value."""
    if not isinstance(value, Tensor):
        array = np.asarray(value)
        if array.dtype.kind not in "biuf":
            raise TypeError(f"cannot assign a {type(value).__name__} to a tensor")
        array = np.broadcast_to(array.astype(t.dtype), shape)
        return from_numpy(np.ascontiguousarray(array), t.device)
    while value.ndim > len(shape) and value.shape[0] == 1:  # leading unit dimensions drop
        value = value.squeeze(0)
    try:
        return value.expand(list(shape)) if list(value.shape) != list(shape) else value
    except ValueError as error:
        raise ValueError(f"shape mismatch: value of shape {tuple(value.shape)} cannot be "
                         f"broadcast to the indexing result of shape {tuple(shape)}") from error


def __setitem__(self, index, value) -> None:
    items, advanced = _items(index)
    if not advanced and self.dtype == "float32":
        # Through a view: recorded like copy_ into it when gradients are involved.
        view = _basic(self, items)
        view.copy_(_values(value, list(view.shape), self))
        return
    positions = _positions(list(self.shape), items)
    values = _values(value, list(positions.shape), self)
    flat = positions.reshape(-1)
    if flat.size == 0:
        return
    # A position named twice keeps its last value, as in NumPy; the native write takes each once.
    last = flat.size - 1 - np.unique(flat[::-1], return_index=True)[1]
    last.sort()
    values = values.contiguous().reshape(-1)
    if last.size != flat.size:
        values = _take(values, last, [last.size])
    _put(self, flat[last], values)


def install() -> None:
    # Ints, slices and tuples of them are taken natively; this function gets every other index.
    _install_getitem(__getitem__)
    Tensor.__setitem__ = __setitem__
