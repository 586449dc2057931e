"""Sums and maxima over all elements or one axis, on every device; the GPU's launch shapes and
its failure paths."""

import math

import numpy as np
import pytest

import sorvek
from helpers import host, outputs_per_thread_count, requires_gpu


def nearest_float32_of_exact_sum(x, axis=None):
    if axis is None:
        return np.float32(math.fsum(np.ravel(x).astype(np.float64)))
    sums = np.apply_along_axis(lambda v: math.fsum(v.astype(np.float64)), axis, x)
    return sums.astype(np.float32)


def test_host_float32_sum_is_the_float_nearest_the_exact_sum():
    # A float32 accumulator would stop at 2^24 (16777216) and drift on 0.1f (1087937).
    values = np.array([16777216.0] + [1.0] * 8, np.float32)
    assert host(values).sum().to_numpy().tolist() == [16777224.0]
    assert host(values).sum().shape == [1]
    assert host(np.ones(20_000_000, np.float32)).sum().item() == 20_000_000.0
    tenths = np.full(10**7, 0.1, np.float32)
    assert host(tenths).sum().item() == nearest_float32_of_exact_sum(tenths) == 1_000_000.0
    rng = np.random.default_rng(4)
    for n in (1, 10001, 8192 * 3 + 5):  # within one block and over several
        x = rng.uniform(-1, 1, size=n).astype(np.float32)
        assert host(x).sum().item() == nearest_float32_of_exact_sum(x)
    assert np.signbit(host([-0.0]).sum().item()) == False  # noqa: E712  (0 + -0)


def test_host_float32_sums_do_not_depend_on_the_thread_count():
    script = (
        "import numpy as np, sorvek\n"
        "x = np.random.default_rng(9).standard_normal(3_000_001).astype(np.float32) * 1e4\n"
        "t = sorvek.from_numpy(x)\n"
        "m = sorvek.from_numpy(x[:3_000_000].reshape(1000, 3000))\n"
        "parts = [t.sum(), t.sum(0), m.sum(0), m.sum(1), m.T.sum(0), m.T.sum(1)]\n"
        "print(b''.join(p.to_numpy().tobytes() for p in parts).hex())\n"
    )
    assert len(outputs_per_thread_count(script)) == 1


