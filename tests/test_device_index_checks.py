"""Index checks on the GPU: index_select with a GPU index and cross-entropy against GPU class
indices check their indices in the kernel, never read out of bounds, and raise at the next call
that waits for the device (as CUDA reports device-side asserts); with good indices they agree
with the host."""

import numpy as np
import pytest

import sorvek
from helpers import host, requires_gpu
from sorvek.nn import functional as F

pytestmark = requires_gpu

LATE = r" \(on cuda, reported at the next synchronisation\)$"


def bad_lookup():
    """A GPU lookup whose index 7 is out of range for 5 rows; nothing is raised yet."""
    weight = host(np.arange(15).reshape(5, 3), device="cuda")
    return weight.index_select(0, host([1, 7, 2], np.int64, "cuda"))


# Every call that waits for the device anyway reports the error.
SYNCHRONISING = [
    ("item", lambda t: t.sum().item()),
    ("to_numpy", lambda t: t.to_numpy()),
    ("tolist", lambda t: t.tolist()),
    ("to cpu", lambda t: t.to("cpu")),
    ("str", str),
    ("synchronize", lambda t: sorvek._synchronize()),
    ("empty_cache", lambda t: sorvek.empty_cache()),
]


@pytest.mark.parametrize("name, synchronise", SYNCHRONISING, ids=[s[0] for s in SYNCHRONISING])
def test_a_bad_gpu_index_is_reported_once_at_the_next_synchronisation(name, synchronise):
    rows = bad_lookup()
    later = rows * 2.0  # queued work goes on; the error waits for a synchronisation
    with pytest.raises(RuntimeError, match=r"^index_select\(\): index 7 is out of bounds for "
                                           r"dimension 0 with size 5" + LATE):
        synchronise(later)
    # Reported once: the word is cleared, and later work runs and reads normally.
    sorvek._synchronize()
    np.testing.assert_array_equal(host([[3.0]], device="cuda").to_numpy(), [[3.0]])


@pytest.mark.parametrize("shape, dim, index, dtype, wrap", [
    ((6, 4), 0, [5, 0, 5, 2, 5], np.int64, False),  # repeated rows add their gradients in order
    ((3, 5, 2), 1, [4, 0, 0], np.int32, False),
    ((6, 4), 0, [-1, -6, 3, -1], np.int64, True),  # indexing counts negatives from the end
])
def test_gpu_index_select_agrees_with_the_host(shape, dim, index, dtype, wrap):
    rng = np.random.default_rng(len(index))
    values = rng.normal(size=shape).astype(np.float32)
    out_shape = list(shape)
    out_shape[dim] = len(index)
    seed = rng.normal(size=out_shape).astype(np.float32)
    results = {}
    for device in ("cpu", "cuda"):
        t = sorvek.from_numpy(values, device, True)
        idx = host(np.array(index, dtype=dtype).reshape(-1), dtype, device)
        out = t[idx] if wrap else t.index_select(dim, idx)
        out.backward(host(seed, device=device))
        results[device] = out.to_numpy(), t.grad.to_numpy()
    np.testing.assert_array_equal(results["cuda"][0], results["cpu"][0])
    np.testing.assert_array_equal(results["cuda"][1], results["cpu"][1])


@pytest.mark.parametrize("shape, index, wrap, bad", [
    ((4, 3), [0, -5], True, -5),  # below the wrapped range
    ((4, 3), [-1], False, -1),  # index_select counts no negatives
])
def test_bad_gpu_indices_never_read_outside_the_tensor(shape, index, wrap, bad):
    t = sorvek.from_numpy(np.ones(shape, np.float32), "cuda", True)
    idx = host(index, np.int64, "cuda")
    out = t[idx] if wrap else t.index_select(0, idx)
    out.sum().backward()  # the gradient's grouping skips nothing and writes inside the tensor
    with pytest.raises(RuntimeError, match=rf"index {bad} is out of bounds for dimension 0 "
                                           rf"with size {shape[0]}" + LATE):
        sorvek._synchronize()
    assert t.grad.to_numpy().shape == shape


LOGITS = np.random.default_rng(5).normal(size=(6, 4)).astype(np.float32)
LABELS = np.array([3, 0, 1, 1, 2, 3])


