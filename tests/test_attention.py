"""scaled_dot_product_attention beyond the operations table: the GPT's strided query, key and
value slices against the same attention written with separate operations, causal masks with
fewer queries than keys, rows that no key may see (zeros, as PyTorch 2.15 gives), dropout drawn
from the package's generator, the result's layout, errors, and a GPU step that never waits."""

import numpy as np
import pytest

import sorvek
from helpers import host, outputs_per_thread_count
from ops import _attention
from sorvek.nn import functional as F
from test_gpu_step_counts import STALLS, counted, stalls  # noqa: F401 (fixture)


def normal(*shape, seed=0):
    return np.random.default_rng(seed).normal(size=shape).astype(np.float32)


def leaves(arrays, device):
    out = []
    for a in arrays:
        t = host(a, device=device)
        t.requires_grad_(True)
        out.append(t)
    return out


def manual_attention(q, k, v, future=None, factors=None):
    """The attention as the example wrote it before, from separate recorded operations."""
    scores = (q @ k.transpose(-2, -1)) * (1.0 / float(np.sqrt(q.shape[-1])))
    if future is not None:
        scores = scores.masked_fill(future, float("-inf"))
    weights = F.softmax(scores, dim=-1)
    if factors is not None:
        weights = weights * factors
    return weights @ v


