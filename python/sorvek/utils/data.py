"""Datasets and a single-process batch loader.

A `DataLoader` draws indices from a sampler (in order, a fresh random permutation per epoch with
`shuffle`, or any sampler given: an iterable of indices with `__len__`), groups them into
batches and collates each batch: tensors, NumPy arrays and numbers stacked into one tensor,
tuples, lists and dicts of them collated element by element. A `TensorDataset` batch is gathered
with one `index_select` per tensor instead of one item at a time."""

import math
from collections.abc import Mapping, Sequence

import numpy as np

from .._C import Tensor
from ..creation import from_array, tensor
from ..random import _next_seed, _SeedSequence, _seed_value, randperm
from .._shapes import stack

_NOT_COLLATABLE = ("default_collate: batch must contain tensors, numpy arrays, numbers, dicts or "
                   "lists; found {}")


class Dataset:
    """A map-style dataset: `dataset[i]` is the i-th sample, `len(dataset)` their number."""

    def __getitem__(self, index):
        raise NotImplementedError(f"{type(self).__name__} does not implement __getitem__")


class TensorDataset(Dataset):
    """Samples that are the rows of several tensors of the same first dimension: `dataset[i]`
    is (t[i] for each tensor)."""

    def __init__(self, *tensors: Tensor):
        if not tensors:
            raise ValueError("TensorDataset needs at least one tensor")
        for t in tensors:
            if not isinstance(t, Tensor):
                raise TypeError(f"TensorDataset expects tensors, got {type(t).__name__}")
            if not t.shape:
                raise ValueError("TensorDataset: a tensor has no first dimension to index")
        if any(t.shape[0] != tensors[0].shape[0] for t in tensors):
            raise ValueError(f"Size mismatch between tensors: first dimensions "
                             f"{[t.shape[0] for t in tensors]}")
        self.tensors = tensors

    def __getitem__(self, index):
        return tuple(t[index] for t in self.tensors)

    def __len__(self) -> int:
        return self.tensors[0].shape[0]

    def _batch(self, indices: list) -> list:
        """The collated batch of `indices`: one gather per tensor, as `default_collate` of the
        samples would give it (a list of the stacked tensors)."""
        n = len(self)
        wrapped = [i + n if -n <= i < 0 else i for i in indices]  # as t[i] reads them
        by_device = {}
        for t in self.tensors:
            if t.device not in by_device:
                by_device[t.device] = tensor(wrapped, dtype="int64", device=t.device)
        return [t.index_select(0, by_device[t.device]) for t in self.tensors]


def default_collate(batch):
    """One batch from a list of samples: tensors stacked along a new first dimension, NumPy
    arrays and NumPy scalars stacked with their dtype, Python floats as float64, ints as int64,
    bools as bool; strings kept as a list; dicts, named tuples, tuples and lists collated per
    entry (tuples give lists, as PyTorch)."""
    elem = batch[0]
    if isinstance(elem, Tensor):
        return stack(batch)
    if isinstance(elem, (np.ndarray, np.number, np.bool_)):
        array = np.stack([np.asarray(b) for b in batch])
        if array.dtype.kind in "SaUO":
            raise TypeError(_NOT_COLLATABLE.format(array.dtype))
        return from_array(array)
    if isinstance(elem, bool):
        return from_array(np.array(batch, dtype=np.bool_))
    if isinstance(elem, int):
        return from_array(np.array(batch, dtype=np.int64))
    if isinstance(elem, float):
        return from_array(np.array(batch, dtype=np.float64))
    if isinstance(elem, (str, bytes)):
        return batch
    if isinstance(elem, Mapping):
        collated = {key: default_collate([d[key] for d in batch]) for key in elem}
        try:
            return type(elem)(collated)
        except TypeError:
            return collated
    if isinstance(elem, tuple) and hasattr(elem, "_fields"):  # a named tuple
        return type(elem)(*(default_collate(list(s)) for s in zip(*batch)))
    if isinstance(elem, Sequence):
        if any(len(sample) != len(elem) for sample in batch):
            raise RuntimeError("each element in list of batch should be of equal size")
        return [default_collate(list(samples)) for samples in zip(*batch)]
    raise TypeError(_NOT_COLLATABLE.format(type(elem)))


