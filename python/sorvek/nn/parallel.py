"""DistributedDataParallel: one replica of a model per process, gradients averaged across the
processes of the sorvek.distributed group after every backward pass."""

import contextlib
import weakref

from .. import _C
from .._C import Tensor
from ..grad import no_grad
from .module import Module

_MB = 1024 * 1024


class _Bucket:
    """Parameters whose gradients travel in one all-reduce: one dtype and device, about
    bucket_cap_mb of them."""

    def __init__(self, params):
        self.params = params
        self.ready = set()
        self.work = None
        self.flat = None


def _numel(t: Tensor) -> int:
    count = 1
    for d in t.shape:
        count *= d
    return count


def _reduce_bucket(bucket: _Bucket) -> None:
    """Starts averaging the bucket's gradients: one flat tensor of the gradients (zeros for a
    parameter without one) followed by one flag per parameter (1 where it has one), whose mean
    then tells which parameters got a gradient on some rank."""
    from .. import cat, distributed, tensor, zeros
    first = bucket.params[0]
    pieces = [p.grad.detach().reshape(-1) if p.grad is not None
              else zeros(_numel(p), dtype=p.dtype, device=p.device)
              for p in bucket.params]
    flags = [1.0 if p.grad is not None else 0.0 for p in bucket.params]
    pieces.append(tensor(flags, dtype=first.dtype, device=first.device))
    bucket.flat = cat(pieces).contiguous()
    bucket.work = distributed.all_reduce(bucket.flat, "mean", async_op=True)


def _store_bucket(bucket: _Bucket) -> None:
    """Waits for the bucket's reduction and gives each parameter used on some rank the average;
    one that no rank gave a gradient keeps None."""
    bucket.work.wait()
    flat = bucket.flat
    count = len(bucket.params)
    total = _numel(flat)
    used = flat[total - count:].to_numpy()
    offset = 0
    with no_grad():
        for p, flag in zip(bucket.params, used):
            n = _numel(p)
            if flag > 0:
                average = flat[offset:offset + n].reshape(list(p.shape))
                if p.grad is None:
                    p.grad = average.contiguous()
                else:
                    p.grad.copy_(average)
            offset += n
    bucket.work = bucket.flat = None
    bucket.ready.clear()


class DistributedDataParallel(Module):
    """Wraps `module` (already on its device) for data-parallel training: each process of the
    sorvek.distributed group runs its own batch through its own replica, and after backward()
    every replica holds the same averaged gradients, ready for optimizer.step().

    On wrapping, rank 0's parameters and buffers are copied to every rank; replicas whose
    parameter names, shapes or dtypes differ are refused. During backward, gradients are averaged
    in buckets of about bucket_cap_mb, last parameters first (the order backward finishes them):
    a bucket's all-reduce starts as soon as its last gradient is accumulated, while the pass
    computes the rest, and the pass ends after every bucket has been waited for and written back.
    A parameter that got no gradient on this rank counts as zero in the average; one that got no
    gradient on any rank keeps grad None. Inside `no_sync()`, backward only accumulates locally;
    the next backward outside it averages the accumulated gradients.
    """

    def __init__(self, module: Module, bucket_cap_mb: float = 25.0,
                 broadcast_buffers: bool = True) -> None:
        super().__init__()
        from .. import distributed
        if not distributed.is_initialized():
            raise RuntimeError("DistributedDataParallel needs sorvek.distributed.init() first")
        if not bucket_cap_mb > 0:
            raise ValueError(f"bucket_cap_mb must be positive, got {bucket_cap_mb!r}")
        self.module = module
        named, seen = [], set()
        for name, p in module.named_parameters():
            if p.requires_grad and id(p) not in seen:
                seen.add(id(p))
                named.append((name, p))
        _check_replicas(named, distributed)
        with no_grad():
            for _, p in named:
                distributed.broadcast(p, 0)
            if broadcast_buffers:
                for b in module.buffers():
                    distributed.broadcast(b, 0)
        self._sync = True
        self._pending = False
        # Backward finishes the last parameters first: they fill the first buckets.
        self._buckets, self._where = [], []
        cap = bucket_cap_mb * _MB
        current, size = [], 0
        for _, p in reversed(named):
            nbytes = _numel(p) * (8 if p.dtype == "float64" else 4)
            if current and (size + nbytes > cap or (p.dtype, p.device) !=
                            (current[0].dtype, current[0].device)):
                self._buckets.append(_Bucket(current))
                current, size = [], 0
            current.append(p)
            size += nbytes
        if current:
            self._buckets.append(_Bucket(current))
        self._handles = []
        ref = weakref.ref(self)
        for b, bucket in enumerate(self._buckets):
            for p in bucket.params:
                self._where.append((b, p))
                hook = _make_hook(ref, len(self._where) - 1)
                self._handles.append(p.register_post_accumulate_grad_hook(hook))

    def forward(self, *args, **kwargs):
        # A backward pass that raised left its reductions in flight: finish them, so that every
        # rank's next reductions pair up again.
        self.finish_gradient_sync()
        return self.module(*args, **kwargs)

    @contextlib.contextmanager
    def no_sync(self):
        """Backward passes inside only accumulate gradients locally (gradient accumulation);
        the first backward after it averages what was accumulated."""
        previous = self._sync
        self._sync = False
        try:
            yield
        finally:
            self._sync = previous

    def _gradient_ready(self, index: int) -> None:
        if not self._sync:
            return
        if not self._pending:
            self._pending = True
            _C._queue_backward_callback(self.finish_gradient_sync)
        b, p = self._where[index]
        bucket = self._buckets[b]
        bucket.ready.add(id(p))
        if len(bucket.ready) == len(bucket.params) and bucket.work is None:
            _reduce_bucket(bucket)
        # MPI moves non-blocking collectives forward only inside MPI calls: give the ones in
        # flight a chance while backward goes on.
        for other in self._buckets:
            if other.work is not None:
                other.work.is_completed()

    def finish_gradient_sync(self) -> None:
        """Starts the buckets still waiting for a gradient (with zeros for the parameters that
        got none), waits for all and writes the averages into the grads. Backward calls it when
        it ends; calling it again is harmless."""
        if not self._pending:
            return
        self._pending = False
        for bucket in self._buckets:
            if bucket.work is None:
                _reduce_bucket(bucket)
        for bucket in self._buckets:
            _store_bucket(bucket)


def _make_hook(ref, index):
    # Through a weak reference: the hooks must not keep the wrapper, and the model, alive.
    def hook(_param):
        ddp = ref()
        if ddp is not None:
            ddp._gradient_ready(index)
    return hook


def _check_replicas(named, distributed) -> None:
    """Every rank must hold the same parameters: a mismatch would make the bucket reductions add
    unrelated values, or wait for ever. Every rank sees the same table, so all raise together."""
    mine = [(name, tuple(p.shape), p.dtype) for name, p in named]
    tables = distributed.all_gather_object(mine)
    for r, table in enumerate(tables):
        if table != tables[0]:
            diff = next((a, b) for a, b in zip(table + [None] * len(tables[0]),
                                               tables[0] + [None] * len(table)) if a != b)
            raise RuntimeError(
                f"DistributedDataParallel: the replicas' parameters differ: rank {r} has "
                f"{_describe(diff[0])} where rank 0 has {_describe(diff[1])}")


def _describe(entry) -> str:
    if entry is None:
        return "no parameter"
    name, shape, dtype = entry
    return f"'{name}' of shape {shape} ({dtype})"
