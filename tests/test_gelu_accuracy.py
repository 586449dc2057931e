"""Host float32 GELU, exact and tanh forms: values and gradients against float64 references
written without cancellation (the exact form's tail through erfc, the tanh form as x sigmoid(2u))
over a dense sweep, and the limits at the infinities. The erf underneath is checked over every
61st float32 by the native tests."""

import math

import numpy as np
import pytest

import sorvek
import sorvek.nn.functional as F
from helpers import host

_erfc = np.frompyfunc(math.erfc, 1, 1)


def normal_cdf(x):
    return _erfc(-x / math.sqrt(2)).astype(np.float64) / 2


def normal_pdf(x):
    return np.exp(-x * x / 2) / math.sqrt(2 * math.pi)


def sigmoid(z):
    return 1 / (1 + np.exp(-z))


def tanh_inner(x):
    return math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)


REFERENCES = {
    "none": (lambda x: x * normal_cdf(x), lambda x: normal_cdf(x) + x * normal_pdf(x)),
    "tanh": (lambda x: x * sigmoid(2 * tanh_inner(x)),
             lambda x: (sigmoid(2 * tanh_inner(x)) + 2 * x * sigmoid(2 * tanh_inner(x))
                        * sigmoid(-2 * tanh_inner(x)) * math.sqrt(2 / math.pi)
                        * (1 + 3 * 0.044715 * x * x))),
}


def sweep():
    """Every 9973rd float32 bit pattern that is finite, and every 1e-4 in [-15, 6]: both tails,
    the zero of the gradient near -0.75 and where the value underflows near -14.3."""
    bits = np.arange(0, 1 << 32, 9973, dtype=np.uint64).astype(np.uint32).view(np.float32)
    dense = np.arange(-150000, 60001, dtype=np.float32) * np.float32(1e-4)
    x = np.concatenate([bits, dense])
    return x[np.isfinite(x)]


def ulp_of(reference):
    """The unit in the last place of a float32 near the reference."""
    exponent = np.frexp(reference)[1].astype(np.float64) - 1
    return np.exp2(np.maximum(exponent, -126) - 23)


def ulp_error(result, reference):
    return np.abs(result.astype(np.float64) - reference) / ulp_of(reference)


@pytest.fixture(scope="module")
def x():
    return sweep()


@pytest.mark.parametrize("approximate", ["none", "tanh"])
def test_values_round_the_reference(x, approximate):
    with np.errstate(all="ignore"):
        reference = REFERENCES[approximate][0](x.astype(np.float64))
        result = F.gelu(host(x), approximate=approximate).to_numpy()
    finite = np.abs(reference) <= np.finfo(np.float32).max
    assert np.max(ulp_error(result[finite], reference[finite])) <= 0.51
    assert np.array_equal(result[~finite], x[~finite])  # x itself where x Phi(x) is x


@pytest.mark.parametrize("approximate", ["none", "tanh"])
def test_gradients_round_the_reference(x, approximate):
    g = np.where(np.arange(x.size) % 2 == 0, 1.0, -3.0).astype(np.float32)
    t = host(x).requires_grad_(True)
    F.gelu(t, approximate=approximate).backward(host(g))
    with np.errstate(all="ignore"):
        reference = g * REFERENCES[approximate][1](x.astype(np.float64))
    # Rounded once from double, except where the sum cancels toward its zero near x = -0.75:
    # there the terms' own error (2^-32 relative, about 1e-11 after the cancellation) shows.
    error = np.abs(t.grad.to_numpy().astype(np.float64) - reference)
    ulp = ulp_of(reference)
    assert np.all(error <= 0.51 * ulp + 1e-10 * np.abs(g))
    assert np.all(error[np.abs(x) > 1] <= 0.51 * ulp[np.abs(x) > 1])


@pytest.mark.parametrize("approximate", ["none", "tanh"])
def test_limits_at_the_ends(approximate):
    x = host([np.inf, -np.inf, np.nan, -0.0, 0.0, -30.0, 1e30, -1e30, 3e38])
    t = x.requires_grad_(True)
    out = F.gelu(t, approximate=approximate)
    out.backward(sorvek.ones_like(out))
    values, grads = out.to_numpy(), t.grad.to_numpy()
    assert values[0] == np.inf and values[6] == 1e30 and values[8] == np.float32(3e38)
    assert np.isnan(values[2]) and np.isnan(grads[2])
    zeros = values[[1, 3, 4, 5, 7]]
    assert np.all(zeros == 0) and np.array_equal(np.signbit(zeros), [True, True, False, True, True])
    assert grads[[0, 6, 8]].tolist() == [1, 1, 1]
    assert grads[[1, 5, 7]].tolist() == [0, 0, 0]
    assert grads[[3, 4]].tolist() == [0.5, 0.5]
