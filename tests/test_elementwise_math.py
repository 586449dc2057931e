"""Elementwise math beyond what the operation table checks: integer powers, the edges of pow's
and the bounds' gradients, NaN, the dtypes each function refuses, and the functional names."""

import numpy as np
import pytest

import sorvek
from sorvek.nn import functional as F


def tensor(values, device="cpu", dtype=np.float32, requires_grad=False):
    return sorvek.from_numpy(np.asarray(values, dtype=dtype), device, requires_grad)


def grad_of(fn, values, device):
    x = tensor(values, device, requires_grad=True)
    fn(x).sum().backward()
    return x.grad.to_numpy()


# ---- pow ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_integer_powers_are_exact_and_wrap(device, dtype):
    base = tensor([3, -2, 1, -1, 0, 7], device, dtype)
    exponent = tensor([4, 3, -5, -3, 0, -2], device, dtype)
    # A negative exponent gives 1 / base truncated toward zero.
    np.testing.assert_array_equal((base ** exponent).to_numpy(), [81, -8, 1, -1, 1, 0])
    big = tensor([3], device, dtype) ** (41 if dtype == np.int64 else 21)
    wrapped = (3 ** (41 if dtype == np.int64 else 21)) % 2 ** (np.dtype(dtype).itemsize * 8)
    assert big.to_numpy()[0] == np.array(wrapped, dtype=np.uint64).astype(dtype)
    np.testing.assert_array_equal((2 ** tensor([0, 5], device, dtype)).to_numpy(), [1, 32])


@pytest.mark.parametrize("call, message", [
    (lambda t: t ** -1, "Integers to negative integer powers are not allowed."),
    (lambda t: t ** 0.5, "pow\\(\\): a float scalar with a tensor of dtype 'int64'"),
    (lambda t: 2.5 ** t, "pow\\(\\): a float scalar"),
    (lambda t: t.clamp(0.5, 2), "clamp\\(\\): a float scalar"),
])
def test_integer_tensors_refuse_what_needs_a_float_result(call, message):
    with pytest.raises(RuntimeError, match=message):
        call(tensor([1, 2], dtype=np.int64))


def test_pow_gradients_are_zero_where_the_formula_meets_zero_times_infinity(device):
    zero_and_two = [0.0, 2.0]
    np.testing.assert_array_equal(grad_of(lambda x: x ** 0, zero_and_two, device), [0, 0])
    np.testing.assert_array_equal(
        grad_of(lambda x: x ** tensor([0.0, 0.0], device), zero_and_two, device), [0, 0])
    # d(a ** b)/db = a ** b * log(a): 0 at a = 0 for b >= 0.
    np.testing.assert_allclose(
        grad_of(lambda b: tensor(zero_and_two, device) ** b, [1.0, 3.0], device),
        [0.0, 8 * np.log(2)], rtol=1e-6)
    np.testing.assert_allclose(grad_of(lambda x: 0 ** x, [1.0, 2.0], device), [0, 0])
    np.testing.assert_allclose(grad_of(lambda x: x ** 2, [0.0, -3.0], device), [0, -6])


def test_pow_function_takes_a_number_on_either_side(device):
    t = tensor([1.0, 3.0], device)
    np.testing.assert_allclose(sorvek.pow(2, t).to_numpy(), [2, 8])
    np.testing.assert_allclose(sorvek.pow(t, 2).to_numpy(), [1, 9])
    with pytest.raises(TypeError):
        sorvek.pow(2, 3)


# ---- bounds: clamp, maximum, minimum ------------------------------------------------------------

def test_clamp_semantics(device):
    t = tensor([-2.0, 0.5, np.nan, 3.0], device)
    np.testing.assert_array_equal(t.clamp(-1, 1).to_numpy(), [-1, 0.5, np.nan, 1])
    np.testing.assert_array_equal(t.clamp(2, 1).to_numpy(), [1, 1, np.nan, 1])  # max wins
    with pytest.raises(RuntimeError, match="At least one of 'min' or 'max' must not be None"):
        t.clamp()
    # The gradient passes at the bounds themselves, as in PyTorch.
    np.testing.assert_array_equal(
        grad_of(lambda x: x.clamp(-1, 1), [-1.0, -2.0, 1.0, 0.0, 5.0], device), [1, 0, 1, 1, 0])


