"""The creation helpers beside tensor/zeros/full: linspace, eye, arange with float steps,
full_like and empty, and the seeded random permutations and multinomial draws, on every device."""

import numpy as np
import pytest

import sorvek
from helpers import DEVICES

pytestmark = pytest.mark.parametrize("device", DEVICES)

# ---- ranges ------------------------------------------------------------------------------------

# (arguments, keyword arguments, NumPy dtype of the result, expected values)
RANGE_CASES = [
    (sorvek.linspace, (0, 1, 5), {}, np.float32, [0, 0.25, 0.5, 0.75, 1]),
    (sorvek.linspace, (1, 0, 3), {"dtype": "float64"}, np.float64, [1, 0.5, 0]),
    (sorvek.linspace, (-3, 5, 1), {}, np.float32, [-3]),
    (sorvek.linspace, (2, 2, 3), {}, np.float32, [2, 2, 2]),
    (sorvek.linspace, (-1, 1, 5), {"dtype": sorvek.int64}, np.int64, [-1, 0, 0, 0, 1]),
    (sorvek.arange, (0, 1, 0.25), {}, np.float64, [0, 0.25, 0.5, 0.75]),
    (sorvek.arange, (1, 0, -0.25), {"dtype": "float32"}, np.float32, [1, 0.75, 0.5, 0.25]),
    (sorvek.arange, (0.5, 3), {}, np.float64, [0.5, 1.5, 2.5]),
    # Computed in float64 and truncated: NumPy's integer arange would give [0, 0, 0, 0].
    (sorvek.arange, (0, 2, 0.5), {"dtype": sorvek.int64}, np.int64, [0, 0, 1, 1]),
    (sorvek.arange, (-1.5, 1, 0.5), {"dtype": "int32"}, np.int32, [-1, -1, 0, 0, 0]),
    (sorvek.arange, (5,), {}, np.int64, [0, 1, 2, 3, 4]),
    (sorvek.arange, (10, 1, -3), {}, np.int64, [10, 7, 4]),
    (sorvek.arange, (2**53, 2**53 + 3), {}, np.int64, [2**53, 2**53 + 1, 2**53 + 2]),
]


@pytest.mark.parametrize("make, args, kwargs, np_type, expected", RANGE_CASES)
def test_ranges(device, make, args, kwargs, np_type, expected):
    t = make(*args, device=device, **kwargs)
    assert t.device == device and t.numpy().dtype == np_type
    np.testing.assert_array_equal(t.numpy(), np.asarray(expected, np_type))


def test_float_steps_give_the_count_of_the_exact_quotient(device):
    # 0.1 is not exact in binary; the count is ceil((stop - start) / step) as PyTorch takes it.
    assert sorvek.arange(0, 1, 0.1, device=device).shape == [10]
    assert sorvek.arange(0, 0.3, 0.1, device=device).shape == [3]
    np.testing.assert_allclose(sorvek.arange(1, 2.5, 0.5, device=device).numpy(), [1, 1.5, 2])


@pytest.mark.parametrize("call, error, message", [
    (lambda d: sorvek.arange(0, 1, 0, device=d), ValueError, "^arange\\(\\): step must be nonzero$"),
    (lambda d: sorvek.arange(0, float("inf"), device=d), ValueError, "must be finite"),
    (lambda d: sorvek.arange(1, 0, 0.5, device=d), ValueError, "dimensions must be positive"),
    (lambda d: sorvek.arange(0, "3", device=d), TypeError, "are numbers"),
    (lambda d: sorvek.arange(0, 2**31, device=d), ValueError, "more than 2147483647 elements"),
    (lambda d: sorvek.arange(2**63 - 2, 2**63 + 1, device=d), ValueError, "range of int64"),
    (lambda d: sorvek.linspace(0, 1, -1, device=d), ValueError, "must be non-negative"),
    (lambda d: sorvek.linspace(0, 1, 0, device=d), ValueError, "dimensions must be positive"),
    (lambda d: sorvek.linspace(0, 1, 2.0, device=d), TypeError, "steps is an int"),
])
def test_range_errors(device, call, error, message):
    with pytest.raises(error, match=message):
        call(device)


# ---- eye, full_like, empty ---------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, np_type", [
    ((3,), {}, np.float32), ((2, 4), {}, np.float32), ((4, 2), {"dtype": "int32"}, np.int32),
    ((1,), {"dtype": sorvek.float64}, np.float64)])
def test_eye(device, args, kwargs, np_type):
    t = sorvek.eye(*args, device=device, **kwargs)
    assert t.device == device and t.numpy().dtype == np_type
    np.testing.assert_array_equal(t.numpy(), np.eye(*args))


@pytest.mark.parametrize("args", [(0,), (-1,), (2, 0)])
def test_eye_refuses_empty_shapes(device, args):
    with pytest.raises(ValueError, match="dimensions must be positive"):
        sorvek.eye(*args, device=device)


def test_full_like_takes_shape_dtype_and_device_unless_given(device):
    t = sorvek.zeros(2, 3, dtype="int32", device=device)
    same = sorvek.full_like(t, 7)
    assert (same.shape, same.dtype, same.device) == ([2, 3], "int32", device)
    assert same.tolist() == [[7] * 3] * 2
    floats = sorvek.full_like(t, 0.5, dtype="float64", device="cpu", requires_grad=True)
    assert (floats.dtype, floats.device, floats.requires_grad) == ("float64", "cpu", True)
    assert floats.tolist() == [[0.5] * 3] * 2
    with pytest.raises(ValueError, match="out of the range of int32"):
        sorvek.full_like(t, 2**40)


