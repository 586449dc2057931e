"""GPU kernels that spread a row or an index list over many threads: attention's masked softmax
and its backward on score rows longer than a block (each thread then walks several columns), and
the gradient of index_select, embedding and gather with a GPU index, whose grouping by index runs
as a radix sort over 256-element tiles (repeated indices across tiles, empty groups, more than one
digit pass). The grouped sums must equal the host's to the bit, and neither result may depend on
the order in which the emulator runs a block's threads."""

import os
import subprocess
import sys

import numpy as np
import pytest

import sorvek
from helpers import host, requires_gpu
from ops import _attention
from sorvek.nn import functional as F

pytestmark = requires_gpu


def normal(*shape, seed=0):
    return np.random.default_rng(seed).normal(size=shape).astype(np.float32)


def run_attention(device, q, k, v, g, mask=None, **kwargs):
    ts = [sorvek.from_numpy(a, device, True) for a in (q, k, v)]
    if mask is not None:
        kwargs["attn_mask"] = host(mask, mask.dtype.type, device)
    y = F.scaled_dot_product_attention(*ts, **kwargs)
    y.backward(host(g, device=device))
    return [y.to_numpy()] + [t.grad.to_numpy() for t in ts]


def long_row_mask(kind, L, S):
    """A mask of `kind` for (L, S) scores whose row 1 lets no key through."""
    rng = np.random.default_rng(4)
    if kind == "bool":
        mask = rng.random((L, S)) < 0.7
        mask[1] = False
        return mask
    mask = rng.normal(size=(L, S)).astype(np.float32)
    mask[rng.random((L, S)) < 0.3] = -np.inf
    mask[1] = -np.inf
    return mask


@pytest.mark.parametrize("L, S, kind", [
    (3, 257, None),  # one column past a block: thread 0 walks two
    (5, 700, "causal"),  # the cut inside the first block's columns
    (4, 600, "bool"),
    (4, 513, "float"),
])
def test_attention_rows_longer_than_a_block_agree_with_the_host(L, S, kind):
    q, k, v = normal(2, L, 8), normal(2, S, 8, seed=1), normal(2, S, 3, seed=2)
    g = normal(2, L, 3, seed=3)
    mask = long_row_mask(kind, L, S) if kind in ("bool", "float") else None
    kwargs = {"is_causal": True} if kind == "causal" else {}
    gpu = run_attention("cuda", q, k, v, g, mask, **kwargs)
    cpu = run_attention("cpu", q, k, v, g, mask, **kwargs)
    for a, b in zip(gpu, cpu):
        np.testing.assert_allclose(a, b, rtol=2e-5, atol=1e-6)
    expected = _attention(q.astype(np.float64), k, v, mask=mask, causal=kind == "causal")
    np.testing.assert_allclose(gpu[0], expected, rtol=1e-5, atol=1e-6)
    if mask is not None:  # the row no key may see: zero output and zero gradient
        assert not gpu[0][:, 1].any() and not gpu[1][:, 1].any()
        assert all(np.isfinite(a).all() for a in gpu)


def test_attention_dropout_on_long_rows_matches_the_separate_operations():
    q, k, v = normal(1, 3, 4), normal(1, 300, 4, seed=1), normal(1, 300, 2, seed=2)
    g = normal(1, 3, 2, seed=3)
    runs = []
    for fused in (True, False):
        ts = [sorvek.from_numpy(a, "cuda", True) for a in (q, k, v)]
        sorvek.manual_seed(11)
        if fused:
            y = F.scaled_dot_product_attention(*ts, dropout_p=0.3)
        else:
            factors = (sorvek.rand(1, 3, 300, device="cuda") >= 0.3).type_as(ts[0]) / 0.7
            scores = (ts[0] @ ts[1].transpose(-2, -1)) * 0.5
            y = (F.softmax(scores, dim=-1) * factors) @ ts[2]
        y.backward(host(g, device="cuda"))
        runs.append([y.to_numpy()] + [t.grad.to_numpy() for t in ts])
    for fused, manual in zip(*runs):
        np.testing.assert_allclose(fused, manual, rtol=2e-5, atol=1e-6)


def grads_by_device(make, values, seed, index, dtype):
    """The result and the source's gradient of make(source, GPU-or-host index) on both devices."""
    results = {}
    for device in ("cpu", "cuda"):
        t = sorvek.from_numpy(values, device, True)
        out = make(t, host(index, dtype, device))
        out.backward(host(seed, device=device))
        results[device] = out.to_numpy(), t.grad.to_numpy()
    return results


