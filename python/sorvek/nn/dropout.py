"""Dropout: random zeroing of elements in training (scaled to keep the mean), identity in
evaluation."""

from .._C import Tensor
from . import functional as F
from .module import Module


class Dropout(Module):
    """Zero each element with probability p while training, scale the rest by 1 / (1 - p); the
    masks come from the package's generator, so `sorvek.manual_seed` fixes them."""

    def __init__(self, p: float = 0.5):
        super().__init__()
        if not 0.0 <= p <= 1.0:
            raise ValueError(f"dropout probability has to be between 0 and 1, but got {p}")
        self.p = p

    def forward(self, x: Tensor) -> Tensor:
        return F.dropout(x, self.p, self.training)

    def extra_repr(self) -> str:
        return f"p={self.p}"
