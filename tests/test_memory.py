"""Memory over long runs and failed operations: a loop of representative operations and
training steps keeps the process's resident memory, the GPU's live allocations and the block
cache's allocations flat after warm-up; an operation that fails part-way (a bad shape found after
a copy, an injected allocation or launch failure inside a backward pass) leaves the allocator as
it was."""

import numpy as np
import pytest

import sorvek
from helpers import EMULATOR_LIBRARY, SANITIZED, Emulator, host


def resident_bytes():
    """The process's resident memory; constant under the sanitizer build, whose allocator holds
    freed memory back in quarantine (there the allocation counters still apply)."""
    if SANITIZED:
        return 0
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def live_allocations(device):
    return Emulator(EMULATOR_LIBRARY).live_allocations() if device == "cuda" else 0


def operations(device):
    """One round of representative operations on fresh tensors of every dtype, with autograd
    steps and caught errors among them; returns a value so nothing is optimised away."""
    rng = np.random.default_rng(0)
    x = host(rng.normal(size=(16, 12)), device=device)
    w = sorvek.from_numpy(rng.normal(size=(12, 8)).astype(np.float32), device, True)
    ints = host(rng.integers(-9, 9, (16, 12)), np.int64, device)
    doubles = host(rng.normal(size=(16, 12)), np.float64, device)
    total = 0.0
    # views, indexing, copies and transfers
    v = x[2:10:2, ::-3].T
    total += float(v.contiguous().sum().item()) + len(list(x[0]))
    x[1:4].copy_(x[5:8])
    x.copy_(x.T.contiguous().T)
    total += float(np.asarray(x.to("cpu")).sum()) + sorvek.from_numpy(x.to_numpy(), device).size
    total += float((ints[::2].contiguous() * 3 - 7).sum().to_numpy()[0] + (doubles / 2.5).sum(1).to_numpy()[0])
    # arithmetic, unary, reductions, products
    y = ((x @ w).relu() + 1.0).exp().log().tanh().sigmoid()
    total += float(y.sum().item()) + float(x.max(1).sum().item())
    total += float((ints @ ints.T.contiguous()).to_numpy()[0, 0] + (doubles.abs().sqrt()).sum().to_numpy()[0])
    # training steps: a loss through every kind of node, and x * x, whose gradient is computed
    # from x (recorded, it would hold x through its own node)
    loss = sorvek._cross_entropy_fused((x @ w).tanh() @ w.T.contiguous(), host(np.eye(12)[rng.integers(0, 12, 16)], device=device))
    loss.backward()
    (w * w).sum().backward()
    (w[1:5, ::2].reshape([-1]) * 2.0).sum().backward()
    w.zero_grad()
    # operations that fail part-way, after the contiguity step has copied an operand
    for failing in (lambda: x.T @ w, lambda: x.T + host(np.ones(5), device=device),
                    lambda: x.T.sum(7), lambda: ints / (ints * 0)):
        try:
            failing()
        except (ValueError, IndexError, RuntimeError):
            pass
    return total


@pytest.mark.parametrize("device, warm, rounds", [("cpu", 100, 1000), ("cuda", 10, 100)])
def test_a_loop_of_operations_keeps_memory_flat(device, warm, rounds):
    if device == "cuda" and not EMULATOR_LIBRARY.exists():
        pytest.skip("needs the emulated GPU build")
    for _ in range(warm):
        operations(device)
    rss, live, misses = resident_bytes(), live_allocations(device), sorvek._allocator_stats()[1]
    for _ in range(rounds):
        operations(device)
    grown = resident_bytes() - rss
    assert grown < 4 << 20, f"resident memory grew by {grown} bytes over {rounds} rounds"
    # Every GPU block comes back: float32 ones through the cache (no new cudaMalloc), the others
    # to the device.
    assert live_allocations(device) == live and sorvek._allocator_stats()[1] == misses


# ---- failures part-way through -------------------------------------------------------------------

def training_step(parameters, x, target):
    w1, w2 = parameters
    loss = sorvek._cross_entropy_fused((x @ w1).relu() @ w2, target)
    loss.backward()


@pytest.fixture
def network():
    rng = np.random.default_rng(3)
    x = host(rng.normal(size=(8, 6)), device="cuda")
    target = host(np.eye(4)[rng.integers(0, 4, 8)], device="cuda")
    w1 = sorvek.from_numpy(rng.normal(size=(6, 5)).astype(np.float32), "cuda", True)
    w2 = sorvek.from_numpy(rng.normal(size=(5, 4)).astype(np.float32), "cuda", True)
    return (w1, w2), x, target


def baseline(emulator):
    sorvek.empty_cache()
    return emulator.live_allocations()


def test_an_allocation_failure_anywhere_in_a_training_step_leaves_nothing(emulator, network):
    parameters, x, target = network
    before = baseline(emulator)
    failures = 0
    for nth in range(1, 200):
        sorvek.empty_cache()  # every block of the step is a fresh allocation
        emulator.fail_allocation(nth)
        try:
            training_step(parameters, x, target)
        except RuntimeError as error:
            assert str(error) == "Sorvek out of memory!"
            failures += 1
        else:
            emulator.clear()
            break
        finally:
            for p in parameters:
                p.zero_grad()
        assert baseline(emulator) == before, f"allocation {nth} failing left memory behind"
    assert failures > 10  # the step allocates in its forward and in its backward pass
    training_step(parameters, x, target)  # and the process keeps working
    assert all(p.grad is not None for p in parameters)


def test_a_launch_failure_in_a_backward_pass_leaves_nothing(emulator, network):
    parameters, x, target = network
    training_step(parameters, x, target)  # warm the cache with the step's sizes
    for p in parameters:
        p.zero_grad()
    before = baseline(emulator)
    loss = sorvek._cross_entropy_fused((x @ parameters[0]).relu() @ parameters[1], target)
    emulator.fail_next_launch(719)
    with pytest.raises(RuntimeError, match="^CUDA kernel launch failed: unspecified launch failure$"):
        loss.backward()
    del loss
    for p in parameters:
        p.zero_grad()
    assert baseline(emulator) == before


@pytest.mark.parametrize("failing", [
    lambda t: t.T @ t.T,  # inner sizes differ (found after nothing was copied)
    lambda t: t.T.sum(5),  # dim out of range, after the contiguity step's copy
    lambda t: t.T.relu() + t[:, :2],  # not broadcastable, after a recorded copy and relu
    lambda t: (t * 2.0).backward(),  # no gradient given for a non-scalar result
    lambda t: t[0].view([4, 4]),
], ids=["matmul", "sum", "broadcast", "backward", "view"])
def test_errors_found_part_way_leave_the_allocator_as_it_was(device, failing):
    t = sorvek.from_numpy(np.ones((3, 4), np.float32), device, True)
    with pytest.raises((ValueError, IndexError, RuntimeError)):
        failing(t)  # the first time may fill the block cache with what the copies need
    live, misses, rss = live_allocations(device), sorvek._allocator_stats()[1], resident_bytes()
    for _ in range(300):
        with pytest.raises((ValueError, IndexError, RuntimeError)):
            failing(t)
    assert live_allocations(device) == live and sorvek._allocator_stats()[1] == misses
    assert resident_bytes() - rss < 1 << 20
