"""Reductions over several dimensions, min, cumsum, norm and softmax beyond the table in ops.py:
the errors, the result dtypes, empty and single-element reductions, NaN and ties, numerical
stability, gradients at the awkward points, and in-place writes after a recorded use."""

import math

import numpy as np
import pytest

import sorvek
from helpers import host

INF, NAN = float("inf"), float("nan")


def grad_of(values, fn, device):
    x = sorvek.from_numpy(np.asarray(values, np.float32), device, True)
    fn(x).sum().backward()
    return x.grad.to_numpy().tolist()


# ---- errors -------------------------------------------------------------------------------

REDUCTIONS = {
    "sum": lambda t, d: t.sum(d), "mean": lambda t, d: t.mean(d), "var": lambda t, d: t.var(d),
    "std": lambda t, d: t.std(d), "amax": lambda t, d: t.amax(d), "amin": lambda t, d: t.amin(d),
    "argmax": lambda t, d: t.argmax(d), "argmin": lambda t, d: t.argmin(d),
    "logsumexp": lambda t, d: t.logsumexp(d), "prod": lambda t, d: t.prod(d),
    "norm": lambda t, d: t.norm(2, d),
}


@pytest.mark.parametrize("name", REDUCTIONS)
@pytest.mark.parametrize("dim", [2, -3, (0, 2), (1, -3)])
def test_dim_out_of_range(device, name, dim):
    t = host(np.ones((2, 3)), device=device)
    message = (rf"^{name}\(\) dim out of range$" if name == "sum" and isinstance(dim, int) else
               rf"^{name}\(\): dimension out of range \(expected to be in range of \[-2, 1\], "
               rf"but got -?\d\)$")  # sum over one dim keeps its own message
    with pytest.raises(IndexError, match=message):
        REDUCTIONS[name](t, dim)


@pytest.mark.parametrize("name", REDUCTIONS)
@pytest.mark.parametrize("dims", [(0, 0), (1, -1), [0, 1, -2]])
def test_a_dim_named_twice_is_refused(device, name, dims):
    with pytest.raises(RuntimeError, match="appears multiple times in the list of dims"):
        REDUCTIONS[name](host(np.ones((2, 3)), device=device), dims)


@pytest.mark.parametrize("call", [
    lambda t: t.softmax(2), lambda t: t.log_softmax(-3), lambda t: t.cumsum(5),
    lambda t: t.min(2), lambda t: sorvek.softmax(t, 9),
])
def test_dim_out_of_range_along_one_dim(device, call):
    with pytest.raises(IndexError, match="dimension out of range"):
        call(host(np.ones((2, 3)), device=device))


@pytest.mark.parametrize("np_type", [np.int32, np.int64])
@pytest.mark.parametrize("name, call", [
    ("mean", lambda t: t.mean()), ("var", lambda t: t.var(0)), ("std", lambda t: t.std()),
    ("logsumexp", lambda t: t.logsumexp(1)), ("norm", lambda t: t.norm()),
    ("softmax", lambda t: t.softmax(0)), ("log_softmax", lambda t: t.log_softmax(1)),
])
def test_float_only_reductions_refuse_integers(device, np_type, name, call):
    with pytest.raises(RuntimeError, match=rf"^{name}\(\): input dtype should be a floating "
                                           rf"point type, got '{np.dtype(np_type).name}'$"):
        call(host(np.ones((2, 3)), np_type, device))


@pytest.mark.parametrize("call, error", [
    (lambda t: t.norm(3), ValueError), (lambda t: t.norm("nuc"), ValueError),
    (lambda t: t.sum((0, 1.5)), TypeError), (lambda t: t.mean("0"), TypeError),
    (lambda t: t.amax(2**40), IndexError), (lambda t: t.logsumexp(None), TypeError),
])
def test_bad_arguments(device, call, error):
    with pytest.raises(error):
        call(host(np.ones((2, 3)), device=device))


# ---- result dtypes ------------------------------------------------------------------------

@pytest.mark.parametrize("call, dtypes", [
    # result dtype for float32, float64, int32, int64 operands
    (lambda t: t.sum((0, 1)), ("float32", "float64", "int64", "int64")),
    (lambda t: t.prod(1), ("float32", "float64", "int64", "int64")),
    (lambda t: t.cumsum(0), ("float32", "float64", "int64", "int64")),
    (lambda t: t.amax(), ("float32", "float64", "int32", "int64")),
    (lambda t: t.min(0), ("float32", "float64", "int32", "int64")),
    (lambda t: t.max(), ("float32", "float64", "int32", "int64")),
    (lambda t: t.argmax(0), ("int64",) * 4),
    (lambda t: t.argmin(), ("int64",) * 4),
])
def test_result_dtypes(device, call, dtypes):
    for np_type, expected in zip((np.float32, np.float64, np.int32, np.int64), dtypes):
        assert call(host(np.arange(6).reshape(2, 3), np_type, device)).dtype == expected


