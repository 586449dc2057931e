"""DistributedSampler: the indices of one rank's shard of a dataset, for data-parallel training."""

import math

import numpy as np


class DistributedSampler:
    """Yields the dataset indices of rank `rank` out of `num_replicas` (by default this process's
    place in the sorvek.distributed group). The shards are disjoint and together cover the
    dataset: with drop_last=False the index list is padded by repeating its start so that every
    rank gets the same count (a few samples then appear twice per epoch); with drop_last=True the
    tail that does not divide evenly is left out. With shuffle, each epoch's order comes from
    seed + epoch, the same on every rank: call set_epoch(epoch) before each epoch, or every epoch
    repeats the first one's order."""

    def __init__(self, dataset, num_replicas=None, rank=None, shuffle: bool = True, seed: int = 0,
                 drop_last: bool = False):
        if num_replicas is None or rank is None:
            from .. import distributed
            if not distributed.is_initialized():
                raise RuntimeError("DistributedSampler: pass num_replicas and rank, or call "
                                   "sorvek.distributed.init() first")
            num_replicas = distributed.world_size() if num_replicas is None else num_replicas
            rank = distributed.rank() if rank is None else rank
        if not isinstance(num_replicas, int) or num_replicas < 1:
            raise ValueError(f"num_replicas must be a positive int, got {num_replicas!r}")
        if not isinstance(rank, int) or not 0 <= rank < num_replicas:
            raise ValueError(f"Invalid rank {rank}, rank should be in the interval "
                             f"[0, {num_replicas - 1}]")
        self.dataset = dataset
        self.num_replicas = num_replicas
        self.rank = rank
        self.shuffle = shuffle
        self.seed = seed
        self.drop_last = drop_last
        self.epoch = 0
        size = len(dataset)
        if drop_last:
            self.num_samples = size // num_replicas
        else:
            self.num_samples = math.ceil(size / num_replicas)
        self.total_size = self.num_samples * num_replicas

    def __iter__(self):
        size = len(self.dataset)
        if self.shuffle:
            indices = np.random.default_rng(self.seed + self.epoch).permutation(size)
        else:
            indices = np.arange(size)
        if self.total_size > size:
            # Repeating from the start (more than once when there are fewer samples than ranks).
            indices = np.resize(indices, self.total_size) if size else indices
        indices = indices[:self.total_size]
        return iter(indices[self.rank:self.total_size:self.num_replicas].tolist())

    def __len__(self) -> int:
        return self.num_samples

    def set_epoch(self, epoch: int) -> None:
        """The epoch whose order the next iteration gives (with shuffle)."""
        self.epoch = epoch
