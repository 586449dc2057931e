"""nn.functional.linear beyond the operations table: inputs of one and four dimensions, layouts
the product reads in place or copies, gradients wanted for some operands only, second
derivatives, the float64 call on the composite path, and the errors."""

import itertools

import numpy as np
import pytest

import sorvek
from sorvek import _C
from sorvek.nn import functional as F

from helpers import requires_gpu

IN, OUT = 4, 5


def arrays(*shapes, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(shape).astype(np.float32) for shape in shapes]


def leaf(array, device, requires_grad=True):
    return sorvek.from_numpy(np.ascontiguousarray(array), device, requires_grad)


def expected_grads(x, w, g):
    """d/dx, d/dw and d/db of sum(g * (x @ w.T + b)), every leading dimension folded."""
    rows, g_rows = x.reshape(-1, IN), g.reshape(-1, OUT)
    return (g @ w).reshape(x.shape), g_rows.T @ rows, g_rows.sum(axis=0)


@pytest.mark.parametrize("shape", [(IN,), (3, IN), (2, 3, IN), (2, 1, 3, IN)],
                         ids=["1d", "2d", "3d", "4d"])
@pytest.mark.parametrize("with_bias", [True, False], ids=["bias", "no_bias"])
def test_values_and_gradients(device, shape, with_bias):
    xa, wa, ba = arrays(shape, (OUT, IN), (OUT,))
    x, w = leaf(xa, device), leaf(wa, device)
    b = leaf(ba, device) if with_bias else None
    y = F.linear(x, w, b)
    expected = xa @ wa.T + (ba if with_bias else 0)
    assert tuple(y.shape) == shape[:-1] + (OUT,)
    np.testing.assert_allclose(y.to_numpy(), expected, rtol=1e-5, atol=1e-5)
    (g,) = arrays(expected.shape, seed=1)
    y.backward(sorvek.from_numpy(g, device))
    dx, dw, db = expected_grads(xa, wa, g)
    np.testing.assert_allclose(x.grad.to_numpy(), dx, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(w.grad.to_numpy(), dw, rtol=1e-5, atol=1e-5)
    if with_bias:
        np.testing.assert_allclose(b.grad.to_numpy(), db, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("x_shape, out", [((3, 100, 64), 200), ((2, 100, 64), 300)],
                         ids=["split_by_rows", "split_by_columns"])
def test_products_large_enough_to_split(device, x_shape, out):
    # Each piece of a split product writes the bias into its own rows or columns.
    xa, wa, ba = arrays(x_shape, (out, x_shape[-1]), (out,))
    y = F.linear(leaf(xa, device, False), leaf(wa, device, False), leaf(ba, device, False))
    expected = xa.astype(np.float64) @ wa.T.astype(np.float64) + ba
    np.testing.assert_allclose(y.to_numpy(), expected, rtol=1e-4, atol=1e-4)


def views(device):
    """Strided views of (2, 3, IN) inputs, (OUT, IN) weights and (OUT,) biases, each with the
    leaf it views and the map from the leaf's gradient to the view's."""
    xa, wa, ba = arrays((2, 3, IN), (OUT, IN), (OUT,))
    wide = leaf(np.concatenate([xa, np.zeros((2, 3, 3), np.float32)], axis=-1), device)
    permuted = leaf(xa.transpose(2, 0, 1), device)  # rows that do not fold: copied first
    w_t = leaf(wa.T, device)
    b_reversed = leaf(ba[::-1], device)
    return xa, wa, ba, {
        "rows_with_a_step": (wide[..., :IN], wide, lambda g: g[..., :IN]),
        "permuted": (permuted.permute(1, 2, 0), permuted, lambda g: g.transpose(1, 2, 0)),
    }, (w_t.T, w_t, lambda g: g.T), (b_reversed[::-1], b_reversed, lambda g: g[::-1])


@pytest.mark.parametrize("layout", ["rows_with_a_step", "permuted"])
def test_strided_input_weight_and_bias(device, layout):
    xa, wa, ba, inputs, (w, w_leaf, w_grad), (b, b_leaf, b_grad) = views(device)
    x, x_leaf, x_grad = inputs[layout]
    y = F.linear(x, w, b)
    np.testing.assert_allclose(y.to_numpy(), xa @ wa.T + ba, rtol=1e-5, atol=1e-5)
    (g,) = arrays((2, 3, OUT), seed=1)
    y.backward(sorvek.from_numpy(g, device))
    dx, dw, db = expected_grads(xa, wa, g)
    np.testing.assert_allclose(x_grad(x_leaf.grad.to_numpy()), dx, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(w_grad(w_leaf.grad.to_numpy()), dw, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(b_grad(b_leaf.grad.to_numpy()), db, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("wanted", [w for w in itertools.product([True, False], repeat=3)
                                    if any(w) and not all(w)],
                         ids=lambda w: "".join("xwb"[i] for i in range(3) if w[i]))
def test_only_the_wanted_gradients(device, wanted):
    xa, wa, ba = arrays((2, 3, IN), (OUT, IN), (OUT,))
    x, w, b = (leaf(a, device, flag) for a, flag in zip((xa, wa, ba), wanted))
    (g,) = arrays((2, 3, OUT), seed=1)
    F.linear(x, w, b).backward(sorvek.from_numpy(g, device))
    for t, flag, expected in zip((x, w, b), wanted, expected_grads(xa, wa, g)):
        if flag:
            np.testing.assert_allclose(t.grad.to_numpy(), expected, rtol=1e-5, atol=1e-5)
        else:
            assert t.grad is None


def test_second_derivative_through_create_graph(device):
    # A gradient penalty: p = sum((dL/dx)^2) for L = sum(c * linear(x, w, b)), so dL/dx = c @ w
    # and dp/dw = 2 c^T (c @ w), summed over every folded row.
    xa, wa, ba, ca = arrays((2, 3, IN), (OUT, IN), (OUT,), (2, 3, OUT))
    x, w, b = leaf(xa, device), leaf(wa, device), leaf(ba, device)
    loss = (F.linear(x, w, b) * sorvek.from_numpy(ca, device)).sum()
    (dx,) = sorvek.autograd.grad([loss], [x], create_graph=True)
    np.testing.assert_allclose(dx.to_numpy(), ca @ wa, rtol=1e-5, atol=1e-5)
    (dx * dx).sum().backward()
    c_rows = ca.reshape(-1, OUT)
    np.testing.assert_allclose(w.grad.to_numpy(), 2 * c_rows.T @ (c_rows @ wa), rtol=1e-4,
                               atol=1e-4)
    assert x.grad is None and b.grad is None  # the penalty does not depend on them


def test_in_place_writes_after_the_forward(device):
    # The backward reads the input and the weight, never the bias.
    xa, wa, ba = arrays((3, IN), (OUT, IN), (OUT,))
    x, w, b = leaf(xa, device), leaf(wa, device), leaf(ba, device)
    y = F.linear(x, w, b)
    with sorvek.no_grad():
        b.add_(1.0)
    y.sum().backward()
    np.testing.assert_allclose(b.grad.to_numpy(), np.full(OUT, 3.0), rtol=1e-6)
    y = F.linear(x, w, b)
    with sorvek.no_grad():
        w.mul_(2.0)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        y.sum().backward()


def test_float64_takes_the_composite_path(device):
    xa, wa = (a.astype(np.float64) for a in arrays((2, 3, IN), (OUT, IN)))
    y = F.linear(sorvek.from_numpy(xa, device), sorvek.from_numpy(wa, device))
    assert y.dtype == "float64"
    np.testing.assert_allclose(y.to_numpy(), xa @ wa.T, rtol=1e-12)


@pytest.mark.parametrize("shapes, message", [
    (((3, IN), (OUT, IN, 1)), r"linear: weight must be \(out_features, in_features\)"),
    (((3, IN + 1), (OUT, IN)), r"linear: input of shape \(3, 5\) does not fit weight"),
], ids=["weight_rank", "in_features"])
def test_shape_errors(device, shapes, message):
    x, w = (leaf(a, device, False) for a in arrays(*shapes))
    with pytest.raises(ValueError, match=message):
        F.linear(x, w)
    with pytest.raises(ValueError, match=message):
        _C._linear(x, w, None)


@pytest.mark.parametrize("make, error, message", [
    (lambda d: (sorvek.ones(3, IN, device=d), sorvek.ones(OUT, IN, device=d),
                sorvek.ones(OUT + 1, device=d)), ValueError, "linear: bias of shape"),
    (lambda d: (sorvek.ones(3, IN, device=d), sorvek.ones(OUT, IN, device=d),
                sorvek.ones(OUT, device=d, dtype="float64")), RuntimeError, "only float32"),
    pytest.param(lambda d: (sorvek.ones(3, IN, device=d), sorvek.ones(OUT, IN, device="cpu"),
                            sorvek.ones(OUT, device="cuda")), RuntimeError, "one device",
                 marks=requires_gpu),
], ids=["bias_shape", "bias_dtype", "devices"])
def test_native_entry_refuses_what_it_cannot_compute(device, make, error, message):
    with pytest.raises(error, match=message):
        _C._linear(*make(device))
