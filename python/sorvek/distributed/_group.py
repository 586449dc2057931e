"""The process group and its collectives over MPI (mpi4py) or NCCL (the native `_C` part)."""

import ctypes
import ctypes.util
import sys
import time

import numpy as np

from .. import _C
from .._C import DType, Tensor
from ..grad import no_grad

_DTYPES = ("float32", "float64", "int32", "int64", "bool")
_OPS = ("sum", "mean", "max", "min")
# Seconds a collective may wait for its peers before the job is aborted (PyTorch's default).
_DEFAULT_TIMEOUT = 1800.0


class _Group:
    def __init__(self, backend, comm, timeout, cuda_aware, nccl):
        self.backend = backend
        self.comm = comm
        self.rank = comm.Get_rank()
        self.size = comm.Get_size()
        self.timeout = timeout
        self.cuda_aware = cuda_aware
        self.nccl = nccl


_group = None


def _require_group() -> _Group:
    if _group is None:
        raise RuntimeError("Default process group has not been initialized, please make sure to "
                           "call sorvek.distributed.init()")
    return _group


def _abort(message: str) -> None:
    """Ends every process of the job: a peer that stops answering must not leave the others
    waiting forever."""
    sys.stderr.write(f"sorvek.distributed: rank {_group.rank}: {message}; aborting the job\n")
    sys.stderr.flush()
    _group.comm.Abort(1)


def _excepthook(kind, value, traceback) -> None:
    # The other ranks may be waiting in a collective this rank will never join.
    sys.__excepthook__(kind, value, traceback)
    if _group is not None:
        _abort(f"uncaught {kind.__name__}")


def _mpi_cuda_aware() -> bool:
    """Whether the MPI library takes device pointers (Open MPI's MPIX_Query_cuda_support)."""
    name = ctypes.util.find_library("mpi")
    if name is None:
        return False
    try:
        query = ctypes.CDLL(name).MPIX_Query_cuda_support
    except (OSError, AttributeError):
        return False
    return bool(query())


def init(backend: str = "mpi", timeout: float = _DEFAULT_TIMEOUT) -> None:
    """Joins the processes `mpirun` started. backend: "mpi" (host and GPU tensors) or "nccl" (GPU
    tensors). timeout: seconds any collective may wait for its peers before the job is aborted."""
    global _group
    if _group is not None:
        raise RuntimeError("trying to initialize the default process group twice!")
    if backend not in ("mpi", "nccl"):
        raise ValueError(f"backend must be 'mpi' or 'nccl', got {backend!r}")
    if not timeout > 0:
        raise ValueError(f"timeout must be positive, got {timeout!r}")
    try:
        from mpi4py import MPI
    except ImportError as error:
        raise RuntimeError("sorvek.distributed needs mpi4py and an MPI library (Open MPI): "
                           "pip install mpi4py") from error
    # Our own communicator, so a program's MPI traffic never matches ours.
    comm = MPI.COMM_WORLD.Dup()
    nccl = None
    if backend == "nccl":
        if not hasattr(_C, "_NcclCommunicator"):
            raise RuntimeError("this build of sorvek has no NCCL backend")
        unique_id = _C._nccl_unique_id() if comm.Get_rank() == 0 else None
        unique_id = comm.bcast(unique_id, root=0)
        nccl = _C._NcclCommunicator(unique_id, comm.Get_size(), comm.Get_rank())
    _group = _Group(backend, comm, float(timeout), _mpi_cuda_aware(), nccl)
    sys.excepthook = _excepthook


def is_initialized() -> bool:
    return _group is not None


def rank() -> int:
    """This process's number in the group, 0 to world_size() - 1."""
    return _require_group().rank


def world_size() -> int:
    return _require_group().size


def _wait(request, what: str) -> None:
    """Waits for an MPI request, aborting the job once the group's timeout has passed."""
    group = _group
    deadline = time.monotonic() + group.timeout
    pause = 0.0
    while not request.Test():
        if time.monotonic() > deadline:
            _abort(f"{what} waited more than {group.timeout:g} s for the other ranks")
        time.sleep(pause)
        pause = min(pause * 2 or 1e-5, 1e-3)


def all_gather_object(obj) -> list:
    """Every rank's picklable obj, in rank order."""
    group = _require_group()
    return group.comm.allgather(obj)


def barrier() -> None:
    """Returns once every rank has called it."""
    group = _require_group()
    _wait(group.comm.Ibarrier(), "barrier")


