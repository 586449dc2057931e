"""GPU paths that used to go through the host and now run as kernels: copy_ into strided views,
the getitem backward, and reductions over an axis; each against NumPy, and without device-to-host
copies where the emulated build counts them."""

import numpy as np
import pytest

import sorvek
from helpers import host, requires_gpu
from test_gpu_step_counts import counted  # noqa: F401  (fixture)

pytestmark = requires_gpu


def values(shape, seed=0):
    return np.random.default_rng(seed).normal(size=shape).astype(np.float32)


# (name, destination view of a (5, 6) base, the same selection on a NumPy array)
VIEWS = [
    ("every other column", lambda t: t[:, ::2], lambda a: a[:, ::2]),
    ("transposed rows", lambda t: t.T[1:4], lambda a: a.T[1:4]),
    ("a column", lambda t: t[:, 3], lambda a: a[:, 3]),
    ("stepped block", lambda t: t[1:5:3, 1::2], lambda a: a[1:5:3, 1::2]),
]


@pytest.mark.parametrize("name, view, np_view", VIEWS, ids=[v[0] for v in VIEWS])
@pytest.mark.parametrize("source", ["cuda", "cuda transposed", "cpu"])
def test_copy_into_a_strided_gpu_view(counted, name, view, np_view, source):
    base = values((5, 6))
    expected = base.copy()
    shape = np_view(expected).shape
    src_values = values(shape, 1)
    np_view(expected)[...] = src_values
    t = host(base, device="cuda")
    if source == "cuda transposed":  # a strided source, gathered on the device first
        src = host(np.ascontiguousarray(src_values.T), device="cuda").T
    else:
        src = host(src_values, device=source)
    counts = counted(lambda: view(t).copy_(src))
    np.testing.assert_array_equal(t.to_numpy(), expected)  # and nothing outside the view changed
    assert counts["d2h"] == 0
    if source != "cpu":
        assert counts["h2d"] == 0


def test_copy_into_a_view_that_repeats_elements_keeps_the_last_write():
    t = host(np.zeros((1, 3)), device="cuda")
    t.expand(4, 3).copy_(host(np.arange(12).reshape(4, 3), device="cuda"))
    np.testing.assert_array_equal(t.to_numpy(), [[9, 10, 11]])


def test_copy_between_overlapping_views_of_one_gpu_tensor():
    a = np.arange(12, dtype=np.float32)
    t = host(a, device="cuda")
    t[1::2].copy_(t[0:11:2])  # reads and writes the same storage
    a[1::2] = a[0:11:2].copy()
    np.testing.assert_array_equal(t.to_numpy(), a)


# (name, basic index, on a (4, 5, 6) source)
SELECTIONS = [
    ("an integer", (2,)),
    ("a slice with a step", (slice(None), slice(1, 5, 3))),
    ("mixed", (slice(1, 4, 2), 3, slice(None, None, 2))),
    ("everything", (Ellipsis,)),
]


@pytest.mark.parametrize("name, index", SELECTIONS, ids=[s[0] for s in SELECTIONS])
def test_getitem_backward_on_the_gpu(counted, name, index):
    source = values((4, 5, 6), 2)
    x = host(source, device="cuda")
    x.requires_grad_(True)
    seed = values(source[index].shape, 3)
    out = {}

    def forward_backward():
        out["y"] = x[index]
        out["y"].backward(host(seed, device="cuda"))

    counts = counted(forward_backward)
    expected = np.zeros_like(source)
    expected[index] = seed
    np.testing.assert_array_equal(x.grad.to_numpy(), expected)
    assert counts["d2h"] == 0 and counts["h2d"] == 1  # the seed only


@pytest.mark.parametrize("index", [[0, 0, 2], [3, 1, 3, 3, 0]])
def test_getitem_backward_with_repeated_indices_adds_up(index):
    source = values((4, 3), 4)
    x = host(source, device="cuda")
    x.requires_grad_(True)
    seed = values((len(index), 3), 5)
    x[index].backward(host(seed, device="cuda"))
    expected = np.zeros_like(source)
    np.add.at(expected, index, seed)
    np.testing.assert_allclose(x.grad.to_numpy(), expected, rtol=1e-6)