def tree_sum(values):
    """The GPU's float32 order: passes of 512-element blocks, each thread adding elements t and
    t + 256, then a shared-memory tree slot[t] = slot[t + s] + slot[t] for s = 128 ... 1."""
    v = np.asarray(values, np.float32)
    while True:
        blocks = -(-len(v) // 512)
        padded = np.zeros(blocks * 512, np.float32)
        padded[:len(v)] = v
        slots = padded.reshape(blocks, 512)
        slots = slots[:, :256] + slots[:, 256:]
        for s in (128, 64, 32, 16, 8, 4, 2, 1):
            slots[:, :s] = slots[:, s:2 * s] + slots[:, :s]
        v = slots[:, 0]
        if blocks == 1:
            return v[0]


@requires_gpu
def test_gpu_sum_of_all_elements_follows_the_tree_order():
    # One block: 2^24 meets 1 (rounds away), then 1, then 2, then 4 of the other slots.
    values = np.array([16777216.0] + [1.0] * 8, np.float32)
    assert host(values, device="cuda").sum().to_numpy().tolist() == [16777222.0]
    assert tree_sum(values) == 16777222.0
    rng = np.random.default_rng(4)
    for n in (1, 2, 257, 512, 513, 262145):  # one, two and three passes
        x = rng.uniform(-1, 1, size=n).astype(np.float32)
        out = host(x, device="cuda").sum()
        assert out.shape == [1] and out.device == "cuda"
        assert out.item() == tree_sum(x)
        assert out.item() == pytest.approx(x.astype(np.float64).sum(), abs=1e-4)


@pytest.mark.parametrize("np_type", [np.float32, np.float64, np.int32, np.int64])
@pytest.mark.parametrize("shape", [(5,), (2, 3), (3, 1, 4), (7, 300), (300, 7), (2, 513, 3)])
def test_sum_over_each_axis(device, np_type, shape):
    x = (np.random.default_rng(5).uniform(-50, 50, size=shape)).astype(np_type)
    t = host(x, np_type, device)
    for dim in range(-len(shape), len(shape)):
        for keepdim in (False, True):
            out = t.sum(dim, keepdim=keepdim)
            expected = x.astype(np.int64 if np_type in (np.int32, np.int64) else np_type)
            if np_type == np.float32 and device == "cpu":  # accumulated in double
                expected_values = nearest_float32_of_exact_sum(x, dim % len(shape))
                if keepdim:
                    expected_values = np.expand_dims(expected_values, dim)
            elif np_type in (np.float32, np.float64):  # increasing k, one element at a time
                acc = np.zeros(np.delete(shape, dim % len(shape)), np_type)
                for k in range(shape[dim]):
                    acc = (acc + np.take(x, k, axis=dim)).astype(np_type)
                expected_values = np.expand_dims(acc, dim) if keepdim else acc
            else:
                expected_values = expected.sum(axis=dim, keepdims=keepdim)
            if expected_values.ndim == 0:
                expected_values = expected_values.reshape(1)
            assert out.shape == list(expected_values.shape) and out.device == device
            np.testing.assert_array_equal(out.to_numpy(), expected_values)


def test_sum_examples_and_types(device):
    t = host([[1, 2, 3], [4, 5, 6]], device=device)
    assert t.sum(1).to_numpy().tolist() == [6, 15]
    assert t.sum(dim=1, keepdim=True).shape == [2, 1]
    assert t.sum(-2).to_numpy().tolist() == [5, 7, 9]
    assert host([1, 2], device=device).sum(0, True).shape == [1]
    big = host([2147483647, 1], np.int32, device).sum()
    assert big.dtype == "int64" and big.to_numpy().tolist() == [2147483648]
    wrapped = host([2**63 - 1, 1], np.int64, device).sum()
    assert wrapped.to_numpy().tolist() == [-2**63]  # the 64-bit accumulator wraps
    assert host([1.5], np.float64, device).sum(0).dtype == "float64"
    with pytest.raises(Exception):
        t.sum(1.5)


@pytest.mark.parametrize("np_type", [np.float64, np.int32, np.int64])
def test_typed_sum_of_all_elements(device, np_type):
    x = np.random.default_rng(7).uniform(-1000, 1000, size=524289).astype(np_type)
    out = host(x, np_type, device).sum()
    assert out.shape == [1] and out.device == device
    if np_type == np.float64:  # the GPU's blocks add in the order they finish
        assert out.to_numpy()[0] == pytest.approx(x.sum(), abs=1e-6)
    else:
        assert out.to_numpy().tolist() == [int(x.astype(np.int64).sum())]


@pytest.mark.parametrize("np_type", [np.float32, np.float64, np.int32, np.int64])
def test_sum_of_no_elements_is_zero(device, np_type):
    rows = host(np.zeros((3, 4)), np_type, device)[3:]  # shape (0, 4), a contiguous view
    assert rows.sum().to_numpy().tolist() == [0]


@pytest.mark.parametrize("dim", [2, -3])
def test_axis_out_of_range(device, dim):
    t = host(np.zeros((2, 3)), device=device)
    with pytest.raises(IndexError, match=r"^sum\(\) dim out of range$"):
        t.sum(dim)
    with pytest.raises(IndexError, match=r"^max\(\) dim out of range$"):
        t.max(dim)


def test_contiguity_of_typed_reductions(device):
    f = host(np.arange(6).reshape(2, 3), device=device)
    assert f.T.sum(0).to_numpy().tolist() == [3, 12]  # float32 copies first
    i = host(np.arange(6).reshape(2, 3), np.int32, device)
    message = r"^sum\(\) requires a contiguous tensor. Call .contiguous\(\) first.$"
    with pytest.raises(ValueError, match=message):
        i.T.sum(0)
    with pytest.raises(ValueError, match=message):
        i.T.sum()
    assert i.T.max(0).to_numpy().tolist() == [2, 5]  # max copies on both paths


def test_max_ties_and_nan(device):
    nan = float("nan")
    assert host([3, 7, 7, 1], device=device).max(0).to_numpy().tolist() == [7]
    assert host([[1, 7], [7, 2]], device=device).max(0).to_numpy().tolist() == [7, 7]
    assert np.isnan(host([nan, 5], device=device).max(0).item())
    assert host([5, nan], device=device).max(0).item() == 5
    x = np.random.default_rng(6).integers(-5, 5, size=(4, 300, 3)).astype(np.int64)
    for dim in range(3):
        for np_type in (np.int32, np.int64, np.float64):
            out = host(x, np_type, device).max(dim)
            assert out.dtype == np.dtype(np_type).name
            np.testing.assert_array_equal(out.to_numpy(), x.max(axis=dim).astype(np_type))
        np.testing.assert_array_equal(host(x, np.float32, device).max(dim, keepdim=True).to_numpy(),
                                      x.max(axis=dim, keepdims=True).astype(np.float32))


def test_max_of_an_empty_axis_is_refused(device):
    empty = host(np.zeros((3, 4)), device=device)[:, 4:]  # shape (3, 0), contiguous after the copy
    with pytest.raises((ValueError, RuntimeError)):
        empty.max(1)
    for np_type in (np.float32, np.int32):
        rows = host(np.zeros((3, 4)), np_type, device)[3:]  # shape (0, 4), a contiguous view
        with pytest.raises(ValueError, match=r"^max\(\): cannot reduce an empty dimension$"):
            rows.max(0)


# ---- GPU launch shapes and failure paths ------------------------------------------------------

SUM_SHARED, TYPED_SHARED = 1024, 2048  # one float, or one 8-byte accumulator, per thread


@requires_gpu
@pytest.mark.parametrize("n, grids", [(1, [1]), (512, [1]), (513, [2, 1]), (262145, [513, 2, 1])])
def test_float32_sum_passes(emulator, n, grids):
    x = host(np.ones(n), device="cuda")
    assert emulator.launches(x.sum) == [(g, 256, SUM_SHARED) for g in grids]


@requires_gpu
@pytest.mark.parametrize("np_type", [np.float64, np.int32, np.int64])
@pytest.mark.parametrize("n, grid", [(1, 1), (513, 2), (524288, 1024), (524289, 1024)])
def test_typed_sum_grid_is_capped(emulator, np_type, n, grid):
    x = host(np.ones(n), np_type, "cuda")
    assert emulator.launches(x.sum) == [(grid, 256, TYPED_SHARED)]
    assert x.sum().to_numpy().tolist() == [n]


@requires_gpu
@pytest.mark.parametrize("np_type, cap", [(np.float32, None), (np.int64, 4096), (np.float64, 4096)])
def test_axis_grids(emulator, np_type, cap):
    """One thread per output position; the typed kernels stride over what their cap leaves."""
    x = host(np.ones((2, 1048577)), np_type, "cuda")
    expected = 4097 if cap is None else cap
    assert emulator.launches(lambda: x.sum(0)) == [(expected, 256, 0)]
    assert emulator.launches(lambda: x.max(0)) == [(expected, 256, 0)]
    out = x.sum(0).to_numpy()
    assert out.shape == (1048577,) and (out == 2).all()
    assert (x.max(0).to_numpy() == 1).all()


def fails(op, message):
    with pytest.raises(RuntimeError, match=message):
        op()


X513 = np.random.default_rng(11).normal(size=513)

# Each operation with its number of device allocations from empty caches: its result, scratch
# buffers (partial sums, positions), and nothing once the caches hold them.
FAULT_CASES = [
    ("sum float32", np.float32, lambda x: x.sum(), 3),
    ("sum int32", np.int32, lambda x: x.sum(), 1),
    ("sum axis float32", np.float32, lambda x: x.reshape([27, 19]).sum(1), 1),
    ("sum axis int64", np.int64, lambda x: x.reshape([27, 19]).sum(0), 1),
    ("max float32", np.float32, lambda x: x.reshape([27, 19]).max(1), 1),
    ("max float32 positions", np.float32,
     lambda x: x.detach().requires_grad_(True).reshape([27, 19]).max(1), 2),
    ("max float64", np.float64, lambda x: x.reshape([27, 19]).max(0), 1),
]


def check_faults(emulator, op, allocations):
    """After a warm-up run op allocates nothing (its blocks come from the caches). From empty
    caches each of its `allocations` device allocations fails in turn with the exact message
    before anything launches and leaks nothing; then its first checked launch fails likewise;
    op keeps working."""
    expected = op().to_numpy()  # warms the caches
    emulator.fail_allocation(1)
    np.testing.assert_array_equal(op().to_numpy(), expected)  # never reaches an allocation
    emulator.clear()
    sorvek.empty_cache()
    live = emulator.live_allocations()
    for nth in range(1, allocations + 1):
        sorvek.empty_cache()
        emulator.fail_allocation(nth)
        assert emulator.launches(lambda: fails(op, "^Sorvek out of memory!$")) == []
        sorvek.empty_cache()
        assert emulator.live_allocations() == live
    emulator.fail_allocation(allocations + 1)  # the count is exact: this one is never reached
    np.testing.assert_array_equal(op().to_numpy(), expected)
    emulator.clear()
    emulator.fail_next_launch(719)
    fails(op, "^CUDA kernel launch failed: unspecified launch failure$")
    sorvek.empty_cache()
    assert emulator.live_allocations() == live
    np.testing.assert_array_equal(op().to_numpy(), expected)
    sorvek.empty_cache()
    assert emulator.live_allocations() == live


@requires_gpu
@pytest.mark.parametrize("name, np_type, op, allocations", FAULT_CASES, ids=[c[0] for c in FAULT_CASES])
def test_gpu_reduction_faults(emulator, name, np_type, op, allocations):
    x = host(X513 * 100, np_type, "cuda")
    check_faults(emulator, lambda: op(x), allocations)
