"""Layer normalisation on every device: forward and gradients against NumPy, layouts, constant
rows, errors, the module's parameters, and parameter gradients that do not depend on the thread
count."""

import numpy as np
import pytest

import sorvek
from helpers import host, outputs_per_thread_count
from sorvek.nn import functional as F


def reference(x, normalized_ndim, w, b, g, eps):
    """The forward and the gradients of input, weight and bias, in float64."""
    x, g = x.astype(np.float64), g.astype(np.float64)
    axes = tuple(range(x.ndim - normalized_ndim, x.ndim))
    lead = x.ndim - normalized_ndim
    w = np.ones(x.shape[lead:]) if w is None else w.astype(np.float64)
    b = np.zeros(x.shape[lead:]) if b is None else b.astype(np.float64)
    mean = x.mean(axis=axes, keepdims=True)
    rstd = 1 / np.sqrt(x.var(axis=axes, keepdims=True) + eps)
    xhat = (x - mean) * rstd
    wg = g * w
    dx = rstd * (wg - wg.mean(axis=axes, keepdims=True) -
                 xhat * (wg * xhat).mean(axis=axes, keepdims=True))
    rows = tuple(range(lead))
    return xhat * w + b, dx, (g * xhat).sum(axis=rows), g.sum(axis=rows)


def leaf(array, device):
    t = host(array, device=device)
    t.requires_grad = True
    return t


def run(device, x, normalized_shape, w, b, eps=1e-5, g=None, seed=0):
    """Our forward and gradients, and the reference's, for x (NumPy) and optional w, b."""
    g = np.random.default_rng(seed).normal(size=x.shape).astype(np.float32) if g is None else g
    tx = leaf(x, device)
    tw = None if w is None else leaf(w, device)
    tb = None if b is None else leaf(b, device)
    y = F.layer_norm(tx, normalized_shape, tw, tb, eps)
    y.backward(host(g, device=device))
    ours = (y.numpy(), tx.grad.numpy(), None if tw is None else tw.grad.numpy(),
            None if tb is None else tb.grad.numpy())
    ndim = 1 if isinstance(normalized_shape, int) else len(normalized_shape)
    ref = reference(x, ndim, w, b, g, eps)
    return ours, ref


def assert_close(ours, ref, atol):
    y, dx, dw, db = ours
    ref_y, ref_dx, ref_dw, ref_db = ref
    np.testing.assert_allclose(y, ref_y, rtol=1e-4, atol=atol)
    np.testing.assert_allclose(dx, ref_dx, rtol=1e-4, atol=atol)
    if dw is not None:
        np.testing.assert_allclose(dw, ref_dw, rtol=1e-4, atol=atol * 10)
    if db is not None:
        np.testing.assert_allclose(db, ref_db, rtol=1e-4, atol=atol * 10)


@pytest.mark.parametrize("shape, normalized_shape", [
    ((4, 1), 1),            # a row of one element normalises to 0
    ((3, 7), 7),
    ((5, 256), (256,)),     # exactly one GPU block's width
    ((3, 1031), 1031),      # longer than a block, with a ragged tail
    ((2, 3, 10), 10),       # 3-D input
    ((2, 3, 4, 5), (4, 5)),  # normalized_shape of two dimensions
    ((70, 33), 33),         # more rows than the host's chunks of rows
    ((6,), 6),              # a single row, no leading dimensions
    ((1, 17), 17),          # one row (one chunk of rows), a tail past two vectors of lanes
])
@pytest.mark.parametrize("affine", ["both", "weight", "bias", "none"])
def test_matches_numpy(device, shape, normalized_shape, affine):
    rng = np.random.default_rng(sum(shape))
    # A large mean against the spread: a one-pass sum of squares without a shift loses it.
    x = (rng.normal(size=shape) * 2 + 50).astype(np.float32)
    pshape = shape[len(shape) - (1 if isinstance(normalized_shape, int)
                                 else len(normalized_shape)):]
    w = rng.normal(size=pshape).astype(np.float32) if affine in ("both", "weight") else None
    b = rng.normal(size=pshape).astype(np.float32) if affine in ("both", "bias") else None
    ours, ref = run(device, x, normalized_shape, w, b)
    assert_close(ours, ref, atol=2e-4)
    assert ours[0].shape == shape