# (shape, dim, launch): a long last axis, or a long axis with few outputs, gives each output a
# block (its tree holds a value and a position per thread); other axes one thread per output.
MAX_CASES = [
    ((3, 1000), 1, (3, 256, 256 * 8)),
    ((1000, 3), 0, (3, 256, 256 * 8)),
    ((2, 300, 2), 1, (4, 256, 256 * 8)),
    ((2, 257), -1, (2, 256, 256 * 8)),
    ((5, 7), 1, (1, 256, 0)),
    ((4, 2000), 0, (8, 256, 0)),
]


@pytest.mark.parametrize("shape, dim, launch", MAX_CASES)
def test_max_over_an_axis_matches_the_host_with_ties_and_nan(emulator, shape, dim, launch):
    x = np.random.default_rng(6).integers(-3, 4, size=shape).astype(np.float32)  # many ties
    first = [slice(None)] * len(shape)
    first[dim] = 0
    x[tuple(first)].flat[0] = np.nan  # a NaN at position 0 stays
    middle = list(first)
    middle[dim] = shape[dim] // 2
    x[tuple(middle)].flat[-1] = np.nan  # a later NaN never wins
    results = {}
    for device in ("cpu", "cuda"):
        t = host(x, device=device)
        t.requires_grad_(True)
        if device == "cuda":
            assert emulator.launches(lambda: t.detach().max(dim)) == [launch]
        y = t.max(dim)
        y.backward(host(np.arange(1, y.numel() + 1).reshape(y.shape), device=device))
        results[device] = (y.to_numpy(), t.grad.to_numpy())
    np.testing.assert_array_equal(results["cuda"][0], results["cpu"][0])
    np.testing.assert_array_equal(results["cuda"][1], results["cpu"][1])
    expected = np.where(np.isnan(np.take(x, 0, axis=dim)), np.nan, np.nanmax(x, axis=dim))
    np.testing.assert_array_equal(results["cuda"][0], expected)


@pytest.mark.parametrize("np_type", [np.float64, np.int32, np.int64])
def test_typed_max_over_a_long_axis(np_type):
    x = np.random.default_rng(7).integers(-1000, 1000, size=(3, 700)).astype(np_type)
    for dim in (0, 1):
        out = host(x, np_type, "cuda").max(dim)
        np.testing.assert_array_equal(out.to_numpy(), x.max(axis=dim))


# (rows, classes, blocks): a warp per row up to 32 classes (eight rows a block), a group doubling
# with the classes, a whole block per row from 129 classes on.
CE_GROUPS = [(9, 10, 2), (70, 32, 9), (5, 33, 2), (3, 200, 3), (4, 1000, 4)]


@pytest.mark.parametrize("rows, classes, blocks", CE_GROUPS)
def test_cross_entropy_gives_each_row_a_group_of_threads(emulator, rows, classes, blocks):
    rng = np.random.default_rng(rows + classes)
    logits = rng.normal(scale=3, size=(rows, classes)).astype(np.float32)
    target = rng.dirichlet(np.ones(classes), rows).astype(np.float32)
    results = {}
    for device in ("cpu", "cuda"):
        x = host(logits, device=device)
        x.requires_grad_(True)
        t = host(target, device=device)
        if device == "cuda":
            launches = emulator.launches(lambda: sorvek._cross_entropy_fused(x.detach(), t))
            assert launches == [(blocks, 256, 1024), (1, 1, 0)]
        loss = sorvek._cross_entropy_fused(x, t)
        loss.backward()
        results[device] = (loss.item(), x.grad.to_numpy())
    assert results["cuda"][0] == pytest.approx(results["cpu"][0], rel=2e-6)
    np.testing.assert_allclose(results["cuda"][1], results["cpu"][1], rtol=4e-6, atol=1e-9)
