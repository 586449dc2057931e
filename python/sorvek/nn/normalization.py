"""Normalisation layers: LayerNorm."""

from .._C import Tensor
from .._names import resolve_device
from ..creation import ones, zeros
from . import functional as F
from .module import Module


class LayerNorm(Module):
    """Normalises the trailing dimensions `normalized_shape` of its input to mean 0 and variance 1,
    then scales by `weight` and shifts by `bias` (of normalized_shape, starting as ones and
    zeros); with elementwise_affine=False it has neither, with bias=False no bias."""

    def __init__(self, normalized_shape, eps: float = 1e-5, elementwise_affine: bool = True,
                 bias: bool = True, device: str = "cpu"):
        super().__init__()
        self.normalized_shape = tuple(F._shape_list(normalized_shape))
        self.eps = eps
        self.elementwise_affine = elementwise_affine
        device = resolve_device(device)
        if elementwise_affine:
            self.register_parameter("weight", ones(self.normalized_shape, device=device))
            self.register_parameter("bias", zeros(self.normalized_shape, device=device)
                                    if bias else None)
        else:
            self.register_parameter("weight", None)
            self.register_parameter("bias", None)

    def forward(self, x: Tensor) -> Tensor:
        return F.layer_norm(x, self.normalized_shape, self.weight, self.bias, self.eps)

    def extra_repr(self) -> str:
        return (f"{self.normalized_shape}, eps={self.eps}, "
                f"elementwise_affine={self.elementwise_affine}")