@pytest.mark.parametrize("fn, wins", [(sorvek.maximum, [1, 0, 0.5]),
                                      (sorvek.minimum, [0, 1, 0.5])], ids=["maximum", "minimum"])
def test_maximum_and_minimum_share_the_gradient_of_a_tie(device, fn, wins):
    a = tensor([3.0, 1.0, 2.0], device, requires_grad=True)
    b = tensor([1.0, 3.0, 2.0], device, requires_grad=True)
    fn(a, b).sum().backward()
    np.testing.assert_array_equal(a.grad.to_numpy(), wins)
    np.testing.assert_array_equal(b.grad.to_numpy(), 1 - np.asarray(wins))
    nan = fn(tensor([np.nan, 1.0], device), tensor([1.0, np.nan], device)).to_numpy()
    assert np.isnan(nan).all()


def test_bounds_refuse_mixed_dtypes(device):
    with pytest.raises(RuntimeError):
        sorvek.maximum(tensor([1.0], device), tensor([1.0], device, np.float64))
    with pytest.raises(RuntimeError):
        sorvek.minimum(tensor([1], device, np.int32), tensor([1], device, np.int64))


# ---- float functions ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["gelu", "silu", "softplus"])
def test_activations_refuse_integer_tensors(name):
    with pytest.raises(RuntimeError, match=f"{name}\\(\\): dtype 'int32' is not supported"):
        getattr(F, name)(tensor([1, 2], dtype=np.int32))


@pytest.mark.parametrize("function, reference", [
    (sorvek.sin, np.sin), (sorvek.cos, np.cos), (sorvek.reciprocal, lambda a: 1 / a),
    (sorvek.rsqrt, lambda a: 1 / np.sqrt(a)),
], ids=["sin", "cos", "reciprocal", "rsqrt"])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_integer_tensors_give_float32(device, function, reference, dtype):
    values = np.array([[0, 3], [16777217, 2 ** 31 - 1]], dtype)
    t = sorvek.from_numpy(values, device)
    out = function(t.T)  # any layout
    assert out.dtype == "float32"
    with np.errstate(divide="ignore"):
        expected = reference(values.T.astype(np.float32))
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-6)


def test_gelu_takes_none_or_tanh():
    with pytest.raises(ValueError, match="approximate must be 'none' or 'tanh'"):
        F.gelu(tensor([1.0]), approximate="exact")


def test_softplus_is_linear_past_the_threshold_without_overflow(device):
    values = [100.0, -100.0, 5.0]
    out = F.softplus(tensor(values, device), beta=2, threshold=9).to_numpy()
    np.testing.assert_allclose(out, [100.0, 0.0, 5.0], atol=1e-30)
    np.testing.assert_allclose(grad_of(lambda x: F.softplus(x), values, device),
                               [1.0, 0.0, 1 / (1 + np.exp(-5.0))], rtol=1e-6)


def test_reciprocal_and_rsqrt_of_zero_are_infinite(device):
    np.testing.assert_array_equal(tensor([0.0, -0.0], device).reciprocal().to_numpy(),
                                  [np.inf, -np.inf])
    assert tensor([0.0], device).rsqrt().to_numpy()[0] == np.inf


# ---- the functional names ------------------------------------------------------------------------

@pytest.mark.parametrize("function, method", [
    (sorvek.relu, lambda t: t.relu()), (sorvek.sigmoid, lambda t: t.sigmoid()),
    (sorvek.tanh, lambda t: t.tanh()), (sorvek.exp, lambda t: t.exp()),
    (sorvek.abs, lambda t: t.abs()), (sorvek.sign, lambda t: t.sign()),
    (sorvek.square, lambda t: t * t), (F.relu, lambda t: t.relu()),
    (F.sigmoid, lambda t: t.sigmoid()), (F.tanh, lambda t: t.tanh()),
    (lambda t: F.leaky_relu(t, negative_slope=0.2), lambda t: t.leaky_relu(0.2)),
    (lambda t: sorvek.clip(t, max=0.5), lambda t: t.clamp(max=0.5)),
    (lambda t: sorvek.log(t.abs()), lambda t: t.abs().log()),
    (lambda t: sorvek.sqrt(t.abs()), lambda t: t.abs().sqrt()),
])
def test_functional_names_compute_what_the_methods_do(device, function, method):
    t = tensor([[-1.5, 0.25], [2.0, -0.75]], device)
    np.testing.assert_array_equal(function(t).to_numpy(), method(t).to_numpy())
