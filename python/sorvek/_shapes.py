"""Shape operations composed from the native views and `cat`: flatten, swapaxes, expand_as,
split, chunk and stack, as Tensor methods and module functions with PyTorch's names."""

import math

from ._C import Tensor, cat


def _dim(dim: int, rank: int, operation: str) -> int:
    if not -rank <= dim < rank:
        raise IndexError(f"{operation}(): dimension {dim} out of range for a tensor of {rank} "
                         "dimensions")
    return dim % rank


def flatten(input: Tensor, start_dim: int = 0, end_dim: int = -1) -> Tensor:
    """Dimensions start_dim..end_dim merged into one (a view when the layout allows)."""
    rank = max(input.ndim, 1)  # a 0-d tensor flattens to one element, as a 1-d one would
    start, end = _dim(start_dim, rank, "flatten"), _dim(end_dim, rank, "flatten")
    if start > end:
        raise ValueError("flatten(): start_dim cannot come after end_dim")
    shape = list(input.shape) or [1]
    return input.reshape(shape[:start] + [math.prod(shape[start:end + 1])] + shape[end + 1:])


def swapaxes(input: Tensor, axis0: int, axis1: int) -> Tensor:
    """A view with the two dimensions exchanged (the same as transpose)."""
    return input.transpose(axis0, axis1)


def swapdims(input: Tensor, dim0: int, dim1: int) -> Tensor:
    """A view with the two dimensions exchanged (the same as transpose)."""
    return input.transpose(dim0, dim1)


def reshape(input: Tensor, shape) -> Tensor:
    """The same elements in another shape; a view when possible, else a copy."""
    return input.reshape(shape)


def permute(input: Tensor, dims) -> Tensor:
    """A view with the dimensions in the given order."""
    return input.permute(dims)


def transpose(input: Tensor, dim0: int, dim1: int) -> Tensor:
    """A view with the two dimensions exchanged."""
    return input.transpose(dim0, dim1)


def unsqueeze(input: Tensor, dim: int) -> Tensor:
    """A view with a length-1 dimension at dim."""
    return input.unsqueeze(dim)


def squeeze(input: Tensor, dim=None) -> Tensor:
    """A view without the length-1 dimensions (or only those of dim, an int or a tuple)."""
    return input.squeeze(dim)


def expand_as(input: Tensor, other: Tensor) -> Tensor:
    """input expanded to other's shape (stride-0 views)."""
    return input.expand(list(other.shape))


def split(tensor: Tensor, split_size_or_sections, dim: int = 0) -> tuple:
    """Views of consecutive pieces along dim: pieces of one size (the last may be shorter), or
    of the listed sizes, which must add up to the dimension's length."""
    d = _dim(dim, tensor.ndim, "split")
    length = tensor.shape[d]
    if isinstance(split_size_or_sections, int):
        size = split_size_or_sections
        if size <= 0:
            raise ValueError(f"split(): split_size must be positive, got {size}")
        sizes = [min(size, length - start) for start in range(0, length, size)] or [0]
    else:
        sizes = [int(s) for s in split_size_or_sections]
        if any(s < 0 for s in sizes) or sum(sizes) != length:
            raise ValueError(f"split(): sizes {sizes} do not add up to the length {length} of "
                             f"dimension {d}")
    pieces, start = [], 0
    for size in sizes:
        pieces.append(tensor.narrow(d, start, size))
        start += size
    return tuple(pieces)


def chunk(input: Tensor, chunks: int, dim: int = 0) -> tuple:
    """At most `chunks` views of equal length along dim (the last may be shorter)."""
    if chunks <= 0:
        raise ValueError(f"chunk(): chunks must be positive, got {chunks}")
    length = input.shape[_dim(dim, input.ndim, "chunk")]
    return split(input, max(-(-length // chunks), 1), dim)


def stack(tensors, dim: int = 0) -> Tensor:
    """The tensors, all of one shape, joined along a new dimension dim."""
    tensors = list(tensors)
    if not tensors:
        raise ValueError("stack(): expected a non-empty list of tensors")
    shape = tensors[0].shape
    for i, t in enumerate(tensors):
        if t.shape != shape:
            raise ValueError(f"stack(): tensor {i} has shape {tuple(t.shape)}, tensor 0 has "
                             f"{tuple(shape)}; stack expects tensors of equal shape")
    d = _dim(dim, len(shape) + 1, "stack")
    return cat([t.unsqueeze(d) for t in tensors], d)


def install() -> None:
    Tensor.flatten = flatten
    Tensor.swapaxes = swapaxes
    Tensor.swapdims = swapdims
    Tensor.expand_as = expand_as
    Tensor.split = split
    Tensor.chunk = chunk
