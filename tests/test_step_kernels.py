"""The host loops a hand-written attention block runs through, against NumPy: elementwise maps
over permuted views with broadcast and scalar operands (rows walked in ranges that start mid-way
through the leading dimensions), masked_fill then softmax along rows with -inf entries, the
gradient of selections from a permuted view, and strided copies."""

import numpy as np
import pytest

import sorvek
from helpers import outputs_per_thread_count

RNG = np.random.default_rng(7)


def array(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


# (x's shape, the permutation taken of it, the broadcast operand's shape): rows shorter and longer
# than the spread buffer, a broadcast column (a step of 0 along the row), and shapes large enough
# for the rows to be split between threads.
BROADCAST_CASES = [
    ((2, 3, 4, 5), (0, 2, 1, 3), (5,)),
    ((2, 3, 4, 5), (0, 2, 1, 3), (4, 1, 1)),
    ((3, 5, 130), (1, 0, 2), (1, 130)),
    ((3, 5, 130), (1, 0, 2), (5, 3, 1)),
    ((6, 64, 4, 33), (0, 2, 1, 3), (1, 1, 64, 1)),
    ((40, 70, 3, 31), (2, 0, 1, 3), (1, 40, 70, 1)),
]


@pytest.mark.parametrize("shape,perm,other", BROADCAST_CASES)
def test_maps_over_permuted_views_with_broadcast_operands(device, shape, perm, other):
    x, b = array(*shape), array(*other)
    xs = sorvek.from_numpy(x, device).permute(*perm)
    bs = sorvek.from_numpy(b, device)
    xp = x.transpose(perm)
    np.testing.assert_allclose((xs + bs).numpy(), xp + b, rtol=1e-6)
    np.testing.assert_allclose((xs * 2.5).numpy(), xp * 2.5, rtol=1e-6)
    mask = b > 0
    filled = xs.masked_fill(sorvek.from_numpy(mask, device), -3.0).numpy()
    np.testing.assert_array_equal(filled, np.where(mask, np.float32(-3.0), xp))


def softmax_reference(x):
    x = x.astype(np.float64)
    top = np.max(x, axis=-1, keepdims=True)
    e = np.exp(x - top)
    return e / e.sum(axis=-1, keepdims=True)


@pytest.mark.parametrize("n", [1, 3, 15, 16, 17, 64, 100])
def test_causal_softmax_rows_and_gradient(device, n):
    scores = array(5, n, n)
    future = np.triu(np.ones((n, n), bool), 1)
    x = sorvek.from_numpy(scores, device).requires_grad_(True)
    y = sorvek.nn.functional.softmax(x.masked_fill(sorvek.from_numpy(future, device),
                                                   float("-inf")), dim=-1)
    g = array(5, n, n)
    y.backward(sorvek.from_numpy(g, device))
    masked = np.where(future, -np.inf, scores)
    want = softmax_reference(masked)
    np.testing.assert_allclose(y.numpy(), want, rtol=1e-5, atol=1e-7)
    assert np.all(y.numpy()[:, future] == 0)
    dot = np.sum(want * g, axis=-1, keepdims=True)
    np.testing.assert_allclose(x.grad.numpy(), want * (g - dot), rtol=1e-4, atol=1e-6)
    assert np.all(x.grad.numpy()[:, future] == 0)


def test_softmax_rows_of_infinities_and_nan(device):
    rows = np.array([[-np.inf, -np.inf, -np.inf], [np.inf, 0.0, 1.0], [np.nan, 0.0, 1.0],
                     [-np.inf, 2.0, -np.inf]], np.float32)
    y = sorvek.nn.functional.softmax(sorvek.from_numpy(rows, device), dim=-1).numpy()
    assert np.all(np.isnan(y[:3]))  # as PyTorch gives
    np.testing.assert_array_equal(y[3], [0.0, 1.0, 0.0])


def test_gradient_of_selections_from_a_permuted_projection(device):
    # q, k, v of attention: three selections of one permuted view of a projection
    B, T, H, D = 3, 5, 2, 4
    x = array(B, T, 3 * H * D)
    xs = sorvek.from_numpy(x, device).requires_grad_(True)
    qkv = xs.view(B, T, 3, H, D).permute(2, 0, 3, 1, 4)
    weights = [array(B, H, T, D) for _ in range(3)]
    loss = sum(((qkv[i] * sorvek.from_numpy(w, device)).sum() for i, w in enumerate(weights)),
               sorvek.zeros((), device=device))
    loss.backward()
    want = np.stack(weights).transpose(1, 3, 0, 2, 4).reshape(B, T, 3 * H * D)
    np.testing.assert_array_equal(xs.grad.numpy(), want)
    # one selection alone: zeros elsewhere
    xs.grad = None
    qkv = xs.view(B, T, 3, H, D).permute(2, 0, 3, 1, 4)
    (qkv[1] * sorvek.from_numpy(weights[1], device)).sum().backward()
    want = np.zeros((3, B, H, T, D), np.float32)
    want[1] = weights[1]
    np.testing.assert_array_equal(xs.grad.numpy(), want.transpose(1, 3, 0, 2, 4).reshape(x.shape))


def test_copy_into_strided_views(device):
    base, src = array(5, 7), array(3, 3)
    t = sorvek.from_numpy(base, device)
    t.T[1:4, ::2].copy_(sorvek.from_numpy(src, device))
    want = base.copy()
    want.T[1:4, ::2] = src
    np.testing.assert_array_equal(t.numpy(), want)
    # a source that shares the destination's memory is read before it is overwritten
    t.T[:3, :3].copy_(t[:3, :3])
    want.T[:3, :3] = want[:3, :3].copy()
    np.testing.assert_array_equal(t.numpy(), want)
    line = array(20)
    u = sorvek.from_numpy(line, device)
    u[2:12:2].copy_(u[0:5])  # a contiguous source inside the strided destination's span
    line[2:12:2] = line[0:5].copy()
    np.testing.assert_array_equal(u.numpy(), line)


def test_softmax_and_maps_do_not_depend_on_thread_count():
    script = """
import numpy as np, sorvek
rng = np.random.default_rng(3)
x = sorvek.from_numpy(rng.standard_normal((8, 4, 64, 64)).astype(np.float32)).requires_grad_(True)
m = sorvek.from_numpy(np.triu(np.ones((64, 64), bool), 1))
y = sorvek.nn.functional.softmax((x.permute(0, 2, 1, 3) + 1.5).masked_fill(m[:, None], -1e9), dim=-1)
y.backward(y)
print(y.numpy().tobytes().hex()[:4000], x.grad.numpy().sum(dtype=np.float64).hex())
"""
    assert len(outputs_per_thread_count(script)) == 1


@pytest.mark.parametrize("cls,kwargs", [
    (sorvek.optim.AdamW, dict(lr=0.01, betas=(0.9, 0.99), weight_decay=0.1)),
    (sorvek.optim.Adam, dict(lr=0.02, betas=(0.5, 0.9), eps=1e-3, weight_decay=0.1)),
])
def test_adam_update_of_a_whole_array_equals_element_by_element(cls, kwargs):
    # The vectorised body of the update and its scalar tail give the same bits.
    n = 1003
    start, grads = array(n), [array(n) for _ in range(3)]
    whole = sorvek.from_numpy(start).requires_grad_(True)
    singles = [sorvek.from_numpy(start[i:i + 1].copy()).requires_grad_(True) for i in range(n)]
    opt_whole, opt_singles = cls([whole], **kwargs), cls(singles, **kwargs)
    for g in grads:
        whole.grad = sorvek.from_numpy(g)
        for i, p in enumerate(singles):
            p.grad = sorvek.from_numpy(g[i:i + 1].copy())
        opt_whole.step()
        opt_singles.step()
    np.testing.assert_array_equal(whole.numpy(), np.concatenate([p.numpy() for p in singles]))