@pytest.mark.parametrize("np_type", [np.float64, np.int32, np.int64])
def test_typed_results_do_not_record(device, np_type):
    t = host(np.arange(6).reshape(2, 3), np_type, device)
    assert not t.sum((0, 1)).requires_grad
    x = host(np.arange(6).reshape(2, 3), device=device)
    x.requires_grad = True
    assert not x.argmax(1).requires_grad  # positions carry no gradient
    assert x.amax(1).requires_grad


def test_integer_sums_and_products_are_exact_in_int64(device):
    big = host([[2**31 - 1, 2**31 - 1]], np.int32, device)
    assert big.sum((0, 1)).to_numpy().tolist() == [2**32 - 2]
    assert big.prod(1).to_numpy().tolist() == [(2**31 - 1) ** 2]
    assert big.cumsum(1).to_numpy().tolist() == [[2**31 - 1, 2**32 - 2]]


# ---- shapes, empty and single-element reductions -----------------------------------------

@pytest.mark.parametrize("call, shape", [
    (lambda t: t.mean(), [1]), (lambda t: t.var(()), [1]), (lambda t: t.amax(None), [1]),
    (lambda t: t.sum(()), [1]), (lambda t: t.norm(1, keepdim=True), [1, 1, 1]),
    (lambda t: t.prod(-1, keepdim=True), [2, 3, 1]), (lambda t: t.std([2, 0]), [3]),
    (lambda t: t.logsumexp((0, 1, 2)), [1]), (lambda t: t.argmax((1, 2)), [2]),
    (lambda t: t.mean((np.int64(0), 2)), [3]), (lambda t: t.amin(np.int32(-1)), [2, 3]),
])
def test_result_shapes(device, call, shape):
    assert call(host(np.ones((2, 3, 4)), device=device)).shape == shape


def test_reductions_over_no_elements(device):
    empty = host(np.zeros((3, 4)), device=device)[:, 4:]  # shape (3, 0)
    assert empty.sum((1,)).to_numpy().tolist() == [0, 0, 0]
    assert empty.prod(1).to_numpy().tolist() == [1, 1, 1]
    assert empty.logsumexp(1).to_numpy().tolist() == [-INF] * 3
    assert empty.norm(1, 1).to_numpy().tolist() == [0, 0, 0]
    assert np.isnan(empty.mean(1).to_numpy()).all()
    for name, call in [("amax", lambda t: t.amax(1)), ("argmin", lambda t: t.argmin(1)),
                       ("min", lambda t: t.min(1)), ("max", lambda t: t.max()),
                       ("min", lambda t: t.min()), ("norm", lambda t: t.norm(INF, 1))]:
        with pytest.raises(IndexError, match=rf"^{name}\(\): cannot reduce over zero elements$"):
            call(empty)


@pytest.mark.parametrize("shape, dims", [((300, 700), (0,)), ((5, 3, 600), (0, 1)),
                                         ((4, 2, 3), (0, 2)), ((1000, 3), (-2,))])
