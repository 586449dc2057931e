"""Indexing with NumPy's rules (None, ..., index tensors, lists, arrays and masks), assignment
through indices, the index-driven operations' errors, and the shape operations' own rules; NumPy
is the oracle throughout."""

import numpy as np
import pytest

import sorvek
from helpers import requires_gpu

SHAPE = (3, 4, 5)


def source(device, dtype=np.float32, requires_grad=False):
    a = np.arange(np.prod(SHAPE), dtype=dtype).reshape(SHAPE)
    return a, sorvek.from_numpy(a, device, requires_grad)


class A:
    """An integer index written once, handed to NumPy as an array and to sorvek in each form."""

    def __init__(self, values):
        self.values = values

    def __repr__(self):
        return f"A({self.values})"


# Forms an integer index takes on the sorvek side.
FORMS = {
    "array": lambda v, device: np.array(v),
    "list": lambda v, device: v,
    "int64": lambda v, device: sorvek.from_numpy(np.array(v, dtype=np.int64), device),
    "int32": lambda v, device: sorvek.from_numpy(np.array(v, dtype=np.int32), device),
}

MASK_3 = np.array([True, False, True])
MASK_34 = np.arange(12).reshape(3, 4) % 3 == 0

EXPRESSIONS = [
    (None,), (..., None), (1, None, ..., 2), (...,), (None, ..., None, 0),
    (A([0, 2]),), (A([[0, 1], [2, 2]]),), (A([-1, 0]),), (A([[1]]),),
    (slice(None), A([3, 0, 3])), (A([0, 2]), A([1, 3])),
    (A([0, 2]), slice(None), A([1, 3])),  # separated: the advanced dimensions come first
    (1, slice(None), A([0, 4])),  # an int takes part in the separation
    (slice(None), A([1, 3]), A([0, 4])),  # adjacent: they stay in place
    (A([[0], [2]]), A([1, 3])),  # broadcast against each other
    (None, A([1]), ..., A([0, 4])), (..., A([4, 4, 0])),
    (slice(1, None), A([2]), slice(None, None, -1)),
    (MASK_3,), (MASK_34,), (slice(None), np.array([True, False, False, True])),
    (MASK_3, slice(None), A([1, 2])), (MASK_34, A([0, 4, 4, 1])),
]


def numpy_index(expression):
    return tuple(np.array(i.values) if isinstance(i, A) else i for i in expression)


def sorvek_index(expression, form, device):
    return tuple(FORMS[form](i.values, device) if isinstance(i, A) else i for i in expression)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("expression", EXPRESSIONS, ids=str)
def test_getitem_matches_numpy(device, expression, form):
    a, t = source(device)
    expected = a[numpy_index(expression)]
    result = t[sorvek_index(expression, form, device)]
    assert result.shape == list(expected.shape)
    np.testing.assert_array_equal(result.to_numpy(), expected)


@pytest.mark.parametrize("expression", [
    (A([0, 2, 0, 0]),), (slice(None), A([[1, 1], [3, 1]])), (A([2, 2]), slice(None), A([4, 4])),
    (MASK_34, A([0, 0, 1, 0])), (None, ..., A([0, 0, 1])),
], ids=str)
def test_getitem_gradient_adds_repeated_positions(device, expression):
    a, t = source(device, requires_grad=True)
    index = numpy_index(expression)
    weights = np.random.default_rng(0).uniform(0.5, 1.5, a[index].shape).astype(np.float32)
    t[sorvek_index(expression, "int64", device)].backward(sorvek.from_numpy(weights, device))
    expected = np.zeros_like(a)
    np.add.at(expected, index, weights)
    np.testing.assert_allclose(t.grad.to_numpy(), expected, rtol=1e-6)


@pytest.mark.parametrize("np_type", [np.float32, np.float64, np.int32, np.int64])
def test_embedding_lookup(device, np_type):
    weight = np.arange(40, dtype=np_type).reshape(10, 4)
    w = sorvek.from_numpy(weight, device)
    idx = np.array([[9, 0, 9], [3, 3, -1]])
    for index in (sorvek.from_numpy(idx, device), sorvek.from_numpy(idx.astype(np.int32), device),
                  idx):
        out = w[index]
        assert out.dtype == np.dtype(np_type).name and out.shape == [2, 3, 4]
        np.testing.assert_array_equal(out.to_numpy(), weight[idx])