@pytest.mark.parametrize("eps", [1e-5, 0.5, 10.0])
def test_eps(device, eps):
    x = np.random.default_rng(1).normal(size=(4, 9)).astype(np.float32) * 0.3
    ours, ref = run(device, x, 9, None, None, eps=eps)
    assert_close(ours, ref, atol=1e-5)


def test_constant_rows(device):
    # Variance 0: xhat is 0, the output the bias, and the gradient finite.
    x = np.full((3, 8), 7.25, np.float32)
    w = np.linspace(0.5, 2, 8).astype(np.float32)
    b = np.arange(8, dtype=np.float32)
    ours, ref = run(device, x, 8, w, b)
    np.testing.assert_array_equal(ours[0], np.broadcast_to(b, (3, 8)))
    assert all(np.isfinite(a).all() for a in ours)
    assert_close(ours, ref, atol=1e-3)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_a_non_finite_element_spoils_its_row_only(device, bad):
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    x[1, 2] = bad
    y = F.layer_norm(host(x, device=device), 4).numpy()
    assert np.isnan(y[1]).all()
    np.testing.assert_allclose(y[[0, 2]], reference(x[[0, 2]], 1, None, None, x[[0, 2]], 1e-5)[0],
                               atol=1e-5)


def test_strided_input_and_weight(device):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(6, 5)).astype(np.float32)
    w = rng.normal(size=(2, 6)).astype(np.float32)
    tx, tw = leaf(x, device), leaf(w, device)
    y = F.layer_norm(tx.T, (6,), tw[1], None)  # a transposed input, a row view as the weight
    g = rng.normal(size=(5, 6)).astype(np.float32)
    y.backward(host(g, device=device))
    ref_y, ref_dx, ref_dw, _ = reference(x.T, 1, w[1], None, g, 1e-5)
    np.testing.assert_allclose(y.numpy(), ref_y, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(tx.grad.numpy(), ref_dx.T, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(tw.grad.numpy()[1], ref_dw, rtol=1e-4, atol=1e-5)
    np.testing.assert_array_equal(tw.grad.numpy()[0], 0)


def test_only_the_needed_gradients(device):
    x = host(np.random.default_rng(3).normal(size=(4, 5)), device=device)
    w = leaf(np.ones(5), device)
    F.layer_norm(x, 5, w).sum().backward()
    assert x.grad is None and w.grad is not None


@pytest.mark.parametrize("rows, n", [(0, 4), (3, 0)])
def test_empty_input_is_refused(device, rows, n):
    # Empty tensors exist only as views here; like the other operations, layer_norm has no empty
    # result to give and says so.
    x = host(np.ones((3, 4)), device=device)[:rows, :n]
    with pytest.raises(ValueError, match="dimensions must be positive"):
        F.layer_norm(x, n)


def test_no_double_backward(device):
    x = leaf(np.random.default_rng(4).normal(size=(2, 3)), device)
    with pytest.raises(RuntimeError, match="double backward is not supported for layer_norm"):
        sorvek.autograd.grad(F.layer_norm(x, 3).square().sum(), [x], create_graph=True)


@pytest.mark.parametrize("normalized_shape, weight_shape, match", [
    ((5,), None, r"normalized_shape \(5,\) does not match the trailing dimensions of the input "
                 r"of shape \(2, 3, 4\)"),
    ((2, 4), None, r"normalized_shape \(2, 4\) does not match"),
    ((2, 3, 4, 5), None, "does not match"),
    ((), None, "at least one dimension"),
    ((4,), (3,), r"weight of shape \(3,\) does not match normalized_shape \(4,\)"),
    ((4,), (1, 4), r"weight of shape \(1, 4\) does not match"),
])
def test_shape_errors(device, normalized_shape, weight_shape, match):
    x = host(np.zeros((2, 3, 4)), device=device)
    w = None if weight_shape is None else host(np.ones(weight_shape), device=device)
    with pytest.raises(RuntimeError, match=match):
        F.layer_norm(x, normalized_shape, w)


def test_operand_errors(device):
    x = host(np.zeros((2, 4)), device=device)
    with pytest.raises(RuntimeError, match="only float32"):
        F.layer_norm(host(np.zeros((2, 4)), np.float64, device), 4)
    with pytest.raises(RuntimeError, match="only float32"):
        F.layer_norm(x, 4, host(np.ones(4), np.int32, device))
    with pytest.raises(TypeError):
        F.layer_norm(x, 4.0)
    if device == "cuda":
        with pytest.raises(RuntimeError, match="bias is on device 'cpu'"):
            F.layer_norm(x, 4, None, host(np.zeros(4)))


def test_module(device):
    ln = sorvek.nn.LayerNorm((3, 4), eps=1e-3, device=device)
    assert [name for name, _ in ln.named_parameters()] == ["weight", "bias"]
    np.testing.assert_array_equal(ln.weight.numpy(), np.ones((3, 4)))
    np.testing.assert_array_equal(ln.bias.numpy(), np.zeros((3, 4)))
    assert ln.weight.device == device and ln.weight.requires_grad
    x = np.random.default_rng(5).normal(size=(2, 3, 4)).astype(np.float32)
    y = ln(host(x, device=device))
    np.testing.assert_allclose(y.numpy(), reference(x, 2, None, None, x, 1e-3)[0], atol=1e-5)
    assert repr(ln) == "LayerNorm((3, 4), eps=0.001, elementwise_affine=True)"
    assert list(sorvek.nn.LayerNorm(4, bias=False).state_dict()) == ["weight"]
    plain = sorvek.nn.LayerNorm(4, elementwise_affine=False)
    assert plain.weight is None and plain.bias is None and list(plain.parameters()) == []


def test_parameter_gradients_do_not_depend_on_threads():
    script = """
import numpy as np, sorvek
from sorvek.nn import functional as F
rng = np.random.default_rng(6)
x = sorvek.from_numpy(rng.normal(size=(3000, 40)).astype(np.float32))
w = sorvek.from_numpy(rng.normal(size=40).astype(np.float32)); w.requires_grad = True
b = sorvek.from_numpy(np.zeros(40, np.float32)); b.requires_grad = True
F.layer_norm(x, 40, w, b).backward(sorvek.from_numpy(rng.normal(size=(3000, 40)).astype(np.float32)))
print(w.grad.numpy().tobytes().hex(), b.grad.numpy().tobytes().hex())
"""
    assert len(outputs_per_thread_count(script)) == 1


def test_gpu_launches_a_block_per_row_and_a_thread_per_column(emulator):
    x, w = leaf(np.ones((5, 300)), "cuda"), leaf(np.ones(300), "cuda")
    out = []
    # The forward and the input's gradient: 5 rows, one block each, a float pair per thread in
    # shared memory; the weight's gradient: ceil(300 / 256) blocks over the columns.
    assert emulator.launches(lambda: out.append(F.layer_norm(x, 300, w))) == [(5, 256, 2048)]
    grad = host(np.ones((5, 300)), device="cuda")
    assert emulator.launches(lambda: out[0].backward(grad)) == [(5, 256, 2048), (2, 256, 0)]


def test_gpu_launch_failure_is_reported(emulator):
    x = host(np.ones((2, 3)), device="cuda")
    F.layer_norm(x, 3)  # warm the block cache
    live = emulator.live_allocations()
    emulator.fail_next_launch(719)
    with pytest.raises(RuntimeError, match="CUDA kernel launch failed"):
        F.layer_norm(x, 3)
    assert emulator.live_allocations() == live
    np.testing.assert_allclose(F.layer_norm(x, 3).numpy(), np.zeros((2, 3)))