def gpt_slices(x, heads, how):
    """q, k, v (B, heads, T, hd) as strided views of one (B, T, 3C) projection."""
    B, T, C3 = x.shape
    qkv = x.view(B, T, 3, heads, C3 // 3 // heads)
    if how == "split":  # as the example
        return [t.squeeze(2).transpose(1, 2) for t in qkv.split(1, dim=2)]
    qkv = qkv.permute(2, 0, 3, 1, 4)
    return qkv[0], qkv[1], qkv[2]


@pytest.mark.parametrize("how", ["split", "index"])
def test_gpt_slices_match_the_separate_operations(device, how):
    B, T, H, hd = 2, 6, 3, 4
    proj = normal(B, T, 3 * H * hd)
    g = normal(B, T, H * hd, seed=1)
    results = []
    for fused in (True, False):
        (x,) = leaves([proj], device)
        q, k, v = gpt_slices(x, H, how)
        assert not q.is_contiguous()
        if fused:
            y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        else:
            future = sorvek.ones(T, T, device=device).triu(1).bool()
            y = manual_attention(q, k, v, future)
        merged = y.transpose(1, 2).reshape(B, T, H * hd)
        merged.backward(host(g, device=device))
        results.append((merged.to_numpy(), x.grad.to_numpy()))
    np.testing.assert_allclose(results[0][0], results[1][0], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(results[0][1], results[1][1], rtol=1e-4, atol=1e-6)


def laid_out(array, layout, device):
    """A leaf holding `array` (B, H, T, E) and the operand made from it in `layout`: dense, heads
    between the rows (a (B, T, H, E) leaf transposed), matrices stored by columns, or broadcast
    over the batch or the heads."""
    if layout == "dense":
        (leaf,) = leaves([array], device)
        return leaf, leaf
    if layout == "columns":
        (leaf,) = leaves([np.ascontiguousarray(array.swapaxes(-1, -2))], device)
        return leaf, leaf.transpose(-2, -1)
    if layout == "shared over heads":
        (leaf,) = leaves([array[:, :1]], device)
        return leaf, leaf
    part = array[:1] if layout == "shared over batch" else array
    (leaf,) = leaves([np.ascontiguousarray(part.transpose(0, 2, 1, 3))], device)
    return leaf, leaf.transpose(1, 2)


@pytest.mark.parametrize("layouts", [
    ("dense", "dense", "dense"),
    ("heads inside", "heads inside", "heads inside"),
    ("heads inside", "dense", "shared over batch"),
    ("shared over batch", "shared over heads", "heads inside"),
    ("shared over heads", "heads inside", "dense"),
    ("columns", "columns", "columns"),
])
def test_gradients_in_every_operand_layout(device, layouts):
    B, H, T, E = 2, 3, 5, 4
    arrays = [normal(B, H, T, E, seed=s) for s in range(3)]
    g = normal(B, H, T, E, seed=3)
    results = []
    for fused in (True, False):
        made = [laid_out(a, layout, device) for a, layout in zip(arrays, layouts)]
        q, k, v = (operand for _, operand in made)
        if fused:
            y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        else:
            y = manual_attention(q, k, v, sorvek.ones(T, T, device=device).triu(1).bool())
        y.backward(host(g, device=device))
        for leaf, _ in made:
            assert leaf.grad.shape == leaf.shape and leaf.grad.is_contiguous()
        results.append([leaf.grad.to_numpy() for leaf, _ in made])
    for fused, unfused in zip(*results):
        np.testing.assert_allclose(fused, unfused, rtol=1e-4, atol=1e-6)


def test_host_gradients_of_projection_slices_transpose_back_without_a_copy():
    B, T, H, hd = 2, 6, 3, 4
    (x,) = leaves([normal(B, T, 3 * H * hd)], "cpu")
    q, k, v = gpt_slices(x, H, "split")
    y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
    grads = sorvek.autograd.grad(y.sum(), [q, k, v])
    for grad in grads:
        assert grad.shape == [B, H, T, hd]
        assert grad.transpose(1, 2).is_contiguous()  # stored (B, T, H, hd), as the slices


def test_host_result_merges_heads_without_a_copy():
    q, k, v = (host(normal(2, 3, 5, 4, seed=s)) for s in range(3))
    y = F.scaled_dot_product_attention(q, k, v)
    assert y.shape == [2, 3, 5, 4]
    assert y.transpose(1, 2).is_contiguous()  # stored (B, L, H, Ev)
    np.testing.assert_allclose(y.to_numpy(), _attention(*(t.to_numpy() for t in (q, k, v))),
                               rtol=1e-5, atol=1e-6)


def test_writing_into_the_result_keeps_the_gradient(device):
    q, k, v = leaves([normal(2, 3, 4, seed=s) for s in range(3)], device)
    y = F.scaled_dot_product_attention(q, k, v)
    y.mul_(2.0)
    y.sum().backward()
    twice = [t.grad.to_numpy() for t in (q, k, v)]
    for t in (q, k, v):
        t.grad = None
    F.scaled_dot_product_attention(q, k, v).sum().backward()
    for a, t in zip(twice, (q, k, v)):
        np.testing.assert_allclose(a, 2 * t.grad.to_numpy(), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("L, S, mask_kind", [
    (3, 7, "causal"),   # fewer queries than keys: the cut stays top-left aligned
    (1, 4, "causal"),
    (4, 4, "bool"),
    (4, 6, "float"),
    (2, 5, None),
    (4, 37, "peaks"),   # one score far above the rest, in a full block of keys or in the tail
])
def test_masks_against_numpy(device, L, S, mask_kind):
    q, k, v = normal(2, L, 3), normal(2, S, 3, seed=1), normal(2, S, 5, seed=2)
    kwargs, mask = {}, None
    if mask_kind == "causal":
        kwargs["is_causal"] = True
    elif mask_kind == "bool":
        mask = np.random.default_rng(3).random((L, S)) < 0.6
        kwargs["attn_mask"] = host(mask, dtype=np.bool_, device=device)
    elif mask_kind == "float":
        mask = normal(2, 1, S, seed=3)
        kwargs["attn_mask"] = host(mask, device=device)
    elif mask_kind == "peaks":  # exp overflows unless the peak is found as the row's maximum
        mask = np.zeros((L, S), np.float32)
        mask[np.arange(L), [0, 20, S - 1, S - 3]] = 100.0
        kwargs["attn_mask"] = host(mask, device=device)
    y = F.scaled_dot_product_attention(*(host(a, device=device) for a in (q, k, v)), **kwargs)
    expected = _attention(q.astype(np.float64), k, v, mask=mask, causal=mask_kind == "causal")
    np.testing.assert_allclose(y.to_numpy(), expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("mask", [
    np.array([[True, True, False], [False, False, False]]),
    np.array([[0.0, 1.0, -np.inf], [-np.inf, -np.inf, -np.inf]], dtype=np.float32),
], ids=["bool", "float"])
def test_a_row_no_key_may_see_gives_zeros(device, mask):
    q, k, v = leaves([normal(2, 4, seed=1), normal(3, 4, seed=2), normal(3, 2, seed=3)], device)
    m = host(mask, dtype=mask.dtype.type, device=device)
    y = F.scaled_dot_product_attention(q, k, v, attn_mask=m)
    y.sum().backward()
    out = y.to_numpy()
    np.testing.assert_array_equal(out[1], [0.0, 0.0])
    assert np.isfinite(out).all() and out[0].any()
    np.testing.assert_array_equal(q.grad.to_numpy()[1], np.zeros(4))
    assert np.isfinite(k.grad.to_numpy()).all() and np.isfinite(v.grad.to_numpy()).all()


@pytest.mark.parametrize("causal", [False, True])
def test_a_nan_query_gives_a_nan_row(device, causal):
    q = normal(2, 4, 3)
    q[1, 2, :] = np.nan  # every score of that row NaN: not a row no key may see
    k, v = normal(2, 5, 3, seed=1), normal(2, 5, 2, seed=2)
    y = F.scaled_dot_product_attention(*(host(a, device=device) for a in (q, k, v)),
                                       is_causal=causal).to_numpy()
    assert np.isnan(y[1, 2]).all()
    y[1, 2] = 0.0
    assert np.isfinite(y).all()


def test_scale_two_dimensional_inputs_and_broadcast_gradients(device):
    q, k, v = normal(3, 4), normal(2, 1, 5, 4, seed=1), normal(5, 2, seed=2)
    tq, tk, tv = leaves([q, k, v], device)
    y = F.scaled_dot_product_attention(tq, tk, tv, scale=0.3)
    expected = _attention(q.astype(np.float64) * 0.3 * np.sqrt(4), k, v)
    np.testing.assert_allclose(y.to_numpy(), expected, rtol=1e-5, atol=1e-6)
    y.sum().backward()
    # Each operand's gradient is the sum over the batch it was broadcast to.
    assert tq.grad.shape == [3, 4] and tk.grad.shape == [2, 1, 5, 4] and tv.grad.shape == [5, 2]
    np.testing.assert_allclose(tv.grad.to_numpy().sum(), 2 * 3 * 2, rtol=1e-5)


def test_results_do_not_depend_on_threads():
    # Enough pieces to spread over the pool; the key broadcast over the batch, so its gradient
    # is a sum over pieces.
    script = """
import numpy as np, sorvek
from sorvek.nn import functional as F
rng = np.random.default_rng(6)
ts = [sorvek.from_numpy(rng.normal(size=s).astype(np.float32))
      for s in ((8, 4, 64, 32), (1, 4, 64, 32), (8, 4, 64, 32))]
for t in ts:
    t.requires_grad = True
y = F.scaled_dot_product_attention(*ts, is_causal=True)
y.backward(sorvek.from_numpy(rng.normal(size=(8, 4, 64, 32)).astype(np.float32)))
print(*(a.to_numpy().tobytes().hex() for a in [y] + [t.grad for t in ts]))
"""
    assert len(outputs_per_thread_count(script)) == 1


def fused_and_by_hand(q, k, v, g, fused, by_hand):
    """The outputs and the q, k, v gradients of the fused call and of its composition by hand,
    each run after the same seed (so a dropout draw by hand is the fused one's)."""
    runs = []
    for call in (fused, by_hand):
        sorvek.manual_seed(7)
        y = call()
        y.backward(g)
        runs.append([y.to_numpy()] + [t.grad.to_numpy() for t in (q, k, v)])
        for t in (q, k, v):
            t.grad = None
    return runs


def test_dropout_draws_from_the_generator(device):
    q, k, v = leaves([normal(2, 3, 5, 4, seed=s) for s in range(3)], device)
    g = host(normal(2, 3, 5, 4, seed=9), device=device)
    p = 0.4
    runs = fused_and_by_hand(
        q, k, v, g, lambda: F.scaled_dot_product_attention(q, k, v, dropout_p=p),
        lambda: manual_attention(q, k, v, factors=(sorvek.rand(2, 3, 5, 5, device=device) >= p)
                                 .type_as(q) * (1.0 / (1.0 - p))))
    for fused, manual in zip(*runs):
        np.testing.assert_allclose(fused, manual, rtol=1e-5, atol=1e-6)
    without = F.scaled_dot_product_attention(q, k, v).to_numpy()
    assert not np.allclose(runs[0][0], without)
    np.testing.assert_array_equal(F.scaled_dot_product_attention(q, k, v, dropout_p=0.0)
                                  .to_numpy(), without)
    assert not F.scaled_dot_product_attention(q, k, v, dropout_p=1.0).to_numpy().any()


@pytest.mark.parametrize("L, S, p", [
    (40, 40, 0.0),
    (37, 50, 0.3),  # more keys than queries: the later keys are seen by no query
    (50, 21, 0.3),  # more queries than keys: the later queries see them all
    (33, 17, 0.0),
])
def test_long_causal_pieces_against_the_separate_operations(device, L, S, p):
    q, k, v = leaves([normal(2, 2, n, 3, seed=s) for s, n in enumerate((L, S, S))], device)
    g = host(normal(2, 2, L, 3, seed=9), device=device)
    future = sorvek.ones(L, S, device=device).triu(1).bool()
    runs = fused_and_by_hand(
        q, k, v, g, lambda: F.scaled_dot_product_attention(q, k, v, is_causal=True, dropout_p=p),
        lambda: manual_attention(q, k, v, future, (sorvek.rand(2, 2, L, S, device=device) >= p)
                                 .type_as(q) * (1.0 / (1.0 - p))))
    for fused, manual in zip(*runs):
        np.testing.assert_allclose(fused, manual, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("shapes, kwargs, message", [
    (((2, 3, 4), (2, 5, 4), (2, 5, 2)), {"is_causal": True, "attn_mask": "bool"},
     "cannot be given together"),
    (((2, 3, 4), (2, 5, 3), (2, 5, 2)), {}, "same last dimension"),
    (((2, 3, 4), (2, 5, 4), (2, 6, 2)), {}, "same sequence length"),
    (((2, 3, 4), (3, 5, 4), (3, 5, 2)), {}, "do not broadcast"),
    (((4,), (5, 4), (5, 2)), {}, "at least 2 dimensions"),
    (((2, 3, 4), (2, 5, 4), (2, 5, 2)), {"attn_mask": (3, 4)}, "does not broadcast to"),
    (((3, 4), (5, 4), (5, 2)), {"attn_mask": (2, 3, 5)}, "does not broadcast to"),
    (((2, 3, 4), (2, 5, 4), (2, 5, 2)), {"attn_mask": "int"}, "must be bool or float32"),
])
def test_refused_operands(device, shapes, kwargs, message):
    q, k, v = (host(normal(*s), device=device) for s in shapes)
    kwargs = dict(kwargs)
    mask = kwargs.get("attn_mask")
    if mask == "bool":
        kwargs["attn_mask"] = sorvek.ones(3, 5, device=device).bool()
    elif mask == "int":
        kwargs["attn_mask"] = host(np.ones((3, 5), np.int64), dtype=np.int64, device=device)
    elif mask is not None:
        kwargs["attn_mask"] = host(normal(*mask), device=device)
    with pytest.raises(RuntimeError, match=message):
        F.scaled_dot_product_attention(q, k, v, **kwargs)


def test_refused_dtypes_devices_and_probabilities():
    q = host(normal(3, 4))
    with pytest.raises(RuntimeError, match="only float32"):
        F.scaled_dot_product_attention(q, q.double(), q)
    with pytest.raises(ValueError, match="between 0 and 1"):
        F.scaled_dot_product_attention(q, q, q, dropout_p=1.5)
    mask = host(normal(3, 3))
    mask.requires_grad_(True)
    with pytest.raises(RuntimeError, match="attn_mask takes no gradient"):
        F.scaled_dot_product_attention(q, q, q, attn_mask=mask)
    with sorvek.no_grad():
        F.scaled_dot_product_attention(q, q, q, attn_mask=mask)
    if sorvek.is_available():
        with pytest.raises(RuntimeError, match="on device 'cuda'"):
            F.scaled_dot_product_attention(q, q.to("cuda"), q)


def test_gpu_forward_and_backward_do_not_stall(counted):  # noqa: F811 (fixture)
    q, k, v = leaves([normal(2, 3, 6, 4, seed=s) for s in range(3)], "cuda")
    g = host(normal(2, 3, 6, 4, seed=5), device="cuda")

    def step():
        F.scaled_dot_product_attention(q, k, v, is_causal=True).backward(g)
        for t in (q, k, v):
            t.grad = None

    counted(step)  # the first call may fill the caches
    assert stalls(counted(step)) == STALLS
