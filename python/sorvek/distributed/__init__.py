"""Collectives between the processes of one job, for data-parallel training.

The processes are the ones `mpirun` started: `init(backend)` joins them into one group, and
`rank()`, `world_size()`, `barrier()`, `all_reduce`, `broadcast`, `all_gather` and
`reduce_scatter` work on it. Two engines carry the data:

- "mpi" (Open MPI through mpi4py): host tensors are the MPI buffers themselves (no copy); GPU
  tensors go to MPI directly when the library is CUDA-aware, else through a host copy.
- "nccl": GPU tensors on the default stream, through NCCL (on the emulated build, a stand-in
  whose collectives run over MPI on the emulated device memory). NCCL's unique id travels over
  MPI, so "nccl" also needs `mpirun`.

Collectives write in place: they count as in-place writes (version bump; a leaf that requires
grad is written only under `no_grad`). A failing rank ends the whole job: an uncaught exception
aborts every process, and a collective that waits longer than `init`'s timeout aborts too, so a
job never hangs on a peer that is gone.
"""

from ._group import (Work, all_gather, all_gather_object, all_reduce, barrier, broadcast, init,
                     is_initialized, rank, reduce_scatter, world_size)

__all__ = [
    "Work",
    "all_gather",
    "all_gather_object",
    "all_reduce",
    "barrier",
    "broadcast",
    "init",
    "is_initialized",
    "rank",
    "reduce_scatter",
    "world_size",
]