def test_empty(device):
    t = sorvek.empty(2, 3, dtype="int64", device=device)
    assert (t.shape, t.dtype, t.device, t.is_contiguous()) == ([2, 3], "int64", device, True)
    assert sorvek.empty((4,), device=device, requires_grad=True).requires_grad
    with pytest.raises(ValueError, match="dimensions must be positive"):
        sorvek.empty(2, 0, device=device)
    with pytest.raises(ValueError, match="unsupported dtype"):
        sorvek.empty(2, dtype="float16", device=device)


# ---- randperm ----------------------------------------------------------------------------------

@pytest.mark.parametrize("n, dtype", [(1, "int64"), (7, "int32"), (1000, "int64"),
                                      (9, "float32")])
def test_randperm_is_a_seeded_permutation(device, n, dtype):
    p = sorvek.randperm(n, dtype=dtype, device=device, seed=5)
    assert (p.dtype, p.device) == (dtype, device)
    assert sorted(p.tolist()) == list(range(n))
    assert p.tolist() == sorvek.randperm(n, dtype=dtype, device=device, seed=5).tolist()


def test_randperm_follows_the_package_generator(device):
    sorvek.manual_seed(11)
    first = sorvek.randperm(50, device=device).tolist()
    second = sorvek.randperm(50, device=device).tolist()
    sorvek.manual_seed(11)
    assert sorvek.randperm(50, device=device).tolist() == first
    assert first != second and first != list(range(50))


def test_randperm_positions_are_uniform(device):
    counts = np.zeros((4, 4))
    for seed in range(800):
        counts[np.arange(4), sorvek.randperm(4, device=device, seed=seed).numpy()] += 1
    assert np.abs(counts / 800 - 0.25).max() < 0.07


@pytest.mark.parametrize("n, dtype, error", [
    (0, "int64", ValueError), (-3, "int64", ValueError), (2.0, "int64", TypeError),
    (True, "int64", TypeError), (2**24 + 2, "float32", ValueError)])
def test_randperm_errors(device, n, dtype, error):
    with pytest.raises(error):  # before any draw: the float32 case would need 64 MiB
        sorvek.randperm(n, dtype=dtype, device=device)


# ---- multinomial -------------------------------------------------------------------------------

WEIGHTS = [0.0, 1.0, 3.0, 0.0, 4.0]


@pytest.mark.parametrize("replacement", [True, False])
def test_multinomial_frequencies(device, replacement):
    w = sorvek.tensor(WEIGHTS, device=device)
    if replacement:
        draws = sorvek.multinomial(w, 16000, replacement=True, seed=1).numpy()
    else:  # the first draw of each call follows the weights too
        draws = np.array([sorvek.multinomial(w, 1, seed=s).numpy()[0] for s in range(2000)])
    frequencies = np.bincount(draws, minlength=5) / len(draws)
    assert frequencies[0] == frequencies[3] == 0  # zero weights are never drawn
    np.testing.assert_allclose(frequencies, np.array(WEIGHTS) / 8, atol=0.04)


def test_multinomial_without_replacement_draws_each_category_once(device):
    w = sorvek.tensor([[1.0, 2.0, 3.0, 0.5], [5.0, 0.0, 1.0, 1.0]], "float64", device=device)
    draws = sorvek.multinomial(w, 3, seed=2)
    assert (draws.shape, draws.dtype, draws.device) == ([2, 3], "int64", device)
    for row in draws.tolist():
        assert len(set(row)) == 3
    assert 1 not in draws.tolist()[1]  # the zero weight
    # All positive categories of a row: a permutation of them.
    assert sorted(sorvek.multinomial(w[0], 4, seed=3).tolist()) == [0, 1, 2, 3]


def test_multinomial_is_seeded(device):
    w = sorvek.tensor([[1.0, 2.0, 3.0]] * 3, device=device)
    for replacement in (True, False):
        a = sorvek.multinomial(w, 3, replacement, seed=9).tolist()
        assert a == sorvek.multinomial(w, 3, replacement, seed=9).tolist()


@pytest.mark.parametrize("weights, samples, replacement, error, message", [
    ([1.0, 2.0], 3, False, ValueError, "cannot draw 3 samples from 2 categories"),
    ([1.0, 0.0, 0.0], 2, False, ValueError, "fewer than 2 categories of positive weight"),
    ([0.0, 0.0], 1, True, ValueError, "sums to zero"),
    ([1.0, -1.0], 1, True, ValueError, "finite and non-negative"),
    ([1.0, float("nan")], 1, True, ValueError, "finite and non-negative"),
    ([1.0, 2.0], 0, True, ValueError, "num_samples must be positive"),
    ([[[1.0]]], 1, True, ValueError, "1 or 2 dimensions"),
    ([1, 2], 1, True, RuntimeError, "must be float32 or float64"),
])
def test_multinomial_errors(device, weights, samples, replacement, error, message):
    with pytest.raises(error, match=message):
        sorvek.multinomial(sorvek.tensor(weights, device=device), samples, replacement)
