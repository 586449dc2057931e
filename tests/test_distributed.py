"""sorvek.distributed, DistributedDataParallel and DistributedSampler. The collectives and DDP
run in 2 and 3 processes started by mpirun over the loopback interface (tests/distributed/);
the sampler runs here, with its rank and world size given."""

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest

import sorvek
from sorvek.utils.data import DataLoader, DistributedSampler, TensorDataset

sys.path.insert(0, str(Path(__file__).resolve().parent / "distributed"))
from launch import MPIRUN, launch  # noqa: E402

needs_mpi = pytest.mark.skipif(MPIRUN is None or importlib.util.find_spec("mpi4py") is None,
                               reason="needs mpirun and mpi4py (scripts/setup.sh installs them)")
# NCCL needs a device: the emulated build has both, the real build here has no GPU.
HAS_NCCL = hasattr(sorvek._C, "_NcclCommunicator") and sorvek.is_available()


def assert_ran(result, n):
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    # mpirun may interleave the ranks' lines ("okok\n\n").
    assert result.stdout.count("ok") == n, result.stdout + result.stderr


@needs_mpi
@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("backend", [
    "mpi",
    pytest.param("nccl", marks=pytest.mark.skipif(not HAS_NCCL, reason="needs NCCL and a GPU")),
])
def test_collectives_every_dtype(backend, n):
    assert_ran(launch(n, "worker_collectives.py", backend), n)


@needs_mpi
@pytest.mark.parametrize("backend,n,device", [
    ("mpi", 2, "cpu"), ("mpi", 3, "cpu"), ("mpi", 2, "cuda"), ("nccl", 2, "cuda"),
])
def test_ddp_matches_one_process_on_the_whole_batch(backend, n, device):
    if device == "cuda" and not sorvek.is_available():
        pytest.skip("no GPU in this build")
    if backend == "nccl" and not HAS_NCCL:
        pytest.skip("needs NCCL and a GPU")
    assert_ran(launch(n, "worker_ddp.py", backend, device), n)


@needs_mpi
@pytest.mark.parametrize("mode,message", [
    ("raise", "ValueError: rank 1 gives up"),
    ("die", "exited on signal 9"),
    ("silent", "waited more than 5 s"),
])
def test_a_failing_rank_ends_the_job(mode, message):
    result = launch(2, "worker_failure.py", mode, timeout=60)
    assert result.returncode not in (0, None), "the job must end with an error, not hang"
    assert message in result.stderr
    assert "unreachable" not in result.stdout


def test_collectives_need_init():
    import sorvek.distributed as dist
    assert not dist.is_initialized()
    with pytest.raises(RuntimeError, match="has not been initialized"):
        dist.all_reduce(sorvek.ones(2))


@pytest.mark.parametrize("size,replicas,drop_last", [
    (10, 3, False), (10, 3, True), (9, 3, False), (2, 3, False), (2, 3, True), (7, 1, False),
    (0, 2, False),
])
@pytest.mark.parametrize("shuffle", [False, True])
def test_sampler_shards(size, replicas, drop_last, shuffle):
    dataset = list(range(size))
    shards = [list(DistributedSampler(dataset, replicas, r, shuffle=shuffle, drop_last=drop_last))
              for r in range(replicas)]
    lengths = {len(s) for s in shards}
    assert len(lengths) == 1 and lengths == {len(DistributedSampler(dataset, replicas, 0,
                                                                    drop_last=drop_last))}
    everything = [i for s in shards for i in s]
    if drop_last:
        # Disjoint, and only the uneven tail is missing.
        assert len(set(everything)) == len(everything) == size // replicas * replicas
    else:
        # Covers the data; only the padding repeats indices.
        assert set(everything) == set(range(size))
        assert len(everything) == -(-size // replicas) * replicas


def test_sampler_epochs_reshuffle_the_same_way_on_every_rank():
    dataset = list(range(50))
    samplers = [DistributedSampler(dataset, 2, r, seed=7) for r in range(2)]
    orders = []
    for epoch in range(3):
        for s in samplers:
            s.set_epoch(epoch)
        shards = [list(s) for s in samplers]
        assert sorted(shards[0] + shards[1]) == list(range(50))
        assert shards[0] == list(samplers[0])  # one epoch, one order
        orders.append(shards[0])
    assert orders[0] != orders[1] != orders[2]


def test_data_loaders_over_samplers_split_each_epoch():
    dataset = TensorDataset(sorvek.arange(11))
    samplers = [DistributedSampler(dataset, 2, r, seed=3) for r in range(2)]
    loaders = [DataLoader(dataset, batch_size=4, sampler=s) for s in samplers]
    for epoch in range(2):
        for s in samplers:
            s.set_epoch(epoch)
        seen = [[int(v) for (batch,) in loader for v in batch.tolist()] for loader in loaders]
        assert [len(x) for x in seen] == [6, 6]
        assert set(seen[0] + seen[1]) == set(range(11))  # one index padded in twice


@pytest.mark.parametrize("replicas,rank", [(2, 2), (2, -1), (0, 0)])
def test_sampler_refuses_bad_ranks(replicas, rank):
    with pytest.raises(ValueError):
        DistributedSampler(list(range(4)), replicas, rank)


def test_post_accumulate_grad_hook_sees_the_accumulated_gradient():
    w = sorvek.ones(3, requires_grad=True)
    seen = []
    handle = w.register_post_accumulate_grad_hook(lambda t: seen.append(t.grad.numpy()))
    (w * 2).sum().backward()
    (w * 3).sum().backward()
    handle.remove()
    (w * 4).sum().backward()
    np.testing.assert_array_equal(np.array(seen), [[2, 2, 2], [5, 5, 5]])
    with pytest.raises(RuntimeError, match="non-leaf"):
        (w * 2).register_post_accumulate_grad_hook(print)
    with pytest.raises(RuntimeError, match="doesn't require gradient"):
        sorvek.ones(2).register_post_accumulate_grad_hook(print)
