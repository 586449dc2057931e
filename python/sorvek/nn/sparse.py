"""Embedding: a trainable lookup table of vectors, one row per index."""

from .._C import Tensor
from ..creation import empty
from ..grad import no_grad
from . import functional as F
from . import init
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
        # Drawn on the host and then moved, so that a seed gives the same table on every device.
        self.weight = empty(num_embeddings, embedding_dim, requires_grad=True)
        self.reset_parameters()
        self.to(device)

    @classmethod
    def from_pretrained(cls, embeddings: Tensor, freeze: bool = True,
                        padding_idx: int | None = None) -> "Embedding":
        """An Embedding whose table is a copy of `embeddings` (2-D), on its device; frozen (no
        gradient) unless freeze is False."""
        if len(embeddings.shape) != 2:
            raise ValueError(f"Embeddings parameter is expected to be 2-dimensional, got shape "
                             f"{tuple(embeddings.shape)}")
        rows, dim = embeddings.shape
        layer = cls(rows, dim, padding_idx, device=embeddings.device)
        with no_grad():
            layer.weight.copy_(embeddings.detach().contiguous())
        layer.weight.requires_grad_(not freeze)
        return layer

    def reset_parameters(self) -> None:
        init.normal_(self.weight)
        if self.padding_idx is not None:
            with no_grad():
                self.weight[self.padding_idx].fill_(0.0)

    def forward(self, indices: Tensor) -> Tensor:
        return F.embedding(indices, self.weight, self.padding_idx)

    def extra_repr(self) -> str:
        text = f"{self.num_embeddings}, {self.embedding_dim}"
        return text + (f", padding_idx={self.padding_idx}" if self.padding_idx is not None else "")
