"""Methods the package adds to the native Tensor class: the NumPy-style conversions, and copying
and pickling (values, dtype, device and requires_grad)."""

import copy

import numpy as np

from ._C import DType, Tensor, from_numpy
from .grad import no_grad


def numpy(self) -> np.ndarray:
    """A NumPy array with a copy of the elements (the same as `to_numpy()`)."""
    return self.to_numpy()


def tolist(self) -> list:
    """The elements as nested Python lists of floats or ints."""
    return self.to_numpy().tolist()


def _copy(t: Tensor) -> Tensor:
    """A new leaf holding a copy of t's elements on t's device (copied there, not through the
    host), with t's requires_grad."""
    result = Tensor(list(t.shape), t.device, getattr(DType, t.dtype))
    with no_grad():
        result.copy_(t.contiguous())  # copy_ between strided layouts is float32 only
    result.requires_grad = t.requires_grad
    return result


def __deepcopy__(self, memo) -> Tensor:
    """An independent copy of a leaf and of its gradient. A result of recorded operations
    refuses: its copy could not be part of the graph the original belongs to."""
    if not self.is_leaf:
        raise RuntimeError("Only Tensors created explicitly by the user (graph leaves) support "
                           "the deepcopy protocol at the moment")
    result = _copy(self)
    memo[id(self)] = result
    if self.grad is not None:
        result.grad = copy.deepcopy(self.grad, memo)
    return result


def _rebuild(array: np.ndarray, device: str, requires_grad: bool) -> Tensor:
    """The tensor a pickle describes (the name pickles refer to: keep it)."""
    return from_numpy(array, device, requires_grad)


def __reduce_ex__(self, protocol):
    """Pickled as its elements, device and requires_grad; the gradient and the graph are not
    kept, so a pickled result of recorded operations comes back as a leaf."""
    return _rebuild, (self.to_numpy(), self.device, self.requires_grad)


def install() -> None:
    Tensor.numpy = numpy
    Tensor.tolist = tolist
    Tensor.__deepcopy__ = __deepcopy__
    Tensor.__reduce_ex__ = __reduce_ex__