class Work:
    """A collective in flight (async_op=True): wait() finishes it, after which the tensor holds
    the result."""

    def __init__(self, request, what, finish=None):
        self._request = request
        self._what = what
        self._finish = finish
        self._done = False

    def is_completed(self) -> bool:
        """Whether the transfer has finished (wait() still writes the result); asking also
        moves MPI's non-blocking collectives forward."""
        if self._done or self._request is None:
            return True
        return self._request.Test()

    def wait(self) -> bool:
        if not self._done:
            if self._request is not None:
                _wait(self._request, self._what)
            if self._finish is not None:
                self._finish()
            self._done = True
        return True


def _check_tensor(t, what: str) -> None:
    if not isinstance(t, Tensor):
        raise TypeError(f"{what}: expected a sorvek.Tensor, got {type(t).__name__}")
    if t.dtype not in _DTYPES:
        raise TypeError(f"{what}: unsupported dtype {t.dtype}")


def _check_op(t: Tensor, op: str, what: str) -> None:
    if op not in _OPS:
        raise ValueError(f"{what}: op must be one of {', '.join(_OPS)}, got {op!r}")
    if t.dtype == "bool" and op not in ("max", "min"):
        raise TypeError(f"{what}: a bool tensor takes op 'max' or 'min' only, got {op!r}")


def _mpi_op(dtype: str, op: str):
    from mpi4py import MPI
    if dtype == "bool":  # MPI defines MAX and MIN for numbers only; on truth values they are these
        return MPI.LOR if op == "max" else MPI.LAND
    return {"sum": MPI.SUM, "mean": MPI.SUM, "max": MPI.MAX, "min": MPI.MIN}[op]


def _divide(values: np.ndarray, n: int) -> None:
    """values /= n in place; integers truncated toward zero (Python's // floors)."""
    if values.dtype.kind == "f":
        values /= values.dtype.type(n)
        return
    quotient = values // n
    quotient += (values < 0) & (quotient * n != values)
    values[...] = quotient


def _is_gpu(t: Tensor) -> bool:
    return t.device.startswith("cuda")


class _Buffer:
    """What MPI reads and writes for tensor t: its own memory when MPI can take it (a dense host
    tensor, or a dense GPU tensor with CUDA-aware MPI), else a dense host copy that `store()`
    writes back."""

    def __init__(self, t: Tensor, group: _Group):
        self.tensor = t
        self.staged = None
        direct = t.is_contiguous() and (not _is_gpu(t) or group.cuda_aware)
        if direct and not _is_gpu(t):
            self.array = np.from_dlpack(t.detach())
        elif direct:
            self.array = t.detach()  # mpi4py takes its __cuda_array_interface__
        else:
            self.staged = t.detach().to("cpu").contiguous()
            self.array = np.from_dlpack(self.staged)

    def host_view(self) -> np.ndarray:
        """The values as a host array (a copy for device memory) for the last step of a mean."""
        if isinstance(self.array, np.ndarray):
            return self.array
        return self.tensor.to_numpy()

    def store(self) -> None:
        if self.staged is not None:
            with no_grad():
                self.tensor.copy_(self.staged.to(self.tensor.device))


def _finish_mean(buffer: _Buffer, n: int) -> None:
    values = buffer.host_view()
    _divide(values, n)
    if not isinstance(buffer.array, np.ndarray):  # a CUDA-aware device buffer: put it back
        with no_grad():
            buffer.tensor.copy_(_C.from_numpy(values, buffer.tensor.device, False))


def all_reduce(tensor: Tensor, op: str = "sum", async_op: bool = False):
    """Every rank's tensor becomes the elementwise reduction (sum, mean, max or min) of all ranks'
    tensors, in place. mean of integers truncates toward zero. With async_op, returns a Work to
    wait() on (the tensor holds the result only after that)."""
    _check_tensor(tensor, "all_reduce")
    _check_op(tensor, op, "all_reduce")
    group = _require_group()
    if group.backend == "nccl":
        return _nccl_call(group, tensor, lambda comm, t: comm.all_reduce(t, _nccl_op(op)),
                          op == "mean", async_op)
    from mpi4py import MPI
    buffer = _Buffer(tensor, group)
    holder = {}

    def start():
        holder["request"] = group.comm.Iallreduce(MPI.IN_PLACE, buffer.array,
                                                  _mpi_op(tensor.dtype, op))

    _C._write_in_place(tensor, start)

    def finish():
        if op == "mean":
            _finish_mean(buffer, group.size)
        buffer.store()

    work = Work(holder["request"], "all_reduce", finish)
    if async_op:
        return work
    work.wait()
    return None


