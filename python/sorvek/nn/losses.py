"""Loss modules over the fused native losses; each returns the mean as a one-element float32
tensor that `backward()` accepts."""

from .._C import Tensor
from . import functional as F
from .module import Module


class CrossEntropyLoss(Module):
    """Softmax cross-entropy of logits (batch, classes) against class indices (batch,) or float32
    target rows (batch, classes), averaged over the batch."""

    def forward(self, logits: Tensor, target) -> Tensor:
        return F.cross_entropy(logits, target)


class MSELoss(Module):
    """Mean squared error over all elements."""

    def forward(self, pred: Tensor, target: Tensor) -> Tensor:
        return F.mse_loss(pred, target)


class HuberLoss(Module):
    """Huber loss averaged over all elements: quadratic for differences up to `delta`, linear
    beyond."""

    def __init__(self, delta: float = 1.0):
        super().__init__()
        self.delta = delta

    def forward(self, pred: Tensor, target: Tensor) -> Tensor:
        return F.huber_loss(pred, target, self.delta)

    def extra_repr(self) -> str:
        return f"delta={self.delta}"