@requires_gpu
def test_embedding_gradient_is_deterministic_and_the_same_on_both_devices():
    rng = np.random.default_rng(1)
    weight = rng.normal(size=(50, 16)).astype(np.float32)
    idx = rng.integers(0, 5, size=(64, 33))  # few rows, many repeats: order would show
    upstream = rng.normal(size=(64, 33, 16)).astype(np.float32)
    grads = []
    for device in ("cpu", "cuda", "cuda"):
        w = sorvek.from_numpy(weight, device, True)
        w[sorvek.from_numpy(idx, device)].backward(sorvek.from_numpy(upstream, device))
        grads.append(w.grad.to_numpy())
    np.testing.assert_array_equal(grads[1], grads[0])
    np.testing.assert_array_equal(grads[2], grads[0])
    expected = np.zeros_like(weight, dtype=np.float64)
    np.add.at(expected, idx, upstream)
    np.testing.assert_allclose(grads[0], expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("index, message", [
    ([3], "out of bounds"), (np.array([0, -4]), "out of bounds"), ((0, [5]), "out of bounds"),
    (np.array([True, False]), "boolean index did not match"),
    (np.array([0.5]), "integer .* or bool"), ([0.5], "integer .* or bool"),
    ((..., 0, ...), "single ellipsis"),
])
def test_bad_advanced_indices_raise_index_error(device, index, message):
    _, t = source(device)
    with pytest.raises(IndexError, match=message):
        t[index]
    with pytest.raises(IndexError, match=message):
        t[index] = 1.0


def late(call):
    """Marks a case whose GPU index is checked by the kernel: on the GPU the error surfaces at the
    next call that waits for the device, as on CUDA."""
    call.late = True
    return call


@pytest.mark.parametrize("call, error, message", [
    (late(lambda t, i: t.index_select(0, i([3]))), IndexError, "index 3 is out of bounds"),
    (late(lambda t, i: t.index_select(0, i([-1]))), IndexError, "index -1 is out of bounds"),
    (lambda t, i: t.index_select(3, i([0])), IndexError, "dimension 3 out of range"),
    (lambda t, i: t.index_select(0, i([[0]])), ValueError, "at most one dimension"),
    (lambda t, i: t.index_select(0, i([0], np.float32)), RuntimeError, "int32 or int64 tensor"),
    (late(lambda t, i: t.gather(2, i([[[5]]]))), IndexError, "index 5 is out of bounds"),
    (lambda t, i: t.gather(0, i([[0]])), ValueError, "as many dimensions"),
    (lambda t, i: t.gather(0, i(np.zeros((1, 5, 1)))), ValueError, "does not fit"),
    (lambda t, i: t.scatter_add(0, i([[[3]]]), t), IndexError, "index 3 is out of bounds"),
    (lambda t, i: t.scatter_add(0, i(np.zeros((1, 1, 1))), t[:, :, :0]), ValueError,
     "does not fit"),
    (late(lambda t, i: t[i([5])]), IndexError,
     "index 5 is out of bounds for dimension 0 with size 3"),
    (lambda t, i: t[i([0], np.float32)], IndexError, "integer .* or bool"),
])
def test_index_operation_errors(device, call, error, message):
    _, t = source(device)

    def index(values, dtype=np.int64):
        return sorvek.from_numpy(np.array(values, dtype=dtype), device)

    if getattr(call, "late", False) and device == "cuda":
        result = call(t, index)  # never read out of bounds
        with pytest.raises(RuntimeError, match=message + ".*reported at the next synchroni"):
            result.to_numpy()
        result.to_numpy()  # reported once
        return
    with pytest.raises(error, match=message):
        call(t, index)


@pytest.mark.parametrize("np_type", [np.float32, np.int64])
@pytest.mark.parametrize("index, value", [
    (1, 7), ((0, slice(None), 2), np.arange(4)), ((..., 1), np.arange(3)[:, None]),
    ((None, 2), np.arange(20).reshape(1, 4, 5)),
    (A([0, 2]), -1), ((A([0, 2]), 1, A([4, 0])), np.array([10, 20])),
    (A([2, 0, 2]), np.arange(60).reshape(3, 4, 5)),  # a repeated row keeps its last value
    (MASK_34, np.arange(5)), ((slice(None), np.array([False, True, True, False])), 3),
    ((A([[0], [1]]), slice(None, None, 2), A([1, 3])), np.arange(2)[:, None]),
], ids=str)
def test_setitem_matches_numpy(device, np_type, index, value):
    a, t = source(device, np_type)
    for as_tensor in (False, True):
        expected, target = a.copy(), sorvek.from_numpy(a, device)
        expected[numpy_index(index if isinstance(index, tuple) else (index,))] = value
        v = (sorvek.from_numpy(np.asarray(value, dtype=np_type), device) if as_tensor
             else value)
        before = target._version
        target[sorvek_index(index if isinstance(index, tuple) else (index,), "int64", device)] = v
        np.testing.assert_array_equal(target.to_numpy(), expected)
        assert target._version > before


def test_setitem_through_a_transposed_view(device):
    a, t = source(device)
    view = t.transpose(0, 2)
    view[[1, 3], 0] = -1.0
    expected = a.copy()
    np.swapaxes(expected, 0, 2)[[1, 3], 0] = -1.0
    np.testing.assert_array_equal(t.to_numpy(), expected)


def test_setitem_refuses_leaves_that_require_grad(device):
    _, t = source(device, requires_grad=True)
    for index in (0, [0, 1], (slice(None), 1)):
        with pytest.raises(RuntimeError, match="leaf Variable that requires grad"):
            t[index] = 0.0
    with sorvek.no_grad():
        t[[0, 1]] = 0.0
    assert t.to_numpy()[:2].sum() == 0


def test_setitem_through_ints_and_slices_is_recorded(device):
    a, t = source(device, requires_grad=True)
    value = sorvek.from_numpy(np.full((4, 5), 2.0, np.float32), device, True)
    y = t * 3.0
    y[1] = value
    (y * y).sum().backward()
    expected = 18.0 * a
    expected[1] = 0.0  # overwritten: no gradient reaches those elements
    np.testing.assert_allclose(t.grad.to_numpy(), expected)
    np.testing.assert_allclose(value.grad.to_numpy(), np.full((4, 5), 4.0))


def test_setitem_through_index_arrays_is_not_recorded_silently(device):
    _, t = source(device, requires_grad=True)
    y = t * 3.0
    with pytest.raises(RuntimeError, match="cannot be recorded"):
        y[[0, 2]] = 0.0
    value = sorvek.from_numpy(np.ones(5, np.float32), device, True)
    z = sorvek.from_numpy(np.zeros(SHAPE, np.float32), device)
    with pytest.raises(RuntimeError, match="cannot be recorded"):
        z[[0, 2], 1] = value
    assert not z.to_numpy().any()


def test_setitem_value_errors(device):
    a, t = source(device)
    with pytest.raises(IndexError):  # refused whole: no element before the bad one is written
        t[[0, 1, 3]] = -1.0
    with pytest.raises(IndexError):
        t[0, [0, 4], [0, 5]] = -1.0
    np.testing.assert_array_equal(t.to_numpy(), a)
    with pytest.raises(ValueError, match="cannot be broadcast"):
        t[[0, 1]] = sorvek.from_numpy(np.ones((3, 5), np.float32), device)
    with pytest.raises(RuntimeError, match="dtype"):
        t[[0, 1]] = sorvek.from_numpy(np.ones(5, np.int64), device)


# ---- shape operations --------------------------------------------------------------------------

def test_counts_and_ranks(device):
    _, t = source(device)
    assert (t.numel(), t.dim(), t.ndim, t.size) == (60, 3, 3, 60)
    scalar = t[0, 0, 0]
    assert (scalar.numel(), scalar.dim(), scalar.ndim) == (1, 0, 0)


def test_views_share_memory_and_keep_the_sizes_forms(device):
    a, t = source(device)
    assert t.view(5, 12).shape == t.view([5, 12]).shape == t.view((5, -1)).shape == [5, 12]
    assert t.reshape(-1).shape == [60] and t.permute([2, 0, 1]).shape == [5, 3, 4]
    assert t.squeeze().shape == [3, 4, 5] and t[:, :1].squeeze(1).shape == [3, 5]
    assert t[:, :1].squeeze(0).shape == [3, 1, 5]  # a longer dimension stays
    assert t[:1, :, :1].squeeze((0, -1, 1)).shape == [4] and t[:1].squeeze([]).shape == [1, 4, 5]
    assert t.unsqueeze(-1).shape == [3, 4, 5, 1] and t.unsqueeze(0).is_contiguous()
    e = t[:, :1].expand(2, 3, 4, 5)
    assert e.strides[0] == 0 and e.strides[2] == 0
    np.testing.assert_array_equal(e.to_numpy(), np.broadcast_to(a[:, :1], (2, 3, 4, 5)))
    n = t.narrow(2, -2, 2)
    n.copy_(sorvek.from_numpy(np.zeros((3, 4, 2), np.float32), device))  # writes through the view
    assert not t.to_numpy()[..., 3:].any() and t.to_numpy()[..., :3].any()


@pytest.mark.parametrize("call, error", [
    (lambda t: t.view(7, -1), ValueError), (lambda t: t.view(-1, -1), ValueError),
    (lambda t: t.view("a"), TypeError), (lambda t: t.permute(0, 1), ValueError),
    (lambda t: t.permute(0, 1, 1), ValueError), (lambda t: t.permute(0, 1, 3), IndexError),
    (lambda t: t.unsqueeze(4), IndexError), (lambda t: t.squeeze(3), IndexError),
    (lambda t: t.squeeze((0, 3)), IndexError), (lambda t: t.squeeze((1, -2)), ValueError),
    (lambda t: t.expand(3, 5, 5), ValueError), (lambda t: t.expand(4, 5), ValueError),
    (lambda t: t.expand(-1, 3, 4, 5), ValueError), (lambda t: t.narrow(0, 2, 2), IndexError),
    (lambda t: t.narrow(0, -4, 1), IndexError), (lambda t: t.flatten(2, 1), ValueError),
    (lambda t: t.split([1, 1], 0), ValueError), (lambda t: t.split(0), ValueError),
    (lambda t: t.chunk(0), ValueError), (lambda t: t[0, 0].tril(), ValueError),
    (lambda t: sorvek.cat([]), ValueError), (lambda t: sorvek.cat([t, t[:, :2]]), ValueError),
    (lambda t: sorvek.cat([t, t.to_numpy().astype(np.float64)]), TypeError),
    (lambda t: sorvek.cat([t, t], 3), IndexError), (lambda t: sorvek.cat([t[0, 0, 0]]), ValueError),
    (lambda t: sorvek.stack([t, t[:2]]), ValueError), (lambda t: sorvek.stack([t], 4), IndexError),
])
def test_shape_operation_errors(device, call, error):
    _, t = source(device)
    with pytest.raises(error):
        call(t)


def test_cat_refuses_mixed_dtypes_and_devices(device):
    _, t = source(device)
    other = sorvek.from_numpy(np.zeros(SHAPE, np.float64), device)
    with pytest.raises(RuntimeError, match="differs in dtype or device"):
        sorvek.cat([t, other])


@pytest.mark.parametrize("pieces", [
    lambda t: t.split(2, 1), lambda t: t.split([1, 0, 3], 1), lambda t: t.chunk(3, 1),
    lambda t: sorvek.split(t, 3, -1), lambda t: sorvek.chunk(t, 2, 2),
])
def test_split_and_chunk_rejoin(device, pieces):
    a, t = source(device)
    parts = pieces(t)
    dim = 1 if parts[0].shape[1] != 4 else 2
    nonempty = [p for p in parts if p.numel() > 0]
    np.testing.assert_array_equal(sorvek.cat(nonempty, dim).to_numpy(), a)


def test_split_matches_numpy_piece_sizes(device):
    _, t = source(device)
    assert [p.shape[2] for p in t.split(2, 2)] == [2, 2, 1]
    assert [p.shape[1] for p in t.chunk(3, 1)] == [2, 2]  # like PyTorch, fewer than asked
    assert t.flatten().shape == [60] and t.flatten(0, 1).shape == [12, 5]
    assert t[0, 0, 0].flatten().shape == [1]


def test_view_gradients_reach_the_source(device):
    a, t = source(device, requires_grad=True)
    parts = t.split(2, 2)
    y = sorvek.stack([parts[0].sum(2), parts[2].squeeze(2)], 0)  # (2, 3, 4)
    z = y.permute(2, 1, 0).unsqueeze(0).expand(3, 4, 3, 2)  # each element read 3 times
    z.sum().backward()
    expected = np.zeros(SHAPE)
    expected[..., :2] = 3.0
    expected[..., 4] = 3.0
    np.testing.assert_array_equal(t.grad.to_numpy(), expected)


@pytest.mark.parametrize("start", [1, -3])
def test_narrow_gradient_lands_in_the_range(device, start):
    a, t = source(device, requires_grad=True)
    t.narrow(2, start, 2).sum().backward()
    expected = np.zeros(SHAPE)
    expected[..., start % 5:start % 5 + 2] = 1.0
    np.testing.assert_array_equal(t.grad.to_numpy(), expected)


def _weighted(pieces, weights):
    return sum((p * float(w)).sum() for p, w in zip(pieces, weights))


def _blocks(*fills):
    """The expected gradient: each (index expression, value) added in turn."""
    g = np.zeros(SHAPE)
    for where, value in fills:
        g[where] += value
    return g


# Narrows of one tensor meeting in one gradient: (loss of t, expected gradient). Their blocks
# are gathered into one gradient when the pass does not record; they may tile the dimension,
# leave gaps, overlap, lie along different dimensions or meet a gradient of the whole.
BLOCK_CASES = {
    "tiling pieces": (lambda t: _weighted(t.split(2, 2), [1, 2, 3]),
                      _blocks(((..., slice(0, 2)), 1), ((..., slice(2, 4)), 2), ((..., 4), 3))),
    "a gap": (lambda t: _weighted([t.split(2, 2)[0], t.split(2, 2)[2]], [1, 3]),
              _blocks(((..., slice(0, 2)), 1), ((..., 4), 3))),
    "overlapping": (lambda t: _weighted([t.narrow(2, 0, 3), t.narrow(2, 1, 3)], [1, 2]),
                    _blocks(((..., slice(0, 3)), 1), ((..., slice(1, 4)), 2))),
    "the same block twice": (lambda t: _weighted([t.narrow(0, 1, 1), t.narrow(0, 1, 1)], [1, 2]),
                             _blocks(((1,), 3))),
    "two dimensions": (lambda t: _weighted([t.narrow(1, 0, 2), t.narrow(2, 1, 2)], [1, 2]),
                       _blocks(((slice(None), slice(0, 2)), 1), ((..., slice(1, 3)), 2))),
    "and the whole": (lambda t: _weighted([t.chunk(2, 1)[1], t], [2, 5]),
                      _blocks(((slice(None), slice(2, 4)), 2), ((...,), 5))),
    "a piece of a piece": (lambda t: _weighted([t.split(3, 2)[0].split(1, 2)[1],
                                                t.split(3, 2)[1]], [2, 4]),
                           _blocks(((..., 1), 2), ((..., slice(3, 5)), 4))),
}


@pytest.mark.parametrize("case", BLOCK_CASES, ids=str)
def test_narrow_blocks_meet_in_one_gradient(device, case):
    loss_of, expected = BLOCK_CASES[case]
    _, t = source(device, requires_grad=True)
    computed = (t * 1.0)  # a computed source as well as the leaf
    loss_of(t).backward()
    np.testing.assert_array_equal(t.grad.to_numpy(), expected)
    (g,) = sorvek.autograd.grad(loss_of(computed), [computed])
    np.testing.assert_array_equal(g.to_numpy(), expected)
    # A recording pass takes each narrow's own backward: the same gradient.
    (g,) = sorvek.autograd.grad(loss_of(computed), [computed], create_graph=True)
    np.testing.assert_array_equal(g.to_numpy(), expected)


def test_a_piece_that_retains_its_gradient(device):
    _, t = source(device, requires_grad=True)
    first, second = t.split([2, 3], 2)
    second.retain_grad()
    _weighted([first, second], [1, 2]).backward()
    np.testing.assert_array_equal(second.grad.to_numpy(), np.full((3, 4, 3), 2.0))
    np.testing.assert_array_equal(t.grad.to_numpy(), _blocks(((..., slice(0, 2)), 1),
                                                             ((..., slice(2, 5)), 2)))


def test_typed_tensors_that_require_grad_hit_the_gate(device):
    t = sorvek.from_numpy(np.zeros(SHAPE), device, True)
    with pytest.raises(RuntimeError, match="Autograd is not yet supported for dtype"):
        sorvek.cat([t, t])
    with pytest.raises(RuntimeError, match="Autograd is not yet supported for dtype"):
        t.index_select(0, sorvek.from_numpy(np.array([0]), device))