@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_cross_entropy_against_gpu_class_indices_agrees_with_host_labels(dtype):
    results = []
    gpu_labels = host(LABELS, dtype, "cuda")
    for device, labels in (("cpu", LABELS), ("cuda", LABELS), ("cuda", gpu_labels)):
        logits = sorvek.from_numpy(LOGITS, device, True)
        loss = F.cross_entropy(logits, labels)
        loss.backward()
        results.append((loss.item(), logits.grad.to_numpy()))
    (host_value, host_grad), (rows_value, rows_grad), (value, grad) = results
    # The same one-hot rows as those built on the host, so the same GPU result to the bit.
    assert value == rows_value
    np.testing.assert_array_equal(grad, rows_grad)
    assert value == pytest.approx(host_value, rel=2e-6)
    np.testing.assert_allclose(grad, host_grad, rtol=4e-6, atol=1e-8)


@pytest.mark.parametrize("bad", [4, -1])
def test_a_bad_gpu_class_index_is_reported_at_the_next_synchronisation(bad):
    labels = LABELS.copy()
    labels[2] = bad
    logits = sorvek.from_numpy(LOGITS, "cuda", True)
    loss = F.cross_entropy(logits, host(labels, np.int64, "cuda"))
    loss.backward()
    with pytest.raises(RuntimeError, match=rf"^cross_entropy\(\): class index {bad} is out of "
                                           r"range for 4 classes" + LATE):
        loss.item()
    assert np.isfinite(loss.item())


def test_gpu_class_indices_of_the_wrong_shape_raise_at_once():
    logits = host(LOGITS, device="cuda")
    with pytest.raises(ValueError, match=r"target of shape \(5, 4\) does not fit logits of shape "
                                         r"\(6, 4\)"):
        F.cross_entropy(logits, host(LABELS[:5], np.int64, "cuda"))
    with pytest.raises(ValueError, match="class indices must be a 1-D sequence of ints"):
        F.cross_entropy(logits, host(LABELS.reshape(2, 3), np.int64, "cuda"))
    with pytest.raises(ValueError, match=r"class indices of shape \(2, 3\) do not fit"):
        sorvek._cross_entropy_fused(logits, host(LABELS.reshape(2, 3), np.int64, "cuda"))


@pytest.mark.parametrize("shape, dim, index", [
    ((4, 5), 1, [[4, 0, 0], [1, 1, 1], [3, 2, 0], [0, 0, 4]]),  # repeats add in order
    ((3, 4, 2), 0, [[[2, 0], [0, 0], [1, 2]]]),  # an index smaller than the source
    ((3, 4, 2), -1, np.zeros((3, 4, 1), np.int64)),
])
@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_gpu_gather_agrees_with_the_host(shape, dim, index, dtype):
    rng = np.random.default_rng(7)
    values = rng.normal(size=shape).astype(np.float32)
    index = np.asarray(index, dtype=dtype)
    seed = rng.normal(size=index.shape).astype(np.float32)
    results = {}
    for device in ("cpu", "cuda"):
        t = sorvek.from_numpy(values, device, True)
        out = t.gather(dim, host(index, dtype, device))
        out.backward(host(seed, device=device))
        results[device] = out.to_numpy(), t.grad.to_numpy()
    np.testing.assert_array_equal(results["cuda"][0], results["cpu"][0])
    np.testing.assert_array_equal(results["cuda"][1], results["cpu"][1])
    axis = dim % len(shape)
    within = values[tuple(slice(None) if d == axis else slice(0, n)
                          for d, n in enumerate(index.shape))]
    np.testing.assert_array_equal(results["cpu"][0], np.take_along_axis(within, index, axis))


@pytest.mark.parametrize("bad", [4, -1])
def test_a_bad_gpu_gather_index_is_reported_late_and_never_read(bad):
    t = sorvek.from_numpy(np.ones((3, 4), np.float32), "cuda", True)
    out = t.gather(1, host([[0, 1], [bad, 3], [2, 2]], np.int64, "cuda"))
    out.sum().backward()
    with pytest.raises(RuntimeError, match=rf"^gather\(\): index {bad} is out of bounds for "
                                           r"dimension 1 with size 4" + LATE):
        t.grad.to_numpy()
    # Shapes are checked at once, without reading the index.
    with pytest.raises(ValueError, match="does not fit"):
        t.gather(1, host(np.zeros((4, 1)), np.int64, "cuda"))