class SequentialSampler:
    """0, 1, ..., len(data_source) - 1."""

    def __init__(self, data_source):
        self.data_source = data_source

    def __iter__(self):
        return iter(range(len(self.data_source)))

    def __len__(self) -> int:
        return len(self.data_source)


class RandomSampler:
    """A new random permutation of the indices on every pass. With `seed`, the passes follow
    from that seed alone; without it, each pass takes the next seed of the package's generator,
    so `sorvek.manual_seed` makes them reproducible."""

    def __init__(self, data_source, seed=None):
        self.data_source = data_source
        self._seeds = None if seed is None else _SeedSequence(_seed_value(seed))

    def __iter__(self):
        n = len(self.data_source)
        if n == 0:
            return iter(())
        seed = self._seeds.next() if self._seeds is not None else _next_seed(None)
        return iter(randperm(n, seed=seed).tolist())

    def __len__(self) -> int:
        return len(self.data_source)


class BatchSampler:
    """Lists of batch_size indices from `sampler`; the last one shorter unless drop_last."""

    def __init__(self, sampler, batch_size: int, drop_last: bool):
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size <= 0:
            raise ValueError(f"batch_size should be a positive integer value, but got "
                             f"batch_size={batch_size}")
        self.sampler, self.batch_size, self.drop_last = sampler, batch_size, drop_last

    def __iter__(self):
        batch = []
        for index in self.sampler:
            batch.append(index)
            if len(batch) == self.batch_size:
                yield batch
                batch = []
        if batch and not self.drop_last:
            yield batch

    def __len__(self) -> int:
        if self.drop_last:
            return len(self.sampler) // self.batch_size
        return math.ceil(len(self.sampler) / self.batch_size)


class DataLoader:
    """Batches of `dataset`, in one process: each `iter(loader)` is one epoch.

    `shuffle` draws a new permutation every epoch (from `seed` if given, else from the package's
    generator); `sampler` is any iterable of indices with `__len__` (with a `set_epoch` method
    the caller calls it, as in PyTorch); `collate_fn` turns a list of samples into a batch
    (`default_collate` unless given)."""

    def __init__(self, dataset, batch_size: int = 1, shuffle: bool = False, sampler=None,
                 drop_last: bool = False, collate_fn=None, seed=None):
        if sampler is not None and shuffle:
            raise ValueError("sampler option is mutually exclusive with shuffle")
        if sampler is None:
            sampler = RandomSampler(dataset, seed) if shuffle else SequentialSampler(dataset)
        self.dataset, self.sampler = dataset, sampler
        self.batch_size, self.drop_last = batch_size, drop_last
        self.batch_sampler = BatchSampler(sampler, batch_size, drop_last)
        self.collate_fn = default_collate if collate_fn is None else collate_fn

    def __iter__(self):
        # Only where the gather gives what the items would: a subclass may change them.
        gather = (isinstance(self.dataset, TensorDataset) and self.collate_fn is default_collate
                  and type(self.dataset).__getitem__ is TensorDataset.__getitem__)
        for indices in self.batch_sampler:
            if gather and all(isinstance(i, (int, np.integer)) for i in indices):
                yield self.dataset._batch([int(i) for i in indices])
            else:
                yield self.collate_fn([self.dataset[i] for i in indices])

    def __len__(self) -> int:
        return len(self.batch_sampler)


__all__ = ["BatchSampler", "DataLoader", "Dataset", "RandomSampler", "SequentialSampler",
           "TensorDataset", "default_collate"]

from .distributed_sampler import DistributedSampler  # noqa: E402  (one rank's shard)

__all__ += ["DistributedSampler"]
