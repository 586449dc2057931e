"""Run by tests/test_distributed.py under mpirun: DistributedDataParallel against one process
training on the concatenated batches (plain steps, no_sync accumulation), unused parameters and
replicas that disagree. Prints "ok" per rank; any failed check aborts the job."""

import contextlib
import copy
import sys

import numpy as np

import sorvek
import sorvek.distributed as dist
from sorvek import nn
from sorvek.nn import parallel
from sorvek.nn.parallel import DistributedDataParallel

backend, device = sys.argv[1], sys.argv[2]
dist.init(backend, timeout=60)
rank, n = dist.rank(), dist.world_size()
BATCH, STEPS, ACCUMULATE = 4, 4, 2


def make_model(seed, hidden=8):
    sorvek.manual_seed(seed)  # different on every rank: wrapping must copy rank 0's
    return nn.Sequential(nn.Linear(5, hidden), nn.Tanh(), nn.Linear(hidden, 3)).to(device)


def batch(step, part, parts):
    """Rows [part * BATCH, (part + 1) * BATCH) of step's global batch of parts * BATCH rows."""
    rng = np.random.default_rng(100 + step)
    x = rng.standard_normal((parts * BATCH, 5)).astype(np.float32)
    y = rng.standard_normal((parts * BATCH, 3)).astype(np.float32)
    rows = slice(part * BATCH, (part + 1) * BATCH)
    return sorvek.from_numpy(x[rows], device), sorvek.from_numpy(y[rows], device)


def params(model):
    return [p.detach().numpy() for p in model.parameters()]


def assert_close(got, want, what):
    for g, w in zip(got, want):
        scale = max(np.abs(w).max(), 1e-30)
        if np.abs(g - w).max() > 1e-6 * scale:
            raise AssertionError(f"rank {rank}: {what}: max difference {np.abs(g - w).max()}")


def assert_same_everywhere(arrays, what):
    for other in dist.all_gather_object(arrays):
        for a, b in zip(arrays, other):
            if not np.array_equal(a, b):
                raise AssertionError(f"rank {rank}: {what}: replicas differ")


loss_fn = nn.MSELoss()
for accumulate in (1, ACCUMULATE):
    model = make_model(rank)
    reference = copy.deepcopy(make_model(0))
    ddp = DistributedDataParallel(model, bucket_cap_mb=1e-4)  # several buckets
    assert len(ddp._buckets) > 1
    opt = sorvek.optim.SGD(ddp.parameters(), lr=0.1)
    ref_opt = sorvek.optim.SGD(reference.parameters(), lr=0.1)
    for step in range(STEPS):
        opt.zero_grad()
        for micro in range(accumulate):
            x, y = batch(step, rank * accumulate + micro, n * accumulate)
            last = micro == accumulate - 1
            with ddp.no_sync() if not last else contextlib.nullcontext():
                (loss_fn(ddp(x), y) * (1.0 / accumulate)).backward()
        opt.step()
        ref_opt.zero_grad()
        xs, ys = zip(*(batch(step, k, n * accumulate) for k in range(n * accumulate)))
        loss_fn(reference(sorvek.cat(list(xs))), sorvek.cat(list(ys))).backward()
        ref_opt.step()
    assert_close(params(model), params(reference), f"{n} ranks x {accumulate} micro-batches")
    assert_same_everywhere(params(model), "after training")


# Buckets start during backward: all but the last before the first parameter (the last one
# backward reaches) has its gradient; backward returns with every reduction finished.
events = []
ddp = DistributedDataParallel(make_model(0), bucket_cap_mb=1e-4)
reduce_bucket = parallel._reduce_bucket
parallel._reduce_bucket = lambda bucket: (events.append("bucket"), reduce_bucket(bucket))
next(iter(ddp.module.parameters())).register_post_accumulate_grad_hook(
    lambda _: events.append("first parameter ready"))
x, y = batch(0, rank, n)
loss_fn(ddp(x), y).backward()
parallel._reduce_bucket = reduce_bucket
assert events == ["bucket"] * len(ddp._buckets) + ["first parameter ready"], events
assert len(ddp._buckets) > 2 and all(b.work is None for b in ddp._buckets)

# A layer only rank 1 uses gets the average of its gradient (zero elsewhere) on every rank; a
# layer no rank uses keeps grad None.
class Branchy(nn.Module):
    def __init__(self):
        super().__init__()
        self.shared = nn.Linear(5, 3, device=device)
        self.sometimes = nn.Linear(5, 3, device=device)
        self.never = nn.Linear(5, 3, device=device)

    def forward(self, x):
        y = self.shared(x)
        return y + self.sometimes(x) if rank == 1 else y


ddp = DistributedDataParallel(Branchy())
x, y = batch(0, rank, n)
loss_fn(ddp(x), y).backward()
module = ddp.module
assert module.never.weight.grad is None and module.never.bias.grad is None
assert module.sometimes.weight.grad is not None
assert_same_everywhere([p.grad.numpy() for p in (module.shared.weight, module.sometimes.weight)],
                       "gradients with unused parameters")

# Replicas that disagree are refused on every rank, naming the parameter.
try:
    DistributedDataParallel(make_model(0, hidden=8 if rank == 0 else 9))
    raise AssertionError("replicas of different shapes must be refused")
except RuntimeError as error:
    assert "rank 1 has '0.weight' of shape" in str(error), str(error)

print("ok", flush=True)
