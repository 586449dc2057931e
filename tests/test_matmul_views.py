"""Matrix products of views: transposes and row or column slices are read in place through the
GEMM transpose flags and leading dimensions, batch dimensions through any strides; other
layouts are copied. Values against NumPy on both devices, and on the emulated GPU the
allocations and cuBLAS calls that show no copy and one batched call."""

import ctypes

import numpy as np
import pytest

import sorvek
from helpers import EMULATOR_LIBRARY, host, requires_gpu

TYPES = [np.float32, np.float64, np.int32, np.int64]

# name: (operand shapes of the storage, (a, b) -> the views multiplied). Every view holds
# distinct values, so a wrong stride or offset shows in the product.
VIEWS = {
    "a transposed": (((4, 3), (4, 5)), lambda a, b: (a.T, b)),
    "b transposed": (((3, 4), (5, 4)), lambda a, b: (a, b.T)),
    "both transposed": (((4, 3), (5, 4)), lambda a, b: (a.T, b.T)),
    "column slice, wider rows": (((3, 7), (4, 5)), lambda a, b: (a[:, 1:5], b)),
    "row slice of a transpose": (((7, 3), (4, 5)), lambda a, b: (a[2:6].T, b)),
    "every other row": (((6, 4), (8, 5)), lambda a, b: (a[::2], b[::2])),
    "single row and column": (((1, 4), (4, 9)), lambda a, b: (a, b[:, 3:4])),
    "row vector of a transpose": (((4, 3), (4, 5)), lambda a, b: (a[:, 1:2].T, b)),
    # No unit stride in the last two dimensions: a copy.
    "every other column": (((3, 8), (4, 5)), lambda a, b: (a[:, ::2], b)),
    "reversed columns": (((3, 4), (4, 5)), lambda a, b: (a[:, ::-1], b[::-1])),
    # Batch strides: permuted, sliced with a step, reversed, broadcast against a matrix.
    "permuted batch": (((3, 2, 4, 5), (2, 3, 5, 6)),
                       lambda a, b: (swap(a, 0, 1), b)),
    "batch slice with a step": (((5, 3, 4), (3, 4, 2)), lambda a, b: (a[::2], b)),
    "reversed batch": (((3, 3, 4), (3, 4, 2)), lambda a, b: (a[::-1], b)),
    "batch of transposes times matrix": (((2, 3, 4, 3), (5, 4)),
                                         lambda a, b: (swap(a, 2, 3), b.T)),
    "matrix times batch of transposes": (((3, 4), (2, 5, 4)),
                                         lambda a, b: (a, swap(b, 1, 2))),
    "broadcast batch dimensions": (((2, 1, 3, 4), (1, 3, 2, 4)),
                                   lambda a, b: (a, swap(b, 2, 3))),
}


def swap(t, i, j):
    """t with dimensions i and j swapped, for tensors and arrays alike."""
    return t.transpose(i, j) if isinstance(t, sorvek.Tensor) else np.swapaxes(t, i, j)


def storage(shape, np_type, seed):
    values = np.random.default_rng(seed).permutation(int(np.prod(shape))) - 20
    return values.reshape(shape).astype(np_type)


@pytest.mark.parametrize("np_type", TYPES)
@pytest.mark.parametrize("name", VIEWS)
def test_views_match_numpy(device, name, np_type):
    shapes, make = VIEWS[name]
    arrays = [storage(shape, np_type, i) for i, shape in enumerate(shapes)]
    x, y = make(*(host(a, np_type, device) for a in arrays))
    expected = np.matmul(*make(*arrays))
    out = x @ y
    assert out.is_contiguous() and out.device == device
    if np.issubdtype(np_type, np.integer):
        np.testing.assert_array_equal(out.to_numpy(), expected)
    else:
        np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-6)


@pytest.mark.parametrize("name", ["a transposed", "both transposed", "column slice, wider rows",
                                  "permuted batch", "broadcast batch dimensions"])
def test_gradients_of_views(device, name):
    shapes, make = VIEWS[name]
    arrays = [storage(shape, np.float64, i) / 10 for i, shape in enumerate(shapes)]
    leaves = [sorvek.from_numpy(a.astype(np.float32), device, True) for a in arrays]
    x, y = make(*leaves)
    weights = np.random.default_rng(7).uniform(0.5, 1.5, (x @ y).shape)
    (x @ y).backward(host(weights, np.float32, device))
    # d/dx sum(w * (x @ y)) = w @ y^T and x^T @ w, carried back through the views by NumPy.
    for i, leaf in enumerate(leaves):
        def loss(v, i=i):
            values = list(arrays)
            values[i] = v
            return (weights * np.matmul(*make(*values))).sum()
        h, base = 1e-6, arrays[i]
        numeric = np.zeros_like(base)
        for index in np.ndindex(base.shape):
            up, down = base.copy(), base.copy()
            up[index] += h
            down[index] -= h
            numeric[index] = (loss(up) - loss(down)) / (2 * h)
        np.testing.assert_allclose(leaf.grad.to_numpy(), numeric, rtol=1e-4, atol=1e-4)


