"""The random in-place fills the package adds to Tensor: `uniform_` and `normal_`. Each draws a
tensor of the same shape with the seeded random functions and writes it with `copy_`, which
refuses leaves that require grad while recording and records the write into a graph."""

from ._C import Tensor
from .grad import no_grad
from .random import rand, randn


def _require_float(t: Tensor, name: str) -> None:
    if t.dtype not in ("float32", "float64"):
        raise RuntimeError(f"{name}(): expected a float32 or float64 tensor, got {t.dtype}")


def uniform_(self, low: float = 0.0, high: float = 1.0, *, seed=None, **bounds) -> Tensor:
    """In place: values uniform between low and high (PyTorch's `from` and `to` are accepted as
    keywords)."""
    low, high = bounds.pop("from", low), bounds.pop("to", high)
    if bounds:
        raise TypeError(f"uniform_() got unexpected keyword arguments {sorted(bounds)}")
    _require_float(self, "uniform_")
    if low > high:
        raise RuntimeError(f"uniform_ expects to return a [from, to) range, but found "
                           f"from={low} > to={high}")
    with no_grad():
        values = rand(*self.shape, dtype=self.dtype, device=self.device, seed=seed)
        values = values * (high - low) + low
    self.copy_(values)
    return self


def normal_(self, mean: float = 0.0, std: float = 1.0, *, seed=None) -> Tensor:
    """In place: normal values of the given mean and standard deviation."""
    _require_float(self, "normal_")
    if std < 0:
        raise RuntimeError(f"normal expects std >= 0.0, but found std {std}")
    with no_grad():
        values = randn(*self.shape, dtype=self.dtype, device=self.device, seed=seed)
        values = values * std + mean
    self.copy_(values)
    return self


def install() -> None:
    Tensor.uniform_ = uniform_
    Tensor.normal_ = normal_