# Seeds of mixed magnitude, so that adding a group's rows in any other order changes the sum.
def order_sensitive(*shape, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=shape) * 10.0 ** rng.integers(-3, 8, size=shape)).astype(np.float32)


@pytest.mark.parametrize("rows, index", [
    (5, np.full(1000, 3)),  # one group spanning four tiles, the other rows empty
    (7, np.random.default_rng(1).integers(0, 7, 777)),  # many repeats, a partial last tile
    (300, np.random.default_rng(2).integers(0, 300, 600)),  # two digit passes
    (70000, np.random.default_rng(3).integers(0, 70000, 520)),  # three passes, mostly empty
    (4, np.array([2])),
], ids=["one-group", "repeats", "two-passes", "three-passes", "single"])
@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_gpu_index_select_backward_sums_in_index_order(rows, index, dtype):
    values = normal(rows, 2)
    seed = order_sensitive(len(index), 2, seed=rows)
    r = grads_by_device(lambda t, i: t.index_select(0, i), values, seed, index, dtype)
    np.testing.assert_array_equal(r["cuda"][0], r["cpu"][0])
    np.testing.assert_array_equal(r["cuda"][1], r["cpu"][1])
    expected = np.zeros_like(values)
    for p, i in enumerate(index):  # one addition at a time, in index order
        expected[i] += seed[p]
    np.testing.assert_array_equal(r["cuda"][1], expected)


def test_gpu_embedding_backward_over_many_tokens_matches_the_host():
    tokens = np.random.default_rng(5).integers(0, 50, size=(6, 90))  # 540 lookups of 50 rows
    tokens[:, ::3] = 7  # one frequent token
    weight = normal(50, 16)
    seed = order_sensitive(6, 90, 16, seed=6)
    r = grads_by_device(lambda t, i: F.embedding(i, t), weight, seed, tokens, np.int64)
    np.testing.assert_array_equal(r["cuda"][1], r["cpu"][1])


@pytest.mark.parametrize("shape, dim, index_shape", [
    ((3, 400), 1, (3, 700)),  # index longer than the source row: repeated positions
    ((600, 2), 0, (900, 2)),  # a source of 1200 elements: two digit passes over positions
])
def test_gpu_gather_backward_over_many_positions_matches_the_host(shape, dim, index_shape):
    rng = np.random.default_rng(8)
    index = rng.integers(0, shape[dim] // 20, size=index_shape)  # few sources, many repeats
    seed = order_sensitive(*index_shape, seed=9)
    r = grads_by_device(lambda t, i: t.gather(dim, i), normal(*shape), seed, index, np.int64)
    np.testing.assert_array_equal(r["cuda"][0], r["cpu"][0])
    np.testing.assert_array_equal(r["cuda"][1], r["cpu"][1])


@pytest.mark.parametrize("order", ["reverse", "shuffle:3"])
def test_results_do_not_depend_on_the_thread_order_within_a_block(order):
    script = """
import numpy as np, sorvek
from sorvek.nn import functional as F
rng = np.random.default_rng(1)
ts = [sorvek.from_numpy(rng.normal(size=s).astype(np.float32), "cuda", True)
      for s in ((2, 3, 4), (2, 300, 4), (2, 300, 2))]
mask = sorvek.from_numpy(rng.random((3, 300)) < 0.5, "cuda")
y = F.scaled_dot_product_attention(*ts, attn_mask=mask)
y.backward(sorvek.from_numpy(rng.normal(size=(2, 3, 2)).astype(np.float32), "cuda"))
w = sorvek.from_numpy(rng.normal(size=(40, 3)).astype(np.float32), "cuda", True)
index = sorvek.from_numpy(rng.integers(0, 40, 600), "cuda")
w.index_select(0, index).backward(
    sorvek.from_numpy((rng.normal(size=(600, 3)) * 1e4).astype(np.float32), "cuda"))
print(*(a.to_numpy().tobytes().hex() for a in [y, w.grad] + [t.grad for t in ts]))
"""
    outputs = set()
    for setting in ("forward", order):
        env = dict(os.environ, GPUEMU_THREAD_ORDER=setting)
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, check=True)
        outputs.add(run.stdout)
    assert len(outputs) == 1
