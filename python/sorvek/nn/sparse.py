"""Embedding: a trainable lookup table of vectors, one row per index."""

from .._names import resolve_device
from ..creation import zeros
from ..grad import no_grad
from ..random import randn
from .._C import Tensor
from . import functional as F
from .module import Module


class Embedding(Module):
    """weight (num_embeddings, embedding_dim), initialised normal(0, 1); forward maps integer
    indices of any shape to their rows. The row at padding_idx starts at zero and is never
    trained (it receives no gradient)."""

    def __init__(self, num_embeddings: int, embedding_dim: int, padding_idx: int | None = None,
                 device: str = "cpu"):
        super().__init__()
        if padding_idx is not None:
            if not -num_embeddings <= padding_idx < num_embeddings:
                raise ValueError(f"padding_idx {padding_idx} must be within num_embeddings "
                                 f"{num_embeddings}")
            padding_idx %= num_embeddings
        self.num_embeddings, self.embedding_dim = num_embeddings, embedding_dim
        self.padding_idx = padding_idx
        weight = randn(num_embeddings, embedding_dim)
        if padding_idx is not None:
            with no_grad():
                weight[padding_idx] = zeros(embedding_dim)
        weight = weight.to(resolve_device(device))
        weight.requires_grad = True
        self.weight = weight

    def forward(self, indices: Tensor) -> Tensor:
        return F.embedding(indices, self.weight, self.padding_idx)

    def extra_repr(self) -> str:
        text = f"{self.num_embeddings}, {self.embedding_dim}"
        return text + (f", padding_idx={self.padding_idx}" if self.padding_idx is not None else "")