def broadcast(tensor: Tensor, src: int = 0, async_op: bool = False):
    """Every rank's tensor becomes rank src's, in place."""
    _check_tensor(tensor, "broadcast")
    group = _require_group()
    _check_rank(src, group, "broadcast")
    if group.backend == "nccl":
        return _nccl_call(group, tensor, lambda comm, t: comm.broadcast(t, src), False,
                          async_op)
    buffer = _Buffer(tensor, group)
    holder = {}

    def start():
        holder["request"] = group.comm.Ibcast(buffer.array, root=src)

    _C._write_in_place(tensor, start)
    work = Work(holder["request"], "broadcast", buffer.store)
    if async_op:
        return work
    work.wait()
    return None


def _check_rank(src, group, what):
    if not isinstance(src, int) or not 0 <= src < group.size:
        raise ValueError(f"{what}: src must be a rank in [0, {group.size}), got {src!r}")


def _dense_empty(shape, dtype: str, device: str) -> Tensor:
    return Tensor(list(shape), device, getattr(DType, dtype))


def all_gather(tensor: Tensor) -> list:
    """Every rank's tensor, in rank order, as new tensors on tensor's device (every rank passes
    a tensor of the same shape and dtype)."""
    _check_tensor(tensor, "all_gather")
    group = _require_group()
    shape = tuple(tensor.shape)
    if group.backend == "nccl":
        gathered = _dense_empty((group.size,) + shape, tensor.dtype, tensor.device)
        _nccl_call(group, gathered, lambda comm, t: comm.all_gather(t, tensor.contiguous()),
                   False, False)
        return [gathered[i].contiguous() for i in range(group.size)]
    source = np.ascontiguousarray(tensor.detach().to_numpy())
    gathered = np.empty((group.size,) + shape, dtype=source.dtype)
    _wait(group.comm.Iallgather(source, gathered), "all_gather")
    return [_C.from_numpy(gathered[i], tensor.device, False) for i in range(group.size)]


def reduce_scatter(output: Tensor, input_list, op: str = "sum", async_op: bool = False):
    """output (in place) becomes the reduction over all ranks of input_list[rank()]: each rank
    passes world_size() tensors of output's shape and dtype."""
    _check_tensor(output, "reduce_scatter")
    _check_op(output, op, "reduce_scatter")
    group = _require_group()
    inputs = list(input_list)
    if len(inputs) != group.size:
        raise ValueError(f"reduce_scatter: input_list must hold world_size() = {group.size} "
                         f"tensors, got {len(inputs)}")
    for t in inputs:
        _check_tensor(t, "reduce_scatter")
        if t.dtype != output.dtype or tuple(t.shape) != tuple(output.shape):
            raise ValueError(f"reduce_scatter: every input must be {output.dtype} of shape "
                             f"{tuple(output.shape)}, got {t.dtype} of shape {tuple(t.shape)}")
    if group.backend == "nccl":
        from .. import stack
        source = stack([t.detach() for t in inputs]).contiguous()
        return _nccl_call(group, output,
                          lambda comm, t: comm.reduce_scatter(t, source, _nccl_op(op)),
                          op == "mean", async_op)
    source = np.ascontiguousarray(np.stack([t.detach().to_numpy() for t in inputs]))
    buffer = _Buffer(output, group)
    holder = {}

    def start():
        holder["request"] = group.comm.Ireduce_scatter_block(source, buffer.array,
                                                             _mpi_op(output.dtype, op))

    _C._write_in_place(output, start)

    def finish():
        holder["source"] = None
        if op == "mean":
            _finish_mean(buffer, group.size)
        buffer.store()

    work = Work(holder["request"], "reduce_scatter", finish)
    if async_op:
        return work
    work.wait()
    return None


# --- NCCL: the native communicator runs on the default stream; each call returns once the
# work is queued, and `_C._synchronize()` waits for it.

def _nccl_op(op: str) -> str:
    return "sum" if op == "mean" else op


def _nccl_call(group, tensor, call, mean: bool, async_op: bool):
    """call(communicator, dense) queues the collective on a dense tensor: tensor itself, or a
    dense copy of a strided one that finishing writes back."""
    if not _is_gpu(tensor):
        raise RuntimeError(f"the nccl backend takes GPU tensors, got one on {tensor.device}")
    dense = tensor.detach() if tensor.is_contiguous() else tensor.detach().contiguous()
    _C._write_in_place(tensor, lambda: call(group.nccl, dense))

    def finish():
        _C._synchronize()
        if mean:
            values = dense.to_numpy()
            _divide(values, group.size)
            with no_grad():
                dense.copy_(_C.from_numpy(values, dense.device, False))
        if not tensor.is_contiguous():
            with no_grad():
                tensor.copy_(dense)

    work = Work(None, "nccl", finish)
    if async_op:
        return work
    work.wait()
    return None
