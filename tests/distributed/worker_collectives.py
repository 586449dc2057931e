"""Run by tests/test_distributed.py under mpirun: every collective for every dtype on the given
backend, each rank checking its result against what all ranks' inputs give. Prints "ok" per
rank; any failed check aborts the job."""

import sys

import numpy as np

import sorvek
import sorvek.distributed as dist

backend = sys.argv[1]
dist.init(backend, timeout=60)
rank, n = dist.rank(), dist.world_size()
devices = ["cuda"] if backend == "nccl" else (["cpu", "cuda"] if sorvek.is_available() else ["cpu"])
NUMERIC = [np.float32, np.float64, np.int32, np.int64]


def values(r, dtype):
    """Rank r's input: negatives and odd sums, so that integer means must truncate toward 0."""
    base = np.array([[3, -7, 0], [11, -2, 5]], dtype=np.int64) * (r + 1) + r
    return base.astype(dtype)


def tensor(array, device):
    return sorvek.from_numpy(np.ascontiguousarray(array), device)


def expected_reduce(op, dtype):
    stacked = np.stack([values(r, dtype) for r in range(n)])
    if op == "sum":
        return stacked.sum(0).astype(dtype)
    if op == "max":
        return stacked.max(0)
    if op == "min":
        return stacked.min(0)
    total = stacked.sum(0)
    if np.dtype(dtype).kind == "f":
        return (total / dtype(n)).astype(dtype)
    return np.trunc(total / n).astype(dtype)  # toward zero, not floor


def check(got, want, what):
    if got.dtype != want.dtype or got.shape != want.shape or not np.allclose(got, want, rtol=1e-6):
        raise AssertionError(f"rank {rank}: {what}: got {got!r}, want {want!r}")


for device in devices:
    for dtype in NUMERIC:
        for op in ("sum", "mean", "max", "min"):
            t = tensor(values(rank, dtype), device)
            version = t._version
            dist.all_reduce(t, op)
            check(t.numpy(), expected_reduce(op, dtype), f"all_reduce {op} {dtype} {device}")
            assert t._version > version, "all_reduce must count as an in-place write"
        t = tensor(values(rank, dtype), device)
        dist.broadcast(t, src=n - 1)
        check(t.numpy(), values(n - 1, dtype), f"broadcast {dtype} {device}")
        gathered = dist.all_gather(tensor(values(rank, dtype), device))
        assert len(gathered) == n and all(g.device == device for g in gathered)
        for r, g in enumerate(gathered):
            check(g.numpy(), values(r, dtype), f"all_gather {dtype} {device}")
        out = tensor(np.zeros((2, 3), dtype), device)
        dist.reduce_scatter(out, [tensor(values(rank, dtype) * (k + 1), device) for k in range(n)])
        want = sum(values(r, dtype) for r in range(n)) * (rank + 1)
        check(out.numpy(), want.astype(dtype), f"reduce_scatter {dtype} {device}")

    # bool: max is "any rank", min is "every rank"; sums are refused.
    flags = np.array([rank == 0, True, False, rank == 1])
    for op, want in (("max", [True, True, False, n > 1]), ("min", [n == 1, True, False, False])):
        t = tensor(flags, device)
        dist.all_reduce(t, op)
        check(t.numpy(), np.array(want), f"bool {op} {device}")
    try:
        dist.all_reduce(tensor(flags, device), "sum")
        raise AssertionError("a bool sum must be refused")
    except TypeError as error:
        assert "max' or 'min" in str(error)

    # A strided view is reduced through a dense copy and written back in place.
    base = tensor(values(rank, np.float32), device)
    view = base.transpose(0, 1)
    dist.all_reduce(view, "sum")
    check(base.numpy(), expected_reduce("sum", np.float32), f"strided view {device}")

    # In-place rules: a leaf that requires grad is written only under no_grad.
    leaf = tensor(values(rank, np.float32), device).requires_grad_()
    try:
        dist.all_reduce(leaf)
        raise AssertionError("writing a leaf that requires grad must be refused")
    except RuntimeError as error:
        assert "leaf Variable" in str(error)
    with sorvek.no_grad():
        dist.all_reduce(leaf, "max")
    check(leaf.detach().numpy(), expected_reduce("max", np.float32), f"no_grad leaf {device}")

    # Non-blocking: the result is there after wait().
    t = tensor(values(rank, np.float64), device)
    work = dist.all_reduce(t, "mean", async_op=True)
    work.wait()
    check(t.numpy(), expected_reduce("mean", np.float64), f"async mean {device}")

if backend == "nccl":
    # A failing NCCL call (injected on every rank, so no rank waits for the others) raises.
    import ctypes
    import pathlib
    emulator = ctypes.CDLL(str(pathlib.Path(sorvek._C.__file__).with_name("libgpuemu.so")))
    emulator.gpuemu_fail_next_call(b"ncclAllReduce", 2)  # ncclSystemError
    t = tensor(values(rank, np.float32), "cuda")
    try:
        dist.all_reduce(t)
        raise AssertionError("a failed ncclAllReduce must raise")
    except RuntimeError as error:
        assert "ncclAllReduce failed: unhandled system error" in str(error), str(error)
    dist.all_reduce(t)  # the communicator still works
    check(t.numpy(), expected_reduce("sum", np.float32), "nccl after a failure")
    try:
        dist.all_reduce(tensor(values(rank, np.float32), "cpu"))
        raise AssertionError("nccl must refuse host tensors")
    except RuntimeError as error:
        assert "GPU tensors" in str(error)

dist.barrier()
print("ok", flush=True)
