"""Views with a zero-length dimension (from empty slices, or a reshape of one): one rule on both
devices. An operation whose result would have a zero-length dimension raises the owning
constructor's ValueError "Tensor dimensions must be positive"; an operation whose result is not
empty gives NumPy's value (a sum of nothing is 0, an inner dimension of 0 gives zeros) or a clear
error where NumPy has no value either. Nothing reads an empty operand's memory: its data
address may lie one past the end of its base's allocation."""

import numpy as np
import pytest

from helpers import host

EMPTY_RESULT = "^Tensor dimensions must be positive$"
NP_TYPES = [np.float32, np.float64, np.int32, np.int64]


def rows(device, np_type=np.float32):
    """A (1, 5) tensor and the (0, 5) view past its only row."""
    m = host(np.arange(1, 6).reshape(1, 5), np_type, device)
    return m, m[1:]


EMPTY_RESULTS = {
    "elementwise": lambda m, e: e - e,
    "broadcast": lambda m, e: e + m,
    "broadcast right": lambda m, e: m * e,
    "scalar": lambda m, e: e * 2,
    "unary": lambda m, e: e.relu(),
    "sum keeping the empty axis": lambda m, e: e.sum(1),
    "max keeping the empty axis": lambda m, e: e.max(1),
    "strided copy": lambda m, e: e.T.contiguous(),
    "matmul rows": lambda m, e: e @ m.T.contiguous(),
    "matmul batch": lambda m, e: e.reshape([-1, 1, 5]) @ m.T.contiguous(),
    "matmul batch right": lambda m, e: m.reshape([1, 1, 5]) @ e.reshape([-1, 5, 1]),
}


@pytest.mark.parametrize("np_type", NP_TYPES)
@pytest.mark.parametrize("name", EMPTY_RESULTS)
def test_empty_results_raise_the_constructor_error(device, np_type, name):
    if name.startswith("broadcast") and np_type != np.float32:
        pytest.skip("only float32 broadcasts")
    m, e = rows(device, np_type)
    with pytest.raises(ValueError, match=EMPTY_RESULT):
        EMPTY_RESULTS[name](m, e)


@pytest.mark.parametrize("np_type", NP_TYPES)
def test_results_that_are_not_empty_match_numpy(device, np_type):
    m, e = rows(device, np_type)
    a = np.zeros((0, 5), np_type)
    np.testing.assert_array_equal(e.sum().to_numpy(), [a.sum()])
    np.testing.assert_array_equal(e.sum(0).to_numpy(), a.sum(0))
    np.testing.assert_array_equal(e.sum(0, keepdim=True).to_numpy(), a.sum(0, keepdims=True))
    # An inner dimension of 0: zeros of the outer shape, batched or not.
    left, right = e.reshape([5, -1]), e.reshape([-1, 5])
    np.testing.assert_array_equal((left @ right).to_numpy(), np.zeros((5, 5), np_type))
    batched = (e.reshape([1, 5, -1]) @ e.reshape([1, -1, 5])).to_numpy()
    np.testing.assert_array_equal(batched, np.zeros((1, 5, 5), np_type))
    assert e.to_numpy().shape == (0, 5) and len(e) == 0 and e.size == 0
    e.copy_(e)  # nothing to copy
    with pytest.raises(ValueError, match=r"^max\(\): cannot reduce an empty dimension$"):
        e.max(0)


def test_gradients_through_an_empty_view_raise_the_constructor_error(device):
    p = host(np.ones((1, 3)), device=device)
    p.requires_grad = True
    for loss in (lambda: p[1:].sum(), lambda: p[1:].sum(0).sum()):
        with pytest.raises(ValueError, match=EMPTY_RESULT):
            loss().backward()
    assert p.grad is None
