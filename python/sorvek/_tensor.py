"""Methods the package adds to the native Tensor class: the NumPy-style conversions."""

import numpy as np

from ._C import Tensor


def numpy(self) -> np.ndarray:
    """A NumPy array with a copy of the elements (the same as `to_numpy()`)."""
    return self.to_numpy()


def tolist(self) -> list:
    """The elements as nested Python lists of floats or ints."""
    return self.to_numpy().tolist()


def install() -> None:
    Tensor.numpy = numpy
    Tensor.tolist = tolist