def test_write_to_a_viewed_operand_after_recording_is_caught(device):
    x = sorvek.from_numpy(np.ones((3, 2), np.float32), device, True)
    w = x * 2
    out = (w.T @ w).sum()
    w.copy_(host(np.zeros((3, 2)), np.float32, device))
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        out.backward()


@pytest.mark.parametrize("make, error, message", [
    (lambda a: a[:, :3] @ a.T, ValueError, "^Shape mismatch: inner dimensions must match for matmul$"),
    (lambda a: a[0] @ a.T, ValueError, "^matmul requires tensors with at least 2 dimensions$"),
    (lambda a: a.T @ host(np.ones((3, 2)), np.float64, a.device), RuntimeError,
     "does not yet support dtype 'float64'"),
])
def test_errors_of_views(device, make, error, message):
    with pytest.raises(error, match=message):
        make(host(np.ones((3, 4)), np.float32, device))


# ---- what the emulated GPU sees ----------------------------------------------------------------

class Calls:
    """The emulator's count of calls of one library function."""

    def __init__(self):
        if not EMULATOR_LIBRARY.exists():
            pytest.skip("needs the emulated GPU build")
        self.lib = ctypes.CDLL(str(EMULATOR_LIBRARY))
        self.lib.gpuemu_call_count.restype = ctypes.c_long
        self.lib.gpuemu_call_count.argtypes = [ctypes.c_char_p]

    def __call__(self, function):
        return self.lib.gpuemu_call_count(function.encode())


def acquisitions(action):
    """GPU blocks (cached or new) that `action` takes."""
    before = sum(sorvek._allocator_stats())
    action()
    return sum(sorvek._allocator_stats()) - before


# name: (a, b) -> the views, and the blocks a product takes: 1 for the result alone.
GPU_LAYOUTS = {
    "dense": (lambda a, b: (a, b), 1),
    "b transposed": (lambda a, b: (a, b.T), 1),
    "a transposed": (lambda a, b: (a.T, b), 1),
    "column slices": (lambda a, b: (a[:, :6], b[:6, 1:]), 1),
    "copied: every other column": (lambda a, b: (a[:, ::2], b[:4]), 2),
}


@requires_gpu
@pytest.mark.parametrize("name", GPU_LAYOUTS)
def test_views_take_no_copy_on_the_gpu(name):
    make, blocks = GPU_LAYOUTS[name]
    a, b = (host(storage((8, 8), np.float32, i), device="cuda") for i in range(2))
    x, y = make(a, b)
    assert acquisitions(lambda: x @ y) == blocks


@requires_gpu
@pytest.mark.parametrize("make, grad_of", [
    (lambda a, b: a @ b, 0), (lambda a, b: a @ b, 1), (lambda a, b: a @ b.T, 0),
    (lambda a, b: a.T @ b, 1),
], ids=["dense a", "dense b", "b transposed", "a transposed"])
def test_backward_multiplies_by_transposes_without_copies(make, grad_of):
    # The gradient of one operand is one product with the other operand's transpose, read in
    # place: the gradient is the only block it takes. (The operand that gets the gradient is a
    # leaf, not a view, whose own backward would add its copy.)
    a, b = (sorvek.from_numpy(storage((8, 8), np.float32, i), "cuda", i == grad_of)
            for i in range(2))
    out = make(a, b)
    g = host(np.ones((8, 8)), np.float32, "cuda")
    assert acquisitions(lambda: out.backward(g)) == 1


@pytest.mark.parametrize("np_type, function", [(np.float32, "cublasSgemmStridedBatched"),
                                               (np.float64, "cublasDgemmStridedBatched")])
@pytest.mark.parametrize("make", [
    lambda a, b: (a, b),
    lambda a, b: (swap(a, 1, 2), b[0].T),  # a broadcast matrix: batch step 0
    lambda a, b: (a[::2], swap(b[::2], 1, 2)),
    lambda a, b: (a.reshape([2, 3, 5, 5]), swap(b[:1], 1, 2)),
], ids=["dense", "transposes against a matrix", "sliced batches", "broadcast batch"])
def test_a_batched_float_product_is_one_call(np_type, function, make):
    calls = Calls()
    a, b = (host(storage((6, 5, 5), np_type, i), np_type, "cuda") for i in range(2))
    x, y = make(a, b)
    before = calls(function)
    out = x @ y
    assert calls(function) - before == 1
    expected = np.matmul(*make(*(storage((6, 5, 5), np_type, i) for i in range(2))))
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-6)


@requires_gpu
def test_batches_that_do_not_merge_are_still_right():
    # a's batches vary along the first dimension, b's along the second: no single step serves
    # both, so the product goes in runs.
    a = storage((2, 1, 3, 4), np.float32, 0)
    b = storage((1, 3, 4, 2), np.float32, 1)
    out = host(a, device="cuda") @ host(b, device="cuda")
    np.testing.assert_allclose(out.to_numpy(), np.matmul(a, b), rtol=1e-6)
