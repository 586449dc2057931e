"""Host loops that read strided operands in place: transposed, permuted and sliced views through
the elementwise, unary, comparison and cast maps (tiled where an operand is transposed), against
NumPy and, bit for bit, against the same operation on contiguous copies."""

import numpy as np
import pytest

import sorvek


def values(shape, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(-2.0, 2.0, size=shape).astype(np.float32)


# (name, numpy source shape, view of a tensor, the same view of an array). Sizes straddle the
# 32-element tile: odd ones leave partial tiles and power-of-two rows alias in the cache.
VIEWS = [
    ("transposed 1x1", (1, 1), lambda t: t.T, lambda a: a.T),
    ("transposed 33x65", (33, 65), lambda t: t.T, lambda a: a.T),
    ("transposed 256x128", (256, 128), lambda t: t.T, lambda a: a.T),
    ("transposed 3x1000", (3, 1000), lambda t: t.T, lambda a: a.T),
    ("permuted 5x31x34", (5, 31, 34), lambda t: t.permute(0, 2, 1), lambda a: a.transpose(0, 2, 1)),
    ("permuted 6x7x35", (6, 7, 35), lambda t: t.permute(2, 0, 1), lambda a: a.transpose(2, 0, 1)),
    ("sliced transposed 70x99", (70, 99), lambda t: t[1::2, ::3].T, lambda a: a[1::2, ::3].T),
    ("sliced 64x130", (64, 130), lambda t: t[:, 1::2], lambda a: a[:, 1::2]),
]
VIEW_IDS = [v[0] for v in VIEWS]


@pytest.fixture(params=VIEWS, ids=VIEW_IDS)
def view(request):
    _, shape, of_tensor, of_array = request.param
    a = values(shape)
    t = sorvek.from_numpy(a)
    return of_tensor(t), of_array(a)


UNARY = [
    ("relu", lambda t: t.relu(), lambda a: np.maximum(a, 0)),
    ("abs", lambda t: t.abs(), np.abs),
    ("exp", lambda t: t.exp(), np.exp),
    ("tanh", lambda t: t.tanh(), np.tanh),
    ("sigmoid", lambda t: t.sigmoid(), lambda a: 1 / (1 + np.exp(-a))),
    ("cos", lambda t: t.cos(), np.cos),
    ("times 3", lambda t: t * 3.0, lambda a: a * np.float32(3.0)),
    ("reflected div", lambda t: 1.0 / t, lambda a: np.float32(1.0) / a),
]


@pytest.mark.parametrize("name, op, reference", UNARY, ids=[u[0] for u in UNARY])
def test_unary_on_views(view, name, op, reference):
    t, a = view
    result = op(t)
    assert result.is_contiguous()
    np.testing.assert_array_equal(result.numpy(), op(t.contiguous()).numpy())
    np.testing.assert_allclose(result.numpy(), reference(a), rtol=2e-6, atol=1e-6)


BINARY = [
    ("add", lambda x, y: x + y),
    ("mul", lambda x, y: x * y),
    ("div", lambda x, y: x / y),
]


@pytest.mark.parametrize("name, op", BINARY, ids=[b[0] for b in BINARY])
def test_binary_on_views(view, name, op):
    t, a = view
    # The view with itself, with a contiguous operand of its shape and with a broadcast row.
    c = values(a.shape, seed=1)
    row = values(a.shape[-1:], seed=2)
    for x, y, ex, ey in [(t, t, a, a), (t, sorvek.from_numpy(c), a, c),
                         (sorvek.from_numpy(c), t, c, a), (t, sorvek.from_numpy(row), a, row)]:
        result = op(x, y)
        np.testing.assert_array_equal(result.numpy(), op(ex, ey))


def test_comparisons_casts_and_where_on_views(view):
    t, a = view
    c = values(a.shape, seed=3)
    tc = sorvek.from_numpy(c)
    np.testing.assert_array_equal((t > tc).numpy(), a > c)
    np.testing.assert_array_equal(t.to(sorvek.float64).numpy(), a.astype(np.float64))
    np.testing.assert_array_equal(sorvek.where(t > 0, t, tc).numpy(), np.where(a > 0, a, c))


@pytest.mark.parametrize("side", [5, 64, 97])
def test_one_tensor_read_through_two_layouts(side):
    # The same data as two operands with different steps: each needs its own staging.
    a = values((side, side), seed=16)
    t = sorvek.from_numpy(a)
    np.testing.assert_array_equal((t.T - t).numpy(), a.T - a)
    np.testing.assert_array_equal((t.T * t.T.T).numpy(), a.T * a)
    np.testing.assert_array_equal(sorvek.where(t.T > t, t.T, t).numpy(), np.where(a.T > a, a.T, a))
    np.testing.assert_array_equal((t.T[1:, :] + t.T[:-1, :]).numpy(), a.T[1:] + a.T[:-1])


def test_two_differently_transposed_operands():
    a, b = values((40, 33, 37)), values((37, 40, 33), seed=4)
    ta, tb = sorvek.from_numpy(a), sorvek.from_numpy(b)
    result = ta.permute(2, 0, 1) - tb.permute(0, 1, 2)
    np.testing.assert_array_equal(result.numpy(), a.transpose(2, 0, 1) - b)
    c = values((33, 40, 37), seed=5)
    result = ta.permute(1, 2, 0) * sorvek.from_numpy(c).permute(0, 2, 1)
    np.testing.assert_array_equal(result.numpy(), a.transpose(1, 2, 0) * c.transpose(0, 2, 1))


def test_large_transposed_operands_split_across_threads():
    a = values((1024, 1024))
    t = sorvek.from_numpy(a)
    np.testing.assert_array_equal((t.T + t.T).numpy(), a.T + a.T)
    np.testing.assert_array_equal(t.T.relu().numpy(), np.maximum(a.T, 0))
    np.testing.assert_array_equal(t.T.exp().numpy(), t.T.contiguous().exp().numpy())


@pytest.mark.parametrize("op", [lambda t: t.relu(), lambda t: t.tanh(), lambda t: t.exp(),
                                lambda t: t.abs(), lambda t: t.cos()],
                         ids=["relu", "tanh", "exp", "abs", "cos"])
def test_gradient_through_a_unary_map_of_a_view(op):
    a = values((33, 20))
    x = sorvek.from_numpy(a).requires_grad_()
    y = sorvek.from_numpy(a.T.copy()).requires_grad_()
    op(x.T).sum().backward()
    op(y).sum().backward()
    np.testing.assert_array_equal(x.grad.numpy(), y.grad.numpy().T)


@pytest.mark.parametrize("op", [lambda t: t.relu(), lambda t: t.exp(), lambda t: t.cos()],
                         ids=["relu", "exp", "cos"])
def test_unary_map_of_an_empty_view_fails_alike_on_both_devices(op, device):
    empty = sorvek.from_numpy(np.ones((3, 5), np.float32), device)[1:1, ::2]
    with pytest.raises(ValueError, match="^Tensor dimensions must be positive$"):
        op(empty)


# Batched products split the batch across threads when there is a matrix per thread: batch
# sizes below, at and above the thread count, broadcast and transposed operands.
@pytest.mark.parametrize("a_shape, b_shape, transpose_b", [
    ((1, 5, 7), (1, 7, 3), False),
    ((2, 64, 64), (2, 64, 64), False),
    ((3, 17, 9), (3, 9, 33), False),
    ((256, 16, 16), (256, 16, 16), True),
    ((7, 33, 8), (8, 65), False),
    ((24, 6), (4, 5, 6, 11), False),
    ((4, 1, 3, 5), (1, 6, 5, 2), True),
], ids=["batch 1", "batch 2", "batch 3", "batch 256 transposed", "broadcast matrix right",
        "broadcast matrix left", "broadcast batches transposed"])
@pytest.mark.parametrize("np_type", [np.float32, np.float64])
def test_batched_matmul_matches_numpy(a_shape, b_shape, transpose_b, np_type):
    a = values(a_shape, seed=6).astype(np_type)
    b = values(b_shape[:-2] + b_shape[:-3:-1] if transpose_b else b_shape, seed=7).astype(np_type)
    tb = sorvek.from_numpy(b)
    if transpose_b:
        tb, b = tb.transpose(-2, -1), np.swapaxes(b, -2, -1)
    result = (sorvek.from_numpy(a) @ tb).numpy()
    tolerance = 1e-5 if np_type == np.float32 else 1e-12
    np.testing.assert_allclose(result, a @ b, rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize("a_shape, b_shape", [
    ((9, 6, 5), (5, 4)),
    ((6, 5), (9, 5, 4)),
    ((6, 5), (2, 3, 5, 4)),
    ((6, 5), (1, 5, 4)),
], ids=["batch @ matrix", "matrix @ batch", "matrix @ two batch dims", "matrix @ batch of 1"])
def test_batched_matmul_gradients_match_numpy(a_shape, b_shape):
    a, b = values(a_shape, seed=8), values(b_shape, seed=9)
    expected = a @ b
    g = values(expected.shape, seed=10)
    ta = sorvek.from_numpy(a).requires_grad_()
    tb = sorvek.from_numpy(b).requires_grad_()
    (ta @ tb * sorvek.from_numpy(g)).sum().backward()
    grad_a = g @ np.swapaxes(b, -1, -2)
    grad_b = np.swapaxes(a, -1, -2) @ g
    grad_a = grad_a.reshape((-1,) + a.shape).sum(0)
    grad_b = grad_b.reshape((-1,) + b.shape).sum(0)
    np.testing.assert_allclose(ta.grad.numpy(), grad_a, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(tb.grad.numpy(), grad_b, rtol=1e-5, atol=1e-5)


def conv1d_reference(x, w, padding):
    """y[b, o, t] = sum over c, k of w[o, c, k] * x_padded[b, c, t + k], stride and dilation 1."""
    padded = np.pad(x, ((0, 0), (0, 0), (padding, padding)))
    k = w.shape[2]
    windows = np.stack([padded[:, :, i:i + padded.shape[2] - k + 1] for i in range(k)], axis=3)
    return np.einsum("bctk,ock->bot", windows, w)


# The weight's gradient sums the per-sample products as they are made; the input's is a batched
# product. Batch sizes below and above the thread count.
@pytest.mark.parametrize("batch, channels, out_channels, length, kernel, padding", [
    (1, 3, 4, 9, 3, 1),
    (5, 8, 32, 8, 3, 1),
    (64, 4, 6, 17, 5, 0),
])
def test_conv1d_gradients_match_numpy(batch, channels, out_channels, length, kernel, padding):
    from sorvek.nn import functional

    x, w = values((batch, channels, length), seed=11), values((out_channels, channels, kernel), 12)
    tx = sorvek.from_numpy(x).requires_grad_()
    tw = sorvek.from_numpy(w).requires_grad_()
    y = functional.conv1d(tx, tw, padding=padding)
    g = values(tuple(y.shape), seed=13)
    np.testing.assert_allclose(y.numpy(), conv1d_reference(x, w, padding), rtol=1e-4, atol=1e-4)
    (y * sorvek.from_numpy(g)).sum().backward()
    # Both gradients by the chain rule through the reference's windows.
    padded = np.pad(x, ((0, 0), (0, 0), (padding, padding)))
    l_out = g.shape[2]
    grad_w = np.stack([np.einsum("bot,bct->oc", g, padded[:, :, i:i + l_out])
                       for i in range(kernel)], axis=2)
    grad_padded = np.zeros_like(padded)
    for i in range(kernel):
        grad_padded[:, :, i:i + l_out] += np.einsum("bot,oc->bct", g, w[:, :, i])
    grad_x = grad_padded[:, :, padding:padding + length]
    np.testing.assert_allclose(tw.grad.numpy(), grad_w, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(tx.grad.numpy(), grad_x, rtol=1e-4, atol=1e-4)


def sequential_max(row):
    """The value and first position of a row's maximum, scanning as the reductions specify: a NaN
    at 0 stays, later NaNs are skipped, the first of equal maxima wins (-0 equal to +0)."""
    best, position = row[0], 0
    for k in range(1, len(row)):
        if best < row[k]:
            best, position = row[k], k
    return best, position


def max_rows(length, seed):
    rng = np.random.default_rng(seed)
    rows = rng.integers(-3, 4, size=(7, length)).astype(np.float32)  # many ties
    rows[1, 0] = np.nan
    rows[2, length // 2] = np.nan
    rows[3] = 0.0
    rows[3, ::3] = -0.0
    rows[4, length - 1] = 9.0
    rows[5] = -np.inf
    rows[6, 0] = 9.0
    rows[0] = -1.0
    rows[0, length // 2:] = 0.0
    rows[0, length // 3] = -0.0
    return rows


# Rows reduce side by side along the row in 16 lanes: lengths around the lane count and its
# multiples, with NaNs, ties, signed zeros and the maximum at either end.
@pytest.mark.parametrize("length", [1, 2, 4, 16, 17, 33, 1024, 1001])
def test_max_over_the_last_axis_matches_a_sequential_scan(length):
    rows = max_rows(length, seed=length)
    x = sorvek.from_numpy(rows).requires_grad_()
    values = x.max(1)  # with the positions its gradient needs
    plain = sorvek.from_numpy(rows).max(1)  # values only
    values.sum().backward()
    grad = x.grad.numpy()
    for r, row in enumerate(rows):
        value, position = sequential_max(row)
        for got in (values.numpy()[r], plain.numpy()[r]):
            assert (np.isnan(got) and np.isnan(value)) or (
                got == value and np.signbit(got) == np.signbit(value)), (r, got, value)
        expected_grad = np.zeros(length, np.float32)
        expected_grad[position] = 1.0
        np.testing.assert_array_equal(grad[r], expected_grad, err_msg=f"row {r}")


# Reductions over a leading axis walk wide runs of columns: widths below, at and above a run,
# power-of-two ones included, against NumPy (sums in double, so to float32 rounding).
@pytest.mark.parametrize("shape, dim", [((3, 5000), 0), ((300, 4096), 0), ((64, 2, 2048), 1),
                                        ((5, 7, 300), 0), ((1, 4097), 0)])
def test_sum_and_max_over_a_leading_axis(shape, dim):
    a = values(shape, seed=14)
    t = sorvek.from_numpy(a)
    np.testing.assert_allclose(t.sum(dim).numpy(), a.astype(np.float64).sum(dim).astype(np.float32),
                               rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(t.max(dim).numpy(), a.max(dim))
    x = sorvek.from_numpy(a).requires_grad_()
    x.max(dim).sum().backward()
    expected = np.zeros_like(a)
    np.put_along_axis(expected, np.expand_dims(a.argmax(dim), dim), 1.0, dim)
    np.testing.assert_array_equal(x.grad.numpy(), expected)
    ints = sorvek.from_numpy((a * 100).astype(np.int64))
    np.testing.assert_array_equal(ints.sum(dim).numpy(), (a * 100).astype(np.int64).sum(dim))


# The GPU kernels read dense operands: the routing copies a strided one there, and both devices
# give the same values for a view.
@pytest.mark.parametrize("name, op, reference", UNARY, ids=[u[0] for u in UNARY])
def test_unary_on_a_transposed_view_on_each_device(name, op, reference, device):
    a = values((33, 70), seed=15)
    result = op(sorvek.from_numpy(a, device).T).to("cpu").numpy()
    np.testing.assert_allclose(result, reference(a.T), rtol=2e-6, atol=1e-6)