def test_sums_and_means_over_leading_dims(device, shape, dims):
    # Sums and means over leading dims add columns in place; the others reorder rows first.
    a = np.random.default_rng(5).normal(size=shape).astype(np.float32)
    t = sorvek.from_numpy(a, device)
    axes = tuple(d % len(shape) for d in dims)
    np.testing.assert_allclose(t.sum(dims).to_numpy(), a.astype(np.float64).sum(axis=axes),
                               rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(t.mean(dims, keepdim=True).to_numpy(),
                               a.astype(np.float64).mean(axis=axes, keepdims=True), rtol=1e-6,
                               atol=1e-6)


LONG_ROWS = {  # rows of 256 elements or more take a block each on the GPU
    "sum": (lambda t: t.sum((1, 2)), lambda a: a.sum(axis=(1, 2))),
    "mean": (lambda t: t.mean(), lambda a: np.array([a.mean()])),
    "var": (lambda t: t.var((1, 2), correction=0), lambda a: a.var(axis=(1, 2))),
    "std": (lambda t: t.std(), lambda a: np.array([a.std(ddof=1)])),
    "logsumexp": (lambda t: t.logsumexp((0, 2)),
                  lambda a: np.log(np.exp(a).sum(axis=(0, 2)))),
    "norm": (lambda t: t.norm(2, (1, 2)), lambda a: np.sqrt((a * a).sum(axis=(1, 2)))),
    "norm_1": (lambda t: t.norm(1), lambda a: np.array([np.abs(a).sum()])),
    "amax": (lambda t: t.amax((1, 2)), lambda a: a.max(axis=(1, 2))),
    "argmin": (lambda t: t.argmin(), lambda a: np.array([a.argmin()])),
}


@pytest.mark.parametrize("name", LONG_ROWS)
def test_long_rows(device, name):
    a = np.random.default_rng(8).normal(size=(3, 40, 30))
    ours, reference = LONG_ROWS[name]
    np.testing.assert_allclose(ours(sorvek.from_numpy(a, device)).to_numpy(), reference(a),
                               rtol=1e-12)


def test_long_rows_keep_the_first_extreme_and_nan(device):
    a = np.zeros((2, 1000))
    a[:, [700, 5, 300]] = 9  # ties in different threads' parts
    a[1, [900, 600]] = np.nan
    t = sorvek.from_numpy(a, device)
    assert t.argmax(1).to_numpy().tolist() == [5, 600]
    assert t.argmin(1).to_numpy().tolist() == [0, 600]
    assert np.isnan(t.amax(1).to_numpy()[1]) and np.isnan(t.norm(INF, 1).to_numpy()[1])
    ints = sorvek.from_numpy(np.arange(-500, 500, dtype=np.int64).reshape(1, 1000) * 2**40,
                             device)
    assert ints.sum(1).to_numpy().tolist() == [-500 * 2**40]
    assert ints.amin(1).to_numpy().tolist() == [-500 * 2**40]
    assert sorvek.from_numpy(np.full(300, 3, np.int32), device).prod(0).to_numpy().tolist() == \
        [int(np.prod(np.full(300, 3, np.int64)))]  # wraps modulo 2^64 as an int64 product


@pytest.mark.parametrize("correction, expected", [(1, NAN), (0, 0.0), (2, NAN)])
def test_variance_of_one_element(device, correction, expected):
    value = host([[5.0]], device=device).var(1, correction=correction).item()
    assert value == expected or (math.isnan(value) and math.isnan(expected))


def test_variance_does_not_cancel(device):
    x = host(1e4 + np.arange(8) * 0.1, np.float32, device)
    np.testing.assert_allclose(x.var().item(), np.var(np.float64(1e4 + np.arange(8) * 0.1),
                                                      ddof=1), rtol=1e-3)


# ---- NaN and ties -------------------------------------------------------------------------

def test_nan_propagates_through_extremes(device):
    x = host([[1, NAN, 3], [4, 5, 6]], device=device)
    assert np.isnan(x.amax(1).to_numpy()[0]) and x.amax(1).to_numpy()[1] == 6
    assert np.isnan(x.min(1).to_numpy()[0]) and np.isnan(x.max().item())
    assert x.argmax(1).to_numpy().tolist() == [1, 2]
    assert x.argmin(1).to_numpy().tolist() == [1, 0]
    assert np.isnan(x.norm(INF, 1).to_numpy()[0])


def test_ties(device):
    x = [[3.0, 1.0, 3.0, 3.0], [2.0, 0.0, 0.0, 2.0]]
    third = float(np.float32(1 / 3))
    assert host(x, device=device).argmax(1).to_numpy().tolist() == [0, 0]
    assert host(x, device=device).argmin(1).to_numpy().tolist() == [1, 1]
    # amax, amin, max() and the inf-norm share the gradient among ties; min(dim) gives it to the
    # first minimum, as max(dim) does.
    assert grad_of(x, lambda t: t.amax(1), device) == [[third, 0, third, third], [0.5, 0, 0, 0.5]]
    assert grad_of(x, lambda t: t.amin(1), device) == [[0, 1, 0, 0], [0, 0.5, 0.5, 0]]
    assert grad_of(x, lambda t: t.max(), device) == [[third, 0, third, third], [0] * 4]
    assert grad_of(x, lambda t: t.min(1), device) == [[0, 1, 0, 0], [0, 1, 0, 0]]
    assert grad_of([[-2.0, 2.0, 1.0]], lambda t: t.norm(INF), device) == [[-0.5, 0.5, 0]]


# ---- gradients at the awkward points ------------------------------------------------------

@pytest.mark.parametrize("values, expected", [
    ([2.0, 3.0, 4.0], [12.0, 8.0, 6.0]),
    ([2.0, 0.0, 4.0], [0.0, 8.0, 0.0]),  # one zero: only it has a gradient
    ([0.0, 3.0, 0.0], [0.0, 0.0, 0.0]),  # two zeros: none has
])
def test_product_gradient_with_zeros(device, values, expected):
    assert grad_of([values], lambda t: t.prod(1), device) == [expected]


def test_two_norm_gradient_at_zero_is_zero(device):
    assert grad_of([[0.0, 0.0]], lambda t: t.norm(), device) == [[0.0, 0.0]]


def test_cumsum_gradient_is_the_reversed_running_sum(device):
    assert grad_of([[1.0, 2.0, 3.0]], lambda t: t.cumsum(1), device) == [[3.0, 2.0, 1.0]]


# ---- softmax ------------------------------------------------------------------------------

@pytest.mark.parametrize("np_type", [np.float32, np.float64])
def test_softmax_is_stable_for_large_and_infinite_logits(device, np_type):
    x = host([[1000.0, 1000.0, -INF], [-1e4, 0.0, 1e4]], np_type, device)
    np.testing.assert_allclose(x.softmax(1).to_numpy(), [[0.5, 0.5, 0.0], [0.0, 0.0, 1.0]])
    np.testing.assert_allclose(x.log_softmax(1).to_numpy()[0, :2], [-math.log(2)] * 2)
    np.testing.assert_allclose(x.logsumexp(1).to_numpy(), [1000 + math.log(2), 1e4])
    assert x.logsumexp(0).to_numpy().tolist() == [1000, 1000, 1e4]


@pytest.mark.parametrize("shape, dim", [((3, 1000), 1), ((700, 5), 0), ((2, 300, 3), 1)])
def test_softmax_rows_longer_than_a_block(device, shape, dim):
    a = np.random.default_rng(3).normal(size=shape).astype(np.float32) * 4
    g = np.random.default_rng(4).normal(size=shape).astype(np.float32)
    e = np.exp(a - a.max(axis=dim, keepdims=True))
    y = e / e.sum(axis=dim, keepdims=True)
    for log in (False, True):
        x = sorvek.from_numpy(a, device, True)
        out = x.log_softmax(dim) if log else sorvek.nn.functional.softmax(x, dim)
        out.backward(sorvek.from_numpy(g, device))
        expected = np.log(y) if log else y
        grad = g - y * g.sum(axis=dim, keepdims=True) if log \
            else y * (g - (g * y).sum(axis=dim, keepdims=True))
        np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(x.grad.to_numpy(), grad, rtol=1e-4, atol=1e-5)


# ---- in-place writes after a recorded use ---------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda t: t.var(1), lambda t: t.amax(1), lambda t: t.prod(), lambda t: t.logsumexp(1),
    lambda t: t.norm(), lambda t: t.min(0),
])
def test_writing_an_operand_the_backward_reads_is_caught(device, call):
    x = sorvek.from_numpy(np.array([[1.0, 2.0], [3.0, 5.0]], np.float32), device, True)
    y = x * 1.0
    out = call(y)
    with sorvek.no_grad():
        y.copy_(sorvek.from_numpy(np.zeros((2, 2), np.float32), device))
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        out.sum().backward()


@pytest.mark.parametrize("call", [lambda t: t.softmax(1), lambda t: t.log_softmax(0)])
def test_writing_the_softmax_result_is_caught(device, call):
    x = sorvek.from_numpy(np.array([[1.0, 2.0], [3.0, 5.0]], np.float32), device, True)
    out = call(x)
    loss = (out * 2.0).sum()
    with sorvek.no_grad():
        out.copy_(sorvek.from_numpy(np.zeros((2, 2), np.float32), device))
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()


@pytest.mark.parametrize("call", [lambda t: t.sum((0, 1)), lambda t: t.mean(0),
                                  lambda t: t.cumsum(1)])
def test_reductions_that_read_no_values_accept_later_writes(device, call):
    x = sorvek.from_numpy(np.ones((2, 2), np.float32), device, True)
    y = x * 1.0
    out = call(y)
    with sorvek.no_grad():
        y.copy_(sorvek.from_numpy(np.zeros((2, 2), np.float32), device))
    out.sum().backward()
    assert x.grad is not None
